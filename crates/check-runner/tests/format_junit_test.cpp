/*
 * Tests the JUnit report: first the escaping of CDATA text and attribute values, then whole
 * documents. Expected strings fix the exact bytes, while xmllint and XPath check that a real XML
 * parser accepts the document and reads the same text back. Unlike the JSON report, the formatter
 * writes just the XML declaration at the start and holds the results until run_end, so the event
 * tests read the body after that call. Text that XML cannot carry is expected back in a visible
 * coded form.
 */
#include "format_json_escape.hpp"
#include "format_json_fixture.hpp"
#include "format_junit_escape.hpp"

#include <gtest/gtest.h>
#include <test_support/xml.hpp>
#include <text_encoding/text.hpp>

#include <string>
#include <vector>

namespace {

using namespace check_runner::report_text;
using namespace std::string_literals;

using test_support::Lint;
using test_support::xmllint;
using test_support::xpath_string;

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

// A line break leaves the section, is written as a character reference and opens a new section, so
// the report stays on one line; a trailing one leaves an empty section behind. The end marker is
// split after its two brackets: x]]>y becomes a section holding x]] and one holding >y, which join
// again when read. The pair <? is split in the same way.
TEST(Cdata, BreakSequences) {
    EXPECT_EQ(cdata(""), "<![CDATA[]]>");
    EXPECT_EQ(cdata("a\nb\n"), "<![CDATA[a]]>&#xA;<![CDATA[b]]>&#xA;<![CDATA[]]>");
    EXPECT_EQ(cdata("x]]>y"), "<![CDATA[x]]]]><![CDATA[>y]]>");
    EXPECT_EQ(cdata("<?xml"), "<![CDATA[<]]><![CDATA[?xml]]>");
    EXPECT_EQ(cdata("]]]>"), "<![CDATA[]]]]]><![CDATA[>]]>");
}

// XML 1.0 forbids these characters even as references, so they become plain text such as #x1B,
// with at least two hex digits. Tab, carriage return and U+FFFD are legal and stay.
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

    const Lint valid = xmllint(doc, {"--noout"});
    // Stops here if the document is malformed, since an XPath result would then mean nothing; the
    // output of xmllint goes into the message.
    ASSERT_EQ(valid.status, 0) << valid.out << "\n" << doc;
    std::string expected = text_encoding::utf8_lossy(captured);
    // Searching from the start each time still ends, because the inserted code holds no ESC byte.
    // ESC is the one forbidden character in this input; DEL is legal in XML and stays.
    for (std::size_t at; (at = expected.find('\x1b')) != std::string::npos;) expected.replace(at, 1, "#x1B");
    EXPECT_EQ(xpath_string(doc, "/system-out"), expected);
}

// Line breaks, carriage returns and tabs must be references here: a parser turns raw ones in an
// attribute value into spaces, and a message of several lines would come back as one.
TEST(XmlAttribute, EscapesMarkupWhitespaceAndForbiddenCharacters) {
    EXPECT_EQ(attribute("a<b>&\"c'"), "a&lt;b&gt;&amp;&quot;c&apos;");
    EXPECT_EQ(attribute("l1\n  l2\r\tx"), "l1&#xA;  l2&#xD;&#x9;x");
    EXPECT_EQ(attribute("\x1b[0m\x01\xEF\xBF\xBF"), "#x1B[0m#x01#xFFFF");
    EXPECT_EQ(attribute("bad \xFF"), "bad \xEF\xBF\xBD");

    const std::string message = "assertion `left == right` failed\n  left: \"<x>\"\n right: &\x1b";
    std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><failure message=\"";
    append_xml_attribute(doc, message);
    doc += "\"/>\n";
    ASSERT_EQ(xmllint(doc, {"--noout"}).status, 0) << doc;
    EXPECT_EQ(xpath_string(doc, "/failure/@message"),
              "assertion `left == right` failed\n  left: \"<x>\"\n right: &#x1B");
}

