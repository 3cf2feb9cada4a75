/*
 * Exercises reading and writing of the LanguageString record: a little-endian id, a packed length
 * of one, two or four bytes, then that many bytes of text. A byte-order mark at the start of the
 * text selects its encoding, windows-1252 applies without one, and the result is held as UTF-8.
 * Reader tests assemble records by hand and check the stream position as well as the value,
 * because a failed read must put the reader back at the start of the record. Encoder tests then
 * feed their output through the reader.
 */
#include <kestrune_dat/language_string.hpp>

#include <gtest/gtest.h>
#include <test_support/expected.hpp>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using binread::Endian;
using binread::SliceReader;
using kestrune_dat::LanguageString;
using test_support::IsOk;
using Bytes = std::vector<std::uint8_t>;

// The four leading bytes are the id 0x31000010 in little-endian order. The packed length is
// written as given and never checked against the data, so a test can use a longer form than
// needed.
Bytes record(Bytes packed_length, Bytes data, Bytes trailing = {}) {
    Bytes b = {0x10, 0x00, 0x00, 0x31};
    b.insert(b.end(), packed_length.begin(), packed_length.end());
    b.insert(b.end(), data.begin(), data.end());
    b.insert(b.end(), trailing.begin(), trailing.end());
    return b;
}

// Works for data of up to 127 bytes: a length byte of 0x80 or more would be read as the start of a
// longer form.
Bytes short_record(Bytes data) {
    Bytes len = {static_cast<std::uint8_t>(data.size())};
    return record(len, std::move(data));
}

TEST(LanguageString, ReadsIdAndWindows1252Text) {
    const Bytes in = record({0x05}, {'H', 'e', 'l', 'l', 'o'}, {0xFF, 0xFF});
    SliceReader r(in);
    auto s = binread::read_le<LanguageString>(r);
    ASSERT_THAT(s, IsOk());
    EXPECT_EQ(s->id, 0x31000010u);
    EXPECT_EQ(s->text, "Hello");
    // Four id bytes, one length byte and five of text make 10.
    EXPECT_EQ(r.position(), 10u);  // trailing bytes are not read
}

// The top bits of the first byte choose the form. Below 0x80 it is the length itself. From 0x80 to
// 0xBF its low six bits sit above a second byte, so 81 00 is 1 * 256 + 0 = 256. From 0xC0 four
// bytes are used: C0 01 gives the high half 0x0001 and 02 03 the low half 0x0302, together
// 0x010302. Forms longer than necessary, such as 80 00 for zero, are accepted.
TEST(LanguageString, PackedLengthForms) {
    struct Case {
        Bytes packed;
        std::size_t length;
    };
    const Case cases[] = {
        {{0x00}, 0},
        {{0x7F}, 127},
        {{0x80, 0x00}, 0},
        {{0x81, 0x00}, 256},
        {{0xBF, 0xFF}, 0x3FFF},
        {{0xC0, 0x01, 0x02, 0x03}, 0x010302},  // high part, then a little-endian word
        {{0xC0, 0x00, 0x00, 0x00}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.packed));
        // The parentheses in Bytes(c.length, 'a') matter, as braces would build a two-element
        // list. The trailing z shows up in the text or the position if the reader goes one byte
        // too far.
        const Bytes in = record(c.packed, Bytes(c.length, 'a'), {'z'});
        SliceReader r(in);
        auto s = binread::read_le<LanguageString>(r);
        ASSERT_THAT(s, IsOk());
        EXPECT_EQ(s->text, std::string(c.length, 'a'));
        EXPECT_EQ(r.position(), 4 + c.packed.size() + c.length);
    }
}

