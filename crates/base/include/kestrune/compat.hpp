// std::expected and std::source_location where the standard library has them
// (g++ 12). clang 14, which builds the sanitizer and fuzzing configurations,
// compiles against the same libstdc++ but cannot use either header, so it gets
// the small stand-ins below. Code says kestrune::expected / kestrune::unexpected
// / kestrune::source_location and never notices the difference.
#pragma once

#include <version>

#if defined(__cpp_lib_expected) && __cpp_lib_expected >= 202202L
#include <expected>
#define KESTRUNE_STD_EXPECTED 1
#endif
#if defined(__cpp_lib_source_location) && __cpp_lib_source_location >= 201907L
#include <source_location>
#define KESTRUNE_STD_SOURCE_LOCATION 1
#endif

#if !defined(KESTRUNE_STD_EXPECTED)
#include <cstdlib>
#include <type_traits>
#include <utility>
#include <variant>
#endif
#include <cstdint>

namespace kestrune {

#if defined(KESTRUNE_STD_EXPECTED)
using std::expected;
using std::unexpect;
using std::unexpect_t;
using std::unexpected;
#else

template <class E>
class unexpected {
public:
    constexpr explicit unexpected(E e) : error_(std::move(e)) {}
    constexpr const E& error() const& noexcept { return error_; }
    constexpr E& error() & noexcept { return error_; }
    constexpr E&& error() && noexcept { return std::move(error_); }

private:
    E error_;
};
template <class E>
unexpected(E) -> unexpected<E>;

struct unexpect_t {
    explicit unexpect_t() = default;
};
inline constexpr unexpect_t unexpect{};

template <class T, class E>
class expected {
public:
    using value_type = T;
    using error_type = E;

    constexpr expected() requires std::is_default_constructible_v<T>
        : v_(std::in_place_index<0>) {}
    template <class U = T>
        requires(std::is_constructible_v<T, U &&> &&
                 !std::is_same_v<std::remove_cvref_t<U>, expected> &&
                 !std::is_same_v<std::remove_cvref_t<U>, std::in_place_t>)
    constexpr expected(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
    template <class G>
        requires std::is_constructible_v<E, const G&>
    constexpr expected(const unexpected<G>& u) : v_(std::in_place_index<1>, u.error()) {}
    template <class G>
        requires std::is_constructible_v<E, G &&>
    constexpr expected(unexpected<G>&& u)
        : v_(std::in_place_index<1>, std::move(u).error()) {}
    template <class... A>
    constexpr explicit expected(std::in_place_t, A&&... a)
        : v_(std::in_place_index<0>, std::forward<A>(a)...) {}
    template <class... A>
    constexpr explicit expected(unexpect_t, A&&... a)
        : v_(std::in_place_index<1>, std::forward<A>(a)...) {}

    constexpr bool has_value() const noexcept { return v_.index() == 0; }
    constexpr explicit operator bool() const noexcept { return has_value(); }

    constexpr T& operator*() & noexcept { return *std::get_if<0>(&v_); }
    constexpr const T& operator*() const& noexcept { return *std::get_if<0>(&v_); }
    constexpr T&& operator*() && noexcept { return std::move(*std::get_if<0>(&v_)); }
    constexpr T* operator->() noexcept { return std::get_if<0>(&v_); }
    constexpr const T* operator->() const noexcept { return std::get_if<0>(&v_); }

    constexpr T& value() & { check(); return **this; }
    constexpr const T& value() const& { check(); return **this; }
    constexpr T&& value() && { check(); return std::move(**this); }

    constexpr E& error() & noexcept { return *std::get_if<1>(&v_); }
    constexpr const E& error() const& noexcept { return *std::get_if<1>(&v_); }
    constexpr E&& error() && noexcept { return std::move(*std::get_if<1>(&v_)); }

    template <class U>
    constexpr T value_or(U&& d) const& {
        return has_value() ? **this : static_cast<T>(std::forward<U>(d));
    }

private:
    constexpr void check() const {
        if (!has_value()) std::abort();
    }
    std::variant<T, E> v_;
};

template <class E>
class expected<void, E> {
public:
    using value_type = void;
    using error_type = E;

    constexpr expected() noexcept = default;
    template <class G>
        requires std::is_constructible_v<E, const G&>
    constexpr expected(const unexpected<G>& u) : e_(std::in_place_index<1>, u.error()) {}
    template <class G>
        requires std::is_constructible_v<E, G &&>
    constexpr expected(unexpected<G>&& u) : e_(std::in_place_index<1>, std::move(u).error()) {}
    template <class... A>
    constexpr explicit expected(unexpect_t, A&&... a)
        : e_(std::in_place_index<1>, std::forward<A>(a)...) {}

    constexpr bool has_value() const noexcept { return e_.index() == 0; }
    constexpr explicit operator bool() const noexcept { return has_value(); }
    constexpr void operator*() const noexcept {}
    constexpr void value() const {
        if (!has_value()) std::abort();
    }
    constexpr E& error() & noexcept { return *std::get_if<1>(&e_); }
    constexpr const E& error() const& noexcept { return *std::get_if<1>(&e_); }
    constexpr E&& error() && noexcept { return std::move(*std::get_if<1>(&e_)); }

private:
    std::variant<std::monostate, E> e_;
};
#endif

#if defined(KESTRUNE_STD_SOURCE_LOCATION)
using std::source_location;
#else
// Same interface as std::source_location, built on the builtins clang 14 has.
class source_location {
public:
    static constexpr source_location current(const char* file = __builtin_FILE(),
                                             const char* function = __builtin_FUNCTION(),
                                             std::uint_least32_t line = __builtin_LINE(),
                                             std::uint_least32_t column = __builtin_COLUMN()) noexcept {
        source_location l;
        l.file_ = file;
        l.function_ = function;
        l.line_ = line;
        l.column_ = column;
        return l;
    }
    constexpr source_location() noexcept = default;
    constexpr const char* file_name() const noexcept { return file_; }
    constexpr const char* function_name() const noexcept { return function_; }
    constexpr std::uint_least32_t line() const noexcept { return line_; }
    constexpr std::uint_least32_t column() const noexcept { return column_; }

private:
    const char* file_ = "";
    const char* function_ = "";
    std::uint_least32_t line_ = 0;
    std::uint_least32_t column_ = 0;
};
#endif

}  // namespace kestrune
