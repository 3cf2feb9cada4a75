// A command of kestrune-dat: its line in the table (table.cpp), and the
// options several commands declare alike.
#pragma once

#include "command_io.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace kestrune_dat_tool {

// -q, and for commands that go file by file -v and --progress; every command
// binds the same variables, since only one of them runs. The command line
// checks them before the command runs.
struct ReportingArgs {
    bool quiet = false;
    bool verbose = false;
    std::string progress;
};

// What a command's options bind to beyond their own values.
struct CommandContext {
    ReportingArgs& reporting;
    const CLI::App& app;                     // the whole command line, for help and completion
    std::span<const std::string_view> args;  // as given, after the program's name
};

// Runs the command once the command line has parsed, from the values its
// options were bound to; returns the exit status.
using CommandRun = std::function<int(const CommandIo& io)>;

// A command's line in the table.
struct Command {
    std::string_view name;
    std::string_view summary;  // its line in kestrune-dat --help
    // Declares the command's options on its subcommand and returns its run;
    // an empty run leaves the command out of this build (mount without
    // libfuse, serve without the HTTP library).
    CommandRun (*add_options)(CLI::App& command, CommandContext& context);
};

// Every command, in the order --help lists them.
std::span<const Command> command_table();

// The ARCHIVE positional of a command that reads an archive.
CLI::Option* add_archive(CLI::App& command, std::string& archive);
// -q, and with per_file -v and --progress.
void add_reporting(CLI::App& command, ReportingArgs& reporting, bool per_file);
// Numbers are parsed by the commands rather than by the option parser,
// which would take "-3" as a huge unsigned value and "010" as octal.
std::optional<std::uint64_t> parse_number(std::string_view text, std::uint64_t max);

// "unknown command" and the command a misspelt word most likely meant, as
// one line for standard error.
std::string unknown_command(std::string_view word, const CLI::App& app);

}  // namespace kestrune_dat_tool
