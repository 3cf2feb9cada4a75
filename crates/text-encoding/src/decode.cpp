#include <text_encoding/decode.hpp>

#include <kestrune/utf8.hpp>

#include <array>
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
// copy_ascii_run with 32-byte vectors, where the processor has them; n >= 32.
__attribute__((target("avx2"))) std::size_t copy_ascii_run_avx2(const std::uint8_t* p, std::size_t n,
                                                                char* d) noexcept {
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

const bool kHaveAvx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}();
#endif

// Copies the run of ASCII bytes at the start of [p, p + n) to d and returns
// its length. Texts are mostly ASCII, so it tests and copies 16 or 32 bytes
// at a time and takes the last bytes with one load that overlaps bytes
// already copied, instead of a loop whose end the branch predictor cannot
// know. Bytes after the run may be written too, but never past d + n.
std::size_t copy_ascii_run(const std::uint8_t* p, std::size_t n, char* d) noexcept {
    std::size_t i = 0;
#if defined(__x86_64__)
    if (n >= 32 && kHaveAvx2) return copy_ascii_run_avx2(p, n, d);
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
// and o. The output is at most three times the input.
template <typename Step>
void decode_ascii_based(std::span<const std::uint8_t> in, std::string& out, Step step) {
    const std::uint8_t* p = in.data();
    const std::size_t n = in.size();
    append_with(out, 3 * n, [&](char* d) {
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

// Well-formed input is copied as it stands; each maximal ill-formed subpart
// becomes one U+FFFD (3 bytes).
void decode_utf8(std::span<const std::uint8_t> in, std::string& out) {
    decode_ascii_based(in, out, [](const std::uint8_t* p, std::size_t n, std::size_t& i, char* d, std::size_t& o) {
        do {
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

void decode_utf16(std::span<const std::uint8_t> in, bool big_endian, std::string& out) {
    const std::uint8_t* p = in.data();
    const std::size_t units = in.size() / 2;
    const std::size_t hi_byte = big_endian ? 0 : 1;
    const std::size_t lo_byte = 1 - hi_byte;
    // Mask of the bits that must be clear for four ASCII code units.
    const std::uint64_t ascii_mask = big_endian ? 0x80FF80FF80FF80FFull : 0xFF80FF80FF80FF80ull;
    const bool little_host = [] {
        const std::uint16_t one = 1;
        std::uint8_t first;
        std::memcpy(&first, &one, 1);
        return first == 1;
    }();
    std::uint64_t mask = ascii_mask;
    if (!little_host) mask = __builtin_bswap64(mask);

    char32_t lead = 0;  // pending lead surrogate, 0 when none
    std::size_t u = 0;
    while (u < units) {
        if (lead == 0) {
            while (u + 4 <= units && (load64(p + 2 * u) & mask) == 0) {
                const char c[4] = {static_cast<char>(p[2 * u + lo_byte]), static_cast<char>(p[2 * u + 2 + lo_byte]),
                                   static_cast<char>(p[2 * u + 4 + lo_byte]),
                                   static_cast<char>(p[2 * u + 6 + lo_byte])};
                out.append(c, 4);
                u += 4;
            }
            if (u == units) break;
        }
        const char32_t unit = static_cast<char32_t>(p[2 * u + hi_byte]) << 8 | p[2 * u + lo_byte];
        if (lead != 0) {
            if (unit >= 0xDC00 && unit <= 0xDFFF) {
                append_utf8(out, 0x10000 + ((lead - 0xD800) << 10) + (unit - 0xDC00));
                lead = 0;
                ++u;
                continue;
            }
            // A lead without its trail; the unit itself is decoded afresh.
            append_utf8(out, kReplacement);
            lead = 0;
            continue;
        }
        ++u;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            lead = unit;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            append_utf8(out, kReplacement);
        } else {
            append_utf8(out, unit);
        }
    }
    // A pending lead and an odd final byte together make one error.
    if (lead != 0 || in.size() % 2 != 0) append_utf8(out, kReplacement);
}

// Every byte above 0x7F takes two or three bytes of UTF-8.
void decode_windows1252(std::span<const std::uint8_t> in, std::string& out) {
    decode_ascii_based(in, out, [](const std::uint8_t* p, std::size_t n, std::size_t& i, char* d, std::size_t& o) {
        for (; i < n && p[i] >= 0x80; ++i) {
            const std::uint8_t b = p[i];
            o += put_utf8(d + o, b < 0xA0 ? kWindows1252High[b - 0x80] : char32_t{b});
        }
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
        case Encoding::Utf16Le:
            out.reserve(out.size() + bytes.size());
            decode_utf16(bytes, false, out);
            return;
        case Encoding::Utf16Be:
            out.reserve(out.size() + bytes.size());
            decode_utf16(bytes, true, out);
            return;
        case Encoding::Windows1252: decode_windows1252(bytes, out); return;
    }
}

std::string decode_without_bom(std::span<const std::uint8_t> bytes, Encoding encoding) {
    std::string out;
    decode_without_bom_into(bytes, encoding, out);
    // Decoding sized the string for the worst case; a kept result should not
    // hold on to three times its length.
    if (out.capacity() > out.size() + out.size() / 2 + 64) out.shrink_to_fit();
    return out;
}

std::size_t count_scalar_values(std::string_view utf8) noexcept {
    const auto* p = reinterpret_cast<const std::uint8_t*>(utf8.data());
    const std::size_t n = utf8.size();
    std::size_t continuation = 0;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const std::uint64_t v = load64(p + i);
        // A continuation byte is 10xxxxxx: high bit set, next bit clear.
        const std::uint64_t cont = v & ~(v << 1) & kHighBits;
        continuation += static_cast<std::size_t>(__builtin_popcountll(cont));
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
