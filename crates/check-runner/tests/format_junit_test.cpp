#include "../src/format_json_escape.hpp"
#include "../src/format_junit_escape.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

using namespace check_runner::report_text;
using namespace std::string_literals;

// Runs xmllint over `document`; returns its exit status and its standard output.
struct Lint {
    int status = -1;
    std::string out;
};

Lint xmllint(const std::string& document, const std::string& args) {
    char path[] = "/tmp/kestrune-junit-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return {};
    close(fd);
    std::ofstream(path, std::ios::binary) << document;
    Lint lint;
    const std::string command = "xmllint " + args + " " + path + " 2>&1";
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buf[4096];
        std::size_t n = 0;
        while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) lint.out.append(buf, n);
        const int raw = pclose(pipe);
        lint.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    }
    std::remove(path);
    return lint;
}

// The string value of an XPath expression; xmllint ends it with a line end.
std::string xpath_string(const std::string& document, const std::string& expr) {
    Lint lint = xmllint(document, "--xpath 'string(" + expr + ")'");
    EXPECT_EQ(lint.status, 0) << lint.out;
    if (!lint.out.empty() && lint.out.back() == '\n') lint.out.pop_back();
    return lint.out;
}

std::string cdata(std::string_view text) {
    std::string out;
    append_cdata(out, text);
    return out;
}

std::string attribute(std::string_view text) {
    std::string out;
    append_xml_attribute(out, text);
    return out;
}

TEST(Cdata, BreakSequences) {
    EXPECT_EQ(cdata(""), "<![CDATA[]]>");
    EXPECT_EQ(cdata("a\nb\n"), "<![CDATA[a]]>&#xA;<![CDATA[b]]>&#xA;<![CDATA[]]>");
    EXPECT_EQ(cdata("x]]>y"), "<![CDATA[x]]]]><![CDATA[>y]]>");
    EXPECT_EQ(cdata("<?xml"), "<![CDATA[<]]><![CDATA[?xml]]>");
    EXPECT_EQ(cdata("]]]>"), "<![CDATA[]]]]]><![CDATA[>]]>");
}

TEST(Cdata, ForbiddenCharactersBecomeVisibleCodes) {
    EXPECT_EQ(cdata("\x1b[1mbold\x1b[0m"), "<![CDATA[#x1B[1mbold#x1B[0m]]>");
    EXPECT_EQ(cdata("\x07\0\t\r"s), "<![CDATA[#x07#x00\t\r]]>");
    EXPECT_EQ(cdata("\xEF\xBF\xBE\xEF\xBF\xBF\xEF\xBF\xBD"), "<![CDATA[#xFFFE#xFFFF\xEF\xBF\xBD]]>");
}

// Every awkward piece at once: the document must be well-formed and the text
// of system-out must read back as the lossy decoding of the bytes, with only
// the forbidden characters turned into their codes.
TEST(Cdata, SurvivesAnXmlParser) {
    const std::string captured =
        "line one\n]]> and ]]]]> <?php ?> <b>&amp;</b> \"q\" 'a'\n\xFF\xC3(\xE2\x82\n"
        "caf\xC3\xA9 \xF0\x9F\x98\x80\t\x1b[31mred\x1b[0m\x7f\n\n";
    std::string doc = R"(<?xml version="1.0" encoding="UTF-8"?><system-out>)";
    append_cdata(doc, captured);
    doc += "</system-out>\n";

    const Lint valid = xmllint(doc, "--noout");
    ASSERT_EQ(valid.status, 0) << valid.out << "\n" << doc;
    std::string expected = lossy_utf8(captured);
    for (std::size_t at; (at = expected.find('\x1b')) != std::string::npos;)
        expected.replace(at, 1, "#x1B");
    EXPECT_EQ(xpath_string(doc, "/system-out"), expected);
}

TEST(XmlAttribute, EscapesMarkupWhitespaceAndForbiddenCharacters) {
    EXPECT_EQ(attribute("a<b>&\"c'"), "a&lt;b&gt;&amp;&quot;c&apos;");
    EXPECT_EQ(attribute("l1\n  l2\r\tx"), "l1&#xA;  l2&#xD;&#x9;x");
    EXPECT_EQ(attribute("\x1b[0m\x01\xEF\xBF\xBF"), "#x1B[0m#x01#xFFFF");
    EXPECT_EQ(attribute("bad \xFF"), "bad \xEF\xBF\xBD");

    const std::string message = "assertion `left == right` failed\n  left: \"<x>\"\n right: &\x1b";
    std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><failure message=\"";
    append_xml_attribute(doc, message);
    doc += "\"/>\n";
    ASSERT_EQ(xmllint(doc, "--noout").status, 0) << doc;
    EXPECT_EQ(xpath_string(doc, "/failure/@message"),
              "assertion `left == right` failed\n  left: \"<x>\"\n right: &#x1B");
}

}  // namespace
