// The real program reading its archive from a pipe: "-" as the archive gives
// what the archive's path gives, and input that is no archive fails in one line.
#include "tool_fixture.hpp"

#include <gtest/gtest.h>
#include <test_support/process.hpp>

namespace kestrune_dat_tool {
namespace {

using namespace testing;

// The run on the archive's path is the yardstick: each command runs twice with the same arguments
// apart from the archive operand, and the two outputs must match byte for byte.
TEST(StdinArchive, ADashReadsTheArchiveFromAPipe) {
    TempDir dir;
    const std::vector<std::uint8_t> image = build(sample_files());
    const std::string archive = write_archive(dir, "sample.dat", image).string();
    const std::string piped(image.begin(), image.end());

    for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
             {"ls", "--long"}, {"strings", "--json"}, {"verify", "-v"}, {"cat", "0x*"}}) {
        std::vector<std::string> by_path = command, by_pipe = command;
        // The operand goes straight after the command name, so {"cat", "0x*"} becomes cat,
        // archive, 0x*, and a trailing pattern stays behind the archive.
        by_path.insert(by_path.begin() + 1, archive);
        by_pipe.insert(by_pipe.begin() + 1, "-");
        const auto expected = test_support::run_process(KESTRUNE_DAT_EXE, by_path);
        const auto r = test_support::run_process(KESTRUNE_DAT_EXE, by_pipe, {.input = piped});
        EXPECT_EQ(r.status, 0) << command.front() << ": " << r.err;
        EXPECT_EQ(r.err, "");
        // EXPECT_TRUE on the comparison keeps a mismatch from printing both outputs, which for cat
        // are raw file bytes.
        EXPECT_TRUE(r.out == expected.out) << command.front();
    }

    const auto info = test_support::run_process(KESTRUNE_DAT_EXE, {"info", "-"}, {.input = piped});
    EXPECT_EQ(info.status, 0);
    // info prints the name of its source, so its output differs from a run by path and is checked
    // against fixed text. 16384 is 16 blocks of the fixture's 1024 bytes; a change to sample_files
    // that needs more blocks changes it.
    EXPECT_TRUE(info.out.starts_with("archive standard input\n  kind            Portal\n  file length     16384\n"))
        << info.out;

    const auto extracted = test_support::run_process(
        KESTRUNE_DAT_EXE, {"extract", "-", (dir / "out").string(), "0x31*"}, {.input = piped});
    EXPECT_EQ(extracted.status, 0) << extracted.err;
    // Index 3 is 0x31000010. The extracted file is the whole record with its identifier and
    // length, not the bare text.
    const std::vector<std::uint8_t> known = sample_files()[3].bytes;
    EXPECT_EQ(read_all(dir / "out" / "LanguageString" / "0x31000010.bin"), std::string(known.begin(), known.end()));
}

TEST(StdinArchive, InputThatIsNoArchiveFailsInOneLine) {
    struct Case {
        std::string input;
        int status;
        std::string err;
    };
    // 0 and 100 bytes stop at the length check; 1000 zero bytes are long enough for a header and
    // get as far as the magic.
    const Case cases[] = {
        {"", 2, "kestrune-dat ls: error: standard input is not an archive: too short for a header (0 bytes)\n"},
        {std::string(100, 'x'), 2,
         "kestrune-dat ls: error: standard input is not an archive: too short for a header (100 bytes)\n"},
        {std::string(1000, '\0'), 2,
         "kestrune-dat ls: error: standard input is not an archive: header magic 0x00000000, expected "
         "0x00005442\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input.size());
        const auto r = test_support::run_process(KESTRUNE_DAT_EXE, {"ls", "-"}, {.input = c.input});
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

TEST(StdinArchive, AFullStandardOutputIsAFailure) {
    TempDir dir;
    const std::string archive = write_archive(dir, "sample.dat", build(sample_files())).string();
    for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
             {"cat", archive, "0x*"}, {"extract", "-O", archive}, {"ls", archive}, {"--version"}}) {
        // The shell takes the first argument after the script as $0 and the rest as "$@". exec
        // then replaces the shell, so the status is the program's own, and /dev/full fails its
        // writes as a full disk would.
        std::vector<std::string> args{"-c", "exec \"$0\" \"$@\" >/dev/full", KESTRUNE_DAT_EXE};
        args.insert(args.end(), command.begin(), command.end());
        const auto r = test_support::run_process("/bin/sh", args);
        EXPECT_EQ(r.status, 1) << command.front();
        EXPECT_TRUE(r.err.ends_with(": error: cannot write to standard output\n")) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

}  // namespace
}  // namespace kestrune_dat_tool
