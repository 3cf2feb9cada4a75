// The directory walk: every distinct node read once, its entries into the map.
#include <kestrune_dat/database.hpp>
#include <kestrune_dat/lrs.hpp>

#include "file_access.hpp"
#include "flat_u32_map.hpp"
#include "format/block.hpp"
#include "format/header.hpp"
#include "format/node.hpp"
#include "lrs_into.hpp"
#include "read/directory_model.hpp"
#include "read/huge_pages.hpp"

#include <kestrune/hex_id.hpp>
#include <kestrune/little_endian.hpp>
#include <kestrune/text.hpp>
#include <text_encoding/text.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace kestrune_dat {

using detail::ReadSource;

namespace {
std::atomic<std::uint64_t> nodes_read{0};
}  // namespace

std::uint64_t detail::node_reads() noexcept { return nodes_read.load(std::memory_order_relaxed); }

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
kestrune::expected<void, DatError> DatDatabase::read_directory(detail::DirectoryModel* model) {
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
        if (auto ok = read_node(offset, found, kids, model); !ok) return kestrune::unexpected(std::move(ok).error());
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
    if (model != nullptr) {
        model->index = std::move(index);
        model->shared = shared;
    }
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
                                                          std::vector<std::uint32_t>& kids,
                                                          detail::DirectoryModel* model) const {
    nodes_read.fetch_add(1, std::memory_order_relaxed);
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
    detail::reserve_huge(found, kNodeMaxEntries);
    format::for_each_entry(bytes, [&](const DatFileEntry& e) { found.emplace_back(e.id, e); });
    if (format::node_entry_count(bytes) > kNodeMaxEntries) {
        // Slot 61 begins at the node's end: the reader reports the failure.
        binread::SliceReader slots(node.subspan(format::entry_slot_offset(kNodeMaxEntries)));
        auto entry = binread::read_le<DatFileEntry>(slots);
        if (!entry) return kestrune::unexpected(DatError(std::move(entry).error()));
    }
    const std::size_t first_kid = kids.size();
    format::for_each_child(bytes, [&](std::uint32_t branch) { kids.push_back(branch); });
    if (model != nullptr) {
        detail::DirectoryModel::Node& n = model->nodes.emplace_back();
        n.offset = offset;
        format::for_each_entry(bytes, [&](const DatFileEntry& e) { n.entries.push_back(e); });
        n.kids.assign(kids.begin() + static_cast<std::ptrdiff_t>(first_kid), kids.end());
        n.holes = format::node_has_holes(bytes);
        n.digest = detail::node_digest(node.first(kNodeSize));
        if (direct) {
            const std::uint64_t count = format::BlockGeometry{header_.block_size}.blocks_for(kNodeSize);
            for (std::uint64_t k = 0; k < count; ++k)
                n.blocks.push_back(static_cast<std::uint32_t>(offset + k * header_.block_size));
        }
    }
    return {};
}

}  // namespace kestrune_dat
