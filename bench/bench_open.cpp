// Opening an archive (header and the whole directory walk) and looking its
// entries up, each beside what a bare program would do with the same data:
// - opening against inserting the same entries into a reserved
//   std::unordered_map;
// - a lookup of every identifier through DatDatabase::find against
//   std::unordered_map::find over the same keys;
// - opening a wide archive of many small nodes against a bare walk that reads
//   every node with one positioned read and inserts its entries into a
//   reserved std::unordered_map;
// - opening time per entry at 10,000, 16,129, 100,000 and 1,000,000 entries:
//   each iteration opens as many archives as make a million entries. 16,129
//   entries make a tree of the 1,000,000-entry one's shape (4.13 entries a
//   node), 62 times smaller.
#include "archive_arg.hpp"
#include "figures.hpp"

#include <kestrune_dat/database.hpp>

#include "format/header.hpp"
#include "format/node.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <random>
#include <sstream>
#include <unordered_map>
#include <vector>

namespace {

using kestrune_dat::DatDatabase;
using kestrune_dat::DatFileEntry;
using kestrune_dat::DatHeader;

std::string g_path;
std::vector<DatFileEntry> g_entries;
std::vector<std::uint32_t> g_shuffled;  // every identifier, in random order

std::string g_wide;
std::size_t g_wide_entries = 0;

struct Scale {
    std::string path;
    std::size_t entries = 0;
    std::uint64_t nodes = 0;
};
std::vector<Scale> g_scales;
constexpr std::size_t kScaleEntries = 1'000'000;

void open_once(benchmark::State& state, const std::string& path) {
    auto db = DatDatabase::open(path);
    if (!db) {
        state.SkipWithError(db.error().display().c_str());
        return;
    }
    benchmark::DoNotOptimize(db->entries().size());
}

void open_archive(benchmark::State& state) {
    for (auto _ : state) open_once(state, g_path);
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

// The database and the map are built once; each iteration looks up every
// identifier, in a random order, so neither side gains from the order it
// stores its entries in.
void find_database(benchmark::State& state) {
    static const DatDatabase db = *DatDatabase::open(g_path);
    for (auto _ : state) {
        std::uint64_t sum = 0;
        for (std::uint32_t id : g_shuffled) sum += db.find(id)->size;
        benchmark::DoNotOptimize(sum);
    }
    state.counters["lookups"] = static_cast<double>(g_shuffled.size());
}

void find_unordered_map(benchmark::State& state) {
    static const std::unordered_map<std::uint32_t, DatFileEntry> map = [] {
        std::unordered_map<std::uint32_t, DatFileEntry> m;
        m.reserve(g_entries.size());
        for (const DatFileEntry& e : g_entries) m.insert_or_assign(e.id, e);
        return m;
    }();
    for (auto _ : state) {
        std::uint64_t sum = 0;
        for (std::uint32_t id : g_shuffled) sum += map.find(id)->second.size;
        benchmark::DoNotOptimize(sum);
    }
}

void open_wide(benchmark::State& state) {
    for (auto _ : state) open_once(state, g_wide);
    state.counters["entries"] = static_cast<double>(g_wide_entries);
}

// What a bare program does: open the file, read the header, then every node
// with one positioned read of its two consecutive blocks, depth first, the
// entries into a reserved map. No checks beyond what keeps it in bounds.
void bare_walk(benchmark::State& state) {
    for (auto _ : state) {
        const int fd = ::open(g_wide.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            state.SkipWithError("cannot open the wide archive");
            return;
        }
        std::array<std::uint8_t, DatHeader::kSize> header{};
        if (::pread(fd, header.data(), header.size(), DatHeader::kOffset) != static_cast<ssize_t>(header.size())) {
            state.SkipWithError("short header");
            ::close(fd);
            return;
        }
        const DatHeader h = kestrune_dat::format::decode_header(header);
        const std::uint32_t block = h.block_size;
        if (block != 1024) {
            state.SkipWithError("the bare walk reads 1024-byte blocks only");
            ::close(fd);
            return;
        }
        std::unordered_map<std::uint32_t, DatFileEntry> map;
        map.reserve(g_wide_entries);
        std::vector<std::uint32_t> stack{h.root_offset};
        std::array<std::uint8_t, 2048> raw{};
        std::array<std::uint8_t, kestrune_dat::kNodeSize> node{};
        std::vector<std::uint32_t> kids;
        while (!stack.empty()) {
            const std::uint32_t at = stack.back();
            stack.pop_back();
            if (::pread(fd, raw.data(), block + 4 + (kestrune_dat::kNodeSize - (block - 4)), at) <= 0) break;
            std::copy_n(raw.data() + 4, block - 4, node.data());
            std::copy_n(raw.data() + block + 4, kestrune_dat::kNodeSize - (block - 4), node.data() + block - 4);
            const kestrune_dat::format::NodeBytes bytes(node);
            kestrune_dat::format::for_each_entry(bytes, [&](const DatFileEntry& e) { map.insert_or_assign(e.id, e); });
            kids.clear();
            kestrune_dat::format::for_each_child(bytes, [&](std::uint32_t b) { kids.push_back(b); });
            stack.insert(stack.end(), kids.rbegin(), kids.rend());
        }
        ::close(fd);
        benchmark::DoNotOptimize(map.size());
        if (map.size() != g_wide_entries) {
            state.SkipWithError("the bare walk missed entries");
            return;
        }
    }
}

// Opens the archive as many times as make kScaleEntries entries.
void open_scale(benchmark::State& state, const Scale* scale) {
    const std::size_t times = std::max<std::size_t>(1, kScaleEntries / scale->entries);
    for (auto _ : state) {
        for (std::size_t k = 0; k < times; ++k) open_once(state, scale->path);
    }
    state.counters["entries"] = static_cast<double>(scale->entries);
    state.counters["nodes"] = static_cast<double>(scale->nodes);
    state.counters["per_entry"] =
        benchmark::Counter(static_cast<double>(times * scale->entries),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

std::size_t count_entries(const std::string& path, std::uint64_t* nodes = nullptr) {
    auto db = DatDatabase::open(path);
    if (!db) {
        std::fprintf(stderr, "bench_open: %s: %s\n", path.c_str(), db.error().display().c_str());
        std::exit(1);
    }
    if (nodes != nullptr) *nodes = db->directory_shape().nodes;
    return db->entries().size();
}

}  // namespace

int main(int argc, char** argv) {
    g_wide = kestrune_bench::take_flag(argc, argv, "--wide");
    const std::string scales = kestrune_bench::take_flag(argc, argv, "--scales");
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
        for (const DatFileEntry& e : g_entries) g_shuffled.push_back(e.id);
        std::shuffle(g_shuffled.begin(), g_shuffled.end(), std::mt19937(42));
    }
    benchmark::RegisterBenchmark("open/DatDatabase_new", open_archive)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("open/unordered_map_reserved_insert", insert_reserved)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("lookup/DatDatabase_find", find_database)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("lookup/unordered_map_find", find_unordered_map)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    std::vector<kestrune_bench::Figure> figures = {
        {"opening vs reserved unordered_map inserts", "open/DatDatabase_new", "open/unordered_map_reserved_insert",
         kestrune_bench::Metric::Time, 1.0, false},
        {"lookup of every id vs unordered_map::find", "lookup/DatDatabase_find", "lookup/unordered_map_find",
         kestrune_bench::Metric::Time, 0.6, false},
    };
    if (!g_wide.empty()) {
        g_wide_entries = count_entries(g_wide);
        benchmark::RegisterBenchmark("open/wide_DatDatabase_new", open_wide)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("open/wide_bare_walk", bare_walk)->UseRealTime()->Unit(benchmark::kMillisecond);
        figures.push_back({"opening a wide archive vs a bare node walk", "open/wide_DatDatabase_new",
                           "open/wide_bare_walk", kestrune_bench::Metric::Time, 1.2, false});
    }
    if (!scales.empty()) {
        std::stringstream list(scales);
        for (std::string path; std::getline(list, path, ',');) {
            Scale s{path};
            s.entries = count_entries(path, &s.nodes);
            g_scales.push_back(s);
        }
        std::vector<std::string> names;
        for (const Scale& s : g_scales) {
            names.push_back("open/per_entry_" + std::to_string(s.entries));
            benchmark::RegisterBenchmark(names.back().c_str(), open_scale, &s)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
        }
        // Each iteration opens a million entries' worth: times compare per
        // entry. A writer's tree has as many nodes per entry as its leaves
        // come out full, which varies with the count, so archives of the
        // same shape (entries per node within 1%) are also compared apart.
        const auto per_node = [](const Scale& s) { return static_cast<double>(s.entries) / s.nodes; };
        for (std::size_t k = 1; k < g_scales.size(); ++k) {
            figures.push_back({"opening per entry, " + std::to_string(g_scales[k].entries) + " vs " +
                                   std::to_string(g_scales[0].entries) + " entries",
                               names[k], names[0], kestrune_bench::Metric::Time, 1.25, false});
        }
        for (std::size_t j = 1; j < g_scales.size(); ++j) {
            for (std::size_t i = 0; i < j; ++i) {
                if (std::abs(per_node(g_scales[j]) / per_node(g_scales[i]) - 1) > 0.01) continue;
                figures.push_back({"opening per entry, " + std::to_string(g_scales[j].entries) + " vs " +
                                       std::to_string(g_scales[i].entries) + " (same shape)",
                                   names[j], names[i], kestrune_bench::Metric::Time, 1.25, false});
            }
        }
    }
    return kestrune_bench::run_with_figures(argc, argv, figures);
}
