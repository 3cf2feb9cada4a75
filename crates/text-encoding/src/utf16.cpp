// UTF-16 in either byte order: blocks of units with SSE2, AVX2 or AVX-512,
// surrogates and the last units one at a time.
#include "decode_common.hpp"

namespace text_encoding::detail {
namespace {

// One UTF-16 code unit from two bytes.
template <bool BigEndian>
char32_t load_unit(const std::uint8_t* p) noexcept {
    return BigEndian ? char32_t{p[0]} << 8 | p[1] : char32_t{p[1]} << 8 | p[0];
}

#if defined(__SSE2__)
// Eight code units at p whose encoding is all ASCII or all two-byte UTF-8
// (U+0080..U+07FF), written at d; returns the bytes written, or 0 when the
// block is mixed (the caller then decodes it unit by unit).
template <bool BigEndian>
std::size_t utf16_block(const std::uint8_t* p, char* d) noexcept {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    if constexpr (BigEndian) v = _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
    const __m128i zero = _mm_setzero_si128();
    const int ascii = _mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(v, _mm_set1_epi16(-0x80)), zero));
    if (ascii == 0xFFFF) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(d), _mm_packus_epi16(v, v));
        return 8;
    }
    const int below_800 = _mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(v, _mm_set1_epi16(-0x800)), zero));
    if (ascii == 0 && below_800 == 0xFFFF) {
        // 110xxxxx 10xxxxxx: the lead byte low in each 16-bit lane, as stored.
        const __m128i lead = _mm_or_si128(_mm_srli_epi16(v, 6), _mm_set1_epi16(0xC0));
        const __m128i trail = _mm_or_si128(_mm_and_si128(v, _mm_set1_epi16(0x3F)), _mm_set1_epi16(0x80));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_or_si128(lead, _mm_slli_epi16(trail, 8)));
        return 16;
    }
    return 0;
}
#endif

#if defined(__x86_64__)
// Eight code units at p, any mix of one-, two- and three-byte characters,
// written at d: each unit becomes its UTF-8 in a 32-bit lane, and one
// shuffle a half packs the lanes. The units before the first surrogate are
// taken (a surrogate's lane and those after it are written too, but past
// the bytes counted); the caller decodes the surrogate unit by unit. Up to
// 24 bytes, with 16-byte stores that may run 28 bytes past the bytes taken.
template <bool BigEndian>
KESTRUNE_AVX2 Converted utf16_block_avx2(const std::uint8_t* p, char* d) noexcept {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    if constexpr (BigEndian) v = _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
    if (_mm_testz_si128(v, _mm_set1_epi16(-0x80))) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(d), _mm_packus_epi16(v, v));
        return {8, 8};
    }
    const __m128i surrogate =
        _mm_cmpeq_epi16(_mm_and_si128(v, _mm_set1_epi16(-0x800)), _mm_set1_epi16(static_cast<short>(0xD800)));
    // Two mask bits a unit: the units before the first surrogate.
    const auto surrogates = static_cast<unsigned>(_mm_movemask_epi8(surrogate));
    const unsigned taken = surrogates == 0 ? 8 : static_cast<unsigned>(std::countr_zero(surrogates)) / 2;

    const __m256i cp = _mm256_cvtepu16_epi32(v);
    const __m256i low6 = _mm256_set1_epi32(0x3F);
    // 110xxxxx 10xxxxxx and 1110xxxx 10xxxxxx 10xxxxxx, first byte lowest.
    const __m256i two = _mm256_or_si256(_mm256_or_si256(_mm256_srli_epi32(cp, 6), _mm256_set1_epi32(0x80C0)),
                                        _mm256_slli_epi32(_mm256_and_si256(cp, low6), 8));
    const __m256i three =
        _mm256_or_si256(_mm256_or_si256(_mm256_srli_epi32(cp, 12), _mm256_set1_epi32(0x8080E0)),
                        _mm256_or_si256(_mm256_slli_epi32(_mm256_and_si256(_mm256_srli_epi32(cp, 6), low6), 8),
                                        _mm256_slli_epi32(_mm256_and_si256(cp, low6), 16)));
    const __m256i from_80 = _mm256_cmpgt_epi32(cp, _mm256_set1_epi32(0x7F));
    const __m256i from_800 = _mm256_cmpgt_epi32(cp, _mm256_set1_epi32(0x7FF));
    const __m256i lanes = _mm256_blendv_epi8(_mm256_blendv_epi8(cp, two, from_80), three, from_800);

    const auto m80 = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(from_80)));
    const auto m800 = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(from_800)));
    const unsigned low = (m80 & 0xF) | (m800 & 0xF) << 4;
    const unsigned high = m80 >> 4 | (m800 >> 4) << 4;
    const __m256i shuffle =
        _mm256_setr_m128i(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kUtf8Packing.shuffle[low].data())),
                          _mm_loadu_si128(reinterpret_cast<const __m128i*>(kUtf8Packing.shuffle[high].data())));
    const __m256i packed = _mm256_shuffle_epi8(lanes, shuffle);
    const std::size_t first = 4 + static_cast<std::size_t>(std::popcount(low));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm256_castsi256_si128(packed));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + first), _mm256_extracti128_si256(packed, 1));
    const unsigned kept = (1u << taken) - 1;
    return {taken, taken + static_cast<std::size_t>(std::popcount(m80 & kept) + std::popcount(m800 & kept))};
}
#endif

