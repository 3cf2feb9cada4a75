// The real program with its output on a pseudo-terminal and off one: whether
// it draws progress and writes binary depends on what it is connected to.
#include "tool_fixture.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kestrune_tool {
namespace {

using namespace testing;

struct TerminalRun {
    int status = -1;
    std::string screen;  // everything written to the terminal
};

// Runs the program with standard input, output and error on a new terminal.
TerminalRun run_on_terminal(const std::vector<std::string>& args) {
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 100;
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
    if (pid < 0) {
        ADD_FAILURE() << "forkpty failed: " << std::strerror(errno);
        return {};
    }
    if (pid == 0) {
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(KESTRUNE_DAT_EXE));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(KESTRUNE_DAT_EXE, argv.data());
        ::_exit(127);
    }
    TerminalRun run;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n > 0) {
            run.screen.append(buf, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;  // EIO once the program has exited and closed its side
        }
    }
    ::close(master);
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    return run;
}

class OnATerminal : public ::testing::Test {
protected:
    TempDir dir;
    std::string archive = write_archive(dir, "sample.dat", build(sample_files())).string();
};

TEST_F(OnATerminal, ExtractDrawsProgressOnlyWhenStandardErrorIsATerminal) {
    const TerminalRun r = run_on_terminal({"extract", archive, (dir / "a").string()});
    EXPECT_EQ(r.status, 0) << r.screen;
    // The terminal turns each \n into \r\n.
    EXPECT_NE(r.screen.find("\rextracting ["), std::string::npos) << r.screen;
    EXPECT_NE(r.screen.find("] 100% 6/6\x1b[K\r\n"), std::string::npos) << r.screen;
    EXPECT_NE(r.screen.find("extracted 6 files"), std::string::npos) << r.screen;

    const fs::path errors = dir / "stderr.txt";
    const std::string command = std::string("'") + KESTRUNE_DAT_EXE + "' extract '" + archive + "' '" +
                                (dir / "b").string() + "' >/dev/null 2>'" + errors.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(read_all(errors), "");
    EXPECT_TRUE(fs::exists(dir / "b" / "Prefix01" / "0x01000001.bin"));
}

TEST_F(OnATerminal, CatRefusesToWriteBinaryToTheTerminal) {
    const TerminalRun refused = run_on_terminal({"cat", archive, "0x01000001"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.screen,
              "kestrune-dat cat: error: standard output is a terminal; redirect it, or pass --force to write the "
              "bytes there\r\n");
    const TerminalRun forced = run_on_terminal({"cat", "--force", archive, "0x01000001"});
    EXPECT_EQ(forced.status, 0);
    EXPECT_EQ(forced.screen, "raw bytes of a model");
}

}  // namespace
}  // namespace kestrune_tool
