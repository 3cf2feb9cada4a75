// Which checks a run or listing covers, and in which order.
#pragma once

#include "options.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace check_runner::detail {

struct Selected {
    const Descriptor* descriptor;
    bool ignore;  // report as ignored instead of running it
};

struct Selection {
    std::vector<Selected> checks;  // list order
    std::size_t filtered_out = 0;
};

Selection select_checks(std::span<const Descriptor> all, const Options& options);

// A fixed permutation of the checks, derived from the seed and their names.
void shuffle_checks(std::vector<Selected>& checks, std::uint64_t seed);

}  // namespace check_runner::detail
