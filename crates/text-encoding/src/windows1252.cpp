// windows-1252: one table, or the AVX2 and AVX-512 paths beside it.
#include "decode_common.hpp"

namespace text_encoding::detail {
namespace {

#if defined(__x86_64__)
// The UTF-8 bytes of windows-1252 0x80..0x9F, byte k of each in table k (zero
// where the character is shorter), split by bit 4 of the byte for pshufb.
struct Windows1252C1Bytes {
    std::array<std::array<std::uint8_t, 32>, 3> byte{};
};
constexpr Windows1252C1Bytes kWindows1252C1 = [] {
    Windows1252C1Bytes t;
    for (std::size_t k = 0; k < 32; ++k) {
        const std::uint32_t w = kWindows1252Packed[k];
        for (std::size_t b = 0; b < 3; ++b) {
            t.byte[b][k] = b < (w >> 24) ? static_cast<std::uint8_t>(w >> (8 * b)) : 0;
        }
    }
    return t;
}();

// pshufb indexes that, loaded at k, move bytes k..15 of a vector to its
// start and zero the rest.
constexpr std::array<std::uint8_t, 32> kSlideDown = [] {
    std::array<std::uint8_t, 32> t{};
    for (std::size_t k = 0; k < 32; ++k) t[k] = k < 16 ? static_cast<std::uint8_t>(k) : 0x80;
    return t;
}();

// 32 bytes at a time: each byte's UTF-8 is built in three byte planes
// (0x80..0x9F from tables, 0xA0..0xFF as 0xC2/0xC3 and a trail), interleaved
// into 32-bit lanes and packed four characters a shuffle, as the UTF-16 blocks
// are. No branch depends on where the non-ASCII bytes fall. The last bytes
// are padded with NULs to a block, whose one-byte characters come last and
// are taken off again. Returns the bytes written; stores may run 44 bytes
// past them.
KESTRUNE_AVX2 std::size_t windows1252_avx2(const std::uint8_t* p, std::size_t n, char* d) noexcept {
    __m256i c1_0[2], c1_1[2], c1_2[2];
    for (std::size_t half = 0; half < 2; ++half) {
        const auto row = [&](std::size_t b) {
            return reinterpret_cast<const __m128i*>(kWindows1252C1.byte[b].data() + 16 * half);
        };
        c1_0[half] = _mm256_broadcastsi128_si256(_mm_loadu_si128(row(0)));
        c1_1[half] = _mm256_broadcastsi128_si256(_mm_loadu_si128(row(1)));
        c1_2[half] = _mm256_broadcastsi128_si256(_mm_loadu_si128(row(2)));
    }
    std::size_t o = 0;
    const auto block = [&](const __m256i x) KESTRUNE_AVX2 {
        const auto high = static_cast<std::uint32_t>(_mm256_movemask_epi8(x));
        const __m256i nibble = _mm256_and_si256(x, _mm256_set1_epi8(0x0F));
        const __m256i bit4 = _mm256_slli_epi16(x, 3);  // bit 4 of each byte into its bit 7
        const auto lookup = [&](const __m256i(&t)[2]) KESTRUNE_AVX2 {
            return _mm256_blendv_epi8(_mm256_shuffle_epi8(t[0], nibble), _mm256_shuffle_epi8(t[1], nibble), bit4);
        };
        // Signed: 0x80..0x9F are the bytes below -0x60.
        const __m256i c1 = _mm256_cmpgt_epi8(_mm256_set1_epi8(-0x60), x);
        const __m256i latin_lead = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(x, 6), _mm256_set1_epi8(0x03)),
                                                   _mm256_set1_epi8(static_cast<char>(0xC0)));
        const __m256i latin_trail =
            _mm256_or_si256(_mm256_and_si256(x, _mm256_set1_epi8(0x3F)), _mm256_set1_epi8(static_cast<char>(0x80)));
        const __m256i b0 = _mm256_blendv_epi8(_mm256_blendv_epi8(x, latin_lead, x), lookup(c1_0), c1);
        const __m256i b1 = _mm256_blendv_epi8(latin_trail, lookup(c1_1), c1);
        const __m256i b2 = _mm256_and_si256(lookup(c1_2), c1);
        // A third byte is a continuation byte: its top bit marks the three-byte characters.
        const auto three = static_cast<std::uint32_t>(_mm256_movemask_epi8(b2));

