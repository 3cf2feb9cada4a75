// Decode-without-BOM with replacement: bytes in one of four encodings to UTF-8.
// Decoding never fails; every malformed sequence becomes U+FFFD. No byte-order
// mark is looked at or removed here: that is the caller's decision.
#pragma once

#include <kestrune/export.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace text_encoding {

enum class Encoding : std::uint8_t {
    Utf8,
    Utf16Le,
    Utf16Be,
    Windows1252,
};

// The encoding's label, e.g. "UTF-16LE".
KESTRUNE_API std::string_view name(Encoding encoding) noexcept;

// Decodes `bytes`, returning well-formed UTF-8.
KESTRUNE_API std::string decode_without_bom(std::span<const std::uint8_t> bytes, Encoding encoding);

// Same, appending to `out` (lets a caller reuse one buffer).
KESTRUNE_API void decode_without_bom_into(std::span<const std::uint8_t> bytes, Encoding encoding,
                             std::string& out);

// Number of Unicode scalar values in well-formed UTF-8 (the decoders' output).
// For ill-formed input it counts every byte that does not continue a sequence.
KESTRUNE_API std::size_t count_scalar_values(std::string_view utf8) noexcept;

// Encodes well-formed UTF-8 text. Fails (nullopt) on ill-formed UTF-8 and, for
// windows-1252, on a character the encoding cannot represent. No mark is written.
KESTRUNE_API std::optional<std::vector<std::uint8_t>> encode(std::string_view utf8, Encoding encoding);

}  // namespace text_encoding
