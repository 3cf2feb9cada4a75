// One line per check.
#include "console.hpp"

namespace check_runner::detail {
namespace {

// Writes each check's line in one or two parts, depending on the worker count. check_start and
// check_result test that count in opposite ways, so a check's name is written by exactly one of
// them; change both together. Results are also kept through remember, and run_end prints them as
// sections.
class PrettyFormatter final : public ConsoleFormatter {
public:
    using ConsoleFormatter::ConsoleFormatter;

    void check_start(const Descriptor& check) override {
        // With one worker the name goes out before the check runs, so that
        // uncaptured output and a hang show which check they belong to.
        if (options_.workers == 1) write_name(check);
    }

    // Writes a whole line of its own. With several workers no name is waiting for its outcome, so
    // this text cannot split a result line.
    void check_timeout(const Descriptor& check, std::uint64_t seconds) override {
        out_.write("test ");
        out_.write(check.name);
        out_.write(" has been running for over " + std::to_string(seconds) + " seconds\n");
    }

    void check_result(const CheckResult& r) override {
        // Results come in completion order when there are several workers, so name and outcome are
        // written together here.
        if (options_.workers != 1) write_name(*r.descriptor);
        switch (r.kind) {
            case OutcomeKind::Passed: out_.write_coloured("ok", Colour::Green); break;
            case OutcomeKind::Failed:
            case OutcomeKind::FailedWithMessage: out_.write_coloured("FAILED", Colour::Red); break;
            case OutcomeKind::Ignored:
                if (r.descriptor->ignore_message)
                    out_.write_coloured("ignored, " + std::string(*r.descriptor->ignore_message), Colour::Yellow);
                else
                    out_.write_coloured("ignored", Colour::Yellow);
                break;
            case OutcomeKind::TimeLimitFailure: out_.write_coloured("FAILED (time limit exceeded)", Colour::Red); break;
            case OutcomeKind::Bench:
                out_.write_coloured("bench", Colour::Cyan);
                out_.write(": " + r.bench.text);
                break;
        }
        // The time follows the outcome on the same line: 1.5 seconds is written as " <1.500s>".
        if (options_.report_times && r.exec_time) {
            std::string t = " <" + seconds_text(*r.exec_time, 3) + ">";
            if (r.time_class == TimeClass::Critical)
                out_.write_coloured(t, Colour::Red);
            else if (r.time_class == TimeClass::Warn)
                out_.write_coloured(t, Colour::Yellow);
            else
                out_.write(t);
        }
        out_.write("\n");
        remember(r);
    }

    void run_end(const RunSummary& summary) override {
        // Captured output of passed checks is shown even when the run failed. Time limit failures
        // are kept in a list of their own, and an empty failure list gets no heading.
        if (options_.show_output) write_section("successes", successes_);
        if (!summary.success()) {
            if (!failures_.empty()) write_section("failures", failures_);
            if (!time_failures_.empty()) write_section("failures (time limit exceeded)", time_failures_);
        }
        write_result_line(summary);
    }

private:
    // Leaves the line open for the outcome, as in "test a::b - should fail ... ok".
    void write_name(const Descriptor& d) {
        out_.write("test ");
        out_.write(d.name);
        out_.write(mode_suffix(d));
        out_.write(" ... ");
    }
};

}  // namespace

std::unique_ptr<Formatter> make_pretty_formatter(ReportStream& out, const FormatterOptions& options) {
    return std::make_unique<PrettyFormatter>(out, options);
}

}  // namespace check_runner::detail
