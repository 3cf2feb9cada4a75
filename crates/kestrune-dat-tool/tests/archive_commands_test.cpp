// The archive commands against archives built by the writer: golden outputs,
// extraction against the writer's input, planted faults, bad command lines.
#include "cli.hpp"
#include "commands.hpp"
#include "commands/command.hpp"
#include "tool_fixture.hpp"

#include <kestrune_dat/database.hpp>
#include <kestrune_dat/file_type.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <test_support/expected.hpp>

#include <algorithm>
#include <sstream>

namespace kestrune_dat_tool {
namespace {

using test_support::IsOk;
using namespace testing;
using kestrune_dat::WriterFile;

// Each test runs on a fresh instance with its own temporary folder, so files extracted or links
// planted by one test are not seen by another. Expected sizes across these tests come from the
// same six files: 20 + 1830 + 1830 + 20 + 34 + 9 = 3743 bytes expanded, of which 2299 are stored.
class SampleArchive : public ::testing::Test {
protected:
    TempDir dir;
    std::vector<WriterFile> files = sample_files();
    // Members are initialised in declaration order, and this initialiser reads both dir and files,
    // so it has to stay below them.
    std::string archive = write_archive(dir, "sample.dat", build(files)).string();
};

TEST_F(SampleArchive, InfoShowsHeaderShapeAndTypes) {
    const CliRun r = run_cli({"info", archive});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The figures depend on each other, so a change to the sample files shifts several at once.
    // The stored bytes are the sum of the type table, 397 + 1830 + 63 + 9 = 2299, and the
    // compressed share is 377 + 43 = 420 of those, or 18.3%. Only the archive path varies from run
    // to run, which is why it is spliced in.
    EXPECT_EQ(r.out, "archive " + archive + "\n" +
                         "  kind            Portal\n"
                         "  file length     16384\n"
                         "header\n"
                         "  magic           0x00005442\n"
                         "  block_size      1024\n"
                         "  file_size       16384\n"
                         "  dataset         1\n"
                         "  subset          3\n"
                         "  free_head       0x00000000\n"
                         "  free_tail       0x00000000\n"
                         "  free_count      0\n"
                         "  root_offset     0x00003800\n"
                         "  new_lru         0\n"
                         "  old_lru         0\n"
                         "  use_lru         0\n"
                         "  master_map_id   0x12345678\n"
                         "  engine_version  21\n"
                         "  game_version    22\n"
                         "  version_string  76310000000000000000000000000000\n"
                         "  version_minor   5\n"
                         "directory\n"
                         "  entries         6\n"
                         "  nodes           4\n"
                         "  depth           2\n"
                         "contents\n"
                         "  stored bytes    2299\n"
                         "  compressed      2 files (33.3%), 420 stored bytes (18.3%)\n"
                         "file types              files  stored bytes\n"
                         "  Prefix01                  2           397\n"
                         "  Prefix0A                  1          1830\n"
                         "  LanguageString            2            63\n"
                         "  IdFFFF0001                1             9\n");
}

TEST_F(SampleArchive, LsListsEntriesInIdentifierOrder) {
    // Timestamps as ISO 8601 UTC, the expanded size beside the stored one.
    const CliRun r = run_cli({"ls", archive});
    ASSERT_EQ(r.status, 0) << r.err;
    // Compression does not have to save space: 0x31000011 takes 43 bytes stored for 34 expanded,
    // so neither size column may be assumed to be the larger one.
    EXPECT_EQ(r.out,
              "ID          TYPE                   SIZE    EXPANDED  COMPRESSED  TIMESTAMP\n"
              "0x01000001  Prefix01                 20          20  no          2020-09-13T12:26:40Z\n"
              "0x01000002  Prefix01                377        1830  yes         2020-09-13T12:26:41Z\n"
              "0x0A000003  Prefix0A               1830        1830  no          2020-09-13T12:26:42Z\n"
              "0x31000010  LanguageString           20          20  no          1970-01-01T00:00:00Z\n"
              "0x31000011  LanguageString           43          34  yes         1970-01-01T00:00:07Z\n"
              "0xFFFF0001  IdFFFF0001                9           9  no          1970-01-01T00:00:42Z\n");

    // --raw is the directory as stored, in the columns ls always had.
    const CliRun raw = run_cli({"ls", "--raw", archive});
    ASSERT_EQ(raw.status, 0) << raw.err;
    // The raw columns print the stored numbers unconverted: 1600000000 here is the
    // 2020-09-13T12:26:40Z of the listing above. The version of 0xFFFF0001 is the largest 32-bit
    // value, which would show as -1 if it were printed signed.
    EXPECT_EQ(raw.out,
              "ID          TYPE                   SIZE  COMPRESSED   TIMESTAMP     VERSION\n"
              "0x01000001  Prefix01                 20  no          1600000000           1\n"
              "0x01000002  Prefix01                377  yes         1600000001           2\n"
              "0x0A000003  Prefix0A               1830  no          1600000002           3\n"
              "0x31000010  LanguageString           20  no                   0           0\n"
              "0x31000011  LanguageString           43  yes                  7           9\n"
              "0xFFFF0001  IdFFFF0001                9  no                  42  4294967295\n");

    // JSON keeps its fields and adds expanded_size, time and flags after them.
    const CliRun json = run_cli({"ls", "--type", "languagestring", "--json", archive});
    ASSERT_EQ(json.status, 0) << json.err;
    // The type was given in lower case and still has to select LanguageString, so the filter
    // ignores case. Each entry is one object on its own line, not an element of an array, and
    // sizes and times are numbers while the identifier is a string.
    EXPECT_EQ(json.out,
              "{\"id\":\"0x31000010\",\"type\":\"LanguageString\",\"size\":20,\"compressed\":false,"
              "\"timestamp\":0,\"version\":0,\"expanded_size\":20,\"time\":\"1970-01-01T00:00:00Z\",\"flags\":0}\n"
              "{\"id\":\"0x31000011\",\"type\":\"LanguageString\",\"size\":43,\"compressed\":true,"
              "\"timestamp\":7,\"version\":9,\"expanded_size\":34,\"time\":\"1970-01-01T00:00:07Z\",\"flags\":1}\n");
}

TEST_F(SampleArchive, StringsEscapeControlsInTextAndNotInJson) {
    const CliRun r = run_cli({"strings", archive});
    ASSERT_EQ(r.status, 0) << r.err;
    // Text output keeps one string per line and must not drive the terminal, so the newline, the
    // escape character and the control character U+009B come out as visible escapes. The accented
    // letter is not a control and passes through as UTF-8.
    EXPECT_EQ(r.out,
              "0x31000010 Hello, world\n"
              "0x31000011 two\\nlines \\u{1b}[31mred\\u{9b} caf\xC3\xA9\n");

    const CliRun json = run_cli({"strings", "--json", archive});
    ASSERT_EQ(json.status, 0) << json.err;
    // Reading by line works only because JSON escapes the newline inside the second string.
    // Decoding must then give back the original characters, with U+009B as its two UTF-8 bytes C2
    // 9B and none of the visible escapes of the text form.
    std::vector<std::string> texts;
    std::istringstream lines(json.out);
    for (std::string line; std::getline(lines, line);) texts.push_back(nlohmann::json::parse(line).at("text"));
    EXPECT_EQ(texts, (std::vector<std::string>{"Hello, world", "two\nlines \x1B[31mred\xC2\x9B caf\xC3\xA9"}));
}

TEST_F(SampleArchive, CatWritesTheExpandedBytes) {
    for (const WriterFile& f : files) {
        // Both accepted spellings of an identifier must reach the same file, for example
        // 0x01000001 and 16777217. The comparison is with the bytes handed to the writer, so for
        // the compressed files it also proves that cat expands them.
        for (const std::string& id : std::vector<std::string>{hex_id(f.id), std::to_string(f.id)}) {
            const CliRun r = run_cli({"cat", archive, id});
            ASSERT_EQ(r.status, 0) << id << ": " << r.err;
            EXPECT_EQ(r.out, std::string(f.bytes.begin(), f.bytes.end())) << id;
        }
    }
    // A well-formed identifier that the archive lacks ends with status 1, unlike a malformed one,
    // which is a usage error with status 2. The message shows the identifier padded to eight
    // digits, whatever spelling was typed.
    const CliRun missing = run_cli({"cat", archive, "0x7"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, "kestrune-dat cat: 0x00000007: no such file in the archive\n");
}

TEST_F(SampleArchive, CatRefusesATerminalUnlessForced) {
    // Only standard output is marked as a terminal here. The refusal must come before any byte is
    // written, so out stays empty, and --force lifts it without changing what is written.
    Console terminal;
    terminal.out_is_terminal = true;
    const CliRun refused = run_cli({"cat", archive, "0x01000001"}, terminal);
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err,
              "kestrune-dat cat: error: standard output is a terminal; redirect it, or pass --force to write "
              "the bytes there\n");
    const CliRun forced = run_cli({"cat", "--force", archive, "0x01000001"}, terminal);
    EXPECT_EQ(forced.status, 0);
    EXPECT_EQ(forced.out, "raw bytes of a model");
}

TEST_F(SampleArchive, ExtractWritesEveryFileByTypeAndIdentifier) {
    const fs::path out = dir / "out";
    const CliRun r = run_cli({"extract", archive, out.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");  // no progress bar off a terminal
    EXPECT_EQ(r.out, "extracted 6 files (3743 bytes) into " + out.string() + "; 0 failed\n");
    std::vector<std::string> written;
    for (const auto& e : fs::recursive_directory_iterator(out)) {
        if (e.is_regular_file()) written.push_back(fs::relative(e.path(), out).string());
    }
    // Directory iteration has no guaranteed order, so the paths are sorted before they are
    // compared with the list, which is itself in sorted order.
    std::sort(written.begin(), written.end());
    EXPECT_EQ(written, (std::vector<std::string>{"IdFFFF0001/0xFFFF0001.bin", "LanguageString/0x31000010.bin",
                                                 "LanguageString/0x31000011.bin", "Prefix01/0x01000001.bin",
                                                 "Prefix01/0x01000002.bin", "Prefix0A/0x0A000003.bin"}));
    const kestrune_dat::DatArchiveKind portal = kestrune_dat::DatArchiveKind::Portal;
    for (const WriterFile& f : files) {
        // The folder name is worked out from the identifier together with the archive kind, so the
        // kind passed here has to match the Portal that info reports for this archive.
        const auto type = kestrune_dat::DatFileType::from_id_in_dat(f.id, portal).name();
        EXPECT_EQ(read_all(out / type / (hex_id(f.id) + ".bin")), std::string(f.bytes.begin(), f.bytes.end()));
    }
}

TEST_F(SampleArchive, ExtractChoosesByTypeAndIdentifier) {
    const fs::path out = dir / "some";
    // Identifiers in both spellings, repeated, and one not in the archive.
    const CliRun r = run_cli({"extract", archive, out.string(), "--type", "Prefix01", "0x01000002", "16777217",
                              "0x01000001", "0x0A000003", "0x01000009"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kestrune-dat extract: 0x01000009: no such file in the archive\n");
    // The total is 20 + 1830 = 1850 bytes, so a repeated identifier must not add its size twice.
    EXPECT_EQ(r.out, "extracted 2 files (" + std::to_string(20 + files[1].bytes.size()) + " bytes) into " +
                         out.string() + "; 1 failed\n");
    EXPECT_TRUE(fs::exists(out / "Prefix01" / "0x01000001.bin"));
    EXPECT_TRUE(fs::exists(out / "Prefix01" / "0x01000002.bin"));
    EXPECT_FALSE(fs::exists(out / "Prefix0A"));
}

TEST_F(SampleArchive, ExtractWritesNothingOutsideItsFolder) {
    const fs::path out = dir / "out";
    const fs::path outside = dir / "outside";
    fs::create_directories(out / "Prefix01");
    fs::create_directories(outside);
    // The stream is a temporary that closes at the end of this statement, so the text is on disk
    // before the command runs.
    std::ofstream(outside / "victim") << "untouched";
    // A planted link in place of a file is replaced (with --overwrite; it is
    // kept without), not followed.
    fs::create_symlink(outside / "victim", out / "Prefix01" / "0x01000001.bin");
    // A planted link in place of a type folder fails that type's files only.
    fs::create_directory_symlink(outside, out / "LanguageString");

    const CliRun r = run_cli({"extract", "--overwrite", archive, out.string()});
    EXPECT_EQ(r.status, 1);
    // The two language strings, 20 and 34 bytes, are the ones lost: 3743 - 54 = 3689. The file
    // behind the planted link still counts as extracted, because the link gives way to a real
    // file.
    EXPECT_EQ(r.out, "extracted 4 files (3689 bytes) into " + out.string() + "; 2 failed\n");
    for (const char* id : {"0x31000010", "0x31000011"}) {
        EXPECT_NE(r.err.find(std::string("kestrune-dat extract: ") + id + ": cannot open folder LanguageString: "),
                  std::string::npos)
            << r.err;
    }
    EXPECT_EQ(read_all(outside / "victim"), "untouched");
    // The victim must remain the only entry in the outside folder. A language string or a partial
    // file written through the folder link would raise this count even with the victim's text
    // intact.
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
    EXPECT_FALSE(fs::is_symlink(out / "Prefix01" / "0x01000001.bin"));
    EXPECT_EQ(read_all(out / "Prefix01" / "0x01000001.bin"), "raw bytes of a model");
}

TEST_F(SampleArchive, ExtractReportsAFileItCannotPlaceAndGoesOn) {
    // A folder holding the file's name cannot be replaced by the file.
    const fs::path out = dir / "out";
    // The inner folder makes the obstacle non-empty, and its survival, checked at the end, shows
    // that --overwrite does not extend to deleting a directory tree.
    fs::create_directories(out / "Prefix0A" / "0x0A000003.bin" / "inside");
    const CliRun r = run_cli({"extract", "--overwrite", archive, out.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "kestrune-dat extract: 0x0A000003: cannot rename .0x0A000003.bin.partial to 0x0A000003.bin: "
              "Is a directory (os error 21)\n");
    // One failed file must not stop the others: the remaining five are written and their 1913
    // bytes are counted.
    EXPECT_EQ(r.out,
              "extracted 5 files (" + std::to_string(3743 - 1830) + " bytes) into " + out.string() + "; 1 failed\n");
    // Nothing half-written is left behind.
    EXPECT_FALSE(fs::exists(out / "Prefix0A" / ".0x0A000003.bin.partial"));
    EXPECT_TRUE(fs::exists(out / "Prefix0A" / "0x0A000003.bin" / "inside"));
}

TEST_F(SampleArchive, ProgressIsDrawnOnlyForATerminal) {
    Console terminal;
    terminal.err_is_terminal = true;
    // The two runs use different folders, so the second does not meet files left by the first.
    const CliRun drawn = run_cli({"extract", archive, (dir / "a").string()}, terminal);
    ASSERT_EQ(drawn.status, 0);
    EXPECT_TRUE(drawn.err.starts_with("\rextracting [")) << drawn.err;
    // The last drawing must show the full count, then clear the rest of the line and end it, so
    // that later output starts on a clean line.
    EXPECT_TRUE(drawn.err.ends_with(" 100% 6/6\x1b[K\n")) << drawn.err;

    const CliRun plain = run_cli({"extract", archive, (dir / "b").string()});
    EXPECT_EQ(plain.err, "");
}

TEST_F(SampleArchive, VerifyPassesAWholeArchive) {
    // The summary must not depend on how files are shared out among threads, so one worker and
    // several have to print the same text. The exact match also means that the structure check,
    // which runs once no file has failed, prints nothing to standard output for a sound archive.
    for (const char* jobs : {"1", "3"}) {
        const CliRun r = run_cli({"verify", "--jobs", jobs, archive});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "verified 6 files (3743 bytes expanded), 2 language strings parsed; 0 failed\n");
    }
}

// Reads four bytes, lowest first, so 42 54 00 00 gives 0x00005442. The last byte is widened before
// its shift because a byte promotes to int, and a value of 0x80 or more shifted by 24 would not
// fit there. The caller must keep at + 3 inside the vector.
std::uint32_t load32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
// The inverse of load32: 0x7FFFFF00 is stored as 00 FF FF 7F. It overwrites in place and never
// grows the vector, so the image keeps its size and every other offset stays valid.
void store32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) b[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
}

// Each planted file makes check_file fail at a different step: reading the blocks, comparing the
// expanded size, parsing the record, and comparing the record's identifier. The six sample files
// stay in the archive, so the test also shows that the untouched ones are not reported.
TEST(Verify, ListsExactlyThePlantedFaults) {
    TempDir dir;
    std::vector<WriterFile> files = sample_files();
    // Faults a writer can store as content: a record cut short, and a record
    // that names another identifier.
    auto cut = language_string(0x31000012, "a record whose text runs past the end");
    cut.resize(cut.size() - 5);
    files.push_back({0x31000012, cut, false, 0, 0, 0});
    files.push_back({0x31000013, language_string(0x31000099, "misfiled"), false, 0, 0, 0});
    // At 1024 bytes a block, with the first four taken by the link to the next, a block carries
    // 1020 bytes of content, so 3000 bytes need three blocks. A file that fitted in one block
    // would have no link to follow.
    files.push_back({0x02000005, bytes_of(std::string(3000, 'x')), false, 0, 0, 0});
    std::vector<std::uint8_t> image = build(files);

    // Faults in the stored data, planted through the entries' offsets.
    auto db = kestrune_dat::DatDatabase::open(write_archive(dir, "clean.dat", image));
    ASSERT_THAT(db, IsOk());
    // The compressed file declares more than it expands to.
    const std::uint32_t packed = db->find(0x01000002)->offset;
    // The first four bytes at the offset are the block's link, so the declared size sits at offset
    // + 4. Raising it from 1830 to 1831 leaves the compressed data itself intact, and only the
    // comparison of the two sizes can notice.
    store32(image, packed + 4, load32(image, packed + 4) + 1);
    // The three-block file's first link points past the end of the archive.
    store32(image, db->find(0x02000005)->offset, 0x7FFFFF00);
    const std::string archive = write_archive(dir, "faulty.dat", image).string();

    // The faults are listed by identifier, although 0x02000005 was added to the files last. For
    // the byte count, 0x01000002 drops out because its size check fails before its bytes are
    // added, and 0x02000005 adds nothing because it cannot be read. The cut record and the 16-byte
    // misfiled one do count, since they fail only at the parsing stage.
    const std::string faults =
        "0x01000002: compressed data expands to 1830 bytes, but declares 1831\n"
        "0x02000005: IO error: failed to fill whole buffer\n"
        "0x31000012: not a LanguageString record: failed to fill whole buffer\n"
        "0x31000013: LanguageString record carries identifier 0x31000099\n"
        // Bytes count every file that expanded, parsed or not.
        "verified 9 files (" +
        std::to_string(3743 - 1830 + cut.size() + 16) + " bytes expanded), 2 language strings parsed; 4 failed\n";
    for (const char* jobs : {"1", "4"}) {
        const CliRun r = run_cli({"verify", archive, "-j", jobs});
        EXPECT_EQ(r.status, 1);
        // Faults found in files are the result of the command, so they belong on standard output,
        // and the error stream stays empty.
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, faults) << jobs;
    }
}

// A rejected command line must leave standard output empty, print a single line of error and
// return 2, which keeps it apart from the 1 of a run in which some files failed.
TEST(Cli, BadCommandLinesGetOneLineAndStatusTwo) {
    TempDir dir;
    const std::string archive = write_archive(dir, "a.dat", build(sample_files())).string();
    const std::string missing = (dir / "missing.dat").string();
    struct Case {
        std::vector<std::string> args;
        // The expected beginning of the error output. Cases that end in a newline fix the whole
        // message, while the others leave the rest open, such as the full list of known types.
        std::string err;
    };
    // The identifier cases sit on the edge of the range: 0x100000000 and 4294967296 are both 2^32,
    // the first value that does not fit in 32 bits. A prefix with no digits and digits followed by
    // letters must be refused whole, not read as far as they go.
    const Case cases[] = {
        {{"ls", missing},
         "kestrune-dat ls: error: cannot open archive " + missing + ": No such file or directory (os error 2)\n"},
        {{"info", dir.path().string()},
         "kestrune-dat info: error: " + dir.path().string() + " is not an archive: a directory\n"},
        {{"cat", archive, "0xG1"},
         "kestrune-dat cat: error: invalid identifier '0xG1': expected 0x and up to 8 "
         "hexadecimal digits, or a decimal number below 2^32, or a file type name\n"},
        {{"cat", archive, "0x100000000"}, "kestrune-dat cat: error: invalid identifier '0x100000000'"},
        {{"cat", archive, "4294967296"}, "kestrune-dat cat: error: invalid identifier '4294967296'"},
        {{"cat", archive, "-1"}, "kestrune-dat cat: error: "},
        {{"cat", archive, "0x"}, "kestrune-dat cat: error: invalid identifier '0x'"},
        {{"extract", archive, (dir / "x").string(), "12abc"},
         "kestrune-dat extract: error: invalid identifier '12abc'"},
        {{"ls", archive, "--type", "Prefix07"},
         "kestrune-dat ls: error: unknown file type 'Prefix07' (known types: "
         "Unclassified, Prefix01, "},
        {{"extract", archive, (dir / "x").string(), "--type", "bogus"},
         "kestrune-dat extract: error: unknown file type 'bogus'"},
        {{"verify", archive, "--jobs", "0"}, "kestrune-dat verify: error: invalid value '0' for --jobs"},
        {{"verify", archive, "--jobs", "lots"}, "kestrune-dat verify: error: invalid value 'lots' for --jobs"},
        {{"ls"}, "kestrune-dat ls: error: ARCHIVE is required (see 'kestrune-dat ls --help')\n"},
        {{"ls", archive, "--color"}, "kestrune-dat ls: error: The following argument was not expected: --color"},
        {{"unpack", archive}, "kestrune-dat: error: unknown command 'unpack' (see 'kestrune-dat --help')\n"},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        // Adds the command line to each failure message of this iteration. The checks below do not
        // abort, so one run reports every bad case.
        SCOPED_TRACE(joined);
        const CliRun r = run_cli(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    // The extract cases name this folder as their destination, so its absence shows that arguments
    // are checked before anything is created.
    EXPECT_FALSE(fs::exists(dir / "x"));
}

TEST(Cli, EveryCommandHasHelp) {
    for (const char* command : {"info", "ls", "cat", "extract", "strings", "verify", "synth"}) {
        const CliRun r = run_cli({command, "--help"});
        EXPECT_EQ(r.status, 0) << command;
        EXPECT_EQ(r.err, "");
        EXPECT_NE(r.out.find(std::string("Usage: kestrune-dat ") + command + " [OPTIONS]"), std::string::npos) << r.out;
    }
    const CliRun top = run_cli({"--help"});
    EXPECT_EQ(top.status, 0);
    for (const char* command : {"info", "ls", "cat", "extract", "strings", "verify", "synth"})
        EXPECT_NE(top.out.find(std::string("\n  ") + command + " "), std::string::npos) << command;
}

}  // namespace
}  // namespace kestrune_dat_tool

namespace kestrune_dat_tool {
namespace {

TEST(SynthArchive, EveryCommandAgreesWithTheGenerator) {
    testing::TempDir dir;
    const std::string archive = (dir / "portal.dat").string();
    // The two counts asked for here, 400 files with 40 language strings among them, are what each
    // later command has to report.
    const CliRun made = run_cli({"synth", "--files", "400", "--language-strings", "40", archive});
    ASSERT_EQ(made.status, 0) << made.err;

    const CliRun verified = run_cli({"verify", archive});
    EXPECT_EQ(verified.status, 0) << verified.out;
    // Only the start and end of the summary are compared, because the byte total between them
    // depends on the generated contents.
    EXPECT_TRUE(verified.out.starts_with("verified 400 files (")) << verified.out;
    EXPECT_TRUE(verified.out.ends_with("), 40 language strings parsed; 0 failed\n")) << verified.out;

    const CliRun strings = run_cli({"strings", "--json", archive});
    EXPECT_EQ(strings.status, 0);
    // Newlines can be counted as records because JSON output puts each string on one line and
    // escapes any newline inside it.
    EXPECT_EQ(std::count(strings.out.begin(), strings.out.end(), '\n'), 40);
    const CliRun listed = run_cli({"ls", "--type", "LanguageString", archive});
    EXPECT_EQ(std::count(listed.out.begin(), listed.out.end(), '\n'), 41);  // with the heading

    const CliRun info = run_cli({"info", archive});
    EXPECT_NE(info.out.find("  kind            Portal\n"), std::string::npos);
    EXPECT_NE(info.out.find("  entries         400\n"), std::string::npos);
    EXPECT_NE(info.out.find("\n  LanguageString           40 "), std::string::npos) << info.out;

    const CliRun extracted = run_cli({"extract", archive, (dir / "out").string()});
    EXPECT_EQ(extracted.status, 0) << extracted.err;
    // cat and extract reach the same file through separate commands, so the written file and the
    // standard output must match byte for byte.
    const CliRun known = run_cli({"cat", archive, "0x31000010"});
    EXPECT_EQ(read_all(dir / "out" / "LanguageString" / "0x31000010.bin"), known.out);
}

// The parser is built from the table: each line's command answers under its
// name, with its summary, and `help NAME` shows what `NAME --help` does.
TEST(Cli, EveryCommandOfTheTableAnswers) {
    const CliRun top = run_cli({"--help"});
    for (const Command& command : command_table()) {
        const std::string name(command.name);
        const CliRun r = run_cli({name, "--help"});
        // The skip needs both the name and status 2. In a build that includes these commands their
        // help returns 0, and they go through the same checks as the rest.
        if ((name == "mount" || name == "serve") && r.status == 2) continue;  // not built here
        EXPECT_EQ(r.status, 0) << name << r.err;
        EXPECT_NE(r.out.find("Usage: kestrune-dat " + name + " "), std::string::npos) << r.out;
        EXPECT_EQ(run_cli({"help", name}).out, r.out) << name;
        // A hidden command still has to answer --help and help NAME, which were checked above. It
        // is excused only from appearing in the top-level list.
        if (name != "completion") {  // hidden
            EXPECT_NE(top.out.find("\n  " + name + " "), std::string::npos) << name;
            EXPECT_NE(top.out.find(std::string(command.summary)), std::string::npos) << name;
        }
    }
}

}  // namespace
}  // namespace kestrune_dat_tool
