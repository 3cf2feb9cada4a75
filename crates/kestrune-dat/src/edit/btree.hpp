// The editor's directory: a B-tree sorted by identifier, every leaf at the
// same depth, at most kNodeMaxEntries entries a node, held in memory. A
// change marks the nodes on its path dirty; the commit writes those again.
#pragma once

#include <kestrune_dat/database.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrune_dat::edit {

class Tree {
public:
    static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
    static constexpr std::size_t kMinEntries = 30;  // a B-tree of at most 61 entries a node

    struct Node {
        std::vector<DatFileEntry> entries;
        std::vector<std::uint32_t> kids;    // node indexes; empty in a leaf
        std::vector<std::uint32_t> blocks;  // the committed chain; empty for a new node
        std::uint32_t offset = 0;
        std::uint64_t digest = 0;  // of the committed bytes (edit::node_digest)
        bool dirty = false;
        bool leaf() const noexcept { return kids.empty(); }
    };

    std::vector<Node> nodes;
    std::uint32_t root = kNone;
    // Committed nodes that left the tree (merged or emptied nodes).
    struct Dropped {
        std::vector<std::uint32_t> blocks;
        std::uint64_t digest = 0;
    };
    std::vector<Dropped> dropped;

    DatFileEntry* find(std::uint32_t id);
    // Inserts or replaces; true when the identifier is new.
    bool upsert(const DatFileEntry& entry);
    // Removes an identifier that is in the tree.
    void erase(std::uint32_t id);

private:
    std::uint32_t new_node();
    void drop(std::uint32_t n);
    static std::size_t position(const Node& n, std::uint32_t id);
    void split_child(std::uint32_t parent, std::size_t i);
    void fix_child(std::uint32_t n, std::size_t i);
    void merge(std::uint32_t n, std::size_t i);
    DatFileEntry remove_max(std::uint32_t n);
    void erase_from(std::uint32_t n, std::uint32_t id);

    std::vector<std::uint32_t> spare;
};

}  // namespace kestrune_dat::edit
