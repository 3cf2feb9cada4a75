// Building archives: a complete archive from a list of files, a compressor
// whose output decompress_lrs expands back exactly, and low-level pieces for
// laying out deliberately odd shapes.
#pragma once

#include <kestrune/export.hpp>

#include <kestrune/compat.hpp>
#include <kestrune_dat/database.hpp>
#include <kestrune_dat/error.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace kestrune_dat {

// Greedy matching in a 4095-byte window, lengths 2 to 17. The output starts
// with the input's length as the declared size.
KESTRUNE_API std::vector<std::uint8_t> compress_lrs(std::span<const std::uint8_t> raw);

struct KESTRUNE_API WriterFile {
    std::uint32_t id = 0;
    std::vector<std::uint8_t> bytes;  // the file's content, before compression
    bool compress = false;            // store compressed and set bit 0 of bit_flags
    std::uint32_t extra_flags = 0;    // other bits of bit_flags (bit 0 is ignored)
    std::uint32_t timestamp = 0;
    std::uint32_t version = 0;
};

// A header with the portal magic, dataset 1 and everything else 0.
KESTRUNE_API DatHeader default_header(std::uint32_t block_size);

struct KESTRUNE_API WriterOptions {
    std::uint32_t block_size = 1024;
    // Entries per directory node, 1 to 61.
    std::uint32_t fan_out = 61;
    // Written as given, except block_size, root_offset and file_size, which
    // the writer fills in.
    DatHeader header = default_header(1024);
};

// The bytes of a complete archive holding files (identifiers must be distinct).
[[nodiscard]] KESTRUNE_API kestrune::expected<std::vector<std::uint8_t>, DatError> build_archive(std::span<const WriterFile> files,
                                                                      const WriterOptions& options);

// Writes bytes to path, replacing what was there. The bytes are
// written to a temporary file in the same folder and renamed into place,
// after they reach the disk: a failure (a full disk, say) leaves whatever was
// at path untouched and no temporary file behind. Failing to create the
// temporary file is a PathError naming path; a failed write, flush or rename
// is an Io error.
[[nodiscard]] KESTRUNE_API kestrune::expected<void, DatError> write_file(const std::filesystem::path& path,
                                              std::span<const std::uint8_t> bytes);

// The 80 bytes of a header.
KESTRUNE_API std::vector<std::uint8_t> encode_header(const DatHeader& header);

// The 1716 bytes of a directory node. branches beyond 62 and entries beyond
// 61 are dropped; entry_count defaults to entries.size().
KESTRUNE_API std::vector<std::uint8_t> encode_node(std::span<const std::uint32_t> branches,
                                      std::span<const DatFileEntry> entries,
                                      std::optional<std::uint32_t> entry_count = std::nullopt);

// An archive laid out block by block. Blocks are appended after the header
// area; nothing is checked, so any shape can be built.
class KESTRUNE_API ArchiveImage {
public:
    explicit ArchiveImage(std::uint32_t block_size);

    DatHeader& header() noexcept { return header_; }
    std::uint32_t block_size() const noexcept { return block_size_; }
    std::uint32_t capacity() const noexcept { return block_size_ > 4 ? block_size_ - 4 : 0; }

    // Appends content as a chain of consecutive blocks, the last link 0, and
    // returns the first block's offset. Empty content still takes one block.
    std::uint32_t add_chain(std::span<const std::uint8_t> content);
    // Appends one block with the given link and content (cut or zero-padded
    // to the capacity) and returns its offset.
    std::uint32_t add_block(std::uint32_t link, std::span<const std::uint8_t> content = {});
    // Offset the next appended block will get.
    std::uint32_t next_offset() const noexcept;
    // Overwrites a little-endian word anywhere in the image, growing it.
    void put_u32(std::uint64_t offset, std::uint32_t value);

    // Makes room for this many bytes of image in one allocation.
    void reserve(std::uint64_t bytes);

    // The image with the header written at 320. file_size is set to the
    // image's length unless header().file_size was set. The rvalue form
    // hands over the image instead of copying it.
    std::vector<std::uint8_t> finish() const&;
    std::vector<std::uint8_t> finish() &&;

private:
    std::uint32_t block_size_;
    DatHeader header_;
    std::vector<std::uint8_t> bytes_;
};

}  // namespace kestrune_dat
