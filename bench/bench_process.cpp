// The archive check as a whole process against the minimal program that
// fetches the same records, and the check's peak resident memory against the
// archive's directory size.
#include "archive_arg.hpp"
#include "figures.hpp"

#include <kestrune_dat/database.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace {

// Peak RSS may hold the program image, the runner and the map over the
// directory, but nothing that grows with the archive's content.
constexpr double kRssTarget = 16;

struct Outcome {
    double seconds = 0;
    long max_rss_kib = 0;
    int status = -1;
    std::string output;  // standard output, when asked for
};

// Runs argv to its end with KESTRUNE_PORTAL_DAT set; standard output goes to
// a pipe when capture is asked for, otherwise to /dev/null.
Outcome run(const std::vector<std::string>& args, bool capture) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int fds[2] = {-1, -1};
    if (capture && ::pipe(fds) != 0) std::exit(1);

    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) std::exit(1);
    if (pid == 0) {
        const int out = capture ? fds[1] : ::open("/dev/null", O_WRONLY);
        ::dup2(out, 1);
        ::execve(argv[0], argv.data(), environ);
        ::_exit(127);
    }
    Outcome o;
    if (capture) {
        ::close(fds[1]);
        char buf[4096];
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) break;
            o.output.append(buf, static_cast<std::size_t>(n));
        }
        ::close(fds[0]);
    }
    int status = 0;
    struct rusage ru {};
    while (::wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {}
    o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    o.max_rss_kib = ru.ru_maxrss;
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return o;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string archive = kestrune_bench::take_archive_arg(argc, argv, "bench_process");
    const std::string parity = kestrune_bench::take_flag(argc, argv, "--parity");
    const std::string minimal = kestrune_bench::take_flag(argc, argv, "--minimal");
    const std::string runs_text = kestrune_bench::take_flag(argc, argv, "--runs");
    const int runs = runs_text.empty() ? 15 : std::max(1, std::atoi(runs_text.c_str()));
    if (parity.empty() || minimal.empty() || argc != 1) {
        std::fprintf(stderr, "usage: bench_process --archive=PATH --parity=EXE --minimal=EXE [--runs=N]\n");
        return 2;
    }
    std::uint64_t directory_bytes = 0, archive_bytes = 0;
    {
        auto db = kestrune_dat::DatDatabase::open(archive);
        if (!db) {
            std::fprintf(stderr, "bench_process: %s: %s\n", archive.c_str(), db.error().display().c_str());
            return 1;
        }
        directory_bytes = db->entries().size() * kestrune_dat::DatFileEntry::kSize;
        archive_bytes = db->file_length();
    }
    ::setenv("KESTRUNE_PORTAL_DAT", archive.c_str(), 1);
    const std::vector<std::string> check = {parity, "--exact", "all_retail_language_strings_parse"};
    const std::vector<std::string> fetch = {minimal, archive};

    // The check must really read the archive, not skip it.
    auto shown = check;
    shown.push_back("--show-output");
    const Outcome first = run(shown, true);
    if (first.status != 0 || first.output.find("Parsed ") == std::string::npos) {
        std::fprintf(stderr, "bench_process: the archive check did not pass on %s (status %d):\n%s", archive.c_str(),
                     first.status, first.output.c_str());
        return 1;
    }
    if (const Outcome o = run(fetch, false); o.status != 0) {
        std::fprintf(stderr, "bench_process: %s failed with status %d\n", minimal.c_str(), o.status);
        return 1;
    }

    std::vector<double> check_times, fetch_times, pair_ratios;
    long check_rss = 0, fetch_rss = 0;
    for (int i = 0; i < runs; ++i) {
        // Which goes first alternates: the second of a pair runs a little
        // slower (here by about a tenth), whichever it is.
        Outcome c, f;
        if (i % 2 == 0) {
            c = run(check, false);
            f = run(fetch, false);
        } else {
            f = run(fetch, false);
            c = run(check, false);
        }
        check_times.push_back(c.seconds);
        fetch_times.push_back(f.seconds);
        if (f.seconds > 0) pair_ratios.push_back(c.seconds / f.seconds);
        check_rss = std::max(check_rss, c.max_rss_kib);
        fetch_rss = std::max(fetch_rss, f.max_rss_kib);
    }
    const double tc = median(check_times), tf = median(fetch_times);
    std::printf("process/archive_check    median %8.2f ms over %d runs, peak RSS %ld KiB\n", tc * 1e3, runs, check_rss);
    std::printf("process/fetch_records    median %8.2f ms over %d runs, peak RSS %ld KiB\n", tf * 1e3, runs, fetch_rss);
    std::printf("archive %llu bytes, directory %llu bytes (24 per entry)\n",
                static_cast<unsigned long long>(archive_bytes), static_cast<unsigned long long>(directory_bytes));
    std::printf("%s\n", kestrune_bench::figure_line("archive check vs minimal fetch, time",
                                                    kestrune_bench::summarise(pair_ratios), 1.1, false)
                            .c_str());
    std::printf("%s\n",
                kestrune_bench::figure_line(
                    "archive check peak RSS vs directory size",
                    static_cast<double>(check_rss) * 1024.0 / static_cast<double>(directory_bytes), kRssTarget, false)
                    .c_str());
    return 0;
}
