// Synthetic portal archives: a deterministic mix of files shaped like a
// retail portal archive, for demos, end-to-end runs and benchmarks.
#pragma once

#include <kestrune/compat.hpp>
#include <kestrune_dat/writer.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestrune_dat_tool {

struct SynthOptions {
    std::uint64_t seed = 1;
    std::uint32_t files = 2000;                // every file, language strings included
    std::uint32_t language_strings = 200;      // 0x31000010 is always one of them
    std::optional<std::uint64_t> target_size;  // approximate archive size in bytes
    double compressed_share = 0.25;            // 0 stores everything raw
    std::uint32_t block_size = 1024;
    std::uint32_t fan_out = 61;  // entries per directory node
};

inline constexpr std::uint32_t kMaxFiles = 5'000'000;
inline constexpr std::uint64_t kMaxArchiveSize = 0xF000'0000;  // offsets are 32-bit
inline constexpr std::uint32_t kMinBlockSize = 64;
inline constexpr std::uint32_t kMaxBlockSize = 1u << 20;

inline constexpr std::uint32_t kKnownId = 0x31000010;
inline constexpr std::string_view kKnownPrefix = "Sho men's names have the surname first";
inline constexpr std::string_view kKnownSuffix = "Shui Chon-Po.";

struct SynthSummary {
    std::uint32_t files = 0;
    std::uint32_t compressed = 0;
    std::uint32_t language_strings = 0;
    std::uint64_t total_chars = 0;  // Unicode scalar values over all language strings
    std::uint64_t archive_bytes = 0;
};

struct SynthContent {
    std::vector<kestrune_dat::WriterFile> files;
    SynthSummary summary;  // archive_bytes still 0
};

// Checks option values and their combination; the message says what is wrong.
kestrune::expected<void, std::string> validate(const SynthOptions& options);

// The files of the archive, in ascending identifier order. Same options, same files.
kestrune::expected<SynthContent, std::string> generate(const SynthOptions& options);

// Generates, builds and writes the archive at path.
kestrune::expected<SynthSummary, std::string> synthesize(const SynthOptions& options,
                                                         const std::filesystem::path& path);

}  // namespace kestrune_dat_tool
