// The machine-readable reports of the executable as a user gets them from a
// shell: JSON lines and JUnit XML with the experimental permission, and the
// log file. Every JSON line is parsed and every document checked by xmllint.
#include "parity_process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <test_support/temp_dir.hpp>
#include <test_support/xml.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using parity_e2e::EnvChanges;
using parity_e2e::ProcessResult;
using parity_e2e::run_parity;
using testing::HasSubstr;
using testing::StartsWith;

// Named apart from the list because it is the one check whose output and result depend on the
// archive.
constexpr const char* kParity = "all_retail_language_strings_parse";
constexpr const char* kCheckNames[] = {
    kParity,
    "common::motion_command_names::tests::classify_known_commands",
    "common::motion_command_names::tests::lookup_known_commands",
    "common::motion_command_names::tests::table_is_strictly_sorted_for_binary_search",
};
constexpr const char* kSkipNotice = "Skipping LanguageString parity: portal.dat not found\n";

// run_parity unsets KESTRUNE_EXPERIMENTAL in the child unless the changes it is given name it, so
// this entry both sets the variable and prevents that removal.
const EnvChanges kExperimental = {{"KESTRUNE_EXPERIMENTAL", "1"}};

// Puts the options that unlock a format before the format itself: with_format("json", {"--list"})
// gives -Z unstable-options --format json --list.
std::vector<std::string> with_format(const char* format, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"-Z", "unstable-options", "--format", format};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// Parses one object per line. Empty output gives an empty vector; other output must end in a
// newline, which is checked separately because getline accepts an unterminated last line. A
// malformed line makes parse throw, which fails the calling test.
std::vector<ordered_json> json_lines(const std::string& out) {
    std::vector<ordered_json> lines;
    EXPECT_TRUE(out.empty() || out.back() == '\n');
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        EXPECT_THAT(line, StartsWith("{ "));
        lines.push_back(ordered_json::parse(line));
    }
    return lines;
}

// Picks the matching lines and keeps their order. Each line must hold both "type" and "event",
// since operator[] on a const json value cannot add a missing key.
std::vector<ordered_json> events(const std::vector<ordered_json>& lines, const std::string& type,
                                 const std::string& event) {
    std::vector<ordered_json> found;
    for (const auto& line : lines)
        if (line["type"] == type && line["event"] == event) found.push_back(line);
    return found;
}

using test_support::Lint;
using test_support::xmllint;

std::string xpath(const std::string& document, const std::string& expr) {
    return test_support::xpath_string(document, expr);
}

// A well-formed JUnit report on one line.
void expect_junit_document(const ProcessResult& run) {
    EXPECT_THAT(run.out, StartsWith(R"(<?xml version="1.0" encoding="UTF-8"?><testsuites><testsuite name="test")"));
    // The first newline must also be the last character, which proves there is exactly one and
    // that it ends the document.
    EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << run.out;
    const Lint lint = xmllint(run.out, {"--noout"});
    EXPECT_EQ(lint.status, 0) << lint.out << "\n" << run.out;
}

// Gives each test its own temporary folder and the experimental permission. Tests about a missing
// permission call run_parity directly instead of run().
class Reports : public testing::Test {
protected:
    void SetUp() override {
        if (parity_e2e::fallback_archive_exists())
            GTEST_SKIP() << "an archive at the repository's dats/portal.dat would be found";
    }

    ProcessResult run(const std::vector<std::string>& args, const std::string& archive) {
        return run_parity(args, archive, kExperimental);
    }
    // An archive too short for its header: the check fails with a framed
    // record-reading report whose frames are set off by ESC sequences.
    std::string short_archive() {
        const std::string path = (dir_ / "portal.dat").string();
        // The unnamed stream is destroyed at the end of this statement, so the file is written and
        // closed before a child process opens it.
        std::ofstream(path, std::ios::binary) << std::string(100, '\0');
        return path;
    }

    test_support::TempDir dir_;
    const std::string missing = parity_e2e::missing_archive_path();
};

TEST_F(Reports, JsonPassingRun) {
    const auto result = run(with_format("json"), missing);
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(result.err, "");
    const auto lines = json_lines(result.out);
    // One suite start, four test starts, four results and one suite end: 1 + 4 + 4 + 1 = 10.
    ASSERT_EQ(lines.size(), 10u) << result.out;
    // ordered_json keeps keys in the order they were written and compares them in that order, so
    // this checks the layout of the line as well as its values.
    EXPECT_EQ(lines.front(), (ordered_json{{"type", "suite"}, {"event", "started"}, {"test_count", 4}}));
    EXPECT_EQ(events(lines, "test", "started").size(), 4u);
    const auto ok = events(lines, "test", "ok");
    ASSERT_EQ(ok.size(), 4u);
    std::vector<std::string> names;
    for (const auto& line : ok) {
        EXPECT_EQ(line.size(), 3u) << line.dump();  // type, name, event: no stdout, no time
        names.push_back(line["name"]);
    }
    // The run sets no thread count, so the results are accepted in any order.
    EXPECT_THAT(names, testing::UnorderedElementsAreArray(kCheckNames));
    const auto& end = lines.back();
    std::vector<std::string> keys;
    for (const auto& item : end.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"type", "event", "passed", "failed", "ignored", "measured",
                                              "filtered_out", "exec_time"}));
    EXPECT_EQ(end["event"], "ok");
    EXPECT_EQ(end["passed"], 4);
    for (const char* zero : {"failed", "ignored", "measured", "filtered_out"}) EXPECT_EQ(end[zero], 0) << zero;
    // The value changes with each run, so only its type is checked.
    EXPECT_TRUE(end["exec_time"].is_number());
}

