/// @file
/// The one strict parser of unsigned integers on command lines and in
/// environment settings. Strict: no blanks, no sign unless allowed, no
/// partial parse, and a value that does not fit fails instead of wrapping.
#pragma once

#include <kestrune/compat.hpp>
#include <kestrune/export.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

namespace kestrune {

/// Why a text is not a number.
enum class ParseUintError : std::uint8_t {
    Empty,         ///< The text is empty.
    InvalidDigit,  ///< A character that is not a digit of the base (a bare prefix or sign included).
    TooLarge,      ///< Every character is a digit, but the value is above the maximum.
};

/// What parse_uint() accepts beyond decimal digits.
struct ParseUintOptions {
    /// The largest value accepted.
    std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    /// A leading '+'.
    bool plus_sign = false;
    /// "0x" or "0X" followed by hexadecimal digits of either case (after the sign, if any).
    bool hex_prefix = false;
    /// With hex_prefix, the most hexadecimal digits accepted, leading zeros
    /// counted (more fail as InvalidDigit); 0 for no limit.
    std::size_t max_hex_digits = 0;
};

/// The value of @p text: one or more digits, with what @p options allow in
/// front of them. Every character is checked before the value is: a text
/// with a stray character fails as InvalidDigit however long it is.
KESTRUNE_API expected<std::uint64_t, ParseUintError> parse_uint(std::string_view text,
                                                                ParseUintOptions options = {}) noexcept;

}  // namespace kestrune
