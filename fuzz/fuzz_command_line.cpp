// Arbitrary argument vectors and environment settings through the runner's
// parser and option checks (nothing is run): no crash, and every rejection is
// one of the runner's known messages.
//
// Input: NUL-separated words. The first byte's low bits choose the
// environment: bit 0 grants the experimental channel; bits 1 to 4 each take
// the next word as KESTRUNE_TEST_TIME_UNIT, KESTRUNE_TEST_TIME_INTEGRATION,
// KESTRUNE_TEST_SHUFFLE_SEED and KESTRUNE_TEST_SHUFFLE. The remaining words
// are the arguments after the program path.
#include "fuzz_support.hpp"

#include <check_runner/options.hpp>
#include <check_runner/runner.hpp>
#include <kestrune/text.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

using check_runner::detail::OptionsError;

// Turns one input into an environment and an argument vector, hands both to parse_options, and
// sorts the result into three ends. A rejection must match a known message shape:
// known_usage_error judges those of kind Usage, known_failure the rest. A help request only has
// its usage text checked. Accepted options must satisfy range and permission rules. The matchers
// share between, which cuts the variable part out of a message so that it can be compared with
// what the input supplied.
bool starts_ends(std::string_view s, std::string_view head, std::string_view tail) {
    return s.size() >= head.size() + tail.size() && s.starts_with(head) && s.ends_with(tail);
}

// The text between head and tail, when s has that shape.
std::optional<std::string_view> between(std::string_view s, std::string_view head, std::string_view tail) {
    // The size test in starts_ends stops head and tail from sharing characters. "Option '" with
    // tail "'" would match at both ends through the same quote, but its 8 characters are fewer
    // than the 9 needed. Without that test the length computed below would wrap around.
    if (!starts_ends(s, head, tail)) return std::nullopt;
    return s.substr(head.size(), s.size() - head.size() - tail.size());
}

// Whole-text comparison with the three integer-parsing reasons that may stand inside "(error:
// ...)" in the numeric option messages.
bool known_reason(std::string_view r) {
    return r == "cannot parse integer from empty string" || r == "invalid digit found in string" ||
           r == "number too large to fit in target type";
}

// A substring search, not equality, because quoted text may be only part of a word: "xml" is found
// in "--format=xml". Empty text is found in any word.
bool given(const std::vector<std::string>& words, std::string_view text) {
    for (const auto& w : words)
        if (w.find(text) != std::string::npos) return true;
    return false;
}

// Spellings accepted in the "given more than once" message, compared whole. Z stands here under
// its letter, among the long names.
constexpr std::string_view kOptionNames[] = {
    "include-ignored",
    "ignored",
    "force-run-in-process",
    "exclude-expected-failures",
    "test",
    "bench",
    "list",
    "fail-fast",
    "help",
    "logfile",
    "no-capture",
    "nocapture",
    "test-threads",
    "skip",
    "quiet",
    "exact",
    "color",
    "format",
    "show-output",
    "Z",
    "report-time",
    "ensure-time",
    "shuffle",
    "shuffle-seed",
};

bool known_usage_error(std::string_view m, const std::vector<std::string>& args) {
    for (const auto& [head, tail] : std::array<std::pair<std::string_view, std::string_view>, 3>{{
             {"Unrecognized option: '", "'"},
             {"Argument to option '", "' missing"},
             {"Option '", "' does not take an argument"},
         }}) {
        // The first matching shape decides the result. For the argument "--foo", the message
        // "Unrecognized option: 'foo'" yields foo, which occurs in that word, so the message is
        // accepted; a name absent from the arguments is refused.
        if (auto name = between(m, head, tail)) return given(args, *name);
    }
    // Named by the option's long name even when it was given by its letter.
    if (auto name = between(m, "Option '", "' given more than once")) {
        for (std::string_view known : kOptionNames)
            if (*name == known) return true;
        return false;
    }
    // These messages carry no variable part, so they must match to the last character.
    static constexpr std::string_view fixed[] = {
        "the option `Z` is only accepted on the experimental channel",
        "Unrecognized option to `Z`",
        "the options --include-ignored and --ignored are mutually exclusive",
        "argument for --test-threads must not be 0",
    };
    for (auto f : fixed)
        if (m == f) return true;
    if (auto flag =
            between(m, "The \"", "\" flag is only accepted on the experimental channel with -Z unstable-options")) {
        // A flag name outside this list fails even when the surrounding sentence is right.
        for (std::string_view f : {"force-run-in-process", "exclude-expected-failures", "fail-fast", "report-time",
                                   "ensure-time", "shuffle", "shuffle-seed"})
            if (*flag == f) return true;
        return false;
    }
    if (auto format =
            between(m, "The \"", "\" format is only accepted on the experimental channel with -Z unstable-options"))
        return *format == "json" || *format == "junit";
    for (std::string_view head : {"argument for --shuffle-seed must be a number (error: ",
                                  "argument for --test-threads must be a number > 0 (error: "})
        if (auto reason = between(m, head, ")")) return known_reason(*reason);
    // The rejected value is quoted back, so it must come from the arguments. An empty value is
    // accepted outright.
    if (auto value = between(m, "argument for --color must be auto, always, or never (was ", ")"))
        return value->empty() || given(args, *value);
    if (auto value = between(m, "argument for --format must be pretty, terse, json or junit (was ", ")"))
        return value->empty() || given(args, *value);
    return false;
}

