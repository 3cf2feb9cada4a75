// Where a command writes, and how it words what goes wrong.
#pragma once

#include "cli.hpp"

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace kestrune_dat_tool {

// When a command draws its progress bar.
enum class ProgressMode { Auto, Always, Never };

// How much a command says: -q, -v and --progress.
struct Reporting {
    bool quiet = false;    // errors only: no warnings, summaries or progress
    bool verbose = false;  // one line per file
    ProgressMode progress = ProgressMode::Auto;
};

// Where a command writes, and how it reports problems.
struct CommandIo {
    std::ostream& out;
    std::ostream& err;
    const Console& console;
    std::string_view command;
    Reporting reporting{};

    // Whether to draw a progress bar on standard error: on a terminal unless
    // -q or -v asks for other output, or as --progress says.
    bool progress() const;

    // One line on standard error; returns kExitUsage.
    int usage_error(std::string_view message) const;
    // One line on standard error; returns kExitSomeFailed.
    int failure(std::string_view message) const;
    // One line on standard error that does not change the exit status;
    // nothing under -q.
    void warning(std::string_view message) const;
    // The line about a file that failed, and writing it to standard error.
    std::string file_failure_line(std::uint32_t id, std::string_view message) const;
    void file_failure(std::uint32_t id, std::string_view message) const;
};

// Whether to refuse writing bytes to standard output because it is a terminal
// and force is false; a refusal is reported (status 2).
bool refuse_terminal(const CommandIo& io, bool force);

}  // namespace kestrune_dat_tool
