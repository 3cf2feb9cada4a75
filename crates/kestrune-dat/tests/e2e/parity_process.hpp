// Runs the language_string_parity executable as a child process and collects
// its exit status, standard output and standard error.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace parity_e2e {

struct ProcessResult {
    int status = -1;  // exit status, or -1 when the child did not exit normally
    std::string out;
    std::string err;
};

// Environment changes for the child: a value sets the variable, none unsets it.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const EnvChanges& env);

// Runs the parity executable with KESTRUNE_PORTAL_DAT set to `portal_dat`.
ProcessResult run_parity(const std::vector<std::string>& args, const std::string& portal_dat,
                         EnvChanges env = {});

// A path that holds nothing, so the archive check finds no archive there.
std::string missing_archive_path();

// True when an archive sits at the fallback location beside the build, which
// would make the check find an archive although the variable names none.
bool fallback_archive_exists();

}  // namespace parity_e2e
