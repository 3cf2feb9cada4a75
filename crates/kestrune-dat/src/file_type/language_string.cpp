/*
 * Reads and writes a record made of a 32-bit id, a packed length and that many text bytes, whose
 * leading byte-order mark, if there is one, selects the encoding. Reading goes from the length to
 * the raw bytes, then to the mark, and ends with decoding into the record's text. Writing runs the
 * other way: the text is encoded, a mark is put in front for the Unicode encodings, and the
 * byte-level overload adds id and length. Both directions share language_string_encoding(), so the
 * writer can refuse text that the reader would take for another encoding.
 */
#include <kestrune_dat/language_string.hpp>

#include <binread/error.hpp>
#include <kestrune/little_endian.hpp>
#include <kestrune/utf8.hpp>

#include <cstdio>
#include <typeinfo>

namespace kestrune_dat {

using binread::Endian;
using binread::Error;
using binread::Reader;
using binread::Result;
using text_encoding::Encoding;

namespace {

// 0xxxxxxx: 7 bits; 10xxxxxx b1: 14 bits, high part first;
// 11xxxxxx b1 w16le: 30 bits.
Result<std::uint32_t> read_packed_length(Reader& r) {
    auto b0 = binread::read_u8(r);
    if (!b0) return kestrune::unexpected(std::move(b0).error());
    if ((*b0 & 0x80) == 0) return std::uint32_t{*b0};
    auto b1 = binread::read_u8(r);
    if (!b1) return kestrune::unexpected(std::move(b1).error());
    // The two top bits only select the form, so they are masked off: 0x81 0x2C gives 1 << 8 | 0x2C
    // = 300.
    const std::uint32_t high = (std::uint32_t{*b0} & 0x3F);
    if ((*b0 & 0x40) == 0) return high << 8 | *b1;
    auto w = binread::read_u16(r, Endian::Little);
    if (!w) return kestrune::unexpected(std::move(w).error());
    // For example C0 01 34 12 gives 0 | 0x10000 | 0x1234 = 70196; the largest value is 2^30 - 1.
    return high << 24 | std::uint32_t{*b1} << 16 | *w;
}

// The text's bytes: over an in-memory slice a view of them where they lie
// (a length beyond the input fails before anything is read); elsewhere read
// into copy, the framework growing it only with the bytes that arrive.
Result<std::span<const std::uint8_t>> read_text_data(Reader& r, std::uint32_t length, std::vector<std::uint8_t>& copy) {
    // SliceReader is final: comparing the exact type costs less than a
    // dynamic_cast, which a loop over thousands of records would feel.
    if (typeid(r) == typeid(binread::SliceReader)) {
        auto& slice = static_cast<binread::SliceReader&>(r);
        if (slice.remaining() < length) return kestrune::unexpected(Error::io(binread::IoError::fill_buffer_eof()));
        return slice.take(length);
    }
    auto read = binread::read_bytes(r, length);
    if (!read) return kestrune::unexpected(std::move(read).error());
    // The returned span points into the caller's vector, which must stay alive and unchanged while
    // the span is in use.
    copy = std::move(*read);
    return std::span<const std::uint8_t>(copy);
}

}  // namespace

// The second value is how many mark bytes to skip. Input without a mark, empty input included,
// yields windows-1252 and 0, so a nonzero count means that a mark was found.
std::pair<Encoding, std::size_t> language_string_encoding(std::span<const std::uint8_t> d) noexcept {
    if (d.size() >= 3 && d[0] == 0xEF && d[1] == 0xBB && d[2] == 0xBF) return {Encoding::Utf8, 3};
    if (d.size() >= 2 && d[0] == 0xFF && d[1] == 0xFE) return {Encoding::Utf16Le, 2};
    if (d.size() >= 2 && d[0] == 0xFE && d[1] == 0xFF) return {Encoding::Utf16Be, 2};
    return {Encoding::Windows1252, 0};
}

Result<LanguageString> LanguageString::read_options(Reader& r, Endian e) {
    LanguageString out;
    if (auto read = read_into(r, e, out); !read) return kestrune::unexpected(std::move(read).error());
    text_encoding::trim_spare_room(out.text);  // a kept record, unlike a reused one
    return out;
}

// Fills a record the caller may reuse. out is touched only after the id, length and text bytes
// have all been read, so a failed read leaves its earlier contents in place.
Result<void> LanguageString::read_into(Reader& r, Endian e, LanguageString& out) {
    auto start = r.stream_position();
    if (!start) return kestrune::unexpected(Error::io(std::move(start).error()));
    if (e != Endian::Little) {
        return kestrune::unexpected(
            binread::restore_position(r, *start, Error::guard("LanguageString is little-endian only", *start)));
    }
    // Failures from here on pass the record's start to restore_position, however many fields were
    // already consumed.
    const auto fail = [&](Error err) {
        return kestrune::unexpected(binread::restore_position(r, *start, std::move(err)));
    };

    auto id = binread::read_u32(r, Endian::Little);
    if (!id) return fail(std::move(id).error());
    auto length = read_packed_length(r);
    if (!length) return fail(std::move(length).error());
    // Declared out here because data may view it until decoding is done.
    std::vector<std::uint8_t> copy;
    auto data = read_text_data(r, *length, copy);
    if (!data) return fail(std::move(data).error());

    const auto [encoding, mark] = language_string_encoding(*data);
    out.id = *id;
    out.text.clear();
    text_encoding::decode_without_bom_into(data->subspan(mark), encoding, out.text);
    return {};
}

// Writes text_data as given, adding no mark. It must be shorter than 2^30 bytes, since the longest
// length form has only 30 bits for it.
std::vector<std::uint8_t> encode_language_string(std::uint32_t id, std::span<const std::uint8_t> text_data) {
    std::vector<std::uint8_t> out(4);
    kestrune::store_le32(out.data(), id);
    const auto len = static_cast<std::uint32_t>(text_data.size());
    // The shortest form that fits is used: 0x7F stays one byte, while 0x80 becomes 80 80.
    if (len < 0x80) {
        out.push_back(static_cast<std::uint8_t>(len));
    } else if (len < 0x4000) {
        out.push_back(static_cast<std::uint8_t>(0x80 | (len >> 8)));
        out.push_back(static_cast<std::uint8_t>(len));
    } else {
        // High part first, then the low 16 bits little-endian.
        out.push_back(static_cast<std::uint8_t>(0xC0 | (len >> 24)));
        out.push_back(static_cast<std::uint8_t>(len >> 16));
        out.push_back(static_cast<std::uint8_t>(len));
        out.push_back(static_cast<std::uint8_t>(len >> 8));
    }
    out.insert(out.end(), text_data.begin(), text_data.end());
    return out;
}

namespace {

std::string code_point(char32_t c) {
    char buf[16];
    // At least four hex digits, more when needed: U+0041, U+1F600. Even eight digits fit the
    // buffer.
    std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
    return buf;
}

}  // namespace

std::string LanguageStringEncodeError::display() const {
    switch (kind) {
        case Kind::InvalidUtf8: return "the text is not valid UTF-8 (at byte " + std::to_string(offset) + ")";
        case Kind::Unrepresentable:
            return "windows-1252 has no " + code_point(character) + " (at byte " + std::to_string(offset) + ")";
        case Kind::ReadsAsMark: return "in windows-1252 the text would begin like a byte-order mark";
        case Kind::TooLong: return "the text takes 2^30 bytes or more, more than a record holds";
    }
    return "unknown encoding failure";
}

std::string LanguageStringEncodeError::diagnostic() const {
    switch (kind) {
        case Kind::InvalidUtf8: return "InvalidUtf8 { offset: " + std::to_string(offset) + " }";
        case Kind::Unrepresentable:
            return "Unrepresentable { offset: " + std::to_string(offset) + ", character: " + code_point(character) +
                   " }";
        case Kind::ReadsAsMark: return "ReadsAsMark";
        case Kind::TooLong: return "TooLong";
    }
    return "Unknown";
}

kestrune::expected<std::vector<std::uint8_t>, LanguageStringEncodeError> encode_language_string(const LanguageString& s,
                                                                                                Encoding encoding) {
    using Kind = LanguageStringEncodeError::Kind;
    // Viewed as unsigned bytes, because a plain char may be signed and then the ASCII test below
    // would accept every byte.
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.text.data());
    // Where the text fails, found only once the encoder has refused it.
    const auto failure = [&]() -> LanguageStringEncodeError {
        for (std::size_t i = 0; i < s.text.size();) {
            if (p[i] < 0x80) {  // every encoding here has ASCII
                ++i;
                continue;
            }
            const std::ptrdiff_t n = kestrune::utf8_sequence(p + i, s.text.size() - i);
            if (n <= 0) return {Kind::InvalidUtf8, i, 0};
            const char32_t c = kestrune::utf8_scalar(p + i, n);
            const std::string one(s.text, i, static_cast<std::size_t>(n));
            // Encoding each character alone finds the first one the target lacks, which the
            // refusal of the whole text does not tell.
            if (!text_encoding::encode(one, encoding)) return {Kind::Unrepresentable, i, c};
            i += static_cast<std::size_t>(n);
        }
        // Reached when every character passes alone; the error then points at the end of the text.
        return {Kind::InvalidUtf8, s.text.size(), 0};
    };
    auto body = text_encoding::encode(s.text, encoding);
    if (!body) return kestrune::unexpected(failure());