using check_runner::CheckKind;
using check_runner::detail::OutcomeKind;
using check_runner::detail::OutputFormat;
using report_fixture::check;
using report_fixture::Harness;
using report_fixture::kNastyOutput;
using report_fixture::result;

// Elements follow the order of the results, so b comes before common::a although it started later.
// A check without a measured time gets time="0", and the output "hidden" is left out because
// show_output is off. An integration check keeps its whole name, with its kind as the class name.
TEST(JunitReport, PassingRunIsOneLineWithTheDeclarationFirst) {
    Harness h(OutputFormat::Junit, false);
    const auto a = check("common::a");
    const auto b = check("b");
    h.formatter->run_start({2, std::nullopt});
    EXPECT_EQ(h.take(), R"(<?xml version="1.0" encoding="UTF-8"?>)");
    h.formatter->check_start(a);
    h.formatter->check_start(b);
    h.formatter->check_result(result(b, OutcomeKind::Passed, "hidden"));
    auto timed = result(a, OutcomeKind::Passed);
    timed.exec_time = 0.125;
    h.formatter->check_result(timed);
    EXPECT_EQ(h.take(), "");  // held back until the end
    h.formatter->run_end({2, 2, 0, 0, 0, 0, 0.2});
    EXPECT_EQ(
        h.take(),
        R"(<testsuites><testsuite name="test" package="test" id="0" errors="0" failures="0" tests="2" skipped="0" >)"
        R"(<testcase classname="integration" name="b" time="0"/>)"
        R"(<testcase classname="integration" name="common::a" time="0.125"/>)"
        "<system-out/><system-err/></testsuite></testsuites>\n");
}

