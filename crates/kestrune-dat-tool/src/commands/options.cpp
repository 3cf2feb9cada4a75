/*
 * Declares the arguments that several commands share and reads bounded numbers for them. The add
 * functions bind CLI11 options to storage of the caller, which must outlive the parsing.
 */
#include "commands/command.hpp"

#include <CLI/CLI.hpp>
#include <kestrune/parse_uint.hpp>

namespace kestrune_dat_tool {

CLI::Option* add_archive(CLI::App& command, std::string& archive) {
    return command.add_option("ARCHIVE", archive, "the archive (.dat) to read; - reads it from standard input")
        ->required()
        ->option_text(" ");
}

void add_reporting(CLI::App& command, ReportingArgs& reporting, bool per_file) {
    command.add_flag("-q,--quiet", reporting.quiet, "errors only: no warnings, summary or progress");
    // Commands that do not report file by file leave verbose and progress at their defaults.
    if (!per_file) return;
    command.add_flag("-v,--verbose", reporting.verbose, "one line per file");
    command
        .add_option("--progress", reporting.progress,
                    "progress bar on standard error: auto (on a terminal), always, never")
        ->type_name("WHEN");
}

// Drops the reason parse_uint gives, so the caller words its own message.
std::optional<std::uint64_t> parse_number(std::string_view text, std::uint64_t max) {
    const auto v = kestrune::parse_uint(text, {.max = max});
    if (!v) return std::nullopt;
    return *v;
}

}  // namespace kestrune_dat_tool