// Units [u, end) one at a time (a pair may take the unit at end too), each
// unit outside the surrogates stored as four bytes of which its length
// count. A lead surrogate followed by a trail makes one four-byte character;
// any other surrogate becomes U+FFFD, a lead without its trail leaving the
// next unit to be decoded afresh. Sets pending when a lead ends the input.
template <bool BigEndian>
inline void utf16_units(const std::uint8_t* p, std::size_t units, std::size_t& u, std::size_t end, char* d,
                        std::size_t& o, bool& pending) noexcept {
    while (u < end) {
        const char32_t unit = load_unit<BigEndian>(p + 2 * u);
        ++u;
        if ((unit & 0xF800) != 0xD800) {
            o += put_packed(d + o, packed_utf8(unit));
            continue;
        }
        if (unit <= 0xDBFF) {
            if (u == units) {
                pending = true;
                return;
            }
            const char32_t next = load_unit<BigEndian>(p + 2 * u);
            if (next >= 0xDC00 && next <= 0xDFFF) {
                ++u;
                o += put_utf8(d + o, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
                continue;
            }
        }
        o += put_utf8(d + o, kReplacement);
    }
}

#if defined(__x86_64__)
// The whole text through utf16_block_avx2, which this inlines; each
// surrogate it stops at, and the last units, go one at a time. Returns the
// bytes written.
template <bool BigEndian>
KESTRUNE_AVX2 std::size_t decode_utf16_avx2(const std::uint8_t* p, std::size_t units, char* d, bool& pending) noexcept {
    std::size_t u = 0;
    std::size_t o = 0;
    while (u + 8 <= units) {
        const Converted c = utf16_block_avx2<BigEndian>(p + 2 * u, d + o);
        u += c.units;
        o += c.bytes;
        if (c.units != 8) utf16_units<BigEndian>(p, units, u, u + 1, d, o, pending);
    }
    utf16_units<BigEndian>(p, units, u, units, d, o, pending);
    return o;
}
#endif

#if defined(__x86_64__)
KESTRUNE_AVX512_BEGIN
// Up to 16 units at p (lanes of them), any mix of one-, two- and three-byte
// characters, written at d: each unit's UTF-8 in a 32-bit lane, packed by
// byte compression. Takes the units before the first surrogate, which the
// caller decodes unit by unit; writes only the bytes it returns.
template <bool BigEndian>
KESTRUNE_AVX512 inline Converted utf16_block_avx512(const std::uint8_t* p, unsigned lanes, char* d) noexcept {
    __m256i v = _mm256_maskz_loadu_epi16(static_cast<__mmask16>(_bzhi_u32(0xFFFF, lanes)), p);
    if constexpr (BigEndian) v = _mm256_or_si256(_mm256_slli_epi16(v, 8), _mm256_srli_epi16(v, 8));
    const __mmask16 surrogates = _mm256_cmpeq_epi16_mask(_mm256_and_si256(v, _mm256_set1_epi16(-0x800)),
                                                         _mm256_set1_epi16(static_cast<short>(0xD800)));
    const unsigned taken = std::min(lanes, static_cast<unsigned>(std::countr_zero(static_cast<unsigned>(surrogates))));
    const __m512i cp = _mm512_cvtepu16_epi32(v);
    const __m512i low6 = _mm512_set1_epi32(0x3F);
    // 110xxxxx 10xxxxxx and 1110xxxx 10xxxxxx 10xxxxxx, first byte lowest.
    const __m512i two = _mm512_or_si512(_mm512_or_si512(_mm512_srli_epi32(cp, 6), _mm512_set1_epi32(0x80C0)),
                                        _mm512_slli_epi32(_mm512_and_si512(cp, low6), 8));
    const __m512i three =
        _mm512_or_si512(_mm512_or_si512(_mm512_srli_epi32(cp, 12), _mm512_set1_epi32(0x8080E0)),
                        _mm512_or_si512(_mm512_slli_epi32(_mm512_and_si512(_mm512_srli_epi32(cp, 6), low6), 8),
                                        _mm512_slli_epi32(_mm512_and_si512(cp, low6), 16)));
    const __mmask16 from_80 = _mm512_cmpge_epu32_mask(cp, _mm512_set1_epi32(0x80));
    const __mmask16 from_800 = _mm512_cmpge_epu32_mask(cp, _mm512_set1_epi32(0x800));
    const __m512i utf8 = _mm512_mask_blend_epi32(from_800, _mm512_mask_blend_epi32(from_80, cp, two), three);
    return {taken, pack_utf8_lanes(utf8, taken, d)};
}

// The whole text through utf16_block_avx512; each surrogate it stops at goes
// unit by unit. Returns the bytes written.
template <bool BigEndian>
KESTRUNE_AVX512 std::size_t decode_utf16_avx512(const std::uint8_t* p, std::size_t units, char* d,
                                                bool& pending) noexcept {
    std::size_t u = 0;
    std::size_t o = 0;
    while (u < units && !pending) {
        const auto lanes = static_cast<unsigned>(std::min<std::size_t>(units - u, 16));
        const Converted c = utf16_block_avx512<BigEndian>(p + 2 * u, lanes, d + o);
        u += c.units;
        o += c.bytes;
        if (c.units != lanes) utf16_units<BigEndian>(p, units, u, u + 1, d, o, pending);
    }
    return o;
}
KESTRUNE_AVX512_END
#endif

}  // namespace

