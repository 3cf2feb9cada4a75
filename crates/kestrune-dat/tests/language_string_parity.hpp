// The verification executable's list of checks, visible to the suites that
// guard it.
#pragma once

#include <check_runner/check.hpp>

#include <array>

CHECK_RUNNER_DECLARE_CHECK(all_retail_language_strings_parse);

namespace language_string_parity {

// Sorted by name; the runner starts and lists the checks in this order.
extern const std::array<check_runner::Descriptor, 4> kChecks;

// Hands kChecks to the runner.
void main();

}  // namespace language_string_parity
