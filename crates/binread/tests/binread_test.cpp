/*
 * Checks the binary readers over small byte arrays: integer decoding, borrowed views, records and
 * the exact text of their errors. Pair is the sample record, which the record tests parse through
 * read_le or read_be, and StuckReader is a source built to fail both the read and the rewind after
 * it. Errors are compared in up to three forms: the display text, which carries a banner and
 * escapes once frames are attached, the diagnostic form, and the single-line message. The banner
 * constants must match the library's output character for character.
 */
#include <binread/binread.hpp>
#include <kestrune/text.hpp>

#include <gtest/gtest.h>

#include <vector>

namespace {

using binread::Endian;
using binread::Error;
using binread::IoError;
using binread::Reader;
using binread::Record;
using binread::SliceReader;

// The top rule is as wide as the bottom one: 20 bars, 13 characters of title with its two marks,
// and 20 bars again make the 53 bars of kClose.
const std::string kOpen = "\n \u257a" +
                          [] {
                              std::string s;
                              for (int i = 0; i < 20; ++i) s += "\u2501";
                              return s;
                          }() +
                          "\u2505 Backtrace \u2505" +
                          [] {
                              std::string s;
                              for (int i = 0; i < 20; ++i) s += "\u2501";
                              return s;
                          }() +
                          "\u2578\n\n";
const std::string kClose = "\n \u257a" + [] {
    std::string s;
    for (int i = 0; i < 53; ++i) s += "\u2501";
    return s;
}() + "\u2578\n\n";

// A six-byte record: four bytes for a, then two for b, with no padding read between them. The
// names passed to begin, u32 and u16 are what the failure frames quote, so renaming one changes
// the texts expected below. Each failure returns at once, so no half-filled Pair gets out.
struct Pair {
    std::uint32_t a = 0;
    std::uint16_t b = 0;

