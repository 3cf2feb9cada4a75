// The directory as the walk found it, kept only for the editor: every
// distinct node with its offset, entries, branches and blocks, so that
// opening for editing reads each node once.
#pragma once

#include <kestrune_dat/database.hpp>

#include "flat_u32_map.hpp"

#include <kestrune/little_endian.hpp>

#include <cstdint>
#include <span>
#include <vector>

namespace kestrune_dat::detail {

// A digest of a directory node's content bytes. The directory's digest is
// the sum of its distinct nodes' digests, so a commit updates it by the nodes
// it writes and drops; the editor's used-block cache is keyed by it.
inline std::uint64_t node_digest(std::span<const std::uint8_t> bytes) {
    std::uint64_t h = 0x9E3779B97F4A7C15ull ^ bytes.size();
    std::size_t i = 0;
    for (; i + 4 <= bytes.size(); i += 4) {
        h = (h ^ kestrune::load_le32(bytes.data() + i)) * 0xFF51AFD7ED558CCDull;
        h ^= h >> 29;
    }
    for (; i < bytes.size(); ++i) h = (h ^ bytes[i]) * 0x100000001B3ull;
    return h ^ (h >> 32);
}

struct DirectoryModel {
    struct Node {
        std::uint32_t offset = 0;
        std::vector<DatFileEntry> entries;  // those the count names within the node, in slot order
        std::vector<std::uint32_t> kids;    // branch offsets the walk follows, as stored
        // The chain's blocks when one read found them consecutive, the
        // first at offset; empty when the chain went another way.
        std::vector<std::uint32_t> blocks;
        std::uint64_t digest = 0;
        bool holes = false;  // a branch of a non-leaf within its count is 0
    };
    std::vector<Node> nodes;  // distinct, pre-order; the root first
    FlatU32Map index;         // node offset -> index in nodes
    bool shared = false;      // some node is reached by several branches
};

// Directory nodes read from archives since the process started: lets a test
// see that one open reads each node once.
std::uint64_t node_reads() noexcept;

}  // namespace kestrune_dat::detail
