// The real program with its output on a pseudo-terminal and off one: whether
// it draws progress and writes binary depends on what it is connected to.
#include "tool_fixture.hpp"

#include <gtest/gtest.h>
#include <test_support/process.hpp>

namespace kestrune_dat_tool {
namespace {

using namespace testing;

// Runs the program with standard input, output and error on a new terminal;
// `out` holds everything written to it.
test_support::ProcessResult run_on_terminal(const std::vector<std::string>& args) {
    return test_support::run_process(KESTRUNE_DAT_EXE, args, {.terminal = true});
}

class OnATerminal : public ::testing::Test {
protected:
    TempDir dir;
    std::string archive = write_archive(dir, "sample.dat", build(sample_files())).string();
};

TEST_F(OnATerminal, ExtractDrawsProgressOnlyWhenStandardErrorIsATerminal) {
    const auto r = run_on_terminal({"extract", archive, (dir / "a").string()});
    EXPECT_EQ(r.status, 0) << r.out;
    // The terminal turns each \n into \r\n.
    EXPECT_NE(r.out.find("\rextracting ["), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("] 100% 6/6\x1b[K\r\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("extracted 6 files"), std::string::npos) << r.out;

    const auto piped = test_support::run_process(KESTRUNE_DAT_EXE, {"extract", archive, (dir / "b").string()});
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.err, "");
    EXPECT_TRUE(fs::exists(dir / "b" / "Prefix01" / "0x01000001.bin"));
}

TEST_F(OnATerminal, CatRefusesToWriteBinaryToTheTerminal) {
    const auto refused = run_on_terminal({"cat", archive, "0x01000001"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.out,
              "kestrune-dat cat: error: standard output is a terminal; redirect it, or pass --force to write the "
              "bytes there\r\n");
    const auto forced = run_on_terminal({"cat", "--force", archive, "0x01000001"});
    EXPECT_EQ(forced.status, 0);
    EXPECT_EQ(forced.out, "raw bytes of a model");
}

}  // namespace
}  // namespace kestrune_dat_tool
