// The commands of kestrune-dat. A command is a file commands/NAME.cpp that
// defines add_NAME() (its options, returning its run) and a line here.
#include "commands/command.hpp"

namespace kestrune_dat_tool {

// One line a command, in the order --help lists them: the file's name, the
// command's name, and its summary in --help.
// clang-format off
#define KESTRUNE_DAT_COMMANDS(X)                                                                                      \
    X(info, "info", "header, kind, directory shape and what the archive holds")                                       \
    X(ls, "ls", "one row per entry, in ascending identifier order")                                                   \
    X(cat, "cat", "write the chosen files' bytes to standard output, in identifier order")                            \
    X(extract, "extract", "write files as DIR/TYPE/0xXXXXXXXX.bin")                                                   \
    X(strings, "strings", "every language string, in ascending identifier order")                                     \
    X(verify, "verify", "read every file and language string; list failures")                                         \
    X(serve, "serve", "explore the archive (and its changes) in a web browser")                                       \
    X(diff, "diff", "list the files two archives add, remove and change")                                             \
    X(completion, "completion", "write the bash completion script")                                                   \
    X(put, "put", "add or replace one file, from FILE or standard input")                                             \
    X(rm, "rm", "remove files, in one change")                                                                        \
    X(create, "create", "write a new, empty archive; never replaces a file")                                          \
    X(import, "import", "add or replace every DIR/TYPE/0xXXXXXXXX.bin, in one change")                                \
    X(import_strings, "import-strings", "replace language strings with the translations of a PO file, in one change") \
    X(compact, "compact", "rewrite the archive without free or leaked blocks")                                        \
    X(mount, "mount", "show archives as a file system (FUSE) until unmounted")                                        \
    X(synth, "synth", "write a synthetic portal archive")                                                             \
    X(help, "help", "the help of kestrune-dat, or of one command")
// clang-format on

#define KESTRUNE_DAT_DECLARE(file, name, summary) CommandRun add_##file(CLI::App& command, CommandContext& context);
// Builds the program's command table by expanding one macro list twice. The expansion here turns
// each row into a declaration, for example CommandRun add_info(CLI::App& command, CommandContext&
// context); the one inside command_table() turns the same row into a Command with the name, the
// summary and the address of that function. The declarations have to come first because the table
// takes their addresses. A row whose add_ function is defined nowhere compiles and then fails at
// link time.
KESTRUNE_DAT_COMMANDS(KESTRUNE_DAT_DECLARE)
#undef KESTRUNE_DAT_DECLARE

std::span<const Command> command_table() {
// The first column is pasted into a function name, so it must be a valid identifier, while the
// second is free text: the import_strings row yields add_import_strings but the command name
// "import-strings". The comma that ends the macro separates the elements, and the one left after
// the last row is allowed in an initialiser.
#define KESTRUNE_DAT_LINE(file, name, summary) Command{name, summary, &add_##file},
    static constexpr Command kTable[] = {KESTRUNE_DAT_COMMANDS(KESTRUNE_DAT_LINE)};
#undef KESTRUNE_DAT_LINE
    // The span only points at the array, so the array has to be static; a plain local would leave
    // the caller with a dangling view.
    return kTable;
}

}  // namespace kestrune_dat_tool
