// The executable as a user runs it, without an archive: the list of checks,
// the default report, help and a bad option.
#include "parity_process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace {

using parity_e2e::run_parity;
using testing::HasSubstr;
using testing::MatchesRegex;
using testing::Not;
using testing::StartsWith;

// Kept in the order the listing prints: ListsExactlyTheFourChecks joins these names front to back
// and compares the whole output, so a reordered array fails there.
constexpr const char* kCheckNames[] = {
    "all_retail_language_strings_parse",
    "common::motion_command_names::tests::classify_known_commands",
    "common::motion_command_names::tests::lookup_known_commands",
    "common::motion_command_names::tests::table_is_strictly_sorted_for_binary_search",
};

constexpr const char* kSkipNotice = "Skipping LanguageString parity: portal.dat not found\n";

class ParityProgram : public testing::Test {
protected:
    // GTEST_SKIP in SetUp also keeps the test body from running. With an archive found, the parity
    // check would read it and print no skip notice.
    void SetUp() override {
        if (parity_e2e::fallback_archive_exists())
            GTEST_SKIP() << "an archive at the repository's dats/portal.dat would be found";
    }
    const std::string missing = parity_e2e::missing_archive_path();
};

TEST_F(ParityProgram, RunsAllFourChecksAndPassesWithoutAnArchive) {
    const auto run = run_parity({}, missing);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_THAT(run.out, StartsWith("\nrunning 4 tests\n"));
    for (const char* name : kCheckNames) EXPECT_THAT(run.out, HasSubstr(std::string("test ") + name + " ... ok\n"));
    // A passing check's output is held back by default; ShowOutputShowsTheSkipNotice covers the
    // run that prints it.
    EXPECT_THAT(run.out, Not(HasSubstr(kSkipNotice)));
    // MatchesRegex must match the whole string, so this also pins the end of the report: nothing
    // may follow the blank line. The group with \n lets the pattern cross lines, and the time is
    // matched by shape because it differs from run to run.
    EXPECT_THAT(run.out, MatchesRegex("(.|\n)*\ntest result: ok\\. 4 passed; 0 failed; 0 ignored; 0 measured; "
                                      "0 filtered out; finished in [0-9]+\\.[0-9][0-9]s\n\n"));
    EXPECT_EQ(run.err, "");
}

TEST_F(ParityProgram, ShowOutputShowsTheSkipNotice) {
    const auto run = run_parity({"--show-output"}, missing);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_THAT(run.out, HasSubstr(std::string("\nsuccesses:\n\n---- all_retail_language_strings_parse stdout ----\n") +
                                   kSkipNotice + "\n"));
}

TEST_F(ParityProgram, ListsExactlyTheFourChecks) {
    const auto run = run_parity({"--list"}, missing);
    EXPECT_EQ(run.status, 0);
    std::string expected;
    for (const char* name : kCheckNames) expected += std::string(name) + ": test\n";
    EXPECT_EQ(run.out, expected + "\n4 tests, 0 benchmarks\n");
}

TEST_F(ParityProgram, FilterSelectsOneCheck) {
    // "lookup" occurs in just one of the four names, which leaves 1 check to run and 3 counted as
    // filtered out.
    const auto run = run_parity({"lookup"}, missing);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_THAT(run.out, StartsWith("\nrunning 1 test\n"));
    EXPECT_THAT(run.out, HasSubstr("test common::motion_command_names::tests::lookup_known_commands ... ok\n"));
    // Stops before the time, which varies.
    EXPECT_THAT(run.out, HasSubstr("test result: ok. 1 passed; 0 failed; 0 ignored; 0 measured; 3 filtered out;"));
}

TEST_F(ParityProgram, HelpRunsNothingAndABadOptionFails) {
    const auto help = run_parity({"--help"}, missing);
    EXPECT_EQ(help.status, 0);
    EXPECT_THAT(help.out, StartsWith("Usage: "));
    EXPECT_THAT(help.out, Not(HasSubstr("test result:")));

    // A usage error is told apart from a report by its streams: standard output stays empty and
    // the message goes to standard error, with status 101.
    const auto bad = run_parity({"--bogus"}, missing);
    EXPECT_EQ(bad.status, 101);
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.err, "error: Unrecognized option: 'bogus'\n");
}

}  // namespace
