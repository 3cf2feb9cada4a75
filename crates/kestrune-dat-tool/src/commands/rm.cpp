// rm: remove files, in one change.
#include "commands/command.hpp"
#include "edit_target.hpp"
#include "selection.hpp"

#include <CLI/CLI.hpp>
#include <kestrune/text.hpp>

#include <memory>

namespace kestrune_dat_tool {

namespace {

// ids holds the selectors as typed: a single one can stand for many files.
struct RmOptions {
    std::string archive;
    std::vector<std::string> ids;
};

// Resolves the selectors to identifiers, stages one removal for each and commits them together at
// the end.
int rm_command(const CommandIo& io, const RmOptions& o) {
    // All words go in as selectors and the separate type filter stays empty, since rm takes type
    // names among its ID arguments.
    const auto selection = Selection::parse(io, SelectionArgs{.types = {}, .selectors = o.ids});
    if (!selection) return kExitUsage;
    auto editor = open_editor(io, o.archive);
    if (!editor) return kExitUsage;
    // The files as the editor found them, to resolve patterns and types.
    const auto db = open_archive(io, o.archive);
    if (!db) return kExitUsage;
    const Selected chosen = select(io, *db, *selection);
    // Selectors that matched nothing count as failures from the start: three files removed and two
    // such selectors print "removed 3" and "2 failed".
    std::uint64_t removed = 0, failed = chosen.unmatched;
    for (const std::uint32_t id : chosen.ids) {
        auto gone = editor->remove(id);
        // There are two ways to fail: an error, or a successful call that returns false because
        // the file is not there.
        if (gone && *gone) {
            ++removed;
            continue;
        }
        io.file_failure(id, gone ? "no such file in the archive" : describe(gone.error()));
        ++failed;
    }
    // Reached even when some removals failed, so those that worked still take effect.
    if (const int status = commit(io, *editor, o.archive); status != kExitOk) return status;
    io.out << "removed " << removed << " files from " << kestrune::escape_for_terminal(o.archive) << "; " << failed
           << " failed\n";
    return failed == 0 ? kExitOk : kExitSomeFailed;
}

}  // namespace

CommandRun add_rm(CLI::App& command, CommandContext&) {
    auto o = std::make_shared<RmOptions>();
    command.add_option("ARCHIVE", o->archive, "the archive (.dat) to change")->required()->option_text(" ");
    command
        .add_option("ID", o->ids,
                    "the files: identifiers (0x hexadecimal or decimal), ranges LOW-HIGH, patterns with * and ?, "
                    "file type names")
        ->required()
        ->option_text(" ");
    return [o](const CommandIo& io) { return rm_command(io, *o); };
}

}  // namespace kestrune_dat_tool