TEST_F(Reports, JsonShowOutputCarriesTheSkipNotice) {
    // Looks at the raw text rather than the parsed value, so spacing, key order and escaping count
    // too: inside the raw string literal, \n is a backslash and an n, as JSON writes a line break.
    const auto result = run(with_format("json", {"--show-output", "--test-threads", "1"}), missing);
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_THAT(result.out, HasSubstr(std::string(R"({ "type": "test", "name": ")") + kParity +
                                      R"(", "event": "ok", "stdout": "Skipping LanguageString parity: )"
                                      R"(portal.dat not found\n" })"));
    // A check that printed nothing must leave the "stdout" key out altogether, not carry an empty
    // string.
    for (const auto& line : events(json_lines(result.out), "test", "ok"))
        EXPECT_EQ(line.contains("stdout"), line["name"] == kParity) << line.dump();
}

// The discovered spans point at each check's function name in its source.
TEST_F(Reports, JsonListCarriesTheDescriptors) {
    const auto result = run(with_format("json", {"--list"}), missing);
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    const auto lines = json_lines(result.out);
    // A discovery line, one line for each of the four checks and a completion line: 1 + 4 + 1 = 6.
    ASSERT_EQ(lines.size(), 6u) << result.out;
    EXPECT_EQ(lines[0], (ordered_json{{"type", "suite"}, {"event", "discovery"}}));
    for (std::size_t i = 0; i < 4; ++i) {
        // Skips the discovery line. Pairing by index works because the listing follows the order
        // of kCheckNames.
        const auto& line = lines[i + 1];
        SCOPED_TRACE(line.dump());
        std::vector<std::string> keys;
        for (const auto& item : line.items()) keys.push_back(item.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"type", "event", "name", "ignore", "ignore_message", "source_path",
                                                  "start_line", "start_col", "end_line", "end_col"}));
        EXPECT_EQ(line["event"], "discovered");
        EXPECT_EQ(line["name"], kCheckNames[i]);
        EXPECT_EQ(line["ignore"], false);
        EXPECT_EQ(line["ignore_message"], "");
        EXPECT_EQ(line["start_line"], line["end_line"]);

        std::ifstream source(std::string(KESTRUNE_REPO_ROOT) + "/" + line["source_path"].get<std::string>());
        std::string text;
        // Lines count from 1, so reading start_line lines leaves the wanted one in text; each
        // getline replaces the one before.
        for (std::size_t n = 0; n < line["start_line"].get<std::size_t>(); ++n) std::getline(source, text);
        const auto start = line["start_col"].get<std::size_t>();
        const auto end = line["end_col"].get<std::size_t>();
        // Columns count from 1 and end_col is exclusive: columns 5 to 9 take substr(4, 4), the
        // fifth to eighth characters. The assertion comes first because substr throws when its
        // start lies past the end of the text, as it could if the source file were not found.
        ASSERT_TRUE(start >= 1 && end > start && end - 1 <= text.size()) << text;
        const std::string name = kCheckNames[i];
        // Keeps what follows the last colon, so "a::b" gives "b". For a name without a colon rfind
        // returns npos, and npos + 1 wraps to 0, which keeps the whole name.
        EXPECT_EQ(text.substr(start - 1, end - start), name.substr(name.rfind(':') + 1));
    }
    EXPECT_EQ(
        lines[5],
        (ordered_json{
            {"type", "suite"}, {"event", "completed"}, {"tests", 4}, {"benchmarks", 0}, {"total", 4}, {"ignored", 0}}));
}

