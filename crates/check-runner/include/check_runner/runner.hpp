// The runner as a function: arguments, checks and environment in, report and
// exit status out. run_static (check.hpp) wraps it with the real process.
#pragma once

#include <check_runner/check.hpp>

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

namespace check_runner {

// A check still running after this long is reported once (more than one worker).
inline constexpr std::chrono::seconds long_running_notice{60};

// What the runner reads from its surroundings, injectable for tests.
struct Environment {
    std::map<std::string, std::string, std::less<>> variables;
    bool stdout_is_terminal = false;
    std::optional<std::size_t> available_processors;
    std::chrono::milliseconds long_running_after = long_running_notice;

    std::optional<std::string_view> get(std::string_view name) const;
    // The real process: its environment, isatty(1), the processors it may use.
    static Environment from_process();
};

// Runs the checks as the command line says and returns the exit status
// (0 or 101). args[0] is the program path. The report goes to `out`,
// command-line errors and runner failures to `err`.
int run(std::span<const std::string> args, std::span<const Descriptor> checks, const Environment& env,
        std::ostream& out, std::ostream& err);

// The same, writing to file descriptors (run_static uses 1 and 2).
int run_fd(std::span<const std::string> args, std::span<const Descriptor> checks, const Environment& env, int out_fd,
           int err_fd);

}  // namespace check_runner