        // Unpacking works within 16-byte halves: lanes[k] holds characters
        // 4k..4k+3 in its low half and 16+4k..16+4k+3 in its high half.
        const __m256i zero = _mm256_setzero_si256();
        const __m256i pairs_lo = _mm256_unpacklo_epi8(b0, b1), pairs_hi = _mm256_unpackhi_epi8(b0, b1);
        const __m256i third_lo = _mm256_unpacklo_epi8(b2, zero), third_hi = _mm256_unpackhi_epi8(b2, zero);
        const __m256i lanes[4] = {
            _mm256_unpacklo_epi16(pairs_lo, third_lo),
            _mm256_unpackhi_epi16(pairs_lo, third_lo),
            _mm256_unpacklo_epi16(pairs_hi, third_hi),
            _mm256_unpackhi_epi16(pairs_hi, third_hi),
        };
        // Where each group of four starts: counted from the masks, so that the
        // stores do not wait on one another.
        const std::uint64_t both = high | std::uint64_t{three} << 32;
        const auto before = [&](unsigned chars) KESTRUNE_AVX2 {
            const std::uint64_t mask = (std::uint64_t{1} << chars) - 1;
            return chars + static_cast<std::size_t>(std::popcount(both & (mask | mask << 32)));
        };
        const auto shuffle = [&](unsigned group) KESTRUNE_AVX2 {
            const unsigned pattern = (both >> (4 * group) & 0xF) | (both >> (28 + 4 * group) & 0xF0);
            return _mm_loadu_si128(reinterpret_cast<const __m128i*>(kUtf8Packing.shuffle[pattern].data()));
        };
        __m256i packed[4];
        for (unsigned k = 0; k < 4; ++k) {
            packed[k] = _mm256_shuffle_epi8(lanes[k], _mm256_setr_m128i(shuffle(k), shuffle(k + 4)));
        }
        // In character order: each store runs past its group into the next
        // one's room, which the next store then overwrites.
        for (unsigned k = 0; k < 4; ++k) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + o + before(4 * k)), _mm256_castsi256_si128(packed[k]));
        }
        for (unsigned k = 0; k < 4; ++k) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + o + before(16 + 4 * k)),
                             _mm256_extracti128_si256(packed[k], 1));
        }
        o += before(32);
    };

    std::size_t i = 0;
    while (i + 32 <= n) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
        if (_mm256_movemask_epi8(x) == 0) {
            // ASCII: the whole stretch in one go, however long. Where it ends
            // non-ASCII is likely sparse: a table step a byte costs less than
            // a block there.
            const std::size_t run = copy_ascii_run(p + i, n - i, d + o);
            i += run;
            o += run;
            for (; i < n && p[i] >= 0x80; ++i) o += put_packed(d + o, kWindows1252Packed[p[i] - 0x80]);
            continue;
        }
        block(x);
        i += 32;
    }
    if (i == n) return o;
    // The bytes left first, NULs after them. Loads stay inside the text and
    // are shifted down rather than copied through memory, whose narrow
    // stores a wide load would wait for.
    const std::size_t left = n - i;
    const auto slide = [](const std::uint8_t* last16, std::size_t keep) KESTRUNE_AVX2 {
        const __m128i shift = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kSlideDown.data() + (16 - keep)));
        return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(last16)), shift);
    };
    __m256i x;
    if (left >= 16) {
        x = _mm256_setr_m128i(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), slide(p + n - 16, left - 16));
    } else if (n >= 16) {
        x = _mm256_zextsi128_si256(slide(p + n - 16, left));
    } else {
        alignas(32) std::uint8_t last[32] = {};
        std::memcpy(last, p + i, left);
        x = _mm256_load_si256(reinterpret_cast<const __m256i*>(last));
    }
    if (_mm256_movemask_epi8(x) == 0) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + o), x);  // ends of texts are often plain
        return o + left;
    }
    block(x);
    return o - (32 - left);
}
#endif

