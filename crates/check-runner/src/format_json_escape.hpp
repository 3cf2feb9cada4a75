// Text pieces of the JSON-lines report, shared with the other machine formats:
// JSON string escaping and decimal seconds. Texts are made valid UTF-8 with
// text_encoding::utf8_lossy.
#pragma once

#include <string>
#include <string_view>

namespace check_runner::report_text {

// Appends `text` as a quoted JSON string. The text is decoded lossily first,
// so that the result is always valid JSON whatever the bytes were.
void append_json_string(std::string& out, std::string_view text);

// A number in plain decimal notation ("0", "0.0015", "12.5"): the shortest
// form that reads back to the same double, never an exponent. Not-a-number and
// infinities, which neither JSON nor a JUnit time can hold, are written as 0.
std::string decimal_text(double value);

}  // namespace check_runner::report_text
