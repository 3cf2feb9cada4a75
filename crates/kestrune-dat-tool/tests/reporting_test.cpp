// What the tool tells about itself and its archives: the version, help by
// command, suggestions for a misspelt command, ls's columns, info as JSON,
// and -q.
#include "tool_fixture.hpp"

#include <kestrune_dat/version.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kestrune_dat_tool {
namespace {

using namespace testing;

// Runs commands through run_cli and compares status and text for the version, help, spelling
// suggestions, listings and quiet runs. This list drives both the version and the help test, so a
// name added here is checked by each. The listing tests share a fixture that writes a sample
// archive, and their expected sizes, times and counts come from that one set of files, so a change
// to the set has to be carried through those tables.
const std::vector<std::string> kCommands = {"info", "ls", "cat", "extract", "strings", "verify", "synth", "help"};

TEST(Reporting, VersionFromTheProgramAndEveryCommand) {
    const std::string line = "kestrune-dat " + std::string(kestrune_dat::version()) + "\n";
    // Ties the value the function returns to the version macro this test was compiled with.
    EXPECT_EQ(line, "kestrune-dat " KESTRUNE_DAT_VERSION_STRING "\n");
    std::vector<std::vector<std::string>> asks = {{"--version"}, {"-V"}};
    for (const std::string& c : kCommands) {
        asks.push_back({c, "--version"});
        asks.push_back({c, "-V"});
    }
    // Before the arguments a command needs, too.
    asks.push_back({"extract", "-V", "missing.dat"});
    // 2 + 8 * 2 + 1 = 19 calls. The version has to win over arguments that a command would
    // otherwise need or read.
    for (const auto& args : asks) {
        SCOPED_TRACE(args.front() + " " + args.back());
        const CliRun r = run_cli(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, line);
        EXPECT_EQ(r.err, "");
    }
}

TEST(Reporting, HelpNamesACommandOrAll) {
    for (const std::string& c : kCommands) {
        const CliRun asked = run_cli({"help", c});
        const CliRun flag = run_cli({c, "--help"});
        EXPECT_EQ(asked.status, 0) << c;
        EXPECT_EQ(asked.out, flag.out) << c;
        EXPECT_NE(asked.out.find("Usage: kestrune-dat " + c + " [OPTIONS]"), std::string::npos) << asked.out;
    }
    const CliRun all = run_cli({"help"});
    EXPECT_EQ(all.status, 0);
    EXPECT_EQ(all.out, run_cli({"--help"}).out);
    EXPECT_NE(all.out.find("-V,--version"), std::string::npos) << all.out;
}

TEST(Reporting, AMisspeltCommandGetsASuggestion) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // extarct has two letters swapped, lss one too many, verfy one too few and inf0 a wrong one.
    // str is four letters short of strings but is its beginning, and still gets the suggestion.
    // unpack and zzz are near no command, so their error names none. The argument of help is
    // treated like a command.
    const Case cases[] = {
        {{"extarct", "a.dat"}, "unknown command 'extarct'; did you mean 'extract'?"},
        {{"lss", "a.dat"}, "unknown command 'lss'; did you mean 'ls'?"},
        {{"verfy"}, "unknown command 'verfy'; did you mean 'verify'?"},
        {{"str"}, "unknown command 'str'; did you mean 'strings'?"},
        {{"inf0"}, "unknown command 'inf0'; did you mean 'info'?"},
        {{"help", "xtract"}, "unknown command 'xtract'; did you mean 'extract'?"},
        {{"unpack"}, "unknown command 'unpack'"},
        {{"help", "zzz"}, "unknown command 'zzz'"},
    };
    for (const Case& c : cases) {
        const CliRun r = run_cli(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "kestrune-dat: error: " + c.err + " (see 'kestrune-dat --help')\n");
    }
}

class Listing : public ::testing::Test {
protected:
    TempDir dir;
    std::string archive = write_archive(dir, "sample.dat", build(sample_files())).string();
};

