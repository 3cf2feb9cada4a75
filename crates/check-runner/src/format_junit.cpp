// JUnit XML report: the declaration when the run starts, the rest in one
// piece at the end, all on one line.
#include "format_json_escape.hpp"
#include "format_junit_escape.hpp"
#include "formatter.hpp"

#include <string>
#include <vector>

namespace check_runner::detail {
namespace {

using report_text::append_cdata;
using report_text::append_xml_attribute;
using report_text::decimal_text;

// Adds a leading space, so calls can follow a tag name or each other directly. Only the value is
// escaped; the name must already be valid XML.
void attribute(std::string& out, std::string_view name, std::string_view value) {
    out.push_back(' ');
    out.append(name);
    out.append("=\"");
    append_xml_attribute(out, value);
    out.push_back('"');
}

// Integration checks and examples are grouped by kind under their full name;
// unit checks take their module path as the class, as JUnit tools expect.
struct TestcaseName {
    std::string classname;
    // Points into the descriptor's name, while the class is owned because it may be a newly built
    // string.
    std::string_view name;
};

TestcaseName testcase_name(const Descriptor& check) {
    switch (check.kind) {
        case CheckKind::Integration: return {"integration", check.name};
        case CheckKind::DocExample: return {"doctest", check.name};
        case CheckKind::Unit: {
            // Splits at the last separator: "net::tcp::connects" gives class "net::tcp" and name
            // "connects", the 2 skipping the colons. A name without a separator falls under
            // "unit".
            const auto split = check.name.rfind("::");
            if (split == std::string_view::npos) return {"unit", check.name};
            return {std::string(check.name.substr(0, split)), check.name.substr(split + 2)};
        }
        case CheckKind::Unknown: break;
    }
    return {"unknown", check.name};
}

void append_system_out(std::string& out, std::string_view text) {
    out.append("<system-out>");
    append_cdata(out, text);
    out.append("</system-out>");
}

class JunitFormatter final : public Formatter {
public:
    JunitFormatter(ReportStream& out, const FormatterOptions& options)
        : Formatter(out), show_output_(options.show_output) {}

    void run_start(const RunStart&) override { out_.write("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"); }
    void check_start(const Descriptor&) override {}
    void check_timeout(const Descriptor&, std::uint64_t) override {}

    // Appends one element to `testcases_` and writes nothing to the stream, because the enclosing
    // suite tag carries totals known only at the end.
    void check_result(const CheckResult& result) override {
        // Ignored checks get no element of their own and show up only in the "skipped" count of
        // run_end().
        if (result.kind == OutcomeKind::Ignored) return;
        std::string& xml = testcases_;
        const Descriptor& check = *result.descriptor;
        const TestcaseName id = testcase_name(check);
        const std::string_view output(reinterpret_cast<const char*>(result.output.data()), result.output.size());
        xml.append("<testcase");
        // Benchmarks keep their class behind a prefix, as in "benchmark::net::tcp", which
        // separates them from checks of the same module.
        attribute(xml, "classname", result.kind == OutcomeKind::Bench ? "benchmark::" + id.classname : id.classname);
        attribute(xml, "name", id.name);
        // A result without a measured time is written as "0", so the attribute is present in each
        // element.
        attribute(xml, "time", decimal_text(result.exec_time.value_or(0)));
        // The start tag is still open here. Passes and benchmarks close it and return, while the
        // failing kinds leave the switch and share the code below.
        switch (result.kind) {
            case OutcomeKind::Passed:
                if (show_output_ && !output.empty()) {
                    xml.append(">");
                    append_system_out(xml, output);
                    xml.append("</testcase>");
                } else {
                    xml.append("/>");
                }
                return;
            case OutcomeKind::Bench:
            case OutcomeKind::Ignored: xml.append("/>"); return;
            case OutcomeKind::Failed:
            case OutcomeKind::FailedWithMessage:
            case OutcomeKind::TimeLimitFailure: break;
        }
        xml.append("><failure");
        // Only this kind has a message of its own; for a raised failure the text is in the
        // captured output, appended after the failure element.
        if (result.kind == OutcomeKind::FailedWithMessage) attribute(xml, "message", result.message);
        attribute(xml, "type", result.kind == OutcomeKind::TimeLimitFailure ? "timeout" : "assert");
        xml.append("/>");
        if (!output.empty()) append_system_out(xml, output);
        xml.append("</testcase>");
    }

    // Needs the results to have been delivered first, since it wraps the collected elements in the
    // suite and writes them in one go. It completes the document begun by run_start().
    void run_end(const RunSummary& summary) override {
        std::string xml = "<testsuites><testsuite";
        attribute(xml, "name", "test");
        attribute(xml, "package", "test");
        attribute(xml, "id", "0");
        attribute(xml, "errors", "0");
        // Failures of whatever kind are counted here, which is why "errors" is a constant 0.
        attribute(xml, "failures", std::to_string(summary.failed));
        attribute(xml, "tests", std::to_string(summary.total));
        attribute(xml, "skipped", std::to_string(summary.ignored));
        xml.append(" >");
        xml.append(testcases_);
        xml.append("<system-out/><system-err/></testsuite></testsuites>\n");
        out_.write(xml);
        // Emptied so that a further run on the same object would not repeat these elements.
        testcases_.clear();
    }

private:
    bool show_output_;
    std::string testcases_;  // held back until the end, in completion order
};

}  // namespace

std::unique_ptr<Formatter> make_junit_formatter(ReportStream& out, const FormatterOptions& options) {
    return std::make_unique<JunitFormatter>(out, options);
}

}  // namespace check_runner::detail
