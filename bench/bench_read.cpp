// Whole-archive read: get_file and read_into over every entry, on one and on
// two threads sharing one DatDatabase, against reading the file sequentially
// in 1 MiB pieces on as many threads.
#include "archive_arg.hpp"
#include "figures.hpp"

#include <kestrune_dat/database.hpp>

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

namespace {

using kestrune_dat::DatDatabase;

std::string g_path;
std::optional<DatDatabase> g_db;
std::optional<DatDatabase> g_mapped;  // the same archive through open_mapped()
std::vector<std::uint32_t> g_ids;     // in the order their chains lie in the file
std::uint64_t g_content_bytes = 0;

void load() {
    auto db = DatDatabase::open(g_path);
    if (!db) {
        std::fprintf(stderr, "bench_read: %s: %s\n", g_path.c_str(), db.error().display().c_str());
        std::exit(1);
    }
    std::vector<kestrune_dat::DatFileEntry> entries;
    for (const auto& [id, e] : db->entries()) entries.push_back(e);
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.offset < b.offset; });
    for (const auto& e : entries) {
        g_ids.push_back(e.id);
        g_content_bytes += e.size;
    }
    g_db.emplace(std::move(*db));
    auto mapped = DatDatabase::open_mapped(g_path);
    if (!mapped || !mapped->mapped()) {
        std::fprintf(stderr, "bench_read: %s: cannot map it\n", g_path.c_str());
        std::exit(1);
    }
    g_mapped.emplace(std::move(*mapped));
}

// Reads [begin, end) of the archive in 1 MiB pieces; false when it cannot.
bool read_range(std::vector<std::uint8_t>& buf, std::uint64_t begin, std::uint64_t end, std::uint64_t& total) {
    const int fd = ::open(g_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    for (std::uint64_t at = begin; at < end;) {
        const ssize_t n =
            ::pread(fd, buf.data(), std::min<std::uint64_t>(buf.size(), end - at), static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        at += static_cast<std::uint64_t>(n);
        total += static_cast<std::uint64_t>(n);
        benchmark::DoNotOptimize(buf.data());
    }
    ::close(fd);
    return true;
}

// The whole file in 1 MiB pieces, split in as many contiguous parts as
// threads: what this machine's page cache and cores allow.
void sequential_read(benchmark::State& state, unsigned threads) {
    const std::uint64_t length = g_db->file_length();
    std::vector<std::uint64_t> totals(threads);
    for (auto _ : state) {
        std::atomic<bool> failed{false};
        auto work = [&](unsigned t) {
            std::vector<std::uint8_t> buf(1 << 20);
            if (!read_range(buf, length * t / threads, length * (t + 1) / threads, totals[t])) failed = true;
        };
        std::vector<std::thread> pool;
        for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work, t);
        work(0);
        for (auto& t : pool) t.join();
        if (failed) {
            state.SkipWithError("open failed");
            return;
        }
    }
    std::uint64_t total = 0;
    for (auto t : totals) total += t;
    state.SetBytesProcessed(static_cast<std::int64_t>(total));
}

// Threads take the next file from a shared counter, so the work balances
// whatever the file sizes. With reuse, each thread reads every file into one
// buffer (read_into); without, each file comes in a fresh one (get_file).
// Mapped, the reads come from open_mapped()'s mapping, whose pages the first
// iteration faults in.
void every_file(benchmark::State& state, unsigned threads, bool reuse, bool mapped) {
    const DatDatabase& db = mapped ? *g_mapped : *g_db;
    for (auto _ : state) {
        std::atomic<std::size_t> next{0};
        std::atomic<bool> failed{false};
        auto work = [&] {
            kestrune_dat::Bytes buffer;
            for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < g_ids.size();) {
                if (reuse) {
                    if (!db.read_into(g_ids[i], buffer)) {
                        failed = true;
                        return;
                    }
                    benchmark::DoNotOptimize(buffer.data());
                    continue;
                }
                auto bytes = db.get_file(g_ids[i]);
                if (!bytes) {
                    failed = true;
                    return;
                }
                benchmark::DoNotOptimize(bytes->data());
            }
        };
        std::vector<std::thread> pool;
        for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
        work();
        for (auto& t : pool) t.join();
        if (failed) {
            state.SkipWithError("reading a file failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(g_content_bytes * state.iterations()));
}

}  // namespace

int main(int argc, char** argv) {
    g_path = kestrune_bench::take_archive_arg(argc, argv, "bench_read");
    load();
    benchmark::RegisterBenchmark("read/sequential_1MiB", sequential_read, 1u)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("read/sequential_1MiB_2_threads", sequential_read, 2u)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    const struct {
        const char* name;
        unsigned threads;
        bool reuse;
        bool mapped;
    } kReads[] = {
        {"read/get_file_every_entry", 1, false, false},       {"read/get_file_every_entry_2_threads", 2, false, false},
        {"read/read_into_every_entry", 1, true, false},       {"read/read_into_every_entry_2_threads", 2, true, false},
        {"read/read_into_mapped_every_entry", 1, true, true},
    };
    for (const auto& r : kReads) {
        benchmark::RegisterBenchmark(r.name, every_file, r.threads, r.reuse, r.mapped)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }
    using kestrune_bench::Metric;
    const kestrune_bench::RelativeFigure two_threads[] = {
        {{"2 threads vs 1 (get_file), over the machine's", "read/get_file_every_entry_2_threads",
          "read/get_file_every_entry", Metric::Throughput, 0.9, true},
         "read/sequential_1MiB_2_threads",
         "read/sequential_1MiB"},
        {{"2 threads vs 1 (read_into), over the machine's", "read/read_into_every_entry_2_threads",
          "read/read_into_every_entry", Metric::Throughput, 0.9, true},
         "read/sequential_1MiB_2_threads",
         "read/sequential_1MiB"},
    };
    return kestrune_bench::run_with_figures(
        argc, argv,
        {
            {"whole-archive read, get_file vs sequential", "read/get_file_every_entry", "read/sequential_1MiB",
             Metric::Throughput, 0.6, true},
            // The 0.8 target is the faster way's: read_into on a mapping, next.
            {"whole-archive read, read_into vs sequential (no target)", "read/read_into_every_entry",
             "read/sequential_1MiB", Metric::Throughput, 0.0, true},
            {"whole-archive read, read_into on open_mapped vs sequential", "read/read_into_mapped_every_entry",
             "read/sequential_1MiB", Metric::Throughput, 0.8, true},
            // What two threads can gain at all on this machine at this moment.
            {"machine: sequential read, 2 threads vs 1 (no target)", "read/sequential_1MiB_2_threads",
             "read/sequential_1MiB", Metric::Throughput, 0.0, true},
        },
        {std::begin(two_threads), std::end(two_threads)});
}
