/// @file
/// Building archives: a complete archive from a list of files, and low-level
/// pieces for laying out deliberately odd shapes. The compressor the writer
/// stores with, compress_lrs(), is in lrs.hpp, which this header includes.
///
/// Archives are built in memory, whole: an archive costs its own size in
/// memory. The free functions keep no state and may run on any number of
/// threads at once; an ArchiveImage is one thread's at a time.
#pragma once

#include <kestrune/export.hpp>

#include <kestrune/compat.hpp>
#include <kestrune_dat/database.hpp>
#include <kestrune_dat/error.hpp>
#include <kestrune_dat/lrs.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace kestrune_dat {

/// One file for build_archive().
struct KESTRUNE_API WriterFile {
    std::uint32_t id = 0;             ///< The file's identifier.
    std::vector<std::uint8_t> bytes;  ///< the file's content, before compression
    bool compress = false;            ///< store compressed and set bit 0 of bit_flags
    std::uint32_t extra_flags = 0;    ///< other bits of bit_flags (bit 0 is ignored)
    std::uint32_t timestamp = 0;      ///< The entry's timestamp, as given.
    std::uint32_t version = 0;        ///< The entry's version, as given.
};

/// A header with the portal magic, dataset 1 and everything else 0.
KESTRUNE_API DatHeader default_header(std::uint32_t block_size);

/// How build_archive() lays an archive out.
struct KESTRUNE_API WriterOptions {
    std::uint32_t block_size = 1024;  ///< Bytes per block, its link included; above 4.
    /// Entries per directory node, 1 to 61.
    std::uint32_t fan_out = 61;
    /// Written as given, except block_size, root_offset and file_size, which
    /// the writer fills in.
    DatHeader header = default_header(1024);
};

/// The bytes of a complete archive holding files (identifiers must be distinct).
///
/// Each file is one chain of consecutive blocks, in the order given; the
/// directory after them is a balanced tree of the entries in ascending
/// identifier order. DatDatabase::open() reads the result back.
/// @return the archive, or:
///   - DuplicateId when two files share an identifier;
///   - Other when the block size is 4 or less, the fan-out is outside 1 to
///     61, or the archive would not fit in 4 GiB.
[[nodiscard]] KESTRUNE_API kestrune::expected<std::vector<std::uint8_t>, DatError> build_archive(
    std::span<const WriterFile> files, const WriterOptions& options);

/// Writes bytes to path, replacing what was there. The bytes are
/// written to a temporary file in the same folder and renamed into place,
/// after they reach the disk: a failure (a full disk, say) leaves whatever was
/// at path untouched and no temporary file behind. The folder is flushed
/// after the rename, so the new name survives a power cut. Failing to create
/// the temporary file is a PathError naming path; a failed write, flush or
/// rename is an Io error (one of the folder's flush leaves the new file in
/// place).
///
/// Threads writing different paths do not interfere; of two writing the
/// same path, the last rename wins and each file is whole.
[[nodiscard]] KESTRUNE_API kestrune::expected<void, DatError> write_file(const std::filesystem::path& path,
                                                                         std::span<const std::uint8_t> bytes);

/// The 80 bytes of a header, little-endian; version_string is cut or
/// zero-padded to 16 bytes.
KESTRUNE_API std::vector<std::uint8_t> encode_header(const DatHeader& header);

/// The 1716 bytes of a directory node. branches beyond 62 and entries beyond
/// 61 are dropped; entry_count defaults to entries.size().
KESTRUNE_API std::vector<std::uint8_t> encode_node(std::span<const std::uint32_t> branches,
                                                   std::span<const DatFileEntry> entries,
                                                   std::optional<std::uint32_t> entry_count = std::nullopt);

/// An archive laid out block by block. Blocks are appended after the header
/// area; nothing is checked, so any shape can be built.
///
/// For tests and tools that need archives no writer would make (chains that
/// loop, shared directory nodes, truncated files):
/// @code
/// kestrune_dat::ArchiveImage image(1024);
/// const std::uint32_t node = image.add_chain(kestrune_dat::encode_node({}, entries));
/// image.header().root_offset = node;
/// std::vector<std::uint8_t> archive = std::move(image).finish();
/// @endcode
class KESTRUNE_API ArchiveImage {
public:
    /// An empty image of blocks of @p block_size bytes, its header
    /// default_header(block_size).
    explicit ArchiveImage(std::uint32_t block_size);

    /// The header finish() writes; change it freely.
    DatHeader& header() noexcept { return header_; }
    /// Bytes per block, the link included.
    std::uint32_t block_size() const noexcept { return block_size_; }
    /// Content bytes per block: block_size() - 4, or 0 for blocks of 4 bytes or fewer.
    std::uint32_t capacity() const noexcept { return block_size_ > 4 ? block_size_ - 4 : 0; }

    /// Appends content as a chain of consecutive blocks, the last link 0, and
    /// returns the first block's offset. Empty content still takes one block.
    /// Without capacity(), the content follows a single 0 link unpadded.
    std::uint32_t add_chain(std::span<const std::uint8_t> content);
    /// Appends one block with the given link and content (cut or zero-padded
    /// to the capacity) and returns its offset.
    std::uint32_t add_block(std::uint32_t link, std::span<const std::uint8_t> content = {});
    /// Offset the next appended block will get.
    std::uint32_t next_offset() const noexcept;
    /// Overwrites a little-endian word anywhere in the image, growing it.
    void put_u32(std::uint64_t offset, std::uint32_t value);

    /// Makes room for this many bytes of image in one allocation.
    void reserve(std::uint64_t bytes);

    ///@{
    /// The image with the header written at 320. file_size is set to the
    /// image's length unless header().file_size was set. The rvalue form
    /// hands over the image instead of copying it.
    std::vector<std::uint8_t> finish() const&;
    std::vector<std::uint8_t> finish() &&;
    ///@}

private:
    std::uint32_t block_size_;
    DatHeader header_;
    std::vector<std::uint8_t> bytes_;
};

}  // namespace kestrune_dat
