/*
 * Checks the archive generator from both sides: the summary it reports, and what the library finds
 * when it reads the written file back. census() opens an archive and gathers counts, sizes and
 * encodings into a Census, which the tests compare with the summary from synthesize(). The
 * generate() tests stay in memory and show that equal options give equal files, which the command
 * line test then relies on to work out its expected totals. The remaining tests drive the command
 * line, in this process through run() with string streams, and once as the built program.
 */
#include "synth.hpp"
#include "cli.hpp"
#include "tool_fixture.hpp"

#include <kestrune_dat/database.hpp>
#include <kestrune_dat/language_string.hpp>
#include <text_encoding/decode.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <test_support/expected.hpp>
#include <test_support/process.hpp>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using kestrune_dat::DatArchiveKind;
using kestrune_dat::DatDatabase;
using kestrune_dat::DatFileType;
using kestrune_dat::LanguageString;
using kestrune_dat_tool::SynthOptions;
using kestrune_dat_tool::testing::TempDir;
using test_support::IsOk;

// The text fields cover language strings, while prefixes, compressed and the two sizes cover all
// files of the archive.
struct Census {
    std::size_t language_strings = 0;
    std::uint64_t chars = 0;
    std::set<std::string> encodings;  // by mark
    bool non_ascii = false;
    std::string known_text;
    std::set<unsigned> prefixes;
    std::size_t compressed = 0;
    // Starting at the two extremes lets the first file set both sizes. An archive that can't be
    // opened leaves them so, with smallest above largest.
    std::uint32_t smallest = UINT32_MAX, largest = 0;
    bool root_has_children = false;
};

// Reads the archive back through the library, counting as the archive check does.
Census census(const fs::path& path) {
    Census c;
    auto db = DatDatabase::open(path);
    EXPECT_THAT(db, IsOk());
    if (!db) return c;
    EXPECT_EQ(db->archive_kind(), DatArchiveKind::Portal);
    // The first four bytes of the root node hold its first child link, so a nonzero byte among
    // them means the directory has a level below the root.
    if (auto root = db->read_file_data(db->header().root_offset, kestrune_dat::kNodeSize)) {
        c.root_has_children = (*root)[0] != 0 || (*root)[1] != 0 || (*root)[2] != 0 || (*root)[3] != 0;
    }
    std::vector<std::uint32_t> ids;
    for (const auto& [id, entry] : db->entries()) {
        // The prefix is the top byte of the identifier: 0x31000010 counts as 0x31 and 0xFFFF0001
        // as 0xFF.
        c.prefixes.insert(id >> 24);
        c.compressed += entry.is_compressed() ? 1 : 0;
        if (DatFileType::from_id_in_dat(id, db->archive_kind()) == DatFileType::LanguageString) {
            ids.push_back(id);
        }
    }
    for (std::uint32_t id : ids) {
        auto bytes = db->get_file(id);
        EXPECT_THAT(bytes, IsOk());
        if (!bytes) continue;
        c.smallest = std::min<std::uint32_t>(c.smallest, bytes->size());
        binread::SliceReader r(*bytes);
        auto s = binread::read_le<LanguageString>(r);
        EXPECT_THAT(s, IsOk());
        if (!s) continue;
        EXPECT_EQ(s->id, id);
        ++c.language_strings;
        c.chars += text_encoding::count_scalar_values(s->text);
        c.non_ascii |=
            std::any_of(s->text.begin(), s->text.end(), [](char ch) { return static_cast<unsigned char>(ch) >= 0x80; });
        const auto& b = *bytes;
        // The text follows the four-byte identifier and a length field of one, two or four bytes,
        // told apart by its first byte: 0x7F puts the text at 5, 0x85 at 6 and 0xC0 at 8. The min
        // below keeps subspan within a record that ends early.
        const std::size_t at = b[4] < 0x80 ? 5 : b[4] < 0xC0 ? 6 : 8;
        const auto mark = kestrune_dat::language_string_encoding(std::span(b).subspan(std::min(at, b.size())));
        // A record with empty text adds no encoding, so an encoding in the set has at least one
        // real text behind it.
        if (!s->text.empty()) c.encodings.insert(std::string(text_encoding::name(mark.first)));
        if (id == kestrune_dat_tool::kKnownId) c.known_text = s->text;
    }
    // A second pass fetches every file, whatever its type, so one that can't be retrieved fails
    // the test even if it is no language string. The largest size comes from this pass alone.
    for (const auto& [id, entry] : db->entries()) {
        auto bytes = db->get_file(id);
        EXPECT_THAT(bytes, IsOk()) << id;
        if (!bytes) continue;
        c.smallest = std::min<std::uint32_t>(c.smallest, bytes->size());
        c.largest = std::max<std::uint32_t>(c.largest, bytes->size());
    }
    return c;
}

