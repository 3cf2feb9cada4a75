// verify: fetch and expand every file on several threads, parse every
// language string, and list what failed.
#include "commands.hpp"
#include "commands/command.hpp"
#include "progress.hpp"
#include "selection.hpp"

#include <CLI/CLI.hpp>
#include <binread/reader.hpp>
#include <kestrune/text.hpp>
#include <kestrune_dat/language_string.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <thread>
#include <utility>

namespace kestrune_dat_tool {

using kestrune_dat::DatFileType;

// Checks an archive in two stages: the selected files are fetched and expanded, then, only if
// nothing failed, the use of the archive's blocks is examined. add_verify() binds the options and
// returns the run, which validates --jobs and calls verify_command(). That starts workers which
// take indices from a shared counter, call verify_file() and store its result, empty for a file
// that passed and otherwise the reason. Each worker counts into a tally of its own. After the join
// one thread adds the tallies and prints results in selection order, whatever order the workers
// finished in.
std::optional<std::string> verify_file(const kestrune_dat::DatDatabase& db, std::uint32_t id, VerifyTally& tally) {
    auto bytes = fetch_checked(db, id);
    if (!bytes) return std::move(bytes.error());
    // Counted before the record is parsed, so a language string that expands but does not parse
    // still adds its bytes here, though nothing to language_strings.
    tally.expanded_bytes += bytes->size();
    // For other types a successful fetch is the whole check.
    if (type_of(db, id) != DatFileType::LanguageString) return std::nullopt;
    binread::SliceReader reader(*bytes);
    const auto record = kestrune_dat::LanguageString::read_options(reader, binread::Endian::Little);
    if (!record) return "not a LanguageString record: " + record.error().display();
    // A record can parse and still belong to another file, so the identifier inside it is compared
    // with the one it was looked up by.
    if (record->id != id) return "LanguageString record carries identifier " + hex_id(record->id);
    ++tally.language_strings;
    return std::nullopt;
}

namespace {

struct VerifyOptions {
    std::string archive;
    SelectionArgs select;
    // Empty when --jobs was not given; verify_command() then takes the processor count.
    std::optional<unsigned> jobs;
    bool json = false;
};

// How the archive's blocks are used: faults are errors (status 1), leaked
// blocks and an interrupted change's tail are warnings.
int verify_structure(const CommandIo& io, const std::string& archive, std::uint32_t header_file_size) {
    // Works from the path and not from the open database, which is why an archive from standard
    // input never gets this far.
    auto report = kestrune_dat::check_archive_space(archive);
    if (!report) return io.failure("cannot check how blocks are used: " + describe(report.error()));
    const kestrune_dat::SpaceReport& r = *report;
    // Names at most ten blocks to keep the message short: a list of 12 shows the first ten and
    // then ", ...". The full number is printed separately by the callers.
    auto blocks = [](const std::vector<std::uint32_t>& list) {
        std::string text;
        for (std::size_t i = 0; i < list.size() && i < 10; ++i) text += (i == 0 ? "" : ", ") + hex_id(list[i]);
        if (list.size() > 10) text += ", ...";
        return text;
    };
    // The checks below are independent and none returns early, so one run reports every kind of
    // fault it finds. A later fault overwrites status, but a warning leaves it alone and cannot
    // turn a failure back into success.
    int status = kExitOk;
    if (!r.used_twice.empty()) {
        status =
            io.failure(std::to_string(r.used_twice.size()) + " blocks used more than once: " + blocks(r.used_twice));
    }
    if (!r.off_grid.empty()) {
        status = io.failure(std::to_string(r.off_grid.size()) +
                            " chain blocks off the block grid or past the end: " + blocks(r.off_grid));
    }
    if (!r.free_list_problem.empty()) {
        status = io.failure("the free list is malformed: " + kestrune::escape_for_terminal(r.free_list_problem));
    }
    // A shorter file has lost data and is a fault. Testing this first means the mismatch handled
    // in the else branch can only be a longer file, which is just a warning.
    if (r.file_length < header_file_size) {
        status = io.failure("the file is " + std::to_string(r.file_length) +
                            " bytes long, shorter than its header's file_size " + std::to_string(header_file_size));
    } else if (!r.file_size_matches) {
        io.warning("the file is " + std::to_string(r.file_length) + " bytes long, longer than its header's file_size " +
                   std::to_string(header_file_size) +
                   ": blocks of a change that did not complete, reused by "
                   "the next one");
    }
    if (r.leaked_blocks != 0) {
        io.warning(std::to_string(r.leaked_blocks) +
                   " blocks neither used nor free (leaked; compact reclaims them): " + blocks(r.leaked));
    }
    return status;
}

int verify_command(const CommandIo& io, const VerifyOptions& o) {
    const unsigned jobs = o.jobs.value_or(io.console.processors);
    // Also covers a processor count of 0. The clamp below needs an upper bound of at least 1,
    // since its lower bound is 1.
    if (jobs == 0) return io.usage_error("--jobs must be at least 1");
    const auto selection = Selection::parse(io, o.select);
    if (!selection) return kExitUsage;
    // A file that is not an archive fails verification (status 1), where
    // the other commands refuse it as unusable (status 2).
    if (o.archive != "-") {
        if (auto problem = not_an_archive(o.archive)) return io.failure(*problem);
    }
    const auto db = open_archive(io, o.archive);
    if (!db) return kExitUsage;

    const Selected chosen = select(io, *db, *selection);
    const std::vector<std::uint32_t>& ids = chosen.ids;
    // Each worker writes the outcomes of the files it takes, and no other.
    std::vector<std::optional<std::string>> failures(ids.size());
    // next hands out work and done counts finished files for the progress display; neither
    // protects the results, which the join does.
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> done{0};
    // No more threads than files, and at least one: 3 files with 8 jobs give 3 workers, 500 files
    // give 8, and an empty selection gives 1 worker that stops at once.
    const unsigned workers = static_cast<unsigned>(std::clamp<std::size_t>(ids.size(), 1, jobs));
    std::vector<VerifyTally> tallies(workers);
    {
        std::vector<std::jthread> threads;
        threads.reserve(workers);
        for (unsigned w = 0; w < workers; ++w) {
            threads.emplace_back([&, w] {
                VerifyTally& tally = tallies[w];
                // fetch_add returns the old value, so no two workers get the same index. Each
                // worker stops on its first index past the end, so next finishes above ids.size().
                for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < ids.size();) {
                    // An exception leaving a thread's function would end the whole program, so it
                    // is turned into this file's failure and the worker goes on.
                    try {
                        failures[i] = verify_file(*db, ids[i], tally);
                    } catch (const std::exception& e) {
                        failures[i] = std::string("cannot check: ") + e.what();
                    }
                    // Counted for failed files too; otherwise the progress loop would wait forever
                    // for the total.
                    done.fetch_add(1, std::memory_order_relaxed);
                }
            });
        }
        Progress progress(io.err, io.progress(), io.console.columns, ids.size(), "verifying");
        if (io.progress()) {
            while (done.load(std::memory_order_relaxed) < ids.size()) {
                progress.update(done.load(std::memory_order_relaxed));
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        // The join has to come before failures and tallies are read: it makes the workers' writes
        // visible here, which the relaxed counters do not.
        threads.clear();  // joins
        progress.finish(ids.size());
    }

    VerifyTally total;
    for (const VerifyTally& t : tallies) {
        total.expanded_bytes += t.expanded_bytes;
        total.language_strings += t.language_strings;
    }
    // Selectors that matched nothing were reported and count as failed.
    std::uint64_t failed = chosen.unmatched;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const std::optional<std::string>& failure = failures[i];
        if (failure) ++failed;
        // Failures are listed in any case, passed files only with verbose reporting. Quiet
        // reporting drops just the summary further down.
        if (!failure && !io.reporting.verbose) continue;
        if (o.json) {
            nlohmann::ordered_json j;
            j["id"] = hex_id(ids[i]);
            j["ok"] = !failure;
            if (failure) j["error"] = *failure;
            io.out << json_line(j) << '\n';
        } else {
            io.out << hex_id(ids[i]) << ": " << (failure ? *failure : std::string("ok")) << '\n';
        }
    }
    if (!io.reporting.quiet) {
        if (o.json) {
            nlohmann::ordered_json j;
            j["files"] = ids.size();
            j["expanded_bytes"] = total.expanded_bytes;
            j["language_strings"] = total.language_strings;
            j["failed"] = failed;
            io.out << json_line(j) << '\n';
        } else {
            io.out << "verified " << ids.size() << " files (" << total.expanded_bytes << " bytes expanded), "
                   << total.language_strings << " language strings parsed; " << failed << " failed\n";
        }
    }
    // How the blocks are used: faults a reader may never notice. Files that
    // failed already fail the run, and their chains cannot be followed; an
    // archive read from standard input has no file to look at.
    if (failed != 0) return kExitSomeFailed;
    if (o.archive == "-") return kExitOk;
    return verify_structure(io, o.archive, db->header().file_size);
}

}  // namespace

CommandRun add_verify(CLI::App& command, CommandContext& context) {
    struct Args {
        VerifyOptions o;
        std::string jobs;
        CLI::Option* jobs_opt = nullptr;
    };
    // The parser fills these fields after add_verify() has returned, so they live on the heap; the
    // returned run shares ownership and keeps them alive until it is called.
    auto a = std::make_shared<Args>();
    add_archive(command, a->o.archive);
    add_selection(&command, a->o.select);
    command.add_flag("--json", a->o.json, "one JSON object a line: failures, then the summary");
    add_reporting(command, context.reporting, true);
    a->jobs_opt = command.add_option("-j,--jobs", a->jobs, "worker threads (default: processors)")->type_name("N");
    return [a](const CommandIo& io) {
        // The value is taken as text so that a bad one gets the tool's own message. Without the
        // option o.jobs stays empty, which is different from an explicit 0, refused here.
        if (a->jobs_opt->count() > 0) {
            const auto jobs = parse_number(a->jobs, 1024);
            if (!jobs || *jobs == 0) {
                return io.usage_error("invalid value '" + kestrune::escape_for_terminal(a->jobs) +
                                      "' for --jobs: expected a number from 1 to 1024");
            }
            a->o.jobs = static_cast<unsigned>(*jobs);
        }
        return verify_command(io, a->o);
    };
}

}  // namespace kestrune_dat_tool
