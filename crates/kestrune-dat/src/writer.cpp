/*
 * Builds a whole archive in memory and hands it back as bytes. ArchiveImage is a growing buffer
 * whose length doubles as the offset of the next block. build_archive appends one chain per file,
 * sorts the entries by identifier, lays the directory tree out behind the file data and has
 * finish() write the header last, once root offset and size are known. Offsets are 32 bits wide,
 * so room is checked before each file's chain and once before the tree.
 */
#include <kestrune_dat/writer.hpp>

#include <kestrune_dat/lrs.hpp>

#include "file_access.hpp"
#include "format/block.hpp"
#include "format/header.hpp"
#include "format/node.hpp"
#include "layout.hpp"

#include <kestrune/little_endian.hpp>

#include <algorithm>
#include <cstring>
#include <limits>
#include <unordered_set>

namespace kestrune_dat {

DatHeader default_header(std::uint32_t block_size) {
    DatHeader h;
    h.magic = DatHeader::kMagic;
    h.block_size = block_size;
    h.dataset = 1;
    return h;
}

std::vector<std::uint8_t> encode_header(const DatHeader& h) {
    const format::HeaderBytes bytes = format::encode_header(h);
    return {bytes.begin(), bytes.end()};
}

// entry_count overrides the count written into the node, which may then differ from
// entries.size(); without it the two agree.
std::vector<std::uint8_t> encode_node(std::span<const std::uint32_t> branches, std::span<const DatFileEntry> entries,
                                      std::optional<std::uint32_t> entry_count) {
    std::vector<std::uint8_t> node(kNodeSize);
    format::encode_node_into(branches, entries, entry_count.value_or(static_cast<std::uint32_t>(entries.size())),
                             std::span(node).first<kNodeSize>());
    return node;
}

ArchiveImage::ArchiveImage(std::uint32_t block_size) : block_size_(block_size), header_(default_header(block_size)) {
    bytes_.resize(format::BlockGeometry{block_size}.first_block(), 0);
}

std::uint32_t ArchiveImage::next_offset() const noexcept { return static_cast<std::uint32_t>(bytes_.size()); }

// Returns the new block's offset. Content beyond one block's capacity is dropped, so longer
// content must come through add_chain(); a shorter one leaves zeros behind it. The position is
// kept as an offset because the resize may move the buffer.
std::uint32_t ArchiveImage::add_block(std::uint32_t link, std::span<const std::uint8_t> content) {
    const std::uint32_t at = next_offset();
    bytes_.resize(bytes_.size() + format::BlockGeometry{block_size_}.stride(), 0);
    format::write_link(bytes_.data() + at, link);
    const std::size_t n = std::min<std::size_t>(content.size(), capacity());
    if (n != 0) std::memcpy(bytes_.data() + at + format::kLinkSize, content.data(), n);
    return at;
}

std::uint32_t ArchiveImage::add_chain(std::span<const std::uint8_t> content) {
    const std::uint32_t first = next_offset();
    const format::BlockGeometry g{block_size_};
    if (g.capacity() == 0) {
        // Without room in a block, the last block's read runs on past it.
        bytes_.resize(bytes_.size() + format::kLinkSize, 0);
        format::write_link(bytes_.data() + first, format::kChainEnd);
        bytes_.insert(bytes_.end(), content.begin(), content.end());
        return first;
    }
    const std::size_t cap = capacity();
    const std::uint64_t blocks = g.blocks_for(content.size());
    for (std::uint64_t b = 0; b < blocks; ++b) {
        const std::uint32_t here = next_offset();
        // Blocks of a chain lie back to back, which lets gather() fetch them in one run. With a
        // capacity of 252, 600 bytes start their blocks at content offsets 0, 252 and 504, and the
        // third block carries the last 96.
        const std::uint32_t link = b + 1 < blocks ? here + block_size_ : format::kChainEnd;
        const std::size_t from = std::min<std::size_t>(content.size(), static_cast<std::size_t>(b) * cap);
        add_block(link, content.subspan(from));
    }
    return first;
}

// Writing past the end grows the image with zeros, and next_offset() moves with it: a value put at
// 1000 in an image of 900 bytes leaves 1004 as the next offset.
void ArchiveImage::put_u32(std::uint64_t offset, std::uint32_t value) {
    if (bytes_.size() < offset + 4) bytes_.resize(static_cast<std::size_t>(offset + 4), 0);
    kestrune::store_le32(bytes_.data() + offset, value);
}
void ArchiveImage::reserve(std::uint64_t bytes) {
    if (bytes > bytes_.size()) bytes_.reserve(static_cast<std::size_t>(bytes));
}

// Works on a copy, so the image can still be added to afterwards; the overload for expiring images
// gives its buffer away instead.
std::vector<std::uint8_t> ArchiveImage::finish() const& {
    ArchiveImage copy = *this;
    return std::move(copy).finish();
}

std::vector<std::uint8_t> ArchiveImage::finish() && {
    std::vector<std::uint8_t> out = std::move(bytes_);
    if (out.size() < format::kHeaderEnd) out.resize(format::kHeaderEnd, 0);
    DatHeader h = header_;
    // A file_size of 0 asks for the real length; a value the caller set is written as it is.
    if (h.file_size == 0) h.file_size = static_cast<std::uint32_t>(out.size());
    const format::HeaderBytes enc = format::encode_header(h);
    std::copy(enc.begin(), enc.end(), out.begin() + DatHeader::kOffset);
    return out;
}

namespace detail {

// Needs entries in ascending order of identifier. Children are written before their parent, which
// stores their offsets, so the root comes last and its offset is returned. No entries at all still
// give one empty leaf as root.
std::uint32_t lay_out_directory(std::span<const DatFileEntry> sorted, std::uint32_t fan_out,
                                const AddChain& add_chain) {
    // A B-tree: a node's entries separate its children's identifiers.
    const std::size_t n = sorted.size();
    if (n <= fan_out) return add_chain(encode_node({}, sorted));
    // Capping m at (n - 1) / 2 leaves every child at least one entry. With n = 10 and a fan-out of
    // 4, m is 4, the children take 2, 1, 1, 1 and 1 entries, and the separators are entries 2, 4,
    // 6 and 8. Only n = 2 with a fan-out of 1 leaves a child empty, and its branch is 0.
    const std::size_t m = std::min<std::size_t>(fan_out, std::max<std::size_t>(1, (n - 1) / 2));
    const std::size_t groups = m + 1;
    const std::size_t rest = n - m;
    std::vector<std::uint32_t> branches;
    std::vector<DatFileEntry> separators;
    std::size_t at = 0;
    for (std::size_t g = 0; g < groups; ++g) {
        const std::size_t size = rest / groups + (g < rest % groups ? 1 : 0);
        branches.push_back(size == 0 ? 0 : lay_out_directory(sorted.subspan(at, size), fan_out, add_chain));
        at += size;
        if (g + 1 < groups) separators.push_back(sorted[at++]);
    }
    return add_chain(encode_node(branches, separators));
}

}  // namespace detail

kestrune::expected<std::vector<std::uint8_t>, DatError> build_archive(std::span<const WriterFile> files,
                                                                      const WriterOptions& options) {
    if (options.block_size <= 4) {
        return kestrune::unexpected(DatError::other("block size must be larger than 4"));
    }
    if (options.fan_out < 1 || options.fan_out > kNodeMaxEntries) {
        return kestrune::unexpected(DatError::other("fan-out must be 1 to 61"));
    }
    std::unordered_set<std::uint32_t> seen;
    for (const WriterFile& f : files) {
        if (!seen.insert(f.id).second) return kestrune::unexpected(DatError::duplicate_id(f.id));
    }

    ArchiveImage image(options.block_size);
    const format::BlockGeometry g{options.block_size};
    // The sum is done in 64 bits, so it cannot wrap before it is compared with the 32-bit limit.
    auto fits = [&](std::uint64_t content) {
        const std::uint64_t blocks = g.blocks_for(content);
        return image.next_offset() + blocks * options.block_size <= std::numeric_limits<std::uint32_t>::max();
    };

    // The whole image in one allocation, so it is never copied while it
    // grows: chains of the raw sizes (compressed ones rarely grow) and a node
    // per entry, the most a tree can take. Room never written costs no memory.
    {
        std::uint64_t total = image.next_offset();
        for (const WriterFile& f : files) {
            // Room for the size field, a flag byte for every eight literals and one to spare: 80
            // literals take 4 + 10 + 80 = 94 bytes, the estimate is 95.
            const std::uint64_t stored = f.compress ? f.bytes.size() + f.bytes.size() / 8 + 5 : f.bytes.size();
            total += g.blocks_for(stored) * options.block_size;
        }
        total += (files.size() + 1) * g.blocks_for(kNodeSize) * options.block_size;
        image.reserve(std::min<std::uint64_t>(total, std::numeric_limits<std::uint32_t>::max()));
    }

    std::vector<DatFileEntry> entries;
    entries.reserve(files.size());
    for (const WriterFile& f : files) {
        std::vector<std::uint8_t> compressed;
        std::span<const std::uint8_t> stored = f.bytes;
        if (f.compress) {
            compressed = compress_lrs(f.bytes);
            stored = compressed;
        }
        if (!fits(stored.size())) return kestrune::unexpected(DatError::other("archive exceeds 4 GiB"));
        DatFileEntry e;
        // Bit 0 records compression alone; the caller's bit 0 is discarded, so extra_flags of 7 on
        // an uncompressed file become 6.
        e.bit_flags = (f.extra_flags & ~1u) | (f.compress ? 1u : 0u);
        e.id = f.id;
        e.offset = image.add_chain(stored);
        // The stored length, after compression, since that is what the reader gathers from the
        // chain.
        e.size = static_cast<std::uint32_t>(stored.size());
        e.timestamp = f.timestamp;
        e.version = f.version;
        entries.push_back(e);
    }
    // File data stays in input order; each entry carries its own offset, so only the directory is
    // sorted.
    std::sort(entries.begin(), entries.end(), [](const DatFileEntry& a, const DatFileEntry& b) { return a.id < b.id; });

    // Each node needs at most one block per entry it holds, plus one.
    const std::uint64_t node_blocks = g.blocks_for(kNodeSize);
    if (image.next_offset() + (entries.size() + 1) * node_blocks * options.block_size >
        std::numeric_limits<std::uint32_t>::max()) {
        return kestrune::unexpected(DatError::other("archive exceeds 4 GiB"));
    }
    const std::uint32_t root = detail::lay_out_directory(
        entries, options.fan_out, [&](std::span<const std::uint8_t> node) { return image.add_chain(node); });

    DatHeader& h = image.header();
    // The caller's header is taken whole first, so the three fields set next win over what it
    // held. The zero size makes finish() fill in the length.
    h = options.header;
    h.block_size = options.block_size;
    h.root_offset = root;
    h.file_size = 0;
    return std::move(image).finish();
}

kestrune::expected<void, DatError> write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    auto written = detail::write_file_atomically(path, bytes);
    if (written) return {};
    detail::WriteFailure& failure = written.error();
    if (failure.creating) return kestrune::unexpected(DatError::path_error(path, std::move(failure.error)));
    return kestrune::unexpected(DatError(std::move(failure.error)));
}

}  // namespace kestrune_dat
