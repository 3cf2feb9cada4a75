// Archives for the tool's suites, built with the library's writer.
#pragma once

#include <kestrune_dat/language_string.hpp>
#include <kestrune_dat/writer.hpp>

#include <gtest/gtest.h>
#include <test_support/temp_dir.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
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

}  // namespace kestrune_dat_tool::testing
