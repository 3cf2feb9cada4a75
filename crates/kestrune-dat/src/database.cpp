#include <kestrune_dat/database.hpp>
#include <kestrune_dat/lrs.hpp>

#include "file_access.hpp"
#include "flat_u32_map.hpp"
#include "format/block.hpp"
#include "format/header.hpp"
#include "format/node.hpp"
#include "lrs_into.hpp"

#include <kestrune/hex_id.hpp>
#include <kestrune/little_endian.hpp>
#include <kestrune/text.hpp>
#include <text_encoding/text.hpp>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>

// What opening and reading cost. Archives come from anywhere, and a file of
// a few KiB can claim gigabytes (a sparse file's apparent length, a length
// field, a declared size, an entry count, a directory that shares subtrees),
// so cost is bounded by what the archive really holds:
// - time: proportional to the distinct directory nodes read, the distinct
//   blocks each chain reads and the bytes delivered, with small constants
//   (a chain of small blocks that jumps about is read through pages, not
//   one system call a block);
// - memory: the directory's entries and an index of its distinct nodes, and
//   per gathering the bytes delivered so far, an index of its blocks once its
//   links turn back, and at most PageCache's pages;
// - never a length field, a declared size, a count or the file's length: a
//   chain may not come back into a block it has read (that ends every loop,
//   those of blocks without content included); a node reached again is not
//   read again; the result buffer grows with what the chain delivers.
// Recursion over file data is replaced by explicit stacks, and a gathering
// keeps its buffers small on the thread's stack.
//
// An archive opened from memory goes through the same code: the positioned
// reads of file_access.hpp copy from the buffer instead (whose length stands
// for the file's), and the page cache steps aside.

namespace kestrune_dat {

namespace {

using binread::Endian;
using binread::IoError;
using binread::Reader;
using binread::Record;
using detail::NativeFile;
using detail::ReadSource;

static_assert(std::is_same_v<NativeFile, int>, "DatDatabase keeps its file as the system's int descriptor");

// Blocks taken by one read of a run of consecutive blocks.
constexpr std::size_t kRunBlocks = 256;
// What a run read brings beyond the content it delivers: one link a block.
constexpr std::size_t kRunLinkRoom = 4 * kRunBlocks;
// What a gathering allocates before the chain has delivered anything.
constexpr std::size_t kFirstAllocation = std::size_t{16} << 20;
// Chains of blocks below this size may be read through pages (PageCache):
// after kCallsBeforePaging vectored reads, when those delivered fewer than
// kPagedBelow bytes a call.
constexpr std::uint32_t kSmallBlock = 512;
constexpr std::uint64_t kCallsBeforePaging = 16;
constexpr std::uint64_t kPagedBelow = 1024;

// The blocks a chain has read, to stop one that comes back into any of them:
// it would hand out the same bytes again, or, where blocks hold no content,
// follow its links for ever. Links that only move forward cannot come back,
// so while they do only runs of consecutive blocks are kept; once a link
// points at or before the end of the furthest block read, every block's
// start goes into a hash table keyed by start / width, with width the block
// size rounded up to a power of two: a block that overlaps an earlier one
// finds it under its own key or a neighbouring one. Lookups are three short
// probes and memory stays at a few bytes a block read.
class ChainBlocks {
public:
    // size must be above 0.
    ChainBlocks(std::uint32_t first, std::uint32_t size)
        : size_(size), shift_(static_cast<unsigned>(std::bit_width(size - 1))), run_start_(first) {}
    ~ChainBlocks() {
        // Fresh memory costs a page fault a page, which dwarfs the lookups
        // on a long chain; a moderate table is kept for the thread's next one.
        keep(std::move(slots_));
    }
    ChainBlocks(const ChainBlocks&) = delete;
    ChainBlocks& operator=(const ChainBlocks&) = delete;

    // Takes the next block of the chain; false when it overlaps one read before.
    bool enter(std::uint32_t block) {
        if (slots_.empty()) {
            const std::uint64_t frontier = run_start_ + std::uint64_t{run_blocks_} * size_;
            if (block >= frontier) {
                if (block == frontier) {
                    ++run_blocks_;
                } else {
                    runs_.push_back({run_start_, run_blocks_});
                    run_start_ = block;
                    run_blocks_ = 1;
                }
                return true;
            }
            runs_.push_back({run_start_, run_blocks_});
            grow();
            for (const auto& [start, count] : runs_) {
                for (std::uint64_t k = 0; k < count; ++k) add(static_cast<std::uint32_t>(start + k * size_));
            }
            runs_ = {};
        }
        const std::uint64_t key = std::uint64_t{block} >> shift_;
        for (std::uint64_t near = key == 0 ? 0 : key - 1; near <= key + 1; ++near) {
            for (std::size_t i = slot_of(near); slots_[i] != kEmpty; i = (i + 1) & (slots_.size() - 1)) {
                const std::uint32_t start = slots_[i];
                if (std::uint64_t{start} >> shift_ == near && (block > start ? block - start : start - block) < size_)
                    return false;
            }
        }
        if (top_block_ && 0xFFFFFFFFu - block < size_) return false;
        add(block);
        return true;
    }

private:
    static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;             // a block starting there is kept in top_block_
    static constexpr std::size_t kKeptSlots = std::size_t{1} << 20;  // 4 MiB

