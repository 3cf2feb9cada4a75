// An open archive: its header, its directory and positioned reads of its
// block chains.
#pragma once

#include <kestrune/export.hpp>

#include <binread/read.hpp>
#include <kestrune_dat/bytes.hpp>
#include <kestrune/compat.hpp>
#include <kestrune_dat/error.hpp>
#include <kestrune_dat/file_type.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <unordered_map>
#include <vector>

namespace kestrune_dat {

struct KESTRUNE_API DatHeader {
    static constexpr std::uint64_t kOffset = 320;
    static constexpr std::size_t kSize = 80;
    static constexpr std::uint32_t kMagic = 0x5442;

    std::uint32_t magic = 0;
    std::uint32_t block_size = 0;
    std::uint32_t file_size = 0;
    std::uint32_t dataset = 0;
    std::uint32_t subset = 0;
    std::uint32_t free_head = 0;
    std::uint32_t free_tail = 0;
    std::uint32_t free_count = 0;
    std::uint32_t root_offset = 0;
    std::uint32_t new_lru = 0;
    std::uint32_t old_lru = 0;
    std::uint32_t use_lru = 0;
    std::uint32_t master_map_id = 0;
    std::uint32_t engine_version = 0;
    std::uint32_t game_version = 0;
    std::vector<std::uint8_t> version_string = std::vector<std::uint8_t>(16);  // raw, 16 bytes
    std::uint32_t version_minor = 0;

    // Field by field, each failure framed with the field's name.
    [[nodiscard]] static binread::Result<DatHeader> read_options(binread::Reader& r, binread::Endian e);

    friend bool operator==(const DatHeader&, const DatHeader&) = default;
};

struct KESTRUNE_API DatFileEntry {
    static constexpr std::size_t kSize = 24;

    std::uint32_t bit_flags = 0;  // bit 0: stored compressed
    std::uint32_t id = 0;
    std::uint32_t offset = 0;     // first block of the chain
    std::uint32_t size = 0;       // stored bytes
    std::uint32_t timestamp = 0;
    std::uint32_t version = 0;

    bool is_compressed() const noexcept { return (bit_flags & 1u) != 0; }

    [[nodiscard]] static binread::Result<DatFileEntry> read_options(binread::Reader& r, binread::Endian e);

    friend bool operator==(const DatFileEntry&, const DatFileEntry&) = default;
};

// Directory node layout.
inline constexpr std::size_t kNodeSize = 1716;
inline constexpr std::size_t kNodeBranches = 62;
inline constexpr std::size_t kNodeEntryCountOffset = 248;
inline constexpr std::size_t kNodeEntriesOffset = 252;
inline constexpr std::size_t kNodeMaxEntries = 61;

using DatEntryMap = std::unordered_map<std::uint32_t, DatFileEntry>;

// The directory tree as the walk found it.
struct KESTRUNE_API DirectoryShape {
    std::uint64_t nodes = 0;  // distinct nodes read, the root included; 0 without a root
    std::uint32_t depth = 0;  // nodes on the longest root-to-leaf path
    friend bool operator==(const DirectoryShape&, const DirectoryShape&) = default;
};

// The kind of archive the header describes.
KESTRUNE_API DatArchiveKind archive_kind(const DatHeader& header) noexcept;

// An open archive. Complete once open() returns and never changed afterwards;
// every read is positioned, so one instance may serve many threads at once.
// Movable, not copyable; the file closes with it.
class KESTRUNE_API DatDatabase {
public:
    // Opens the archive, reads its header and its whole directory.
    [[nodiscard]] static kestrune::expected<DatDatabase, DatError> open(const std::filesystem::path& path);
    // Same as open().
    [[nodiscard]] static kestrune::expected<DatDatabase, DatError> new_(const std::filesystem::path& path) {
        return open(path);
    }

    DatDatabase(DatDatabase&& other) noexcept;
    DatDatabase& operator=(DatDatabase&& other) noexcept;
    DatDatabase(const DatDatabase&) = delete;
    DatDatabase& operator=(const DatDatabase&) = delete;
    ~DatDatabase();

    const DatHeader& header() const noexcept { return header_; }
    const DatEntryMap& entries() const noexcept { return entries_; }
    const DirectoryShape& directory_shape() const noexcept { return shape_; }
    // Every identifier, ascending.
    std::vector<std::uint32_t> sorted_ids() const;
    // The entry of an identifier, or nullptr.
    const DatFileEntry* find(std::uint32_t id) const noexcept;
    DatArchiveKind archive_kind() const noexcept { return kestrune_dat::archive_kind(header_); }

    // The file's bytes, expanded when stored compressed.
    [[nodiscard]] kestrune::expected<Bytes, DatError> get_file(std::uint32_t id) const;

    // Exactly length content bytes of the chain whose first block is at offset.
    [[nodiscard]] kestrune::expected<Bytes, DatError> read_file_data(std::uint32_t offset, std::uint32_t length) const;

    // The archive's size when it was opened.
    std::uint64_t file_length() const noexcept { return file_length_; }

private:
    DatDatabase(int fd, DatHeader header, std::uint64_t file_length);

    [[nodiscard]] kestrune::expected<void, DatError> read_directory();
    // Reads one node, appending its entries to found and the offsets of the
    // branches to visit to kids.
    [[nodiscard]] kestrune::expected<void, DatError> read_node(std::uint32_t offset, std::vector<DatFileEntry>& found,
                                                 std::vector<std::uint32_t>& kids) const;
    // Fills buf from absolute offset, continuing short and interrupted reads.
    [[nodiscard]] kestrune::expected<void, binread::IoError> read_exact_at(std::span<std::uint8_t> buf,
                                                             std::uint64_t offset) const;

    int fd_ = -1;
    DatHeader header_;
    DatEntryMap entries_;
    DirectoryShape shape_;
    std::uint64_t file_length_ = 0;
};

}  // namespace kestrune_dat
