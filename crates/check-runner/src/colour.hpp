#pragma once

#include "formatter.hpp"

#include <string_view>

namespace check_runner::detail {

// Foreground and reset sequences from the terminal description of `term`;
// a disabled palette when there is none.
Palette terminal_palette(std::string_view term);

}  // namespace check_runner::detail
