// How a written archive is laid out, shared by build_archive() and
// compaction, so that both write the same shape: the header area up to the
// first block, each file one chain of consecutive blocks, then the directory
// as a balanced B-tree, children before their parent.
#pragma once

#include <kestrune_dat/database.hpp>

#include <cstdint>
#include <functional>
#include <span>

namespace kestrune_dat::detail {

// Stores a node's bytes as a chain and returns its first block's offset.
using AddChain = std::function<std::uint32_t(std::span<const std::uint8_t>)>;

// Lays out the directory of entries sorted by identifier, at most fan_out
// entries a node, through add_chain; the root's offset.
std::uint32_t lay_out_directory(std::span<const DatFileEntry> sorted, std::uint32_t fan_out, const AddChain& add_chain);

}  // namespace kestrune_dat::detail
