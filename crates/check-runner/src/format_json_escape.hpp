// Text pieces of the JSON-lines report, shared with the other machine formats:
// lossy UTF-8 decoding, JSON string escaping and decimal seconds.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace check_runner::report_text {

// Appends `bytes` to `out` with every ill-formed UTF-8 sequence replaced by
// U+FFFD, one per maximal subpart, as the WHATWG decoder does.
void append_lossy_utf8(std::string& out, std::string_view bytes);
std::string lossy_utf8(std::string_view bytes);

// Appends `text` as a quoted JSON string. The text is decoded lossily first,
// so that the result is always valid JSON whatever the bytes were.
void append_json_string(std::string& out, std::string_view text);

// A duration as seconds in plain decimal notation ("0", "0.0015", "12.5"):
// the shortest form that reads back to the same double, never an exponent.
std::string seconds_text(std::chrono::nanoseconds duration);

}  // namespace check_runner::report_text
