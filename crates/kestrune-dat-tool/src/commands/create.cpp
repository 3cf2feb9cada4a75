// create: a new, empty archive.
#include "commands/command.hpp"
#include "edit_target.hpp"

#include <CLI/CLI.hpp>
#include <kestrune/parse_uint.hpp>
#include <kestrune/text.hpp>

#include <memory>

namespace kestrune_dat_tool {

namespace {

using kestrune_dat::DatEditor;

// The settings create_command works from. An absent block size means the default, while a given
// one stays text until it is checked, so that the error can quote it as typed.
struct CreateOptions {
    std::string archive;
    std::optional<std::string> block_size;
};

int create_command(const CommandIo& io, const CreateOptions& o) {
    std::uint32_t block_size = 1024;
    if (o.block_size) {
        // The parser enforces the upper limit and the next line the lower one: 63 and 1048577 are
        // refused, 64 and 1048576 accepted.
        const auto v = kestrune::parse_uint(*o.block_size, {.max = 1048576});
        if (!v || *v < 64) {
            return io.usage_error("invalid value '" + kestrune::escape_for_terminal(*o.block_size) +
                                  "' for --block-size: expected a number from 64 to 1048576");
        }
        // The range just checked fits in 32 bits, so the cast loses nothing.
        block_size = static_cast<std::uint32_t>(*v);
    }
    auto editor = DatEditor::create(o.archive, block_size);
    if (!editor) {
        const std::string shown = kestrune::escape_for_terminal(o.archive);
        if (const auto* p = editor.error().path_failure())
            return io.usage_error("cannot create archive " + shown + ": " + p->source.display());
        return io.usage_error("cannot create archive " + shown + ": " + describe(editor.error()));
    }
    io.out << "created " << kestrune::escape_for_terminal(o.archive) << " (blocks of " << block_size << " bytes)\n";
    return kExitOk;
}

}  // namespace

// The parser fills Args after this function returns, so the runner shares its ownership.
CommandRun add_create(CLI::App& command, CommandContext&) {
    struct Args {
        CreateOptions o;
        std::string block_size;
        CLI::Option* block_size_opt = nullptr;
    };
    auto a = std::make_shared<Args>();
    command.add_option("ARCHIVE", a->o.archive, "the archive (.dat) to create")->required()->option_text(" ");
    a->block_size_opt =
        command.add_option("--block-size", a->block_size, "block size in bytes, 64 to 1048576 (default 1024)")
            ->type_name("N");
    return [a](const CommandIo& io) {
        // The count tells an absent option from one given an empty value, which must reach the
        // number check rather than fall back to the default.
        if (a->block_size_opt->count() > 0) a->o.block_size = a->block_size;
        return create_command(io, a->o);
    };
}

}  // namespace kestrune_dat_tool
