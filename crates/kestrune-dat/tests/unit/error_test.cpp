/*
 * Pins the text and numbering of DatError. One table test builds errors directly and compares
 * their kind, display text and diagnostic text; two further tests get theirs by opening malformed
 * archives, so they also cover how a failed binary read travels through open into a BinRead error.
 * The expected strings are exact, so a change of wording, number base or escaping in either text
 * fails here.
 */
#include "archive_fixture.hpp"

#include <kestrune_dat/error.hpp>

namespace kestrune_dat {
namespace {

using binread::IoError;
using testing::TempDir;

TEST(DatError, DisplayAndDiagnosticOfEveryKind) {
    // Each row pairs one error with its expected kind and both texts. PathError has four rows
    // because its path is escaped differently in each text, depending on whether it holds plain,
    // non-UTF-8 or control bytes or a backslash.
    const struct {
        DatError error;
        DatError::Kind kind;
        // Ids appear as eight uppercase hex digits, so 0x10 reads 00000010. Control characters are
        // escaped in paths only: the newline in the Corruption row stays raw. Each byte that is
        // not UTF-8 becomes U+FFFD.
        const char* display;
        // Here ids are decimal, so 0x31000010 reads 822083600, and strings are quoted and escaped.
        // Invalid path bytes keep their value, as in \xFF, where the display text loses it.
        const char* diagnostic;
    } cases[] = {
        {DatError(IoError::fill_buffer_eof()), DatError::Kind::Io, "IO error: failed to fill whole buffer",
         "Io(Error { kind: UnexpectedEof, message: \"failed to fill whole buffer\" })"},
        {DatError(binread::Error::guard("g", 0x1f)), DatError::Kind::BinRead, "Binary read error: g at 0x1f",
         "BinRead(g at 0x1f)"},
        {DatError::not_found(0x31000010), DatError::Kind::NotFound, "File ID 31000010 not found in provider",
         "NotFound(822083600)"},
        {DatError::not_found(0x10), DatError::Kind::NotFound, "File ID 00000010 not found in provider", "NotFound(16)"},
        {DatError::duplicate_id(0xABCDEF01), DatError::Kind::DuplicateId, "Duplicate File ID ABCDEF01 detected",
         "DuplicateId(2882400001)"},
        {DatError::duplicate_namespaced_id("a", 0x10), DatError::Kind::DuplicateNamespacedId,
         "Duplicate namespaced file a:00000010 detected", "DuplicateNamespacedId { namespace: \"a\", file_id: 16 }"},
        {DatError::invalid_magic("x\"y"), DatError::Kind::InvalidMagic, "Invalid magic for format: x\"y",
         "InvalidMagic(\"x\\\"y\")"},
        {DatError::unsupported_version(16), DatError::Kind::UnsupportedVersion, "Unsupported version: 16",
         "UnsupportedVersion(16)"},
        {DatError::invalid_namespace("n"), DatError::Kind::InvalidNamespace, "Invalid namespace: n",
         "InvalidNamespace(\"n\")"},
        {DatError::corruption("bad\nnode"), DatError::Kind::Corruption, "Corruption detected: bad\nnode",
         "Corruption(\"bad\\nnode\")"},
        {DatError::decompression_failed(0x10), DatError::Kind::DecompressionFailed,
         "Failed to recover compressed file 00000010", "DecompressionFailed(16)"},
        {DatError::path_error("/no/such", IoError::from_os(2)), DatError::Kind::PathError,
         "Failed to open file at /no/such: No such file or directory (os error 2)",
         "PathError { path: \"/no/such\", source: Os { code: 2, kind: NotFound, message: \"No such file "
         "or directory\" } }"},
        {DatError::path_error("/x/\xff\xfe.dat", IoError::from_os(13)), DatError::Kind::PathError,
         "Failed to open file at /x/\xef\xbf\xbd\xef\xbf\xbd.dat: Permission denied (os error 13)",
         "PathError { path: \"/x/\\xFF\\xFE.dat\", source: Os { code: 13, kind: PermissionDenied, "
         "message: \"Permission denied\" } }"},
        {DatError::path_error("/x/\x1B]0;t\x07.dat", IoError::from_os(13)), DatError::Kind::PathError,
         "Failed to open file at /x/\\u{1b}]0;t\\u{7}.dat: Permission denied (os error 13)",
         "PathError { path: \"/x/\\u{1b}]0;t\\u{7}.dat\", source: Os { code: 13, kind: PermissionDenied, "
         "message: \"Permission denied\" } }"},
        // A backslash is the path's own: only the tab is escaped.
        {DatError::path_error("/x/a\\b\tc.dat", IoError::from_os(2)), DatError::Kind::PathError,
         "Failed to open file at /x/a\\b\\tc.dat: No such file or directory (os error 2)",
         "PathError { path: \"/x/a\\\\b\\tc.dat\", source: Os { code: 2, kind: NotFound, message: \"No such file "
         "or directory\" } }"},
        {DatError::other("x"), DatError::Kind::Other, "Other error: x", "Other(\"x\")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(c.error.diagnostic(), c.diagnostic);
    }
    // Declaration order is part of the type.
    EXPECT_EQ(static_cast<int>(DatError::Kind::Io), 0);
    // With Io at 0, a kind inserted ahead of PathError would move it to 11 and Other to 12,
    // failing both checks.
    EXPECT_EQ(static_cast<int>(DatError::Kind::PathError), 10);
    EXPECT_EQ(static_cast<int>(DatError::Kind::Other), 11);
}

TEST(DatError, FramedReportForAShortFile) {
    TempDir dir;
    // The 100 bytes end before the header's magic field is complete, so the read fails there and
    // the value of the magic is never judged.
    auto db = testing::open_bytes(dir, std::vector<std::uint8_t>(100, 0));
    // Must stop the test on failure, since the lines below read the error, which exists only when
    // open failed.
    ASSERT_FALSE(db);
    ASSERT_EQ(db.error().kind(), DatError::Kind::BinRead);
    const std::string report = testing::framed_report(
        "failed to fill whole buffer", "While parsing field 'magic' in DatHeader",
        testing::source_line_of("crates/kestrune-dat/src/format/header.hpp", "KESTRUNE_FIELD(DatHeader, magic)"));
    EXPECT_EQ(db.error().display(), "Binary read error: " + report);
    // The report goes in unquoted and unescaped, unlike the string held by a Corruption or Other
    // error.
    EXPECT_EQ(db.error().diagnostic(), "BinRead(" + report + ")");
}

TEST(DatError, FramedReportForAnEntryCountOf62) {
    ArchiveImage image(1024);
    // Ids run from 1 to 61 without repeats, leaving the count as the node's one irregularity.
    std::vector<DatFileEntry> entries(61);
    for (std::uint32_t k = 0; k < 61; ++k) entries[k].id = k + 1;
    // The third argument overrides the stored entry count: 61 entries are encoded but 62 are
    // claimed. The reader runs out of bytes at bit_flags of the surplus entry, which is the field
    // the report names. The root offset has to be set before finish produces the image.
    image.header().root_offset = image.add_chain(encode_node({}, entries, 62));
    TempDir dir;
    auto db = testing::open_bytes(dir, image.finish());
    ASSERT_FALSE(db);
    ASSERT_EQ(db.error().kind(), DatError::Kind::BinRead);
    EXPECT_EQ(
        db.error().display(),
        "Binary read error: " +
            testing::framed_report("failed to fill whole buffer", "While parsing field 'bit_flags' in DatFileEntry",
                                   testing::source_line_of("crates/kestrune-dat/src/format/node.hpp",
                                                           "KESTRUNE_FIELD(DatFileEntry, bit_flags)")));
}

}  // namespace
}  // namespace kestrune_dat
