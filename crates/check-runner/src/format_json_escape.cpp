/*
 * Produces the strings and numbers of the machine-readable reports by appending escaped text to a
 * caller's buffer or returning plain decimal digits.
 */
#include "format_json_escape.hpp"

#include <text_encoding/text.hpp>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <span>

namespace check_runner::report_text {

void append_json_string(std::string& out, std::string_view text) {
    static constexpr std::array<char, 16> kHex = {'0', '1', '2', '3', '4', '5', '6', '7',
                                                  '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
    const std::string decoded = text_encoding::utf8_lossy(text);
    // Room for the text and two quotes; escapes may still make the string grow.
    out.reserve(out.size() + decoded.size() + 2);
    out.push_back('"');
    for (const char ch : decoded) {
        // Unsigned, so that bytes of multi-byte UTF-8 characters compare as 0x80 or more and pass
        // unchanged instead of looking like control characters.
        const auto c = static_cast<std::uint8_t>(ch);
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\b': out.append("\\b"); break;
            case '\t': out.append("\\t"); break;
            case '\n': out.append("\\n"); break;
            case '\f': out.append("\\f"); break;
            case '\r': out.append("\\r"); break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out.append("\\u00");
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 0xF]);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
}

std::string decimal_text(double value) {
    if (!std::isfinite(value)) return "0";
    // Fixed notation of the largest double needs 309 digits before the point.
    std::array<char, 400> buf{};
    // Small values fit too: 5e-324 takes "0." and 324 digits.
    const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed);
    if (res.ec != std::errc{}) return "0";
    return std::string(buf.data(), res.ptr);
}

}  // namespace check_runner::report_text
