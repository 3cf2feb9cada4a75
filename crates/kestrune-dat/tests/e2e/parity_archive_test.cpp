// The archive check end to end: archives built by the writer, the executable
// pointed at them through KESTRUNE_PORTAL_DAT, and its report read back.
#include "parity_process.hpp"

#include <kestrune_dat/database.hpp>
#include <kestrune_dat/language_string.hpp>
#include <kestrune_dat/writer.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <test_support/expected.hpp>
#include <test_support/temp_dir.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace {

using test_support::IsOk;
namespace fs = std::filesystem;
using kestrune_dat::WriterFile;
using parity_e2e::ProcessResult;
using parity_e2e::run_parity;
using testing::HasSubstr;
using testing::Not;
using Bytes = std::vector<std::uint8_t>;

// The one identifier whose text the archive check compares with a fixed value; an archive without
// it fails even if its other records parse.
constexpr std::uint32_t kKnownId = 0x31000010;
// Plain ASCII, 87 characters, so its byte count and its character count are the same number; the
// tests below use size() for both.
const std::string kKnownText =
    "Sho men's names have the surname first, then the given name. For example, Shui Chon-Po.";

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The left operand is taken by value and extended in place, so the caller's vector stays unchanged
// and a temporary such as record(...) is reused.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A record: its identifier, the packed length of the text data, the text data.
Bytes record(std::uint32_t id, const Bytes& text_data) { return kestrune_dat::encode_language_string(id, text_data); }

WriterFile file(std::uint32_t id, Bytes bytes, bool compress = false) {
    WriterFile f;
    f.id = id;
    f.bytes = std::move(bytes);
    f.compress = compress;
    return f;
}

// Tests that expect success, or a failure about some other record, include this one so that its
// absence cannot be the cause of the result.
WriterFile known_record() { return file(kKnownId, record(kKnownId, bytes_of(kKnownText))); }

// Spelled exactly as the executable prints them. These checks do not depend on the archive, so
// they must pass in every run that expect_failure examines.
const char* const kMotionChecks[] = {
    "common::motion_command_names::tests::classify_known_commands",
    "common::motion_command_names::tests::lookup_known_commands",
    "common::motion_command_names::tests::table_is_strictly_sorted_for_binary_search",
};

// Gives each test a path to write an archive to, helpers to fill it, and helpers to run the
// executable on it and pick its report apart. The path is reused within a test: a later write
// replaces the earlier archive, so run() must follow the write it is meant to examine.
class ParityArchive : public testing::Test {
protected:
    // Only the name is set here; no file exists until a test writes one.
    void SetUp() override { path_ = (dir_ / "portal.dat").string(); }

    // Returns void because the ASSERT_ macros need that. The image is checked before it is
    // dereferenced.
    void write_archive(const std::vector<WriterFile>& files, kestrune_dat::WriterOptions options = {}) {
        const auto image = kestrune_dat::build_archive(files, options);
        ASSERT_THAT(image, IsOk());
        ASSERT_TRUE(kestrune_dat::write_file(path_, *image).has_value());
    }

    void write_bytes(const Bytes& bytes) { ASSERT_TRUE(kestrune_dat::write_file(path_, bytes).has_value()); }

    // One directory entry for write_image. When offset is set, the stored bytes are not placed in
    // the image at all, yet their count still becomes the entry's size.
    struct StoredFile {
        std::uint32_t id;
        Bytes stored;  // exactly as stored, compressed or not
        std::uint32_t bit_flags = 0;
        std::optional<std::uint32_t> offset{};  // where the entry points, instead of the stored chain
    };

    // An archive laid out by hand, for shapes the writer does not make.
    void write_image(const std::vector<StoredFile>& files) {
        // The order of the steps matters: each file's chain is added first because its offset goes
        // into the entry, the directory node comes next because it holds the entries, and the
        // header is last because it needs the node's offset. The block size here must agree with
        // the one given to default_header.
        kestrune_dat::ArchiveImage image(1024);
        std::vector<kestrune_dat::DatFileEntry> entries;
        for (const StoredFile& f : files) {
            kestrune_dat::DatFileEntry entry;
            entry.bit_flags = f.bit_flags;
            entry.id = f.id;
            entry.offset = f.offset ? *f.offset : image.add_chain(f.stored);
            entry.size = static_cast<std::uint32_t>(f.stored.size());
            entries.push_back(entry);
        }
        // A single node without children, holding the entries in the caller's order; nothing sorts
        // them, so callers list identifiers in ascending order.
        const std::uint32_t root = image.add_chain(kestrune_dat::encode_node({}, entries));
        image.header() = kestrune_dat::default_header(1024);
        // Must come after the default header is assigned, since that assignment replaces the whole
        // header, root offset included.
        image.header().root_offset = root;
        write_bytes(image.finish());
    }

