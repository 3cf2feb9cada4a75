// diff between writer-built archives: what is added, removed and changed,
// expanded against stored comparison, damaged files, and archives that do
// not open.
#include "cli.hpp"
#include "tool_fixture.hpp"

#include <kestrune_dat/database.hpp>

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

// Builds the files into an image, writes it under dir and returns the path as a string, ready to
// go into a command line. The archive lasts as long as dir does.
std::string archive_of(const TempDir& dir, std::string_view name, const std::vector<WriterFile>& files,
                       const kestrune_dat::WriterOptions& options = sample_options()) {
    return write_archive(dir, name, build(files, options)).string();
}

// diff A B, with --json and --stored when asked.
std::vector<std::string> diff_args(const std::string& a, const std::string& b, bool stored, bool json = false) {
    std::vector<std::string> args{"diff", a, b};
    if (stored) args.emplace_back("--stored");
    if (json) args.emplace_back("--json");
    return args;
}

// Takes the list by value, so the caller's list is untouched. An identifier that is not there
// leaves the copy as it was.
std::vector<WriterFile> without(std::vector<WriterFile> files, std::uint32_t id) {
    std::erase_if(files, [&](const WriterFile& f) { return f.id == id; });
    return files;
}

// The sample, less 0x0A000003, plus 0x01000007, with 0x31000010 rewritten.
std::vector<WriterFile> edited_sample() {
    // Of the six sample files, one is dropped and one rewritten, which leaves the 4 unchanged
    // files that the summaries count.
    std::vector<WriterFile> files = without(sample_files(), 0x0A000003);
    // Added at the end of the list although its identifier sorts near the front, so the test also
    // shows that diff orders by identifier and not by position.
    files.push_back({0x01000007, bytes_of("a new model"), false, 0, 0, 0});
    for (WriterFile& f : files) {
        if (f.id == 0x31000010) f.bytes = language_string(0x31000010, "Hello, there");
    }
    return files;
}

TEST(Diff, ListsAddedRemovedAndChangedInIdentifierOrder) {
    TempDir dir;
    const std::string a = archive_of(dir, "a.dat", sample_files());
    const std::string b = archive_of(dir, "b.dat", edited_sample());

    // The rewritten string differs both as stored and as expanded, so the two modes must print the
    // same.
    for (const bool stored : {false, true}) {
        const CliRun r = run_cli(diff_args(a, b, stored));
        EXPECT_EQ(r.status, 1) << stored;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out,
                  "added   0x01000007 Prefix01\n"
                  "removed 0x0A000003 Prefix0A\n"
                  "changed 0x31000010 LanguageString\n"
                  "1 added, 1 removed, 1 changed, 4 unchanged\n")
            << stored;
    }
    // With the operands swapped, added and removed trade places while the lines keep their
    // identifier order. A changed file reads the same from either side.
    const CliRun back = run_cli({"diff", b, a});
    EXPECT_EQ(back.status, 1);
    EXPECT_EQ(back.out,
              "removed 0x01000007 Prefix01\n"
              "added   0x0A000003 Prefix0A\n"
              "changed 0x31000010 LanguageString\n"
              "1 added, 1 removed, 1 changed, 4 unchanged\n");

    const CliRun json = run_cli({"diff", "--json", a, b});
    EXPECT_EQ(json.status, 1);
    EXPECT_EQ(json.err, "");
    std::vector<nlohmann::json> records;
    std::istringstream lines(json.out);
    for (std::string line; std::getline(lines, line);) records.push_back(nlohmann::json::parse(line));
    // Comparing the full list also shows that JSON output has no summary record: three differences
    // give exactly three lines.
    const std::vector<nlohmann::json> expected{
        {{"id", "0x01000007"}, {"type", "Prefix01"}, {"change", "added"}},
        {{"id", "0x0A000003"}, {"type", "Prefix0A"}, {"change", "removed"}},
        {{"id", "0x31000010"}, {"type", "LanguageString"}, {"change", "changed"}},
    };
    EXPECT_EQ(records, expected);
}

