// The archive's default location: the environment variable first, then the
// archive beside the package's source directory, which the build fixes. Not
// part of the installed library: only programs built in this tree link it.

#include <kestrune_dat/location.hpp>

#include <kestrune/text.hpp>

#include <sys/stat.h>

#include <cstdlib>

#ifndef KESTRUNE_DAT_PACKAGE_DIR
#error "KESTRUNE_DAT_PACKAGE_DIR must name the package directory"
#endif

namespace kestrune_dat {

namespace {

// Exists: a metadata query that follows links succeeds.
bool path_exists(const std::filesystem::path& path) noexcept {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

const std::filesystem::path& library_build_dir() {
    static const std::filesystem::path dir(KESTRUNE_DAT_PACKAGE_DIR);
    return dir;
}

std::optional<std::filesystem::path> get_portal_dat_path() {
    if (const char* env = std::getenv("KESTRUNE_PORTAL_DAT"); env != nullptr && kestrune::utf8_valid(env)) {
        std::filesystem::path p(env);
        if (!p.empty() && path_exists(p)) return p;
    }
    std::filesystem::path beside = library_build_dir() / "../../";
    beside /= "dats/portal.dat";
    if (path_exists(beside)) return beside;
    return std::nullopt;
}

}  // namespace kestrune_dat