    // Output of a passing check is printed only with this flag, so tests that look for the
    // "Parsed" summary need it.
    ProcessResult run() { return run_parity({"--show-output"}, path_); }

    // The archive check failed with exactly this message; the motion checks still passed.
    static void expect_failure(const ProcessResult& result, const std::string& message) {
        const std::string& out = result.out;
        EXPECT_EQ(result.status, 101) << out << result.err;
        EXPECT_THAT(out, HasSubstr("test all_retail_language_strings_parse ... FAILED\n"));
        for (const char* name : kMotionChecks) EXPECT_THAT(out, HasSubstr(std::string("test ") + name + " ... ok\n"));
        EXPECT_THAT(out, HasSubstr("\nfailures:\n\n---- all_retail_language_strings_parse stdout ----\n"));
        // The colon and line break before the message end the location line, and the line break
        // after it rules out trailing text, so the message must match in full and not just in
        // part.
        EXPECT_THAT(out, HasSubstr(":\n" + message + "\n"));
        EXPECT_THAT(out, HasSubstr("\nfailures:\n    all_retail_language_strings_parse\n"));
        // The three that pass are the motion checks; the one that fails is the archive check.
        EXPECT_THAT(out, HasSubstr("test result: FAILED. 3 passed; 1 failed; 0 ignored; 0 measured; 0 filtered out;"));
        // The summary belongs to a successful pass over the archive, so a failed run must not show
        // it.
        EXPECT_THAT(out, Not(HasSubstr("Parsed ")));
    }

    // Where in the check's source the failure was raised.
    static std::string failure_location(const std::string& out) {
        // The match refers into the caller's string, so the result is copied out with str(). It
        // ends in line and column, which lets two statements with the same message be told apart;
        // the result is empty when nothing matches.
        std::smatch m;
        const std::regex location("crates/kestrune-dat/tests/language_string_parity\\.cpp:[0-9]+:[0-9]+");
        return std::regex_search(out, m, location) ? m.str() : std::string();
    }

    test_support::TempDir dir_;
    std::string path_;
};

// Mixes encodings, compression, an empty text and a two-byte length with files under other
// prefixes, which must be left out of both totals.
TEST_F(ParityArchive, ParsesEveryRecordAndCountsCharacters) {
    const std::string euro_utf8 = "\xE2\x82\xAC";
    // text data, and the characters it decodes to
    const struct {
        std::uint32_t id;
        Bytes text_data;
        std::uint64_t chars;
        bool compress;
    } records[] = {
        {0x31000001, bytes_of("Hello"), 5, false},
        {0x31000002,
         bytes_of("\xEF\xBB\xBF"
                  "caf\xC3\xA9 " +
                  euro_utf8),
         6, false},                                                                    // UTF-8 with mark
        {0x31000003, {0xFF, 0xFE, 'H', 0, 'i', 0, 0x3D, 0xD8, 0x00, 0xDE}, 3, false},  // UTF-16LE, one pair
        {0x31000004, {0xFE, 0xFF, 0, 'O', 0, 'k', 0x20, 0xAC}, 3, true},               // UTF-16BE, compressed
        {0x31000005, {0x80, 0xE9, 0x81, 'x'}, 4, false},                               // windows-1252
        {0x31000006, {}, 0, false},
        {0x31000007, Bytes(300, 'a'), 300, true},            // 2-byte length
        {0x31ABCDEF, {0xFF, 0xFE, 'A', 0, 0x00}, 2, false},  // odd byte: U+FFFD
    };
    std::vector<WriterFile> files = {known_record(), file(0x01000001, bytes_of("not a language string")),
                                     file(0x06000002, Bytes(5000, 7), true),
                                     file(0x32000010, record(0x32000010, bytes_of("other prefix")))};
    // Starts from the known record's 87 characters; the table adds 5 + 6 + 3 + 3 + 4 + 0 + 300 + 2
    // = 323, so the report must say 410.
    std::uint64_t chars = kKnownText.size();
    for (const auto& r : records) {
        // Bytes after the record are not examined.
        files.push_back(file(r.id, record(r.id, r.text_data) + Bytes{1, 2, 3}, r.compress));
        chars += r.chars;
    }
    kestrune_dat::WriterOptions options;
    options.fan_out = 3;  // a directory several levels deep
    write_archive(files, options);

    const auto result = run();
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    // The extra one is the known record, which is not in the table: 8 + 1 = 9 records.
    EXPECT_THAT(result.out, HasSubstr("---- all_retail_language_strings_parse stdout ----\nParsed " +
                                      std::to_string(std::size(records) + 1) + " LanguageString records, " +
                                      std::to_string(chars) + " total chars\n\n"));
    EXPECT_THAT(result.out, HasSubstr("test result: ok. 4 passed; 0 failed;"));
}