    std::size_t slot_of(std::uint64_t key) const noexcept {
        return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> (64 - bits_));
    }
    void add(std::uint32_t block) {
        if (block == kEmpty) {
            top_block_ = true;
            return;
        }
        if (4 * (used_ + 1) > 3 * slots_.size()) grow();
        std::size_t i = slot_of(std::uint64_t{block} >> shift_);
        while (slots_[i] != kEmpty) i = (i + 1) & (slots_.size() - 1);
        slots_[i] = block;
        ++used_;
    }
    static std::vector<std::uint32_t>& spare() {
        thread_local std::vector<std::uint32_t> kept;
        return kept;
    }
    void grow() {
        std::vector<std::uint32_t> old = std::move(slots_);
        bits_ = old.empty() ? 6 : bits_ + 1;
        const std::size_t n = std::size_t{1} << bits_;
        std::vector<std::uint32_t>& kept = spare();
        if (kept.capacity() >= n) std::swap(slots_, kept);
        slots_.assign(n, kEmpty);
        used_ = 0;
        for (const std::uint32_t start : old) {
            if (start != kEmpty) add(start);
        }
        keep(std::move(old));
    }
    static void keep(std::vector<std::uint32_t>&& table) {
        std::vector<std::uint32_t>& kept = spare();
        if (table.capacity() <= kKeptSlots && table.capacity() > kept.capacity()) kept = std::move(table);
    }

    std::uint32_t size_;
    unsigned shift_;  // log2 of the width
    std::uint32_t run_start_;
    std::uint32_t run_blocks_ = 1;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> runs_;  // earlier runs: start, blocks
    std::vector<std::uint32_t> slots_;                           // empty until a link looks back
    unsigned bits_ = 0;
    std::size_t used_ = 0;
    bool top_block_ = false;
};

// Blocks too small to be worth a system call each are read through pages
// that one gathering keeps: a chain of tiny blocks that jumps about reads
// each page of the file once instead of making two calls a block. The pages
// are direct mapped, so memory is bounded whatever the chain does. Memory
// needs no pages: its reads copy straight from the buffer.
class PageCache {
public:
    static constexpr std::size_t kPageSize = 4096;
    static constexpr std::size_t kSlots = 512;  // 2 MiB at most

    explicit PageCache(ReadSource source) : source_(source) {}

    // Fills out from absolute offset; the end of the source is an error.
    kestrune::expected<void, IoError> read(std::span<std::uint8_t> out, std::uint64_t offset) {
        if (source_.in_memory()) return detail::read_exact_at(source_, out, offset);
        while (!out.empty()) {
            const std::uint64_t page = offset / kPageSize;
            const std::size_t in = static_cast<std::size_t>(offset % kPageSize);
            if (slots_.empty()) slots_.resize(kSlots);
            Slot& slot = slots_[page % kSlots];
            if (slot.page != page + 1) {
                if (auto r = fill(slot, page); !r) return r;
            }
            if (in >= slot.valid) return kestrune::unexpected(IoError::fill_buffer_eof());
            const std::size_t n = std::min(out.size(), slot.valid - in);
            std::memcpy(out.data(), slot.bytes.get() + in, n);
            out = out.subspan(n);
            offset += n;
        }
        return {};
    }

private:
    struct Slot {
        std::uint64_t page = 0;  // page number + 1; 0 while empty
        std::size_t valid = 0;   // bytes before the end of the file
        std::unique_ptr<std::uint8_t[]> bytes;
    };

    kestrune::expected<void, IoError> fill(Slot& slot, std::uint64_t page) {
        if (!slot.bytes) slot.bytes = std::make_unique_for_overwrite<std::uint8_t[]>(kPageSize);
        slot.page = 0;
        auto got = detail::read_up_to_at(source_, std::span(slot.bytes.get(), kPageSize), page * kPageSize);
        if (!got) return kestrune::unexpected(std::move(got).error());
        slot.page = page + 1;
        slot.valid = *got;
        return {};
    }

    ReadSource source_;
    std::vector<Slot> slots_;
};

}  // namespace

const DatFileEntry& DatEntryMap::at(std::uint32_t id) const {
    const DatFileEntry* e = get(id);
    if (e == nullptr) throw std::out_of_range("DatEntryMap::at: no entry for " + kestrune::hex_id(id));
    return *e;
}

