/// @file
/// Lossy UTF-8: any bytes as well-formed UTF-8.
///
/// Every function here works only on its argument, in time proportional to
/// its length: any number of threads may call them at once.
#pragma once

#include <kestrune/export.hpp>

#include <string>
#include <string_view>

namespace text_encoding {

/// The text with every maximal ill-formed UTF-8 subpart replaced by U+FFFD
/// (the UTF-8 decoder's replacement). The strict check, quoting and terminal
/// escaping are in <kestrune/text.hpp>.
[[nodiscard]] KESTRUNE_API std::string utf8_lossy(std::string_view text);

}  // namespace text_encoding
