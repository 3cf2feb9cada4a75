#include "cli.hpp"
#ifdef KESTRUNE_SERVE_PROGRAM
#include "commands.hpp"
#endif

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>

#include <iostream>
#include <new>
#include <string_view>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
    // A closed standard stream stays unwritable, and no archive or extracted
    // file the tool opens can take its number and receive its output.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF && ::open("/dev/null", O_RDONLY) < 0) return 1;
    }
    // Past a file size limit a write fails with EFBIG, and the writer removes
    // its temporary file, instead of the signal killing the tool mid-write.
    std::signal(SIGXFSZ, SIG_IGN);
    std::ios::sync_with_stdio(false);  // listings of many entries write a lot
#ifdef KESTRUNE_SERVE_PROGRAM
    // kestrune-dat-serve: the tool with the explorer's server built in.
    kestrune_dat_tool::set_serve_runner(&kestrune_dat_tool::serve_command);
#endif
    kestrune_dat_tool::Console console;
    console.in_is_terminal = ::isatty(STDIN_FILENO) == 1;
    console.out_is_terminal = ::isatty(STDOUT_FILENO) == 1;
    console.err_is_terminal = ::isatty(STDERR_FILENO) == 1;
    if (winsize ws{}; ::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) console.columns = ws.ws_col;
    console.processors = std::max(1u, std::thread::hardware_concurrency());
    const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    // Memory that cannot be had ends the command with one line, not an abort.
    try {
        return kestrune_dat_tool::run(args, std::cout, std::cerr, console);
    } catch (const std::bad_alloc&) {
        std::cout.flush();
        std::cerr << "kestrune-dat: error: out of memory\n";
        return 2;
    }
}
