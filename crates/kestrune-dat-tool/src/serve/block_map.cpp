#include "block_map.hpp"

#include "commands.hpp"

#include <kestrune_dat/file_type.hpp>

#include <algorithm>
#include <optional>

namespace kestrune_dat_tool {

namespace {

using kestrune_dat::DatFileType;

constexpr std::uint64_t kOffsetLimit = std::uint64_t{1} << 32;  // chains name 32-bit offsets
constexpr std::uint64_t kMaxSlots = std::uint64_t{1} << 24;

}  // namespace

std::vector<std::string> BlockMap::class_names() {
    std::vector<std::string> names{"unused", "directory", "free", "past end"};
    for (const DatFileType t : DatFileType::all()) names.emplace_back(t.name());
    return names;
}

BlockMap BlockMap::build(const kestrune_dat::DatDatabase& db) {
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

    // Marks a chain's blocks in chain order; false at a block it does not
    // take (outside the grid, or taken already), which ends the chain.
    struct Marking {
        std::optional<std::uint64_t> previous;
        std::uint64_t taken = 0;
        bool jumped = false;
    };
    auto mark_block = [&](Marking& m, std::uint32_t offset, std::uint8_t cls, std::uint32_t owner) {
        const auto slot = slot_of(offset);
        if (!slot || (offset - map.grid_start_) % bs != 0) ++map.figures_.off_grid_blocks;
        if (!slot) return false;
        if (map.classes_[*slot] != kUnused) {
            ++map.figures_.shared_blocks;
            return false;
        }
        map.classes_[*slot] = cls;
        map.owners_[*slot] = owner;
        if (m.previous) {
            map.next_[*m.previous] = static_cast<std::uint32_t>(*slot);
            if (*slot != *m.previous + 1) {
                m.jumped = true;
                ++map.figures_.extra_fragments;
            }
        }
        m.previous = slot;
        ++m.taken;
        return true;
    };
    // A chain whose last link is 0 before its length: reads run on through
    // the slots after its last block.
    auto mark_run_on = [&](Marking& m, const kestrune_dat::DatChainBlocks& chain, std::uint8_t cls,
                           std::uint32_t owner) {
        if (chain.run_on == 0 || chain.runs.empty() || !m.previous) return;
        const kestrune_dat::DatBlockRun& run = chain.runs.back();
        const std::uint64_t block = run.start + std::uint64_t{run.count - 1} * bs;
        const std::uint64_t last = block + 4 + capacity + chain.run_on;
        for (std::uint64_t o = block + bs; o < last; o += bs) {
            const auto s = slot_of(o);
            if (!s || map.classes_[*s] != kUnused) break;
            map.classes_[*s] = cls;
            map.owners_[*s] = owner;
            map.next_[*m.previous] = static_cast<std::uint32_t>(*s);
            m.previous = s;
            ++m.taken;
        }
    };
    // Marks a walked chain's blocks; returns the slots taken and whether it jumped.
    auto mark_walked = [&](const kestrune_dat::DatChainBlocks& chain, std::uint8_t cls, std::uint32_t owner) {
        Marking m;
        bool whole = true;
        for (const kestrune_dat::DatBlockRun& run : chain.runs) {
            for (std::uint32_t k = 0; k < run.count && whole; ++k) {
                whole = mark_block(m, static_cast<std::uint32_t>(run.start + std::uint64_t{k} * bs), cls, owner);
            }
        }
        if (whole) mark_run_on(m, chain, cls, owner);
        return m.taken;
    };

    // The directory first: its nodes are where open() found them.
    for (const kestrune_dat::DatDirectoryNode& node : db.directory_nodes()) {
        map.figures_.directory_blocks += mark_walked(node.blocks, kDirectory, node.offset);
    }
    for (const auto& [file_id, e] : db.entries()) {
        const std::uint32_t id = file_id;  // a lambda below takes it
        const std::uint8_t cls = type_class[type_of(db, id).value()];
        Marking m;
        bool whole = true;
        const auto chain = db.chain_blocks(e.offset, e.size, [&](std::uint32_t block) {
            whole = mark_block(m, block, cls, id);
            return whole;
        });
        if (whole) mark_run_on(m, chain, cls, id);
        map.figures_.file_blocks += m.taken;
        if (m.taken > 1) ++map.figures_.multi_block_files;
        if (m.jumped) ++map.figures_.fragmented_files;
    }
    // The free list: free_count blocks from free_head, each block's link the next.
    for (const kestrune_dat::DatBlockRun& run : db.free_list_blocks().runs) {
        bool whole = true;
        for (std::uint32_t k = 0; k < run.count && whole; ++k) {
            const auto slot = slot_of(run.start + std::uint64_t{k} * bs);
            whole = slot && map.classes_[*slot] == kUnused;
            if (!whole) break;
            map.classes_[*slot] = kFree;
            ++map.figures_.free_blocks;
        }
        if (!whole) break;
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
