// The kestrune-dat command line.
#pragma once

#include <ostream>
#include <span>
#include <string_view>

namespace kestrune_dat_tool {

// What the process knows about where its input and output go. The defaults are those
// of redirected output, which is what the suites drive.
struct Console {
    bool in_is_terminal = false;
    bool out_is_terminal = false;
    bool err_is_terminal = false;
    unsigned columns = 80;    // width of the terminal behind standard error
    unsigned processors = 1;  // default worker count
};

// Exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitSomeFailed = 1;
inline constexpr int kExitUsage = 2;

// Runs the command line (without the program name); returns the exit status.
int run(std::span<const std::string_view> args, std::ostream& out, std::ostream& err, const Console& console = {});

}  // namespace kestrune_dat_tool
