// UTF-8: well-formed text is checked with vectors and copied whole; each
// maximal ill-formed subpart becomes U+FFFD.
#include "decode_common.hpp"

namespace text_encoding::detail {
namespace {

using kestrune::utf8_sequence;

// ASCII runs are copied in blocks; each stretch that is not ASCII is handed
// to step(p, n, i, d, o), which decodes at least the byte at i, advancing i
// and o. The output is at most three times the input; step may store four
// bytes where it means fewer, hence the slack.
template <typename Step>
void decode_ascii_based(std::span<const std::uint8_t> in, std::string& out, Step step) {
    const std::uint8_t* p = in.data();
    const std::size_t n = in.size();
    append_with(out, 3 * n + 4, [&](char* d) {
        std::size_t i = 0;
        std::size_t o = 0;
        while (i < n) {
            const std::size_t run = copy_ascii_run(p + i, n - i, d + o);
            i += run;
            o += run;
            if (i < n) step(p, n, i, d, o);
        }
        return o;
    });
}

#if defined(__x86_64__)
// UTF-8 validation 32 bytes a step: each byte is classified by three table
// look-ups (the high and low nibbles of the byte before it and its own high
// nibble), whose AND is nonzero exactly where a two-byte pattern is wrong;
// the bytes two and three after a three- or four-byte lead must be
// continuations.
constexpr std::uint8_t kTooShort = 1 << 0;
constexpr std::uint8_t kTooLong = 1 << 1;
constexpr std::uint8_t kOverlong3 = 1 << 2;
constexpr std::uint8_t kTooLarge = 1 << 3;
constexpr std::uint8_t kSurrogate = 1 << 4;
constexpr std::uint8_t kOverlong2 = 1 << 5;
constexpr std::uint8_t kTooLarge1000 = 1 << 6;
constexpr std::uint8_t kOverlong4 = 1 << 6;
constexpr std::uint8_t kTwoConts = 1 << 7;
constexpr std::uint8_t kCarry = kTooShort | kTooLong | kTwoConts;
constexpr std::uint8_t kBig = kCarry | kTooLarge | kTooLarge1000;
constexpr std::uint8_t kCont = kTooLong | kOverlong2 | kTwoConts;

// By the high nibble of the first byte.
alignas(16) constexpr std::uint8_t kByte1High[16] = {
    kTooLong,
    kTooLong,
    kTooLong,
    kTooLong,
    kTooLong,
    kTooLong,
    kTooLong,
    kTooLong,  // ASCII
    kTwoConts,
    kTwoConts,
    kTwoConts,
    kTwoConts,                                           // continuation
    kTooShort | kOverlong2,                              // C0-CF
    kTooShort,                                           // D0-DF
    kTooShort | kOverlong3 | kSurrogate,                 // E0-EF
    kTooShort | kTooLarge | kTooLarge1000 | kOverlong4,  // F0-FF
};
// By the low nibble of the first byte.
alignas(16) constexpr std::uint8_t kByte1Low[16] = {
    kCarry | kOverlong3 | kOverlong2 | kOverlong4,
    kCarry | kOverlong2,
    kCarry,
    kCarry,
    kCarry | kTooLarge,
    kBig,
    kBig,
    kBig,
    kBig,
    kBig,
    kBig,
    kBig,
    kBig,
    kBig | kSurrogate,
    kBig,
    kBig,
};
// By the high nibble of the second byte.
alignas(16) constexpr std::uint8_t kByte2High[16] = {
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kCont | kOverlong3 | kTooLarge1000 | kOverlong4,  // 80-8F
    kCont | kOverlong3 | kTooLarge,                   // 90-9F
    kCont | kSurrogate | kTooLarge,                   // A0-AF
    kCont | kSurrogate | kTooLarge,                   // B0-BF
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
};

struct Utf8Check {
    __m256i prev;
    __m256i error;
};

KESTRUNE_AVX2 inline __m256i table16(const std::uint8_t* t) noexcept {
    return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(t)));
}

KESTRUNE_AVX2 inline void utf8_check_step(Utf8Check& c, __m256i in) noexcept {
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    const __m256i carried = _mm256_permute2x128_si256(c.prev, in, 0x21);
    const __m256i prev1 = _mm256_alignr_epi8(in, carried, 15);
    const __m256i prev2 = _mm256_alignr_epi8(in, carried, 14);
    const __m256i prev3 = _mm256_alignr_epi8(in, carried, 13);
    const __m256i b1h = _mm256_shuffle_epi8(table16(kByte1High), _mm256_and_si256(_mm256_srli_epi16(prev1, 4), nibble));
    const __m256i b1l = _mm256_shuffle_epi8(table16(kByte1Low), _mm256_and_si256(prev1, nibble));
    const __m256i b2h = _mm256_shuffle_epi8(table16(kByte2High), _mm256_and_si256(_mm256_srli_epi16(in, 4), nibble));
    const __m256i special = _mm256_and_si256(_mm256_and_si256(b1h, b1l), b2h);
    const __m256i must23 = _mm256_or_si256(_mm256_subs_epu8(prev2, _mm256_set1_epi8(static_cast<char>(0xE0 - 0x80))),
                                           _mm256_subs_epu8(prev3, _mm256_set1_epi8(static_cast<char>(0xF0 - 0x80))));
    const __m256i must23_80 = _mm256_and_si256(must23, _mm256_set1_epi8(static_cast<char>(0x80)));
    c.error = _mm256_or_si256(c.error, _mm256_xor_si256(must23_80, special));
    c.prev = in;
}