bool known_failure(std::string_view m, const check_runner::Environment& env) {
    // The counterpart of the warn and critical comparisons made on accepted options: a reversed
    // pair must end here instead.
    if (m == "Test execution warn time should be less or equal to the critical time") return true;
    for (std::string_view name :
         {"KESTRUNE_TEST_TIME_UNIT", "KESTRUNE_TEST_TIME_INTEGRATION", "KESTRUNE_TEST_TIME_DOCTEST"}) {
        const auto value = env.get(name);
        // An unset variable cannot be the cause of a failure, so its messages are not considered.
        if (!value) continue;
        // Values are echoed escaped, so that they cannot drive a terminal.
        const std::string shown = kestrune::escape_for_terminal(*value);
        if (m == "Duration variable " + std::string(name) + " expected to have 2 numbers separated by comma, but got " +
                     shown)
            return true;
        // The message may quote just one half of the pair, hence the substring test: for the value
        // "5,x" it may end in "x". The empty tail lets between take everything after the head.
        if (auto part = between(
                m, "Duration value in variable " + std::string(name) + " is expected to be a number, but got ", ""))
            return shown.find(*part) != std::string::npos;
    }
    // Reached when no duration message matched. The whole text is rebuilt from the escaped seed,
    // so a seed quoted differently is refused.
    if (const auto seed = env.get("KESTRUNE_TEST_SHUFFLE_SEED"))
        return m == "KESTRUNE_TEST_SHUFFLE_SEED is `" + kestrune::escape_for_terminal(*seed) + "`, should be a number.";
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The selector needs one byte, so an empty input has nothing to test.
    if (size == 0) return 0;
    const unsigned selector = data[0];
    std::vector<std::string> words;
    std::string word;
    for (std::size_t i = 1; i < size; ++i) {
        if (data[i] == 0) {
            words.push_back(std::move(word));
            // A moved-from string has an unspecified value; clearing it gives the next word an
            // empty start.
            word.clear();
        } else {
            word += static_cast<char>(data[i]);
        }
    }
    // The last word needs no terminator. A selector alone gives no words, while a trailing NUL
    // adds an empty one: "a" and NUL after the selector give "a" and "".
    if (size > 1) words.push_back(std::move(word));

    check_runner::Environment env;
    env.available_processors = 2;
    std::size_t next = 0;
    if (selector & 1) env.variables["KESTRUNE_EXPERIMENTAL"] = "1";
    static constexpr std::string_view kSettings[] = {"KESTRUNE_TEST_TIME_UNIT", "KESTRUNE_TEST_TIME_INTEGRATION",
                                                     "KESTRUNE_TEST_SHUFFLE_SEED", "KESTRUNE_TEST_SHUFFLE"};
    // Words are used up in the order of kSettings. Selector 0x0B grants the channel, then gives
    // word 0 to KESTRUNE_TEST_TIME_UNIT and word 1 to KESTRUNE_TEST_SHUFFLE_SEED, leaving the
    // arguments to start at word 2. A chosen setting stays unset once the words run out.
    for (unsigned k = 0; k < 4; ++k)
        if ((selector >> (k + 1)) & 1 && next < words.size()) env.variables[std::string(kSettings[k])] = words[next++];

    std::vector<std::string> args{"prog"};
    // next never exceeds words.size(), so the range is valid, and empty when the settings took
    // every word.
    args.insert(args.end(), words.begin() + static_cast<std::ptrdiff_t>(next), words.end());

    auto parsed = check_runner::detail::parse_options(args, env);
    if (!parsed) {
        const OptionsError& e = parsed.error();
        if (e.kind == OptionsError::Kind::Usage) {
            FUZZ_CHECK(known_usage_error(e.message, args), "unknown rejection: %s", e.message.c_str());
        } else {
            FUZZ_CHECK(known_failure(e.message, env), "unknown failure: %s", e.message.c_str());
        }
        // A recognised rejection is a normal outcome; there are no options to examine.
        return 0;
    }
    const auto& o = *parsed;
    // Help returns before the range and permission checks, which therefore do not apply to it.
    if (o.help) {
        FUZZ_CHECK(check_runner::detail::usage_text(args[0]).starts_with("Usage: prog [OPTIONS] [FILTERS...]\n"));
        return 0;
    }
    // An absent thread count is allowed; a present one must be positive, as the rejection of 0
    // implies.
    FUZZ_CHECK(!o.test_threads || *o.test_threads > 0);
    FUZZ_CHECK(o.unit.warn_ms <= o.unit.critical_ms);
    FUZZ_CHECK(o.integration.warn_ms <= o.integration.critical_ms);
    // Experimental settings only with permission.
    if (!(selector & 1)) {
        // Bit 0 is the sole source of permission here, so these must stay off even when the
        // arguments or the shuffle variables ask for them.
        FUZZ_CHECK(!o.fail_fast && !o.shuffle && !o.shuffle_seed && !o.report_time && !o.ensure_time &&
                   !o.force_run_in_process && !o.exclude_expected_failures);
    }
    return 0;
}
