/*
 * Feeds hand-written token streams to decompress_lrs and compares what comes back. A stream starts
 * with a four-byte little-endian declared size; then each flag byte, read from its high bit down,
 * marks up to eight tokens as literal bytes (0) or two-byte back-references (1). Cut or impossible
 * input is no error here: decoding stops and returns what it has so far.
 */
#include <kestrune_dat/lrs.hpp>

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

namespace kestrune_dat {
namespace {

// The declared size is independent of the stream, so a case can promise more or fewer bytes than
// its tokens produce.
std::vector<std::uint8_t> payload(std::uint32_t declared, const std::vector<std::uint8_t>& stream) {
    std::vector<std::uint8_t> out;
    out.reserve(4 + stream.size());
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(declared >> shift));
    for (std::uint8_t b : stream) out.push_back(b);
    return out;
}

std::string text(std::span<const std::uint8_t> v) { return {v.begin(), v.end()}; }

TEST(Decompress, TokenStreams) {
    // A reference's offset is its first byte plus the high four bits of the second times 256; its
    // length is the low four bits plus 2. In the last row 0x08, 0x02 means offset 8, length 4:
    // after eight letters it copies "abcd", and z follows as a literal.
    const struct {
        const char* name;
        std::vector<std::uint8_t> input;
        std::string expected;
    } cases[] = {
        {"stops at the declared size", payload(5, {0x00, 'a', 'b', 'c', 'd', 'e', 'f', 'g'}), "abcde"},
        {"offset 1 repeats the last byte", payload(6, {0x40, 'a', 0x01, 0x03}), "aaaaaa"},
        {"overlapping reference", payload(9, {0x20, 'a', 'b', 0x02, 0x05}), "ababababa"},
        {"end marker", payload(10, {0x40, 'a', 0x00, 0x00, 'z'}), "a"},
        {"offset beyond the output copies the first byte", payload(4, {0x40, 'x', 0x05, 0x01}), "xxxx"},
        {"input ends after a length-17 reference", payload(20, {0x40, 'a', 0x01, 0x0F}), std::string(18, 'a')},
        {"input ends at a token boundary", payload(9, {0x00, 'a', 'b', 'c'}), "abc"},
        {"shorter than 4 bytes is returned unchanged", {1, 2, 3}, "\x01\x02\x03"},
        {"empty input", {}, ""},
        {"declared size 0", payload(0, {0x00, 'a', 'b'}), ""},
        {"nothing after the size", payload(100, {}), ""},
        {"flag byte is the last byte", payload(9, {0x00, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 0x00}), "abcdefgh"},
        {"one byte of a reference", payload(9, {0x40, 'a', 0x01}), "a"},
        {"reference before any output", payload(9, {0x80, 0x01, 0x01, 'a'}), ""},
        {"second flag byte", payload(13, {0x00, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 0x80, 0x08, 0x02, 'z'}),
         "abcdefghabcdz"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text(decompress_lrs(c.input)), c.expected) << c.name;
    }
}

TEST(Decompress, TwelveBitOffsetReachesBack4095) {
    // 4095 literals 0..4094 (mod 256), then a reference to the very first byte.
    std::vector<std::uint8_t> stream;
    std::string expected;
    for (int k = 0; k < 4095; ++k) {
        // The group starting at 4088 has only seven literals left, so its flag is 0x01 and the
        // eighth token is the reference.
        if (k % 8 == 0) stream.push_back(k + 8 <= 4095 ? 0x00 : 0x01);
        stream.push_back(static_cast<std::uint8_t>(k));
        expected.push_back(static_cast<char>(k));
    }
    // 4095 = 8 * 511 + 7: the last flag byte's low bit is the reference.
    stream.push_back(0xFF);  // lo
    stream.push_back(0xF0);  // hi: offset 0xFFF, length 2
    // Offset 4095 equals the output length, so the copy starts at index 0; two more bytes make the
    // declared 4097.
    expected += expected.substr(0, 2);
    EXPECT_EQ(text(decompress_lrs(payload(4097, stream))), expected);
}

// A far reference with room to spare takes the bulk copy; its last byte comes
// from before the destination, not from an index that wrapped around.
TEST(Decompress, FarReferenceWithRoomToSpare) {
    std::vector<std::uint8_t> stream;
    std::string expected;
    for (int k = 0; k < 40; ++k) {
        if (k % 8 == 0) stream.push_back(0x00);
        stream.push_back(static_cast<std::uint8_t>('A' + k));
        expected.push_back(static_cast<char>('A' + k));
    }
    stream.insert(stream.end(), {0x80, 20, 0x0F});  // offset 20, length 17
    expected += expected.substr(20, 17);
    // 40 literals and 17 copied bytes give 57 of the declared 100, so the end of the input stops
    // decoding.
    EXPECT_EQ(text(decompress_lrs(payload(100, stream))), expected);
}

// One literal and a length-17 reference give 18 bytes. The capacity limit shows that memory isn't
// reserved from the declared size, which is close to 4 GiB here.
TEST(Decompress, HugeDeclaredSizeCostsNoMemory) {
    const auto out = decompress_lrs(payload(0xFFFFFFFF, {0x40, 'a', 0x01, 0x0F}));
    EXPECT_EQ(out.size(), 18u);
    EXPECT_LE(out.capacity(), 64u);
}

}  // namespace
}  // namespace kestrune_dat
