#include "block_map.hpp"

#include "commands.hpp"

#include <kestrune/little_endian.hpp>
#include <kestrune_dat/file_type.hpp>

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <unordered_set>

namespace kestrune_dat_tool {

namespace {

using kestrune_dat::DatFileType;

constexpr auto kNodeBytes = static_cast<std::uint32_t>(kestrune_dat::kNodeSize);
constexpr std::uint64_t kOffsetLimit = std::uint64_t{1} << 32;  // chains name 32-bit offsets
constexpr std::uint64_t kMaxSlots = std::uint64_t{1} << 24;

// Link words read straight from the file; the library delivers contents,
// not the blocks they came from.
class LinkReader {
public:
    explicit LinkReader(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)) {}
    ~LinkReader() {
        if (fd_ >= 0) ::close(fd_);
    }
    LinkReader(const LinkReader&) = delete;
    LinkReader& operator=(const LinkReader&) = delete;

    // The link at offset, or nullopt when it cannot be read.
    std::optional<std::uint32_t> link(std::uint64_t offset) const {
        std::uint8_t b[4];
        if (fd_ < 0) return std::nullopt;
        for (;;) {
            const ssize_t n = ::pread(fd_, b, sizeof b, static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR) continue;
            if (n != 4) return std::nullopt;
            return kestrune::load_le32(b);
        }
    }

private:
    int fd_;
};

}  // namespace

std::vector<std::string> BlockMap::class_names() {
    std::vector<std::string> names{"unused", "directory", "free", "past end"};
    for (const DatFileType t : DatFileType::all()) names.emplace_back(t.name());
    return names;
}

