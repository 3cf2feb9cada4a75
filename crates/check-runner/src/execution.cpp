/*
 * Runs a check and turns whatever it does into a CheckResult. execute() installs the thread's
 * context, lets call() run the body and catch what it throws, has judge() compare that with the
 * expected failure, then adds benchmark figures, time and captured output. spawn_check() does the
 * same on a new thread, whose result travels through the Channel to the receiver. Passing results
 * alone can later turn into benchmark or time limit results.
 */
#include "execution.hpp"

#include <check_runner/bench.hpp>

#include <limits.h>
#include <pthread.h>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>

namespace check_runner::detail {
namespace {

constexpr std::string_view kDidNotFail = "check did not fail as expected";

struct Raw {
    enum class How : std::uint8_t { Ok, Returned, Raised } how = How::Ok;
    std::string message;
};

// Runs the body and reduces its ending to one of three cases: normal end, returned error or
// exception. No exception derived from std::exception or of another type leaves through the
// handlers' try block, which matters because thread_main has no handler of its own. Raised
// failures are reported here, while the check's context is still installed, so their text lands in
// its capture; a returned error is only kept as the message.
Raw call(const Descriptor& check, const ExecSettings& settings, std::optional<BenchSummary>& bench) {
    Raw raw;
    try {
        CheckOutcome outcome;
        if (check.run) {
            outcome = check.run();
        } else if (check.bench) {
            Bencher b(settings.bench_mode ? Bencher::Mode::Measure : Bencher::Mode::Single);
            outcome = check.bench(b);
            // Samples are summarized only for a measured benchmark that succeeded, so a filled
            // `bench` also tells execute() that figures exist.
            if (settings.bench_mode && outcome) bench = summarize_bench(b.samples(), b.bytes());
        }
        if (!outcome) {
            raw.how = Raw::How::Returned;
            raw.message = outcome.error();
        }
    } catch (const CheckFailure& failure) {
        report_failure(failure);
        raw.how = Raw::How::Raised;
        raw.message = failure.message();
    } catch (const std::exception& e) {
        raw.how = Raw::How::Raised;
        raw.message = std::string("uncaught exception: ") + e.what();
        report_failure(raw.message, "<unknown>");
    } catch (...) {
        raw.how = Raw::How::Raised;
        raw.message = "uncaught exception of unknown type";
        report_failure(raw.message, "<unknown>");
    }
    return raw;
}

// Limits are inclusive and the critical one is tested first. With warn at 50 ms and critical at
// 100 ms, 0.05 s gives 50 and Warn, while 0.1 s gives 100 and Critical.
TimeClass classify(double seconds, const std::optional<TimeThreshold>& t) {
    if (!t) return TimeClass::Normal;
    const double ms = seconds * 1000.0;
    if (ms >= static_cast<double>(t->critical_ms)) return TimeClass::Critical;
    if (ms >= static_cast<double>(t->warn_ms)) return TimeClass::Warn;
    return TimeClass::Normal;
}

// Without an expected failure the kind follows `raw.how`, and only a returned error carries a
// message, since a raised one was already reported by call(). With one, returned and raised
// failures count alike and a normal end is the failure.
void judge(const Descriptor& check, const Raw& raw, CheckResult& r) {
    using Mode = ExpectedFailure::Mode;
    switch (check.expected_failure.mode) {
        case Mode::None:
            r.kind = raw.how == Raw::How::Ok         ? OutcomeKind::Passed
                     : raw.how == Raw::How::Returned ? OutcomeKind::FailedWithMessage
                                                     : OutcomeKind::Failed;
            if (raw.how == Raw::How::Returned) r.message = raw.message;
            return;
        case Mode::Fail:
            if (raw.how == Raw::How::Ok) {
                r.kind = OutcomeKind::FailedWithMessage;
                r.message = kDidNotFail;
            } else {
                r.kind = OutcomeKind::Passed;
            }
            return;
        case Mode::FailContaining:
            if (raw.how == Raw::How::Ok) {
                r.kind = OutcomeKind::FailedWithMessage;
                r.message = kDidNotFail;
            } else if (raw.message.find(check.expected_failure.contains) != std::string::npos) {
                r.kind = OutcomeKind::Passed;
            } else {
                r.kind = OutcomeKind::FailedWithMessage;
                r.message =
                    "failure message did not contain expected string\n      failure message: " + quoted(raw.message) +
                    ",\n expected substring: " + quoted(check.expected_failure.contains);
            }
            return;
    }
}

struct ThreadStart {
    std::size_t id;
    const Descriptor* check;
    ExecSettings settings;
    std::shared_ptr<Channel> channel;
};

void* thread_main(void* arg) {
    // Takes ownership of the block released by spawn_check(), so it is freed when the thread ends.
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
    // The kernel keeps at most 15 bytes of a thread name.
    std::string short_name(start->check->name.substr(0, 15));
    pthread_setname_np(pthread_self(), short_name.c_str());
    CheckResult result = execute(*start->check, start->settings);
    start->channel->send(Completed{start->id, std::move(result)});
    return nullptr;
}

std::string thousands(double value) {
    // Negative values are raised to 0 before the cast to unsigned.
    auto n = static_cast<unsigned long long>(std::llround(std::max(value, 0.0)));
    std::string digits = std::to_string(n);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in wherever the digits left are a multiple of three: for 1234567 that is at
        // i = 1 (six left) and i = 4 (three left), giving 1,234,567. Testing `i` prevents a
        // leading comma.
        if (i && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

}  // namespace

void Channel::send(Completed completed) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(completed));
    }
    // Notified after the lock is released, so the woken receiver need not wait for it.
    ready_.notify_one();
}

