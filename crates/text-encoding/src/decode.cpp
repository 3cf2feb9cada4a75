/*
 * Sends bytes to the decoder for their encoding, counts characters in UTF-8, and encodes UTF-8
 * back into any of the four encodings. On x86-64 the processor's features are probed once during
 * static initialisation, and the resulting switches pick the vector width for decoding and
 * counting. Decoded text is appended to the caller's string, while encode builds a new vector and
 * drops it at the first character it cannot handle.
 */
#include <text_encoding/decode.hpp>

#include "decode_common.hpp"

#include <kestrune/utf8.hpp>

#include <optional>

namespace text_encoding {

#if defined(__x86_64__)
namespace detail {
const bool kCpuHasAvx2 = [] {
    // Static initialisers may run before the compiler's runtime has filled in the processor data,
    // so this call must come before the feature tests.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("popcnt") != 0;
}();
const bool kCpuHasAvx512 = [] {
    __builtin_cpu_init();
    // kCpuHasAvx2 is defined above in the same file, so it is already set when this initialiser
    // reads it.
    return kCpuHasAvx2 && __builtin_cpu_supports("bmi2") != 0 && __builtin_cpu_supports("avx512f") != 0 &&
           __builtin_cpu_supports("avx512bw") != 0 && __builtin_cpu_supports("avx512vl") != 0 &&
           __builtin_cpu_supports("avx512vbmi2") != 0;
}();
// Tests turn the vector paths off to reach the narrower ones on this processor.
bool g_use_avx2 = kCpuHasAvx2;
bool g_use_avx512 = kCpuHasAvx512;
}  // namespace detail
#endif

namespace {

using namespace detail;
using kestrune::utf8_scalar;
using kestrune::utf8_sequence;

// Next scalar value of well-formed UTF-8, or nullopt when ill-formed.
std::optional<char32_t> next_scalar(std::string_view s, std::size_t& i) noexcept {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data()) + i;
    const std::uint8_t b = p[0];
    if (b < 0x80) {
        ++i;
        return b;
    }
    const std::ptrdiff_t len = utf8_sequence(p, s.size() - i);
    // On ill-formed input i stays where it was; it moves only past a complete sequence.
    if (len <= 0) return std::nullopt;
    i += static_cast<std::size_t>(len);
    return utf8_scalar(p, len);
}

}  // namespace

void detail::use_vector_paths(VectorPaths widest) noexcept {
#if defined(__x86_64__)
    // Both switches are rewritten on each call, and neither turns on for a feature the processor
    // lacks.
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
    // With 100 bytes of text, up to 214 bytes of capacity are kept (100 + 50 + 64); more triggers
    // the shrink, so a small surplus does not cost a reallocation.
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
        // The vector pass covers whole 32-byte blocks only: for n = 70 the loops below start at 64
        // and count the last 6 bytes singly.
        i = n - n % 32;
    }
#endif
    for (; i + 8 <= n; i += 8) {
        const std::uint64_t v = load64(p + i);
        // A continuation byte is 10xxxxxx: high bit set, next bit clear. One
        // bit a byte, summed by a multiply (no POPCNT in the base x86-64).
        const std::uint64_t cont = (v & ~(v << 1) & kHighBits) >> 7;
        // Each byte of cont is 0 or 1, so the product's top byte holds their sum, at most 8, and
        // cannot overflow.
        continuation += static_cast<std::size_t>((cont * 0x0101010101010101ull) >> 56);
    }
    for (; i < n; ++i) continuation += (p[i] & 0xC0) == 0x80;
    return n - continuation;
}

std::optional<std::vector<std::uint8_t>> encode(std::string_view utf8, Encoding encoding) {
    std::vector<std::uint8_t> out;
    // Two output bytes for each input byte is the most UTF-16 needs, reached by ASCII; longer
    // sequences need no more than their own length.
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
                    // U+1F600 less 0x10000 is 0xF600: the upper bits give 0x3D, so D83D, and the
                    // low ten give 0x200, so DE00.
                    put(0xD800 + ((c - 0x10000) >> 10));
                    put(0xDC00 + ((c - 0x10000) & 0x3FF));
                }
                break;
            }
            case Encoding::Windows1252: {
                // These code points equal their byte. U+0080 to U+009F must go through the table,
                // which holds only five of them: U+0081 is found at index 1 and gives 0x81, while
                // U+0080 fails.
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