TEST(Diff, TheSameFilesInAnotherLayoutAreEqual) {
    TempDir dir;
    std::vector<WriterFile> files = sample_files();
    const std::string a = archive_of(dir, "a.dat", files);
    // The same files are handed to the writer in reverse order and with another fan-out, so the
    // two archives differ in how they are built but not in what they hold.
    std::reverse(files.begin(), files.end());
    kestrune_dat::WriterOptions wide = sample_options();
    wide.fan_out = 61;
    const std::string b = archive_of(dir, "b.dat", files, wide);

    for (const bool stored : {false, true}) {
        const CliRun r = run_cli(diff_args(a, b, stored));
        EXPECT_EQ(r.status, 0) << stored << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, "0 added, 0 removed, 0 changed, 6 unchanged\n");
        const CliRun json = run_cli(diff_args(a, b, stored, true));
        EXPECT_EQ(json.status, 0);
        // Without differences the JSON form prints nothing at all, so a script has to take the
        // answer from the status.
        EXPECT_EQ(json.out, "");
    }
}

TEST(Diff, ComparesExpandedContentUnlessAskedForStoredBytes) {
    std::string text;
    // Each line is 30 bytes long, so the text is 1200 bytes, and its repetition makes the
    // compressed form differ clearly from the raw one.
    for (int i = 0; i < 40; ++i) text += "a line that compresses well " + std::to_string(i % 3) + "\n";
    std::string other = text;
    // Byte 100 is offset 10 of the fourth line (3 * 30 + 10), the first "t" of "that" on that
    // line. The length stays the same, so a comparison of sizes alone would miss the change.
    other[100] = '#';
    struct Case {
        const char* name;
        WriterFile a, b;
        // 0 means equal and 1 means different, without and with --stored.
        int expanded, stored;  // the statuses
    };
    // The two columns part in one row: a file compressed on one side expands to the same text (0)
    // but is stored as other bytes (1). The last row differs in its metadata fields alone and is
    // equal in both modes, so diff does not compare those.
    const Case cases[] = {
        {"raw, equal", {0x01000001, bytes_of(text)}, {0x01000001, bytes_of(text)}, 0, 0},
        {"raw, a byte changed", {0x01000001, bytes_of(text)}, {0x01000001, bytes_of(other)}, 1, 1},
        {"raw, longer", {0x01000001, bytes_of(text)}, {0x01000001, bytes_of(text + "!")}, 1, 1},
        {"compressed in one only", {0x01000001, bytes_of(text), true}, {0x01000001, bytes_of(text)}, 0, 1},
        {"compressed, equal", {0x01000001, bytes_of(text), true}, {0x01000001, bytes_of(text), true}, 0, 0},
        {"compressed, a byte changed", {0x01000001, bytes_of(text), true}, {0x01000001, bytes_of(other), true}, 1, 1},
        {"timestamp, version and other flags",
         {0x01000001, bytes_of(text), false, 0, 1, 2},
         {0x01000001, bytes_of(text), false, 0x10, 3, 4},
         0,
         0},
    };
    for (const Case& c : cases) {
        // A new folder for each case, since the archives are named a.dat and b.dat every time.
        TempDir dir;
        const std::string a = archive_of(dir, "a.dat", {c.a});
        const std::string b = archive_of(dir, "b.dat", {c.b});
        for (const bool stored : {false, true}) {
            const CliRun r = run_cli(diff_args(a, b, stored));
            const int status = stored ? c.stored : c.expanded;
            EXPECT_EQ(r.status, status) << c.name << (stored ? " --stored" : "") << r.err;
            // Each archive holds a single file, so the status alone decides which of the two
            // complete outputs is expected.
            EXPECT_EQ(r.out, status == 0 ? "0 added, 0 removed, 0 changed, 1 unchanged\n"
                                         : "changed 0x01000001 Prefix01\n0 added, 0 removed, 1 changed, 0 unchanged\n")
                << c.name;
        }
    }
}

// Reads four bytes, lowest first: 01 02 00 00 gives 0x0201, or 513. The top byte is cast before
// its shift because a byte promotes to int, where a value of 0x80 or more shifted by 24 would
// reach the sign bit. There is no range check, so at + 3 must lie inside the image.
std::uint32_t load32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
// The inverse of load32, under the same range precondition: 0x7FFFFF00 is stored as 00 FF FF 7F.
void store32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) b[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
}

