// Benchmarks: a function that takes a Bencher and hands it the code to time.
#pragma once

#include <check_runner/check.hpp>

#include <chrono>
#include <cstdint>
#include <vector>

namespace check_runner {

// Keeps the optimiser from dropping a value that is computed only to be timed.
template <class T>
inline void black_box(const T& value) {
    asm volatile("" : : "r"(&value) : "memory");
}

class Bencher {
public:
    enum class Mode : std::uint8_t { Single, Measure };
    explicit Bencher(Mode mode) : mode_(mode) {}

    // Runs body once (when run as a check) or times it over many iterations.
    template <class F>
    void iter(F&& body) {
        if (mode_ == Mode::Single) {
            black_box(body());
            return;
        }
        measure([&](std::uint64_t n) {
            auto t0 = std::chrono::steady_clock::now();
            for (std::uint64_t i = 0; i < n; ++i) black_box(body());
            return std::chrono::steady_clock::now() - t0;
        });
    }
    // Bytes processed per iteration, for a throughput figure.
    void set_bytes(std::uint64_t bytes) noexcept { bytes_ = bytes; }

    // Results, per iteration in nanoseconds; empty until iter ran in Measure mode.
    const std::vector<double>& samples() const noexcept { return samples_; }
    std::uint64_t bytes() const noexcept { return bytes_; }

private:
    template <class Batch>
    void measure(Batch batch);
    void record(std::uint64_t iterations, std::chrono::nanoseconds elapsed);

    Mode mode_;
    std::uint64_t bytes_ = 0;
    std::vector<double> samples_;
};

template <class Batch>
void Bencher::measure(Batch batch) {
    using namespace std::chrono;
    // Grow the batch until one takes about a millisecond, then take samples,
    // stopping after about a second in total.
    std::uint64_t n = 1;
    for (;;) {
        auto elapsed = duration_cast<nanoseconds>(batch(n));
        if (elapsed >= milliseconds(1) || n >= (std::uint64_t{1} << 40)) break;
        n *= 2;
    }
    samples_.clear();
    auto start = steady_clock::now();
    for (int i = 0; i < 50; ++i) {
        record(n, duration_cast<nanoseconds>(batch(n)));
        if (steady_clock::now() - start > seconds(1) && samples_.size() >= 5) break;
    }
}

}  // namespace check_runner
