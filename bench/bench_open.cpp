// Opening an archive (header and the whole directory walk) against inserting
// the same entries into a reserved std::unordered_map.
#include "archive_arg.hpp"
#include "figures.hpp"

#include <kestrune_dat/database.hpp>

#include <algorithm>
#include <cstdio>
#include <unordered_map>
#include <vector>

namespace {

using kestrune_dat::DatDatabase;
using kestrune_dat::DatFileEntry;

std::string g_path;
std::vector<DatFileEntry> g_entries;

void open_archive(benchmark::State& state) {
    for (auto _ : state) {
        auto db = DatDatabase::open(g_path);
        if (!db) {
            state.SkipWithError(db.error().display().c_str());
            return;
        }
        benchmark::DoNotOptimize(db->entries().size());
    }
    state.counters["entries"] = static_cast<double>(g_entries.size());
}

void insert_reserved(benchmark::State& state) {
    for (auto _ : state) {
        std::unordered_map<std::uint32_t, DatFileEntry> map;
        map.reserve(g_entries.size());
        for (const DatFileEntry& e : g_entries) map.insert_or_assign(e.id, e);
        benchmark::DoNotOptimize(map.size());
    }
}

}  // namespace

int main(int argc, char** argv) {
    g_path = kestrune_bench::take_archive_arg(argc, argv, "bench_open");
    {
        auto db = DatDatabase::open(g_path);
        if (!db) {
            std::fprintf(stderr, "bench_open: %s: %s\n", g_path.c_str(), db.error().display().c_str());
            return 1;
        }
        for (const auto& [id, e] : db->entries()) g_entries.push_back(e);
        // Identifier order, as a directory sorted by identifier yields them.
        std::sort(g_entries.begin(), g_entries.end(),
                  [](const DatFileEntry& a, const DatFileEntry& b) { return a.id < b.id; });
    }
    benchmark::RegisterBenchmark("open/DatDatabase_new", open_archive)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("open/unordered_map_reserved_insert", insert_reserved)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    return kestrune_bench::run_with_figures(
        argc, argv,
        {
            {"opening vs reserved unordered_map inserts", "open/DatDatabase_new", "open/unordered_map_reserved_insert",
             kestrune_bench::Metric::Time, 1.0, false},
        });
}
