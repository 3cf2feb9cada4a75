/*
 * Runs small shell commands and standard tools through run_process and checks what comes back:
 * exit status, ending signal, and captured output and error text. The cases cover large output and
 * input, which would deadlock a runner that served one pipe at a time, changes to the environment,
 * a terminal in place of pipes, and programs that cannot start. They rely on a POSIX system with
 * these tools in PATH.
 */
#include <test_support/process.hpp>
#include <test_support/temp_dir.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace {

using test_support::run_process;
using ::testing::HasSubstr;

TEST(RunProcess, StatusSignalAndBothStreams) {
    auto r = run_process("/bin/sh", {"-c", "printf out; printf err >&2; exit 3"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.out, "out");
    EXPECT_EQ(r.err, "err");

    r = run_process("sh", {"-c", "kill -SEGV $$"});  // found in PATH
    // A child ended by a signal has no exit code, so status is -1 and signal names the cause.
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.signal, SIGSEGV);

    // The arguments reach the child as they are: no shell reads them.
    r = run_process("printf", {"%s|", "a b", "$HOME", "'q'", ""});
    // printf reuses its format for each argument, so the final empty one still adds a bar.
    EXPECT_EQ(r.out, "a b|$HOME|'q'||");
}

TEST(RunProcess, MuchOutputOnBothStreamsDoesNotStall) {
    // Far more than a pipe holds, on both streams at once.
    const auto r =
        run_process("/bin/sh", {"-c",
                                "i=0; while [ $i -lt 4000 ]; do "
                                "echo 0123456789012345678901234567890123456789012345678901234567890123456789; "
                                "echo 0123456789012345678901234567890123456789012345678901234567890123456789 >&2; "
                                "i=$((i+1)); done"});
    EXPECT_EQ(r.status, 0);
    // Each line is 70 digits and a newline, 71 bytes, so each stream carries 284000 bytes.
    EXPECT_EQ(r.out.size(), 4000u * 71);
    EXPECT_EQ(r.err.size(), 4000u * 71);
}

TEST(RunProcess, InputAndEnvironment) {
    const std::string big(1 << 20, 'x');
    auto r = run_process("wc", {"-c"}, {.input = big});
    EXPECT_EQ(std::stoul(r.out), big.size());

    // A child that reads none of its input and leaves.
    r = run_process("true", {}, {.input = big});
    EXPECT_EQ(r.status, 0);

    r = run_process("cat", {});  // no input given: /dev/null
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");

    ::setenv("TEST_SUPPORT_GONE", "present", 1);
    // The form with -unset substitutes only when the variable is absent, not when it is empty, so
    // it proves that nullopt removes it; PATH shows that the child still inherits the rest.
    r = run_process("/bin/sh", {"-c", "echo \"${TEST_SUPPORT_SET}|${TEST_SUPPORT_GONE-unset}|${PATH:+path}\""},
                    {.env = {{"TEST_SUPPORT_SET", "a=b c"}, {"TEST_SUPPORT_GONE", std::nullopt}}});
    ::unsetenv("TEST_SUPPORT_GONE");
    EXPECT_EQ(r.out, "a=b c|unset|path\n");
}

TEST(RunProcess, OnATerminal) {
    const auto r = run_process("/bin/sh", {"-c", "[ -t 0 ] && [ -t 1 ] && [ -t 2 ] && stty size && echo a; echo b >&2"},
                               {.terminal = true});
    EXPECT_EQ(r.status, 0);
    // The terminal turns each \n into \r\n.
    EXPECT_EQ(r.out, "24 100\r\na\r\nb\r\n");
    EXPECT_EQ(r.err, "");
    EXPECT_THROW(run_process("true", {}, {.input = "x", .terminal = true}), std::invalid_argument);
}

TEST(RunProcess, ProgramThatCannotStartThrows) {
    test_support::TempDir dir;
    EXPECT_THROW(run_process((dir / "missing").string(), {}), std::runtime_error);
    EXPECT_THROW(run_process("kestrune-no-such-program", {}), std::runtime_error);
}

}  // namespace
