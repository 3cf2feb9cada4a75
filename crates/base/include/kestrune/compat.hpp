// kestrune::expected / unexpected and kestrune::source_location: one
// definition of each, whatever the compiler or the language standard.
//
// These types cross the library's binary interface (results of the archive
// reader, locations in read errors). std::expected exists only from C++23
// and not at all for clang 14 on this libstdc++, and std::source_location's
// layout is the standard library's, so types chosen per configuration would
// let a consumer built with another standard or compiler link and then
// misread every result. One layout everywhere makes every configuration agree.
#pragma once

#if __cplusplus < 202002L
#error "kestrune needs C++20 or later: compile with -std=c++20 (CMake: target_compile_features(... cxx_std_20))"
#endif

#include <version>

#if defined(__cpp_lib_source_location) && __cpp_lib_source_location >= 201907L
#include <source_location>
#define KESTRUNE_STD_SOURCE_LOCATION 1
#endif

#include <cstdint>
#include <cstdlib>
#include <type_traits>
#include <utility>
#include <variant>

namespace kestrune {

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
// The interface of std::source_location, in a layout of our own.
class source_location {
public:
#if defined(KESTRUNE_STD_SOURCE_LOCATION)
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
    constexpr source_location() noexcept = default;
    constexpr const char* file_name() const noexcept { return file_; }
    constexpr const char* function_name() const noexcept { return function_; }
    constexpr std::uint_least32_t line() const noexcept { return line_; }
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
