// Figures: ratios of two benchmarks measured in the same run, printed after
// Google Benchmark's own output as one line each, "ok" or "short".
#pragma once

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace kestrune_bench {

enum class Metric {
    Throughput,  // bytes per second, measured over baseline
    Time,        // time per iteration, measured over baseline
};

struct Figure {
    std::string label;
    std::string measured;  // benchmark names, without aggregate suffixes
    std::string baseline;
    Metric metric = Metric::Throughput;
    double target = 0;
    bool at_least = true;  // the ratio must be >= target, else <= target
};

// Formats one figure line the way bench/run expects it.
std::string figure_line(const std::string& label, double ratio, double target, bool at_least);

// Runs the registered benchmarks (repetitions from the command line) and then
// prints the figures from the medians. Returns the process exit status.
int run_with_figures(int argc, char** argv, const std::vector<Figure>& figures);

}  // namespace kestrune_bench
