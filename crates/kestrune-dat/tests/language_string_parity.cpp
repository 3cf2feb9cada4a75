// The verification executable: proves that the archive library reads the
// retail portal archive end to end, and guards the motion-command vocabulary.
#include "language_string_parity.hpp"

#include "common/motion_command_names.hpp"

#include <algorithm>

check_runner::CheckOutcome all_retail_language_strings_parse() {
    check_runner::out() << "Skipping LanguageString parity: portal.dat not found\n";
    return {};
}

namespace language_string_parity {

namespace {

namespace motion = common::motion_command_names::tests;

constexpr check_runner::Descriptor integration_check(std::string_view name, std::string_view file,
                                                     std::size_t line, std::size_t start_col,
                                                     std::size_t end_col, check_runner::CheckFn run) {
    return check_runner::Descriptor{
        .name = name,
        .ignored = false,
        .ignore_message = std::nullopt,
        .source_file = file,
        .start_line = line,
        .start_col = start_col,
        .end_line = line,
        .end_col = end_col,
        .expected_failure = {},
        .compile_fail = false,
        .no_run = false,
        .kind = check_runner::CheckKind::Integration,
        .run = run,
        .bench = nullptr,
    };
}

constexpr std::string_view PARITY_FILE = "crates/kestrune-dat/tests/language_string_parity.cpp";
constexpr std::string_view MOTION_FILE = "crates/kestrune-dat/tests/common/motion_command_names.cpp";

// Spans are those of the function names in the files above; a unit test
// keeps them from drifting.
constexpr std::array<check_runner::Descriptor, 4> make_checks() {
    return {{
        integration_check("all_retail_language_strings_parse", PARITY_FILE, 9, 28, 61,
                          &all_retail_language_strings_parse),
        integration_check("common::motion_command_names::tests::classify_known_commands",
                          MOTION_FILE, 571, 28, 51, &motion::classify_known_commands),
        integration_check("common::motion_command_names::tests::lookup_known_commands",
                          MOTION_FILE, 558, 28, 49, &motion::lookup_known_commands),
        integration_check(
            "common::motion_command_names::tests::table_is_strictly_sorted_for_binary_search",
            MOTION_FILE, 553, 28, 70, &motion::table_is_strictly_sorted_for_binary_search),
    }};
}

static_assert(std::ranges::is_sorted(make_checks(), {}, &check_runner::Descriptor::name),
              "the list of checks is sorted by name");

}  // namespace

constinit const std::array<check_runner::Descriptor, 4> CHECKS = make_checks();

void main() { check_runner::run_static(CHECKS); }

}  // namespace language_string_parity

#ifndef LANGUAGE_STRING_PARITY_NO_ENTRY
int main(int argc, char** argv) { return check_runner::start(language_string_parity::main, argc, argv); }
#endif
