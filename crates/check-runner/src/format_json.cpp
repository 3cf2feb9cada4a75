// JSON-lines report: one object per event, each line handed to the stream
// whole so that a line is never cut.
#include "format_json_escape.hpp"
#include "formatter.hpp"

#include <string>

namespace check_runner::detail {
namespace {

using report_text::append_json_string;
using report_text::decimal_text;

// Builds "{ "key": value, ... }" plus the line end.
class JsonLine {
public:
    // Returns the object itself so that fields can be chained, even on a temporary, which lives
    // until the whole statement ends. Fields appear in call order.
    JsonLine& text(std::string_view key, std::string_view value) {
        start(key);
        append_json_string(line_, value);
        return *this;
    }
    JsonLine& number(std::string_view key, std::uint64_t value) { return raw(key, std::to_string(value)); }
    JsonLine& decimal(std::string_view key, double value) { return raw(key, decimal_text(value)); }
    JsonLine& boolean(std::string_view key, bool value) { return raw(key, value ? "true" : "false"); }

    // Closes the object, so it must be the last call and made once. At least one field has to come
    // before it, because the opening brace is written by start().
    void write_to(ReportStream& out) {
        line_.append(" }\n");
        out.write(line_);
    }

private:
    // The value goes in without quotes or escaping, so it must already be a valid JSON token; the
    // callers pass digits, decimal text, true or false.
    JsonLine& raw(std::string_view key, std::string_view value) {
        start(key);
        line_.append(value);
        return *this;
    }
    // Writes the separator before each key rather than after each value, so no trailing comma is
    // left. Two fields give `{ "type": "suite", "event": "started" }`.
    void start(std::string_view key) {
        line_.append(first_ ? "{ " : ", ");
        first_ = false;
        append_json_string(line_, key);
        line_.append(": ");
    }

    std::string line_;
    bool first_ = true;
};

// Borrows the bytes without copying; the view is valid only while the vector is unchanged.
std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

class JsonFormatter final : public Formatter {
public:
    JsonFormatter(ReportStream& out, const FormatterOptions& options)
        : Formatter(out), show_output_(options.show_output) {}

    void run_start(const RunStart& start) override {
        JsonLine line;
        line.text("type", "suite").text("event", "started").number("test_count", start.test_count);
        // Left out when the run has no seed, so readers must treat the key as optional.
        if (start.shuffle_seed) line.number("shuffle_seed", *start.shuffle_seed);
        line.write_to(out_);
    }

    void check_start(const Descriptor& check) override {
        JsonLine().text("type", "test").text("event", "started").text("name", check.name).write_to(out_);
    }

    void check_timeout(const Descriptor& check, std::uint64_t) override {
        JsonLine().text("type", "test").text("event", "timeout").text("name", check.name).write_to(out_);
    }

    // Emits a single line per result. Name and event come first, then the fields that depend on
    // the outcome, so readers should look keys up by name and not expect a fixed set.
    void check_result(const CheckResult& result) override {
        const Descriptor& check = *result.descriptor;
        JsonLine line;
        // Benchmark lines carry no event, time or captured output; the early return keeps them
        // apart from ordinary results.
        if (result.kind == OutcomeKind::Bench) {
            line.text("type", "bench")
                .text("name", check.name)
                .decimal("median", result.bench.median_ns)
                .decimal("deviation", result.bench.deviation_ns);
            if (result.bench.mib_per_second) line.decimal("mib_per_second", *result.bench.mib_per_second);
            line.write_to(out_);
            return;
        }
        const bool passed = result.kind == OutcomeKind::Passed;
        // Kinds other than passed and ignored fall through to "failed", time limit failures
        // included.
        const char* event = passed ? "ok" : result.kind == OutcomeKind::Ignored ? "ignored" : "failed";
        line.text("type", "test").text("name", check.name).text("event", event);
        if (result.exec_time) line.decimal("exec_time", *result.exec_time);
        // Output of a pass is shown only on request, while that of other kinds is included
        // whenever there is some.
        if (!result.output.empty() && (!passed || show_output_)) line.text("stdout", as_text(result.output));
        // At most one of these explanations is added. A plain Failed gets none, since call() wrote
        // its text to the check's error output, which is found under "stdout" when captured.
        if (result.kind == OutcomeKind::FailedWithMessage) {
            line.text("message", result.message);
        } else if (result.kind == OutcomeKind::Ignored && check.ignore_message) {
            line.text("message", *check.ignore_message);
        } else if (result.kind == OutcomeKind::TimeLimitFailure) {
            line.text("reason", "time limit exceeded");
        }
        line.write_to(out_);
    }

    // Sums up the run with the same "suite" type as the start line; readers tell the two apart by
    // the event.
    void run_end(const RunSummary& summary) override {
        JsonLine()
            .text("type", "suite")
            .text("event", summary.success() ? "ok" : "failed")
            .number("passed", summary.passed)
            .number("failed", summary.failed)
            .number("ignored", summary.ignored)
            .number("measured", summary.measured)
            .number("filtered_out", summary.filtered_out)
            .decimal("exec_time", summary.exec_time)
            .write_to(out_);
    }

    void list_start() override { JsonLine().text("type", "suite").text("event", "discovery").write_to(out_); }

    void list_check(const Descriptor& check) override {
        // Unlike in results, "ignore_message" is present even without a message, as an empty
        // string, so discovery lines have a fixed set of keys.
        JsonLine()
            .text("type", "test")
            .text("event", "discovered")
            .text("name", check.name)
            .boolean("ignore", check.ignored)
            .text("ignore_message", check.ignore_message.value_or(""))
            .text("source_path", check.source_file)
            .number("start_line", check.start_line)
            .number("start_col", check.start_col)
            .number("end_line", check.end_line)
            .number("end_col", check.end_col)
            .write_to(out_);
    }

    void list_end(const ListCounts& counts) override {
        JsonLine()
            .text("type", "suite")
            .text("event", "completed")
            .number("tests", counts.tests)
            .number("benchmarks", counts.benchmarks)
            .number("total", counts.tests + counts.benchmarks)
            .number("ignored", counts.ignored)
            .write_to(out_);
    }

private:
    bool show_output_;
};

}  // namespace

std::unique_ptr<Formatter> make_json_formatter(ReportStream& out, const FormatterOptions& options) {
    return std::make_unique<JsonFormatter>(out, options);
}

}  // namespace check_runner::detail
