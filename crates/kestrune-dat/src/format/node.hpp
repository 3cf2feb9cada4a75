// A directory node (1716 bytes of chain content): 62 branch words, the entry
// count, 61 entry slots of DatFileEntry's 24 bytes.
#pragma once

#include "format/fields.hpp"

#include <kestrune_dat/database.hpp>

#include <algorithm>
#include <array>
#include <span>

namespace kestrune_dat::format {

// Each field on a line of its own: a read that fails there reports the line.
// clang-format off
inline constexpr std::array kEntryFields = {
    KESTRUNE_FIELD(DatFileEntry, bit_flags),
    KESTRUNE_FIELD(DatFileEntry, id),
    KESTRUNE_FIELD(DatFileEntry, offset),
    KESTRUNE_FIELD(DatFileEntry, size),
    KESTRUNE_FIELD(DatFileEntry, timestamp),
    KESTRUNE_FIELD(DatFileEntry, version),
};
// clang-format on
static_assert(kWireSize<kEntryFields> == DatFileEntry::kSize);
static_assert(kNodeEntryCountOffset == 4 * kNodeBranches);
static_assert(kNodeEntriesOffset == kNodeEntryCountOffset + 4);
static_assert(kNodeSize == kNodeEntriesOffset + DatFileEntry::kSize * kNodeMaxEntries);

using NodeBytes = std::span<const std::uint8_t, kNodeSize>;

inline DatFileEntry decode_entry(const std::uint8_t* p) {
    DatFileEntry e;
    decode_fields<kEntryFields>(p, e);
    return e;
}

inline void encode_entry(const DatFileEntry& e, std::uint8_t* p) { encode_fields<kEntryFields>(e, p); }

inline std::uint32_t node_branch(NodeBytes node, std::size_t j) { return kestrune::load_le32(node.data() + 4 * j); }

// The count as stored, which may exceed the slots (an error for the reader).
inline std::uint32_t node_entry_count(NodeBytes node) {
    return kestrune::load_le32(node.data() + kNodeEntryCountOffset);
}

// Where entry slot k starts in a node; slot kNodeMaxEntries starts at its end.
inline constexpr std::size_t entry_slot_offset(std::size_t k) { return kNodeEntriesOffset + DatFileEntry::kSize * k; }

// Slot k, for k below kNodeMaxEntries.
inline DatFileEntry node_entry(NodeBytes node, std::size_t k) {
    return decode_entry(node.data() + entry_slot_offset(k));
}

// The entries the count names that lie within the node, in slot order.
template <class F>
inline void for_each_entry(NodeBytes node, F&& f) {
    const std::size_t n = std::min<std::size_t>(node_entry_count(node), kNodeMaxEntries);
    for (std::size_t k = 0; k < n; ++k) f(node_entry(node, k));
}

// A node whose first branch is 0 is a leaf: no branch of it is followed.
inline bool node_is_leaf(NodeBytes node) { return node_branch(node, 0) == 0; }

// The branches the walk follows, in order: none in a leaf, else branches 0
// to count (at most the last), zeros skipped.
template <class F>
inline void for_each_child(NodeBytes node, F&& f) {
    if (node_is_leaf(node)) return;
    const std::size_t last = std::min<std::size_t>(node_entry_count(node), kNodeBranches - 1);
    for (std::size_t j = 0; j <= last; ++j) {
        if (const std::uint32_t branch = node_branch(node, j); branch != 0) f(branch);
    }
}

// Whether a non-leaf has a branch of 0 among those the walk would follow.
inline bool node_has_holes(NodeBytes node) {
    if (node_is_leaf(node)) return false;
    const std::size_t last = std::min<std::size_t>(node_entry_count(node), kNodeBranches - 1);
    for (std::size_t j = 0; j <= last; ++j) {
        if (node_branch(node, j) == 0) return true;
    }
    return false;
}

// A node's bytes: branches beyond kNodeBranches and entries beyond
// kNodeMaxEntries are dropped; the count is written as given.
inline void encode_node_into(std::span<const std::uint32_t> branches, std::span<const DatFileEntry> entries,
                             std::uint32_t entry_count, std::span<std::uint8_t, kNodeSize> out) {
    std::fill(out.begin(), out.end(), std::uint8_t{0});
    for (std::size_t j = 0; j < std::min(branches.size(), kNodeBranches); ++j) {
        kestrune::store_le32(out.data() + 4 * j, branches[j]);
    }
    kestrune::store_le32(out.data() + kNodeEntryCountOffset, entry_count);
    for (std::size_t k = 0; k < std::min(entries.size(), kNodeMaxEntries); ++k) {
        encode_entry(entries[k], out.data() + entry_slot_offset(k));
    }
}

}  // namespace kestrune_dat::format
