// Archives for the tool's suites, built with the library's writer.
#pragma once

#include "cli.hpp"

#include <kestrune_dat/database.hpp>
#include <kestrune_dat/language_string.hpp>
#include <kestrune_dat/writer.hpp>

#include <gtest/gtest.h>
#include <test_support/temp_dir.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune_dat_tool::testing {

namespace fs = std::filesystem;

using test_support::TempDir;

inline std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

inline std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::vector<std::uint8_t> language_string(std::uint32_t id, std::string_view utf8) {
    // The UTF-8 mark selects the encoding.
    std::string data = "\xEF\xBB\xBF";
    data += utf8;
    return kestrune_dat::encode_language_string(id, bytes_of(data));
}

// Six files of four types: raw and compressed, two spanning several blocks,
// two language strings (one with a newline, an escape and a C1 control), in a
// directory of fan-out 2 so that it has more than one level.
inline std::vector<kestrune_dat::WriterFile> sample_files() {
    std::string long_text;
    for (int i = 0; i < 80; ++i) long_text += "block-spanning line " + std::to_string(i) + "\n";
    return {
        {0x01000001, bytes_of("raw bytes of a model"), false, 0, 1600000000, 1},
        {0x01000002, bytes_of(long_text), true, 0, 1600000001, 2},
        {0x0A000003, bytes_of(long_text), false, 0, 1600000002, 3},
        {0x31000010, language_string(0x31000010, "Hello, world"), false, 0, 0, 0},
        {0x31000011, language_string(0x31000011, "two\nlines \x1B[31mred\xC2\x9B caf\xC3\xA9"), true, 0, 7, 9},
        {0xFFFF0001, bytes_of("iteration"), false, 0, 42, 4294967295u},
    };
}

inline kestrune_dat::WriterOptions sample_options() {
    kestrune_dat::WriterOptions o;
    o.block_size = 1024;
    o.fan_out = 2;
    o.header = kestrune_dat::default_header(1024);  // a portal archive
    o.header.subset = 3;
    o.header.master_map_id = 0x12345678;
    o.header.engine_version = 21;
    o.header.game_version = 22;
    o.header.version_string[0] = 'v';
    o.header.version_string[1] = '1';
    o.header.version_minor = 5;
    return o;
}

inline std::vector<std::uint8_t> build(const std::vector<kestrune_dat::WriterFile>& files,
                                       const kestrune_dat::WriterOptions& options = sample_options()) {
    auto image = kestrune_dat::build_archive(files, options);
    if (!image) ADD_FAILURE() << image.error().display();
    return image ? std::move(*image) : std::vector<std::uint8_t>{};
}

inline fs::path write_archive(const TempDir& dir, std::string_view name, std::span<const std::uint8_t> bytes) {
    const fs::path p = dir / name;
    auto ok = kestrune_dat::write_file(p, bytes);
    if (!ok) ADD_FAILURE() << ok.error().display();
    return p;
}

// The command line run in this process.
struct CliRun {
    int status;
    std::string out;
    std::string err;
};

inline CliRun run_cli(const std::vector<std::string>& args, const Console& console = {}) {
    const std::vector<std::string_view> views(args.begin(), args.end());
    std::ostringstream out, err;
    const int status = run(views, out, err, console);
    return {status, out.str(), err.str()};
}

inline std::uint32_t load32(std::span<const std::uint8_t> b, std::size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
inline void store32(std::span<std::uint8_t> b, std::size_t at, std::uint32_t v) {
    for (std::size_t k = 0; k < 4; ++k) b[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
}

// The sample archive with three damaged compressed files, each of which the
// unchecked retrieval would hand out without a word:
//  - 0x31000011 (a compressed language string) declares one byte more than it expands to;
//  - 0xFFFF0001 ("iteration", stored raw) has its compressed flag bit flipped on;
//  - 0x0A000004 (two bytes, stored raw) too, so its payload ends inside the size field.
// The other files (0x01000001, 0x01000002, 0x0A000003, 0x31000010) are whole.
inline std::vector<std::uint8_t> damaged_image() {
    std::vector<kestrune_dat::WriterFile> files = sample_files();
    files.push_back({0x0A000004, bytes_of("ab"), false, 0, 0, 0});
    std::vector<std::uint8_t> image = build(files);
    std::vector<kestrune_dat::DatFileEntry> entries;
    {
        auto db = kestrune_dat::DatDatabase::open_memory(std::span<const std::uint8_t>(image));
        if (!db) {
            ADD_FAILURE() << db.error().display();
            return image;
        }
        for (const std::uint32_t id : {0x31000011u, 0xFFFF0001u, 0x0A000004u}) entries.push_back(*db->find(id));
    }
    // The payload's declared size follows the first block's link.
    store32(image, entries[0].offset + 4, load32(image, entries[0].offset + 4) + 1);
    // An entry in a directory node: flags, identifier, offset, size.
    for (const kestrune_dat::DatFileEntry& e : {entries[1], entries[2]}) {
        std::vector<std::uint8_t> key(16);
        store32(key, 0, e.bit_flags);
        store32(key, 4, e.id);
        store32(key, 8, e.offset);
        store32(key, 12, e.size);
        const auto at = std::search(image.begin(), image.end(), key.begin(), key.end());
        if (at == image.end()) {
            ADD_FAILURE() << "no directory entry for " << e.id;
            continue;
        }
        *at |= 1;
    }
    return image;
}

}  // namespace kestrune_dat_tool::testing