std::size_t DatEntryMap::probe(std::uint32_t id) const noexcept {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = slot_of(id);
    while (slots_[i].pos != kFree && slots_[i].key != id) i = (i + 1) & mask;
    return i;
}

void DatEntryMap::rehash(std::size_t slots) {
    slots_.assign(slots, Slot{});
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(slots));
    for (std::size_t k = 0; k < items_.size(); ++k) {
        slots_[probe(items_[k].first)] = Slot{items_[k].first, static_cast<std::uint32_t>(k)};
    }
}

void DatEntryMap::reserve(std::size_t n) {
    // At most half the slots in use keeps probes short, hits and misses alike.
    const std::size_t want = std::bit_ceil(std::max<std::size_t>(2 * n, 16));
    if (want > slots_.size()) rehash(want);
    items_.reserve(n);
}

std::pair<DatEntryMap::const_iterator, bool> DatEntryMap::try_emplace(std::uint32_t id, const DatFileEntry& entry) {
    // kFree marks an empty slot, so it is never a position.
    if (items_.size() >= kFree) throw std::length_error("DatEntryMap: too many entries");
    if (2 * (items_.size() + 1) > slots_.size()) reserve(std::max<std::size_t>(items_.size() + 1, 2 * items_.size()));
    Slot& slot = slots_[probe(id)];
    if (slot.pos != kFree) return {items_.begin() + slot.pos, false};
    slot = Slot{id, static_cast<std::uint32_t>(items_.size())};
    items_.emplace_back(id, entry);
    return {items_.end() - 1, true};
}

std::pair<DatEntryMap::const_iterator, bool> DatEntryMap::insert_or_assign(std::uint32_t id,
                                                                           const DatFileEntry& entry) {
    auto [it, fresh] = try_emplace(id, entry);
    if (!fresh) items_[static_cast<std::size_t>(it - items_.begin())].second = entry;
    return {it, fresh};
}

void DatEntryMap::clear() noexcept {
    items_ = {};
    slots_ = {};
    shift_ = 64;
}

bool operator==(const DatEntryMap& a, const DatEntryMap& b) noexcept {
    if (a.size() != b.size()) return false;
    for (const auto& [id, entry] : a) {
        const DatFileEntry* other = b.get(id);
        if (other == nullptr || !(*other == entry)) return false;
    }
    return true;
}

void DatEntryMap::adopt(std::vector<value_type>&& items) {
    clear();
    if (items.size() >= kFree) throw std::length_error("DatEntryMap: too many entries");
    items_ = std::move(items);
    const std::size_t n = items_.size();
    slots_.assign(std::bit_ceil(std::max<std::size_t>(2 * n, 16)), Slot{});
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(slots_.size()));
    // A repeated identifier's slot moves on to its later position.
    bool repeats = false;
    for (std::size_t k = 0; k < n; ++k) {
        Slot& slot = slots_[probe(items_[k].first)];
        repeats |= slot.pos != kFree;
        slot = Slot{items_[k].first, static_cast<std::uint32_t>(k)};
    }
    if (!repeats) return;
    // The earlier copies are dropped, the survivors keeping their order.
    std::size_t kept = 0;
    for (std::size_t k = 0; k < n; ++k) {
        Slot& slot = slots_[probe(items_[k].first)];
        if (slot.pos != k) continue;
        slot.pos = static_cast<std::uint32_t>(kept);
        if (kept != k) items_[kept] = items_[k];
        ++kept;
    }
    items_.resize(kept);
}

void DatEntryMap::reverse() noexcept {
    std::reverse(items_.begin(), items_.end());
    const auto last = static_cast<std::uint32_t>(items_.size() - 1);
    for (Slot& slot : slots_) {
        if (slot.pos != kFree) slot.pos = last - slot.pos;
    }
}

DatArchiveKind archive_kind(const DatHeader& h) noexcept {
    if (h.magic != DatHeader::kMagic) return DatArchiveKind::Unrecognised;
    if (h.block_size == 256) return h.dataset == 2 ? DatArchiveKind::Cell : DatArchiveKind::Other;
    if (h.block_size == 1024) return h.dataset == 1 ? DatArchiveKind::Portal : DatArchiveKind::Other;
    return DatArchiveKind::Other;
}

std::optional<std::string> archive_signature_problem(std::span<const std::uint8_t> head, std::uint64_t length) {
    if (length < format::kHeaderEnd || head.size() < format::kHeaderEnd) {
        return "too short for a header (" + std::to_string(length) + " bytes)";
    }
    const std::uint32_t magic = format::header_magic(head);
    if (magic == DatHeader::kMagic) return std::nullopt;
    return "header magic " + kestrune::hex_id(magic) + ", expected " + kestrune::hex_id(DatHeader::kMagic);
}

