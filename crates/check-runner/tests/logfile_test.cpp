/*
 * Covers the plain-text log that `--logfile` produces, at two levels. The first tests open the log
 * directly with open_log, feed it hand-built results and compare the exact lines. The later ones
 * go through run, which drives the whole runner in process over kChecks and hands back status,
 * output and errors. TempPath rereads its file from disk on each read, so the comparisons see only
 * what has really reached the file.
 */
#include "format_json_fixture.hpp"

#include <check_runner/runner.hpp>

#include <gtest/gtest.h>
#include <test_support/expected.hpp>
#include <test_support/temp_dir.hpp>

#include <array>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using check_runner::CheckOutcome;
using check_runner::Descriptor;
using check_runner::detail::open_log;
using check_runner::detail::OutcomeKind;
using report_fixture::check;
using report_fixture::result;
using test_support::IsOk;

// A log file in a directory of its own, already there and empty.
class TempPath {
public:
    TempPath() : path_(dir_.write("run.log", "").string()) {}
    const std::string& path() const { return path_; }
    std::string read() const {
        std::ifstream in(path_, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    // Must stay declared before path_: members are initialised in declaration order, and path_ is
    // built by a call on dir_.
    test_support::TempDir dir_;
    std::string path_;
};

TEST(LogFile, OneLinePerResultAndListedCheck) {
    TempPath file;
    // The temporary stream is destroyed at the end of the statement, so the old text is flushed
    // and closed before open_log runs.
    std::ofstream(file.path()) << "left over from an earlier run\n";
    auto log = open_log(file.path());
    ASSERT_THAT(log, IsOk());
    EXPECT_EQ(file.read(), "");  // emptied when opened

    auto ignored = check("skipped");
    ignored.ignore_message = "needs an archive";
    const auto a = check("common::a");
    const auto plain = check("plain");
    auto timed = result(a, OutcomeKind::Passed);
    // The log prints three decimals, so 0.0123 comes out as `<0.012s>`; results without a time get
    // no suffix.
    timed.exec_time = 0.0123;
    auto bench = result(a, OutcomeKind::Bench);
    bench.bench.text = "1,234 ns/iter (+/- 5)";
    for (const auto& r : {timed, result(a, OutcomeKind::Failed), result(a, OutcomeKind::FailedWithMessage, "", "boom"),
                          result(ignored, OutcomeKind::Ignored), result(plain, OutcomeKind::Ignored),
                          result(a, OutcomeKind::TimeLimitFailure), bench})
        ASSERT_THAT((*log)->check_result(r), IsOk());
    ASSERT_THAT((*log)->list_check(a), IsOk());

    // The log is still open here, so this holds only if each line is written through by the time
    // its call returns.
    EXPECT_EQ(file.read(),
              "ok common::a <0.012s>\n"
              "failed common::a\n"
              "failed: boom common::a\n"
              "ignored: needs an archive skipped\n"
              "ignored plain\n"
              "failed (time limit exceeded) common::a\n"
              "1,234 ns/iter (+/- 5) common::a\n"
              "test common::a\n");
}

TEST(LogFile, UncreatableFileIsAnError) {
    const auto log = open_log("/nonexistent-dir/kestrune/run.log");
    ASSERT_FALSE(log.has_value());
    EXPECT_NE(log.error().display().find("No such file"), std::string::npos);
}

CheckOutcome ok() { return {}; }
CheckOutcome says_no() { return kestrune::unexpected(std::string("said no")); }

constexpr std::array kChecks{
    Descriptor{.name = "a_passes", .source_file = "t.cpp", .kind = check_runner::CheckKind::Integration, .run = ok},
    Descriptor{
        .name = "b_says_no", .source_file = "t.cpp", .kind = check_runner::CheckKind::Integration, .run = says_no},
};

struct RunOutput {
    int status;
    std::string out;
    std::string err;
};

RunOutput run(std::vector<std::string> args) {
    // The runner takes a full argument vector, so a program name has to come before the real
    // arguments.
    args.insert(args.begin(), "prog");
    std::ostringstream out;
    std::ostringstream err;
    check_runner::Environment env;
    // One processor keeps the checks in list order, which the exact log comparison relies on.
    env.available_processors = 1;
    const int status = check_runner::run(args, kChecks, env, out, err);
    return {status, out.str(), err.str()};
}

// The log is written beside the report, not instead of it.
TEST(LogFile, WrittenBesideTheReport) {
    TempPath file;
    const auto r = run({"--logfile", file.path()});
    EXPECT_EQ(r.status, 101);
    EXPECT_EQ(r.err, "warning: `--logfile` is deprecated");
    EXPECT_NE(r.out.find("test result: FAILED"), std::string::npos) << r.out;
    EXPECT_EQ(file.read(), "ok a_passes\nfailed: said no b_says_no\n");

    // The same path is used again: the listing replaces the two lines of the first run instead of
    // following them.
    const auto listed = run({"--list", "--logfile=" + file.path()});
    EXPECT_EQ(listed.status, 0);
    EXPECT_EQ(file.read(), "test a_passes\ntest b_says_no\n");
}

TEST(LogFile, UncreatableFileFailsBeforeAnyCheckRuns) {
    // One mode lists and the other runs, so both paths must open the log before writing any
    // report.
    for (const char* mode : {"--list", "--exact"}) {
        const auto r = run({mode, "--logfile", "/nonexistent-dir/run.log"});
        EXPECT_EQ(r.status, 101);
        EXPECT_EQ(r.out, "");
        // The warning has no line end, so the error follows it on the same line.
        EXPECT_EQ(r.err,
                  "warning: `--logfile` is deprecated"
                  "error: io error when listing tests: Os { code: 2, kind: NotFound, message: \"No such file "
                  "or directory\" }\n");
    }
}

}  // namespace
