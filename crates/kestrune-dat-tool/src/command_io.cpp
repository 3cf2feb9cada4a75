/*
 * Words a command's problems as lines on standard error, each opening with the program and command
 * name. The usage and failure reports also return their exit status, so a caller can report and
 * return in one statement. Only warnings yield to -q. Messages are written as given, so callers
 * must escape names for the terminal first.
 */
#include "command_io.hpp"

#include <kestrune/hex_id.hpp>

namespace kestrune_dat_tool {

int CommandIo::usage_error(std::string_view message) const {
    err << "kestrune-dat " << command << ": error: " << message << '\n';
    return kExitUsage;
}

int CommandIo::failure(std::string_view message) const {
    err << "kestrune-dat " << command << ": error: " << message << '\n';
    return kExitSomeFailed;
}

void CommandIo::warning(std::string_view message) const {
    if (reporting.quiet) return;
    err << "kestrune-dat " << command << ": warning: " << message << '\n';
}

bool CommandIo::progress() const {
    // Always draws even under -q or without a terminal; only Auto reaches the test below.
    switch (reporting.progress) {
        case ProgressMode::Always: return true;
        case ProgressMode::Never: return false;
        case ProgressMode::Auto: break;
    }
    // Per-file lines already show progress, and -q asks for silence.
    return console.err_is_terminal && !reporting.quiet && !reporting.verbose;
}

bool refuse_terminal(const CommandIo& io, bool force) {
    if (!io.console.out_is_terminal || force) return false;
    // The returned status is dropped here; callers return kExitUsage themselves on true.
    io.usage_error("standard output is a terminal; redirect it, or pass --force to write the bytes there");
    return true;
}

std::string CommandIo::file_failure_line(std::uint32_t id, std::string_view message) const {
    return "kestrune-dat " + std::string(command) + ": " + kestrune::hex_id(id) + ": " + std::string(message);
}

void CommandIo::file_failure(std::uint32_t id, std::string_view message) const {
    err << file_failure_line(id, message) << '\n';
}

}  // namespace kestrune_dat_tool