BlockMap BlockMap::build(const kestrune_dat::DatDatabase& db, const std::string& path) {
    BlockMap map;
    const kestrune_dat::DatHeader& h = db.header();
    map.block_size_ = h.block_size;
    if (h.block_size <= 4) {
        map.problem_ = "blocks of " + std::to_string(h.block_size) + " bytes hold no content";
        return map;
    }
    const std::uint64_t bs = h.block_size;
    const std::uint32_t capacity = h.block_size - 4;
    constexpr std::uint64_t kHeaderEnd = kestrune_dat::DatHeader::kOffset + kestrune_dat::DatHeader::kSize;
    map.grid_start_ = (kHeaderEnd + bs - 1) / bs * bs;
    const std::uint64_t end = std::min<std::uint64_t>(db.file_length(), kOffsetLimit + bs);
    const std::uint64_t slots = end > map.grid_start_ ? (end - map.grid_start_) / bs : 0;
    // Nine bytes a slot: tiny blocks over a large file would cost more than the file.
    if (slots > kMaxSlots) {
        map.problem_ = std::to_string(slots) + " blocks, more than the map holds (" + std::to_string(kMaxSlots) + ")";
        return map;
    }
    map.classes_.assign(slots, kUnused);
    map.owners_.assign(slots, 0);
    map.next_.assign(slots, kNoNext);
    const LinkReader reader(path);

    // The slot an offset falls in, or nullopt outside the grid.
    auto slot_of = [&](std::uint64_t offset) -> std::optional<std::uint64_t> {
        if (offset < map.grid_start_) return std::nullopt;
        const std::uint64_t s = (offset - map.grid_start_) / bs;
        if (s >= slots) return std::nullopt;
        return s;
    };
    std::vector<std::uint8_t> type_class(0x10000, kFirstType);
    {
        std::uint8_t c = kFirstType;
        for (const DatFileType t : DatFileType::all()) type_class[t.value()] = c++;
    }

    // Marks the chain of `length` content bytes from `first`; returns the
    // slots taken, in order, stopping at a slot another chain took.
    auto mark_chain = [&](std::uint32_t first, std::uint64_t length, std::uint8_t cls, std::uint32_t owner) {
        const std::uint64_t needed = length == 0 ? 1 : (length + capacity - 1) / capacity;
        std::uint64_t offset = first;
        std::optional<std::uint64_t> previous;
        std::uint64_t taken = 0;
        bool jumped = false;
        for (std::uint64_t i = 0; i < needed; ++i) {
            const auto slot = slot_of(offset);
            if (!slot || (offset - map.grid_start_) % bs != 0) ++map.figures_.off_grid_blocks;
            if (!slot) break;
            if (map.classes_[*slot] != kUnused) {
                ++map.figures_.shared_blocks;
                break;
            }
            map.classes_[*slot] = cls;
            map.owners_[*slot] = owner;
            if (previous) {
                map.next_[*previous] = static_cast<std::uint32_t>(*slot);
                if (*slot != *previous + 1) {
                    jumped = true;
                    ++map.figures_.extra_fragments;
                }
            }
            previous = slot;
            ++taken;
            if (i + 1 == needed) break;
            const auto link = reader.link(offset);
            if (!link) break;
            if (*link == 0) {
                // The rest runs on through the file past this block.
                const std::uint64_t rest = length - (i + 1) * capacity;
                const std::uint64_t last = offset + 4 + capacity + rest;
                for (std::uint64_t o = offset + bs; o < last; o += bs) {
                    const auto s = slot_of(o);
                    if (!s || map.classes_[*s] != kUnused) break;
                    map.classes_[*s] = cls;
                    map.owners_[*s] = owner;
                    map.next_[*previous] = static_cast<std::uint32_t>(*s);
                    previous = s;
                    ++taken;
                }
                break;
            }
            offset = *link;
        }
        return std::pair{taken, jumped};
    };

    // The directory first: its nodes are where open() found them.
    if (h.root_offset != 0) {
        std::vector<std::uint32_t> pending{h.root_offset};
        std::unordered_set<std::uint32_t> seen{h.root_offset};
        while (!pending.empty()) {
            const std::uint32_t node = pending.back();
            pending.pop_back();
            map.figures_.directory_blocks += mark_chain(node, kNodeBytes, kDirectory, node).first;
            const auto bytes = db.read_file_data(node, kNodeBytes);
            if (!bytes) continue;
            const std::uint32_t count =
                std::min<std::uint32_t>(kestrune::load_le32(bytes->data() + kestrune_dat::kNodeEntryCountOffset),
                                        static_cast<std::uint32_t>(kestrune_dat::kNodeMaxEntries));
            if (kestrune::load_le32(bytes->data()) == 0) continue;  // a leaf
            for (std::uint32_t b = 0; b <= count; ++b) {
                const std::uint32_t child = kestrune::load_le32(bytes->data() + 4 * b);
                if (child != 0 && seen.insert(child).second) pending.push_back(child);
            }
        }
    }
    for (const auto& [id, e] : db.entries()) {
        const auto [taken, jumped] = mark_chain(e.offset, e.size, type_class[type_of(db, id).value()], id);
        map.figures_.file_blocks += taken;
        if (taken > 1) ++map.figures_.multi_block_files;
        if (jumped) ++map.figures_.fragmented_files;
    }
    // The free list: free_count blocks from free_head, each block's link the next.
    std::uint64_t offset = h.free_head;
    for (std::uint32_t i = 0; i < h.free_count && offset != 0; ++i) {
        const auto slot = slot_of(offset);
        if (!slot || map.classes_[*slot] != kUnused) break;
        map.classes_[*slot] = kFree;
        ++map.figures_.free_blocks;
        const auto link = reader.link(offset);
        if (!link) break;
        offset = *link;
    }
    const std::uint64_t size_end = h.file_size > map.grid_start_ ? (h.file_size - map.grid_start_ + bs - 1) / bs : 0;
    for (std::uint64_t s = 0; s < slots; ++s) {
        if (map.classes_[s] != kUnused) continue;
        if (s >= size_end) {
            map.classes_[s] = kPastEnd;
            ++map.figures_.past_end_blocks;
        } else {
            ++map.figures_.unused_blocks;
        }
    }
    return map;
}

std::vector<std::uint64_t> BlockMap::chain_of(const kestrune_dat::DatFileEntry& e, std::uint32_t id,
                                              std::size_t limit) const {
    std::vector<std::uint64_t> out;
    if (e.offset < grid_start_ || block_size_ <= 4) return out;
    // next_ only ever names a slot its chain newly took, so the walk ends.
    std::uint64_t slot = (e.offset - grid_start_) / block_size_;
    while (slot < slots() && out.size() < limit && classes_[slot] >= kFirstType && owners_[slot] == id) {
        out.push_back(slot);
        if (next_[slot] == kNoNext) break;
        slot = next_[slot];
    }
    return out;
}

}  // namespace kestrune_dat_tool
