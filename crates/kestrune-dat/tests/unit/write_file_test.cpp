// write_file replaces a file whole or not at all.
#include "archive_fixture.hpp"

#include <test_support/expected.hpp>

#include <sys/stat.h>

#include <set>

namespace kestrune_dat {
namespace {

using test_support::IsOk;
namespace fs = std::filesystem;
using testing::bytes_of;
using testing::names_in;
using testing::TempDir;

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(WriteFile, ReplacesAFileWithANewOneMadeLikeAnyOther) {
    TempDir dir;
    const fs::path target = dir.write("a.dat", bytes_of("old content"));
    // Mode 0600 differs from the mode expected below, so one carried over from the old file would
    // show.
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
    // The umask belongs to the whole process, so it is put back before the first assertion can
    // leave the test. With 027 a file asked for as 0666 comes out as 0640.
    const mode_t old_mask = ::umask(027);
    const auto ok = write_file(target, bytes_of("new"));
    ::umask(old_mask);
    ASSERT_THAT(ok, IsOk());
    EXPECT_EQ(read_all(target), "new");
    EXPECT_EQ(fs::status(target).permissions(), fs::perms(0640));
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"a.dat"});
}

TEST(WriteFile, AFailureLeavesWhatWasThereAndNoTemporaryFile) {
    TempDir dir;
    fs::create_directories(dir.path() / "folder" / "inside");
    struct Case {
        fs::path target;
        DatError::Kind kind;
        int os_error;
    };
    const Case cases[] = {
        {dir.path() / "folder", DatError::Kind::Io, EISDIR},  // the rename fails
        {dir.path() / "missing" / "a.dat", DatError::Kind::PathError, ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target.string());
        const auto written = write_file(c.target, bytes_of("bytes"));
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error().kind(), c.kind);
        // An Io error holds its IoError directly, a PathError inside its path failure, next to the
        // path; both are compared by their display text.
        const binread::IoError* io =
            c.kind == DatError::Kind::Io ? written.error().io_error() : &written.error().path_failure()->source;
        EXPECT_EQ(io->display(), binread::IoError::from_os(c.os_error).display());
        if (const auto* p = written.error().path_failure()) {
            EXPECT_EQ(p->path, c.target);
        }
        // Neither a temporary file nor the missing folder may have appeared, and the folder used
        // as a target keeps its content.
        EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"folder"});
        EXPECT_EQ(names_in(dir.path() / "folder"), std::set<std::string>{"inside"});
    }
}

}  // namespace
}  // namespace kestrune_dat
