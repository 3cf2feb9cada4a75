// Temporary files for archives built in tests.
#pragma once

#include <kestrune_dat/database.hpp>
#include <kestrune_dat/writer.hpp>

#include "format/block.hpp"
#include "format/header.hpp"
#include "format/node.hpp"

#include <gtest/gtest.h>
#include <test_support/temp_dir.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace kestrune_dat::testing {

using test_support::TempDir;

// Opens an archive made of bytes.
inline kestrune::expected<DatDatabase, DatError> open_bytes(const TempDir& dir, std::span<const std::uint8_t> bytes,
                                                            const std::string& name = "a.dat") {
    return DatDatabase::open(dir.write(name, bytes));
}

inline std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// A file's bytes, as they are on the disk.
inline std::vector<std::uint8_t> read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The names in a folder: what a write left beside its target.
inline std::set<std::string> names_in(const std::filesystem::path& dir) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

inline std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// The framed report of a read error with one context frame.
inline std::string framed_report(const std::string& cause, const std::string& frame, const std::string& location) {
    return "\n \u257a" + repeat("\u2501", 20) + "\u2505 Backtrace \u2505" + repeat("\u2501", 20) + "\u2578\n\n" +
           " 0: \x1b[1m\x1b[1mError: " + cause + "\x1b[22m\n" + std::string(11, ' ') + "\x1b[1m" + frame +
           "\x1b[22m\x1b[22m\n" + "     at " + location + "\n" + "\n \u257a" + repeat("\u2501", 53) + "\u2578\n\n";
}

// "file:line" of the first line of a repository file that contains needle.
inline std::string source_line_of(const std::string& repo_file, std::string_view needle) {
    std::ifstream in(std::string(KESTRUNE_REPO_ROOT) + "/" + repo_file);
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
        if (line.find(needle) != std::string::npos) return repo_file + ":" + std::to_string(n);
    }
    return repo_file + ":?";
}

// A well-formed archive of a few small files.
inline std::vector<std::uint8_t> small_archive(std::uint32_t block_size = 1024) {
    std::vector<WriterFile> files = {
        {0x31000010u, bytes_of("hello"), false, 0, 0, 0},
        {0x31000011u, bytes_of("compressed compressed compressed"), true, 0, 0, 0},
    };
    WriterOptions opt;
    opt.block_size = block_size;
    opt.header = default_header(block_size);
    return *build_archive(files, opt);
}

// Changes an archive image's header fields in place; the image must hold
// the whole header.
template <class Change>
void patch_header(std::vector<std::uint8_t>& bytes, Change&& change) {
    const auto at = bytes.begin() + DatHeader::kOffset;
    DatHeader h = format::decode_header(std::span<const std::uint8_t, DatHeader::kSize>(&*at, DatHeader::kSize));
    change(h);
    const auto encoded = format::encode_header(h);
    std::copy(encoded.begin(), encoded.end(), at);
}

}  // namespace kestrune_dat::testing
