// The kestrune-dat command line.
#pragma once

#include <ostream>
#include <span>
#include <string_view>

namespace kestrune_tool {

// Runs the command line (without the program name); returns the exit status.
int run(std::span<const std::string_view> args, std::ostream& out, std::ostream& err);

}  // namespace kestrune_tool
