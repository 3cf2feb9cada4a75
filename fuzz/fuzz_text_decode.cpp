// The four decoders on arbitrary bytes: the output is always well-formed
// UTF-8, ASCII comes back unchanged where the encoding is ASCII-compatible,
// and a plain decoder written from the Encoding Standard's algorithms agrees.
#include "fuzz_support.hpp"

#include <text_encoding/decode.hpp>

#include <cstdint>
#include <span>
#include <string>

namespace {

using text_encoding::Encoding;

// Each input is decoded four times by the library and four times by the slow reference decoders
// here, and the results are compared as UTF-8 strings. The references keep their state in local
// variables and write through append_utf8, so one call leaves nothing behind for the next. The
// entry point computes the expected strings first, then runs the same checks for each encoding:
// well-formedness, equality, ASCII preservation where it applies, the scalar count and decoding
// into a buffer that already holds text.
constexpr std::uint32_t kReplacement = 0xFFFD;

// The standard's UTF-8 decoder, byte by byte; a byte that breaks a sequence
// is processed again after the replacement.
// Apart from text_encoding's scanner on purpose: an oracle must not share the code it checks.
std::string reference_utf8(const std::uint8_t* p, std::size_t n) {
    std::string out;
    std::uint32_t cp = 0;
    int needed = 0, seen = 0;
    // The range allowed for the next continuation byte. A lead byte may narrow it, and it returns
    // to 80 to BF after one byte.
    unsigned lower = 0x80, upper = 0xBF;
    std::size_t i = 0;
    // The index moves only when a byte is consumed, which lets a rejected byte be read a second
    // time.
    while (i < n) {
        const unsigned b = p[i];
        if (needed == 0) {
            ++i;
            if (b <= 0x7F) {
                // A single-byte character is complete at once and leaves the state untouched.
                fuzz::append_utf8(out, b);
            } else if (b >= 0xC2 && b <= 0xDF) {
                // C0 and C1 are left out of this range because they could only begin overlong
                // forms.
                needed = 1;
                cp = b & 0x1F;
            } else if (b >= 0xE0 && b <= 0xEF) {
                // E0 needs A0 or more to avoid an overlong form; ED may go no higher than 9F, or
                // it would encode a surrogate.
                if (b == 0xE0) lower = 0xA0;
                if (b == 0xED) upper = 0x9F;
                needed = 2;
                cp = b & 0x0F;
            } else if (b >= 0xF0 && b <= 0xF4) {
                // F0 needs 90 or more to avoid an overlong form; F4 stops at 8F, since more would
                // pass U+10FFFF.
                if (b == 0xF0) lower = 0x90;
                if (b == 0xF4) upper = 0x8F;
                needed = 3;
                cp = b & 0x07;
            } else {
                // Stray continuation bytes and bytes that cannot start a sequence each give one
                // replacement.
                fuzz::append_utf8(out, kReplacement);
            }
            continue;
        }
        // For E2 28 the 28 is out of range: the unfinished sequence becomes one replacement, then
        // 28 is read afresh as "(".
        if (b < lower || b > upper) {
            cp = 0;
            needed = seen = 0;
            lower = 0x80;
            upper = 0xBF;
            fuzz::append_utf8(out, kReplacement);
            continue;  // the same byte again, as a fresh start
        }
        ++i;
        lower = 0x80;
        upper = 0xBF;
        // Each continuation byte adds six bits: E2 82 AC takes cp from 2 to 0x82 to 0x20AC.
        cp = cp << 6 | (b & 0x3F);
        if (++seen == needed) {
            fuzz::append_utf8(out, cp);
            cp = 0;
            needed = seen = 0;
        }
    }
    // A sequence cut off by the end of input gives one replacement, however many of its bytes were
    // present.
    if (needed != 0) fuzz::append_utf8(out, kReplacement);
    return out;
}

std::string reference_utf16(const std::uint8_t* p, std::size_t n, bool big_endian) {
    std::string out;
    // In both variables -1 means nothing is pending; they are signed because 0 is a valid byte.
    int lead_byte = -1;
    std::int32_t lead_surrogate = -1;
    for (std::size_t i = 0; i < n; ++i) {
        if (lead_byte < 0) {
            lead_byte = p[i];
            continue;
        }
        std::uint32_t unit = big_endian ? (static_cast<std::uint32_t>(lead_byte) << 8 | p[i])
                                        : (std::uint32_t{p[i]} << 8 | static_cast<std::uint32_t>(lead_byte));
        lead_byte = -1;
        if (lead_surrogate >= 0) {
            const auto lead = static_cast<std::uint32_t>(lead_surrogate);
            lead_surrogate = -1;
            if (unit >= 0xDC00 && unit <= 0xDFFF) {
                // D83D followed by DE00 gives 0x10000 + 0xF400 + 0x200, which is U+1F600.
                fuzz::append_utf8(out, 0x10000 + ((lead - 0xD800) << 10) + (unit - 0xDC00));
                continue;
            }
            // The unit is processed again after the replacement.
            fuzz::append_utf8(out, kReplacement);
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            // Nothing is written yet, as the next unit decides between a pair and a replacement. A
            // second lead surrogate replaces the first and waits in turn.
            lead_surrogate = static_cast<std::int32_t>(unit);
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            fuzz::append_utf8(out, kReplacement);
        } else {
            fuzz::append_utf8(out, unit);
        }
    }
    // One replacement even when both are pending, as with the little-endian bytes 3D D8 41.
    if (lead_byte >= 0 || lead_surrogate >= 0) fuzz::append_utf8(out, kReplacement);
    return out;
}

// The index for 0x80 to 0x9F; every other byte maps to itself.
constexpr std::uint16_t kWindows1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

std::string reference_windows1252(const std::uint8_t* p, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned b = p[i];
        // 0x80 is looked up and becomes U+20AC; 0xE9 lies outside the table and stays U+00E9.
        fuzz::append_utf8(out, b >= 0x80 && b <= 0x9F ? kWindows1252High[b - 0x80] : b);
    }
    return out;
}

