// A fresh directory for one test, removed with everything in it at the end.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

namespace test_support {

class TempDir {
public:
    // Throws std::filesystem::filesystem_error when no directory can be made.
    TempDir();
    // Removes the directory even where a test took away the owner's permissions.
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

    // Writes a file of these bytes under the directory, making its parent
    // folders; returns its path. Throws when it cannot.
    std::filesystem::path write(std::string_view name, std::span<const std::uint8_t> bytes) const;
    std::filesystem::path write(std::string_view name, std::string_view text) const;

private:
    std::filesystem::path path_;
};

}  // namespace test_support
