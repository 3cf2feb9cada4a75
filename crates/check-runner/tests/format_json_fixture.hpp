// Drives a report formatter by hand, as the run loop would, and collects what
// each event wrote. Shared by the machine-format suites.
#pragma once

#include "formatter.hpp"

#include <gtest/gtest.h>
#include <test_support/expected.hpp>

#include <memory>
#include <string>
#include <utility>

namespace report_fixture {

using namespace check_runner;
using namespace check_runner::detail;

class StringSink final : public Sink {
public:
    kestrune::expected<void, IoError> write(std::string_view bytes) override {
        text.append(bytes);
        return {};
    }
    std::string text;
};

class Harness {
public:
    Harness(OutputFormat format, bool show_output) {
        FormatterOptions options;
        options.format = format;
        options.show_output = show_output;
        formatter = make_formatter(stream, options);
    }
    // What the last events wrote, as the run loop would hand it to the output.
    std::string take() {
        EXPECT_THAT(stream.flush(), test_support::IsOk());
        return std::exchange(sink.text, {});
    }

    StringSink sink;
    ReportStream stream{sink, Palette{}};
    std::unique_ptr<Formatter> formatter;
};

inline Descriptor check(std::string_view name, CheckKind kind = CheckKind::Integration) {
    Descriptor d;
    d.name = name;
    d.source_file = "crates/demo/tests/demo.cpp";
    d.start_line = 7;
    d.start_col = 4;
    d.end_line = 7;
    d.end_col = 15;
    d.kind = kind;
    return d;
}

inline CheckResult result(const Descriptor& d, OutcomeKind kind, std::string_view output = {},
                          std::string message = {}) {
    CheckResult r;
    r.descriptor = &d;
    r.kind = kind;
    r.output.assign(output.begin(), output.end());
    r.message = std::move(message);
    return r;
}

// Output holding everything that is awkward in a report: break sequences,
// markup, quotes, the ESC of coloured text, other controls, invalid UTF-8.
inline const std::string kNastyOutput =
    std::string("line ]]> and <?xml ?> \"q\" 'a' <b>&amp;</b>\n\x1b[31mred\x1b[0m\t\x01\x7f\r\n") +
    "bad \xFF\xC3( and ok caf\xC3\xA9\n" + std::string(1, '\0') + "end";

}  // namespace report_fixture