// A failing archive check: its captured failure text holds a framed
// record-reading report with ESC sequences and its bytes may be anything.
TEST(JunitReport, FailuresStayWellFormedAndKeepTheirOutput) {
    // show_output is off, yet the failed checks below must still carry their output.
    Harness h(OutputFormat::Junit, false);
    auto ignored = check("ignored");
    ignored.ignore_message = "later";
    const auto plain = check("plain");
    const auto with_message = check("with_message");
    const auto slow = check("slow");
    // A unit check is split at its last "::", so this one is reported with class name
    // module::inner and name unit_check.
    const auto unit = check("module::inner::unit_check", CheckKind::Unit);
    const auto bench = check("bench_sum");
    // The EF BF BF near the end is valid UTF-8 for U+FFFF, so lossy decoding keeps it and the XML
    // step has to replace it.
    const std::string failure_text =
        "\nthread 'plain' (4242) panicked at crates/x.cpp:10:5:\nread failed: \x1b[1mWhile parsing field "
        "'id' in LanguageString\x1b[0m\n\xEF\xBF\xBF\n";

    h.formatter->run_start({6, std::nullopt});
    h.formatter->check_result(result(plain, OutcomeKind::Failed, failure_text + kNastyOutput));
    h.formatter->check_result(result(ignored, OutcomeKind::Ignored));
    h.formatter->check_result(
        result(with_message, OutcomeKind::FailedWithMessage, "", "left: \"<a>\" & 'b'\n\x1b end"));
    h.formatter->check_result(result(slow, OutcomeKind::TimeLimitFailure, "]]>"));
    h.formatter->check_result(result(unit, OutcomeKind::Passed));
    h.formatter->check_result(result(bench, OutcomeKind::Bench));
    h.formatter->run_end({6, 1, 3, 1, 1, 0, 1.0});
    const std::string doc = h.take();

    // The line break at the very end must be the first one found; a raw one from captured output
    // would be found earlier.
    ASSERT_EQ(doc.find('\n'), doc.size() - 1) << "one line";
    const Lint lint = xmllint(doc, {"--noout"});
    ASSERT_EQ(lint.status, 0) << lint.out << doc;

    EXPECT_EQ(xpath_string(doc, "count(//testcase)"), "5");  // the ignored one is left out
    EXPECT_EQ(xpath_string(doc, "/testsuites/testsuite/@failures"), "3");
    EXPECT_EQ(xpath_string(doc, "/testsuites/testsuite/@skipped"), "1");

    // Builds the expected text in the order the report does: decode the bytes first, then replace
    // what XML forbids.
    std::string expected_out = text_encoding::utf8_lossy(failure_text + kNastyOutput);
    // In the captured "\r\n" the line feed is written as a reference outside the section. The
    // parser therefore sees a lone carriage return and turns it into a line feed of its own, so
    // two line breaks are read back.
    for (const auto& [raw, code] : {std::pair<std::string, std::string>{"\x1b", "#x1B"},
                                    {std::string(1, '\0'), "#x00"},
                                    {"\x01", "#x01"},
                                    {"\xEF\xBF\xBF", "#xFFFF"},
                                    {"\r", "\n"}}) {  // XML reads a carriage return as a line end
        // Moving on by the length of the code keeps the search from scanning the text just
        // inserted.
        for (std::size_t at = 0; (at = expected_out.find(raw, at)) != std::string::npos; at += code.size())
            expected_out.replace(at, raw.size(), code);
    }
    EXPECT_EQ(xpath_string(doc, "//testcase[@name=\"plain\"]/system-out"), expected_out);
    EXPECT_EQ(xpath_string(doc, "//testcase[@name=\"plain\"]/failure/@type"), "assert");
    // A plain failure has no message to show, so the attribute is absent and not empty.
    EXPECT_EQ(xpath_string(doc, "count(//testcase[@name=\"plain\"]/failure/@message)"), "0");

    EXPECT_EQ(xpath_string(doc, "//testcase[@name=\"with_message\"]/failure/@message"),
              "left: \"<a>\" & 'b'\n#x1B end");
    EXPECT_EQ(xpath_string(doc, "count(//testcase[@name=\"with_message\"]/system-out)"), "0");
    // Looks at the raw text as well, since XPath returns decoded values and would not show how the
    // quotes and the line break were written.
    EXPECT_NE(
        doc.find(R"(<failure message="left: &quot;&lt;a&gt;&quot; &amp; &apos;b&apos;&#xA;#x1B end" type="assert"/>)"),
        std::string::npos);

    // The failure type tells a time limit from a failed assertion, which gives "assert" above.
    EXPECT_EQ(xpath_string(doc, "//testcase[@name=\"slow\"]/failure/@type"), "timeout");
    EXPECT_EQ(xpath_string(doc, "//testcase[@name=\"slow\"]/system-out"), "]]>");

    // The benchmark's class name is "benchmark::" followed by its kind. Its descriptor has the
    // default kind, integration; it is the Bench outcome that adds the prefix.
    EXPECT_NE(doc.find(R"(<testcase classname="module::inner" name="unit_check" time="0"/>)"), std::string::npos);
    EXPECT_NE(doc.find(R"(<testcase classname="benchmark::integration" name="bench_sum" time="0"/>)"),
              std::string::npos);
}

// With show_output on, a passed check gets a system-out element, but one that wrote nothing still
// gets the short, self-closed form.
TEST(JunitReport, ShowOutputWritesSystemOutForPassedChecks) {
    Harness h(OutputFormat::Junit, true);
    const auto a = check("a");
    const auto quiet = check("quiet");
    h.formatter->run_start({2, std::nullopt});
    h.formatter->check_result(result(a, OutcomeKind::Passed, "Parsed 2\nok"));
    h.formatter->check_result(result(quiet, OutcomeKind::Passed));
    h.formatter->run_end({2, 2, 0, 0, 0, 0, 0});
    const std::string doc = h.take();
    EXPECT_NE(
        doc.find(
            R"(<testcase classname="integration" name="a" time="0"><system-out><![CDATA[Parsed 2]]>&#xA;<![CDATA[ok]]></system-out></testcase>)"),
        std::string::npos)
        << doc;
    EXPECT_NE(doc.find(R"(<testcase classname="integration" name="quiet" time="0"/>)"), std::string::npos);
    EXPECT_EQ(xmllint(doc, {"--noout"}).status, 0);
}

}  // namespace
