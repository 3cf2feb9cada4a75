// decompress_lrs output throughput on payloads from the writer's compressor,
// beside LZ4 and zstd decompressing the same raw data (each compressed by its
// own compressor at its default level) and memcpy of the same output size.
#include "figures.hpp"
#include "payloads.hpp"

#include <kestrune_dat/lrs.hpp>
#include <kestrune_dat/writer.hpp>

#include <lz4.h>
#include <zstd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// 1 << 20 is 1,048,576 bytes, the length asked for both payloads. The benchmark name memcpy_1MiB
// states this size, so the two change together.
constexpr std::size_t kSize = 1 << 20;

// Packing and the round-trip check run before the timed loop, so only decompress_lrs on input
// known to unpack correctly is measured. Its result is created and destroyed in each iteration,
// while the peers below write into one reused buffer.
void decompress(benchmark::State& state, const std::vector<std::uint8_t>* raw) {
    const std::vector<std::uint8_t> packed = kestrune_dat::compress_lrs(*raw);
    if (kestrune_dat::decompress_lrs(packed) != *raw) {
        state.SkipWithError("round trip differs");
        return;
    }
    // Packed over raw, so smaller is better: 262,144 packed bytes for 1 MiB of raw data give 0.25.
    state.counters["ratio_packed"] = static_cast<double>(packed.size()) / static_cast<double>(raw->size());
    for (auto _ : state) {
        auto out = kestrune_dat::decompress_lrs(packed);
        benchmark::DoNotOptimize(out.data());
    }
    // Counts raw output bytes rather than packed input, which keeps throughput comparable between
    // formats with different ratios: 100 iterations over 1 MiB count as 104,857,600 bytes.
    state.SetBytesProcessed(static_cast<std::int64_t>(raw->size() * state.iterations()));
}

void lz4(benchmark::State& state, const std::vector<std::uint8_t>* raw) {
    // The bound is the worst-case compressed size, so incompressible data still fits. LZ4 takes
    // its sizes as int, hence the casts; the payload length has to stay within that range.
    std::vector<char> packed(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(raw->size()))));
    const int n = LZ4_compress_default(reinterpret_cast<const char*>(raw->data()), packed.data(),
                                       static_cast<int>(raw->size()), static_cast<int>(packed.size()));
    packed.resize(static_cast<std::size_t>(n));
    std::vector<char> out(raw->size());
    // The test of n comes first because LZ4 returns 0 when compression fails, and the short
    // circuit then skips decompression. The length is compared before the contents.
    if (n <= 0 ||
        LZ4_decompress_safe(packed.data(), out.data(), n, static_cast<int>(out.size())) !=
            static_cast<int>(raw->size()) ||
        std::memcmp(out.data(), raw->data(), raw->size()) != 0) {
        state.SkipWithError("lz4 round trip differs");
        return;
    }
    state.counters["ratio_packed"] = static_cast<double>(n) / static_cast<double>(raw->size());
    for (auto _ : state) {
        benchmark::DoNotOptimize(LZ4_decompress_safe(packed.data(), out.data(), n, static_cast<int>(out.size())));
        // The output buffer is reused, so this makes the compiler treat its bytes as observed and
        // keep the writes of every iteration.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(raw->size() * state.iterations()));
}

void zstd(benchmark::State& state, const std::vector<std::uint8_t>* raw) {
    std::vector<char> packed(ZSTD_compressBound(raw->size()));
    // n is either a size or an error code, so it has to pass ZSTD_isError before it is used as a
    // length. packed keeps its full bound size; the valid data is its first n bytes.
    const std::size_t n = ZSTD_compress(packed.data(), packed.size(), raw->data(), raw->size(), ZSTD_CLEVEL_DEFAULT);
    // One context serves the check and all iterations, which keeps its allocation out of the
    // timing; the unique_ptr frees it on the early return too.
    const std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> ctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
    std::vector<char> out(raw->size());
    if (ZSTD_isError(n) || !ctx ||
        ZSTD_decompressDCtx(ctx.get(), out.data(), out.size(), packed.data(), n) != raw->size() ||
        std::memcmp(out.data(), raw->data(), raw->size()) != 0) {
        state.SkipWithError("zstd round trip differs");
        return;
    }
    state.counters["ratio_packed"] = static_cast<double>(n) / static_cast<double>(raw->size());
    for (auto _ : state) {
        benchmark::DoNotOptimize(ZSTD_decompressDCtx(ctx.get(), out.data(), out.size(), packed.data(), n));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(raw->size() * state.iterations()));
}

// The cost of memcpy depends on the length and not the contents, so one run over the text payload
// is the baseline for the binary figures as well.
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
    // The registered benchmarks keep pointers to these vectors and run only inside
    // run_with_figures, so both must outlive that call.
    static const auto text = kestrune_bench::text_like(kSize, 7);
    static const auto binary = kestrune_bench::binary_like(kSize, 11);
    benchmark::RegisterBenchmark("decompress/text_like", decompress, &text);
    benchmark::RegisterBenchmark("decompress/binary_like", decompress, &binary);
    benchmark::RegisterBenchmark("decompress/lz4_text_like", lz4, &text);
    benchmark::RegisterBenchmark("decompress/lz4_binary_like", lz4, &binary);
    benchmark::RegisterBenchmark("decompress/zstd_text_like", zstd, &text);
    benchmark::RegisterBenchmark("decompress/zstd_binary_like", zstd, &binary);
    benchmark::RegisterBenchmark("decompress/memcpy_1MiB", copy, &text);
    using kestrune_bench::Metric;
    // Rows refer to benchmarks by the name strings registered above, so a rename has to be made in
    // both places.
    return kestrune_bench::run_with_figures(
        argc, argv,
        {
            {"decompression, text-like vs LZ4", "decompress/text_like", "decompress/lz4_text_like", Metric::Throughput,
             0.5, true},
            {"decompression, text-like vs zstd", "decompress/text_like", "decompress/zstd_text_like",
             Metric::Throughput, 1.5, true},
            {"decompression, text-like vs memcpy", "decompress/text_like", "decompress/memcpy_1MiB", Metric::Throughput,
             0.1, true},
            {"decompression, binary-like vs LZ4", "decompress/binary_like", "decompress/lz4_binary_like",
             Metric::Throughput, 0.3, true},
            {"decompression, binary-like vs zstd (no target)", "decompress/binary_like", "decompress/zstd_binary_like",
             Metric::Throughput, 0.0, true},
            {"decompression, binary-like vs memcpy (no target)", "decompress/binary_like", "decompress/memcpy_1MiB",
             Metric::Throughput, 0.0, true},
        });
}