TEST_F(Listing, LsShowsExpandedSizesAndTimes) {
    // SIZE is what the archive stores and EXPANDED what extraction gives. 0x01000002 shrinks from
    // 1830 to 377 bytes, while 0x31000011 takes 43 for 34, so compressed does not imply smaller.
    // Times are Unix seconds shown in UTC: 7 becomes 1970-01-01T00:00:07Z.
    const CliRun plain = run_cli({"ls", archive, "0x01*", "0x31000011", "0xFFFF0001"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.out,
              "ID          TYPE                   SIZE    EXPANDED  COMPRESSED  TIMESTAMP\n"
              "0x01000001  Prefix01                 20          20  no          2020-09-13T12:26:40Z\n"
              "0x01000002  Prefix01                377        1830  yes         2020-09-13T12:26:41Z\n"
              "0x31000011  LanguageString           43          34  yes         1970-01-01T00:00:07Z\n"
              "0xFFFF0001  IdFFFF0001                9           9  no          1970-01-01T00:00:42Z\n");

    const CliRun long_ = run_cli({"ls", "--long", archive, "0x01000002"});
    ASSERT_EQ(long_.status, 0) << long_.err;
    EXPECT_EQ(
        long_.out,
        "ID          TYPE                   SIZE    EXPANDED  COMPRESSED  TIMESTAMP             FLAGS          "
        "VERSION\n"
        "0x01000002  Prefix01                377        1830  yes         2020-09-13T12:26:41Z  0x00000001           "
        "2\n");
    // --raw prints the timestamp as plain seconds, 1600000001 for 12:26:41 on 2020-09-13, and has
    // no EXPANDED column.
    const CliRun raw = run_cli({"ls", "--raw", "-l", archive, "0x01000002"});
    ASSERT_EQ(raw.status, 0) << raw.err;
    EXPECT_EQ(raw.out,
              "ID          TYPE                   SIZE  COMPRESSED   TIMESTAMP     VERSION  FLAGS\n"
              "0x01000002  Prefix01                377  yes         1600000001           2  0x00000001\n");

    // JSON keeps every field it had and adds the new ones.
    const CliRun json = run_cli({"ls", "--json", archive, "0x01000002"});
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json.out,
              "{\"id\":\"0x01000002\",\"type\":\"Prefix01\",\"size\":377,\"compressed\":true,"
              "\"timestamp\":1600000001,\"version\":2,\"expanded_size\":1830,\"time\":\"2020-09-13T12:26:41Z\","
              "\"flags\":1}\n");
}

TEST_F(Listing, InfoAsJsonHoldsWhatTheTextHolds) {
    const CliRun r = run_cli({"info", "--json", archive});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    const nlohmann::json j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j.at("archive"), archive);
    EXPECT_EQ(j.at("kind"), "Portal");
    EXPECT_EQ(j.at("file_length"), 16384);
    EXPECT_EQ(j.at("header").at("magic"), 0x5442);
    EXPECT_EQ(j.at("header").at("master_map_id"), 0x12345678);
    EXPECT_EQ(j.at("header").at("version_string"), "76310000000000000000000000000000");
    EXPECT_EQ(j.at("header").at("version_minor"), 5);
    // Compared as parsed values, so key order and spacing in the output do not matter.
    EXPECT_EQ(j.at("directory"), nlohmann::json::parse(R"({"entries":6,"nodes":4,"depth":2})"));
    // 2299 is the sum over the types below, 397 + 1830 + 63 + 9, and the compressed part is 377 +
    // 43 = 420.
    EXPECT_EQ(j.at("contents"),
              nlohmann::json::parse(R"({"stored_bytes":2299,"compressed_files":2,"compressed_stored_bytes":420})"));
    // This is an array, so unlike an object's keys its order counts: the types follow ascending
    // ids.
    EXPECT_EQ(j.at("types"), nlohmann::json::parse(R"([{"type":"Prefix01","files":2,"stored_bytes":397},
        {"type":"Prefix0A","files":1,"stored_bytes":1830},{"type":"LanguageString","files":2,"stored_bytes":63},
        {"type":"IdFFFF0001","files":1,"stored_bytes":9}])"));
}

TEST_F(Listing, QuietDropsWarningsAndSummaries) {
    // Errors stay: a file that is not an archive is one under -q too.
    const std::string zeros = dir.write("zeros.dat", std::string(1000, '\0')).string();
    // verify stays out of this list because it gives status 1 for such a file, not 2.
    for (const char* command : {"info", "ls", "strings"}) {
        const CliRun loud = run_cli({command, zeros});
        const CliRun quiet = run_cli({command, "-q", zeros});
        EXPECT_EQ(quiet.status, 2) << command;
        EXPECT_EQ(quiet.err, loud.err) << command;
    }
    // Warnings and the summary go.
    fs::create_directories(dir / "in" / "Prefix01");
    // The parent of the written file is the folder to import. stray.txt lies outside any type
    // folder and brings the warning.
    const std::string folder = dir.write("in/stray.txt", "x").parent_path().string();
    // The same bytes 0x01000001 already has in the archive, so the file counts as unchanged and
    // nothing is imported.
    dir.write("in/Prefix01/0x01000001.bin", "raw bytes of a model");
    const CliRun loud = run_cli({"import", archive, folder});
    EXPECT_EQ(loud.status, 0) << loud.err;
    EXPECT_NE(loud.err.find(": warning: skipping "), std::string::npos) << loud.err;
    EXPECT_EQ(loud.out, "imported 0 files (0 bytes) into " + archive + "; 1 unchanged, 0 failed\n");
    // Meets the same archive as the loud run, which imported nothing, so the two runs differ by -q
    // alone.
    const CliRun quiet = run_cli({"import", "-q", archive, folder});
    EXPECT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(quiet.out, "");
    const CliRun verify = run_cli({"verify", "-q", archive});
    EXPECT_EQ(verify.status, 0);
    EXPECT_EQ(verify.out, "");
    // 54 is the expanded total, 20 + 34; the same two files take 63 bytes stored.
    const CliRun every = run_cli({"verify", "-v", archive, "0x31*"});
    EXPECT_EQ(every.out,
              "0x31000010: ok\n0x31000011: ok\n"
              "verified 2 files (54 bytes expanded), 2 language strings parsed; 0 failed\n");
}

}  // namespace
}  // namespace kestrune_dat_tool
