/*
 * Tests the JSON report from the bottom up: first the decoding of arbitrary bytes to valid UTF-8,
 * then string escaping and number text, then whole events. The event tests call the formatter by
 * hand through a Harness, take what it wrote and parse it back, so they check both the exact
 * layout and the meaning. Taking the text also empties the sink, so each line count covers just
 * the events since the previous take. Results point at their descriptors, which is why the tests
 * keep descriptors in named locals.
 */
#include "format_json_escape.hpp"
#include "format_json_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <text_encoding/text.hpp>

#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace check_runner::report_text;
using namespace std::string_literals;

struct LossyCase {
    std::string input;
    std::string expected;
};

// One replacement stands for the longest prefix that could still have begun a valid character. E2
// 82 is a good start of a three-byte character, so both bytes give one replacement. E0 cannot be
// followed by 80, so E0, 80 and AF are each replaced and give three.
TEST(LossyUtf8, ReplacesEachMaximalSubpart) {
    // The UTF-8 bytes of U+FFFD, the replacement character.
    const std::string r = "\xEF\xBF\xBD";
    // The literal "a\xFF" is split before "b" because b is a hex digit and would be read as part
    // of the escape. The s suffix keeps the length of the literal; without it the text with a NUL
    // would end at "nul".
    const LossyCase cases[] = {
        {"plain ascii\n", "plain ascii\n"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"a\xFF"
         "b",
         "a" + r + "b"},
        {"\xC0\xAF", r + r},                  // overlong lead bytes are never valid
        {"\xE0\x80\xAF", r + r + r},          // overlong three-byte form
        {"\xED\xA0\x80", r + r + r},          // surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
        {"\xE2\x82"
         "x",
         r + "x"},            // truncated: one replacement for the subpart
        {"\xF0\x9F\x98", r},  // truncated at the end
        {"\x80\x80", r + r},  // stray continuation bytes
        {"\xC3", r},
        {""s, ""s},
        {"nul\0byte"s, "nul\0byte"s},
    };
    for (const auto& c : cases) EXPECT_EQ(text_encoding::utf8_lossy(c.input), c.expected) << c.input;
}

// Starts from an empty string, so the result is exactly what append_json_string adds, quotes
// included.
std::string json(std::string_view text) {
    std::string out;
    append_json_string(out, text);
    return out;
}

// A slash and non-ASCII characters pass through unchanged. DEL (0x7f) is written as an escape too,
// although JSON would allow it raw.
TEST(JsonString, UsesTheShortEscapesAndLowerCaseHex) {
    EXPECT_EQ(json("q\"b\\s/"), R"("q\"b\\s/")");
    EXPECT_EQ(json("\b\t\n\f\r"), R"("\b\t\n\f\r")");
    EXPECT_EQ(json("\x01\x1b\x1f\x7f"), R"("\u0001\u001b\u001f\u007f")");
    // The s suffix makes this a string of one NUL byte; a plain literal would convert to an empty
    // string and test nothing.
    EXPECT_EQ(json("\0"s), R"("\u0000")");
    EXPECT_EQ(json("\xC3\xA9"), "\"\xC3\xA9\"");  // non-ASCII as it is
}

// Invalid bytes cannot be restored from a report, so the promise is weaker than a round trip:
// parsing gives the lossy decoding of the input. Here FF and FE each come back as U+FFFD, while
// the controls and the embedded NUL come back unchanged.
TEST(JsonString, AnyBytesParseBackToTheirLossyDecoding) {
    const std::string nasty = "]]> <? \"quoted\" \\ \x1b[31mred\x1b[0m\r\n\t\x7f \xFF\xFE end\0z"s;
    const auto parsed = nlohmann::json::parse(json(nasty));
    EXPECT_EQ(parsed.get<std::string>(), text_encoding::utf8_lossy(nasty));
}

// Numbers are written without an exponent and with no more digits than needed: 12.0 gives "12" and
// 1e-9 gives nine decimals. NaN and infinity have no JSON form, so they become "0" and the line
// stays parseable. The last two lines check that reading the text back gives the same double, even
// near the top of the range.
TEST(DecimalText, PlainDecimalShortestForm) {
    EXPECT_EQ(decimal_text(0), "0");
    EXPECT_EQ(decimal_text(1e-9), "0.000000001");
    EXPECT_EQ(decimal_text(0.0015), "0.0015");
    EXPECT_EQ(decimal_text(12.0), "12");
    EXPECT_EQ(decimal_text(std::numeric_limits<double>::quiet_NaN()), "0");
    EXPECT_EQ(decimal_text(std::numeric_limits<double>::infinity()), "0");
    EXPECT_EQ(nlohmann::json::parse(decimal_text(0.123456789)).get<double>(), 0.123456789);
    EXPECT_EQ(nlohmann::json::parse(decimal_text(1.7e308)).get<double>(), 1.7e308);
}

