#include <text_encoding/decode.hpp>

#include "vector_paths.hpp"

#include <kestrune/utf8.hpp>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace text_encoding {
namespace {

using kestrune::utf8_scalar;
using kestrune::utf8_sequence;

constexpr char32_t kReplacement = 0xFFFD;

// windows-1252 bytes 0x80..0x9F; the five bytes the index leaves undefined map
// to the C1 control of the same value.
constexpr std::array<char16_t, 32> kWindows1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

std::uint64_t load64(const std::uint8_t* p) noexcept {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);  // only tested for high bits: byte order is irrelevant
    return v;
}

constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

#if defined(__x86_64__)
// Code for processors with AVX2, chosen at run time; every one of them has
// POPCNT, which the masks' counting needs to be one instruction.
#define KESTRUNE_AVX2 __attribute__((target("avx2,popcnt")))

// copy_ascii_run with 32-byte vectors, where the processor has them; n >= 32.
KESTRUNE_AVX2 std::size_t copy_ascii_run_avx2(const std::uint8_t* p, std::size_t n, char* d) noexcept {
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i), v);
        if (const auto m = static_cast<unsigned>(_mm256_movemask_epi8(v)); m != 0) {
            return i + static_cast<std::size_t>(__builtin_ctz(m));
        }
    }
    if (i == n) return n;
    const std::size_t base = n - 32;
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + base));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + base), v);
    const unsigned m = static_cast<unsigned>(_mm256_movemask_epi8(v)) >> (i - base);
    return m == 0 ? n : i + static_cast<std::size_t>(__builtin_ctz(m));
}

const bool kCpuHasAvx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("popcnt") != 0;
}();
// Byte compression (VBMI2) packs UTF-8 out of 32-bit lanes in one step.
#define KESTRUNE_AVX512 __attribute__((target("avx2,popcnt,bmi2,avx512f,avx512bw,avx512vl,avx512vbmi2")))
// GCC 12 takes the undefined first operand inside its AVX-512 intrinsics for
// an uninitialised variable (fixed in GCC 13): off around the AVX-512 code.
#if defined(__GNUC__) && !defined(__clang__)
#define KESTRUNE_AVX512_BEGIN                                                                  \
    _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wmaybe-uninitialized\"") \
        _Pragma("GCC diagnostic ignored \"-Wuninitialized\"")
#define KESTRUNE_AVX512_END _Pragma("GCC diagnostic pop")
#else
#define KESTRUNE_AVX512_BEGIN
#define KESTRUNE_AVX512_END
#endif
const bool kCpuHasAvx512 = [] {
    __builtin_cpu_init();
    return kCpuHasAvx2 && __builtin_cpu_supports("bmi2") != 0 && __builtin_cpu_supports("avx512f") != 0 &&
           __builtin_cpu_supports("avx512bw") != 0 && __builtin_cpu_supports("avx512vl") != 0 &&
           __builtin_cpu_supports("avx512vbmi2") != 0;
}();
// Tests turn the vector paths off to reach the narrower ones on this processor.
bool g_use_avx2 = kCpuHasAvx2;
bool g_use_avx512 = kCpuHasAvx512;
#endif

// Copies the run of ASCII bytes at the start of [p, p + n) to d and returns
// its length. Texts are mostly ASCII, so it tests and copies 16 or 32 bytes
// at a time and takes the last bytes with one load that overlaps bytes
// already copied, instead of a loop whose end the branch predictor cannot
// know. Bytes after the run may be written too, but never past d + n.
std::size_t copy_ascii_run(const std::uint8_t* p, std::size_t n, char* d) noexcept {
    std::size_t i = 0;
#if defined(__x86_64__)
    if (n >= 32 && g_use_avx2) return copy_ascii_run_avx2(p, n, d);
#endif
#if defined(__SSE2__)
    if (n >= 16) {
        for (; i + 16 <= n; i += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), v);
            if (const int m = _mm_movemask_epi8(v); m != 0) {
                return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(m)));
            }
        }
        if (i == n) return n;
        // The last 16 bytes: those before i are ASCII and already in place.
        const std::size_t base = n - 16;
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + base));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + base), v);
        const unsigned m = static_cast<unsigned>(_mm_movemask_epi8(v)) >> (i - base);
        return m == 0 ? n : i + static_cast<std::size_t>(__builtin_ctz(m));
    }
#endif
    for (; i + 8 <= n; i += 8) {
        const std::uint64_t v = load64(p + i);
        if ((v & kHighBits) != 0) break;
        std::memcpy(d + i, &v, sizeof v);
    }
    if (i >= 8 && i < n) {
        // The last 8 bytes, overlapping ones already copied.
        const std::uint64_t v = load64(p + n - 8);
        if ((v & kHighBits) == 0) {
            std::memcpy(d + n - 8, &v, sizeof v);
            return n;
        }
    }
    for (; i < n && p[i] < 0x80; ++i) d[i] = static_cast<char>(p[i]);
    return i;
}

