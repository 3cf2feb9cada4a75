#include "figures.hpp"

#include <algorithm>
#include <cstdio>
#include <map>

namespace kestrune_bench {

namespace {

struct Sample {
    double seconds = 0;  // adjusted real time per iteration
    double bytes_per_second = 0;
};

// Keeps every run of every benchmark so medians can be taken afterwards,
// whether or not the library computed aggregates.
class CollectingReporter : public benchmark::ConsoleReporter {
public:
    // No colour: bench/run reads the figure lines.
    CollectingReporter() : ConsoleReporter(OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
            Sample s;
            s.seconds = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            if (const auto it = run.counters.find("bytes_per_second"); it != run.counters.end()) {
                s.bytes_per_second = it->second.value;
            }
            samples_[run.run_name.function_name].push_back(s);
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // Median of one metric over the repetitions of a benchmark; 0 when absent.
    double median(const std::string& name, Metric metric) const {
        const auto it = samples_.find(name);
        if (it == samples_.end() || it->second.empty()) return 0;
        std::vector<double> v;
        for (const Sample& s : it->second) {
            v.push_back(metric == Metric::Throughput ? s.bytes_per_second : s.seconds);
        }
        std::sort(v.begin(), v.end());
        const std::size_t n = v.size();
        return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }

private:
    std::map<std::string, std::vector<Sample>> samples_;
};

}  // namespace

std::string figure_line(const std::string& label, double ratio, double target, bool at_least) {
    const bool ok = at_least ? ratio >= target : ratio <= target;
    char line[256];
    std::snprintf(line, sizeof line, "figure  %-44s %8.3f   target %s %-6.3g %s", label.c_str(), ratio,
                  at_least ? ">=" : "<=", target, ok ? "ok" : "short");
    return line;
}

int run_with_figures(int argc, char** argv, const std::vector<Figure>& figures) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::fflush(stdout);
    for (const Figure& f : figures) {
        const double m = reporter.median(f.measured, f.metric);
        const double b = reporter.median(f.baseline, f.metric);
        if (m == 0 || b == 0) continue;  // filtered out or failed
        std::printf("%s\n", figure_line(f.label, m / b, f.target, f.at_least).c_str());
    }
    return 0;
}

}  // namespace kestrune_bench