TEST_F(Reports, JunitPassingRun) {
    for (const bool show_output : {false, true}) {
        SCOPED_TRACE(show_output ? "--show-output" : "plain");
        const auto result = run(
            with_format("junit", show_output ? std::vector<std::string>{"--show-output"} : std::vector<std::string>{}),
            missing);
        ASSERT_EQ(result.status, 0) << result.out << result.err;
        expect_junit_document(result);
        // The class name comes from the kind the executable gives all its checks,
        // CheckKind::Integration.
        EXPECT_EQ(xpath(result.out, "count(//testcase[@classname=\"integration\"])"), "4");
        EXPECT_EQ(xpath(result.out, "/testsuites/testsuite/@tests"), "4");
        EXPECT_EQ(xpath(result.out, "/testsuites/testsuite/@failures"), "0");
        // Only the parity check prints anything, so --show-output adds one system-out element and
        // the plain run has none.
        EXPECT_EQ(xpath(result.out, "count(//testcase/system-out)"), show_output ? "1" : "0");
        if (show_output) {
            EXPECT_EQ(xpath(result.out, std::string("//testcase[@name=\"") + kParity + "\"]/system-out"), kSkipNotice);
        }
    }
}

// Runs the same failure through both formats and uses the text captured in the JSON report as the
// expected content of the JUnit one.
TEST_F(Reports, FailingArchiveCheckInBothFormats) {
    const std::string archive = short_archive();

    const auto json = run(with_format("json"), archive);
    EXPECT_EQ(json.status, 101) << json.out << json.err;
    const auto lines = json_lines(json.out);
    const auto failed = events(lines, "test", "failed");
    ASSERT_EQ(failed.size(), 1u) << json.out;
    EXPECT_EQ(failed[0]["name"], kParity);
    const std::string captured = failed[0]["stdout"];
    EXPECT_THAT(captured, HasSubstr("open portal.dat: "));
    EXPECT_THAT(captured, HasSubstr("\x1b[1m"));
    EXPECT_THAT(json.out, HasSubstr("\\u001b[1m"));
    // The other three checks do not need the archive, so its failure must leave their results
    // alone.
    EXPECT_EQ(events(lines, "test", "ok").size(), 3u);
    EXPECT_EQ(lines.back()["event"], "failed");
    EXPECT_EQ(lines.back()["failed"], 1);

    const auto junit = run(with_format("junit"), archive);
    EXPECT_EQ(junit.status, 101) << junit.out << junit.err;
    expect_junit_document(junit);
    const std::string testcase = std::string("//testcase[@name=\"") + kParity + "\"]";
    EXPECT_EQ(xpath(junit.out, testcase + "/failure/@type"), "assert");
    EXPECT_EQ(xpath(junit.out, "/testsuites/testsuite/@failures"), "1");
    // The same captured text (but for the thread's identifier, new in each
    // process), with each ESC written as its visible code.
    const std::regex thread_id("' \\([0-9]+\\)");
    std::string expected = std::regex_replace(captured, thread_id, "' (id)");
    // Replaces each ESC byte with four plain characters. The search resumes at the same position,
    // which still makes progress because the replacement holds no ESC, and the loop ends when find
    // returns npos.
    for (std::size_t at = 0; (at = expected.find('\x1b', at)) != std::string::npos;) expected.replace(at, 1, "#x1B");
    EXPECT_EQ(std::regex_replace(xpath(junit.out, testcase + "/system-out"), thread_id, "' (id)"), expected);
}

TEST_F(Reports, FormatsNeedTheExperimentalPermission) {
    for (const char* format : {"json", "junit"}) {
        SCOPED_TRACE(format);
        // Neither the -Z option nor the setting is given here; the second run below adds -Z alone.
        // Each must be refused before any report is written.
        const auto refused = run_parity({"--format", format}, missing);
        EXPECT_EQ(refused.status, 101);
        EXPECT_EQ(refused.out, "");
        EXPECT_THAT(refused.err, StartsWith("error: "));
        EXPECT_THAT(refused.err, HasSubstr(std::string("\"") + format + "\""));

        const auto no_channel = run_parity(with_format(format), missing);  // -Z without the setting
        EXPECT_EQ(no_channel.status, 101);
        EXPECT_EQ(no_channel.out, "");
        EXPECT_THAT(no_channel.err, StartsWith("error: "));
    }
}

TEST_F(Reports, LogFileBesideTheReport) {
    const std::string log = (dir_ / "run.log").string();
    // With one thread the checks finish in list order, so the log can be compared as a whole with
    // kCheckNames.
    const auto result = run_parity({"--logfile", log, "--test-threads", "1"}, missing);
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    // An exact comparison: the warning is expected without a final newline.
    EXPECT_EQ(result.err, "warning: `--logfile` is deprecated");
    EXPECT_THAT(result.out, HasSubstr("test result: ok. 4 passed;"));
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    std::string expected;
    for (const char* name : kCheckNames) expected += std::string("ok ") + name + "\n";
    EXPECT_EQ(text.str(), expected);

    // The folders "no" and "such" do not exist under the temporary folder, so the log file cannot
    // be created and the run must stop before printing a report.
    const auto unwritable = run_parity({"--logfile", (dir_ / "no" / "such" / "run.log").string()}, missing);
    EXPECT_EQ(unwritable.status, 101);
    EXPECT_EQ(unwritable.out, "");
    EXPECT_THAT(unwritable.err, HasSubstr("error: io error when listing tests: "));
}

}  // namespace
