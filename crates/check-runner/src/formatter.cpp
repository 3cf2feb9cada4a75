// Pieces every format shares, and the choice of format.
#include "console.hpp"

#include <text_encoding/decode.hpp>

#include <algorithm>
#include <cstdio>

namespace check_runner::detail {

// The first match wins: a check with both compile_fail and no_run set gets " - compile fail". The
// views point to literals, so they stay valid.
std::string_view mode_suffix(const Descriptor& d) {
    if (d.compile_fail) return " - compile fail";
    if (d.no_run) return " - compile";
    if (d.expected_failure.mode != ExpectedFailure::Mode::None) return " - should fail";
    return {};
}

// A descriptor with both functions set counts as a test.
bool is_bench(const Descriptor& d) { return d.bench != nullptr && d.run == nullptr; }

void Formatter::list_check(const Descriptor& check) {
    out_.write(check.name);
    out_.write(is_bench(check) ? ": benchmark\n" : ": test\n");
}

namespace {
// Only 1 takes the singular: "0 tests", "1 test", "2 tests".
std::string plural(std::size_t n, std::string_view word) {
    std::string text = std::to_string(n) + " ";
    text += word;
    if (n != 1) text += 's';
    return text;
}
}  // namespace

void Formatter::list_end(const ListCounts& counts) {
    // The blank line separates the counts from the listed names, so it is left out when nothing
    // was listed.
    if (counts.tests != 0 || counts.benchmarks != 0) out_.write("\n");
    out_.write(plural(counts.tests, "test") + ", " + plural(counts.benchmarks, "benchmark") + "\n");
}

std::unique_ptr<Formatter> make_formatter(ReportStream& out, const FormatterOptions& options) {
    switch (options.format) {
        case OutputFormat::Terse: return make_terse_formatter(out, options);
        case OutputFormat::Json: return make_json_formatter(out, options);
        case OutputFormat::Junit: return make_junit_formatter(out, options);
        case OutputFormat::Pretty: break;
    }
    return make_pretty_formatter(out, options);
}

// snprintf cuts the text to the buffer and terminates it, so a huge value cannot overrun.
// seconds_text(1.5, 3) gives "1.500s".
std::string seconds_text(double seconds, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*fs", decimals, seconds);
    return buf;
}

void ConsoleFormatter::run_start(const RunStart& start) {
    // Kept for formatters that show progress against the total, so run_start has to come before
    // the first result.
    total_ = start.test_count;
    std::string line = "\nrunning " + std::to_string(start.test_count) + (start.test_count == 1 ? " test" : " tests");
    if (start.shuffle_seed) line += " (shuffle seed: " + std::to_string(*start.shuffle_seed) + ")";
    line += '\n';
    out_.write(line);
}

// Sorts results into the lists that run_end prints. The output bytes are copied, but descriptors
// are kept as pointers and must outlive the formatter's use of them. Benchmarks are not kept.
void ConsoleFormatter::remember(const CheckResult& result) {
    switch (result.kind) {
        case OutcomeKind::Passed: successes_.emplace_back(result.descriptor, result.output); break;
        case OutcomeKind::Failed: failures_.emplace_back(result.descriptor, result.output); break;
        case OutcomeKind::FailedWithMessage: {
            // The message is added to the stored copy only, so it appears with the captured output
            // and a check that printed nothing still gets an output block.
            Entry entry{result.descriptor, result.output};
            std::string note = "note: " + result.message;
            entry.second.insert(entry.second.end(), note.begin(), note.end());
            failures_.push_back(std::move(entry));
            break;
        }
        case OutcomeKind::TimeLimitFailure: time_failures_.emplace_back(result.descriptor, result.output); break;
        case OutcomeKind::Ignored: ignored_.push_back(result.descriptor); break;
        case OutcomeKind::Bench: break;
    }
}

// Prints the heading twice: first above the captured outputs, in the order the results arrived,
// then above the names in sorted order. The second list therefore names checks that wrote nothing
// as well.
void ConsoleFormatter::write_section(std::string_view title, const std::vector<Entry>& entries) {
    std::string heading = "\n" + std::string(title) + ":\n";
    out_.write(heading);
    std::string outputs;
    for (const auto& [d, bytes] : entries) {
        if (bytes.empty()) continue;
        outputs += "---- ";
        outputs += d->name;
        outputs += " stdout ----\n";
        outputs += text_encoding::decode_without_bom(bytes, text_encoding::Encoding::Utf8);
        outputs += '\n';
    }
    if (!outputs.empty()) {
        out_.write("\n");
        out_.write(outputs);
    }
    out_.write(heading);
    // Views into the descriptors' names; sorting them leaves the stored entries in arrival order.
    std::vector<std::string_view> names;
    for (const auto& entry : entries) names.push_back(entry.first->name);
    std::sort(names.begin(), names.end());
    for (auto name : names) {
        out_.write("    ");
        out_.write(name);
        out_.write("\n");
    }
}

// The leading line break also ends a row of marks that is still open.
void ConsoleFormatter::write_result_line(const RunSummary& s) {
    out_.write("\ntest result: ");
    if (s.success())
        out_.write_coloured("ok", Colour::Green);
    else
        out_.write_coloured("FAILED", Colour::Red);
    out_.write(". " + std::to_string(s.passed) + " passed; " + std::to_string(s.failed) + " failed; " +
               std::to_string(s.ignored) + " ignored; " + std::to_string(s.measured) + " measured; " +
               std::to_string(s.filtered_out) + " filtered out; finished in " + seconds_text(s.exec_time, 2) + "\n\n");
}

}  // namespace check_runner::detail