std::optional<Completed> Channel::receive(std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lock(mutex_);
    auto has = [&] { return !queue_.empty(); };
    if (deadline) {
        // The predicate guards against spurious wakeups and is checked once more at the deadline,
        // so a result already queued is returned even when the deadline has passed.
        if (!ready_.wait_until(lock, *deadline, has)) return std::nullopt;
    } else {
        ready_.wait(lock, has);
    }
    Completed c = std::move(queue_.front());
    queue_.pop_front();
    return c;
}

CheckResult execute(const Descriptor& check, const ExecSettings& settings) {
    auto capture = settings.capture ? std::make_shared<Capture>() : nullptr;
    // Must be in place before call() so that output and failure texts reach this check's capture.
    // The local `capture` shares the buffer, which is read at the end.
    ContextScope scope(ThreadContext{std::string(check.name), capture, settings.direct});

    CheckResult r;
    r.descriptor = &check;
    std::optional<BenchSummary> bench;
    const auto t0 = std::chrono::steady_clock::now();
    Raw raw = call(check, settings, bench);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    judge(check, raw, r);
    // A benchmark that ran well but was expected to fail has been judged a failure and keeps that
    // kind.
    if (bench && r.kind == OutcomeKind::Passed) {
        r.kind = OutcomeKind::Bench;
        r.bench = std::move(*bench);
    }
    if (settings.measure_time && r.kind != OutcomeKind::Bench) {
        r.exec_time = seconds;
        // `options` is dereferenced here, so it must be set whenever `measure_time` is.
        r.time_class = classify(seconds, settings.options->threshold(check.kind));
        // Only a pass can become a time limit failure; a check that failed by itself keeps its own
        // kind and message.
        if (settings.ensure_time && r.kind == OutcomeKind::Passed && r.time_class == TimeClass::Critical)
            r.kind = OutcomeKind::TimeLimitFailure;
    }
    if (capture) r.output = capture->take();
    return r;
}

kestrune::expected<std::optional<pthread_t>, SpawnFailure> spawn_check(std::size_t id, const Descriptor& check,
                                                                       const ExecSettings& settings,
                                                                       std::shared_ptr<Channel> channel,
                                                                       std::size_t stack_size) {
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0) return kestrune::unexpected(SpawnFailure{std::strerror(rc)});
    // The runner's own frames take some 6.5 KiB before a check starts, and a
    // printf of a double some more: a smaller stack kills ordinary checks.
    constexpr std::size_t kStackFloor = 64 * 1024;
    const auto floor = std::max(kStackFloor, static_cast<std::size_t>(PTHREAD_STACK_MIN));
    pthread_attr_setstacksize(&attr, std::max(stack_size, floor));
    // Settings and channel are copied or moved into the block, but the descriptor is held by
    // pointer and must outlive the thread.
    auto start = std::make_unique<ThreadStart>(ThreadStart{id, &check, settings, std::move(channel)});
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, thread_main, start.get());
    pthread_attr_destroy(&attr);
    // Thread creation failed, so `start` still owns the block and frees it on return.
    if (rc == EAGAIN) return std::optional<pthread_t>{};
    if (rc != 0) return kestrune::unexpected(SpawnFailure{std::strerror(rc)});
    // The new thread may already have freed the block; release() merely forgets the pointer
    // without touching it.
    start.release();  // the thread owns it now
    return std::optional<pthread_t>{thread};
}

BenchSummary summarize_bench(const std::vector<double>& samples, std::uint64_t bytes) {
    BenchSummary s;
    if (!samples.empty()) {
        std::vector<double> sorted = samples;
        std::sort(sorted.begin(), sorted.end());
        const std::size_t n = sorted.size();
        s.median_ns = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
        // Spread between the 5th and 95th percentiles, ignoring outliers.
        const std::size_t lo = n / 20, hi = n - 1 - n / 20;
        s.deviation_ns = sorted[hi] - sorted[lo];
    }
    s.text = thousands(s.median_ns) + " ns/iter (+/- " + thousands(s.deviation_ns) + ")";
    if (bytes != 0 && s.median_ns > 0) {
        // Bytes per iteration over the median in seconds: 1048576 bytes in 1000000 ns is 1 MiB in
        // 0.001 s, shown as 1,000 MiB/s. The test above avoids dividing by zero.
        const double mib = static_cast<double>(bytes) / (s.median_ns * 1e-9) / (1024.0 * 1024.0);
        s.mib_per_second = mib;
        s.text += " = " + thousands(mib) + " MiB/s";
    }
    return s;
}

}  // namespace check_runner::detail