kestrune::expected<void, DatError> check_archive_signature(const std::filesystem::path& path) {
    const auto refuse = [&](const std::string& reason) {
        return kestrune::unexpected(DatError::invalid_magic(
            kestrune::escape_for_terminal(text_encoding::utf8_lossy(path.native())) + " is not an archive: " + reason));
    };
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (!ec && std::filesystem::is_directory(status)) return refuse("a directory");
    if (!ec && !std::filesystem::is_regular_file(status) && !std::filesystem::is_block_file(status)) {
        return refuse("not a regular file");
    }
    auto file = detail::open_for_reading(path);
    if (!file) return kestrune::unexpected(DatError::path_error(path, std::move(file).error()));
    std::array<std::uint8_t, format::kHeaderEnd> head{};
    auto length = detail::file_length(*file);
    auto got = length ? detail::read_up_to_at(ReadSource{*file, {}}, head, 0)
                      : kestrune::expected<std::size_t, binread::IoError>(kestrune::unexpected(length.error()));
    detail::close_file(*file);
    if (!got) return kestrune::unexpected(DatError(std::move(got).error()));
    if (auto problem = archive_signature_problem(std::span(head).first(*got), *length)) return refuse(*problem);
    return {};
}

DatDatabase::DatDatabase(int fd, DatHeader header, std::uint64_t file_length)
    : fd_(fd), header_(std::move(header)), file_length_(file_length) {}

// owned_'s buffer moves with it, so memory_ stays valid in the new owner.
DatDatabase::DatDatabase(DatDatabase&& other) noexcept
    : fd_(std::exchange(other.fd_, detail::kNoFile)),
      memory_(std::exchange(other.memory_, {})),
      owned_(std::move(other.owned_)),
      mapping_(std::exchange(other.mapping_, {})),
      lock_fd_(std::exchange(other.lock_fd_, detail::kNoFile)),
      header_(std::move(other.header_)),
      entries_(std::move(other.entries_)),
      shape_(other.shape_),
      file_length_(other.file_length_) {}

DatDatabase& DatDatabase::operator=(DatDatabase&& other) noexcept {
    if (this != &other) {
        detail::close_file(fd_);
        detail::unmap(mapping_);
        detail::close_file(lock_fd_);
        fd_ = std::exchange(other.fd_, detail::kNoFile);
        lock_fd_ = std::exchange(other.lock_fd_, detail::kNoFile);
        memory_ = std::exchange(other.memory_, {});
        owned_ = std::move(other.owned_);
        mapping_ = std::exchange(other.mapping_, {});
        header_ = std::move(other.header_);
        entries_ = std::move(other.entries_);
        shape_ = other.shape_;
        file_length_ = other.file_length_;
    }
    return *this;
}

DatDatabase::~DatDatabase() {
    detail::close_file(fd_);
    detail::unmap(mapping_);
    detail::close_file(lock_fd_);
}

namespace {

// The header reader over file_access's positioned reads, so that opening makes
// no system call of its own; errors come out as a file reader's would.
class SourceReader final : public binread::Reader {
public:
    explicit SourceReader(ReadSource source) : source_(source) {}
    kestrune::expected<std::size_t, binread::IoError> read_some(std::span<std::uint8_t> buf) override {
        auto got = detail::read_up_to_at(source_, buf, position_);
        if (got) position_ += *got;
        return got;
    }
    kestrune::expected<std::uint64_t, binread::IoError> seek(std::uint64_t position) override {
        if (auto ok = detail::check_position(source_, position); !ok) return kestrune::unexpected(ok.error());
        position_ = position;
        return position_;
    }
    kestrune::expected<std::uint64_t, binread::IoError> stream_position() override { return position_; }

private:
    ReadSource source_;
    std::uint64_t position_ = 0;
};

}  // namespace

kestrune::expected<DatDatabase, DatError> DatDatabase::open(const std::filesystem::path& path) {
    return open_file(path, true);
}

kestrune::expected<DatDatabase, DatError> DatDatabase::open_file(const std::filesystem::path& path, bool reader_lock) {
    auto file = detail::open_for_reading(path);
    if (!file) return kestrune::unexpected(DatError::path_error(path, std::move(file).error()));
    // Owns the file from here on, so every early return closes it.
    DatDatabase db(*file, DatHeader{}, 0);
    if (reader_lock) {
        // Before the header: an editor that opens after this point sees the
        // lock and leaves every block of the state read below alone.
        if (auto locked = detail::lock_byte(*file, detail::kReaderLockByte, detail::LockKind::Shared, false);
            !locked && !detail::locks_unsupported(locked.error())) {
            return kestrune::unexpected(DatError(std::move(locked).error()));
        }
    }

    auto length = detail::file_length(*file);
    if (!length) return kestrune::unexpected(DatError(std::move(length).error()));
    db.file_length_ = *length;

    SourceReader reader(ReadSource{*file, {}});
    if (auto loaded = db.load(reader); !loaded) return kestrune::unexpected(std::move(loaded).error());
    return db;
}

