// What the pretty and terse formats share: the start line, the collected
// outputs of passed and failed checks, the sections and the result line.
#pragma once

#include "formatter.hpp"

#include <string>
#include <utility>
#include <vector>

namespace check_runner::detail {

class ConsoleFormatter : public Formatter {
public:
    ConsoleFormatter(ReportStream& out, const FormatterOptions& options) : Formatter(out), options_(options) {}

    void run_start(const RunStart& start) override;

protected:
    using Entry = std::pair<const Descriptor*, std::vector<std::uint8_t>>;

    // Keeps what the end-of-run sections need, in completion order.
    void remember(const CheckResult& result);
    void write_section(std::string_view title, const std::vector<Entry>& entries);
    void write_result_line(const RunSummary& summary);

    FormatterOptions options_;
    std::size_t total_ = 0;
    std::vector<Entry> successes_;
    std::vector<Entry> failures_;
    std::vector<Entry> time_failures_;
    std::vector<const Descriptor*> ignored_;
};

std::string seconds_text(double seconds, int decimals);

}  // namespace check_runner::detail
