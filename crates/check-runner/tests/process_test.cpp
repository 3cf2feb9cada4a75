// The runner as a real process: exit statuses, a reader that goes away, a
// full disk, and colours as the terminal description gives them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using ::testing::HasSubstr;

struct Result {
    int status = -1;
    std::string out;
    std::string err;
};

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs a bash command line; SAMPLE stands for the sample program.
Result shell(const std::string& command) {
    // One file per process: ctest runs the cases of this suite side by side.
    const std::string err_path =
        ::testing::TempDir() + "process_test_err_" + std::to_string(getpid()) + ".txt";
    const std::string full = "SAMPLE='" CHECK_RUNNER_SAMPLE "'; " + command;
    const std::string line = "bash -c '" + [&] {
        std::string quoted;
        for (char c : full) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return quoted;
    }() + "' 2>" + err_path;
    Result r;
    FILE* pipe = popen(line.c_str(), "r");
    if (!pipe) return r;
    char buf[4096];
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) r.out.append(buf, n);
    const int raw = pclose(pipe);
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.err = slurp(err_path);
    return r;
}

TEST(Process, ExitStatuses) {
    struct Case {
        std::string args;
        int status;
    };
    const Case cases[] = {{"", 101}, {"passes", 0}, {"--list", 0}, {"--help", 0}, {"--bogus", 101},
                          {"--ignored", 0}, {"--bench", 0}, {"--test-threads=0", 101}};
    for (const Case& c : cases) {
        auto r = shell("\"$SAMPLE\" " + c.args);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.out << r.err;
    }
    auto r = shell("\"$SAMPLE\"");
    EXPECT_THAT(r.out, HasSubstr("test sample::fails_equality ... FAILED\n"));
    EXPECT_THAT(r.out, HasSubstr("assertion `left == right` failed\n  left: 2\n right: 3\n"));
    EXPECT_THAT(r.out, HasSubstr("test sample::writes_output ... ok\n"));
    EXPECT_THAT(r.out, HasSubstr("FAILED. 3 passed; 1 failed;"));
}

TEST(Process, ClosedPipeIsAnOutputError) {
    // The reader takes one byte and leaves while a check is still running.
    auto r = shell("SAMPLE_WAIT_MS=500 \"$SAMPLE\" --test-threads=1 | head -c1; exit ${PIPESTATUS[0]}");
    EXPECT_EQ(r.status, 101);
    EXPECT_EQ(r.out, "\n");
    EXPECT_EQ(r.err, "error: io error when listing tests: Os { code: 32, kind: BrokenPipe, "
                     "message: \"Broken pipe\" }\n");
}

TEST(Process, FullDiskIsAnOutputError) {
    const std::string expected =
        "error: io error when listing tests: Os { code: 28, kind: StorageFull, "
        "message: \"No space left on device\" }\n";
    for (const char* args : {"passes", "--list", "--help"}) {
        auto r = shell("\"$SAMPLE\" " + std::string(args) + " > /dev/full");
        EXPECT_EQ(r.status, 101) << args;
        EXPECT_EQ(r.err, expected) << args;
    }
}

TEST(Process, ColoursComeFromTheTerminalDescription) {
    auto tput = [](const std::string& capability) {
        return shell("tput -T xterm-256color " + capability).out;
    };
    const std::string green = tput("setaf 2"), red = tput("setaf 1"), reset = tput("sgr0");
    ASSERT_FALSE(green.empty());
    auto r = shell("TERM=xterm-256color \"$SAMPLE\" --color=always --test-threads=1");
    EXPECT_THAT(r.out, HasSubstr("test sample::passes ... " + green + "ok" + reset + "\n"));
    EXPECT_THAT(r.out, HasSubstr("test sample::fails_equality ... " + red + "FAILED" + reset + "\n"));
    EXPECT_THAT(r.out, HasSubstr("test result: " + red + "FAILED" + reset + ". 3 passed"));

    // Not a terminal, no colour wanted, or no description: plain text.
    for (const char* command : {"TERM=xterm-256color \"$SAMPLE\" passes",
                                "TERM=xterm-256color \"$SAMPLE\" passes --color=never",
                                "TERM=no-such-terminal \"$SAMPLE\" passes --color=always",
                                "unset TERM; \"$SAMPLE\" passes --color=always"}) {
        r = shell(command);
        EXPECT_THAT(r.out, HasSubstr("test sample::passes ... ok\n")) << command;
        EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << command;
    }
}

}  // namespace
