// How an archive's files lie in its blocks, for serve's block map: every
// slot of the block grid with what uses it.
#pragma once

#include <kestrune_dat/database.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace kestrune_dat_tool {

class BlockMap {
public:
    // What a slot holds; file types follow from kFirstType on, in the order
    // of DatFileType::all().
    enum Class : std::uint8_t { kUnused = 0, kDirectory = 1, kFree = 2, kPastEnd = 3, kFirstType = 4 };

    // Walks the directory, every file's chain and the free list of db
    // through the library.
    // Each slot is taken by the first chain that reaches it; a chain that
    // comes to a slot already taken stops there, so the walk costs at most
    // one step per slot and per chain, whatever the directory claims.
    static BlockMap build(const kestrune_dat::DatDatabase& db);

    std::uint32_t block_size() const { return block_size_; }
    std::uint64_t grid_start() const { return grid_start_; }
    std::uint64_t slots() const { return classes_.size(); }
    std::uint8_t class_of(std::uint64_t slot) const { return classes_[slot]; }
    // The file whose chain uses the slot (meaningful for file classes).
    std::uint32_t owner(std::uint64_t slot) const { return owners_[slot]; }
    // The names of the classes, indexed by class.
    static std::vector<std::string> class_names();
    // The slots of a file's chain, in chain order, at most `limit`.
    std::vector<std::uint64_t> chain_of(const kestrune_dat::DatFileEntry& e, std::uint32_t id, std::size_t limit) const;

    // Why there is no map (block size too small to hold a link), or empty.
    const std::string& problem() const { return problem_; }

    struct Figures {
        std::uint64_t file_blocks = 0;
        std::uint64_t directory_blocks = 0;
        std::uint64_t free_blocks = 0;
        std::uint64_t unused_blocks = 0;    // inside file_size, neither used nor free: leaked
        std::uint64_t past_end_blocks = 0;  // after the header's file_size
        std::uint64_t multi_block_files = 0;
        std::uint64_t fragmented_files = 0;  // chains that jump somewhere other than the next slot
        std::uint64_t extra_fragments = 0;   // jumps, over all chains
        std::uint64_t shared_blocks = 0;     // slots a chain reached after another took them
        std::uint64_t off_grid_blocks = 0;   // chain blocks not on a slot boundary, or outside the file
    };
    const Figures& figures() const { return figures_; }

private:
    std::uint32_t block_size_ = 0;
    std::uint64_t grid_start_ = 0;
    std::vector<std::uint8_t> classes_;
    std::vector<std::uint32_t> owners_;
    Figures figures_;
    std::string problem_;
    static constexpr std::uint32_t kNoNext = 0xFFFFFFFFu;
    std::vector<std::uint32_t> next_;  // the next slot of the chain that took the slot, or kNoNext
};

}  // namespace kestrune_dat_tool
