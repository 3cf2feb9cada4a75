// Shell completion generated from the command-line parser itself, so that it
// follows every command and option as they are declared.
#pragma once

#include "commands.hpp"

#include <string>

namespace CLI {
class App;
}  // namespace CLI

namespace kestrune_dat_tool {

// The bash completion script for the program `app` parses: its commands
// (those in no hidden group), their options, and the file type names for
// options whose values are types.
std::string bash_completion(const CLI::App& app);

// `kestrune-dat completion bash`: writes the script to standard output.
int completion_command(const CommandIo& io, const CLI::App& app);

}  // namespace kestrune_dat_tool