kestrune::expected<DatDatabase, DatError> DatDatabase::open_mapped(const std::filesystem::path& path) {
    auto db = open(path);
    if (!db) return db;
    // The directory came through the file, so every error is open()'s; from
    // here reads come from the mapping, of the length the walk was checked
    // against.
    const auto mapping = detail::map_for_reading(db->fd_, db->file_length_);
    if (mapping.empty()) return db;
    // The descriptor stays open only to hold the reader lock.
    db->lock_fd_ = std::exchange(db->fd_, detail::kNoFile);
    db->mapping_ = mapping;
    db->memory_ = mapping;
    return db;
}

kestrune::expected<DatDatabase, DatError> DatDatabase::open_memory(std::span<const std::uint8_t> bytes) {
    DatDatabase db(detail::kNoFile, DatHeader{}, bytes.size());
    db.memory_ = bytes;
    binread::SliceReader reader(bytes);
    if (auto loaded = db.load(reader); !loaded) return kestrune::unexpected(std::move(loaded).error());
    return db;
}

kestrune::expected<DatDatabase, DatError> DatDatabase::open_memory(std::vector<std::uint8_t>&& bytes) {
    DatDatabase db(detail::kNoFile, DatHeader{}, bytes.size());
    db.owned_ = std::move(bytes);
    db.memory_ = db.owned_;
    binread::SliceReader reader(db.memory_);
    if (auto loaded = db.load(reader); !loaded) return kestrune::unexpected(std::move(loaded).error());
    return db;
}

kestrune::expected<void, DatError> DatDatabase::load(binread::Reader& reader) {
    if (auto s = reader.seek(DatHeader::kOffset); !s) {
        return kestrune::unexpected(DatError(std::move(s).error()));
    }
    auto header = binread::read_le<DatHeader>(reader);
    if (!header) return kestrune::unexpected(DatError(std::move(header).error()));
    header_ = std::move(*header);
    return read_directory();
}

std::vector<std::uint32_t> DatDatabase::sorted_ids() const {
    std::vector<std::uint32_t> ids;
    ids.reserve(entries_.size());
    for (const auto& [id, entry] : entries_) ids.push_back(id);
    std::sort(ids.begin(), ids.end());
    return ids;
}

