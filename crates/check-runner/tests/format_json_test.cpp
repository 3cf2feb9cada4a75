#include "../src/format_json_escape.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

namespace {

using namespace check_runner::report_text;
using namespace std::string_literals;

struct LossyCase {
    std::string input;
    std::string expected;
};

TEST(LossyUtf8, ReplacesEachMaximalSubpart) {
    const std::string r = "\xEF\xBF\xBD";
    const LossyCase cases[] = {
        {"plain ascii\n", "plain ascii\n"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"a\xFF" "b", "a" + r + "b"},
        {"\xC0\xAF", r + r},                      // overlong lead bytes are never valid
        {"\xE0\x80\xAF", r + r + r},              // overlong three-byte form
        {"\xED\xA0\x80", r + r + r},              // surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},      // above U+10FFFF
        {"\xE2\x82" "x", r + "x"},                // truncated: one replacement for the subpart
        {"\xF0\x9F\x98", r},                      // truncated at the end
        {"\x80\x80", r + r},                      // stray continuation bytes
        {"\xC3", r},
        {""s, ""s},
        {"nul\0byte"s, "nul\0byte"s},
    };
    for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.input), c.expected) << c.input;
}

std::string json(std::string_view text) {
    std::string out;
    append_json_string(out, text);
    return out;
}

TEST(JsonString, UsesTheShortEscapesAndLowerCaseHex) {
    EXPECT_EQ(json("q\"b\\s/"), R"("q\"b\\s/")");
    EXPECT_EQ(json("\b\t\n\f\r"), R"("\b\t\n\f\r")");
    EXPECT_EQ(json("\x01\x1b\x1f\x7f"), R"("\u0001\u001b\u001f\u007f")");
    EXPECT_EQ(json("\0"s), R"("\u0000")");
    EXPECT_EQ(json("\xC3\xA9"), "\"\xC3\xA9\"");  // non-ASCII as it is
}

TEST(JsonString, AnyBytesParseBackToTheirLossyDecoding) {
    const std::string nasty = "]]> <? \"quoted\" \\ \x1b[31mred\x1b[0m\r\n\t\x7f \xFF\xFE end\0z"s;
    const auto parsed = nlohmann::json::parse(json(nasty));
    EXPECT_EQ(parsed.get<std::string>(), lossy_utf8(nasty));
}

TEST(SecondsText, PlainDecimalShortestForm) {
    using std::chrono::nanoseconds;
    EXPECT_EQ(seconds_text(nanoseconds{0}), "0");
    EXPECT_EQ(seconds_text(nanoseconds{1}), "0.000000001");
    EXPECT_EQ(seconds_text(nanoseconds{1'500'000}), "0.0015");
    EXPECT_EQ(seconds_text(nanoseconds{12'000'000'000}), "12");
    EXPECT_DOUBLE_EQ(nlohmann::json::parse(seconds_text(nanoseconds{123'456'789})).get<double>(),
                     0.123456789);
}

}  // namespace
