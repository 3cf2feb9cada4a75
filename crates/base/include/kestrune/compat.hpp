/// @file
/// kestrune::expected / unexpected and kestrune::source_location: one
/// definition of each, whatever the compiler or the language standard.
///
/// These types cross the library's binary interface (results of the archive
/// reader, locations in read errors). std::expected exists only from C++23
/// and not at all for clang 14 on this libstdc++, and std::source_location's
/// layout is the standard library's, so types chosen per configuration would
/// let a consumer built with another standard or compiler link and then
/// misread every result. One layout everywhere makes every configuration agree.
///
/// They follow their std counterparts closely enough to read the same, but
/// are smaller: expected has no monadic operations, no comparisons and no
/// swap, and expected::value() on an error prints it to standard error and
/// aborts the program instead of throwing. Test the result first:
/// @code
/// auto db = kestrune_dat::DatDatabase::open(path);
/// if (!db) return report(db.error());
/// use(*db);
/// @endcode
///
/// Including this header with a standard before C++20 is an error.
#pragma once

#if __cplusplus < 202002L
#error "kestrune needs C++20 or later: compile with -std=c++20 (CMake: target_compile_features(... cxx_std_20))"
#endif

#include <version>

#if defined(__cpp_lib_source_location) && __cpp_lib_source_location >= 201907L
#include <source_location>
/// Defined when the standard library has `<source_location>`: then
/// kestrune::source_location::current() takes its default argument from
/// std::source_location::current() (otherwise from the compiler's builtins).
#define KESTRUNE_STD_SOURCE_LOCATION 1
#endif

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

/// What every kestrune package shares: the result and source-location types.
namespace kestrune {

namespace detail {

/// Prints what @p e says to standard error, then aborts: value() on an error
/// ends the program with a word about why. The error's one-line message() when
/// it has one, else its display(), else the text it converts to.
template <class E>
[[noreturn]] void abort_with_error(const E& e) noexcept {
    const auto print = [](std::string_view text) {
        std::fprintf(stderr, "kestrune: value() of a failed result: %.*s\n", static_cast<int>(text.size()),
                     text.data());
    };
    try {
        if constexpr (requires { std::string_view(e.message()); }) {
            print(e.message());
        } else if constexpr (requires { std::string_view(e.display()); }) {
            print(e.display());
        } else if constexpr (std::is_convertible_v<const E&, std::string_view>) {
            print(e);
        } else {
            print("an error (no description)");
        }
    } catch (...) {
        // Describing the error failed (no memory): abort all the same.
    }
    std::fflush(stderr);
    std::abort();
}

}  // namespace detail

/// The error half of an expected, as std::unexpected: a function returning
/// `expected<T, E>` fails with `return kestrune::unexpected(error);`.
/// @tparam E the error type.
template <class E>
class unexpected {
public:
    /// Holds @p e.
    constexpr explicit unexpected(E e) : error_(std::move(e)) {}
    ///@{
    /// The error held; the rvalue form moves it out.
    constexpr const E& error() const& noexcept { return error_; }
    constexpr E& error() & noexcept { return error_; }
    constexpr E&& error() && noexcept { return std::move(error_); }
    ///@}

private:
    E error_;
};
/// `kestrune::unexpected(e)` deduces the error type from @p e.
template <class E>
unexpected(E) -> unexpected<E>;

/// The type of #unexpect.
struct unexpect_t {
    /// Explicit, so that `{}` never converts to it by accident.
    explicit unexpect_t() = default;
};
/// Selects the constructor of expected that builds the error in place:
/// `expected<T, E>(kestrune::unexpect, args...)`.
inline constexpr unexpect_t unexpect{};

/// The value of an operation that succeeded, or the error of one that failed;
/// the stand-in for std::expected (compat.hpp says why it is a type of its
/// own).
///
/// Test it (`has_value()` or `if (result)`) before using either side:
/// `operator*`, `operator->` and value_or() read the value and error() reads
/// the error with no check (using the wrong side is undefined behaviour);
/// value() checks, and on an error prints it to standard error and aborts
/// the program, since nothing here throws.
///
/// A value type: copyable and movable when T and E are. Like any standard
/// type, one object may be read from several threads at once but not
/// changed while it is read.
/// @tparam T the value type.
/// @tparam E the error type.
template <class T, class E>
class expected {
public:
    using value_type = T;  ///< The value type.
    using error_type = E;  ///< The error type.

    /// A value-initialised value.
    constexpr expected() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
    /// A value made from @p v (which converts implicitly, so that a function
    /// can `return value;`).
    template <class U = T>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, expected> &&
             !std::is_same_v<std::remove_cvref_t<U>, std::in_place_t>) constexpr expected(U&& v)
        : v_(std::in_place_index<0>, std::forward<U>(v)) {}
    /// An error, copied from @p u.
    template <class G>
    requires std::is_constructible_v<E, const G&>
    constexpr expected(const unexpected<G>& u) : v_(std::in_place_index<1>, u.error()) {}
    /// An error, moved from @p u.
    template <class G>
    requires std::is_constructible_v<E, G&&>
    constexpr expected(unexpected<G>&& u) : v_(std::in_place_index<1>, std::move(u).error()) {}
    /// A value built in place from @p a.
    template <class... A>
    constexpr explicit expected(std::in_place_t, A&&... a) : v_(std::in_place_index<0>, std::forward<A>(a)...) {}
    /// An error built in place from @p a.
    template <class... A>
    constexpr explicit expected(unexpect_t, A&&... a) : v_(std::in_place_index<1>, std::forward<A>(a)...) {}

