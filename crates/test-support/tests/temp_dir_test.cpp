/*
 * Checks that each TempDir is a new empty folder, that write creates missing parents and replaces
 * old content, and that leaving scope deletes the whole tree.
 */
#include <test_support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(TempDir, FreshEachTimeAndRemovedWithItsContents) {
    fs::path kept;
    {
        TempDir a;
        TempDir b;
        EXPECT_NE(a.path(), b.path());
        EXPECT_TRUE(fs::is_directory(a.path()));
        EXPECT_TRUE(fs::is_empty(a.path()));
        // The explicit length of 3 keeps the NUL byte, which a plain literal would cut the text
        // at.
        const fs::path file = a.write("deep/er/file.bin", std::string_view("a\0b", 3));
        EXPECT_EQ(file, a / "deep/er/file.bin");
        EXPECT_EQ(read_all(file), std::string("a\0b", 3));
        a.write("deep/er/file.bin", "shorter");
        EXPECT_EQ(read_all(file), "shorter");
        // A folder the test made read-only and unsearchable is still removed.
        fs::permissions(a / "deep", fs::perms::none);
        kept = a.path();
    }
    EXPECT_FALSE(fs::exists(kept));
}

TEST(TempDir, WriteThatCannotSucceedThrows) {
    TempDir dir;
    dir.write("file", "x");
    // A regular file stands where a parent folder is needed, so the write must fail.
    EXPECT_THROW(dir.write("file/below", "y"), fs::filesystem_error);
}

}  // namespace