// Writes cp as UTF-8 at d and returns the bytes written.
std::size_t put_utf8(char* d, char32_t cp) noexcept {
    if (cp < 0x80) {
        d[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        d[0] = static_cast<char>(0xC0 | (cp >> 6));
        d[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        d[0] = static_cast<char>(0xE0 | (cp >> 12));
        d[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        d[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    d[0] = static_cast<char>(0xF0 | (cp >> 18));
    d[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    d[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    d[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

// Appends at most max_out bytes, written by fill(char* at) which returns how
// many it wrote, without initialising the room first.
template <typename Fill>
void append_with(std::string& out, std::size_t max_out, Fill fill) {
    const std::size_t old = out.size();
    out.resize_and_overwrite(old + max_out, [&](char* buf, std::size_t) { return old + fill(buf + old); });
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        const char b[2] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
        out.append(b, 2);
    } else if (cp < 0x10000) {
        const char b[3] = {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                           static_cast<char>(0x80 | (cp & 0x3F))};
        out.append(b, 3);
    } else {
        const char b[4] = {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                           static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
        out.append(b, 4);
    }
}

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

// The UTF-8 of a character below U+10000 packed in the low bytes of a word,
// in output order, with its length in the top byte.
constexpr std::uint32_t packed_utf8(char32_t cp) noexcept {
    if (cp < 0x80) return 1u << 24 | cp;
    if (cp < 0x800) return 2u << 24 | (0x80 | (cp & 0x3F)) << 8 | (0xC0 | cp >> 6);
    return 3u << 24 | (0x80 | (cp & 0x3F)) << 16 | (0x80 | ((cp >> 6) & 0x3F)) << 8 | (0xE0 | cp >> 12);
}

// Stores the three low bytes of a packed word (four bytes are written) and
// returns its length.
std::size_t put_packed(char* d, std::uint32_t w) noexcept {
    const std::uint32_t bytes = w & 0xFFFFFF;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(d, &bytes, 4);
    } else {
        d[0] = static_cast<char>(bytes);
        d[1] = static_cast<char>(bytes >> 8);
        d[2] = static_cast<char>(bytes >> 16);
    }
    return w >> 24;
}

// windows-1252 bytes 0x80..0xFF as packed UTF-8.
constexpr std::array<std::uint32_t, 128> kWindows1252Packed = [] {
    std::array<std::uint32_t, 128> t{};
    for (std::size_t b = 0x80; b < 0x100; ++b) {
        t[b - 0x80] = packed_utf8(b < 0xA0 ? char32_t{kWindows1252High[b - 0x80]} : static_cast<char32_t>(b));
    }
    return t;
}();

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
// For each length pattern of four characters below U+10000 (bit k set when
// character k takes two bytes or more, bit k + 4 when it takes three), the
// byte shuffle that packs their UTF-8 out of four 32-bit lanes. Its length is
// four plus the pattern's set bits, counted where it is used: a table look-up
// there would put a load on the chain of output positions.
struct Utf8Packing {
    std::array<std::array<std::uint8_t, 16>, 256> shuffle{};
};
constexpr Utf8Packing kUtf8Packing = [] {
    Utf8Packing t;
    for (unsigned pattern = 0; pattern < 256; ++pattern) {
        unsigned o = 0;
        for (unsigned lane = 0; lane < 4; ++lane) {
            const unsigned len = 1 + (pattern >> lane & 1) + (pattern >> (lane + 4) & 1);
            for (unsigned b = 0; b < len; ++b) t.shuffle[pattern][o++] = static_cast<std::uint8_t>(lane * 4 + b);
        }
        for (; o < 16; ++o) t.shuffle[pattern][o] = 0x80;  // zero
    }
    return t;
}();

struct Converted {
    std::size_t units;  // taken from the input
    std::size_t bytes;  // written
};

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
// 16 characters' UTF-8, one a 32-bit lane with its first byte lowest and
// zeros after its last, packed to d (the first `lanes` lanes only). A lane's
// first byte always counts (it may be a NUL); the others count when nonzero,
// which every continuation byte is. Writes exactly the bytes it returns.
KESTRUNE_AVX512 inline std::size_t pack_utf8_lanes(__m512i utf8, unsigned lanes, char* d) noexcept {
    const __mmask64 in_lanes = _bzhi_u64(~std::uint64_t{0}, 4 * lanes);
    const __mmask64 bytes = (_mm512_test_epi8_mask(utf8, utf8) | 0x1111111111111111ull) & in_lanes;
    const auto count = static_cast<unsigned>(std::popcount(bytes));
    _mm512_mask_storeu_epi8(d, _bzhi_u64(~std::uint64_t{0}, count), _mm512_maskz_compress_epi8(bytes, utf8));
    return count;
}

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

// Next scalar value of well-formed UTF-8, or nullopt when ill-formed.
std::optional<char32_t> next_scalar(std::string_view s, std::size_t& i) noexcept {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data()) + i;
    const std::uint8_t b = p[0];
    if (b < 0x80) {
        ++i;
        return b;
    }
    const std::ptrdiff_t len = utf8_sequence(p, s.size() - i);
    if (len <= 0) return std::nullopt;
    i += static_cast<std::size_t>(len);
    return utf8_scalar(p, len);
}

}  // namespace

void detail::use_vector_paths(VectorPaths widest) noexcept {
#if defined(__x86_64__)
    g_use_avx2 = widest >= VectorPaths::avx2 && kCpuHasAvx2;
    g_use_avx512 = widest >= VectorPaths::avx512 && kCpuHasAvx512;
#else
    static_cast<void>(widest);
#endif
}

std::string_view name(Encoding encoding) noexcept {
    switch (encoding) {
        case Encoding::Utf8: return "UTF-8";
        case Encoding::Utf16Le: return "UTF-16LE";
        case Encoding::Utf16Be: return "UTF-16BE";
        case Encoding::Windows1252: return "windows-1252";
    }
    return "unknown";
}

void decode_without_bom_into(std::span<const std::uint8_t> bytes, Encoding encoding, std::string& out) {
    switch (encoding) {
        case Encoding::Utf8: decode_utf8(bytes, out); return;
        case Encoding::Utf16Le: decode_utf16<false>(bytes, out); return;
        case Encoding::Utf16Be: decode_utf16<true>(bytes, out); return;
        case Encoding::Windows1252: decode_windows1252(bytes, out); return;
    }
}

void trim_spare_room(std::string& text) {
    if (text.capacity() > text.size() + text.size() / 2 + 64) text.shrink_to_fit();
}

std::string decode_without_bom(std::span<const std::uint8_t> bytes, Encoding encoding) {
    std::string out;
    decode_without_bom_into(bytes, encoding, out);
    trim_spare_room(out);
    return out;
}

#if defined(__x86_64__)
namespace {

// Continuation bytes among the first n - n % 32 bytes of p.
KESTRUNE_AVX2 std::size_t count_continuations_avx2(const std::uint8_t* p, std::size_t n) noexcept {
    // 10xxxxxx is -128..-65 as a signed byte: the only bytes below -64.
    const __m256i limit = _mm256_set1_epi8(-64);
    std::size_t count = 0;
    for (std::size_t i = 0; i + 32 <= n; i += 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
        count += static_cast<std::size_t>(
            std::popcount(static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpgt_epi8(limit, v)))));
    }
    return count;
}

}  // namespace
#endif

std::size_t count_scalar_values(std::string_view utf8) noexcept {
    const auto* p = reinterpret_cast<const std::uint8_t*>(utf8.data());
    const std::size_t n = utf8.size();
    std::size_t continuation = 0;
    std::size_t i = 0;
#if defined(__x86_64__)
    if (g_use_avx2 && n >= 32) {
        continuation = count_continuations_avx2(p, n);
        i = n - n % 32;
    }
#endif
    for (; i + 8 <= n; i += 8) {
        const std::uint64_t v = load64(p + i);
        // A continuation byte is 10xxxxxx: high bit set, next bit clear. One
        // bit a byte, summed by a multiply (no POPCNT in the base x86-64).
        const std::uint64_t cont = (v & ~(v << 1) & kHighBits) >> 7;
        continuation += static_cast<std::size_t>((cont * 0x0101010101010101ull) >> 56);
    }
    for (; i < n; ++i) continuation += (p[i] & 0xC0) == 0x80;
    return n - continuation;
}

std::optional<std::vector<std::uint8_t>> encode(std::string_view utf8, Encoding encoding) {
    std::vector<std::uint8_t> out;
    out.reserve(encoding == Encoding::Utf8 || encoding == Encoding::Windows1252 ? utf8.size() : utf8.size() * 2);
    std::size_t i = 0;
    while (i < utf8.size()) {
        const std::optional<char32_t> cp = next_scalar(utf8, i);
        if (!cp) return std::nullopt;
        const char32_t c = *cp;
        switch (encoding) {
            case Encoding::Utf8: {
                std::string tmp;
                append_utf8(tmp, c);
                out.insert(out.end(), tmp.begin(), tmp.end());
                break;
            }
            case Encoding::Utf16Le:
            case Encoding::Utf16Be: {
                const auto put = [&](char32_t unit) {
                    const auto hi = static_cast<std::uint8_t>(unit >> 8);
                    const auto lo = static_cast<std::uint8_t>(unit & 0xFF);
                    if (encoding == Encoding::Utf16Le) {
                        out.push_back(lo);
                        out.push_back(hi);
                    } else {
                        out.push_back(hi);
                        out.push_back(lo);
                    }
                };
                if (c < 0x10000) {
                    put(c);
                } else {
                    put(0xD800 + ((c - 0x10000) >> 10));
                    put(0xDC00 + ((c - 0x10000) & 0x3FF));
                }
                break;
            }
            case Encoding::Windows1252: {
                if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
                    out.push_back(static_cast<std::uint8_t>(c));
                    break;
                }
                bool found = false;
                for (std::size_t k = 0; k < kWindows1252High.size(); ++k) {
                    if (kWindows1252High[k] == c) {
                        out.push_back(static_cast<std::uint8_t>(0x80 + k));
                        found = true;
                        break;
                    }
                }
                if (!found) return std::nullopt;
                break;
            }
        }
    }
    return out;
}

}  // namespace text_encoding

#if defined(KESTRUNE_AVX2)
#undef KESTRUNE_AVX2
#endif