// Counts the bytes that are not continuation bytes, which equals the number of scalars only in
// well-formed text: C3 A9 78 gives 2.
std::size_t count_reference_scalars(const std::string& utf8) {
    std::size_t count = 0;
    for (const char c : utf8) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    bool ascii = true;
    // An empty input counts as ASCII, and the comparison below then expects empty output.
    for (const auto b : bytes) ascii = ascii && b < 0x80;

    const struct {
        Encoding encoding;
        std::string want;
        bool ascii_compatible;
    } cases[] = {
        {Encoding::Utf8, reference_utf8(data, size), true},
        {Encoding::Utf16Le, reference_utf16(data, size, false), false},
        {Encoding::Utf16Be, reference_utf16(data, size, true), false},
        {Encoding::Windows1252, reference_windows1252(data, size), true},
    };
    for (const auto& c : cases) {
        // No byte order mark is stripped here, so a leading EF BB BF must come out as U+FEFF, as
        // the reference gives it.
        const std::string got = text_encoding::decode_without_bom(bytes, c.encoding);
        const std::string name(text_encoding::name(c.encoding));
        FUZZ_CHECK(fuzz::utf8_well_formed(got), "%s: ill-formed output for %s", name.c_str(),
                   fuzz::hex(data, size).c_str());
        FUZZ_CHECK(got == c.want, "%s: differs from the reference for %s", name.c_str(), fuzz::hex(data, size).c_str());
        // UTF-16 is exempt because it joins ASCII bytes in pairs: 41 42 in little-endian order is
        // U+4241.
        if (ascii && c.ascii_compatible) {
            FUZZ_CHECK(got.size() == size && got.compare(0, size, reinterpret_cast<const char*>(data), size) == 0,
                       "%s: ASCII input changed", name.c_str());
        }
        // got and c.want are already known to be equal, so a difference here points at the
        // counting.
        FUZZ_CHECK(text_encoding::count_scalar_values(got) == count_reference_scalars(c.want));

        // Appending keeps what was there and adds the same text.
        std::string appended = "\xC3\xA9x";
        // The prefix is 3 bytes long but 2 characters, so a decoder that confused the two lengths
        // would be caught.
        text_encoding::decode_without_bom_into(bytes, c.encoding, appended);
        FUZZ_CHECK(appended.size() == 3 + got.size() && appended.compare(0, 3, "\xC3\xA9x") == 0 &&
                       appended.compare(3, std::string::npos, got) == 0,
                   "%s: decoding into a buffer differs", name.c_str());
    }
    return 0;
}