    static binread::Result<Pair> read_options(Reader& r, Endian e) {
        auto rec = Record::begin(r, e, "Pair");
        if (!rec) return kestrune::unexpected(std::move(rec).error());
        Pair p;
        auto a = rec->u32("a");
        if (!a) return kestrune::unexpected(std::move(a).error());
        p.a = *a;
        auto b = rec->u16("b");
        if (!b) return kestrune::unexpected(std::move(b).error());
        p.b = *b;
        return p;
    }
};

TEST(Binread, ReadsIntegersInBothByteOrders) {
    const std::vector<std::uint8_t> bytes{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    SliceReader le(bytes);
    // The first byte is the least significant, so 01 02 03 04 gives 0x04030201. The three reads
    // share one reader and use bytes 0 to 3, 4 to 5 and 6.
    EXPECT_EQ(*binread::read_u32(le, Endian::Little), 0x04030201u);
    EXPECT_EQ(*binread::read_u16(le, Endian::Little), 0x0605u);
    EXPECT_EQ(*binread::read_u8(le), 0x07u);
    SliceReader be(bytes);
    // This read uses up all eight bytes, which leaves the next one-byte read nothing to return.
    EXPECT_EQ(*binread::read_u64(be, Endian::Big), 0x0102030405060708ull);
    EXPECT_EQ(binread::read_u8(be).error().display(), "failed to fill whole buffer");
}

TEST(Binread, ShortReadsHaveTheirOwnTexts) {
    const std::vector<std::uint8_t> bytes{1, 2, 3};
    SliceReader r(bytes);
    EXPECT_EQ(binread::read_u32(r, Endian::Little).error().display(), "failed to fill whole buffer");
    // Each case has a reader of its own, so whatever an earlier failure consumed cannot affect it.
    SliceReader r2(bytes);
    EXPECT_EQ(binread::read_counted_bytes(r2, 16).error().display(), "not enough bytes in reader");
    SliceReader r3(bytes);
    // A huge count from hostile input fails without reserving the count.
    EXPECT_EQ(binread::read_bytes(r3, std::size_t{1} << 40).error().display(), "failed to fill whole buffer");
    SliceReader r4(bytes);
    // Asking for exactly what is left succeeds; the end of input is an error only when bytes are
    // still owed.
    EXPECT_EQ(*binread::read_bytes(r4, 3), bytes);
}

TEST(Binread, TakeViewsTheInputWhereItLies) {
    const std::vector<std::uint8_t> bytes{1, 2, 3, 4, 5};
    SliceReader r(bytes);
    // One byte is read first so that the view has to start at offset 1. Comparing addresses rather
    // than contents then shows that nothing was copied.
    ASSERT_TRUE(binread::read_u8(r));
    const auto view = r.take(3);
    EXPECT_EQ(view.data(), bytes.data() + 1);
    EXPECT_EQ(view.size(), 3u);
    EXPECT_EQ(r.position(), 4u);
    // Asking for more than is left takes nothing and moves nothing.
    EXPECT_TRUE(r.take(2).empty());
    EXPECT_EQ(r.position(), 4u);
    EXPECT_EQ(r.take(1).front(), 5u);
    // An empty view is also the answer to a request for zero bytes, so emptiness alone does not
    // tell a refused take from a granted one.
    EXPECT_TRUE(r.take(0).empty());
}

TEST(Binread, RecordReadsFieldsAndFramesTheFailure) {
    // Little-endian, 10 00 00 31 is 0x31000010 and 02 01 is 0x0102; big-endian, the same first
    // four bytes are 0x10000031.
    const std::vector<std::uint8_t> ok{0x10, 0, 0, 0x31, 0x02, 0x01};
    SliceReader r(ok);
    auto p = binread::read_le<Pair>(r);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->a, 0x31000010u);
    EXPECT_EQ(p->b, 0x0102u);
    SliceReader rb(ok);
    EXPECT_EQ(binread::read_be<Pair>(rb)->a, 0x10000031u);

    // The leading 9 is consumed before the record, so a correct rewind ends at 1 and cannot be
    // confused with a reset to 0. Five bytes remain: a takes four and b finds one of its two.
    const std::vector<std::uint8_t> shorter{9, 0x10, 0, 0, 0x31, 0x02};
    SliceReader s(shorter);
    ASSERT_TRUE(binread::read_u8(s));
    auto fail = binread::read_le<Pair>(s);
    ASSERT_FALSE(fail);
    // The reader is back where the record began.
    EXPECT_EQ(s.position(), 1u);
    const Error& e = fail.error();
    ASSERT_EQ(e.frames().size(), 1u);
    EXPECT_EQ(e.frames()[0].message, "While parsing field 'b' in Pair");
    ASSERT_TRUE(e.frames()[0].location);
    // The expected texts below take the line number from the error itself, so edits that shift
    // this code do not break them.
    const auto& loc = *e.frames()[0].location;
    // Locations are repository-relative.
    EXPECT_EQ(loc.file, "crates/binread/tests/binread_test.cpp");
    EXPECT_EQ(e.display(), kOpen + " 0: \x1b[1m\x1b[1mError: failed to fill whole buffer\x1b[22m\n" +
                               std::string(11, ' ') +
                               "\x1b[1mWhile parsing field 'b' in Pair\x1b[22m\x1b[22m\n"
                               "     at crates/binread/tests/binread_test.cpp:" +
                               std::to_string(loc.line) + "\n" + kClose);
    EXPECT_EQ(e.diagnostic(),
              "Backtrace { error: Io(Error { kind: UnexpectedEof, message: \"failed to fill whole "
              "buffer\" }), frames: [\"While parsing field 'b' in Pair\" at "
              "crates/binread/tests/binread_test.cpp:" +
                  std::to_string(loc.line) + "] }");
}

TEST(Binread, GuardFailureNamesTheRecordStart) {
    const std::vector<std::uint8_t> bytes(0x20, 0);
    SliceReader r(bytes);
    // The record begins at 0x1a, or 26 of the 32 bytes, so the guard text must carry the record's
    // start in hexadecimal and not 0.
    ASSERT_TRUE(r.seek(0x1a));
    auto rec = Record::begin(r, Endian::Big, "LanguageString");
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->guard("LanguageString is little-endian only").display(),
              "LanguageString is little-endian only at 0x1a");
    EXPECT_EQ(Error::guard("m", 0).display(), "m at 0x0");
    EXPECT_EQ(Error::guard("m", 0).diagnostic(), "AssertFail { pos: 0, message: \"m\" }");
}

