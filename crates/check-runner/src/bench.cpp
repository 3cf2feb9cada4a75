/*
 * Turns a timed batch into one per-iteration sample, dividing as doubles to keep fractions of a
 * nanosecond.
 */
#include <check_runner/bench.hpp>

namespace check_runner {

void Bencher::record(std::uint64_t iterations, std::chrono::nanoseconds elapsed) {
    samples_.push_back(static_cast<double>(elapsed.count()) / static_cast<double>(iterations));
}

}  // namespace check_runner
