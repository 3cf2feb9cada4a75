/*
 * Describes the terminal and the processor count in a Console, then passes it with the arguments
 * and standard streams to run(), whose result is the exit status.
 */
#include "cli.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <iostream>
#include <string_view>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
    std::ios::sync_with_stdio(false);  // listings of many entries write a lot
    kestrune_tool::Console console;
    console.out_is_terminal = ::isatty(STDOUT_FILENO) == 1;
    console.err_is_terminal = ::isatty(STDERR_FILENO) == 1;
    if (winsize ws{}; ::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) console.columns = ws.ws_col;
    // hardware_concurrency() may return 0 when the count is unknown.
    console.processors = std::max(1u, std::thread::hardware_concurrency());
    const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    return kestrune_tool::run(args, std::cout, std::cerr, console);
}
