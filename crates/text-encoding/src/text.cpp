#include <text_encoding/decode.hpp>
#include <text_encoding/text.hpp>

#include <cstdint>
#include <cstdio>
#include <span>

namespace text_encoding {

namespace {

struct Utf8Step {
    bool valid;
    std::size_t length;  // the sequence, or the maximal ill-formed subpart (at least 1)
};

Utf8Step utf8_step(std::string_view s, std::size_t i) noexcept {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return {true, 1};
    std::size_t n;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        n = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        n = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        n = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return {false, 1};
    }
    for (std::size_t k = 1; k < n; ++k) {
        if (i + k >= s.size()) return {false, k};
        const auto b = static_cast<unsigned char>(s[i + k]);
        if (b < lo || b > hi) return {false, k};
        lo = 0x80;
        hi = 0xBF;
    }
    return {true, n};
}

}  // namespace

bool utf8_valid(std::string_view text) noexcept {
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Step step = utf8_step(text, i);
        if (!step.valid) return false;
        i += step.length;
    }
    return true;
}

std::string utf8_lossy(std::string_view text) {
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()),
                                              text.size());
    return decode_without_bom(bytes, Encoding::Utf8);
}

namespace {

// The scalar value of a valid sequence of two to four bytes.
char32_t scalar_at(std::string_view s, std::size_t i, std::size_t length) noexcept {
    static constexpr unsigned char kLead[] = {0, 0, 0x1F, 0x0F, 0x07};
    char32_t v = static_cast<unsigned char>(s[i]) & kLead[length];
    for (std::size_t k = 1; k < length; ++k) v = (v << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return v;
}

// C1 controls, which some terminals obey, and the bidirectional marks,
// embeddings, overrides and isolates, which reorder what a terminal shows.
bool terminal_control(char32_t c) noexcept {
    return (c >= 0x80 && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// The escapes both forms share. Within quotes a double quote is escaped too;
// for a terminal, so are the characters terminal_control names.
void append_escaped(std::string& out, std::string_view text, bool quoted) {
    char buf[16];
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            const Utf8Step step = utf8_step(text, i);
            const char32_t scalar = step.valid ? scalar_at(text, i, step.length) : 0;
            if (step.valid && !quoted && terminal_control(scalar)) {
                std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(scalar));
                out += buf;
            } else if (step.valid) {
                out.append(text.substr(i, step.length));
            } else {
                for (std::size_t k = 0; k < step.length; ++k) {
                    std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned char>(text[i + k]));
                    out += buf;
                }
            }
            i += step.length;
            continue;
        }
        switch (c) {
            case '"': out += quoted ? "\\\"" : "\""; break;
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
    out.reserve(text.size() + 2);
    out.push_back('"');
    append_escaped(out, text, true);
    out.push_back('"');
    return out;
}

std::string escape_for_terminal(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_escaped(out, text, false);
    return out;
}

}  // namespace text_encoding