// With AVX-512 or AVX2, decode_utf16_avx512 or decode_utf16_avx2; else blocks of eight units that are all
// ASCII or all two-byte go through utf16_block and the rest unit by unit.
// A pending lead and an odd final byte together make one error.
template <bool BigEndian>
void decode_utf16(std::span<const std::uint8_t> in, std::string& out) {
    const std::uint8_t* p = in.data();
    const std::size_t units = in.size() / 2;
    // Three bytes a unit at most, then a final U+FFFD, then the slack of a
    // four-byte store (which also covers a block's last 16-byte store).
    append_with(out, 3 * units + 3 + 4, [&](char* d) {
        std::size_t o = 0;
        bool pending = false;  // a lead surrogate ended the input
#if defined(__x86_64__)
        if (g_use_avx512) {
            o = decode_utf16_avx512<BigEndian>(p, units, d, pending);
        } else if (g_use_avx2) {
            o = decode_utf16_avx2<BigEndian>(p, units, d, pending);
        } else
#endif
        {
            std::size_t u = 0;
            while (u < units) {
                std::size_t block_end = units;
#if defined(__SSE2__)
                if (u + 8 <= units) {
                    const std::size_t w = utf16_block<BigEndian>(p + 2 * u, d + o);
                    if (w != 0) {
                        u += 8;
                        o += w;
                        continue;
                    }
                    block_end = u + 8;
                }
#endif
                utf16_units<BigEndian>(p, units, u, block_end, d, o, pending);
                if (pending) break;
            }
        }
        if (pending || in.size() % 2 != 0) o += put_utf8(d + o, kReplacement);
        return o;
    });
}

template void decode_utf16<false>(std::span<const std::uint8_t>, std::string&);
template void decode_utf16<true>(std::span<const std::uint8_t>, std::string&);

}  // namespace text_encoding::detail
