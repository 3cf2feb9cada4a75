/*
 * Parses in passes: strip the allowed prefix, check every character, then accumulate the value.
 * That order makes a stray character win over an excessive value.
 */
#include <kestrune/parse_uint.hpp>

namespace kestrune {

namespace {

// The digit's value, or 16 for a character that is no digit of the base.
unsigned digit_value(char c, unsigned base) noexcept {
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    if (base == 16 && c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
    if (base == 16 && c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
    // 16 is at least as large as either base, so one comparison with the base rejects it.
    return 16;
}

}  // namespace

expected<std::uint64_t, ParseUintError> parse_uint(std::string_view text, ParseUintOptions options) noexcept {
    if (text.empty()) return unexpected(ParseUintError::Empty);
    if (options.plus_sign && text.front() == '+') text.remove_prefix(1);
    unsigned base = 10;
    if (options.hex_prefix && (text.starts_with("0x") || text.starts_with("0X"))) {
        text.remove_prefix(2);
        base = 16;
        if (options.max_hex_digits != 0 && text.size() > options.max_hex_digits)
            return unexpected(ParseUintError::InvalidDigit);
    }
    // Catches a bare "+" or "0x", which the first emptiness test let through.
    if (text.empty()) return unexpected(ParseUintError::InvalidDigit);
    for (char c : text)
        if (digit_value(c, base) >= base) return unexpected(ParseUintError::InvalidDigit);
    std::uint64_t value = 0;
    for (char c : text) {
        const std::uint64_t digit = digit_value(c, base);
        // Checks before multiplying, so nothing wraps. With max 1024, "1025" reaches value 102 and
        // digit 5: (1024 - 5) / 10 is 101, so it fails.
        if (digit > options.max || value > (options.max - digit) / base) return unexpected(ParseUintError::TooLarge);
        value = value * base + digit;
    }
    return value;
}

}  // namespace kestrune
