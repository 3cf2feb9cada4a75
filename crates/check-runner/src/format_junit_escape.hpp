// Text pieces of the JUnit report: character data in CDATA sections and
// attribute values, both well-formed XML 1.0 whatever the captured bytes are.
#pragma once

#include <string>
#include <string_view>

namespace check_runner::report_text {

// Appends `text` as CDATA: "<![CDATA[" ... "]]>", with every line end, "]]>"
// and "<?" broken out so that the pieces re-assemble to the text. The text is
// decoded as UTF-8 with replacement first. Characters that XML 1.0 forbids
// even in CDATA (C0 controls other than tab, line feed and carriage return;
// U+FFFE and U+FFFF) are written as a visible "#x" + hexadecimal code.
void append_cdata(std::string& out, std::string_view text);

// Appends `text` escaped for a double-quoted attribute value. Tab, line feed
// and carriage return are written as character references so that attribute
// normalisation keeps them; forbidden characters as in append_cdata.
void append_xml_attribute(std::string& out, std::string_view text);

}  // namespace check_runner::report_text