TEST(Synth, ArchiveReadsBackWithTheReportedCounts) {
    TempDir dir;
    SynthOptions o;  // the defaults are the demo archive
    auto summary = kestrune_dat_tool::synthesize(o, dir / "portal.dat");
    ASSERT_THAT(summary, IsOk());
    EXPECT_EQ(summary->archive_bytes, fs::file_size(dir / "portal.dat"));

    const Census c = census(dir / "portal.dat");
    EXPECT_EQ(c.language_strings, summary->language_strings);
    EXPECT_EQ(c.language_strings, o.language_strings);
    EXPECT_EQ(c.chars, summary->total_chars);
    EXPECT_EQ(c.compressed, summary->compressed);
    EXPECT_GT(c.compressed, o.files / 8);
    EXPECT_EQ(c.encodings, (std::set<std::string>{"UTF-8", "UTF-16LE", "UTF-16BE", "windows-1252"}));
    EXPECT_TRUE(c.non_ascii);
    EXPECT_TRUE(c.root_has_children);  // a multi-level directory
    EXPECT_GE(c.prefixes.size(), 25u);
    EXPECT_EQ(c.prefixes.count(0xFF), 1u);  // 0xFFFF0001
    EXPECT_LT(c.smallest, 16u);
    EXPECT_GT(c.largest, 100u * 1024u);
    EXPECT_TRUE(c.known_text.starts_with(kestrune_dat_tool::kKnownPrefix)) << c.known_text;
    EXPECT_TRUE(c.known_text.ends_with(kestrune_dat_tool::kKnownSuffix)) << c.known_text;
}

TEST(Synth, SameSeedSameFilesOtherSeedOtherFiles) {
    SynthOptions o;
    o.files = 300;
    o.language_strings = 40;
    const auto a = kestrune_dat_tool::generate(o);
    const auto b = kestrune_dat_tool::generate(o);
    o.seed = 2;
    const auto c = kestrune_dat_tool::generate(o);
    // The comparisons below dereference all three results, so a failed generate has to end the
    // test here.
    ASSERT_TRUE(a && b && c);
    // The size check comes first because std::equal takes no end for the second range and would
    // run past a shorter y. Of each file the identifier, bytes and compress flag are compared.
    const auto same = [](const auto& x, const auto& y) {
        return x.files.size() == y.files.size() &&
               std::equal(x.files.begin(), x.files.end(), y.files.begin(), [](const auto& f, const auto& g) {
                   return f.id == g.id && f.bytes == g.bytes && f.compress == g.compress;
               });
    };
    EXPECT_TRUE(same(*a, *b));
    EXPECT_EQ(a->summary.total_chars, b->summary.total_chars);
    EXPECT_FALSE(same(*a, *c));
}

TEST(Synth, RawArchiveNearTheTargetSize) {
    TempDir dir;
    SynthOptions o;
    o.files = 400;
    o.language_strings = 10;
    // With nothing compressed, the stored size follows from the generated bytes, so the archive
    // can be held to the target size.
    o.compressed_share = 0;
    o.target_size = 8u << 20;
    auto summary = kestrune_dat_tool::synthesize(o, dir / "raw.dat");
    ASSERT_THAT(summary, IsOk());
    EXPECT_EQ(summary->compressed, 0u);
    // The margin is 5% of 8 MiB, about 419,430 bytes either way.
    EXPECT_NEAR(static_cast<double>(summary->archive_bytes), 8.0 * (1 << 20), 0.05 * (8 << 20));
    const Census c = census(dir / "raw.dat");
    EXPECT_EQ(c.compressed, 0u);
    EXPECT_EQ(c.chars, summary->total_chars);
}

struct CliCase {
    std::vector<std::string_view> args;
    int status;
    // A part of standard error that must appear, not the whole of it.
    std::string_view err_has;
};

