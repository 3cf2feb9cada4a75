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
#include <algorithm>
#include <fstream>
#include <functional>

namespace kestrune_dat_tool {
namespace {

#if defined(__SANITIZE_ADDRESS__)
// Starts the built programs as child processes, some through /bin/sh to set up limits or
// redirections, and checks exit status, both outputs and the files left behind. The first test
// walks a table of Row values, each started by start() and some with a follow-up check; the other
// two run the tool's commands over inputs that are no archive or are too large. Each test works in
// its own temporary folder. The constant tells whether AddressSanitizer is compiled in, which
// decides if the address-space limit case runs.
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Nested, because a compiler without __has_feature could not parse the call even behind a
// defined() test on the same line.
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

using namespace testing;

// "\x07" "b", not "\x07b", which would be one character.
const std::string kName =
    "a\x1B]0;t\x07"
    "b";
const std::string kShown = "a\\u{1b}]0;t\\u{7}b";

// One run and what it must give. The members after what have defaults, so a row names just those
// that matter to it; designated initialisers have to follow the declaration order.
struct Row {
    const char* what;
    enum { Tool, Parity } program = Tool;
    // A shell line that starts the tool as "$0" "$@" after setting up limits,
    // redirections or privileges; empty starts it directly.
    std::string shell{};
    std::vector<std::string> args{};
    parity_e2e::EnvChanges env{};  // the parity executable's
    int status = 0;
    // May stand anywhere in standard error, but an empty string demands that standard error is
    // empty.
    std::string err{};  // standard error holds this
    // May stand anywhere in standard output. An empty string matches any output, so such a row
    // checks standard output for control characters alone.
    std::string out{};  // standard output holds this
    std::function<void()> after{};
};

// Picks how the program is started. With sh -c, the first argument after the shell line becomes $0
// and the rest $@, so the line can exec the tool and the arguments need no quoting. portal_dat is
// used for the parity executable alone.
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
    // Readable and searchable but not writable, so creating ro/out inside it has to fail.
    fs::permissions(dir / "ro", fs::perms::owner_read | fs::perms::owner_exec);
    const std::string portal = (dir / "portal.dat").string();
    // The parity rows are given this archive, so a failed synth ends the test here instead of
    // failing each of them for a less obvious reason.
    ASSERT_EQ(test_support::run_process(KESTRUNE_DAT_EXE, {"synth", "--files", "60", "--language-strings", "6", portal})
                  .status,
              0);
    // Permission bits do not stop root: the child drops what overrides them.
    const std::string unprivileged =
        ::geteuid() == 0 ? "exec setpriv --bounding-set=-dac_override,-dac_read_search \"$0\" \"$@\"" : "";
    // Shared by the rows on zeros.dat: verify gives status 1 and info status 2, with the same text
    // after the path.
    const std::string not_archive = " is not an archive: header magic 0x00000000, expected 0x00005442\n";
    const std::string cannot_write = ": error: cannot write to standard output\n";

