// Runs a program as a child process, without a shell, and collects its exit
// status, standard output and standard error.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

// Environment changes for the child: a value sets the variable, none unsets it.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

struct ProcessOptions {
    EnvChanges env{};
    // Standard input; without it the child reads /dev/null.
    std::optional<std::string> input{};
    // Standard input, output and error on a new pseudo-terminal of 24 rows and
    // 100 columns, which becomes the child's controlling terminal; `out`
    // receives everything written to it. Takes no input.
    bool terminal = false;
};

struct ProcessResult {
    int status = -1;  // exit status, or -1 when the child did not exit normally
    int signal = 0;   // the signal that ended the child, or 0
    std::string out;
    std::string err;
};

// Starts `program` (looked up in PATH when it holds no '/') with `args` after
// its name, reads its output streams as they come so that neither can fill
// up, and waits for it. Throws std::runtime_error when it cannot start.
ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const ProcessOptions& options = {});

}  // namespace test_support