    std::vector<std::uint8_t> data;
    switch (encoding) {
        // Without its mark, UTF-8 or UTF-16 text would be read back as windows-1252.
        case Encoding::Utf8: data = {0xEF, 0xBB, 0xBF}; break;
        case Encoding::Utf16Le: data = {0xFF, 0xFE}; break;
        case Encoding::Utf16Be: data = {0xFE, 0xFF}; break;
        case Encoding::Windows1252:
            // Unmarked bytes that begin like a mark would read back decoded otherwise.
            if (language_string_encoding(*body).second != 0) {
                // For example U+00FF U+00FE encodes to FF FE, which a reader would take as the
                // UTF-16 little-endian mark.
                return kestrune::unexpected(LanguageStringEncodeError{Kind::ReadsAsMark, 0, 0});
            }
            break;
    }
    // The mark counts towards the length, so a UTF-8 body may take at most 2^30 - 4 bytes. This
    // check keeps the length within what the overload called below can store.
    if (data.size() + body->size() >= (std::size_t{1} << 30)) {
        return kestrune::unexpected(LanguageStringEncodeError{Kind::TooLong, 0, 0});
    }
    data.insert(data.end(), body->begin(), body->end());
    return encode_language_string(s.id, data);
}

// Parses one record from the start of bytes; whatever follows it is not examined.
binread::Result<LanguageString> LanguageString::parse(std::span<const std::uint8_t> bytes) {
    binread::SliceReader reader(bytes);
    return read_options(reader, binread::Endian::Little);
}

}  // namespace kestrune_dat