// The map must hold, for every identifier, its last occurrence in a depth-
// first, pre-order walk of the tree, in which a node reached by several
// branches is walked again each time. Walking it again reads the same bytes,
// so the walk reads each distinct node once:
//  1. Pre-order over distinct nodes, each read once, its entries appended to
//     one vector. A node met again after its subtree was finished adds
//     nothing new and is not read again; one met again while still on the
//     path is a cycle. Errors therefore come in the order the full walk would
//     meet them. In a tree that shares no node (every archive a writer makes)
//     this is the full walk: the vector becomes the table as it stands, the
//     last copy of a repeated identifier winning.
//  2. Only when a node was shared: the full walk in reverse (branches last to
//     first, then the node's own entries last to first), keeping the first
//     occurrence of an identifier: the last of the forward walk. A node met
//     again in reverse has had every identifier below it placed already, so
//     it is skipped.
// Cost follows the distinct nodes read, however often the tree shares them.
kestrune::expected<void, DatError> DatDatabase::read_directory() {
    if (header_.root_offset == 0) return {};

    struct WalkNode {
        std::uint32_t first_entry, entry_count;  // in found
        std::uint32_t first_kid, kid_count;      // in kids
        std::uint32_t height;                    // nodes on the longest path down, this one included
    };
    std::vector<WalkNode> nodes;
    std::vector<DatEntryMap::value_type> found;  // each node's entries, node after node
    std::vector<std::uint32_t> kids;             // each node's branches: offsets, then node indexes once walked
    detail::FlatU32Map index;                    // node offset -> index in nodes
    std::vector<bool> on_path;
    bool shared = false;

    auto enter = [&](std::uint32_t offset) -> kestrune::expected<std::uint32_t, DatError> {
        const auto node = static_cast<std::uint32_t>(nodes.size());
        const auto [at, fresh] = index.try_emplace(offset, node);
        if (!fresh) {
            if (on_path[*at]) {
                return kestrune::unexpected(DatError::corruption("directory node at offset " +
                                                                 kestrune::hex_id(offset) + " is its own ancestor"));
            }
            shared = true;
            return *at;
        }
        WalkNode n{static_cast<std::uint32_t>(found.size()), 0, static_cast<std::uint32_t>(kids.size()), 0, 0};
        if (auto ok = read_node(offset, found, kids); !ok) return kestrune::unexpected(std::move(ok).error());
        n.entry_count = static_cast<std::uint32_t>(found.size()) - n.first_entry;
        n.kid_count = static_cast<std::uint32_t>(kids.size()) - n.first_kid;
        nodes.push_back(n);
        on_path.push_back(true);
        return node;
    };

    // Pass 1.
    struct Step {
        std::uint32_t node;
        std::uint32_t next = 0;  // branches walked so far
    };
    std::vector<Step> path;
    auto root = enter(header_.root_offset);
    if (!root) return kestrune::unexpected(std::move(root).error());
    path.push_back({*root});
    while (!path.empty()) {
        // enter() grows nodes and kids: hold indexes, not references.
        const std::uint32_t node = path.back().node;
        if (path.back().next < nodes[node].kid_count) {
            const std::size_t slot = nodes[node].first_kid + path.back().next++;
            const std::size_t known = nodes.size();
            auto child = enter(kids[slot]);
            if (!child) return kestrune::unexpected(std::move(child).error());
            kids[slot] = *child;
            if (nodes.size() != known) path.push_back({*child});
            continue;
        }
        const WalkNode& n = nodes[node];
        std::uint32_t below = 0;
        for (std::uint32_t k = 0; k < n.kid_count; ++k) below = std::max(below, nodes[kids[n.first_kid + k]].height);
        nodes[node].height = below + 1;
        on_path[node] = false;
        path.pop_back();
    }
    shape_ = DirectoryShape{nodes.size(), nodes[*root].height};
    if (!shared) {
        entries_.adopt(std::move(found));
        return {};
    }

    // Pass 2, built in reverse and turned round at the end.
    entries_.reserve(found.size());
    std::vector<bool> placed(nodes.size());
    path.push_back({*root, nodes[*root].kid_count});
    placed[*root] = true;
    while (!path.empty()) {
        Step& top = path.back();
        const WalkNode& n = nodes[top.node];
        if (top.next > 0) {
            const std::uint32_t kid = kids[n.first_kid + --top.next];
            if (!placed[kid]) {
                placed[kid] = true;
                path.push_back({kid, nodes[kid].kid_count});
            }
            continue;
        }
        for (std::uint32_t k = n.entry_count; k > 0; --k) {
            const auto& [id, e] = found[n.first_entry + k - 1];
            entries_.try_emplace(id, e);
        }
        path.pop_back();
    }
    entries_.reverse();
    return {};
}

namespace {

// Bytes a node's chain spans when its blocks are consecutive, or 0 when that
// is too much for one read on the stack (tiny blocks, or none with content).
std::size_t node_span(std::uint32_t block_size) noexcept {
    const format::BlockGeometry g{block_size};
    if (g.capacity() == 0) return 0;
    return static_cast<std::size_t>(g.consecutive_span(kNodeSize));
}
constexpr std::size_t kNodeReadMax = 4096;

}  // namespace

kestrune::expected<void, DatError> DatDatabase::read_node(std::uint32_t offset,
                                                          std::vector<DatEntryMap::value_type>& found,
                                                          std::vector<std::uint32_t>& kids) const {
    // A writer lays a node's blocks one after the other: one read takes the
    // chain, links and all, and the content is pieced together in place.
    // Anything else (a link elsewhere, a short read, a chain that ends early)
    // goes the general way, which also says what is wrong.
    std::array<std::uint8_t, kNodeReadMax> raw;
    std::array<std::uint8_t, kNodeSize> content;
    std::span<const std::uint8_t> node;
    Bytes chained;
    const std::size_t span = node_span(header_.block_size);
    bool direct = false;
    if (span != 0 && span <= raw.size()) {
        const detail::ReadSlice whole = detail::read_slice(raw.data(), span);
        if (detail::read_vectored_at(ReadSource{fd_, memory_}, &whole, 1, offset) == span) {
            const std::size_t bs = header_.block_size, capacity = bs - format::kLinkSize;
            direct = true;
            std::size_t pos = 0;
            for (std::size_t at = 0; pos < kNodeSize; at += bs) {
                const std::size_t n = std::min(capacity, kNodeSize - pos);
                std::memcpy(content.data() + pos, raw.data() + at + format::kLinkSize, n);
                pos += n;
                if (pos < kNodeSize && format::read_link(raw.data() + at) != offset + std::uint64_t{at} + bs) {
                    direct = false;
                    break;
                }
            }
        }
    }
    if (direct) {
        node = content;
    } else {
        auto got = read_file_data(offset, static_cast<std::uint32_t>(kNodeSize));
        if (!got) return kestrune::unexpected(std::move(got).error());
        chained = std::move(*got);
        node = chained;
    }
    const format::NodeBytes bytes = node.first<kNodeSize>();
    format::for_each_entry(bytes, [&](const DatFileEntry& e) { found.emplace_back(e.id, e); });
    if (format::node_entry_count(bytes) > kNodeMaxEntries) {
        // Slot 61 begins at the node's end: the reader reports the failure.
        binread::SliceReader slots(node.subspan(kNodeEntriesOffset + DatFileEntry::kSize * kNodeMaxEntries));
        auto entry = binread::read_le<DatFileEntry>(slots);
        if (!entry) return kestrune::unexpected(DatError(std::move(entry).error()));
    }
    format::for_each_child(bytes, [&](std::uint32_t branch) { kids.push_back(branch); });
    return {};
}