    // ulimit -f counts blocks of 512 bytes in a POSIX sh, so 16 allows 8 KiB. Writing past it
    // raises SIGXFSZ, which by default ends a process, so status 2 with an os error needs the
    // program to outlive that signal. /dev/zero has no end, so timeout turns a hang into a failed
    // row. /dev/full can be opened but fails writes, while >&- leaves the child no standard output
    // at all.
    const Row rows[] = {
        {.what = "an archive named with ESC and BEL",
         .args = {"info", d + "/" + kName + ".dat"},
         .out = "archive " + d + "/" + kShown + ".dat\n"},
        {.what = "an archive that cannot be opened",
         .args = {"ls", d + "/" + kName + ".missing"},
         .status = 2,
         .err = "kestrune-dat ls: error: cannot open archive " + d + "/" + kShown +
                ".missing: No such file or directory (os error 2)\n"},
        {.what = "a folder given as the archive",
         .args = {"verify", d + "/" + kName},
         .status = 1,
         .err = "kestrune-dat verify: error: " + d + "/" + kShown + " is not an archive: a directory\n"},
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
                 // Compared inside EXPECT_TRUE so that a mismatch does not print two whole
                 // archives.
                 EXPECT_TRUE(read_all(existing) == original) << "the archive written over has changed";
                 // A failed write must not leave behind a temporary file named after the archive
                 // with a dot in front.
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
         .err = "kestrune-dat verify: error: /dev/zero is not an archive: not a regular file\n"},
        {.what = "info on zeros",
         .args = {"info", d + "/zeros.dat"},
         .status = 2,
         .err = "kestrune-dat info: error: " + d + "/zeros.dat" + not_archive},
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
        // Both outputs are searched together, whichever of them the row names. The message is
        // escaped, or a failure would send the raw bytes to the terminal showing the test log.
        EXPECT_EQ((r.out + r.err).find_first_of("\x1B\x07"), std::string::npos)
            << "raw ESC or BEL in " << kestrune::escape_for_terminal(r.out + r.err);
        if (row.after) row.after();
    }
}

// Every command that opens an archive says in one line that a file is not
// one, before it reads a directory or writes anything: status 2, and 1 for
// verify, whose finding it is.
TEST(FailurePaths, EveryCommandRefusesWhatIsNotAnArchive) {
    TempDir dir;
    const std::string d = dir.path().string();
    const std::string archive = write_archive(dir, "sample.dat", build(sample_files())).string();
    std::ofstream(dir / "short.dat", std::ios::binary) << std::string(100, 'x');
    // The literal is split since E is a hex digit and would extend \x7F. The magic is not read
    // from the first four bytes: the error names 0x01010101, which comes from the \1 fill.
    std::ofstream(dir / "elf.dat", std::ios::binary) << "\x7F"
                                                        "ELF"
                                                     << std::string(1000, '\1');
    fs::create_directories(dir / "folder.dat");
    // Usable input for import, as fr.po is for import-strings, so that the archive is the one
    // thing left to refuse.
    fs::create_directories(dir / "in" / "Prefix01");
    std::ofstream(dir / "in" / "Prefix01" / "0x01000001.bin") << "x";
    std::ofstream(dir / "fr.po") << "msgid \"\"\nmsgstr \"\"\n";
    struct Input {
        std::string name;
        std::string reason;
    };
    const Input inputs[] = {
        {"short.dat", "too short for a header (100 bytes)"},
        {"elf.dat", "header magic 0x01010101, expected 0x00005442"},
        {"folder.dat", "a directory"},
    };
    // A stands for the bad archive and is swapped for its path below. diff gets a good archive
    // first, so a bad second argument is covered too. The commands that would create something new
    // name it under dir, where the check at the end looks for it.
    const std::vector<std::vector<std::string>> commands = {
        {"info", "A"},
        {"ls", "A"},
        {"cat", "A", "0x*"},
        {"extract", "A", "-C", d + "/out"},
        {"strings", "A"},
        {"strings", "A", "--po", "--lang", "fr"},
        {"verify", "A"},
        {"diff", archive, "A"},
        {"put", "A", "0x06000001", d + "/fr.po"},
        {"rm", "A", "0x06000001"},
        {"import", "A", d + "/in"},
        {"import-strings", "A", d + "/fr.po"},
        {"import-strings", "A", d + "/fr.po", "-o", d + "/copy.dat"},
        {"compact", "A", d + "/compacted.dat"},
    };
    for (const Input& input : inputs) {
        const std::string path = d + "/" + input.name;
        const std::string before = fs::is_regular_file(path) ? read_all(path) : "";
        // Copied, not referenced, because the replacement below changes args and the next input
        // needs the A again.
        for (std::vector<std::string> args : commands) {
            std::replace(args.begin(), args.end(), std::string("A"), path);
            SCOPED_TRACE(input.name + " " + args.front());
            const auto r = test_support::run_process(KESTRUNE_DAT_EXE, args);
            EXPECT_EQ(r.status, args.front() == "verify" ? 1 : 2);
            EXPECT_EQ(r.err, "kestrune-dat " + args.front() + ": error: " + path +
                                 " is not an archive: " + input.reason + "\n");
            if (fs::is_regular_file(path)) {
                EXPECT_TRUE(read_all(path) == before) << "changed";
            }
        }
    }
    // Checked once, after all 3 * 14 = 42 runs, since nothing in the loop removes these paths.
    for (const char* made : {"out", "copy.dat", "compacted.dat"}) EXPECT_FALSE(fs::exists(dir / made)) << made;
}

