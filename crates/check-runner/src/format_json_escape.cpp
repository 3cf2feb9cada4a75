#include "format_json_escape.hpp"

#include <array>
#include <charconv>
#include <cstdint>

namespace check_runner::report_text {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence starting at `i`, or 0 together with the
// number of bytes that make up the maximal ill-formed subpart to replace.
struct Sequence {
    std::size_t valid = 0;
    std::size_t skip = 0;
};

Sequence next_sequence(std::string_view s, std::size_t i) {
    const auto lead = static_cast<std::uint8_t>(s[i]);
    std::size_t need = 0;
    std::uint8_t lower = 0x80;
    std::uint8_t upper = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        if (lead == 0xE0) lower = 0xA0;
        if (lead == 0xED) upper = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        if (lead == 0xF0) lower = 0x90;
        if (lead == 0xF4) upper = 0x8F;  // nothing above U+10FFFF
    } else {
        return {0, 1};
    }
    std::size_t j = i + 1;
    for (std::size_t k = 0; k < need; ++k, ++j) {
        if (j >= s.size()) return {0, j - i};
        const auto c = static_cast<std::uint8_t>(s[j]);
        if (c < lower || c > upper) return {0, j - i};
        lower = 0x80;
        upper = 0xBF;
    }
    return {need + 1, 0};
}

}  // namespace

void append_lossy_utf8(std::string& out, std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        // Copy runs of ASCII in one go; they are nearly all of any output.
        std::size_t run = i;
        while (run < bytes.size() && static_cast<std::uint8_t>(bytes[run]) < 0x80) ++run;
        out.append(bytes.substr(i, run - i));
        i = run;
        if (i >= bytes.size()) break;
        const Sequence seq = next_sequence(bytes, i);
        if (seq.valid != 0) {
            out.append(bytes.substr(i, seq.valid));
            i += seq.valid;
        } else {
            out.append(kReplacement);
            i += seq.skip;
        }
    }
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    append_lossy_utf8(out, bytes);
    return out;
}

void append_json_string(std::string& out, std::string_view text) {
    static constexpr std::array<char, 16> kHex = {'0', '1', '2', '3', '4', '5', '6', '7',
                                                  '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
    const std::string decoded = lossy_utf8(text);
    out.reserve(out.size() + decoded.size() + 2);
    out.push_back('"');
    for (const char ch : decoded) {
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

std::string seconds_text(std::chrono::nanoseconds duration) {
    const double seconds = std::chrono::duration<double>(duration).count();
    std::array<char, 64> buf{};
    const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), seconds,
                                   std::chars_format::fixed);
    if (res.ec != std::errc{}) return "0";  // cannot happen for a finite duration this small
    return std::string(buf.data(), res.ptr);
}

}  // namespace check_runner::report_text