kestrune::expected<Bytes, DatError> DatDatabase::read_file_data(std::uint32_t offset, std::uint32_t length) const {
    Bytes out;
    if (auto r = gather(offset, length, out); !r) return kestrune::unexpected(std::move(r).error());
    return out;
}

kestrune::expected<void, DatError> DatDatabase::gather(std::uint32_t offset, std::uint32_t length, Bytes& out) const {
    out.clear();
    if (length == 0) return {};
    // Only a chain that revisits blocks could deliver more than the file
    // holds; refuse before allocating.
    if (length > file_length_) return kestrune::unexpected(DatError(IoError::fill_buffer_eof()));

    // The buffer grows with what the chain delivers, so a chain that fails
    // early never costs its claimed length; up to kFirstAllocation (or the
    // capacity the caller's buffer already has) it is sized once, with room
    // for the links a run read brings in beyond the content (without it the
    // first run would reallocate and copy). Every byte is read into before
    // it is returned.
    const std::size_t first =
        std::min<std::size_t>(std::size_t{length} + kRunLinkRoom, std::max(kFirstAllocation, out.capacity()));
    // A reused buffer that must grow doubles at least, as a vector would had
    // it not been cleared: a loop over files of rising sizes then moves to a
    // fresh allocation a few times, not at every new largest file.
    if (first > out.capacity()) out.reserve(std::max(first, 2 * out.capacity()));
    out.resize(first);
    std::size_t pos = 0;
    // A run read may leave the buffer longer than length.
    auto done = [&]() -> kestrune::expected<void, DatError> {
        out.resize(length);
        return {};
    };
    auto make_room = [&](std::size_t need) {
        if (out.size() - pos < need) out.resize(std::min<std::size_t>(length, std::max(2 * out.size(), pos + need)));
    };
    const std::uint32_t block_size = header_.block_size;
    const std::uint64_t capacity = format::BlockGeometry{block_size}.capacity();
    std::uint64_t block = offset;
    // Every chain is checked for coming back, those whose blocks hold no
    // content too: their links are all they have, and a loop among them
    // would be followed for ever.
    ChainBlocks chain(offset, std::max<std::uint32_t>(block_size, 1));
    auto comes_back = [&](std::uint32_t to) {
        return kestrune::unexpected(DatError::corruption("block chain starting at offset " + kestrune::hex_id(offset) +
                                                         " comes back into its own blocks at offset " +
                                                         kestrune::hex_id(to)));
    };
    auto io_error = [](IoError e) { return kestrune::unexpected(DatError(std::move(e))); };

    // Chains mostly run on in consecutive blocks: one read takes up to
    // kRunBlocks of them at once, links and contents, into the result.
    // Each link is checked before the bytes after it are trusted; whatever
    // the read could not vouch for is read again from the real next block.
    //
    // Small blocks that jump about would still cost a call each: once the
    // calls deliver less than kPagedBelow bytes each on average, the rest of
    // the chain is read through pages (PageCache), which serve its link and
    // content in one lookup and read each page of the file once. Blocks
    // without content go that way from the start.
    const ReadSource source{fd_, memory_};
    PageCache pages(source);
    std::array<std::uint8_t, kSmallBlock> piece;
    bool paged = capacity == 0;
    std::uint64_t calls = 0;
    for (;;) {
        if (paged) {
            const std::size_t remaining = length - pos;
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, capacity));
            if (auto r = pages.read(std::span(piece).first(format::kLinkSize + n), block); !r)
                return io_error(std::move(r).error());
            const std::uint32_t link = format::read_link(piece.data());
            make_room(n);
            std::memcpy(out.data() + pos, piece.data() + format::kLinkSize, n);
            pos += n;
            if (link == 0 && pos != length) {
                // The last block's read runs on past its end when more is asked for.
                make_room(length - pos);
                const auto rest = std::span(out).subspan(pos, length - pos);
                auto r = rest.size() >= PageCache::kPageSize
                             ? detail::read_exact_at(source, rest, block + format::kLinkSize + n)
                             : pages.read(rest, block + format::kLinkSize + n);
                if (!r) return io_error(std::move(r).error());
                pos = length;
            }
            if (pos == length) return done();
            if (!chain.enter(link)) return comes_back(link);
            block = link;
            continue;
        }
        if (block_size < kSmallBlock && ++calls >= kCallsBeforePaging && pos < calls * kPagedBelow) {
            paged = true;
            continue;
        }
        const std::size_t remaining = length - pos;
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>((remaining + capacity - 1) / capacity, kRunBlocks));
        // The run as it lies in the file, links and all, straight into the
        // result; each block's content then moves down over the links before
        // it, while the run is still in the processor's cache. The run may
        // reach past length by its links and the rest of its last block,
        // never more than one run.
        const std::size_t last = static_cast<std::size_t>(
            std::min<std::uint64_t>(remaining - (want - 1) * static_cast<std::uint64_t>(capacity), capacity));
        const std::size_t span = (want - 1) * block_size + format::kLinkSize + last;
        if (out.size() - pos < span) out.resize(std::max(pos + span, std::min<std::size_t>(length, 2 * out.size())));
        const std::size_t start = pos;
        const detail::ReadSlice whole = detail::read_slice(out.data() + start, span);
        const std::size_t got = detail::read_vectored_at(source, &whole, 1, block);
        bool moved = false;
        for (std::size_t i = 0; i < want; ++i) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining - i * capacity, capacity));
            const std::size_t at = i * block_size;
            if (at + format::kLinkSize + n > got) break;  // short: not all of this block came
            const std::uint32_t link = format::read_link(out.data() + start + at);
            // Below the next block's link: it is read before it is covered.
            std::memmove(out.data() + pos, out.data() + start + at + format::kLinkSize, n);
            pos += n;
            if (link == 0) {
                // The last block's read runs on past its end when more is asked for.
                if (pos != length) {
                    make_room(length - pos);
                    if (auto r = detail::read_exact_at(source, std::span(out).subspan(pos, length - pos),
                                                       block + format::kLinkSize + n);
                        !r) {
                        return io_error(std::move(r).error());
                    }
                }
                return done();
            }
            if (pos == length) {
                return done();
            }
            const bool consecutive = link == block + block_size;
            if (!chain.enter(link)) return comes_back(link);
            block = link;
            moved = true;
            if (!consecutive) break;
        }
        if (moved) continue;

        // Nothing usable came back: one block the plain way says why.
        std::array<std::uint8_t, format::kLinkSize> link_bytes{};
        if (auto r = detail::read_exact_at(source, link_bytes, block); !r) return io_error(std::move(r).error());
        const std::uint32_t link = format::read_link(link_bytes.data());
        const std::size_t n =
            link == 0 ? remaining : static_cast<std::size_t>(std::min<std::uint64_t>(remaining, capacity));
        make_room(n);
        if (auto r = detail::read_exact_at(source, std::span(out).subspan(pos, n), block + format::kLinkSize); !r) {
            return io_error(std::move(r).error());
        }
        pos += n;
        if (pos == length) return done();
        if (!chain.enter(link)) return comes_back(link);
        block = link;
    }
}

