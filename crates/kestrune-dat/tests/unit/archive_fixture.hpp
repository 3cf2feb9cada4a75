// Temporary files for archives built in tests.
#pragma once

#include <kestrune_dat/database.hpp>
#include <kestrune_dat/writer.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace kestrune_dat::testing {

// A fresh directory, removed with everything in it at the end of the test.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "kestrune-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

    std::filesystem::path write(const std::string& name, std::span<const std::uint8_t> bytes) const {
        const auto p = path_ / name;
        auto ok = write_file(p, bytes);
        if (!ok) ADD_FAILURE() << ok.error().display();
        return p;
    }

private:
    std::filesystem::path path_;
};

// Opens an archive made of bytes.
inline kestrune::expected<DatDatabase, DatError> open_bytes(const TempDir& dir,
                                                            std::span<const std::uint8_t> bytes,
                                                            const std::string& name = "a.dat") {
    return DatDatabase::open(dir.write(name, bytes));
}

inline std::vector<std::uint8_t> bytes_of(std::string_view s) {
    return {s.begin(), s.end()};
}

}  // namespace kestrune_dat::testing
