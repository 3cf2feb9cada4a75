// Runs the language_string_parity executable as a child process and collects
// its exit status, standard output and standard error.
#pragma once

#include <test_support/process.hpp>

#include <string>
#include <vector>

namespace parity_e2e {

using test_support::EnvChanges;
using test_support::ProcessResult;

// Runs the parity executable with KESTRUNE_PORTAL_DAT set to `portal_dat`.
ProcessResult run_parity(const std::vector<std::string>& args, const std::string& portal_dat, EnvChanges env = {});

// A path that holds nothing, so the archive check finds no archive there.
std::string missing_archive_path();

// True when an archive sits at the fallback location beside the build, which
// would make the check find an archive although the variable names none.
bool fallback_archive_exists();

}  // namespace parity_e2e