TEST(Diff, AFileThatCannotBeReadIsTroubleUnlessStoredTheSame) {
    TempDir dir;
    std::vector<WriterFile> files = sample_files();
    files.push_back({0x02000005, bytes_of(std::string(3000, 'x')), false, 0, 0, 0});
    std::vector<std::uint8_t> image = build(files);
    const std::string clean = write_archive(dir, "clean.dat", image).string();
    // The reader supplies the block offsets. They hold for the image in memory too, since
    // clean.dat was written from that same image.
    auto db = kestrune_dat::DatDatabase::open(clean);
    ASSERT_THAT(db, IsOk());
    // The compressed file declares one byte more than it expands to...
    const std::uint32_t packed = db->find(0x01000002)->offset;
    // The block starts with a four-byte link to the next block, which the second change below
    // overwrites. The declared size comes right after it, hence the + 4.
    store32(image, packed + 4, load32(image, packed + 4) + 1);
    // Both files come from the same image, so 0x01000002 fails to expand on either side while its
    // stored bytes are equal.
    const std::string short_a = write_archive(dir, "short-a.dat", image).string();
    const std::string short_b = write_archive(dir, "short-b.dat", image).string();
    // ...and then the three-block file's first link points past the end.
    store32(image, db->find(0x02000005)->offset, 0x7FFFFF00);
    // This image still has the wrong declared size from the first step as well as the broken link.
    const std::string damaged = write_archive(dir, "damaged.dat", image).string();

    // The same stored bytes on both sides: nothing changed.
    const CliRun same = run_cli({"diff", short_a, short_b});
    // Seven files are the six of the sample and the one added above. Equal stored bytes settle the
    // comparison, so the failed expansion is not reported.
    EXPECT_EQ(same.status, 0) << same.err;
    EXPECT_EQ(same.err, "");
    EXPECT_EQ(same.out, "0 added, 0 removed, 0 changed, 7 unchanged\n");

    // Shared by the two runs below, because following a broken chain fails whether or not the
    // bytes are then expanded.
    const std::string unreadable_chain =
        "kestrune-dat diff: 0x02000005: " + damaged + ": IO error: failed to fill whole buffer\n";
    const CliRun r = run_cli({"diff", clean, damaged});
    // An unreadable file makes the status 2 and not 1, so a caller can tell "different" from
    // "could not compare".
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "kestrune-dat diff: 0x01000002: " + damaged + ": Failed to recover compressed file 01000002\n" +
                         unreadable_chain);
    // Unreadable files have a count of their own and are neither changed nor unchanged: 5 + 2
    // makes the 7 files.
    EXPECT_EQ(r.out, "0 added, 0 removed, 0 changed, 5 unchanged, 2 unreadable\n");

    // Stored bytes need no expanding, but a broken chain still cannot be read.
    const CliRun stored = run_cli({"diff", "--stored", clean, damaged});
    // One file did change, which alone would give 1, but the unreadable file takes precedence and
    // the status is 2.
    EXPECT_EQ(stored.status, 2);
    EXPECT_EQ(stored.err, unreadable_chain);
    // The stored bytes of 0x01000002 differ in the declared size, so with --stored it is plainly
    // changed: 1 changed, 5 unchanged and 1 unreadable make 7.
    EXPECT_EQ(stored.out, "changed 0x01000002 Prefix01\n0 added, 0 removed, 1 changed, 5 unchanged, 1 unreadable\n");
}

TEST(Diff, ArchivesThatDoNotOpenAndBadCommandLinesAreStatusTwo) {
    TempDir dir;
    const std::string archive = archive_of(dir, "a.dat", sample_files());
    const std::string missing = (dir / "missing.dat").string();
    // The temporary folder itself serves as the operand that exists but is not a file.
    const std::string folder = dir.path().string();
    struct Case {
        std::vector<std::string> args;
        std::string err;  // its start
    };
    // Either operand may be the missing one, and the message names that path. For the two bad
    // command lines just the prefix is fixed, which leaves the wording after it open.
    const Case cases[] = {
        {{"diff", missing, archive},
         "kestrune-dat diff: error: cannot open archive " + missing + ": No such file or directory (os error 2)\n"},
        {{"diff", archive, missing},
         "kestrune-dat diff: error: cannot open archive " + missing + ": No such file or directory (os error 2)\n"},
        {{"diff", archive, folder}, "kestrune-dat diff: error: " + folder + " is not an archive: a directory\n"},
        {{"diff", archive}, "kestrune-dat diff: error: "},
        {{"diff", archive, archive, "--deep"}, "kestrune-dat diff: error: "},
    };
    for (const Case& c : cases) {
        const CliRun r = run_cli(c.args);
        EXPECT_EQ(r.status, 2) << c.args.back();
        EXPECT_EQ(r.out, "") << c.args.back();
        // Compares no more than the expected start, and prints the whole message if it differs.
        EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << r.err;
        // One newline means one line of error: a failure to open or parse must not spill a usage
        // text or a second report.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

}  // namespace
}  // namespace kestrune_dat_tool