// What the tool reads whole is read against a limit, refused in one line
// (from the file's size when it has one), and memory that runs out is one
// line too, never an abort.
TEST(FailurePaths, InputsAboveTheirLimitAreRefusedInOneLine) {
    TempDir dir;
    const std::string d = dir.path().string();
    const std::string archive = write_archive(dir, "sample.dat", build(sample_files())).string();
    const std::string original = read_all(archive);
    // Sparse: their size is what is refused, not their bytes.
    for (const auto& [name, size] :
         {std::pair{"big.bin", (std::uintmax_t{1} << 30) + 1}, std::pair{"big.po", (std::uintmax_t{128} << 20) + 1}}) {
        // resize_file works on an existing file, so an empty one is created first. The sizes are
        // one byte over the limit: 1073741825 for 1 GiB and 134217729 for 128 MiB.
        std::ofstream(dir / name).close();
        fs::resize_file(dir / name, size);
    }
    std::ofstream(dir / "big.jsonl").close();
    fs::resize_file(dir / "big.jsonl", (std::uintmax_t{128} << 20) + 1);
    struct Case {
        std::string shell;
        std::vector<std::string> args;
        std::string err;
    };
    const std::string stdin_limit = "more than 1 GiB, the most the tool reads from standard input\n";
    // ulimit -v counts KiB, so 400000 is about 390 MiB, well below the 1 GiB accepted from
    // standard input; memory therefore runs out before that limit is reached. yes writes without
    // end and stops once its reader has gone. An empty shell line is replaced by a plain exec
    // below.
    const Case cases[] = {
        {"exec \"$0\" \"$@\" <" + d + "/big.bin",
         {"ls", "-"},
         "kestrune-dat ls: error: cannot read the archive on standard input: " + stdin_limit},
        {"exec \"$0\" \"$@\" <" + d + "/big.bin",
         {"put", archive, "0x06000001", "-"},
         "kestrune-dat put: error: cannot read standard input: " + stdin_limit},
        {"",
         {"import-strings", archive, d + "/big.po"},
         "kestrune-dat import-strings: error: cannot read " + d +
             "/big.po: larger than 128 MiB, the most "
             "import-strings reads\n"},
        {"",
         {"import-strings", archive, d + "/big.jsonl"},
         "kestrune-dat import-strings: error: cannot read " + d +
             "/big.jsonl: larger than 128 MiB, the most "
             "import-strings reads\n"},
        // A pipe has no size: memory that runs out first ends it in one line.
        {"ulimit -v 400000 && yes | exec \"$0\" \"$@\"", {"ls", "-"}, "kestrune-dat: error: out of memory\n"},
    };
    for (const Case& c : cases) {
        // An address-space limit stops AddressSanitizer itself, not the tool.
        if (kAddressSanitizer && c.shell.starts_with("ulimit -v")) continue;
        SCOPED_TRACE(c.args.front() + " " + c.shell);
        std::vector<std::string> args{"-c", c.shell.empty() ? "exec \"$0\" \"$@\"" : c.shell, KESTRUNE_DAT_EXE};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = test_support::run_process("/bin/sh", args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
    // put and import-strings were aimed at this archive and must have refused their input before
    // changing it.
    EXPECT_TRUE(read_all(archive) == original);
}

}  // namespace
}  // namespace kestrune_dat_tool