// Whether [p, p + n) is well-formed UTF-8. The last block is padded with
// zeros (at least one), as if ASCII came next, so a sequence cut short at
// the end fails.
KESTRUNE_AVX2 bool utf8_valid_avx2(const std::uint8_t* p, std::size_t n) noexcept {
    Utf8Check c{_mm256_setzero_si256(), _mm256_setzero_si256()};
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
        // An ASCII block after an ASCII block changes nothing.
        if (_mm256_movemask_epi8(_mm256_or_si256(in, c.prev)) == 0) {
            c.prev = in;
            continue;
        }
        utf8_check_step(c, in);
    }
    alignas(32) std::uint8_t tail[32] = {};
    std::memcpy(tail, p + i, n - i);
    utf8_check_step(c, _mm256_load_si256(reinterpret_cast<const __m256i*>(tail)));
    return _mm256_testz_si256(c.error, c.error) != 0;
}
#endif

#if defined(__x86_64__)
KESTRUNE_AVX512_BEGIN
struct Utf8Check512 {
    __m512i prev;
    __m512i error;
};

KESTRUNE_AVX512 inline __m512i table16x4(const std::uint8_t* t) noexcept {
    return _mm512_broadcast_i32x4(_mm_load_si128(reinterpret_cast<const __m128i*>(t)));
}

// utf8_check_step over 64 bytes.
KESTRUNE_AVX512 inline void utf8_check_step(Utf8Check512& c, __m512i in) noexcept {
    const __m512i nibble = _mm512_set1_epi8(0x0F);
    // The 16 bytes before each 16-byte lane of in.
    const __m512i carried = _mm512_alignr_epi64(in, c.prev, 6);
    const __m512i prev1 = _mm512_alignr_epi8(in, carried, 15);
    const __m512i prev2 = _mm512_alignr_epi8(in, carried, 14);
    const __m512i prev3 = _mm512_alignr_epi8(in, carried, 13);
    const __m512i b1h =
        _mm512_shuffle_epi8(table16x4(kByte1High), _mm512_and_si512(_mm512_srli_epi16(prev1, 4), nibble));
    const __m512i b1l = _mm512_shuffle_epi8(table16x4(kByte1Low), _mm512_and_si512(prev1, nibble));
    const __m512i b2h = _mm512_shuffle_epi8(table16x4(kByte2High), _mm512_and_si512(_mm512_srli_epi16(in, 4), nibble));
    const __m512i special = _mm512_and_si512(_mm512_and_si512(b1h, b1l), b2h);
    const __m512i must23 = _mm512_or_si512(_mm512_subs_epu8(prev2, _mm512_set1_epi8(static_cast<char>(0xE0 - 0x80))),
                                           _mm512_subs_epu8(prev3, _mm512_set1_epi8(static_cast<char>(0xF0 - 0x80))));
    const __m512i must23_80 = _mm512_and_si512(must23, _mm512_set1_epi8(static_cast<char>(0x80)));
    c.error = _mm512_or_si512(c.error, _mm512_xor_si512(must23_80, special));
    c.prev = in;
}

// utf8_valid_avx2 64 bytes a step; the last bytes by a masked load, the
// zeros after them reading as ASCII.
KESTRUNE_AVX512 bool utf8_valid_avx512(const std::uint8_t* p, std::size_t n) noexcept {
    Utf8Check512 c{_mm512_setzero_si512(), _mm512_setzero_si512()};
    std::size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        const __m512i in = _mm512_loadu_si512(p + i);
        if (_mm512_movepi8_mask(_mm512_or_si512(in, c.prev)) == 0) {
            c.prev = in;
            continue;
        }
        utf8_check_step(c, in);
    }
    utf8_check_step(c, _mm512_maskz_loadu_epi8(_bzhi_u64(~std::uint64_t{0}, static_cast<unsigned>(n - i)), p + i));
    return _mm512_test_epi8_mask(c.error, c.error) == 0;
}
KESTRUNE_AVX512_END
#endif

}  // namespace

// Well-formed input is copied as it stands; each maximal ill-formed subpart
// becomes one U+FFFD (3 bytes).
void decode_utf8(std::span<const std::uint8_t> in, std::string& out) {
#if defined(__x86_64__)
    // Most texts are well-formed: one vector check, then one copy.
    if (in.size() >= 16 && (g_use_avx512 ? utf8_valid_avx512(in.data(), in.size())
                                         : g_use_avx2 && utf8_valid_avx2(in.data(), in.size()))) {
        out.append(reinterpret_cast<const char*>(in.data()), in.size());
        return;
    }
#endif
    decode_ascii_based(in, out, [](const std::uint8_t* p, std::size_t n, std::size_t& i, char* d, std::size_t& o) {
        do {
            // The common well-formed two- and three-byte forms are checked
            // here; the rest (E0, ED, four bytes, errors) by the full rules.
            const std::uint8_t b = p[i];
            if (b >= 0xC2 && b <= 0xDF && i + 1 < n && (p[i + 1] & 0xC0) == 0x80) {
                std::memcpy(d + o, p + i, 2);
                i += 2;
                o += 2;
                continue;
            }
            if (b >= 0xE1 && b <= 0xEF && b != 0xED && i + 2 < n && (p[i + 1] & 0xC0) == 0x80 &&
                (p[i + 2] & 0xC0) == 0x80) {
                std::memcpy(d + o, p + i, 3);
                i += 3;
                o += 3;
                continue;
            }
            const std::ptrdiff_t len = utf8_sequence(p + i, n - i);
            if (len > 0) {
                for (std::ptrdiff_t k = 0; k < len; ++k) d[o++] = static_cast<char>(p[i++]);
            } else {
                o += put_utf8(d + o, kReplacement);
                i += static_cast<std::size_t>(-len);  // the byte that broke it starts afresh
            }
        } while (i < n && p[i] >= 0x80);
    });
}

}  // namespace text_encoding::detail
