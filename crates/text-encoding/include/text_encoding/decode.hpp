/// @file
/// Decode-without-BOM with replacement: bytes in one of four encodings to UTF-8.
/// Decoding never fails; every malformed sequence becomes U+FFFD. No byte-order
/// mark is looked at or removed here: that is the caller's decision.
///
/// Every function here works only on its arguments: any number of threads
/// may call them at once. Decoding takes time proportional to the input.
#pragma once

#include <kestrune/export.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

/// Text decoding and encoding (UTF-8, UTF-16LE, UTF-16BE, windows-1252),
/// UTF-8 checks, and the escaping that makes any text safe to print.
namespace text_encoding {

/// A text encoding the decoders and encode() know.
enum class Encoding : std::uint8_t {
    Utf8,     ///< UTF-8; each maximal ill-formed subpart decodes to one U+FFFD.
    Utf16Le,  ///< UTF-16, little-endian; an unpaired surrogate or a final odd byte decodes to U+FFFD.
    Utf16Be,  ///< UTF-16, big-endian; same replacements as Utf16Le.
    Windows1252,  ///< windows-1252; every byte decodes, the five the standard index leaves undefined to the C1 control of the same value.
};

/// The encoding's label, for example "UTF-16LE" or "windows-1252".
KESTRUNE_API std::string_view name(Encoding encoding) noexcept;

/// Decodes `bytes`, returning well-formed UTF-8.
/// @param bytes the text, without a byte-order mark (one would decode as U+FEFF).
/// @param encoding what the bytes are in.
/// @return the text as UTF-8, with U+FFFD for every malformed sequence.
KESTRUNE_API std::string decode_without_bom(std::span<const std::uint8_t> bytes, Encoding encoding);

/// Same, appending to `out` (lets a caller reuse one buffer). The string may
/// keep room for three times the input's length; decode_without_bom()
/// trims what it returns.
KESTRUNE_API void decode_without_bom_into(std::span<const std::uint8_t> bytes, Encoding encoding, std::string& out);

/// Gives back the room decode_without_bom_into() may leave beyond a text that
/// is to be kept (it sizes for the worst case), leaving a little slack.
KESTRUNE_API void trim_spare_room(std::string& text);

/// Number of Unicode scalar values in well-formed UTF-8 (the decoders' output).
/// For ill-formed input it counts every byte that does not continue a sequence.
KESTRUNE_API std::size_t count_scalar_values(std::string_view utf8) noexcept;

/// Encodes well-formed UTF-8 text. Fails (nullopt) on ill-formed UTF-8 and, for
/// windows-1252, on a character the encoding cannot represent. No mark is written.
KESTRUNE_API std::optional<std::vector<std::uint8_t>> encode(std::string_view utf8, Encoding encoding);

}  // namespace text_encoding
