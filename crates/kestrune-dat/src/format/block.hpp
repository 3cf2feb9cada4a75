// Blocks: a 4-byte link word (the next block's offset, 0 at a chain's end)
// and block_size - 4 content bytes after it.
#pragma once

#include "format/header.hpp"

#include <kestrune/little_endian.hpp>

#include <algorithm>
#include <cstdint>

namespace kestrune_dat::format {

inline constexpr std::size_t kLinkSize = 4;
inline constexpr std::uint32_t kChainEnd = 0;

inline std::uint32_t read_link(const std::uint8_t* block) { return kestrune::load_le32(block); }
inline void write_link(std::uint8_t* block, std::uint32_t next) { kestrune::store_le32(block, next); }

// Where blocks of one size lie and what they hold. Blocks of 4 bytes or
// fewer hold no content.
struct BlockGeometry {
    std::uint32_t block_size = 0;

    // Content bytes a block.
    constexpr std::uint64_t capacity() const noexcept { return block_size > kLinkSize ? block_size - kLinkSize : 0; }
    // Bytes from one block's start to the next consecutive block's.
    constexpr std::uint64_t stride() const noexcept { return std::max<std::uint64_t>(block_size, kLinkSize); }
    // The first slot: the first multiple of the stride at or after the header's end.
    constexpr std::uint64_t first_block() const noexcept { return (kHeaderEnd + stride() - 1) / stride() * stride(); }
    // Whether offset starts a slot: at or after first_block(), on the grid
    // of block_size, in a geometry whose blocks hold content.
    constexpr bool on_grid(std::uint64_t offset) const noexcept {
        return capacity() != 0 && offset >= first_block() && (offset - first_block()) % block_size == 0;
    }
    // The first slot boundary at or after offset.
    constexpr std::uint64_t round_up(std::uint64_t offset) const noexcept {
        if (offset <= first_block()) return first_block();
        return first_block() + (offset - first_block() + stride() - 1) / stride() * stride();
    }
    // Blocks a chain of bytes content bytes takes (one at least); capacity() must be above 0.
    constexpr std::uint64_t blocks_for(std::uint64_t bytes) const noexcept {
        return std::max<std::uint64_t>(1, (bytes + capacity() - 1) / capacity());
    }
    // Bytes a chain of consecutive blocks spans from its first block's start
    // to the end of its bytes-th content byte; capacity() must be above 0.
    constexpr std::uint64_t consecutive_span(std::uint64_t bytes) const noexcept {
        const std::uint64_t blocks = blocks_for(bytes);
        return (blocks - 1) * block_size + kLinkSize + (bytes - (blocks - 1) * capacity());
    }
};

}  // namespace kestrune_dat::format
