/*
 * Holds the compiled-in check table against two references: a fixed list of names and flags, and
 * the source text each row points at. The span test takes a row's path and line, has line_of()
 * fetch that line below KESTRUNE_REPO_ROOT, and cuts the name out by column. It therefore needs
 * the source tree at run time, and nothing is cached between rows.
 */
#include "language_string_parity.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <string_view>

namespace {

using language_string_parity::kChecks;

// Counts lines from 1. A missing file or too large a number leaves the stream failed and gives an
// empty string; a last line without a newline still counts, since getline() then sets only the
// end-of-file state.
std::string line_of(const std::string& path, std::size_t number) {
    std::ifstream file(path);
    std::string line;
    for (std::size_t i = 0; i < number && std::getline(file, line); ++i) {}
    return file ? line : std::string();
}

TEST(CheckList, HoldsTheFourChecksSortedByName) {
    const std::string_view names[] = {
        "all_retail_language_strings_parse",
        "common::motion_command_names::tests::classify_known_commands",
        "common::motion_command_names::tests::lookup_known_commands",
        "common::motion_command_names::tests::table_is_strictly_sorted_for_binary_search",
    };
    ASSERT_EQ(kChecks.size(), std::size(names));
    for (std::size_t i = 0; i < kChecks.size(); ++i) {
        const check_runner::Descriptor& d = kChecks[i];
        SCOPED_TRACE(std::string(d.name));
        EXPECT_EQ(d.name, names[i]);
        EXPECT_FALSE(d.ignored);
        EXPECT_EQ(d.ignore_message, std::nullopt);
        EXPECT_EQ(d.expected_failure.mode, check_runner::ExpectedFailure::Mode::None);
        EXPECT_FALSE(d.compile_fail);
        EXPECT_FALSE(d.no_run);
        EXPECT_EQ(d.kind, check_runner::CheckKind::Integration);
        EXPECT_NE(d.run, nullptr);
        EXPECT_EQ(d.bench, nullptr);
    }
    EXPECT_EQ(kChecks[0].source_file, "crates/kestrune-dat/tests/language_string_parity.cpp");
    for (std::size_t i = 1; i < kChecks.size(); ++i)
        EXPECT_EQ(kChecks[i].source_file, "crates/kestrune-dat/tests/common/motion_command_names.cpp");
}

// Each span covers exactly the check function's name where
// CHECK_RUNNER_CHECK_OUTCOME defines it, so the spans follow the definitions
// wherever they move.
TEST(CheckList, SpansCoverTheFunctionNamesInTheSourceFiles) {
    for (const check_runner::Descriptor& d : kChecks) {
        SCOPED_TRACE(std::string(d.name));
        // Without a colon rfind() gives npos, and npos + 1 wraps to 0, which keeps the whole name.
        const std::string_view name = d.name.substr(d.name.rfind(':') + 1);
        ASSERT_EQ(d.start_line, d.end_line);
        ASSERT_GE(d.start_col, 1u);
        // Columns start at 1 and end_col is one past the name: after the 27 characters of the
        // macro and its parenthesis, classify_known_commands (23 long) has start_col 28 and
        // end_col 51.
        ASSERT_EQ(d.end_col - d.start_col, name.size());

        const std::string line =
            line_of(std::string(KESTRUNE_REPO_ROOT) + "/" + std::string(d.source_file), d.start_line);
        ASSERT_GE(line.size(), d.end_col) << "line " << d.start_line << " is too short: " << line;
        EXPECT_EQ(std::string_view(line).substr(d.start_col - 1, name.size()), name) << line;
        // The definition, at the start of its line: not a declaration, not a call.
        EXPECT_EQ(line.substr(0, d.start_col - 1), "CHECK_RUNNER_CHECK_OUTCOME(") << line;
        EXPECT_EQ(line.substr(d.end_col - 1), ") {") << "not the definition: " << line;
    }
}

}  // namespace
