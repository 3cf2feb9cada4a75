// Strict UTF-8 check, quoting and terminal escaping (kestrune/text.hpp).
#include <kestrune/text.hpp>
#include <kestrune/utf8.hpp>

#include <cstdint>
#include <cstdio>

namespace kestrune {

// Steps over ASCII bytes itself because utf8_sequence expects a non-ASCII first byte; empty text
// is valid.
bool utf8_valid(std::string_view text) noexcept {
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        const std::ptrdiff_t len = utf8_sequence(p + i, n - i);
        if (len < 0) return false;
        i += static_cast<std::size_t>(len);
    }
    return true;
}

namespace {

// C1 controls, which some terminals obey, and the bidirectional marks,
// embeddings, overrides and isolates, which reorder what a terminal shows.
bool terminal_control(char32_t c) noexcept {
    return (c >= 0x80 && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

// The escapes both forms share. Within quotes a double quote is escaped too;
// for a terminal, so are the characters terminal_control names.
void append_escaped(std::string& out, std::string_view text, bool quoted) {
    char buf[16];
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            const auto* p = reinterpret_cast<const std::uint8_t*>(text.data()) + i;
            const std::ptrdiff_t len = utf8_sequence(p, text.size() - i);
            const bool valid = len > 0;
            // An ill-formed sequence comes back as a negative length, and its size is how many
            // bytes to escape before scanning resumes. For E2 82 41 the scanner returns -2, giving
            // "\xE2\x82", and the 41 is then read afresh as "A".
            const std::size_t length = static_cast<std::size_t>(valid ? len : -len);
            const char32_t scalar = valid ? utf8_scalar(p, len) : 0;
            if (valid && !quoted && terminal_control(scalar)) {
                std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(scalar));
                out += buf;
            } else if (valid) {
                out.append(text.substr(i, length));
            } else {
                for (std::size_t k = 0; k < length; ++k) {
                    std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned char>(text[i + k]));
                    out += buf;
                }
            }
            i += length;
            continue;
        }
        switch (c) {
            case '"': out += quoted ? "\\\"" : "\""; break;
            // Doubling the backslash keeps a literal "\n" typed in the text distinct from an
            // escaped line break.
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
        ++i;
    }
}

}  // namespace

std::string quote_debug(std::string_view text) {
    std::string out;
    // Room for the text and its two quotes; escapes can make the result longer, and the string
    // then grows.
    out.reserve(text.size() + 2);
    out.push_back('"');
    append_escaped(out, text, true);
    out.push_back('"');
    return out;
}

// Adds no quotes, so a double quote needs no escape and the result can stand inside a larger
// message.
std::string escape_for_terminal(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_escaped(out, text, false);
    return out;
}

}  // namespace kestrune
