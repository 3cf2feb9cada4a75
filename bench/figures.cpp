/*
 * Turns benchmark runs into pass-or-short ratio lines. run_with_figures takes the repetition count
 * out of the arguments, then runs each named benchmark by filter, round after round.
 * CollectingReporter prints the results and keeps the samples; after each round they are divided
 * into ratios, which summarise and figure_line turn into text at the end. A sample of 0 means
 * "nothing measured" throughout, and such a round adds no ratio to the figure.
 */
#include "figures.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string_view>

namespace kestrune_bench {

namespace {

struct Sample {
    double seconds = 0;  // adjusted real time per iteration
    double bytes_per_second = 0;
};

// Keeps the latest run of every benchmark, so each round's figures pair the
// samples taken in that round.
class CollectingReporter : public benchmark::ConsoleReporter {
public:
    // No colour: bench/run reads the figure lines.
    CollectingReporter() : ConsoleReporter(OO_Tabular) {}

    // The machine's description once, not once per round.
    bool ReportContext(const Context& context) override {
        // Google Benchmark runs nothing when this returns false, so later rounds must still answer
        // true.
        if (context_printed_) return true;
        context_printed_ = true;
        return ConsoleReporter::ReportContext(context);
    }

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // Failed runs and aggregates such as mean or stddev never become samples.
            if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
            Sample s;
            // The adjusted time is in the run's own unit: 2.5 in a millisecond benchmark is 2.5 /
            // 1000 = 0.0025 s.
            s.seconds = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            if (const auto it = run.counters.find("bytes_per_second"); it != run.counters.end()) {
                s.bytes_per_second = it->second.value;
            }
            // Keyed by the bare function name, without suffixes such as "/real_time", so figures
            // must name benchmarks that way. Variants sharing a name overwrite each other and the
            // last one reported stays.
            latest_[run.run_name.function_name] = s;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // Called before each round; otherwise a benchmark that failed this round would lend its sample
    // from the previous one.
    void forget() { latest_.clear(); }