#if defined(__x86_64__)
KESTRUNE_AVX512_BEGIN
// 16 bytes a step: each byte's UTF-8 in a 32-bit lane (0x80..0x9F from a
// 32-entry table by one permute), then packed by byte compression. A stretch
// of 32 ASCII bytes goes to the ASCII run copy. Writes only the bytes it
// returns.
alignas(64) constexpr std::array<std::uint32_t, 32> kWindows1252C1Utf8 = [] {
    std::array<std::uint32_t, 32> t{};
    for (std::size_t k = 0; k < 32; ++k) t[k] = kWindows1252Packed[k] & 0xFFFFFF;
    return t;
}();

KESTRUNE_AVX512 std::size_t windows1252_avx512(const std::uint8_t* p, std::size_t n, char* d) noexcept {
    const __m512i c1_low = _mm512_load_si512(kWindows1252C1Utf8.data());
    const __m512i c1_high = _mm512_load_si512(kWindows1252C1Utf8.data() + 16);
    const auto block = [&](__m128i bytes, unsigned lanes, char* at) KESTRUNE_AVX512 {
        const __m512i x = _mm512_cvtepu8_epi32(bytes);
        const __mmask16 ascii = _mm512_cmplt_epu32_mask(x, _mm512_set1_epi32(0x80));
        const __mmask16 c1_range = _mm512_cmplt_epu32_mask(x, _mm512_set1_epi32(0xA0));
        // 0xA0..0xFF: 0xC2 or 0xC3, then 10xxxxxx.
        const __m512i latin = _mm512_or_si512(_mm512_or_si512(_mm512_srli_epi32(x, 6), _mm512_set1_epi32(0x80C0)),
                                              _mm512_slli_epi32(_mm512_and_si512(x, _mm512_set1_epi32(0x3F)), 8));
        const __m512i table = _mm512_permutex2var_epi32(c1_low, x, c1_high);  // by the low five bits
        const __m512i utf8 = _mm512_mask_blend_epi32(ascii, _mm512_mask_blend_epi32(c1_range, latin, table), x);
        return pack_utf8_lanes(utf8, lanes, at);
    };
    std::size_t i = 0, o = 0;
    while (i + 32 <= n) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
        if (_mm256_movemask_epi8(x) == 0) {
            const std::size_t run = copy_ascii_run(p + i, n - i, d + o);
            i += run;
            o += run;
            continue;
        }
        o += block(_mm256_castsi256_si128(x), 16, d + o);
        o += block(_mm256_extracti128_si256(x, 1), 16, d + o);
        i += 32;
    }
    // The last bytes by masked loads, which read nothing past the text.
    for (; i < n; i += 16) {
        const auto left = static_cast<unsigned>(std::min<std::size_t>(n - i, 16));
        o += block(_mm_maskz_loadu_epi8(static_cast<__mmask16>(_bzhi_u32(0xFFFF, left)), p + i), left, d + o);
    }
    return o;
}
KESTRUNE_AVX512_END
#endif

}  // namespace

// Every byte above 0x7F takes two or three bytes of UTF-8, from one table;
// with AVX-512 or AVX2, windows1252_avx512 or windows1252_avx2 takes the
// whole text instead.
void decode_windows1252(std::span<const std::uint8_t> in, std::string& out) {
    const std::uint8_t* p = in.data();
    const std::size_t n = in.size();
    // Three bytes a byte at most, and the block stores' slack.
    append_with(out, 3 * n + 48, [&](char* d) {
#if defined(__x86_64__)
        if (g_use_avx512) return windows1252_avx512(p, n, d);
        if (g_use_avx2) return windows1252_avx2(p, n, d);
#endif
        std::size_t i = 0;
        std::size_t o = 0;
        while (i < n) {
            const std::size_t run = copy_ascii_run(p + i, n - i, d + o);
            i += run;
            o += run;
            for (; i < n && p[i] >= 0x80; ++i) o += put_packed(d + o, kWindows1252Packed[p[i] - 0x80]);
        }
        return o;
    });
}

}  // namespace text_encoding::detail