TEST(LanguageString, MarkSelectsTheEncoding) {
    struct Case {
        Bytes data;
        std::string text;
    };
    const Case cases[] = {
        {{}, ""},
        {{0xFF}, "\u00FF"},  // L = 1: windows-1252
        {{0x80}, "\u20AC"},
        {{0xFF, 0xFE, 0x48, 0x00, 0x69, 0x00}, "Hi"},
        {{0xFE, 0xFF, 0x00, 0x48, 0x00, 0x69}, "Hi"},
        {{0xEF, 0xBB, 0xBF, 0x48, 0xC3, 0xA9}, "H\u00E9"},
        {{0xEF, 0xBB, 0xBF}, ""},
        {{0xEF, 0xBB}, "\u00EF\u00BB"},  // too short for the mark
        {{0xFF, 0xFE}, ""},
        {{0xFF, 0xFE, 0x41, 0x00, 0x42}, "A\uFFFD"},             // odd byte after the mark
        {{0xEF, 0xBB, 0xBF, 0xEF, 0xBB, 0xBF, 'a'}, "\uFEFFa"},  // only one mark is removed
        {{0xFF, 0xFE, 0xFF, 0xFE}, "\uFEFF"},
        {{0xFE, 0xFF, 0xD8, 0x3D, 0xDE, 0x00}, "\U0001F600"},
        {{0xEF, 0xBB, 0xBF, 0xED, 0xA0, 0x80}, "\uFFFD\uFFFD\uFFFD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.data));
        const Bytes in = short_record(c.data);
        SliceReader r(in);
        auto s = binread::read_le<LanguageString>(r);
        ASSERT_THAT(s, IsOk());
        EXPECT_EQ(s->text, c.text);
        // The length governs how much is consumed, so even text with replaced characters ends
        // exactly at the end of the record.
        EXPECT_EQ(r.position(), in.size());
    }
}

// Hands out at most two bytes per read, like a slow stream.
class TrickleReader final : public binread::Reader {
public:
    explicit TrickleReader(Bytes b) : inner_storage_(std::move(b)), inner_(inner_storage_) {}
    // Even the four-byte id needs at least two calls, so code that takes one read_some for a full
    // read fails here.
    kestrune::expected<std::size_t, binread::IoError> read_some(std::span<std::uint8_t> buf) override {
        return inner_.read_some(buf.first(std::min<std::size_t>(buf.size(), 2)));
    }
    kestrune::expected<std::uint64_t, binread::IoError> seek(std::uint64_t p) override { return inner_.seek(p); }
    kestrune::expected<std::uint64_t, binread::IoError> stream_position() override { return inner_.stream_position(); }

private:
    // Must stay declared before inner_, which is constructed from it; members are initialised in
    // declaration order, whatever the initialiser list says.
    Bytes inner_storage_;
    SliceReader inner_;
};

// Each row stops inside a different part of the record, and all must give the same error with the
// position back at 0. The last row claims 0x3FFFFFFF bytes, the largest length the four-byte form
// can hold, and has to fail just like a text that is one byte short.
TEST(LanguageString, ShortInputFailsAndRewinds) {
    const Bytes cases[] = {
        {0x10, 0x00, 0x00},                                     // inside the id
        {0x10, 0x00, 0x00, 0x31},                               // no packed length
        {0x10, 0x00, 0x00, 0x31, 0x81},                         // two-byte form cut short
        {0x10, 0x00, 0x00, 0x31, 0xC0, 0x01, 0x02},             // four-byte form cut short
        {0x10, 0x00, 0x00, 0x31, 0x05, 'H', 'e', 'l', 'l'},     // text one byte short
        {0x10, 0x00, 0x00, 0x31, 0xFF, 0xFF, 0xFF, 0xFF, 'a'},  // 0x3FFFFFFF with one byte
    };
    for (const Bytes& in : cases) {
        SCOPED_TRACE(testing::PrintToString(in));
        SliceReader slice(in);
        auto s = binread::read_le<LanguageString>(slice);
        ASSERT_FALSE(s.has_value());
        EXPECT_EQ(s.error().display(), "failed to fill whole buffer");
        EXPECT_EQ(slice.position(), 0u);

        // The same input through the trickling reader: by the time data runs out several small
        // reads have succeeded, and the rewind must undo them all.
        TrickleReader trickle(in);
        auto t = binread::read_le<LanguageString>(trickle);
        ASSERT_FALSE(t.has_value());
        EXPECT_EQ(t.error().display(), "failed to fill whole buffer");
        EXPECT_EQ(*trickle.stream_position(), 0u);
    }
}

TEST(LanguageString, StreamingReaderGivesTheSameRecord) {
    TrickleReader r(record({0x81, 0x00}, Bytes(256, 'q'), {'z'}));
    auto s = binread::read_le<LanguageString>(r);
    ASSERT_THAT(s, IsOk());
    EXPECT_EQ(s->text, std::string(256, 'q'));
    // Id, two-byte length and text add up to 262, which leaves the trailing z unread.
    EXPECT_EQ(*r.stream_position(), 4u + 2u + 256u);
}

// One record reused over a run of records, long and short, in every
// encoding: each read gives what read_options gives, and a record cut short
// fails with the reader back at its start.
TEST(LanguageString, ReadIntoReusesOneRecordAcrossRecords) {
    Bytes in;
    // The 256-byte text comes first so that anything left over from it would show in the shorter
    // and empty records that follow.
    for (const Bytes& r :
         {record({0x81, 0x00}, Bytes(256, 'q')), short_record({'H', 'i', 0xE9}),
          short_record({0xFF, 0xFE, 'o', 0, 'k', 0}), short_record({}), short_record({0xEF, 0xBB, 0xBF, 0xC3, 0xA9})}) {
        in.insert(in.end(), r.begin(), r.end());
    }
    // End of the complete records and start of the cut one, whose length says 5 while only three
    // bytes follow.
    const std::size_t whole = in.size();
    in.insert(in.end(), {0x10, 0x00, 0x00, 0x31, 0x05, 'c', 'u', 't'});

    // Two readers walk the same bytes in step, one producing a fresh record each time and the
    // other refilling a single one.
    SliceReader expected(in), reused(in);
    // From here on the name record means this variable and hides the helper function, so records
    // must be built above it.
    LanguageString record;
    while (expected.position() < whole) {
        auto want = LanguageString::read_options(expected, Endian::Little);
        ASSERT_THAT(want, IsOk());
        ASSERT_THAT(LanguageString::read_into(reused, Endian::Little, record), IsOk());
        EXPECT_EQ(record, *want);
        EXPECT_EQ(reused.position(), expected.position());
    }
    auto cut = LanguageString::read_into(reused, Endian::Little, record);
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error().display(), "failed to fill whole buffer");
    // The rewind goes to the start of the failed record and not to the start of the input.
    EXPECT_EQ(reused.position(), whole);
}