// Each event must be one whole line holding one JSON object; returns the
// objects with their keys in written order.
std::vector<nlohmann::ordered_json> parse_lines(const std::string& text) {
    std::vector<nlohmann::ordered_json> objects;
    // EXPECT is used here because the ASSERT macros need a function returning void. A line that is
    // not valid JSON makes parse throw, which fails the calling test.
    EXPECT_TRUE(text.empty() || text.back() == '\n') << text;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // The inner spaces are part of the layout; parsing alone would accept a line without them.
        EXPECT_TRUE(line.starts_with("{ ") && line.ends_with(" }")) << line;
        objects.push_back(nlohmann::ordered_json::parse(line));
    }
    return objects;
}

// Works because ordered_json keeps keys in written order; plain nlohmann::json would sort them and
// hide a changed field order.
std::vector<std::string> keys(const nlohmann::ordered_json& object) {
    std::vector<std::string> names;
    for (const auto& item : object.items()) names.push_back(item.key());
    return names;
}

using check_runner::detail::OutcomeKind;
using check_runner::detail::OutputFormat;
using report_fixture::check;
using report_fixture::Harness;
using report_fixture::kNastyOutput;
using report_fixture::result;
using Keys = std::vector<std::string>;

// Results may arrive in another order than starts: b finishes before a, and each event is still
// written when it happens. After the second take come b's start, two results and the end, hence
// four lines, with b's result at index 1 and the summary at index 3.
TEST(JsonReport, PassingRunWritesOneLinePerEvent) {
    Harness h(OutputFormat::Json, false);
    const auto a = check("common::a");
    const auto b = check("b_check");
    h.formatter->run_start({2, std::nullopt});
    EXPECT_EQ(h.take(), "{ \"type\": \"suite\", \"event\": \"started\", \"test_count\": 2 }\n");
    h.formatter->check_start(a);
    EXPECT_EQ(h.take(), "{ \"type\": \"test\", \"event\": \"started\", \"name\": \"common::a\" }\n");
    h.formatter->check_start(b);
    h.formatter->check_result(result(b, OutcomeKind::Passed, "quiet output\n"));
    h.formatter->check_result(result(a, OutcomeKind::Passed));
    // The sixth value comes out as filtered_out and the last as exec_time. Positions matter here,
    // since the counts carry no names.
    h.formatter->run_end({2, 2, 0, 0, 0, 3, 0.25});

    const auto lines = parse_lines(h.take());
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1], (nlohmann::ordered_json{{"type", "test"}, {"name", "b_check"}, {"event", "ok"}}));
    EXPECT_EQ(keys(lines[1]), (Keys{"type", "name", "event"}));  // no stdout without --show-output
    EXPECT_EQ(keys(lines[3]),
              (Keys{"type", "event", "passed", "failed", "ignored", "measured", "filtered_out", "exec_time"}));
    EXPECT_EQ(lines[3]["event"], "ok");
    EXPECT_EQ(lines[3]["passed"], 2);
    EXPECT_EQ(lines[3]["filtered_out"], 3);
    EXPECT_EQ(lines[3]["exec_time"], 0.25);
}

// A field is left out when there is nothing to say: no stdout for empty output, no message for an
// ignored check without one, no exec_time unless a time was measured. The table states the exact
// key order for each outcome.
TEST(JsonReport, ResultFieldsForEveryOutcome) {
    Harness h(OutputFormat::Json, false);
    auto ignored = check("ignored_check");
    ignored.ignore_message = "needs \"network\"";
    const auto plain = check("plain");
    struct Case {
        check_runner::detail::CheckResult result;
        Keys keys;
        std::string event;
    };
    std::vector<Case> cases;
    cases.push_back({result(plain, OutcomeKind::Failed, kNastyOutput), {"type", "name", "event", "stdout"}, "failed"});
    cases.push_back({result(plain, OutcomeKind::Failed), {"type", "name", "event"}, "failed"});
    cases.push_back({result(plain, OutcomeKind::FailedWithMessage, "out", "bad\n\x1b!"),
                     {"type", "name", "event", "stdout", "message"},
                     "failed"});
    cases.push_back({result(plain, OutcomeKind::TimeLimitFailure, "slow"),
                     {"type", "name", "event", "exec_time", "stdout", "reason"},
                     "failed"});
    // Changes the row pushed just before, so it must stay directly after that push_back.
    cases.back().result.exec_time = 1.5;
    cases.push_back({result(ignored, OutcomeKind::Ignored), {"type", "name", "event", "message"}, "ignored"});
    cases.push_back({result(plain, OutcomeKind::Ignored), {"type", "name", "event"}, "ignored"});
    // Captured output of a passed check is dropped when show_output is off, but a measured time is
    // still reported.
    cases.push_back({result(plain, OutcomeKind::Passed, "kept back"), {"type", "name", "event", "exec_time"}, "ok"});
    cases.back().result.exec_time = 0.001;

    for (const auto& c : cases) {
        h.formatter->check_result(c.result);
        const auto lines = parse_lines(h.take());
        // Guards lines[0] below, and shows that a result with line breaks in its output or message
        // still takes one line.
        ASSERT_EQ(lines.size(), 1u);
        const auto& line = lines[0];
        EXPECT_EQ(keys(line), c.keys) << line.dump();
        EXPECT_EQ(line["event"], c.event);
        // The output is stored as raw bytes, so it is viewed as characters for decoding. The view
        // borrows from the case and copies nothing.
        const std::string_view out(reinterpret_cast<const char*>(c.result.output.data()), c.result.output.size());
        // On a const object, operator[] with a missing key is undefined behaviour, so presence is
        // tested first. The key comparison above has already settled whether the field belongs
        // there.
        if (line.contains("stdout")) {
            EXPECT_EQ(line["stdout"], text_encoding::utf8_lossy(out));
        }
        if (line.contains("exec_time")) {
            EXPECT_EQ(line["exec_time"], *c.result.exec_time);
        }
    }
    // These indexes follow the push order above: 2 is the failure with a message, 3 the time
    // limit, 4 the ignored check with a message. A row inserted before them shifts the indexes.
    h.formatter->check_result(cases[2].result);
    EXPECT_EQ(parse_lines(h.take())[0]["message"], "bad\n\x1b!");
    h.formatter->check_result(cases[3].result);
    EXPECT_EQ(parse_lines(h.take())[0]["reason"], "time limit exceeded");
    h.formatter->check_result(cases[4].result);
    EXPECT_EQ(parse_lines(h.take())[0]["message"], "needs \"network\"");
}

