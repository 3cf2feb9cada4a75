// Changing archives in place against the plain writes and syncs the same
// change needs at the least: a commit syncs twice (what the header points to,
// then the header), so a small commit can never cost less than two syncs.
#include "archive_arg.hpp"
#include "figures.hpp"

#include <kestrune_dat/editor.hpp>
#include <kestrune_dat/writer.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using kestrune_dat::DatEditor;

constexpr std::size_t kFiles = 1000;
constexpr std::size_t kFileSize = 4096;

std::string g_dir;    // scratch folder, --dir=
std::string g_large;  // a 200,000-entry archive to copy, --archive=
std::string g_large_copy;

std::vector<std::uint8_t> payload(std::size_t n, std::uint32_t seed) {
    std::vector<std::uint8_t> out(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
    }
    return out;
}

std::string make_archive(const std::string& name, std::size_t count, std::size_t size) {
    std::vector<kestrune_dat::WriterFile> files;
    for (std::size_t i = 0; i < count; ++i) {
        kestrune_dat::WriterFile f;
        f.id = 0x06000000u + static_cast<std::uint32_t>(i);
        f.bytes = payload(size, static_cast<std::uint32_t>(i));
        files.push_back(std::move(f));
    }
    const std::string path = g_dir + "/" + name;
    auto image = kestrune_dat::build_archive(files, kestrune_dat::WriterOptions{});
    if (!image || !kestrune_dat::write_file(path, *image)) {
        std::fprintf(stderr, "bench_edit: cannot write %s\n", path.c_str());
        std::exit(1);
    }
    return path;
}

// 1,000 files of 4 KiB replaced in one commit, one editor session each time.
void replace_files(benchmark::State& state) {
    const std::string path = make_archive("replace.dat", kFiles, kFileSize);
    const std::vector<std::uint8_t> contents[2] = {payload(kFileSize, 7), payload(kFileSize, 8)};
    std::size_t round = 0;
    for (auto _ : state) {
        auto editor = DatEditor::open(path);
        if (!editor) return state.SkipWithError(editor.error().display().c_str());
        for (std::size_t i = 0; i < kFiles; ++i) {
            if (!editor->put(0x06000000u + static_cast<std::uint32_t>(i), contents[round % 2]))
                return state.SkipWithError("put failed");
        }
        if (auto ok = editor->commit(); !ok) return state.SkipWithError(ok.error().display().c_str());
        ++round;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFiles * kFileSize));
}

// The same bytes with pwrite, 4 KiB a call, and one fdatasync.
void pwrite_files(benchmark::State& state) {
    const std::string path = g_dir + "/raw.bin";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return state.SkipWithError("cannot open raw.bin");
    const std::vector<std::uint8_t> content = payload(kFileSize, 7);
    for (auto _ : state) {
        for (std::size_t i = 0; i < kFiles; ++i) {
            if (::pwrite(fd, content.data(), content.size(), static_cast<off_t>(i * kFileSize)) < 0)
                return state.SkipWithError("pwrite failed");
        }
        if (::fdatasync(fd) != 0) return state.SkipWithError("fdatasync failed");
    }
    ::close(fd);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFiles * kFileSize));
}

// One file of 100 bytes put and committed, in a session already open.
void small_commit(benchmark::State& state, const std::string& path) {
    auto editor = DatEditor::open(path);
    if (!editor) return state.SkipWithError(editor.error().display().c_str());
    std::uint32_t round = 0;
    for (auto _ : state) {
        if (!editor->put(0x06000000u, payload(100, round++))) return state.SkipWithError("put failed");
        if (auto ok = editor->commit(); !ok) return state.SkipWithError(ok.error().display().c_str());
    }
    state.counters["entries"] = static_cast<double>(editor->file_count());
}

void small_commit_large(benchmark::State& state) { small_commit(state, g_large_copy); }

void small_commit_small(benchmark::State& state) { small_commit(state, make_archive("small.dat", 2000, 1000)); }

// One 4 KiB pwrite and one fdatasync.
void pwrite_sync(benchmark::State& state) {
    const std::string path = g_dir + "/sync.bin";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return state.SkipWithError("cannot open sync.bin");
    const std::vector<std::uint8_t> content = payload(kFileSize, 9);
    for (auto _ : state) {
        if (::pwrite(fd, content.data(), content.size(), 0) < 0) return state.SkipWithError("pwrite failed");
        if (::fdatasync(fd) != 0) return state.SkipWithError("fdatasync failed");
    }
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    g_dir = kestrune_bench::take_flag(argc, argv, "--dir");
    g_large = kestrune_bench::take_flag(argc, argv, "--archive");
    if (g_dir.empty() || g_large.empty()) {
        std::fprintf(stderr, "usage: bench_edit --dir=SCRATCH --archive=LARGE.dat [benchmark flags]\n");
        return 2;
    }
    // The large archive is changed, so the benchmark works on a copy.
    g_large_copy = g_dir + "/large.dat";
    std::error_code ec;
    std::filesystem::copy_file(g_large, g_large_copy, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) {
        std::fprintf(stderr, "bench_edit: cannot copy %s: %s\n", g_large.c_str(), ec.message().c_str());
        return 1;
    }
    benchmark::RegisterBenchmark("edit/replace_1000_files_4KiB", replace_files)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("edit/pwrite_1000x4KiB_fdatasync", pwrite_files)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("edit/small_commit_200k_entries", small_commit_large)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("edit/small_commit_2k_entries", small_commit_small)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("edit/pwrite_4KiB_fdatasync", pwrite_sync)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
    return kestrune_bench::run_with_figures(
        argc, argv,
        {
            {"replace 1,000 files of 4 KiB in one commit vs pwrite + one fdatasync", "edit/replace_1000_files_4KiB",
             "edit/pwrite_1000x4KiB_fdatasync", kestrune_bench::Metric::Time, 3.0, false},
            {"one small commit in 200,000 entries vs one 4 KiB write + fdatasync", "edit/small_commit_200k_entries",
             "edit/pwrite_4KiB_fdatasync", kestrune_bench::Metric::Time, 4.0, false},
            {"one small commit, 200,000 entries vs 2,000 entries", "edit/small_commit_200k_entries",
             "edit/small_commit_2k_entries", kestrune_bench::Metric::Time, 1.5, false},
        });
}
