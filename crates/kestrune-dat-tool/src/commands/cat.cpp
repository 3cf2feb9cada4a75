// cat: the chosen files' bytes on standard output.
#include "commands.hpp"
#include "commands/command.hpp"
#include "selection.hpp"

#include <CLI/CLI.hpp>

#include <memory>

namespace kestrune_dat_tool {

namespace {

struct CatOptions {
    std::string archive;
    SelectionArgs select;
    bool force = false;
};

int cat_command(const CommandIo& io, const CatOptions& o) {
    const auto selection = Selection::parse(io, o.select);
    if (!selection) return kExitUsage;
    if (selection->everything()) {
        return io.usage_error("no file chosen: give identifiers, ranges, patterns or --type");
    }
    // Checked before the archive is opened, so a refusal does not first read a whole archive from
    // standard input.
    if (refuse_terminal(io, o.force)) return kExitUsage;
    const auto db = open_archive(io, o.archive);
    if (!db) return kExitUsage;
    const Selected chosen = select(io, *db, *selection);
    // Unmatched selectors make the status 1, yet the files that did match are still written.
    bool failed = chosen.unmatched > 0;
    for (const std::uint32_t id : chosen.ids) {
        // The file is expanded and checked in memory before any of it is written, so one that
        // fails adds no bytes to the output and the next follows directly.
        const auto bytes = fetch_checked(*db, id);
        if (!bytes) {
            io.file_failure(id, bytes.error());
            failed = true;
            continue;
        }
        io.out.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
        if (!io.out) break;  // the caller reports output that cannot be written
    }
    return failed ? kExitSomeFailed : kExitOk;
}

}  // namespace

CommandRun add_cat(CLI::App& command, CommandContext& context) {
    // Parsing fills these options after this function has returned; the copy of the pointer in the
    // returned run keeps them alive until then.
    auto o = std::make_shared<CatOptions>();
    add_archive(command, o->archive);
    add_selection(&command, o->select);
    command.add_flag("-f,--force", o->force, "write even when standard output is a terminal");
    add_reporting(command, context.reporting, false);
    return [o](const CommandIo& io) { return cat_command(io, *o); };
}

}  // namespace kestrune_dat_tool
