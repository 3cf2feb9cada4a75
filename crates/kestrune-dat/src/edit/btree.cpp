/*
 * Finds, inserts, replaces and removes directory entries in a B-tree whose nodes sit in one vector
 * and name each other by index. Insertion splits full nodes on the way down, so a parent has room
 * for the entry a split pushes up; removal goes down first and refills short nodes on the way
 * back. Both mark the nodes they pass dirty. A node that leaves the tree goes to a spare list for
 * reuse, and its committed blocks, if it has them, are kept in dropped.
 */
#include "btree.hpp"

namespace kestrune_dat::edit {

// Takes a spare index before it grows the vector. Growth can move the nodes, so callers hold
// indexes, not references, across this call.
std::uint32_t Tree::new_node() {
    if (!spare.empty()) {
        const std::uint32_t n = spare.back();
        spare.pop_back();
        nodes[n] = Node{};
        nodes[n].dirty = true;
        return n;
    }
    nodes.push_back(Node{});
    nodes.back().dirty = true;
    return static_cast<std::uint32_t>(nodes.size() - 1);
}
void Tree::drop(std::uint32_t n) {
    // Only a node with committed blocks is recorded; a new one has none to give up. The blocks
    // must be moved out before the node is reset.
    if (!nodes[n].blocks.empty()) dropped.push_back(Dropped{std::move(nodes[n].blocks), nodes[n].digest});
    nodes[n] = Node{};
    spare.push_back(n);
}
std::size_t Tree::position(const Node& n, std::uint32_t id) {
    return static_cast<std::size_t>(
        std::lower_bound(n.entries.begin(), n.entries.end(), id,
                         [](const DatFileEntry& e, std::uint32_t key) { return e.id < key; }) -
        n.entries.begin());
}
// kids[i] holds the identifiers between entries i - 1 and i, so the one index from position serves
// both the match and the descent. The pointer goes into a node's vector and is good only until the
// tree changes.
DatFileEntry* Tree::find(std::uint32_t id) {
    std::uint32_t n = root;
    while (n != kNone) {
        Node& node = nodes[n];
        const std::size_t i = position(node, id);
        if (i < node.entries.size() && node.entries[i].id == id) return &node.entries[i];
        if (node.leaf()) return nullptr;
        n = node.kids[i];
    }
    return nullptr;
}

void Tree::split_child(std::uint32_t parent, std::size_t i) {
    const std::uint32_t child = nodes[parent].kids[i];
    const std::uint32_t right = new_node();  // may move nodes
    Node& c = nodes[child];
    Node& r = nodes[right];
    // With 61 entries mid is 30: entries 0 to 29 stay, entry 30 goes up to the parent and 31 to 60
    // go right, so both halves keep the minimum of 30.
    const std::size_t mid = c.entries.size() / 2;
    const DatFileEntry median = c.entries[mid];
    r.entries.assign(c.entries.begin() + static_cast<std::ptrdiff_t>(mid) + 1, c.entries.end());
    c.entries.resize(mid);
    if (!c.leaf()) {
        r.kids.assign(c.kids.begin() + static_cast<std::ptrdiff_t>(mid) + 1, c.kids.end());
        c.kids.resize(mid + 1);
    }
    c.dirty = true;
    Node& p = nodes[parent];
    p.entries.insert(p.entries.begin() + static_cast<std::ptrdiff_t>(i), median);
    p.kids.insert(p.kids.begin() + static_cast<std::ptrdiff_t>(i) + 1, right);
    p.dirty = true;
}

// Inserts or replaces; true when the identifier is new.
bool Tree::upsert(const DatFileEntry& entry) {
    if (root == kNone) {
        root = new_node();
        nodes[root].entries.push_back(entry);
        return true;
    }
    if (nodes[root].entries.size() >= kNodeMaxEntries) {
        // A full root gets an empty parent and is split under it. The tree grows at the top, which
        // keeps the leaves at one depth.
        const std::uint32_t top = new_node();
        nodes[top].kids.push_back(root);
        root = top;
        split_child(top, 0);
    }
    std::uint32_t n = root;
    for (;;) {
        nodes[n].dirty = true;
        std::size_t i = position(nodes[n], entry.id);
        if (i < nodes[n].entries.size() && nodes[n].entries[i].id == entry.id) {
            nodes[n].entries[i] = entry;
            return false;
        }
        if (nodes[n].leaf()) {
            nodes[n].entries.insert(nodes[n].entries.begin() + static_cast<std::ptrdiff_t>(i), entry);
            return true;
        }
        if (nodes[nodes[n].kids[i]].entries.size() >= kNodeMaxEntries) {
            split_child(n, i);
            // The median that came up may be the entry itself, or it picks the half: with median
            // 50, identifier 40 stays with kid i and 60 goes on to kid i + 1.
            const std::uint32_t median = nodes[n].entries[i].id;
            if (median == entry.id) {
                nodes[n].entries[i] = entry;
                return false;
            }
            if (entry.id > median) ++i;
        }
        n = nodes[n].kids[i];
    }
}

// Refills kid i of n when it has fewer than kMinEntries entries: borrows
// from a sibling that can spare one, or merges with one.
void Tree::fix_child(std::uint32_t n, std::size_t i) {
    const std::uint32_t c = nodes[n].kids[i];
    if (nodes[c].entries.size() >= kMinEntries) return;
    const std::uint32_t left = i > 0 ? nodes[n].kids[i - 1] : kNone;
    const std::uint32_t right = i + 1 < nodes[n].kids.size() ? nodes[n].kids[i + 1] : kNone;
    Node& p = nodes[n];
    Node& child = nodes[c];
    // Borrowing turns through the parent: the separator comes down into child and the sibling's
    // nearest entry replaces it, so the order holds. The sibling's nearest kid moves along, which
    // keeps kids one more than entries.
    if (left != kNone && nodes[left].entries.size() > kMinEntries) {
        Node& l = nodes[left];
        child.entries.insert(child.entries.begin(), p.entries[i - 1]);
        p.entries[i - 1] = l.entries.back();
        l.entries.pop_back();
        if (!l.leaf()) {
            child.kids.insert(child.kids.begin(), l.kids.back());
            l.kids.pop_back();
        }
        l.dirty = child.dirty = true;
    } else if (right != kNone && nodes[right].entries.size() > kMinEntries) {
        Node& r = nodes[right];
        child.entries.push_back(p.entries[i]);
        p.entries[i] = r.entries.front();
        r.entries.erase(r.entries.begin());
        if (!r.leaf()) {
            child.kids.push_back(r.kids.front());
            r.kids.erase(r.kids.begin());
        }
        r.dirty = child.dirty = true;
    } else if (left != kNone) {
        // Neither sibling can spare an entry, so this one has at most 30. With the separator and
        // the 29 left in child that makes at most 60, which fits in a node.
        merge(n, i - 1);
    } else if (right != kNone) {
        merge(n, i);
    }
}
// Kid i + 1 of n and the entry between them go into kid i.
void Tree::merge(std::uint32_t n, std::size_t i) {
    // n is not marked dirty here: remove_max and erase_from have done so before they call
    // fix_child. Nothing here adds a node, so the references stay valid.
    Node& p = nodes[n];
    const std::uint32_t a = p.kids[i];
    const std::uint32_t b = p.kids[i + 1];
    Node& x = nodes[a];
    Node& y = nodes[b];
    x.entries.push_back(p.entries[i]);
    x.entries.insert(x.entries.end(), y.entries.begin(), y.entries.end());
    x.kids.insert(x.kids.end(), y.kids.begin(), y.kids.end());
    x.dirty = true;
    p.entries.erase(p.entries.begin() + static_cast<std::ptrdiff_t>(i));
    p.kids.erase(p.kids.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    drop(b);
}
DatFileEntry Tree::remove_max(std::uint32_t n) {
    nodes[n].dirty = true;
    if (nodes[n].leaf()) {
        const DatFileEntry e = nodes[n].entries.back();
        nodes[n].entries.pop_back();
        return e;
    }
    const std::size_t last = nodes[n].kids.size() - 1;
    const DatFileEntry e = remove_max(nodes[n].kids[last]);
    fix_child(n, last);
    return e;
}
// The identifier is in the subtree of n.
void Tree::erase_from(std::uint32_t n, std::uint32_t id) {
    nodes[n].dirty = true;
    const std::size_t i = position(nodes[n], id);
    if (i < nodes[n].entries.size() && nodes[n].entries[i].id == id) {
        if (nodes[n].leaf()) {
            nodes[n].entries.erase(nodes[n].entries.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
        // An inner entry is replaced by the largest one below it, which comes out of a leaf. The
        // loss is then repaired from that leaf upwards.
        const DatFileEntry pred = remove_max(nodes[n].kids[i]);
        nodes[n].entries[i] = pred;
        fix_child(n, i);
        return;
    }
    erase_from(nodes[n].kids[i], id);
    fix_child(n, i);
}
// The tree must hold id; an absent one would lead the descent past a leaf's empty kids. The root
// alone may fall below kMinEntries. Once it is empty, its one remaining kid becomes the root and
// the tree loses a level, or, if it was a leaf, the tree is empty.
void Tree::erase(std::uint32_t id) {
    erase_from(root, id);
    if (nodes[root].entries.empty()) {
        const std::uint32_t old = root;
        root = nodes[old].leaf() ? kNone : nodes[old].kids[0];
        drop(old);
    }
}

}  // namespace kestrune_dat::edit
