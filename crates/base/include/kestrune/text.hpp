/// @file
/// Text helpers every renderer of error and report texts shares: the strict
/// UTF-8 check, quoting a text for a diagnostic form, and escaping a text so
/// that it is safe to print on a terminal. All walk UTF-8 with the one scanner
/// of <kestrune/utf8.hpp>; the lossy conversion is text_encoding::utf8_lossy.
///
/// Every function here works only on its argument, in time proportional to
/// its length: any number of threads may call them at once.
#pragma once

#include <kestrune/export.hpp>

#include <string>
#include <string_view>

namespace kestrune {

/// Whether the text is well-formed UTF-8.
[[nodiscard]] KESTRUNE_API bool utf8_valid(std::string_view text) noexcept;

/// The text in double quotes with the usual escapes (`\\` `\"` `\n` `\r` `\t` `\0`,
/// `\u{XX}` for other control characters, `\xNN` for bytes that are not UTF-8).
[[nodiscard]] KESTRUNE_API std::string quote_debug(std::string_view text);

/// The same escapes without the quotes (a double quote stays as it is), and
/// escaped as well the C1 controls (U+0080..U+009F) and the bidirectional
/// controls (U+061C, U+200E, U+200F, U+202A..U+202E, U+2066..U+2069), as
/// `\u{202e}`: safe to print on a terminal whatever the text holds.
[[nodiscard]] KESTRUNE_API std::string escape_for_terminal(std::string_view text);

}  // namespace kestrune