TEST(LanguageString, BigEndianIsRefusedWithoutConsuming) {
    // The second record is passed as trailing bytes of the first and begins at 4 + 1 + 2 = 7, the
    // offset the second error message must report.
    const Bytes in = record({0x02}, {'o', 'k'}, record({0x00}, {}));
    SliceReader r(in);
    auto be = binread::read_be<LanguageString>(r);
    ASSERT_FALSE(be.has_value());
    EXPECT_EQ(be.error().display(), "LanguageString is little-endian only at 0x0");
    EXPECT_EQ(r.position(), 0u);

    // Reading little-endian from the same reader proves that the refusal left it usable.
    ASSERT_TRUE(binread::read_le<LanguageString>(r).has_value());
    ASSERT_EQ(r.position(), 7u);
    auto second = binread::read_with<LanguageString>(r, Endian::Big);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().display(), "LanguageString is little-endian only at 0x7");
    EXPECT_EQ(r.position(), 7u);
}

// The encoder picks the shortest packed length at each form's boundary, and
// the reader takes back exactly what it wrote.
TEST(LanguageString, EncoderRoundTripsAtThePackedLengthBoundaries) {
    // Each pair of neighbours straddles a switch of form: 0x7F fits one byte and 0x80 needs two,
    // 0x3FFF fits two and 0x4000 needs four. The last length, 0x10302, has different nonzero
    // halves, so swapping them would not survive the round trip.
    const struct {
        std::size_t length;
        std::size_t packed_size;
    } cases[] = {{0, 1}, {0x7F, 1}, {0x80, 2}, {0x3FFF, 2}, {0x4000, 4}, {0x10302, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        const Bytes text(c.length, 'a');
        // This overload takes the text as raw bytes; a run of a's contains no mark, so it reads
        // back as windows-1252.
        const Bytes bytes = kestrune_dat::encode_language_string(0x31000010, text);
        ASSERT_EQ(bytes.size(), 4 + c.packed_size + c.length);
        SliceReader r(bytes);
        auto s = binread::read_le<LanguageString>(r);
        ASSERT_THAT(s, IsOk());
        EXPECT_EQ(s->id, 0x31000010u);
        EXPECT_EQ(s->text, std::string(c.length, 'a'));
        EXPECT_EQ(r.position(), bytes.size());
    }
}

}  // namespace