    // The value of one metric in the latest run of a benchmark; 0 when absent.
    double value(const std::string& name, Metric metric) const {
        const auto it = latest_.find(name);
        if (it == latest_.end()) return 0;
        return metric == Metric::Throughput ? it->second.bytes_per_second : it->second.seconds;
    }

private:
    std::map<std::string, Sample> latest_;
    bool context_printed_ = false;
};

// A filter matching exactly the benchmark registered as @p name (and its
// "/real_time" and similar suffixes).
std::string exact(std::string_view name) {
    std::string re(1, '^');
    for (const char c : name) {
        // Escapes regex characters so they match literally: "a.b" becomes "^a\.b(/|$)", which
        // accepts "a.b/real_time" but not "a.bc" or "axb".
        if (std::strchr(".[]()*+?{}|^$\\", c) != nullptr) re += '\\';
        re += c;
    }
    re.append("(/|$)");
    return re;
}

}  // namespace

// An even count averages the middle two: 1.2, 0.9, 1.0, 1.1 sort to a median of (1.0 + 1.1) / 2 =
// 1.05, with min 0.9 and max 1.2.
Ratio summarise(std::vector<double>& ratios) {
    if (ratios.empty()) return {};
    std::sort(ratios.begin(), ratios.end());
    const std::size_t n = ratios.size();
    const double median = n % 2 == 1 ? ratios[n / 2] : (ratios[n / 2 - 1] + ratios[n / 2]) / 2;
    return {median, ratios.front(), ratios.back()};
}

// The verdict uses the unrounded ratio, so 1.9996 against ">= 2" prints as 2.000 and still reads
// "short".
std::string figure_line(const std::string& label, double ratio, double target, bool at_least) {
    const bool ok = at_least ? ratio >= target : ratio <= target;
    char line[256];
    std::snprintf(line, sizeof line, "figure  %-52s %8.3f   target %s %-6.3g %s", label.c_str(), ratio,
                  at_least ? ">=" : "<=", target, ok ? "ok" : "short");
    return line;
}

// Only the median decides the verdict; the spread is there to show how steady the rounds were.
std::string figure_line(const std::string& label, const Ratio& ratio, double target, bool at_least) {
    const bool ok = at_least ? ratio.median >= target : ratio.median <= target;
    char line[320];
    std::snprintf(line, sizeof line, "figure  %-52s %8.3f  [%.3f-%.3f]  target %s %-6.3g %s", label.c_str(),
                  ratio.median, ratio.min, ratio.max, at_least ? ">=" : "<=", target, ok ? "ok" : "short");
    return line;
}

int run_with_figures(int argc, char** argv, const std::vector<Figure>& plain) {
    return run_with_figures(argc, argv, plain, {});
}

int run_with_figures(int argc, char** argv, const std::vector<Figure>& plain,
                     const std::vector<RelativeFigure>& relative) {
    std::vector<RelativeFigure> figures;
    // Empty over names mark a figure with no second pair to divide by.
    for (const Figure& f : plain) figures.push_back({f, "", ""});
    figures.insert(figures.end(), relative.begin(), relative.end());
    // The repetitions become rounds; Google Benchmark runs each benchmark
    // once a round.
    int rounds = 5;
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        constexpr std::string_view kReps = "--benchmark_repetitions=";
        if (i > 0 && std::string_view(argv[i]).starts_with(kReps)) {
            // Text that is not a number reads as 0 and is raised to 1 round. When the flag is
            // repeated, the last one wins.
            rounds = std::max(1, std::atoi(argv[i] + kReps.size()));
            continue;
        }
        args.push_back(argv[i]);
    }
    // A writable array, because argv holds non-const char pointers.
    static char kOne[] = "--benchmark_repetitions=1";
    args.push_back(kOne);
    // Counted before the terminating null is added, as argc leaves it out.
    int n = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&n, args.data());
    if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 2;

    // Each benchmark once per round, in the order the figures name them.
    std::vector<std::string> order;
    for (const RelativeFigure& r : figures) {
        const Figure& f = r.figure;
        for (const std::string* name : {&f.measured, &f.baseline, &r.over_measured, &r.over_baseline}) {
            if (name->empty()) continue;
            // A benchmark shared by several figures runs once a round, and they all use that one
            // sample.
            if (std::find(order.begin(), order.end(), *name) == order.end()) order.push_back(*name);
        }
    }
    CollectingReporter reporter;
    std::vector<std::vector<double>> ratios(figures.size());
    for (int round = 0; round < rounds; ++round) {
        reporter.forget();
        for (const std::string& name : order) {
            benchmark::RunSpecifiedBenchmarks(&reporter, exact(name));
        }
        for (std::size_t i = 0; i < figures.size(); ++i) {
            const Figure& f = figures[i].figure;
            const double m = reporter.value(f.measured, f.metric);
            const double b = reporter.value(f.baseline, f.metric);
            // Also skips a throughput figure whose benchmark reports no bytes_per_second.
            if (m == 0 || b == 0) continue;  // filtered out or failed
            double ratio = m / b;
            if (!figures[i].over_measured.empty()) {
                const double om = reporter.value(figures[i].over_measured, f.metric);
                const double ob = reporter.value(figures[i].over_baseline, f.metric);
                if (om == 0 || ob == 0) continue;
                // With m / b = 3.0 and om / ob = 1.5, the figure's ratio is 2.0.
                ratio /= om / ob;
            }
            ratios[i].push_back(ratio);
        }
    }
    // The rest, for the record. Most programs have none, and the library
    // complains on stderr when a filter matches nothing: silenced here.
    std::string others = "-";
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (i > 0) others += '|';
        others.append(exact(order[i]));
    }
    std::fflush(stderr);
    const int saved = ::dup(2);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    // Redirects only when the real stderr was saved, since it could not be restored otherwise.
    if (saved >= 0 && null >= 0) ::dup2(null, 2);
    benchmark::RunSpecifiedBenchmarks(&reporter, order.empty() ? std::string(".") : others);
    // Flushed while still redirected, so that buffered complaints do not appear after the restore.
    std::fflush(stderr);
    if (saved >= 0) ::dup2(saved, 2);
    for (const int fd : {saved, null}) {
        if (fd >= 0) ::close(fd);
    }
    benchmark::Shutdown();

    std::fflush(stdout);
    for (std::size_t i = 0; i < figures.size(); ++i) {
        // A figure without a single usable round prints no line, rather than one made of zeros.
        if (ratios[i].empty()) continue;
        const Figure& f = figures[i].figure;
        std::printf("%s\n", figure_line(f.label, summarise(ratios[i]), f.target, f.at_least).c_str());
    }
    // A "short" figure does not change the exit status; only its line tells.
    return 0;
}

}  // namespace kestrune_bench
