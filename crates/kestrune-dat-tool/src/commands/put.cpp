// put: add or replace one file, in one change.
#include "commands/command.hpp"
#include "edit_target.hpp"

#include <CLI/CLI.hpp>
#include <kestrune/parse_uint.hpp>
#include <kestrune/text.hpp>

#include <fcntl.h>
#include <unistd.h>
#include <memory>

namespace kestrune_dat_tool {

namespace {

// Not the kestrune_dat type of the same name, which put_command has to qualify. This one holds the
// command line's values, the other what the editor is given.
struct PutOptions {
    std::string archive;
    std::string id;
    std::string file;  // "-" is standard input
    bool compress = false;
    // Kept as text so that an error can quote what was typed. nullopt means the option was left
    // out.
    std::optional<std::string> timestamp;
    std::optional<std::string> version;
};

// nullopt means that the error has been reported, so the caller only has to return the usage
// status. 4294967295 is the largest value taken; 4294967296 is refused.
std::optional<std::uint32_t> resolve_number(const CommandIo& io, std::string_view option,
                                            const std::optional<std::string>& text, std::uint32_t fallback) {
    if (!text) return fallback;
    if (auto v = kestrune::parse_uint(*text, {.max = 0xFFFFFFFF})) return static_cast<std::uint32_t>(*v);
    io.usage_error("invalid value '" + kestrune::escape_for_terminal(*text) + "' for " + std::string(option) +
                   ": expected an unsigned integer below 2^32");
    return std::nullopt;
}

// Works in the order identifier, numbers, input, archive. All that can be wrong with the arguments
// or the input is thus found before the editor is opened.
int put_command(const CommandIo& io, const PutOptions& o) {
    const auto id = resolve_id(io, o.id);
    if (!id) return kExitUsage;
    kestrune_dat::PutOptions put;
    put.compress = o.compress;
    const auto timestamp = resolve_number(io, "--timestamp", o.timestamp, 0);
    if (!timestamp) return kExitUsage;
    const auto version = resolve_number(io, "--version", o.version, 0);
    if (!version) return kExitUsage;
    put.timestamp = *timestamp;
    put.version = *version;

    // The input first: a file that cannot be read changes nothing.
    auto bytes =
        o.file == "-" ? read_to_end(STDIN_FILENO, kMaxStdinBytes, kStdinTooLarge) : read_regular_file(AT_FDCWD, o.file);
    // Covers both sources, and the message names standard input rather than "-".
    if (!bytes) {
        const std::string shown = o.file == "-" ? "standard input" : kestrune::escape_for_terminal(o.file);
        return io.usage_error("cannot read " + shown + ": " + bytes.error());
    }
    auto editor = open_editor(io, o.archive);
    if (!editor) return kExitUsage;
    // This only stages the file; the change is made by commit below. A failure here returns before
    // commit, and is reported against the identifier with the status for failed files, not the
    // usage one.
    if (auto staged = editor->put(*id, *bytes, put); !staged) {
        io.file_failure(*id, describe(staged.error()));
        return kExitSomeFailed;
    }
    // The success line is printed only after commit has returned kExitOk.
    if (const int status = commit(io, *editor, o.archive); status != kExitOk) return status;
    io.out << "put " << hex_id(*id) << " (" << bytes->size() << " bytes) into "
           << kestrune::escape_for_terminal(o.archive) << '\n';
    return kExitOk;
}

}  // namespace

// The context is not used: put has no reporting flags of its own.
CommandRun add_put(CLI::App& command, CommandContext&) {
    struct Args {
        PutOptions o;
        std::string timestamp, version;
        // CLI11 owns the option objects. Their pointers are kept because count() tells an option
        // that was given from one left out, which the bound strings cannot do.
        CLI::Option* timestamp_opt = nullptr;
        CLI::Option* version_opt = nullptr;
    };
    auto a = std::make_shared<Args>();
    command.add_option("ARCHIVE", a->o.archive, "the archive (.dat) to change")->required()->option_text(" ");
    command.add_option("ID", a->o.id, "the file's identifier, 0x hexadecimal or decimal")->required()->option_text(" ");
    command.add_option("FILE", a->o.file, "the file's new contents; - reads standard input")
        ->required()
        ->option_text(" ");
    command.add_flag("--compress", a->o.compress, "store the file compressed");
    a->timestamp_opt =
        command.add_option("--timestamp", a->timestamp, "the entry's timestamp (default 0)")->type_name("N");
    a->version_opt = command.add_option("--version", a->version, "the entry's version (default 0)")->type_name("N");
    return [a](const CommandIo& io) {
        // The counts are known only after parsing, so the values are copied here and not while the
        // options are declared. A value that was given is then always checked by resolve_number,
        // never replaced by the default.
        if (a->timestamp_opt->count() > 0) a->o.timestamp = a->timestamp;
        if (a->version_opt->count() > 0) a->o.version = a->version;
        return put_command(io, a->o);
    };
}

}  // namespace kestrune_dat_tool
