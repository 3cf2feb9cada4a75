// Where chains, directory nodes and the free list lie, for tools that show
// the blocks rather than the bytes.
#include <kestrune_dat/database.hpp>

#include "file_access.hpp"
#include "flat_u32_map.hpp"
#include "format/block.hpp"
#include "format/node.hpp"
#include "read/chain_walk.hpp"

#include <kestrune/hex_id.hpp>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>

namespace kestrune_dat {

namespace {

// Up to count blocks of the chain at first; content bytes a block, for the
// run-on of a chain that ends early (0 where there is none to tell).
DatChainBlocks blocks_of(detail::LinkReader& links, std::uint32_t block_size, std::uint32_t first, std::uint64_t count,
                         std::uint64_t length, std::uint64_t capacity,
                         const std::function<bool(std::uint32_t)>& visit = {}) {
    DatChainBlocks out;
    auto add = [&](std::uint32_t block) {
        // Consecutive blocks fold into one run: with blocks of 1024 bytes, a chain through 1024,
        // 2048 and 5120 gives {1024, 2} and {5120, 1}. The end of a run is computed in 64 bits, so
        // a run reaching the top of the 32-bit range cannot wrap round and match a low offset.
        if (!out.runs.empty()) {
            DatBlockRun& last = out.runs.back();
            if (last.start + std::uint64_t{last.count} * block_size == block) {
                ++last.count;
                return;
            }
        }
        out.runs.push_back(DatBlockRun{block, 1});
    };
    const detail::ChainStop stop = detail::walk_chain(links, block_size, first, count, [&](std::uint32_t block) {
        // The visitor is asked first, so a block it declines stays out of the runs.
        if (visit && !visit(block)) return false;
        add(block);
        return true;
    });
    using End = detail::ChainStop::End;
    switch (stop.end) {
        case End::complete:
        case End::stopped: break;
        case End::ends_early:
            // Content still owed once the visited blocks are used up: length 2500 with capacity
            // 1020 and 2 blocks visited leaves 460. The comparison keeps the unsigned subtraction
            // from wrapping.
            out.run_on = length > stop.visited * capacity ? length - stop.visited * capacity : 0;
            break;
        case End::comes_back:
            // The walk stops before visiting the repeated block, so it is offered and recorded
            // here and shows up a second time in the runs. The error is set even if the visitor
            // declines it.
            if (!visit || visit(stop.block)) add(stop.block);
            out.error =
                DatError::corruption("block chain starting at offset " + kestrune::hex_id(first) +
                                     " comes back into its own blocks at offset " + kestrune::hex_id(stop.block));
            break;
        // Runs gathered before the failure are returned along with the error.
        case End::unreadable: out.error = DatError(*stop.error); break;
    }
    return out;
}

DatError no_content(std::uint32_t block_size) {
    return DatError::corruption("blocks of " + std::to_string(block_size) + " bytes hold no content");
}

}  // namespace

DatChainBlocks DatDatabase::chain_blocks(std::uint32_t offset, std::uint32_t length,
                                         const std::function<bool(std::uint32_t)>& visit) const {
    const format::BlockGeometry g{header_.block_size};
    if (g.capacity() == 0) return DatChainBlocks{{}, 0, no_content(header_.block_size)};
    detail::LinkReader links(detail::ReadSource{fd_, memory_});
    return blocks_of(links, g.block_size, offset, g.blocks_for(length), length, g.capacity(), visit);
}

// Unlike read_directory, a damaged node does not end this walk: its error goes into its own blocks
// and the other branches are still followed. A cycle is no error here either.
std::vector<DatDirectoryNode> DatDatabase::directory_nodes() const {
    std::vector<DatDirectoryNode> nodes;
    const format::BlockGeometry g{header_.block_size};
    if (header_.root_offset == 0) return nodes;
    detail::LinkReader links(detail::ReadSource{fd_, memory_});
    detail::FlatU32Map seen;
    // Pre-order over distinct nodes, as open() walks them: a node's index
    // and how many of its children were taken.
    std::vector<std::pair<std::size_t, std::size_t>> path;
    auto enter = [&](std::uint32_t offset) {
        // Offsets stay in seen for the whole walk, which ends cycles and lists a shared node once.
        // If the root has children A and B, and A also has B, the order is root, A, B, though B
        // stays in both children lists.
        if (!seen.try_emplace(offset, 0).second) return false;
        DatDirectoryNode& n = nodes.emplace_back();
        n.offset = offset;
        if (g.capacity() == 0) {
            n.blocks.error = no_content(header_.block_size);
        } else {
            n.blocks = blocks_of(links, g.block_size, offset, g.blocks_for(kNodeSize), kNodeSize, g.capacity());
        }
        if (auto bytes = read_file_data(offset, static_cast<std::uint32_t>(kNodeSize)); bytes) {
            format::for_each_child(format::NodeBytes(bytes->data(), kNodeSize),
                                   [&](std::uint32_t branch) { n.children.push_back(branch); });
        } else if (!n.blocks.error) {
            // An error from the chain walk is kept in preference to the one from reading the
            // content.
            n.blocks.error = std::move(bytes).error();
        }
        path.emplace_back(nodes.size() - 1, 0);
        return true;
    };
    enter(header_.root_offset);
    while (!path.empty()) {
        auto& [node, next] = path.back();
        if (next == nodes[node].children.size()) {
            path.pop_back();
            continue;
        }
        // The child is copied out and next advanced before enter(), since growing path leaves both
        // references above dangling.
        const std::uint32_t child = nodes[node].children[next++];
        enter(child);  // may grow path and nodes
    }
    return nodes;
}

DatChainBlocks DatDatabase::free_list_blocks() const {
    if (header_.free_count == 0 || header_.free_head == 0) return {};
    detail::LinkReader links(detail::ReadSource{fd_, memory_});
    // The walk needs a block size above 0, hence the floor of 1. Zero length and capacity keep
    // run_on at 0, so a list that ends early shows only as fewer blocks than free_count.
    return blocks_of(links, std::max<std::uint32_t>(header_.block_size, 1), header_.free_head, header_.free_count, 0,
                     0);
}

}  // namespace kestrune_dat