namespace {

using kestrune_dat::LanguageStringEncodeError;
using text_encoding::Encoding;

// Each encoding writes its mark, the shortest packed length and a text the
// reader gives back exactly, astral characters and a leading U+FEFF included.
TEST(LanguageStringEncoder, EveryEncodingReadsBackExactly) {
    const std::string long_text(0x4000, 'x');
    const struct {
        Encoding encoding;
        std::string text;
        Bytes expected_prefix;  // packed length and mark
    } cases[] = {
        {Encoding::Windows1252, "caf\xC3\xA9 \xE2\x82\xAC", {0x06}},
        {Encoding::Windows1252, "\xC2\x81", {0x01, 0x81}},  // an undefined byte comes back as its C1 control
        {Encoding::Utf8, "\xF0\x9F\x97\xA1 \xEF\xBB\xBFx", {0x0C, 0xEF, 0xBB, 0xBF}},
        {Encoding::Utf16Le, "H\xF0\x9F\x90\x89", {0x08, 0xFF, 0xFE, 'H', 0x00, 0x3D, 0xD8}},
        {Encoding::Utf16Be, "Hi", {0x06, 0xFE, 0xFF, 0x00, 'H'}},
        {Encoding::Utf8, "", {0x03, 0xEF, 0xBB, 0xBF}},
        {Encoding::Windows1252, long_text, {0xC0, 0x00, 0x00, 0x40}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(text_encoding::name(c.encoding));
        const LanguageString s{0x31000010, c.text};
        auto bytes = kestrune_dat::encode_language_string(s, c.encoding);
        ASSERT_TRUE(bytes.has_value()) << bytes.error().display();
        // Stops the test before the iterator arithmetic below could run past the end of a record
        // that came out too short.
        ASSERT_GE(bytes->size(), 4 + c.expected_prefix.size());
        // Skips the four id bytes, so the comparison starts at the packed length.
        EXPECT_EQ(Bytes(bytes->begin() + 4, bytes->begin() + 4 + static_cast<std::ptrdiff_t>(c.expected_prefix.size())),
                  c.expected_prefix);
        auto back = LanguageString::parse(*bytes);
        ASSERT_THAT(back, IsOk());
        EXPECT_EQ(*back, s);
    }
}

// What cannot be stored fails with where and why, never with bytes that read
// back as another text.
TEST(LanguageStringEncoder, RefusesWhatCannotReadBack) {
    using Kind = LanguageStringEncodeError::Kind;
    const struct {
        Encoding encoding;
        std::string text;
        Kind kind;
        std::size_t offset;
        char32_t character;
        std::string_view display;
    } cases[] = {
        {Encoding::Windows1252, "ab\xCE\xBB", Kind::Unrepresentable, 2, 0x03BB,
         "windows-1252 has no U+03BB (at byte 2)"},
        {Encoding::Windows1252, "\xF0\x9F\x97\xA1", Kind::Unrepresentable, 0, 0x1F5E1,
         "windows-1252 has no U+1F5E1 (at byte 0)"},
        {Encoding::Utf8, "ok\xFF", Kind::InvalidUtf8, 2, 0, "the text is not valid UTF-8 (at byte 2)"},
        {Encoding::Utf16Le, "\xED\xA0\x80", Kind::InvalidUtf8, 0, 0, "the text is not valid UTF-8 (at byte 0)"},
        {Encoding::Windows1252, "\xC3\xBF\xC3\xBE rest", Kind::ReadsAsMark, 0, 0,
         "in windows-1252 the text would begin like a byte-order mark"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.display);
        auto bytes = kestrune_dat::encode_language_string(LanguageString{1, c.text}, c.encoding);
        ASSERT_FALSE(bytes.has_value());
        EXPECT_EQ(bytes.error().kind, c.kind);
        EXPECT_EQ(bytes.error().offset, c.offset);
        EXPECT_EQ(bytes.error().character, c.character);
        EXPECT_EQ(bytes.error().display(), c.display);
    }
}

}  // namespace
