/// @file
/// The one UTF-8 scanner: the decoders, the strict check and the escapers all
/// walk UTF-8 with it, so that they agree on every maximal ill-formed subpart.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrune {

/// Length of the well-formed sequence starting at p[0] (a non-ASCII byte), or,
/// when it is ill-formed, the negated length of its maximal subpart (at least 1).
/// @p n is the number of readable bytes from @p p, at least 1.
[[nodiscard]] inline std::ptrdiff_t utf8_sequence(const std::uint8_t* p, std::size_t n) noexcept {
    const std::uint8_t b = p[0];
    std::size_t need;
    std::uint8_t lo = 0x80;
    std::uint8_t hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2;
        if (b == 0xE0) lo = 0xA0;  // overlong
        if (b == 0xED) hi = 0x9F;  // surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3;
        if (b == 0xF0) lo = 0x90;  // overlong
        if (b == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
        return -1;
    }
    for (std::size_t j = 1; j <= need; ++j) {
        if (j >= n || p[j] < lo || p[j] > hi) return -static_cast<std::ptrdiff_t>(j);
        lo = 0x80;
        hi = 0xBF;
    }
    return static_cast<std::ptrdiff_t>(need + 1);
}

/// The scalar value of a well-formed sequence of two to four bytes at @p p.
[[nodiscard]] inline char32_t utf8_scalar(const std::uint8_t* p, std::ptrdiff_t length) noexcept {
    char32_t cp = p[0] & (length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
    for (std::ptrdiff_t j = 1; j < length; ++j) cp = (cp << 6) | (p[j] & 0x3F);
    return cp;
}

}  // namespace kestrune
