// The tool and the parity executable as a user runs them, where things go
// wrong: control characters in names and in the environment, a write that
// fails half-way, a file that is not an archive, output nobody can take, a
// folder that cannot be made, a tiny stack. Whatever happens, the programs
// print nothing a terminal would obey and none of them dies of a signal.
#include "parity_process.hpp"
#include "tool_fixture.hpp"

#include <gtest/gtest.h>
#include <kestrune/text.hpp>

#include <sys/stat.h>
#include <unistd.h>
#include <fstream>
#include <functional>

namespace kestrune_dat_tool {
namespace {

using namespace testing;

// "\x07" "b", not "\x07b", which would be one character.
const std::string kName =
    "a\x1B]0;t\x07"
    "b";
const std::string kShown = "a\\u{1b}]0;t\\u{7}b";

struct Row {
    const char* what;
    enum { Tool, Parity } program = Tool;
    // A shell line that starts the tool as "$0" "$@" after setting up limits,
    // redirections or privileges; empty starts it directly.
    std::string shell{};
    std::vector<std::string> args{};
    parity_e2e::EnvChanges env{};  // the parity executable's
    int status = 0;
    std::string err{};  // standard error holds this
    std::string out{};  // standard output holds this
    std::function<void()> after{};
};

parity_e2e::ProcessResult start(const Row& row, const std::string& portal_dat) {
    if (row.program == Row::Parity) return parity_e2e::run_parity(row.args, portal_dat, row.env);
    if (row.shell.empty()) return test_support::run_process(KESTRUNE_DAT_EXE, row.args);
    std::vector<std::string> args{"-c", row.shell, KESTRUNE_DAT_EXE};
    args.insert(args.end(), row.args.begin(), row.args.end());
    return test_support::run_process("/bin/sh", args);
}

TEST(FailurePaths, TheProgramsReportClearlyAndLeaveNothingBroken) {
    TempDir dir;
    const std::string d = dir.path().string();
    const std::string archive = write_archive(dir, "sample.dat", build(sample_files())).string();
    write_archive(dir, kName + ".dat", build(sample_files()));
    fs::create_directory(dir / kName);
    const std::string existing = write_archive(dir, "existing.dat", build(sample_files())).string();
    const std::string original = read_all(existing);
    std::ofstream(dir / "zeros.dat", std::ios::binary) << std::string(1000, '\0');
    fs::create_directory(dir / "ro");
    fs::permissions(dir / "ro", fs::perms::owner_read | fs::perms::owner_exec);
    const std::string portal = (dir / "portal.dat").string();
    ASSERT_EQ(test_support::run_process(KESTRUNE_DAT_EXE, {"synth", "--files", "60", "--language-strings", "6", portal})
                  .status,
              0);
    // Permission bits do not stop root: the child drops what overrides them.
    const std::string unprivileged =
        ::geteuid() == 0 ? "exec setpriv --bounding-set=-dac_override,-dac_read_search \"$0\" \"$@\"" : "";
    const std::string not_archive = " is not an archive: header magic 0x00000000, expected 0x00005442\n";
    const std::string cannot_write = ": error: cannot write to standard output\n";

    const Row rows[] = {
        {.what = "an archive named with ESC and BEL",
         .args = {"info", d + "/" + kName + ".dat"},
         .out = "archive " + d + "/" + kShown + ".dat\n"},
        {.what = "an archive that cannot be opened",
         .args = {"ls", d + "/" + kName + ".missing"},
         .status = 2,
         .err = "kestrune-dat ls: error: cannot open archive " + d + "/" + kShown +
                ".missing: No such file or directory (os error 2)\n"},
        {.what = "an archive that cannot be read",
         .args = {"verify", d + "/" + kName},
         .status = 2,
         .err = "kestrune-dat verify: error: cannot read archive " + d + "/" + kShown + ": Is a directory"},
        {.what = "an extract folder named with ESC and BEL",
         .args = {"extract", archive, d + "/" + kName + "-out"},
         .out = "extracted 6 files (3743 bytes) into " + d + "/" + kShown + "-out; 0 failed\n"},
        {.what = "a synthetic archive named with ESC and BEL",
         .args = {"synth", "--files", "10", "--language-strings", "2", d + "/" + kName + "-new.dat"},
         .out = "wrote " + d + "/" + kShown + "-new.dat: "},
        {.what = "synth over an archive, past the file size limit",
         .shell = "ulimit -f 16 && exec \"$0\" \"$@\"",
         .args = {"synth", "--files", "200", "--language-strings", "20", existing},
         .status = 2,
         .err = "kestrune-dat synth: error: cannot write " + existing + ": File too large (os error 27)\n",
         .after =
             [&] {
                 EXPECT_TRUE(read_all(existing) == original) << "the archive written over has changed";
                 for (const auto& e : fs::directory_iterator(dir.path()))
                     EXPECT_FALSE(e.path().filename().string().starts_with(".existing.dat")) << e.path();
             }},
        {.what = "verify on zeros",
         .args = {"verify", d + "/zeros.dat"},
         .status = 1,
         .err = "kestrune-dat verify: error: " + d + "/zeros.dat" + not_archive},
        {.what = "verify on /dev/zero",
         .shell = "exec timeout 20 \"$0\" \"$@\"",
         .args = {"verify", "/dev/zero"},
         .status = 1,
         .err = "kestrune-dat verify: error: /dev/zero" + not_archive},
        {.what = "info on zeros",
         .args = {"info", d + "/zeros.dat"},
         .err = "kestrune-dat info: warning: " + d + "/zeros.dat" + not_archive,
         .out = "  magic           0x00000000\n"},
        {.what = "help to a full disk",
         .shell = "exec \"$0\" \"$@\" >/dev/full",
         .args = {"--help"},
         .status = 1,
         .err = "kestrune-dat" + cannot_write},
        {.what = "a command's help to a closed standard output",
         .shell = "exec \"$0\" \"$@\" >&-",
         .args = {"info", "--help"},
         .status = 1,
         .err = "kestrune-dat info" + cannot_write},
        {.what = "synth's help to a full disk",
         .shell = "exec \"$0\" \"$@\" >/dev/full",
         .args = {"synth", "--help"},
         .status = 1,
         .err = "kestrune-dat synth" + cannot_write},
        {.what = "extract into a read-only folder",
         .shell = unprivileged,
         .args = {"extract", archive, d + "/ro/out"},
         .status = 2,
         .err = "kestrune-dat extract: error: cannot create folder " + d + "/ro/out: Permission denied (os error 13)\n",
         .after = [&] { EXPECT_FALSE(fs::exists(dir / "ro" / "out")); }},
        {.what = "a worker count with ESC and BEL",
         .program = Row::Parity,
         .env = {{"KESTRUNE_TEST_THREADS", "x\x1B[31m\x07"}},
         .status = 101,
         .err = "KESTRUNE_TEST_THREADS is `x\\u{1b}[31m\\u{7}`, should be a positive integer.\n"},
        {.what = "a stack size with ESC",
         .program = Row::Parity,
         .env = {{"KESTRUNE_MIN_STACK", "\x1B[2J"}},
         .status = 101,
         .err = "KESTRUNE_MIN_STACK is `\\u{1b}[2J`, should be a positive number of bytes.\n"},
        {.what = "a one-byte stack for the checks",
         .program = Row::Parity,
         .env = {{"KESTRUNE_MIN_STACK", "1"}},
         .out = "test all_retail_language_strings_parse ... ok\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const auto r = start(row, portal);
        EXPECT_EQ(r.status, row.status) << r.out << r.err;  // -1 for a signal
        EXPECT_NE(r.err.find(row.err), std::string::npos) << r.err;
        EXPECT_NE(r.out.find(row.out), std::string::npos) << r.out;
        if (row.err.empty()) {
            EXPECT_EQ(r.err, "");
        }
        EXPECT_EQ((r.out + r.err).find_first_of("\x1B\x07"), std::string::npos)
            << "raw ESC or BEL in " << kestrune::escape_for_terminal(r.out + r.err);
        if (row.after) row.after();
    }
}

}  // namespace
}  // namespace kestrune_dat_tool