kestrune::expected<void, DatError> DatDatabase::read_into(std::uint32_t id, Bytes& out) const {
    const DatFileEntry* entry = find(id);
    if (entry == nullptr) {
        out.clear();
        return kestrune::unexpected(DatError::not_found(id));
    }
    if (!entry->is_compressed()) {
        auto r = gather(entry->offset, entry->size, out);
        if (!r) out.clear();
        return r;
    }
    // The stored bytes go to a buffer the thread keeps for its next
    // compressed file, unless it grew large.
    thread_local Bytes stored;
    auto r = gather(entry->offset, entry->size, stored);
    if (r) detail::decompress_lrs_into(stored, out);
    if (!r) out.clear();
    if (stored.capacity() > kFirstAllocation) stored = Bytes{};
    return r;
}

kestrune::expected<Bytes, DatError> DatDatabase::get_file(std::uint32_t id) const {
    Bytes out;
    if (auto r = read_into(id, out); !r) return kestrune::unexpected(std::move(r).error());
    return out;
}

kestrune::expected<Bytes, DatError> DatDatabase::get_file_checked(std::uint32_t id) const {
    const DatFileEntry* entry = find(id);
    if (entry == nullptr) return kestrune::unexpected(DatError::not_found(id));
    auto stored = read_file_data(entry->offset, entry->size);
    // An empty payload is an empty file, as get_file() has it; one of 1 to 3
    // bytes ends inside its own size field.
    if (!stored || !entry->is_compressed() || stored->empty()) return stored;
    const std::optional<std::uint32_t> declared = lrs_declared_size(*stored);
    Bytes out = decompress_lrs(*stored);
    if (!declared || out.size() != *declared) return kestrune::unexpected(DatError::decompression_failed(id));
    return out;
}

}  // namespace kestrune_dat
