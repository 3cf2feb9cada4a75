/// @file
/// The one spelling of a 32-bit identifier or offset: eight upper-case
/// hexadecimal digits, with or without "0x".
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace kestrune {

/// Eight upper-case hexadecimal digits, for example "0600127D" (error texts).
[[nodiscard]] inline std::string hex8(std::uint32_t v) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::array<char, 8> out{};
    for (int i = 7; i >= 0; --i, v >>= 4) out[static_cast<std::size_t>(i)] = kDigits[v & 0xF];
    return std::string(out.data(), out.size());
}

/// "0x" and eight upper-case hexadecimal digits, for example "0x0600127D"
/// (check messages and the tool's listings).
[[nodiscard]] inline std::string hex_id(std::uint32_t v) { return "0x" + hex8(v); }

}  // namespace kestrune