// A reader whose reads run dry and whose position cannot be restored.
class StuckReader final : public Reader {
public:
    // Returning 0 for a non-empty buffer signals the end of input, so the first field already
    // fails.
    kestrune::expected<std::size_t, IoError> read_some(std::span<std::uint8_t>) override { return 0; }
    kestrune::expected<std::uint64_t, IoError> seek(std::uint64_t) override {
        // 29 is ESPIPE on Linux, the "Illegal seek" that the test below expects.
        return kestrune::unexpected(IoError::from_os(29));
    }
    // This has to succeed: the record needs a start position before it can fail on a field and
    // then try to go back.
    kestrune::expected<std::uint64_t, IoError> stream_position() override { return 320; }
};

TEST(Binread, FailedRewindReportsBothFailures) {
    StuckReader r;
    auto fail = binread::read_le<Pair>(r);
    ASSERT_FALSE(fail);
    const Error& e = fail.error();
    ASSERT_NE(e.io_error(), nullptr);
    EXPECT_EQ(e.io_error()->raw_os_error(), 29);
    // The seek error becomes the main error. Frame 0 says what was being done, and frame 1 holds
    // the original read failure flattened into text, which is why neither has a location.
    ASSERT_EQ(e.frames().size(), 2u);
    EXPECT_EQ(e.frames()[0].message, "rewinding after a failure");
    EXPECT_FALSE(e.frames()[0].location);
    EXPECT_FALSE(e.frames()[1].location);
    // The inner report is checked for the field it names, then reused verbatim in the expected
    // display, so its own layout is not spelled out twice.
    const std::string inner = e.frames()[1].message;
    EXPECT_NE(inner.find("While parsing field 'a' in Pair"), std::string::npos);
    EXPECT_EQ(e.display(), kOpen + " 0: \x1b[1m\x1b[1mError: Illegal seek (os error 29)\x1b[22m\n" +
                               std::string(11, ' ') + "\x1b[1mrewinding after a failure\x1b[22m\x1b[22m\n" +
                               " 1: \x1b[1m" + inner + "\x1b[22m\n" + kClose);
    // One line: the failed read's own line in place of its framed report.
    EXPECT_EQ(e.message(),
              "Illegal seek (os error 29); rewinding after a failure; failed to fill whole buffer; while parsing "
              "field 'a' in Pair");
}

// message() is one plain line whatever the error holds: no escapes, no
// banner, no source location.
TEST(Binread, MessageIsOnePlainLine) {
    // After the leading byte two are left, short of the four that a needs, so the failure names a
    // and not b.
    const std::vector<std::uint8_t> shorter{9, 0x10, 0};
    SliceReader s(shorter);
    ASSERT_TRUE(binread::read_u8(s));
    const struct {
        Error error;
        const char* message;
    } cases[] = {
        {Error::guard("m", 0x1a), "m at 0x1a"},
        {binread::read_le<Pair>(s).error(), "failed to fill whole buffer; while parsing field 'a' in Pair"},
        {Error::guard("two\nlines", 0).with_context("Outer\x1b[1m", std::nullopt),
         "two\\nlines at 0x0; outer\\u{1b}[1m"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.message);
}

TEST(Binread, IoErrorTexts) {
    // The last two errors are both of kind UnexpectedEof but print different diagnostic shapes,
    // Error with a message and Custom with an error. System errors print their code as well.
    const struct {
        IoError error;
        const char* display;
        const char* diagnostic;
    } cases[] = {
        {IoError::from_os(2), "No such file or directory (os error 2)",
         "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }"},
        {IoError::from_os(21), "Is a directory (os error 21)",
         "Os { code: 21, kind: IsADirectory, message: \"Is a directory\" }"},
        {IoError::fill_buffer_eof(), "failed to fill whole buffer",
         "Error { kind: UnexpectedEof, message: \"failed to fill whole buffer\" }"},
        {IoError::not_enough_bytes(), "not enough bytes in reader",
         "Custom { kind: UnexpectedEof, error: \"not enough bytes in reader\" }"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(c.error.diagnostic(), c.diagnostic);
    }
}

TEST(Binread, QuoteDebugEscapes) {
    EXPECT_EQ(kestrune::quote_debug("a\"b\\c\n\t\x01\xff\xc3\xa9"), "\"a\\\"b\\\\c\\n\\t\\u{1}\\xFF\xc3\xa9\"");
}

}  // namespace
