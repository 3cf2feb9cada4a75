// Runs the runner in process over a list of checks and normalises what
// varies between runs (thread ids, times).
#pragma once

#include <check_runner/check.hpp>
#include <check_runner/runner.hpp>

#include <regex>
#include <span>
#include <sstream>
#include <string>
#include <vector>

namespace runner_fixture {

struct Outcome {
    int status = 0;
    std::string out;
    std::string err;
};

// Replaces only the varying digits and keeps the text around them, so `finished in 0.31s` becomes
// `finished in T` and a missing or misplaced time still fails a comparison. The patterns require
// the exact number of decimals: two for the whole run, three for a single check.
inline std::string normalise(std::string text) {
    text = std::regex_replace(text, std::regex(R"(finished in \d+\.\d\ds)"), "finished in T");
    text = std::regex_replace(text, std::regex(R"(' \(\d+\) failed at)"), "' (TID) failed at");
    text = std::regex_replace(text, std::regex(R"( <\d+\.\d{3}s>)"), " <T>");
    return text;
}

// One processor means one worker unless a setting or argument raises it, so results come in a
// fixed order.
inline check_runner::Environment quiet_env() {
    check_runner::Environment env;
    env.available_processors = 1;
    return env;
}

inline Outcome run_checks(std::vector<std::string> args, std::span<const check_runner::Descriptor> checks,
                          const check_runner::Environment& env = quiet_env()) {
    args.insert(args.begin(), "prog");
    std::ostringstream out, err;
    Outcome o;
    o.status = check_runner::run(args, checks, env, out, err);
    o.out = normalise(out.str());
    o.err = normalise(err.str());
    return o;
}

}  // namespace runner_fixture
