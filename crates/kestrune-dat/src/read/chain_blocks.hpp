// Loop detection for one chain: the blocks it has read.
#pragma once

#include <bit>
#include <cstdint>
#include <utility>
#include <vector>

namespace kestrune_dat::detail {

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

}  // namespace kestrune_dat::detail