TEST(SynthCli, RejectsBadOptionsWithAClearMessage) {
    // These cover a missing or unknown command, wrong operands, values that don't parse, values
    // out of range, and options that clash. --files=-3 uses the joined form so that -3 is the
    // value and not an option of its own; 99999999999 is above 4294967295, the largest 32-bit
    // number.
    const CliCase cases[] = {
        {{}, 2, "kestrune-dat: error: A subcommand is required"},
        {{"frobnicate"}, 2, "kestrune-dat: error: unknown command 'frobnicate'"},
        {{"synth"}, 2, "kestrune-dat synth: error: OUTPUT is required"},
        {{"synth", "a.dat", "b.dat"}, 2, "not expected: b.dat"},
        {{"synth", "--bogus", "a.dat"}, 2, "not expected: --bogus"},
        {{"synth", "a.dat", "--files"}, 2, "--files: 1 required N missing"},
        {{"synth", "--files", "many", "a.dat"}, 2, "invalid value 'many' for --files"},
        {{"synth", "--files=-3", "a.dat"}, 2, "invalid value '-3' for --files"},
        {{"synth", "--files", "0", "a.dat"}, 2, "--files must be from 1"},
        {{"synth", "--files", "99999999999", "a.dat"}, 2, "invalid value"},
        {{"synth", "--files", "5", "--language-strings", "6", "a.dat"}, 2, "exceeds --files"},
        {{"synth", "--compressed-share", "1.5", "a.dat"}, 2, "from 0 to 1"},
        {{"synth", "--compressed-share", "nan", "a.dat"}, 2, "from 0 to 1"},
        {{"synth", "--block-size", "4", "a.dat"}, 2, "--block-size must be"},
        {{"synth", "--fan-out", "62", "a.dat"}, 2, "--fan-out must be"},
        {{"synth", "--size", "12Q", "a.dat"}, 2, "invalid value '12Q' for --size"},
        {{"synth", "--size", "0", "a.dat"}, 2, "--size must be"},
        {{"synth", "--size", "64G", "a.dat"}, 2, "--size must be"},
        {{"synth", "--files", "5000000", "a.dat"}, 2, "32-bit offset range"},
    };
    for (const CliCase& c : cases) {
        std::string joined;
        for (auto a : c.args) joined.append(a).append(" ");
        SCOPED_TRACE(joined);
        std::ostringstream out, err;
        EXPECT_EQ(kestrune_dat_tool::run(c.args, out, err), c.status);
        EXPECT_NE(err.str().find(c.err_has), std::string::npos) << err.str();
        EXPECT_EQ(out.str(), "");
    }
}

TEST(SynthCli, HelpAndSummaryLine) {
    std::ostringstream out, err;
    const std::vector<std::string_view> help = {"synth", "--help"};
    EXPECT_EQ(kestrune_dat_tool::run(help, out, err), 0);
    EXPECT_NE(out.str().find("--compressed-share"), std::string::npos);

    TempDir dir;
    const std::string path = (dir / "p.dat").string();
    // Both spellings of an option with a value are used here, --seed=7 and --files 50.
    const std::vector<std::string_view> args = {"synth", "--seed=7", "--files", "50", "--language-strings", "5", path};
    std::ostringstream out2, err2;
    ASSERT_EQ(kestrune_dat_tool::run(args, out2, err2), 0) << err2.str();
    SynthOptions o;
    o.seed = 7;
    o.files = 50;
    o.language_strings = 5;
    // The same options in memory give the character total the command must print, which holds
    // because generate() gives the same files for the same seed.
    const auto expected = kestrune_dat_tool::generate(o);
    ASSERT_TRUE(expected.has_value());
    const std::string line = out2.str();
    EXPECT_TRUE(line.starts_with("wrote " + path + ": " + std::to_string(fs::file_size(path)) + " bytes, 50 files ("))
        << line;
    EXPECT_TRUE(line.ends_with("); 5 LanguageString records, " + std::to_string(expected->summary.total_chars) +
                               " total chars\n"))
        << line;
}

TEST(SynthCli, InstalledToolWritesAnArchive) {
    TempDir dir;
    const auto r = test_support::run_process(
        KESTRUNE_DAT_EXE, {"synth", "--files", "20", "--language-strings", "3", (dir / "x.dat").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    // The summary line may come on either stream here; the test above pins it to standard output.
    EXPECT_THAT(r.out + r.err, ::testing::HasSubstr("3 LanguageString records, "));
    EXPECT_TRUE(fs::exists(dir / "x.dat"));
}

}  // namespace
