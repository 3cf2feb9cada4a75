/// @file
/// Little-endian loads and stores: every archive integer is read and written
/// through these, never by casting a pointer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrune {

/// The 16-bit little-endian value at `p` (two readable bytes).
[[nodiscard]] constexpr std::uint16_t load_le16(const std::uint8_t* p) noexcept {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

/// The 32-bit little-endian value at `p` (four readable bytes).
[[nodiscard]] constexpr std::uint32_t load_le32(const std::uint8_t* p) noexcept {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

/// The 64-bit little-endian value at `p` (eight readable bytes).
[[nodiscard]] constexpr std::uint64_t load_le64(const std::uint8_t* p) noexcept {
    return std::uint64_t{load_le32(p)} | std::uint64_t{load_le32(p + 4)} << 32;
}

/// Writes `v` as four little-endian bytes at `p`.
constexpr void store_le32(std::uint8_t* p, std::uint32_t v) noexcept {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

/// Appends `v` as four little-endian bytes.
inline void append_le32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    // resize + store rather than insert: g++ 12 warns falsely (stringop-overflow)
    // on a four-byte insert into an empty vector.
    const std::size_t at = out.size();
    out.resize(at + 4);
    store_le32(out.data() + at, v);
}

}  // namespace kestrune
