// Compressed files that do not expand to the size they declare: every
// command that hands out or checks bytes reports them, skips them and ends
// with status 1, and still serves the whole files.
#include "tool_fixture.hpp"

#include <kestrune/hex_id.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>

namespace kestrune_dat_tool {
namespace {

using namespace testing;

class DamagedArchive : public ::testing::Test {
protected:
    // Declared before archive because members are initialised in declaration order, and archive's
    // initialiser writes its file into this folder.
    TempDir dir;
    std::vector<kestrune_dat::WriterFile> files = sample_files();
    // The image holds seven files, four whole and three damaged, which is where "extracted 4
    // files", "3 failed" and "verified 7 files" in the tests come from.
    std::string archive = write_archive(dir, "damaged.dat", damaged_image()).string();

    // Gives the expected bytes of a whole file from the undamaged sample, as a string so that it
    // can be joined and compared with a command's output.
    std::string bytes_of_file(std::uint32_t id) const {
        for (const auto& f : files) {
            if (f.id == id) return {f.bytes.begin(), f.bytes.end()};
        }
        // An identifier that is not in the sample gives an empty string, not a failure, so callers
        // must pass identifiers the sample has.
        return {};
    }
    // What a command says about each damaged file, after its name.
    static std::string damage(std::string_view command) {
        // The messages differ between commands just in this prefix, so one text serves both cat
        // and extract.
        const std::string who = "kestrune-dat " + std::string(command) + ": ";
        return who + "0x0A000004: compressed data of 2 bytes has no declared size\n" + who +
               "0x31000011: compressed data expands to 34 bytes, but declares 35\n" + who +
               "0xFFFF0001: compressed data expands to ";
    }
    // The end of the third message. The size the file really expands to stands between damage()
    // and this text, and the tests leave that number open.
    static constexpr std::string_view kIterationDeclares = " bytes, but declares 1919251561\n";
};

TEST_F(DamagedArchive, CatWritesTheWholeFilesAndReportsTheRest) {
    const CliRun r = run_cli({"cat", archive, "0x*"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with(damage("cat"))) << r.err;
    EXPECT_TRUE(r.err.ends_with(kIterationDeclares)) << r.err;
    // The whole files follow one another in identifier order with nothing between them, so a
    // partly expanded damaged file would show up here as extra bytes.
    EXPECT_TRUE(r.out == bytes_of_file(0x01000001) + bytes_of_file(0x01000002) + bytes_of_file(0x0A000003) +
                             bytes_of_file(0x31000010));
}

TEST_F(DamagedArchive, ExtractLeavesNothingOfADamagedFile) {
    const fs::path out = dir / "out";
    const CliRun r = run_cli({"extract", archive, out.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with(damage("extract"))) << r.err;
    // The byte total covers the four whole files alone. The two literal 20s stand for 0x01000001
    // and 0x31000010, whose sizes are not looked up.
    EXPECT_EQ(r.out, "extracted 4 files (" +
                         std::to_string(20 + bytes_of_file(0x01000002).size() + bytes_of_file(0x0A000003).size() + 20) +
                         " bytes) into " + out.string() + "; 3 failed\n");
    std::vector<std::string> written;
    for (const auto& e : fs::recursive_directory_iterator(out)) {
        if (e.is_regular_file()) written.push_back(fs::relative(e.path(), out).string());
    }
    // Directory iteration has no specified order, so the names are sorted before they are
    // compared.
    std::sort(written.begin(), written.end());
    // The whole list is compared, so a partial or temporary file left under some other name would
    // fail the test as well.
    EXPECT_EQ(written, (std::vector<std::string>{"LanguageString/0x31000010.bin", "Prefix01/0x01000001.bin",
                                                 "Prefix01/0x01000002.bin", "Prefix0A/0x0A000003.bin"}));

    // The selectors match one whole file and two damaged ones. Standard output must carry the
    // whole file's bytes and no summary line.
    const CliRun piped = run_cli({"extract", "-O", archive, "0x0A*", "0xFFFF0001"});
    EXPECT_EQ(piped.status, 1);
    EXPECT_TRUE(piped.out == bytes_of_file(0x0A000003));
    EXPECT_TRUE(piped.err.starts_with("kestrune-dat extract: 0x0A000004: compressed data of 2 bytes")) << piped.err;
}

TEST_F(DamagedArchive, StringsSkipsTheDamagedString) {
    const CliRun r = run_cli({"strings", archive});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "0x31000010 Hello, world\n");
    // An exact match: the damaged 0x0A000004 and 0xFFFF0001 are not language strings, so this
    // command does not mention them.
    EXPECT_EQ(r.err, "kestrune-dat strings: 0x31000011: compressed data expands to 34 bytes, but declares 35\n");
}

TEST_F(DamagedArchive, VerifyListsEachDamagedFile) {
    const CliRun r = run_cli({"verify", archive});
    EXPECT_EQ(r.status, 1);
    // For verify the damage is the result asked for, so it goes to standard output and standard
    // error stays empty.
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(
        r.out.starts_with("0x0A000004: compressed data of 2 bytes has no declared size\n"
                          "0x31000011: compressed data expands to 34 bytes, but declares 35\n"
                          "0xFFFF0001: compressed data expands to "))
        << r.out;
    // Damaged files count among the 7 files but add nothing to the expanded bytes, and the damaged
    // string is not counted as parsed.
    EXPECT_TRUE(
        r.out.ends_with("verified 7 files (" +
                        std::to_string(20 + bytes_of_file(0x01000002).size() + bytes_of_file(0x0A000003).size() + 20) +
                        " bytes expanded), 1 language strings parsed; 3 failed\n"))
        << r.out;

    // The same, as JSON lines: each failure, then the summary.
    const CliRun json = run_cli({"verify", "--json", archive});
    EXPECT_EQ(json.status, 1);
    std::vector<nlohmann::json> lines;
    std::istringstream in(json.out);
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    // Three failures and one summary. This has to be an ASSERT because lines[1] and lines[3] are
    // indexed below.
    ASSERT_EQ(lines.size(), 4u) << json.out;
    EXPECT_EQ(lines[1], nlohmann::json::parse(R"({"id":"0x31000011","ok":false,)"
                                              R"("error":"compressed data expands to 34 bytes, but declares 35"})"));
    EXPECT_EQ(lines[3].at("files"), 7);
    EXPECT_EQ(lines[3].at("failed"), 3);
    EXPECT_EQ(lines[3].at("language_strings"), 1);

    // ls shows what each file declares, without expanding it.
    const CliRun ls = run_cli({"ls", "--json", archive, "0x31000011", "0x0A000004"});
    // Damage is no failure for ls, so the status is 0 here.
    ASSERT_EQ(ls.status, 0) << ls.err;
    std::istringstream listed(ls.out);
    std::string first, second;
    std::getline(listed, first);
    std::getline(listed, second);
    // Output is in identifier order, not argument order, so the first line is 0x0A000004. Its 2
    // bytes are too few to hold a declared size, hence null.
    EXPECT_TRUE(nlohmann::json::parse(first).at("expanded_size").is_null()) << first;
    // 35 is the declared size; expanding the data would have given 34.
    EXPECT_EQ(nlohmann::json::parse(second).at("expanded_size"), 35) << second;
}

}  // namespace
}  // namespace kestrune_dat_tool
