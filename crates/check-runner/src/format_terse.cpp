// One character per check, failures on lines of their own.
#include "console.hpp"

namespace check_runner::detail {
namespace {

// Number of marks on a row before progress() closes it.
constexpr std::size_t kColumns = 87;

// Writes marks on a shared row and closes the row with a running count when it is full or a
// failure needs its own line. done_ counts results over the whole run, while column_ counts only
// the marks on the open row.
class TerseFormatter final : public ConsoleFormatter {
public:
    using ConsoleFormatter::ConsoleFormatter;

    void check_start(const Descriptor&) override {}
    void check_timeout(const Descriptor&, std::uint64_t) override {}

    void check_result(const CheckResult& r) override {
        switch (r.kind) {
            case OutcomeKind::Passed: short_result(".", Colour::Green); break;
            case OutcomeKind::Ignored: short_result("i", Colour::Yellow); break;
            case OutcomeKind::Failed:
            case OutcomeKind::FailedWithMessage:
            case OutcomeKind::TimeLimitFailure:
                // An open row is closed before done_ grows, so its count covers only results
                // already shown. Three passes and then a failure out of 10 give "... 3/10", then
                // the failure's line.
                if (column_ != 0) progress();
                ++done_;
                out_.write(r.descriptor->name);
                out_.write(" --- ");
                out_.write_coloured("FAILED", Colour::Red);
                out_.write("\n");
                break;
            case OutcomeKind::Bench:
                ++done_;
                out_.write_coloured("bench", Colour::Cyan);
                out_.write(": " + r.bench.text + "\n");
                break;
        }
        remember(r);
    }

    void run_end(const RunSummary& summary) override {
        if (options_.show_output) write_section("successes", successes_);
        if (!summary.success()) write_section("failures", failures_);
        write_result_line(summary);
        // When the only selected check was ignored with a message, that reason is printed after
        // the result line.
        if (summary.total == 1 && summary.ignored == 1 && ignored_.size() == 1 && ignored_.front()->ignore_message) {
            out_.write("test: ");
            out_.write(ignored_.front()->name);
            out_.write(", ignore_message: ");
            out_.write(*ignored_.front()->ignore_message);
            out_.write("\n\n");
        }
    }

    // Suppresses the blank line and counts of the base class; the inherited list_check lines
    // remain.
    void list_end(const ListCounts&) override {}

private:
    void short_result(std::string_view mark, Colour colour) {
        out_.write_coloured(mark, colour);
        ++done_;
        ++column_;
        if (column_ == kColumns) progress();
    }
    // Needs total_, which run_start sets. Resetting column_ makes the next mark start a new row.
    void progress() {
        out_.write(" " + std::to_string(done_) + "/" + std::to_string(total_) + "\n");
        column_ = 0;
    }

    std::size_t done_ = 0;
    std::size_t column_ = 0;
};

}  // namespace

std::unique_ptr<Formatter> make_terse_formatter(ReportStream& out, const FormatterOptions& options) {
    return std::make_unique<TerseFormatter>(out, options);
}

}  // namespace check_runner::detail
