// The report side of the runner.
//
// Contract:
// - The run loop (runner.cpp) owns one ReportStream and one Formatter, and is
//   the only caller of both. Every call happens on the runner's main thread;
//   check threads never touch a formatter, so formatters take no locks.
// - A formatter only appends text to its ReportStream (write / write_coloured).
//   After each event the run loop calls ReportStream::flush(), which hands the
//   text to the real output and reports a write error; a formatter never sees
//   I/O errors. Text written within one event therefore reaches the output as
//   one piece (a JSON line is never cut).
// - Order of events in a run:
//     run_start once, before any check starts;
//     per check: check_start (also for a check that is then reported ignored),
//       then later its check_result; results arrive in completion order;
//       check_timeout at most once per check, only with more than one worker;
//     run_end once, after the last result (or after the first failure with
//       --fail-fast).
//   In list mode instead: list_start, list_check per selected check in list
//   order, list_end.
// - The LogWriter (--logfile) is driven by the run loop next to the formatter,
//   with the same results; its errors are returned to the run loop.
// - Everything a formatter needs about a check is in CheckResult and the
//   Descriptor it points to; descriptors outlive the run.
#pragma once

#include "io.hpp"

#include <check_runner/check.hpp>
#include <check_runner/options.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace check_runner::detail {

// The terminal's foreground colour numbers.
enum class Colour : std::uint8_t { Red = 1, Green = 2, Yellow = 3, Cyan = 6 };

// Control sequences for colours; empty when colour is off.
struct Palette {
    std::string foreground[8];  // by colour number
    std::string reset;
    bool enabled = false;
};

// Collects report text for one event; the run loop flushes it to the sink.
class ReportStream {
public:
    ReportStream(Sink& sink, Palette palette) : sink_(sink), palette_(std::move(palette)) {}

    void write(std::string_view text) { buffer_.append(text); }
    // The text in colour, then the reset sequence; plain when colour is off.
    void write_coloured(std::string_view text, Colour colour);
    bool colours() const noexcept { return palette_.enabled; }

    // Run loop only: hands the collected text to the sink.
    kestrune::expected<void, IoError> flush();

private:
    Sink& sink_;
    Palette palette_;
    std::string buffer_;
};

enum class OutcomeKind : std::uint8_t {
    Passed,
    Failed,             // raised a check failure (or inverted expectation)
    FailedWithMessage,  // returned a failure message; see CheckResult::message
    Ignored,
    TimeLimitFailure,  // passed, but ran at or above its critical time (--ensure-time)
    Bench,             // a measured benchmark; see CheckResult::bench
};

// How a measured run time compares with the check kind's thresholds.
enum class TimeClass : std::uint8_t { Normal, Warn, Critical };

struct BenchSummary {
    double median_ns = 0;     // per iteration
    double deviation_ns = 0;  // spread of the samples, per iteration
    std::optional<double> mib_per_second;
    std::string text;  // "1,234 ns/iter (+/- 56)" as the console and log show it
};

struct CheckResult {
    const Descriptor* descriptor = nullptr;
    OutcomeKind kind = OutcomeKind::Passed;
    // FailedWithMessage: the failure message. (An ignore message is in the descriptor.)
    std::string message;
    // Everything the check wrote while capture was on (empty with capture off).
    std::vector<std::uint8_t> output;
    // Seconds; set only when run times are measured (--report-time / --ensure-time).
    std::optional<double> exec_time;
    TimeClass time_class = TimeClass::Normal;
    BenchSummary bench;  // OutcomeKind::Bench only

    bool failed() const noexcept {
        return kind == OutcomeKind::Failed || kind == OutcomeKind::FailedWithMessage ||
               kind == OutcomeKind::TimeLimitFailure;
    }
};

struct RunStart {
    std::size_t test_count = 0;  // total selected
    std::optional<std::uint64_t> shuffle_seed;
};

struct RunSummary {
    std::size_t total = 0;  // selected
    std::size_t passed = 0;
    std::size_t failed = 0;  // every failure kind
    std::size_t ignored = 0;
    std::size_t measured = 0;
    std::size_t filtered_out = 0;
    double exec_time = 0;  // seconds, the whole run
    bool success() const noexcept { return failed == 0; }
};

struct ListCounts {
    std::size_t tests = 0;
    std::size_t benchmarks = 0;
    std::size_t ignored = 0;  // listed checks whose ignored flag is set
};

struct FormatterOptions {
    OutputFormat format = OutputFormat::Pretty;
    bool show_output = false;   // --show-output
    bool report_times = false;  // --report-time or --ensure-time
    std::size_t workers = 1;    // the pretty line is written in two parts with one worker
};

// " - compile fail" etc. for a check with a mode; empty for a plain check.
std::string_view mode_suffix(const Descriptor& d);
bool is_bench(const Descriptor& d);

class Formatter {
public:
    explicit Formatter(ReportStream& out) : out_(out) {}
    virtual ~Formatter() = default;
    Formatter(const Formatter&) = delete;
    Formatter& operator=(const Formatter&) = delete;

    virtual void run_start(const RunStart& start) = 0;
    virtual void check_start(const Descriptor& check) = 0;
    virtual void check_timeout(const Descriptor& check, std::uint64_t seconds) = 0;
    virtual void check_result(const CheckResult& result) = 0;
    virtual void run_end(const RunSummary& summary) = 0;

    // List mode. The defaults write the pretty form ("NAME: test" lines, a
    // blank line and the counts), which the junit format shares.
    virtual void list_start() {}
    virtual void list_check(const Descriptor& check);
    virtual void list_end(const ListCounts& counts);

protected:
    ReportStream& out_;
};

std::unique_ptr<Formatter> make_pretty_formatter(ReportStream& out, const FormatterOptions& options);
std::unique_ptr<Formatter> make_terse_formatter(ReportStream& out, const FormatterOptions& options);
std::unique_ptr<Formatter> make_json_formatter(ReportStream& out, const FormatterOptions& options);
std::unique_ptr<Formatter> make_junit_formatter(ReportStream& out, const FormatterOptions& options);
// Picks one of the above by options.format.
std::unique_ptr<Formatter> make_formatter(ReportStream& out, const FormatterOptions& options);

// The deprecated --logfile. Created (or emptied) before the run or listing starts.
class LogWriter {
public:
    virtual ~LogWriter() = default;
    virtual kestrune::expected<void, IoError> check_result(const CheckResult& result) = 0;
    virtual kestrune::expected<void, IoError> list_check(const Descriptor& check) = 0;
};
kestrune::expected<std::unique_ptr<LogWriter>, IoError> open_log(const std::string& path);

}  // namespace check_runner::detail
