// Reading every file from Python (dat.view, the zero-copy read, in a loop,
// on one and on two threads) against the same loop in C++, in one process: the interpreter is
// embedded and imports the module from the build tree.
#include "archive_arg.hpp"
#include "figures.hpp"

#include <kestrune_dat/database.hpp>

#include <pybind11/embed.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

namespace py = pybind11;

namespace {

using kestrune_dat::DatDatabase;

std::optional<DatDatabase> g_db;
std::vector<std::uint32_t> g_ids;  // ascending, as Python iterates them
std::uint64_t g_content_bytes = 0;

// The loops Python runs; the archive and its identifiers are opened once.
constexpr const char* kPythonSetup = R"(
import threading
import kestrune_dat

dat = kestrune_dat.open(path)
ids = [e.id for e in dat]

def read_all():
    read = dat.view
    for i in ids:
        read(i)

def read_all_threads(n):
    shared = iter(ids)
    def work():
        read = dat.view
        for i in shared:
            read(i)
    threads = [threading.Thread(target=work) for _ in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
)";

// The same loop in C++; with two threads, what this machine allows the
// Python threads at this moment.
void cpp_loop(benchmark::State& state, unsigned threads) {
    for (auto _ : state) {
        std::atomic<std::size_t> next{0};
        std::atomic<bool> failed{false};
        auto work = [&] {
            for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < g_ids.size();) {
                auto bytes = g_db->get_file(g_ids[i]);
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
            state.SkipWithError("get_file failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(g_content_bytes * state.iterations()));
}

void python_loop(benchmark::State& state, unsigned threads) {
    py::object globals = py::module_::import("__main__").attr("__dict__");
    py::object read_all = globals["read_all"];
    py::object read_all_threads = globals["read_all_threads"];
    for (auto _ : state) {
        if (threads == 1)
            read_all();
        else
            read_all_threads(threads);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(g_content_bytes * state.iterations()));
}

}  // namespace

int main(int argc, char** argv) {
    const std::string path = kestrune_bench::take_archive_arg(argc, argv, "bench_python");
    auto db = DatDatabase::open(path);
    if (!db) {
        std::fprintf(stderr, "bench_python: %s: %s\n", path.c_str(), db.error().display().c_str());
        return 1;
    }
    g_ids = db->sorted_ids();
    for (const auto id : g_ids) g_content_bytes += db->find(id)->size;
    g_db.emplace(std::move(*db));

    py::scoped_interpreter interpreter;
    try {
        py::module_::import("sys").attr("path").attr("insert")(0, KESTRUNE_PYTHON_MODULE_DIR);
        py::object globals = py::module_::import("__main__").attr("__dict__");
        globals["path"] = path;
        py::exec(kPythonSetup, globals);
    } catch (const py::error_already_set& e) {
        std::fprintf(stderr, "bench_python: %s\n", e.what());
        return 1;
    }

    benchmark::RegisterBenchmark("python/cpp_get_file_every_entry", cpp_loop, 1u)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("python/cpp_get_file_every_entry_2_threads", cpp_loop, 2u)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("python/read_every_entry", python_loop, 1u)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("python/read_every_entry_2_threads", python_loop, 2u)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    return kestrune_bench::run_with_figures(
        argc, argv,
        {
            {"Python read loop vs C++ (time)", "python/read_every_entry", "python/cpp_get_file_every_entry",
             kestrune_bench::Metric::Time, 1.3, false},
            {"Python read, 2 threads vs 1", "python/read_every_entry_2_threads", "python/read_every_entry",
             kestrune_bench::Metric::Throughput, 1.6, true},
            // What two threads can gain at all on this machine at this moment.
            {"machine: C++ read, 2 threads vs 1 (no target)", "python/cpp_get_file_every_entry_2_threads",
             "python/cpp_get_file_every_entry", kestrune_bench::Metric::Throughput, 0.0, true},
        });
}
