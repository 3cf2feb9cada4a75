// The runner's command line and environment settings as a run configuration.
// Internal to the runner, published for its suites and the fuzz target, which
// drive the parser without running anything.
#pragma once

#include <check_runner/check.hpp>
#include <check_runner/runner.hpp>
#include <kestrune/compat.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace check_runner::detail {

enum class OutputFormat : std::uint8_t { Pretty, Terse, Json, Junit };

enum class RunIgnored : std::uint8_t { No, Yes, Only };
enum class ColourChoice : std::uint8_t { Auto, Always, Never };

// Warn and critical run times in milliseconds.
struct TimeThreshold {
    std::uint64_t warn_ms;
    std::uint64_t critical_ms;
};

struct Options {
    bool help = false;
    std::vector<std::string> filters;
    bool exact = false;
    std::vector<std::string> skip;
    RunIgnored run_ignored = RunIgnored::No;
    bool run_tests = true;
    bool bench_benchmarks = false;
    bool list = false;
    OutputFormat format = OutputFormat::Pretty;
    ColourChoice colour = ColourChoice::Auto;
    bool nocapture = false;
    bool show_output = false;
    std::optional<std::size_t> test_threads;
    std::optional<std::string> logfile;
    bool force_run_in_process = false;
    bool exclude_expected_failures = false;
    bool fail_fast = false;
    bool report_time = false;
    bool ensure_time = false;
    bool shuffle = false;
    std::optional<std::uint64_t> shuffle_seed;
    TimeThreshold unit{50, 100};
    TimeThreshold integration{500, 1000};
    TimeThreshold doctest{500, 1000};

    bool times_measured() const noexcept { return report_time || ensure_time; }
    // Thresholds for a kind of check; none for an unknown kind.
    std::optional<TimeThreshold> threshold(CheckKind kind) const noexcept;
};

struct OptionsError {
    // Usage: "error: " + message. Failure: a failure text of the main thread
    // (an environment setting that cannot be used).
    enum class Kind : std::uint8_t { Usage, Failure } kind = Kind::Usage;
    std::string message;
    std::string location;
};

kestrune::expected<Options, OptionsError> parse_options(std::span<const std::string> args, const Environment& env);

std::string usage_text(std::string_view program);

// Strict decimal: digits only, no sign or blanks, no overflow. The error is
// the reason text of a failed conversion.
kestrune::expected<std::uint64_t, std::string> parse_decimal(std::string_view text);

}  // namespace check_runner::detail
