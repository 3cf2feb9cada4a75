/*
 * Makes a uniquely named directory under the system's temporary folder, fills it with files on
 * request and deletes the whole tree when the object dies. The constructor and write report
 * failures by throwing, while the cleanup collects error codes and drops them. Text is written
 * through the overload that takes bytes.
 */
#include <test_support/temp_dir.hpp>

#include <stdlib.h>
#include <cerrno>
#include <fstream>
#include <string>
#include <system_error>

namespace test_support {

namespace fs = std::filesystem;

namespace {

// Gives the owner every permission on the folders below, so that
// remove_all can empty them.
void allow_removal(const fs::path& dir) {
    std::error_code ec;
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        // Links are left out, so that permissions outside the tree stay as they are.
        if (it->is_directory(ec) && !it->is_symlink(ec)) allow_removal(it->path());
    }
}

}  // namespace

TempDir::TempDir() {
    // mkdtemp replaces the X's in place, so pattern becomes the real name.
    std::string pattern = (fs::temp_directory_path() / "kestrune-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw fs::filesystem_error("cannot make a temporary directory", pattern,
                                   std::error_code(errno, std::generic_category()));
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    allow_removal(path_);
    fs::remove_all(path_, ec);
}

fs::path TempDir::write(std::string_view name, std::span<const std::uint8_t> bytes) const {
    // An absolute name would replace path_ here.
    const fs::path path = path_ / name;
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so the check below also sees a late write error.
    out.close();
    if (!out) throw fs::filesystem_error("cannot write", path, std::make_error_code(std::errc::io_error));
    return path;
}

fs::path TempDir::write(std::string_view name, std::string_view text) const {
    return write(name, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace test_support
