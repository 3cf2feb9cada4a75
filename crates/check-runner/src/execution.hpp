// Running one check: its thread, its capture, its outcome and its time.
#pragma once

#include "context.hpp"
#include "options.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace check_runner::detail {

struct ExecSettings {
    bool capture = true;
    bool measure_time = false;
    bool ensure_time = false;
    bool bench_mode = false;  // benchmarks are measured instead of run once
    std::shared_ptr<DirectOutput> direct;
    // Shared, so that threads left running after an early end keep it alive.
    std::shared_ptr<const Options> options;  // time thresholds
};

struct Completed {
    std::size_t id = 0;
    CheckResult result;
};

// Check threads send their results here; the main thread receives them.
class Channel {
public:
    void send(Completed completed);
    // A result, or nothing when the deadline passed first.
    std::optional<Completed> receive(std::optional<std::chrono::steady_clock::time_point> deadline);

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Completed> queue_;
};

// Runs the check on the calling thread, inside a context named after it.
CheckResult execute(const Descriptor& check, const ExecSettings& settings);

// Starts a thread named after the check that runs it and sends the result.
// Returns the thread, or nullopt when the system's thread limit was hit and
// the check must run on the caller's thread; other failures are errors
// holding the system's reason.
struct SpawnFailure {
    std::string reason;
};
kestrune::expected<std::optional<pthread_t>, SpawnFailure> spawn_check(std::size_t id, const Descriptor& check,
                                                                       const ExecSettings& settings,
                                                                       std::shared_ptr<Channel> channel,
                                                                       std::size_t stack_size);

// Median, spread and text of a benchmark's samples (nanoseconds per iteration).
BenchSummary summarize_bench(const std::vector<double>& samples, std::uint64_t bytes);

}  // namespace check_runner::detail
