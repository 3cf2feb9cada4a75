/// @file
/// Small text helpers the error and report renderers share: UTF-8 checks,
/// lossy UTF-8, and quoting a text for a diagnostic form.
///
/// Every function here works only on its argument, in time proportional to
/// its length: any number of threads may call them at once.
#pragma once

#include <kestrune/export.hpp>

#include <string>
#include <string_view>

namespace text_encoding {

/// Whether the text is well-formed UTF-8.
KESTRUNE_API bool utf8_valid(std::string_view text) noexcept;

/// The text with every maximal ill-formed UTF-8 subpart replaced by U+FFFD.
KESTRUNE_API std::string utf8_lossy(std::string_view text);

/// The text in double quotes with the usual escapes (`\\` `\"` `\n` `\r` `\t` `\0`,
/// `\u{XX}` for other control characters, `\xNN` for bytes that are not UTF-8).
KESTRUNE_API std::string quote_debug(std::string_view text);

/// The same escapes without the quotes (a double quote stays as it is), and
/// escaped as well the C1 controls (U+0080..U+009F) and the bidirectional
/// controls (U+061C, U+200E, U+200F, U+202A..U+202E, U+2066..U+2069), as
/// `\u{202e}`: safe to print on a terminal whatever the text holds.
KESTRUNE_API std::string escape_for_terminal(std::string_view text);

}  // namespace text_encoding
