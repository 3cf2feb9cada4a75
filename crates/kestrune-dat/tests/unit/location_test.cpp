#include "archive_fixture.hpp"

#include <kestrune_dat/location.hpp>

#include <cstdlib>
#include <optional>

namespace kestrune_dat {
namespace {

using testing::TempDir;

// Sets KESTRUNE_PORTAL_DAT for one test and puts back what was there.
class EnvGuard {
public:
    explicit EnvGuard(const char* value) {
        if (const char* old = std::getenv(kName)) old_ = old;
        if (value) {
            ::setenv(kName, value, 1);
        } else {
            ::unsetenv(kName);
        }
    }
    ~EnvGuard() {
        if (old_) {
            ::setenv(kName, old_->c_str(), 1);
        } else {
            ::unsetenv(kName);
        }
    }

private:
    static constexpr const char* kName = "KESTRUNE_PORTAL_DAT";
    std::optional<std::string> old_;
};

// What the second candidate yields on this machine.
std::optional<std::filesystem::path> beside_the_library() {
    const auto p = library_build_dir() / "../../dats/portal.dat";
    std::error_code ec;
    if (std::filesystem::exists(p, ec)) return p;
    return std::nullopt;
}

TEST(Location, LibraryDirectoryIsAbsoluteAndFixed) {
    EXPECT_TRUE(library_build_dir().is_absolute());
    EXPECT_EQ(library_build_dir().filename(), "kestrune-dat");
    // The fallback is the repository's dats/ folder, not one inside a build tree.
    EXPECT_EQ(std::filesystem::weakly_canonical(library_build_dir() / "../../dats"),
              std::filesystem::weakly_canonical(std::filesystem::path(KESTRUNE_REPO_ROOT) / "dats"));
}

TEST(Location, EnvironmentCandidates) {
    TempDir dir;
    const auto file = dir.write("portal.dat", testing::bytes_of("x"));
    std::filesystem::create_symlink(dir.path() / "nothing", dir.path() / "dangling");
    const std::string file_text = file.string();
    const std::string dir_text = dir.path().string();
    const std::string dangling = (dir.path() / "dangling").string();
    const std::string missing = (dir.path() / "missing.dat").string();
    const struct {
        const char* value;
        std::optional<std::filesystem::path> expected;
    } cases[] = {
        {file_text.c_str(), file},       // taken exactly as given
        {dir_text.c_str(), dir.path()},  // a directory counts as existing
        {"", beside_the_library()},      // the empty path names nothing
        {missing.c_str(), beside_the_library()},
        {dangling.c_str(), beside_the_library()},  // links are followed
        {"/tmp/\xff\xfe-not-unicode", beside_the_library()},
        {nullptr, beside_the_library()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        EnvGuard env(c.value);
        EXPECT_EQ(get_portal_dat_path(), c.expected);
    }
}

TEST(Location, RelativeValueIsKeptRelative) {
    TempDir dir;
    dir.write("rel.dat", testing::bytes_of("x"));
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    {
        EnvGuard env("rel.dat");
        EXPECT_EQ(get_portal_dat_path(), std::filesystem::path("rel.dat"));
    }
    {
        // dats/portal.dat in the working directory is no candidate.
        std::filesystem::create_directory("dats");
        dir.write("dats/portal.dat", testing::bytes_of("x"));
        EnvGuard env(nullptr);
        EXPECT_EQ(get_portal_dat_path(), beside_the_library());
    }
    std::filesystem::current_path(cwd);
}

}  // namespace
}  // namespace kestrune_dat
