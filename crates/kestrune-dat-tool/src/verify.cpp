// verify: fetch and expand every file on several threads, parse every
// language string, and list what failed.
#include "commands.hpp"
#include "progress.hpp"

#include <binread/reader.hpp>
#include <kestrune_dat/language_string.hpp>
#include <kestrune_dat/lrs.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <thread>
#include <utility>

namespace kestrune_dat_tool {

namespace {

using kestrune_dat::DatFileType;

struct Failure {
    std::uint32_t id;
    std::string message;
};

struct Tally {
    std::vector<Failure> failures;
    std::uint64_t expanded_bytes = 0;
    std::uint64_t language_strings = 0;
};

// The failure of one file, or nullopt when it reads and parses.
std::optional<std::string> check_file(const kestrune_dat::DatDatabase& db, std::uint32_t id, Tally& tally) {
    const kestrune_dat::DatFileEntry& entry = *db.find(id);
    auto bytes = db.read_file_data(entry.offset, entry.size);
    if (!bytes) return describe(bytes.error());
    if (entry.is_compressed()) {
        // Expansion stops early on damaged data rather than failing, so the
        // declared size is what tells a damaged file from a whole one.
        const std::optional<std::uint32_t> declared = kestrune_dat::lrs_declared_size(*bytes);
        if (!declared) {
            return "compressed data of " + std::to_string(bytes->size()) + " bytes has no declared size";
        }
        bytes = kestrune_dat::decompress_lrs(*bytes);
        if (bytes->size() != *declared) {
            return "compressed data expands to " + std::to_string(bytes->size()) + " bytes, but declares " +
                   std::to_string(*declared);
        }
    }
    tally.expanded_bytes += bytes->size();
    if (type_of(db, id) != DatFileType::LanguageString) return std::nullopt;
    binread::SliceReader reader(*bytes);
    const auto record = kestrune_dat::LanguageString::read_options(reader, binread::Endian::Little);
    if (!record) return "not a LanguageString record: " + record.error().display();
    if (record->id != id) return "LanguageString record carries identifier " + hex_id(record->id);
    ++tally.language_strings;
    return std::nullopt;
}

}  // namespace

int verify_command(const CommandIo& io, const VerifyOptions& o) {
    const unsigned jobs = o.jobs.value_or(io.console.processors);
    if (jobs == 0) return io.usage_error("--jobs must be at least 1");
    const auto db = open_archive(io, o.archive, false);
    if (!db) return kExitUsage;
    // Whatever such a file seems to hold, it is not a whole archive.
    if (auto foreign = foreign_magic(o.archive, *db)) return io.failure(*foreign);

    const std::vector<std::uint32_t> ids = db->sorted_ids();
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> done{0};
    const unsigned workers = static_cast<unsigned>(std::clamp<std::size_t>(ids.size(), 1, jobs));
    std::vector<Tally> tallies(workers);
    {
        std::vector<std::jthread> threads;
        threads.reserve(workers);
        for (unsigned w = 0; w < workers; ++w) {
            threads.emplace_back([&, w] {
                Tally& tally = tallies[w];
                for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < ids.size();) {
                    std::optional<std::string> failure;
                    try {
                        failure = check_file(*db, ids[i], tally);
                    } catch (const std::exception& e) {
                        failure = std::string("cannot check: ") + e.what();
                    }
                    if (failure) tally.failures.push_back({ids[i], std::move(*failure)});
                    done.fetch_add(1, std::memory_order_relaxed);
                }
            });
        }
        Progress progress(io.err, io.console.err_is_terminal, io.console.columns, ids.size(), "verifying");
        if (io.console.err_is_terminal) {
            while (done.load(std::memory_order_relaxed) < ids.size()) {
                progress.update(done.load(std::memory_order_relaxed));
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        threads.clear();  // joins
        progress.finish(ids.size());
    }

    Tally total;
    for (Tally& t : tallies) {
        total.expanded_bytes += t.expanded_bytes;
        total.language_strings += t.language_strings;
        std::move(t.failures.begin(), t.failures.end(), std::back_inserter(total.failures));
    }
    std::sort(total.failures.begin(), total.failures.end(),
              [](const Failure& a, const Failure& b) { return a.id < b.id; });
    for (const Failure& f : total.failures) io.out << hex_id(f.id) << ": " << f.message << '\n';
    io.out << "verified " << ids.size() << " files (" << total.expanded_bytes << " bytes expanded), "
           << total.language_strings << " language strings parsed; " << total.failures.size() << " failed\n";
    // How the blocks are used: faults a reader may never notice. Files that
    // failed already fail the run, and their chains cannot be followed.
    if (!total.failures.empty()) return kExitSomeFailed;
    return verify_structure(io, o.archive, db->header().file_size);
}

}  // namespace kestrune_dat_tool
