/// @file
/// The language-string record: a text and the identifier it belongs to.
///
/// Layout (little-endian only): u32 id, a packed length L (1, 2 or 4 bytes),
/// then L bytes of text whose leading mark selects UTF-8, UTF-16LE or UTF-16BE;
/// without a mark the text is windows-1252. The mark is removed, and the rest is
/// decoded with replacement, so any byte sequence of the right length is a text.
///
/// The packed length: a first byte 0xxxxxxx is a 7-bit length; 10xxxxxx and
/// one more byte, a 14-bit length, high part first; 11xxxxxx, one more byte
/// and a little-endian 16-bit word, a 30-bit length (the first two bytes
/// its high part).
///
/// Reading a record takes time proportional to its length, and allocates in
/// step with the bytes that really arrive, whatever the length claims. The
/// functions here keep no state: any number of threads may call them at once.
#pragma once

#include <kestrune/compat.hpp>
#include <kestrune/export.hpp>

#include <binread/read.hpp>
#include <binread/reader.hpp>
#include <text_encoding/decode.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace kestrune_dat {

/// A language string: a text and the identifier of the record it was read
/// from (a file's identifier, with DatFileType::LanguageString).
struct KESTRUNE_API LanguageString {
    std::uint32_t id = 0;  ///< The identifier the record carries; normally the file's own.
    std::string text;      ///< UTF-8

    /// Reads one record at the reader's position. Fails with the guard
    /// "LanguageString is little-endian only" for a big-endian request, and with
    /// "failed to fill whole buffer" when the input ends inside the record; the
    /// reader is then back where the record began. On success it stands just
    /// after the text data.
    [[nodiscard]] static binread::Result<LanguageString> read_options(binread::Reader& r, binread::Endian e);

    /// Reads one record into out as read_options does, decoding the text
    /// into out.text's storage: a loop over many records that reuses one
    /// LanguageString allocates only when a text outgrows those before it.
    /// Fails as read_options does, with the reader back where the record
    /// began; out's contents are then unspecified.
    [[nodiscard]] static binread::Result<void> read_into(binread::Reader& r, binread::Endian e, LanguageString& out);

    /// The record at the start of bytes, for example a file's bytes from
    /// DatDatabase::get_file; bytes after the record are ignored.
    ///
    /// Fails only when the bytes end inside the record ("failed to fill
    /// whole buffer"). It does not compare the record's id with the file's
    /// identifier: that check is the caller's.
    [[nodiscard]] static binread::Result<LanguageString> parse(std::span<const std::uint8_t> bytes);

    /// Same identifier and text.
    friend bool operator==(const LanguageString&, const LanguageString&) = default;
};

/// The encoding a record's text data selects, and the length of its mark:
/// EF BB BF is UTF-8, FF FE UTF-16LE, FE FF UTF-16BE; anything else is
/// windows-1252 without a mark (length 0).
KESTRUNE_API std::pair<text_encoding::Encoding, std::size_t> language_string_encoding(
    std::span<const std::uint8_t> text_data) noexcept;

/// The record bytes of a language string: id, the packed length in its
/// shortest form, then the text data as given (its mark included). Text data
/// must be shorter than 2^30 bytes, the largest packed length.
KESTRUNE_API std::vector<std::uint8_t> encode_language_string(std::uint32_t id,
                                                              std::span<const std::uint8_t> text_data);

/// Why a text cannot be stored in the encoding asked for
/// (encode_language_string(const LanguageString&, text_encoding::Encoding)).
struct KESTRUNE_API LanguageStringEncodeError {
    /// What is wrong.
    enum class Kind : std::uint8_t {
        InvalidUtf8,      ///< The text is not well-formed UTF-8.
        Unrepresentable,  ///< windows-1252 lacks a character of the text.
        ReadsAsMark,      ///< In windows-1252 the text would begin like a mark and read back in another encoding.
        TooLong,          ///< The text data would take 2^30 bytes or more.
    };
    Kind kind = Kind::InvalidUtf8;  ///< What is wrong.
    std::size_t offset = 0;         ///< Byte offset in the text where it is wrong (InvalidUtf8, Unrepresentable).
    char32_t character = 0;         ///< The character windows-1252 lacks (Unrepresentable).

    /// One line for a user, for example "windows-1252 has no U+0152 (at byte 3)".
    [[nodiscard]] std::string display() const;
    /// The structural form, for example "Unrepresentable { offset: 3, character: U+0152 }".
    [[nodiscard]] std::string diagnostic() const;
};

/// The record bytes of @p s with its text stored in @p encoding: the mark
/// that selects the encoding (none for windows-1252), the text, and the
/// packed length in its shortest form. LanguageString::parse() of the result
/// gives @p s back exactly; where it could not, the encoding fails instead.
/// @return the bytes, or the reason the text cannot be stored so: ill-formed
///   UTF-8, a character windows-1252 lacks, windows-1252 bytes that would
///   begin with a mark, or text data of 2^30 bytes or more.
[[nodiscard]] KESTRUNE_API kestrune::expected<std::vector<std::uint8_t>, LanguageStringEncodeError>
encode_language_string(const LanguageString& s, text_encoding::Encoding encoding);

}  // namespace kestrune_dat
