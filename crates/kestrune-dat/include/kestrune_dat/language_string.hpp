// The language-string record: a text and the identifier it belongs to.
//
// Layout (little-endian only): u32 id, a packed length L (1, 2 or 4 bytes),
// then L bytes of text whose leading mark selects UTF-8, UTF-16LE or UTF-16BE;
// without a mark the text is windows-1252. The mark is removed, and the rest is
// decoded with replacement, so any byte sequence of the right length is a text.
#pragma once

#include <kestrune/export.hpp>

#include <binread/read.hpp>
#include <binread/reader.hpp>
#include <text_encoding/decode.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace kestrune_dat {

struct KESTRUNE_API LanguageString {
    std::uint32_t id = 0;
    std::string text;  // UTF-8

    // Reads one record at the reader's position. Fails with the guard
    // "LanguageString is little-endian only" for a big-endian request, and with
    // "failed to fill whole buffer" when the input ends inside the record; the
    // reader is then back where the record began. On success it stands just
    // after the text data.
    [[nodiscard]] static binread::Result<LanguageString> read_options(binread::Reader& r, binread::Endian e);

    // The record at the start of bytes, for example a file's bytes from
    // DatDatabase::get_file; bytes after the record are ignored.
    [[nodiscard]] static binread::Result<LanguageString> parse(std::span<const std::uint8_t> bytes);

    friend bool operator==(const LanguageString&, const LanguageString&) = default;
};

// The encoding a record's text data selects, and the length of its mark.
KESTRUNE_API std::pair<text_encoding::Encoding, std::size_t> language_string_encoding(
    std::span<const std::uint8_t> text_data) noexcept;

// The record bytes of a language string: id, the packed length in its
// shortest form, then the text data as given (its mark included). Text data
// must be shorter than 2^30 bytes, the largest packed length.
KESTRUNE_API std::vector<std::uint8_t> encode_language_string(std::uint32_t id,
                                                 std::span<const std::uint8_t> text_data);

}  // namespace kestrune_dat