TEST_F(ParityArchive, SummaryIsHiddenWithoutShowOutput) {
    write_archive({known_record()});
    const auto result = run_parity({}, path_);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_THAT(result.out, Not(HasSubstr("Parsed ")));
}

TEST_F(ParityArchive, UnreadableArchiveFailsWithTheOpenError) {
    const struct {
        const char* what;
        Bytes bytes;  // empty: the path is a directory
    } cases[] = {
        {"too short for a header", Bytes(100, 0)},
        {"directory", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The path still holds a regular file from the previous case, which would keep the
        // directory from being created. Removing a path that does not exist is not an error.
        fs::remove_all(path_);
        if (c.bytes.empty())
            fs::create_directory(path_);
        else
            write_bytes(c.bytes);
        // The expected wording comes from opening the same path through the library, so no error
        // text is fixed here.
        const auto opened = kestrune_dat::DatDatabase::open(path_);
        ASSERT_FALSE(opened.has_value());
        expect_failure(run(), "open portal.dat: " + opened.error().diagnostic());
    }
}

TEST_F(ParityArchive, ArchiveWithoutLanguageStringsFails) {
    const std::string message = "expected at least one LanguageString record in portal.dat";
    // 0x30000010 holds a well-formed record, so it is the identifier's prefix, not the content,
    // that keeps it from counting.
    write_archive({file(0x01000001, bytes_of("x")), file(0x30000010, record(0x30000010, bytes_of("y")))});
    expect_failure(run(), message);

    // In a cell archive no identifier is a language string.
    kestrune_dat::WriterOptions cell;
    // The block size is set in the options and again through the header, and the two must agree.
    // The known record, which counts in a portal archive, is used here so that only the dataset
    // makes the difference.
    cell.block_size = 256;
    cell.header = kestrune_dat::default_header(256);
    cell.header.dataset = 2;
    write_archive({known_record()}, cell);
    expect_failure(run(), message);
}

TEST_F(ParityArchive, UnreadableRecordFailsWithTheReadError) {
    // The entry points far beyond the end of the file.
    write_image({{kKnownId, record(kKnownId, bytes_of(kKnownText))}, {0x31000005, Bytes(40, 'x'), 0, 0x7FFFFC00}});
    // Opening succeeds because the directory itself is intact; the bad offset matters only once
    // this entry's content is fetched.
    const auto db = kestrune_dat::DatDatabase::open(path_);
    ASSERT_THAT(db, IsOk());
    const auto fetched = db->get_file(0x31000005);
    ASSERT_FALSE(fetched.has_value());
    expect_failure(run(), "read LanguageString 0x31000005: " + fetched.error().display());
}

TEST_F(ParityArchive, MalformedRecordFailsWithTheParseErrorAndFetchedLength) {
    // Four identifier bytes, one length byte and 21 text bytes make 26. Cutting five leaves 21
    // bytes, of which 16 are text, while the length still promises 21.
    const Bytes truncated = record(0x31000020, bytes_of("only part of the text"));
    const struct {
        const char* what;
        Bytes bytes;
        bool compress;
    } cases[] = {
        {"lengths exceed the bytes", Bytes(truncated.begin(), truncated.end() - 5), false},
        {"stored compressed", Bytes(truncated.begin(), truncated.end() - 5), true},
        {"three bytes", {0x20, 0x00, 0x00}, false},
        {"huge packed length", {0x20, 0x00, 0x00, 0x31, 0xFF, 0xFF, 0xFF, 0xFF, 'a'}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_archive({known_record(), file(0x31000020, c.bytes, c.compress)});
        // Parsing the uncompressed bytes directly gives the expected error. The reported length is
        // also the uncompressed one, so both truncated cases must say 21 bytes.
        binread::SliceReader reader(c.bytes);
        const auto parsed = kestrune_dat::LanguageString::read_options(reader, binread::Endian::Little);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_THAT(parsed.error().display(), HasSubstr("failed to fill whole buffer"));
        expect_failure(run(), "parse LanguageString 0x31000020 (" + std::to_string(c.bytes.size()) +
                                  " bytes): " + parsed.error().display());
    }
}

TEST_F(ParityArchive, CompressedRecordThatExpandsShortReportsTheExpandedLength) {
    // Declares 100 bytes but holds eight literals: the record's text is cut off.
    const Bytes payload = {100, 0, 0, 0, 0x00, 0x20, 0x00, 0x00, 0x31, 10, 'a', 'b', 'c'};
    write_image({{kKnownId, record(kKnownId, bytes_of(kKnownText))}, {0x31000020, payload, 1}});
    const Bytes expanded = {0x20, 0x00, 0x00, 0x31, 10, 'a', 'b', 'c'};
    binread::SliceReader reader(expanded);
    const auto parsed = kestrune_dat::LanguageString::read_options(reader, binread::Endian::Little);
    ASSERT_FALSE(parsed.has_value());
    expect_failure(run(), "parse LanguageString 0x31000020 (8 bytes): " + parsed.error().display());
}

TEST_F(ParityArchive, RecordNamingAnotherIdentifierFailsTheEqualityAssertion) {
    write_archive({known_record(), file(0x31000002, record(0x31000003, bytes_of("moved")))});
    // The left value is the identifier inside the record, 0x31000003, and the right one is the
    // directory's, 0x31000002, both printed in decimal.
    expect_failure(run(),
                   "assertion `left == right` failed: LanguageString 0x31000002 self-id mismatch\n"
                   "  left: 822083587\n"
                   " right: 822083586");
}

TEST_F(ParityArchive, FirstFailureInAscendingOrderIsReported) {
    // Many identifiers so that the directory's order is not the numeric one.
    std::vector<WriterFile> files = {known_record()};
    for (std::uint32_t low = 0x100; low < 0x180; ++low) {
        const std::uint32_t id = 0x31000000 | low;
        // A broken record carries the next identifier: the entry 0x31000123 holds 0x31000124. Two
        // are broken so that the report shows which one was reached first.
        const bool broken = low == 0x123 || low == 0x177;
        files.push_back(file(id, record(broken ? id + 1 : id, bytes_of("text"))));
    }
    // Puts 0x3100017F ahead of the others and 0x31000100 last, so the order of insertion is not
    // ascending either.
    std::swap(files[1], files.back());
    kestrune_dat::WriterOptions options;
    options.fan_out = 5;
    write_archive(files, options);
    const auto result = run();
    EXPECT_THAT(result.out, HasSubstr("LanguageString 0x31000123 self-id mismatch"));
    // The check stops at its first failure, so the later broken record must not be mentioned.
    EXPECT_THAT(result.out, Not(HasSubstr("0x31000177")));
}

TEST_F(ParityArchive, KnownRecordWithOtherTextFailsByPrefixOrBySuffix) {
    const std::string message = "0x31000010 text does not match QMT's known value";
    const std::string prefix = kKnownText.substr(0, 38);
    ASSERT_EQ(prefix, "Sho men's names have the surname first");

    // One character short of the 38-character prefix, ending in "firs", so the comparison of the
    // beginning fails.
    write_archive({file(kKnownId, record(kKnownId, bytes_of(prefix.substr(0, 37))))});
    const auto short_text = run();
    expect_failure(short_text, message);

    // The whole prefix is present, so the beginning matches and only the comparison of the ending
    // can fail.
    write_archive({file(kKnownId, record(kKnownId, bytes_of(prefix + ", and the rest differs.")))});
    const auto wrong_ending = run();
    expect_failure(wrong_ending, message);

    // Two separate statements raise the same message.
    EXPECT_NE(failure_location(short_text.out), "");
    // Without these two checks, one missing location would be enough to make the comparison below
    // pass.
    EXPECT_NE(failure_location(wrong_ending.out), "");
    EXPECT_NE(failure_location(short_text.out), failure_location(wrong_ending.out));

    // The exact known text in UTF-16LE passes: the comparison is on the decoded text.
    Bytes utf16 = {0xFF, 0xFE};
    // The text is ASCII, so each character becomes its own byte followed by a zero high byte.
    for (char c : kKnownText) utf16.insert(utf16.end(), {static_cast<std::uint8_t>(c), 0});
    write_archive({file(kKnownId, record(kKnownId, utf16))});
    EXPECT_EQ(run().status, 0);
}

TEST_F(ParityArchive, ArchiveWithoutTheKnownRecordFails) {
    // The right text under the neighbouring identifier does not count: the known record is
    // recognised by its identifier.
    write_archive({file(0x31000011, record(0x31000011, bytes_of(kKnownText)))});
    expect_failure(run(), "did not encounter known retail LanguageString 0x31000010");
}

}  // namespace
