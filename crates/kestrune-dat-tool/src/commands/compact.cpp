// compact: the archive rewritten without free or leaked blocks, through the
// library's compaction, which copies stored bytes as they are and replaces
// the destination atomically.
#include "commands.hpp"
#include "commands/command.hpp"
#include "progress.hpp"

#include <CLI/CLI.hpp>
#include <kestrune/text.hpp>
#include <kestrune_dat/compact.hpp>

#include <memory>
#include <optional>

namespace kestrune_dat_tool {

namespace {

struct CompactOptions {
    std::string archive;  // "-" is standard input
    std::optional<std::string> output;
    bool wait = false;         // for an editor holding the destination
    bool break_links = false;  // replace a destination that has other hard links
};

int compact_command(const CommandIo& io, const CompactOptions& o) {
    const bool from_stdin = o.archive == "-";
    // Without OUT the destination is the archive's own path, and "-" names no file to replace.
    if (from_stdin && !o.output) return io.usage_error("standard input cannot be compacted in place; name OUT");
    const std::string out_path = o.output.value_or(o.archive);
    // Escaped for messages only; the library gets out_path as it was given.
    const std::string shown = kestrune::escape_for_terminal(out_path);

    kestrune_dat::CompactionOptions options;
    options.wait_for_writer = o.wait;
    options.break_hard_links = o.break_links;
    // Created at the first callback, because the total is not known before; it stays empty if
    // compaction fails before reporting any progress.
    std::optional<Progress> progress;
    options.progress = [&](std::uint64_t done, std::uint64_t total) {
        if (!progress) progress.emplace(io.err, io.progress(), io.console.columns, total, "compacting");
        progress->update(done);
    };
    // Filled by one of the two branches below, so success and failure are reported in one place
    // for both sources.
    kestrune::expected<kestrune_dat::CompactionReport, kestrune_dat::DatError> done;
    if (from_stdin) {
        // The archive arrives whole in memory, within open_archive()'s limit.
        const auto db = open_archive(io, o.archive);
        if (!db) return kExitUsage;
        done = kestrune_dat::compact_archive(*db, out_path, options);
    } else {
        // Lets a file that is plainly no archive fail with that message. A file that cannot be
        // read passes this check, and compact_archive reports it instead.
        if (auto problem = not_an_archive(o.archive)) return io.usage_error(*problem);
        done = kestrune_dat::compact_archive(o.archive, out_path, options);
    }
    // Ends the bar before the error or summary is written; done holds a report only on success,
    // hence the 0 otherwise.
    if (progress) progress->finish(done ? done->files : 0);
    if (!done) {
        const std::string why = describe(done.error());
        // The hint depends on the words "hard links" in the error's text: rewording that message
        // would silently drop it.
        const std::string hint = why.find("hard links") != std::string::npos ? " (--break-links allows it)" : "";
        // Any failure to compact gives status 2, not 1, since no file is handled on its own here.
        return io.usage_error("cannot compact " + archive_name(o.archive) + " into " + shown + ": " + why + hint +
                              "; nothing was changed");
    }
    if (!io.reporting.quiet) {
        io.out << "wrote " << shown << ": " << done->new_length << " bytes, " << done->files << " files (was "
               << done->old_length << " bytes; reclaimed " << done->reclaimed() << ")\n";
    }
    return kExitOk;
}

}  // namespace

CommandRun add_compact(CLI::App& command, CommandContext& context) {
    struct Args {
        CompactOptions o;
        std::string output;
        CLI::Option* output_opt = nullptr;
    };
    // Shared with the returned run, because the parser writes into these fields after this
    // function returns.
    auto a = std::make_shared<Args>();
    add_archive(command, a->o.archive);
    a->output_opt = command.add_option("OUT", a->output, "where to write (default: in place)")->option_text(" ");
    command.add_flag("--wait", a->o.wait, "wait for an editor of the destination instead of failing");
    command.add_flag("--break-links", a->o.break_links,
                     "replace a destination that has other hard links, which keep the old archive");
    add_reporting(command, context.reporting, true);
    return [a](const CommandIo& io) {
        // Whether OUT was given is known only after parsing, so it is tested when the command
        // runs. With no OUT, o.output stays empty and compact_command falls back to the archive's
        // own path.
        if (a->output_opt->count() > 0) a->o.output = a->output;
        return compact_command(io, a->o);
    };
}

}  // namespace kestrune_dat_tool
