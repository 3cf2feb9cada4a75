// The matchers accept what they should and explain a failed result by its error.
#include <test_support/expected.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace {

using test_support::HasError;
using test_support::HasValue;
using test_support::IsError;
using test_support::IsOk;
using ::testing::Not;

// display() is the first form error_text looks for, so failures read as "fault 3"; the defaulted
// == lets a plain Fault serve as the inner matcher.
struct Fault {
    int code = 0;
    std::string display() const { return "fault " + std::to_string(code); }
    bool operator==(const Fault&) const = default;
};

using Result = kestrune::expected<int, Fault>;
using Done = kestrune::expected<void, Fault>;

// T has to be named in the call, as in explain<Result>(IsOk(), failed): IsOk() only converts to a
// Matcher, and deduction does not look through conversions.
template <class T>
std::string explain(const ::testing::Matcher<const T&>& matcher, const T& value) {
    ::testing::StringMatchResultListener listener;
    matcher.MatchAndExplain(value, &listener);
    return listener.str();
}

TEST(ExpectedMatchers, MatchTheirHalf) {
    const Result ok = 7;
    const Result failed = kestrune::unexpected(Fault{3});
    EXPECT_THAT(ok, IsOk());
    EXPECT_THAT(ok, HasValue(7));
    EXPECT_THAT(ok, HasValue(::testing::Gt(5)));
    EXPECT_THAT(ok, Not(HasValue(8)));
    EXPECT_THAT(ok, Not(IsError()));
    // Even the wildcard does not match here, as a good result has no error to look at.
    EXPECT_THAT(ok, Not(HasError(::testing::_)));
    EXPECT_THAT(failed, Not(IsOk()));
    EXPECT_THAT(failed, Not(HasValue(::testing::_)));
    EXPECT_THAT(failed, IsError());
    EXPECT_THAT(failed, HasError(Fault{3}));
    EXPECT_THAT(failed, HasError(::testing::Field(&Fault::code, 3)));
    EXPECT_THAT(failed, Not(HasError(Fault{4})));

    // Done has no value to match, so only its state and its error are tried.
    EXPECT_THAT(Done{}, IsOk());
    EXPECT_THAT(Done(kestrune::unexpect, Fault{1}), HasError(Fault{1}));
    EXPECT_THAT(Done(kestrune::unexpect, Fault{1}), Not(IsOk()));
}

TEST(ExpectedMatchers, ExplainWithTheErrorAndTheValue) {
    const Result failed = kestrune::unexpected(Fault{3});
    EXPECT_EQ(explain<Result>(IsOk(), failed), "which is an error: fault 3");
    // Equality with 8 adds no explanation of its own, so nothing follows the value.
    EXPECT_EQ(explain<Result>(HasValue(8), Result(7)), "whose value is 7");
    EXPECT_EQ(explain<Result>(IsError(), Result(7)), "which is ok");
    // These go through PrintTo in namespace kestrune, found by argument-dependent lookup.
    EXPECT_EQ(::testing::PrintToString(failed), "error(fault 3)");
    EXPECT_EQ(::testing::PrintToString(Result(7)), "ok(7)");
    EXPECT_EQ(::testing::PrintToString(Done{}), "ok");
    EXPECT_EQ(::testing::DescribeMatcher<Result>(HasValue(8)), "is ok with a value that is equal to 8");
    // The negation has to cover both ways to miss: no value at all, or one that the inner matcher
    // rejects.
    EXPECT_EQ(::testing::DescribeMatcher<Result>(HasValue(8), true),
              "is an error, or has a value that isn't equal to 8");
}

}  // namespace
