/*
 * Appends captured text to an XML report, either as CDATA or as an attribute value. Both writers
 * first decode the input with utf8_lossy, then walk the decoded copy and append to the caller's
 * string; the multi-byte test relies on that copy being valid UTF-8. Characters that XML 1.0
 * cannot carry go through append_code, so both writers spell them alike.
 */
#include "format_junit_escape.hpp"

#include "format_json_escape.hpp"

#include <text_encoding/text.hpp>

#include <array>
#include <cstdint>

namespace check_runner::report_text {

namespace {

void append_code(std::string& out, std::uint32_t code) {
    static constexpr std::array<char, 16> kHex = {'0', '1', '2', '3', '4', '5', '6', '7',
                                                  '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};
    // Digits are stored lowest first and emitted backwards: 0x1B stores 'B', '1' and appends
    // "#x1B". Eight slots are enough for a 32-bit code.
    std::array<char, 8> digits{};
    std::size_t n = 0;
    do {
        digits[n++] = kHex[code & 0xF];
        code >>= 4;
    } while (code != 0);
    if (n == 1) digits[n++] = '0';  // "#x07", like the two-digit codes beside it
    out.append("#x");
    while (n > 0) out.push_back(digits[--n]);
}

bool forbidden_control(std::uint8_t c) { return c < 0x20 && c != '\t' && c != '\n' && c != '\r'; }

// U+FFFE / U+FFFF in UTF-8 at `i`; `s` is already valid UTF-8.
bool forbidden_noncharacter(std::string_view s, std::size_t i) {
    // The length test comes first, so a shorter tail is not indexed. Masking the lowest bit of the
    // third byte matches both EF BF BE (U+FFFE) and EF BF BF (U+FFFF).
    return i + 2 < s.size() && static_cast<std::uint8_t>(s[i]) == 0xEF && static_cast<std::uint8_t>(s[i + 1]) == 0xBF &&
           (static_cast<std::uint8_t>(s[i + 2]) & 0xFE) == 0xBE;
}

}  // namespace

void append_cdata(std::string& out, std::string_view text) {
    const std::string s = text_encoding::utf8_lossy(text);
    out.append("<![CDATA[");
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<std::uint8_t>(s[i]);
        if (c == '\n') {
            // The reference has to stand between two sections, because CDATA does not expand
            // references.
            out.append("]]>&#xA;<![CDATA[");
            ++i;
        } else if (s.compare(i, 3, "]]>") == 0) {
            // "]]" ends up in the first section and ">" in the next, so neither contains the
            // terminator.
            out.append("]]]]><![CDATA[>");
            i += 3;
        } else if (s.compare(i, 2, "<?") == 0) {
            out.append("<]]><![CDATA[?");
            i += 2;
        } else if (forbidden_control(c)) {
            append_code(out, c);
            ++i;
        } else if (forbidden_noncharacter(s, i)) {
            // The low bit of the third byte picks the code: 0xBE gives FFFE, 0xBF gives FFFF.
            append_code(out, 0xFFFEu | (static_cast<std::uint8_t>(s[i + 2]) & 1u));
            i += 3;
        } else {
            out.push_back(s[i]);
            ++i;
        }
    }
    out.append("]]>");
}

void append_xml_attribute(std::string& out, std::string_view text) {
    const std::string s = text_encoding::utf8_lossy(text);
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<std::uint8_t>(s[i]);
        switch (c) {
            case '&': out.append("&amp;"); break;
            case '<': out.append("&lt;"); break;
            case '>': out.append("&gt;"); break;
            case '"': out.append("&quot;"); break;
            case '\'': out.append("&apos;"); break;
            case '\t': out.append("&#x9;"); break;
            case '\n': out.append("&#xA;"); break;
            case '\r': out.append("&#xD;"); break;
            default:
                if (forbidden_control(c)) {
                    append_code(out, c);
                } else if (forbidden_noncharacter(s, i)) {
                    append_code(out, 0xFFFEu | (static_cast<std::uint8_t>(s[i + 2]) & 1u));
                    i += 3;
                    // All three bytes are already consumed, so the shared increment below must be
                    // skipped.
                    continue;
                } else {
                    out.push_back(s[i]);
                }
        }
        ++i;
    }
}

}  // namespace check_runner::report_text
