// CHECK_RUNNER_CHECK_OUTCOME records where a check is defined, and describe_check
// turns that into the span of the function's name.
#include <check_runner/check.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace site_test {

// __LINE__ + 1 names the line directly below, so the macro call must stay right under this
// constant. A blank line or comment between them makes both line expectations fail.
constexpr std::size_t kDefinitionLine = __LINE__ + 1;
// Returning an error with a known text lets the test tell that a call through site.run reached
// this very function.
CHECK_RUNNER_CHECK_OUTCOME(defined_here) { return kestrune::unexpected(std::string("ran")); }

}  // namespace site_test

namespace {

// Line numbers count from 1, as __LINE__ does. An unreadable file or a number past the end leaves
// the stream failed and gives an empty string.
std::string line_of(const std::string& path, std::size_t number) {
    std::ifstream file(path);
    std::string line;
    for (std::size_t i = 0; i < number && std::getline(file, line); ++i) {}
    return file ? line : std::string();
}

TEST(CheckSite, RecordsTheDefinition) {
    const check_runner::CheckSite& site = site_test::defined_here_site;
    EXPECT_EQ(site.function, "defined_here");
    EXPECT_EQ(site.file, "crates/check-runner/tests/check_site_test.cpp");
    EXPECT_EQ(site.line, site_test::kDefinitionLine);
    ASSERT_EQ(site.run, &site_test::defined_here);
    EXPECT_EQ(site.run().error(), "ran");
}

TEST(CheckSite, DescriptorSpansTheFunctionName) {
    const check_runner::Descriptor d = check_runner::describe_check(
        "site_test::defined_here", site_test::defined_here_site, check_runner::CheckKind::Unit);
    EXPECT_EQ(d.name, "site_test::defined_here");
    EXPECT_EQ(d.kind, check_runner::CheckKind::Unit);
    EXPECT_EQ(d.run, &site_test::defined_here);
    EXPECT_EQ(d.bench, nullptr);
    EXPECT_FALSE(d.ignored);
    EXPECT_EQ(d.ignore_message, std::nullopt);
    EXPECT_EQ(d.expected_failure.mode, check_runner::ExpectedFailure::Mode::None);
    EXPECT_FALSE(d.compile_fail);
    EXPECT_FALSE(d.no_run);
    EXPECT_EQ(d.source_file, "crates/check-runner/tests/check_site_test.cpp");
    EXPECT_EQ(d.start_line, site_test::kDefinitionLine);
    EXPECT_EQ(d.end_line, d.start_line);

    const std::string line = line_of(std::string(KESTRUNE_REPO_ROOT) + "/" + std::string(d.source_file), d.start_line);
    // substr throws when its start lies past the end, so the length is asserted first. An
    // unreadable source gives an empty line and stops here.
    ASSERT_GE(line.size(), d.end_col) << line;
    // Columns count from 1 and end_col is one past the name. The macro name and its parenthesis
    // fill columns 1 to 27, so defined_here runs from 28 up to 40 and substr(27, 12) cuts it out.
    EXPECT_EQ(line.substr(d.start_col - 1, d.end_col - d.start_col), "defined_here") << line;
}

}  // namespace
