// Changing archives in place against the plain writes and syncs the same
// change needs at the least: a commit syncs twice (what the header points to,
// then the header), so a small commit can never cost less than two syncs.
#include "archive_arg.hpp"
#include "figures.hpp"

#include <kestrune_dat/database.hpp>
#include <kestrune_dat/editor.hpp>
#include <kestrune_dat/writer.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using kestrune_dat::DatEditor;

constexpr std::size_t kFiles = 1000;
constexpr std::size_t kFileSize = 4096;

std::string g_dir;    // scratch folder, --dir=
std::string g_large;  // a 200,000-entry archive to copy, --archive=
std::string g_large_copy;
std::string g_gib;  // the 1 GiB archive to copy, --gib=
std::string g_gib_copy;
std::string g_tenth;  // a 10 MiB archive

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

// One editor session: open, put one file of 100 bytes, commit, close. Only
// the first session of an archive walks its chains; the others open from
// the used-block cache, so the cost follows the directory and the change.
void put_session(benchmark::State& state, const std::string& path) {
    std::uint32_t round = 0;
    for (auto _ : state) {
        auto editor = DatEditor::open(path);
        if (!editor) return state.SkipWithError(editor.error().display().c_str());
        if (!editor->put(0x0E000000u, payload(100, round++))) return state.SkipWithError("put failed");
        if (auto ok = editor->commit(); !ok) return state.SkipWithError(ok.error().display().c_str());
    }
}

void put_session_gib(benchmark::State& state) { put_session(state, g_gib_copy); }
void put_session_tenth(benchmark::State& state) { put_session(state, g_tenth); }

// Bytes this process has read so far (rchar: every read call, cached or not).
std::uint64_t bytes_read_so_far() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value) {
        if (key == "rchar:") return value;
    }
    return 0;
}

// Opening the archive (20,000 entries) for reading, as DatDatabase::open() does (with the
// reader lock), beside the same open with one more shared lock taken and
// dropped on the file: the second costs the lock once more than the first,
// so their ratio bounds what the lock adds to an open.
void open_reading(benchmark::State& state) {
    for (auto _ : state) {
        auto db = kestrune_dat::DatDatabase::open(g_tenth);
        if (!db) return state.SkipWithError(db.error().display().c_str());
        benchmark::DoNotOptimize(db->entries().size());
    }
}

void open_reading_one_more_lock(benchmark::State& state) {
    const int fd = ::open(g_tenth.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return state.SkipWithError("cannot open the archive");
    bool locked = false;
    for (auto _ : state) {
        auto db = kestrune_dat::DatDatabase::open(g_tenth);
        if (!db) return state.SkipWithError(db.error().display().c_str());
        // One call an open, as the open's own lock is: taken, then dropped
        // by the next round.
        struct flock fl {};
        fl.l_type = locked ? F_UNLCK : F_RDLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = 1;
        fl.l_len = 1;
        ::fcntl(fd, F_OFD_SETLK, &fl);
        locked = !locked;
        benchmark::DoNotOptimize(db->entries().size());
    }
    ::close(fd);
}

// Opening the 200,000-entry archive for editing against opening it for
// reading: the editor takes the directory from the reader's walk, so with
// the used-block cache warm (written by the first open, before the timing)
// the difference is the cache and the write lock. Cold, every chain is
// walked as well.
void open_editing_200k(benchmark::State& state, bool cache) {
    const kestrune_dat::EditorOptions options{false, {}, cache};
    if (auto first = DatEditor::open(g_large_copy, options); !first)
        return state.SkipWithError(first.error().display().c_str());
    for (auto _ : state) {
        auto editor = DatEditor::open(g_large_copy, options);
        if (!editor) return state.SkipWithError(editor.error().display().c_str());
        benchmark::DoNotOptimize(editor->file_count());
    }
}
void open_editing_200k_warm(benchmark::State& state) { open_editing_200k(state, true); }
void open_editing_200k_cold(benchmark::State& state) { open_editing_200k(state, false); }

void open_reading_200k(benchmark::State& state) {
    for (auto _ : state) {
        auto db = kestrune_dat::DatDatabase::open(g_large_copy);
        if (!db) return state.SkipWithError(db.error().display().c_str());
        benchmark::DoNotOptimize(db->entries().size());
    }
}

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
    g_gib = kestrune_bench::take_flag(argc, argv, "--gib");
    if (g_dir.empty() || g_large.empty() || g_gib.empty()) {
        std::fprintf(stderr, "usage: bench_edit --dir=SCRATCH --archive=LARGE.dat --gib=1GIB.dat [benchmark flags]\n");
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
    g_gib_copy = g_dir + "/gib.dat";
    std::filesystem::copy_file(g_gib, g_gib_copy, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) {
        std::fprintf(stderr, "bench_edit: cannot copy %s: %s\n", g_gib.c_str(), ec.message().c_str());
        return 1;
    }
    // As many entries as the 1 GiB archive (its directory is read either
    // way), a hundredth of its bytes: the figure shows what the bytes cost.
    g_tenth = make_archive("tenth.dat", 20000, 500);
    {
        // The first session walks every chain and writes the cache; the
        // figure is what a session reads after that.
        for (int k = 0; k < 2; ++k) {
            auto editor = DatEditor::open(g_gib_copy);
            if (!editor || !editor->put(0x0E000001u, payload(100, 1)) || !editor->commit()) {
                std::fprintf(stderr, "bench_edit: cannot edit %s\n", g_gib_copy.c_str());
                return 1;
            }
        }
        const std::uint64_t before = bytes_read_so_far();
        auto editor = DatEditor::open(g_gib_copy);
        if (!editor || !editor->put(0x0E000001u, payload(100, 2)) || !editor->commit()) return 1;
        const std::uint64_t read = bytes_read_so_far() - before;
        const double share = static_cast<double>(read) / static_cast<double>(std::filesystem::file_size(g_gib_copy));
        std::printf("one small put into the 1 GiB archive read %llu bytes\n", static_cast<unsigned long long>(read));
        std::printf("%s\n", kestrune_bench::figure_line(
                                "bytes read by one small put session / the 1 GiB archive's length", share, 0.05, false)
                                .c_str());
    }
    benchmark::RegisterBenchmark("edit/put_session_1GiB", put_session_gib)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("edit/put_session_10MiB", put_session_tenth)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("edit/open_reading", open_reading)->UseRealTime()->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("edit/open_reading_one_more_lock", open_reading_one_more_lock)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("edit/open_editing_200k_warm", open_editing_200k_warm)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("edit/open_editing_200k_cold", open_editing_200k_cold)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("edit/open_reading_200k", open_reading_200k)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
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
            {"one put session, 1 GiB vs 10 MiB archive, 20,000 entries each", "edit/put_session_1GiB",
             "edit/put_session_10MiB", kestrune_bench::Metric::Time, 1.5, false},
            {"opening 200,000 entries for editing (cache warm) vs for reading", "edit/open_editing_200k_warm",
             "edit/open_reading_200k", kestrune_bench::Metric::Time, 1.2, false},
            {"opening for reading, one reader lock more vs as DatDatabase::open does",
             "edit/open_reading_one_more_lock", "edit/open_reading", kestrune_bench::Metric::Time, 1.05, false},
        });
}
