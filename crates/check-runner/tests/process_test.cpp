// The runner as a real process: exit statuses, a reader that goes away, a
// full disk, and colours as the terminal description gives them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <test_support/process.hpp>

#include <optional>
#include <string>
#include <vector>

namespace {

using test_support::EnvChanges;
using test_support::ProcessResult;
using test_support::run_process;
using ::testing::HasSubstr;

ProcessResult sample(const std::vector<std::string>& args, const EnvChanges& env = {}) {
    return run_process(CHECK_RUNNER_SAMPLE, args, {.env = env});
}

// A bash command line, for pipes and redirections; SAMPLE names the sample program.
ProcessResult shell(const std::string& command) {
    // Passing the path as a variable lets commands quote it as "$SAMPLE", so spaces in the path do
    // no harm.
    return run_process("bash", {"-c", command}, {.env = {{"SAMPLE", CHECK_RUNNER_SAMPLE}}});
}

TEST(Process, ExitStatuses) {
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    // With no filter the sample's one failing check gives 101, while selecting only `passes` gives
    // 0. Bad arguments also end in 101, so the status alone does not tell a failed check from a
    // usage error.
    const Case cases[] = {{{}, 101},          {{"passes"}, 0},    {{"--list"}, 0},  {{"--help"}, 0},
                          {{"--bogus"}, 101}, {{"--ignored"}, 0}, {{"--bench"}, 0}, {{"--test-threads=0"}, 101}};
    for (const Case& c : cases) {
        auto r = sample(c.args);
        EXPECT_EQ(r.status, c.status) << ::testing::PrintToString(c.args) << "\n" << r.out << r.err;
    }
    auto r = sample({});
    EXPECT_THAT(r.out, HasSubstr("test sample::fails_equality ... FAILED\n"));
    EXPECT_THAT(r.out, HasSubstr("assertion `left == right` failed\n  left: 2\n right: 3\n"));
    EXPECT_THAT(r.out, HasSubstr("test sample::writes_output ... ok\n"));
    EXPECT_THAT(r.out, HasSubstr("FAILED. 3 passed; 1 failed;"));
}

TEST(Process, ClosedPipeIsAnOutputError) {
    // The reader takes one byte and leaves while a check is still running.
    auto r = shell("SAMPLE_WAIT_MS=500 \"$SAMPLE\" --test-threads=1 | head -c1; exit ${PIPESTATUS[0]}");
    // PIPESTATUS[0] is the sample's own status; a plain pipeline would report that of head.
    // Getting 101 with a message also shows that the process handled the failed write itself and
    // was not killed by SIGPIPE.
    EXPECT_EQ(r.status, 101);
    // The report begins with an empty line, so the single byte that head passes on is a newline.
    EXPECT_EQ(r.out, "\n");
    EXPECT_EQ(r.err,
              "error: io error when listing tests: Os { code: 32, kind: BrokenPipe, "
              "message: \"Broken pipe\" }\n");
}

TEST(Process, FullDiskIsAnOutputError) {
    // Writes to /dev/full fail with ENOSPC, which is code 28. Only standard output is redirected,
    // so the message can still be read from standard error.
    const std::string expected =
        "error: io error when listing tests: Os { code: 28, kind: StorageFull, "
        "message: \"No space left on device\" }\n";
    // A run, a listing and the help text must each notice the failed write.
    for (const char* args : {"passes", "--list", "--help"}) {
        auto r = shell("\"$SAMPLE\" " + std::string(args) + " > /dev/full");
        EXPECT_EQ(r.status, 101) << args;
        EXPECT_EQ(r.err, expected) << args;
    }
}

TEST(Process, ColoursComeFromTheTerminalDescription) {
    // Asks the terminal database for the sequences, so the test expects whatever the installed
    // description says and no fixed bytes.
    auto tput = [](std::vector<std::string> capability) {
        capability.insert(capability.begin(), {"-T", "xterm-256color"});
        return run_process("tput", capability).out;
    };
    const std::string green = tput({"setaf", "2"}), red = tput({"setaf", "1"}), reset = tput({"sgr0"});
    // If tput gave nothing, the expected strings below would shrink to plain text and match
    // uncoloured output, so stop here.
    ASSERT_FALSE(green.empty());
    auto r = sample({"--color=always", "--test-threads=1"}, {{"TERM", "xterm-256color"}});
    EXPECT_THAT(r.out, HasSubstr("test sample::passes ... " + green + "ok" + reset + "\n"));
    EXPECT_THAT(r.out, HasSubstr("test sample::fails_equality ... " + red + "FAILED" + reset + "\n"));
    EXPECT_THAT(r.out, HasSubstr("test result: " + red + "FAILED" + reset + ". 3 passed"));

    // Not a terminal, no colour wanted, or no description: plain text.
    const struct {
        std::vector<std::string> args;
        // An empty optional stands for TERM being unset, as opposed to naming a terminal without a
        // description.
        std::optional<std::string> term;
    } plain[] = {
        {{"passes"}, "xterm-256color"},
        {{"passes", "--color=never"}, "xterm-256color"},
        {{"passes", "--color=always"}, "no-such-terminal"},
        {{"passes", "--color=always"}, std::nullopt},
    };
    for (const auto& c : plain) {
        SCOPED_TRACE(::testing::PrintToString(c.args) + " TERM=" + c.term.value_or("(unset)"));
        r = sample(c.args, {{"TERM", c.term}});
        EXPECT_THAT(r.out, HasSubstr("test sample::passes ... ok\n"));
        // Terminal colour sequences start with the escape byte, so its absence rules out stray
        // resets as well as colours.
        EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
    }
}

}  // namespace