    /// Whether this holds a value (not an error).
    constexpr bool has_value() const noexcept { return v_.index() == 0; }
    /// Same as has_value().
    constexpr explicit operator bool() const noexcept { return has_value(); }

    ///@{
    /// The value, unchecked: only when has_value().
    constexpr T& operator*() & noexcept { return *std::get_if<0>(&v_); }
    constexpr const T& operator*() const& noexcept { return *std::get_if<0>(&v_); }
    constexpr T&& operator*() && noexcept { return std::move(*std::get_if<0>(&v_)); }
    constexpr T* operator->() noexcept { return std::get_if<0>(&v_); }
    constexpr const T* operator->() const noexcept { return std::get_if<0>(&v_); }
    ///@}

    ///@{
    /// The value; when this holds an error, prints it to standard error (its
    /// message(), else its display()) and aborts the program (std::abort).
    constexpr T& value() & {
        check();
        return **this;
    }
    constexpr const T& value() const& {
        check();
        return **this;
    }
    constexpr T&& value() && {
        check();
        return std::move(**this);
    }
    ///@}

    ///@{
    /// The error, unchecked: only when !has_value().
    constexpr E& error() & noexcept { return *std::get_if<1>(&v_); }
    constexpr const E& error() const& noexcept { return *std::get_if<1>(&v_); }
    constexpr E&& error() && noexcept { return std::move(*std::get_if<1>(&v_)); }
    ///@}

    /// A copy of the value, or @p d converted to T when this holds an error.
    template <class U>
    constexpr T value_or(U&& d) const& {
        return has_value() ? **this : static_cast<T>(std::forward<U>(d));
    }

private:
    constexpr void check() const {
        if (!has_value()) detail::abort_with_error(error());
    }
    std::variant<T, E> v_;
};

/// The result of an operation that returns nothing when it succeeds: success,
/// or an error. Same rules as the general form.
/// @tparam E the error type.
template <class E>
class expected<void, E> {
public:
    using value_type = void;  ///< No value.
    using error_type = E;     ///< The error type.

    /// Success.
    constexpr expected() noexcept = default;
    /// An error, copied from @p u.
    template <class G>
    requires std::is_constructible_v<E, const G&>
    constexpr expected(const unexpected<G>& u) : e_(std::in_place_index<1>, u.error()) {}
    /// An error, moved from @p u.
    template <class G>
    requires std::is_constructible_v<E, G&&>
    constexpr expected(unexpected<G>&& u) : e_(std::in_place_index<1>, std::move(u).error()) {}
    /// An error built in place from @p a.
    template <class... A>
    constexpr explicit expected(unexpect_t, A&&... a) : e_(std::in_place_index<1>, std::forward<A>(a)...) {}

    /// Whether this is a success (not an error).
    constexpr bool has_value() const noexcept { return e_.index() == 0; }
    /// Same as has_value().
    constexpr explicit operator bool() const noexcept { return has_value(); }
    /// Does nothing; there is no value to read.
    constexpr void operator*() const noexcept {}
    /// Does nothing on success; on an error prints it to standard error and
    /// aborts the program (std::abort).
    constexpr void value() const {
        if (!has_value()) detail::abort_with_error(error());
    }
    ///@{
    /// The error, unchecked: only when !has_value().
    constexpr E& error() & noexcept { return *std::get_if<1>(&e_); }
    constexpr const E& error() const& noexcept { return *std::get_if<1>(&e_); }
    constexpr E&& error() && noexcept { return std::move(*std::get_if<1>(&e_)); }
    ///@}

private:
    std::variant<std::monostate, E> e_;
};
/// The interface of std::source_location, in a layout of our own.
///
/// The names it returns point to string literals of the program: they stay
/// valid for as long as it runs.
class source_location {
public:
#if defined(KESTRUNE_STD_SOURCE_LOCATION)
    /// The location of the call, when @p here is left to its default.
    static constexpr source_location current(std::source_location here = std::source_location::current()) noexcept {
        return source_location(here.file_name(), here.function_name(), here.line(), here.column());
    }
#else
    // clang 14 cannot use <source_location>; its builtins give the same.
    static constexpr source_location current(const char* file = __builtin_FILE(),
                                             const char* function = __builtin_FUNCTION(),
                                             std::uint_least32_t line = __builtin_LINE(),
                                             std::uint_least32_t column = __builtin_COLUMN()) noexcept {
        return source_location(file, function, line, column);
    }
#endif
    /// No location: empty names, line and column 0.
    constexpr source_location() noexcept = default;
    /// The source file's name, as the compiler saw it.
    constexpr const char* file_name() const noexcept { return file_; }
    /// The enclosing function's name.
    constexpr const char* function_name() const noexcept { return function_; }
    /// The line, from 1; 0 when unknown.
    constexpr std::uint_least32_t line() const noexcept { return line_; }
    /// The column, from 1; 0 when unknown.
    constexpr std::uint_least32_t column() const noexcept { return column_; }

private:
    constexpr source_location(const char* file, const char* function, std::uint_least32_t line,
                              std::uint_least32_t column) noexcept
        : file_(file), function_(function), line_(line), column_(column) {}

    const char* file_ = "";
    const char* function_ = "";
    std::uint_least32_t line_ = 0;
    std::uint_least32_t column_ = 0;
};

}  // namespace kestrune
