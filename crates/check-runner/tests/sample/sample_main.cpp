// A program with checks of its own, run as a process by the runner's suites.
#include <check_runner/check.hpp>

#include <array>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

using check_runner::CheckKind;
using check_runner::CheckOutcome;
using check_runner::Descriptor;

CheckOutcome passes() { return {}; }

// Compares 2 with 3, so the assertion cannot hold and the run has a check that fails on purpose.
CheckOutcome fails_equality() {
    check_runner::assert_eq(1u + 1u, 3u);
    return {};
}

CheckOutcome writes_output() {
    check_runner::out() << "hello from a check\n";
    return {};
}

// Slow enough that a reader of the report can go away in the meantime.
CheckOutcome waits() {
    // The wait is set by the environment of the process: unset means no sleep, "250" sleeps 250
    // ms, and text that is not a number becomes 0 through atoi.
    if (const char* ms = std::getenv("SAMPLE_WAIT_MS"))
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(ms)));
    return {};
}

// run_static receives only this table, so a new check needs an entry here besides its function.
// The table is constexpr with static storage, so it outlives every call that uses it.
constexpr std::array kChecks{
    Descriptor{.name = "sample::fails_equality",
               .source_file = "crates/check-runner/tests/sample/sample_main.cpp",
               .kind = CheckKind::Integration,
               .run = fails_equality},
    Descriptor{.name = "sample::passes",
               .source_file = "crates/check-runner/tests/sample/sample_main.cpp",
               .kind = CheckKind::Integration,
               .run = passes},
    Descriptor{.name = "sample::waits",
               .source_file = "crates/check-runner/tests/sample/sample_main.cpp",
               .kind = CheckKind::Integration,
               .run = waits},
    Descriptor{.name = "sample::writes_output",
               .source_file = "crates/check-runner/tests/sample/sample_main.cpp",
               .kind = CheckKind::Integration,
               .run = writes_output},
};

void sample_main() { check_runner::run_static(kChecks); }

}  // namespace

// Hands sample_main over as a callback; whatever start returns becomes the exit status of the
// process.
int main(int argc, char** argv) { return check_runner::start(sample_main, argc, argv); }
