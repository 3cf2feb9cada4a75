// What the decoders of every encoding share: the replacement character,
// the ASCII run copy, UTF-8 output, the packed UTF-8 of windows-1252 and of
// the vector paths, and the switches between vector widths. Private to
// text-encoding; the vector paths of each encoding sit beside its decoder.
#pragma once

#include "vector_paths.hpp"

#include <kestrune/utf8.hpp>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace text_encoding::detail {

inline constexpr char32_t kReplacement = 0xFFFD;

// windows-1252 bytes 0x80..0x9F; the five bytes the index leaves undefined map
// to the C1 control of the same value.
inline constexpr std::array<char16_t, 32> kWindows1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

inline std::uint64_t load64(const std::uint8_t* p) noexcept {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);  // only tested for high bits: byte order is irrelevant
    return v;
}

inline constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

#if defined(__x86_64__)
// Code for processors with AVX2, chosen at run time; every one of them has
// POPCNT, which the masks' counting needs to be one instruction.
#define KESTRUNE_AVX2 __attribute__((target("avx2,popcnt")))

// copy_ascii_run with 32-byte vectors, where the processor has them; n >= 32.
KESTRUNE_AVX2 inline std::size_t copy_ascii_run_avx2(const std::uint8_t* p, std::size_t n, char* d) noexcept {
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
// Whether the decoders take the AVX2 and AVX-512 paths: where the processor
// has them, unless a test turned them off (decode.cpp).
extern bool g_use_avx2;
extern bool g_use_avx512;
#endif

// Copies the run of ASCII bytes at the start of [p, p + n) to d and returns
// its length. Texts are mostly ASCII, so it tests and copies 16 or 32 bytes
// at a time and takes the last bytes with one load that overlaps bytes
// already copied, instead of a loop whose end the branch predictor cannot
// know. Bytes after the run may be written too, but never past d + n.
inline std::size_t copy_ascii_run(const std::uint8_t* p, std::size_t n, char* d) noexcept {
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
inline std::size_t put_utf8(char* d, char32_t cp) noexcept {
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

inline void append_utf8(std::string& out, char32_t cp) {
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

// The UTF-8 of a character below U+10000 packed in the low bytes of a word,
// in output order, with its length in the top byte.
inline constexpr std::uint32_t packed_utf8(char32_t cp) noexcept {
    if (cp < 0x80) return 1u << 24 | cp;
    if (cp < 0x800) return 2u << 24 | (0x80 | (cp & 0x3F)) << 8 | (0xC0 | cp >> 6);
    return 3u << 24 | (0x80 | (cp & 0x3F)) << 16 | (0x80 | ((cp >> 6) & 0x3F)) << 8 | (0xE0 | cp >> 12);
}

// Stores the three low bytes of a packed word (four bytes are written) and
// returns its length.
inline std::size_t put_packed(char* d, std::uint32_t w) noexcept {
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
inline constexpr std::array<std::uint32_t, 128> kWindows1252Packed = [] {
    std::array<std::uint32_t, 128> t{};
    for (std::size_t b = 0x80; b < 0x100; ++b) {
        t[b - 0x80] = packed_utf8(b < 0xA0 ? char32_t{kWindows1252High[b - 0x80]} : static_cast<char32_t>(b));
    }
    return t;
}();

#if defined(__x86_64__)
// For each length pattern of four characters below U+10000 (bit k set when
// character k takes two bytes or more, bit k + 4 when it takes three), the
// byte shuffle that packs their UTF-8 out of four 32-bit lanes. Its length is
// four plus the pattern's set bits, counted where it is used: a table look-up
// there would put a load on the chain of output positions.
struct Utf8Packing {
    std::array<std::array<std::uint8_t, 16>, 256> shuffle{};
};
inline constexpr Utf8Packing kUtf8Packing = [] {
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

KESTRUNE_AVX512_END
#endif

// The decoders, one file each, appending to out.
void decode_utf8(std::span<const std::uint8_t> in, std::string& out);
template <bool BigEndian>
void decode_utf16(std::span<const std::uint8_t> in, std::string& out);
extern template void decode_utf16<false>(std::span<const std::uint8_t>, std::string&);
extern template void decode_utf16<true>(std::span<const std::uint8_t>, std::string&);
void decode_windows1252(std::span<const std::uint8_t> in, std::string& out);

}  // namespace text_encoding::detail
