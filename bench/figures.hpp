// Figures: ratios of two benchmarks measured in the same run, printed after
// Google Benchmark's own output as one line each, "ok" or "short".
//
// Measurements are interleaved: each round runs every benchmark of the
// figures once, in turn (A, B, A, B ...), and a figure is the median of its
// per-round ratios with their min-max spread, so a machine whose speed drifts
// (page cache, other processes) moves both sides of a ratio together.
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

// A figure whose ratio is divided by another pair's ratio of the same round:
// a gain measured against what the machine itself gains.
struct RelativeFigure {
    Figure figure;
    std::string over_measured;
    std::string over_baseline;
};

// Median, min and max of a figure's per-round ratios.
struct Ratio {
    double median = 0;
    double min = 0;
    double max = 0;
};

// The median and spread of @p ratios (sorted in place); zeros when empty.
Ratio summarise(std::vector<double>& ratios);

// Formats one figure line the way bench/run expects it.
std::string figure_line(const std::string& label, double ratio, double target, bool at_least);
// The same with the spread of the ratio.
std::string figure_line(const std::string& label, const Ratio& ratio, double target, bool at_least);

// Runs the figures' benchmarks interleaved, --benchmark_repetitions rounds
// (default 5), then every other registered benchmark once, and prints the
// figures. Returns the process exit status.
int run_with_figures(int argc, char** argv, const std::vector<Figure>& figures);
// The same with relative figures, printed after the others.
int run_with_figures(int argc, char** argv, const std::vector<Figure>& figures,
                     const std::vector<RelativeFigure>& relative);

}  // namespace kestrune_bench