// The end event follows the counts given to run_end and not the results seen: the one check
// passed, but a failed count of 1 makes the run "failed". The seed is 2^64 - 1, which a double
// cannot hold, so it must travel as an integer. The limit of 60 given to check_timeout does not
// appear in its event.
TEST(JsonReport, ShowOutputShuffleSeedTimeoutAndFailedRun) {
    Harness h(OutputFormat::Json, true);
    const auto a = check("a");
    h.formatter->run_start({1, 18446744073709551615ull});
    h.formatter->check_timeout(a, 60);
    h.formatter->check_result(result(a, OutcomeKind::Passed, "Parsed 3 strings\n"));
    h.formatter->run_end({1, 0, 1, 0, 0, 0, 61.0});
    const std::string text = h.take();
    // Searches the raw text, where the line break must be a backslash and an n, and the colon must
    // be followed by a space.
    EXPECT_NE(text.find(R"("stdout": "Parsed 3 strings\n")"), std::string::npos) << text;
    const auto lines = parse_lines(text);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0]["shuffle_seed"].get<std::uint64_t>(), 18446744073709551615ull);
    EXPECT_EQ(lines[1], (nlohmann::ordered_json{{"type", "test"}, {"event", "timeout"}, {"name", "a"}}));
    EXPECT_EQ(lines[3]["event"], "failed");
}

TEST(JsonReport, ListEventsCarryTheDescriptor) {
    Harness h(OutputFormat::Json, false);
    auto a = check("a");
    auto b = check("b\tname");
    b.ignored = true;
    b.ignore_message = "slow";
    h.formatter->list_start();
    h.formatter->list_check(a);
    h.formatter->list_check(b);
    // Three values go in and four counts come out; total is 2, in line with 2 tests plus 0
    // benchmarks.
    h.formatter->list_end({2, 0, 1});
    const auto lines = parse_lines(h.take());
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], (nlohmann::ordered_json{{"type", "suite"}, {"event", "discovery"}}));
    // A check without an ignore message still gets the key, with an empty string, so every
    // discovered line here has the same shape.
    EXPECT_EQ(lines[1], (nlohmann::ordered_json{{"type", "test"},
                                                {"event", "discovered"},
                                                {"name", "a"},
                                                {"ignore", false},
                                                {"ignore_message", ""},
                                                {"source_path", "crates/demo/tests/demo.cpp"},
                                                {"start_line", 7},
                                                {"start_col", 4},
                                                {"end_line", 7},
                                                {"end_col", 15}}));
    EXPECT_EQ(lines[2]["name"], "b\tname");
    EXPECT_EQ(lines[2]["ignore"], true);
    EXPECT_EQ(lines[2]["ignore_message"], "slow");
    EXPECT_EQ(
        lines[3],
        (nlohmann::ordered_json{
            {"type", "suite"}, {"event", "completed"}, {"tests", 2}, {"benchmarks", 0}, {"total", 2}, {"ignored", 1}}));
}

// The same result is sent twice, first without and then with a throughput. The full comparison of
// the first line shows that mib_per_second is absent until it is set.
TEST(JsonReport, BenchmarkEvent) {
    Harness h(OutputFormat::Json, false);
    const auto b = check("bench_sum");
    auto r = result(b, OutcomeKind::Bench);
    r.bench.median_ns = 1234;
    r.bench.deviation_ns = 56.5;
    h.formatter->check_result(r);
    r.bench.mib_per_second = 512;
    h.formatter->check_result(r);
    const auto lines = parse_lines(h.take());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], (nlohmann::ordered_json{
                            {"type", "bench"}, {"name", "bench_sum"}, {"median", 1234}, {"deviation", 56.5}}));
    EXPECT_EQ(lines[1]["mib_per_second"], 512);
}

}  // namespace
