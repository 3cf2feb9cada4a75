// decompress_lrs output throughput on payloads from the writer's compressor,
// against memcpy of the same output size.
#include "figures.hpp"
#include "payloads.hpp"

#include <kestrune_dat/lrs.hpp>
#include <kestrune_dat/writer.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::size_t kSize = 1 << 20;

void decompress(benchmark::State& state, const std::vector<std::uint8_t>* raw) {
    const std::vector<std::uint8_t> packed = kestrune_dat::compress_lrs(*raw);
    if (kestrune_dat::decompress_lrs(packed) != *raw) {
        state.SkipWithError("round trip differs");
        return;
    }
    state.counters["ratio_packed"] = static_cast<double>(packed.size()) / static_cast<double>(raw->size());
    for (auto _ : state) {
        auto out = kestrune_dat::decompress_lrs(packed);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(raw->size() * state.iterations()));
}

void copy(benchmark::State& state, const std::vector<std::uint8_t>* raw) {
    std::vector<std::uint8_t> dst(raw->size());
    for (auto _ : state) {
        std::memcpy(dst.data(), raw->data(), raw->size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(raw->size() * state.iterations()));
}

}  // namespace

int main(int argc, char** argv) {
    static const auto text = kestrune_bench::text_like(kSize, 7);
    static const auto binary = kestrune_bench::binary_like(kSize, 11);
    benchmark::RegisterBenchmark("decompress/text_like", decompress, &text);
    benchmark::RegisterBenchmark("decompress/binary_like", decompress, &binary);
    benchmark::RegisterBenchmark("decompress/memcpy_1MiB", copy, &text);
    return kestrune_bench::run_with_figures(
        argc, argv,
        {
            {"decompression, text-like vs memcpy", "decompress/text_like", "decompress/memcpy_1MiB",
             kestrune_bench::Metric::Throughput, 0.1, true},
            {"decompression, binary-like vs memcpy (no target)", "decompress/binary_like", "decompress/memcpy_1MiB",
             kestrune_bench::Metric::Throughput, 0.0, true},
        });
}
