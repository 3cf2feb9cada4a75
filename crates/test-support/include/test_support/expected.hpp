// Matchers for kestrune::expected results, which show the error of a result
// that failed:
//   EXPECT_THAT(open(path), IsOk());
//   EXPECT_THAT(read(bytes), HasValue(Field(&Record::id, 7)));
//   EXPECT_THAT(open(missing), HasError(Property(&DatError::kind, DatErrorKind::Io)));
#pragma once

#include <kestrune/compat.hpp>

#include <gmock/gmock.h>

#include <concepts>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>

namespace test_support {

namespace detail {

// An error as its own type shows it: display(), diagnostic(), a stream
// operator, or whatever GoogleTest prints for it.
template <class E>
std::string error_text(const E& error) {
    if constexpr (requires {
                      { error.display() } -> std::convertible_to<std::string>;
                  }) {
        return error.display();
    } else if constexpr (requires {
                             { error.diagnostic() } -> std::convertible_to<std::string>;
                         }) {
        return error.diagnostic();
    } else {
        return ::testing::PrintToString(error);
    }
}

template <class T>
struct is_expected : std::false_type {};
template <class T, class E>
struct is_expected<kestrune::expected<T, E>> : std::true_type {};

template <class T>
struct InnerMatcherOf {
    using type = ::testing::Matcher<const T&>;
};
template <>
struct InnerMatcherOf<void> {
    using type = ::testing::Matcher<int>;
};

// Which half of the result an inner matcher looks at.
enum class Half { Value, Error };

template <Half half, class Inner>
class ResultMatcher {
public:
    explicit ResultMatcher(Inner inner, bool any = false) : inner_(std::move(inner)), any_(any) {}

    template <class Arg>
    operator ::testing::Matcher<Arg>() const {  // NOLINT(google-explicit-constructor): gmock converts implicitly
        return ::testing::Matcher<Arg>(new Impl<Arg>(inner_, any_));
    }

private:
    template <class Arg>
    class Impl final : public ::testing::MatcherInterface<Arg> {
        using Result = std::remove_cvref_t<Arg>;
        static_assert(is_expected<Result>::value, "these matchers take a kestrune::expected");
        using Half_t =
            std::conditional_t<half == Half::Value, typename Result::value_type, typename Result::error_type>;
        // An expected<void, E> has no value to match; `any` stands in for it.
        using Inner_t = typename InnerMatcherOf<Half_t>::type;

    public:
        Impl(const Inner& inner, bool any) : any_(any) {
            if constexpr (std::is_void_v<Half_t>) {
                inner_ = ::testing::_;
            } else {
                inner_ = ::testing::SafeMatcherCast<const Half_t&>(inner);
            }
        }

        void DescribeTo(std::ostream* os) const override {
            *os << (half == Half::Value ? "is ok" : "is an error");
            if (any_) return;
            *os << (half == Half::Value ? " with a value that " : " that ");
            inner_.DescribeTo(os);
        }

        void DescribeNegationTo(std::ostream* os) const override {
            *os << (half == Half::Value ? "is an error" : "is ok");
            if (any_) return;
            *os << (half == Half::Value ? ", or has a value that " : ", or is an error that ");
            inner_.DescribeNegationTo(os);
        }

        bool MatchAndExplain(Arg result, ::testing::MatchResultListener* listener) const override {
            if (!result.has_value()) {
                *listener << "which is an error: " << error_text(result.error());
                if constexpr (half == Half::Error) return any_ || inner_.MatchAndExplain(result.error(), listener);
                return false;
            }
            if constexpr (half == Half::Value) {
                if (any_) return true;
                if constexpr (std::is_void_v<Half_t>) {
                    return true;
                } else {
                    *listener << "whose value is " << ::testing::PrintToString(*result);
                    ::testing::StringMatchResultListener inner_listener;
                    const bool matched = inner_.MatchAndExplain(*result, &inner_listener);
                    if (!inner_listener.str().empty()) *listener << ", " << inner_listener.str();
                    return matched;
                }
            }
            *listener << "which is ok";
            return false;
        }

    private:
        Inner_t inner_;
        bool any_;
    };

    Inner inner_;
    bool any_;
};

}  // namespace detail

// The result holds a value (or, for expected<void, E>, did not fail).
inline auto IsOk() {
    return detail::ResultMatcher<detail::Half::Value, std::remove_cv_t<decltype(::testing::_)>>(::testing::_, true);
}

// The result holds a value that `matcher` (or a plain value, compared with ==) accepts.
template <class M>
auto HasValue(M matcher) {
    return detail::ResultMatcher<detail::Half::Value, M>(std::move(matcher));
}

// The result failed.
inline auto IsError() {
    return detail::ResultMatcher<detail::Half::Error, std::remove_cv_t<decltype(::testing::_)>>(::testing::_, true);
}

// The result failed with an error that `matcher` accepts.
template <class M>
auto HasError(M matcher) {
    return detail::ResultMatcher<detail::Half::Error, M>(std::move(matcher));
}

}  // namespace test_support

namespace kestrune {

// How GoogleTest shows a result in a failure message.
template <class T, class E>
void PrintTo(const expected<T, E>& result, std::ostream* os) {
    if (!result.has_value()) {
        *os << "error(" << test_support::detail::error_text(result.error()) << ")";
    } else if constexpr (std::is_void_v<T>) {
        *os << "ok";
    } else {
        *os << "ok(" << ::testing::PrintToString(*result) << ")";
    }
}

}  // namespace kestrune
