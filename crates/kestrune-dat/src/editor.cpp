#include <kestrune_dat/editor.hpp>

#include <kestrune_dat/lrs.hpp>
#include <kestrune_dat/writer.hpp>

#include "file_access.hpp"
#include "flat_u32_map.hpp"

#include <kestrune/little_endian.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <utility>

// How a commit changes an archive without ever leaving it half changed
// (shadow paging).
//
// Blocks are slots of block_size bytes from the first multiple of block_size
// at or after byte 400. A block the committed state uses is never written,
// with one exception that no reader can see: the link word of a chain's last
// block. A reader stops once the chain has delivered its length, and a
// chain's last block holds at most a block's content, so it never follows
// that link; the editor uses those words to join free chains (below).
//
// A commit:
//  1. writes every staged file as a new chain, and every directory node on
//     the path from a changed entry to the root as a new node, children
//     before parents, into blocks no committed state uses: reusable free
//     blocks, else new blocks at the end of the file;
//  2. joins the chains it stops using (replaced or removed files, rewritten
//     or merged nodes) to the free list through their last link words;
//  3. fdatasync: all of that is on the disk before anything points at it;
//  4. writes the header (80 bytes at 320, inside the first sector: root,
//     file_size and the free-list fields change together);
//  5. fdatasync: the commit point is durable;
//  6. cuts the file back to file_size when an earlier failed commit left
//     blocks past it.
// A crash before step 4 leaves the old header, which names only blocks
// steps 1 and 2 did not touch; after it, the new one.
//
// The free list keeps its own links: free blocks are taken from its head in
// list order and a chain written over them gets the very links the list
// had, so the old free list stays well formed until the header replaces it.
// Freed chains keep their internal links and are appended, each joined by
// its predecessor's last link word.
//
// Readers that opened an older state may still read freed blocks, so blocks
// freed in a session are not handed out again in that session; an editor
// opened while a DatReaderLock is held hands out none at all.

namespace kestrune_dat {

namespace {

using binread::IoError;
using detail::NativeFile;
using detail::ReadSource;
using kestrune::load_le32;
using kestrune::store_le32;

constexpr std::uint64_t kHeaderEnd = DatHeader::kOffset + DatHeader::kSize;
using detail::kReaderLockByte;
using detail::kWriterLockByte;
constexpr std::size_t kMinEntries = 30;  // a B-tree of at most 61 entries a node
constexpr std::uint64_t kFlushBytes = std::uint64_t{64} << 20;
constexpr std::size_t kLeakedListed = 100;

std::string offset_text(std::uint64_t offset) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%08llX", static_cast<unsigned long long>(offset));
    return buf;
}

DatError busy_error() { return DatError::other("archive is being changed by another process"); }
DatError broken_error() { return DatError::other("the archive editor stopped after a failed commit"); }
DatError too_big_error() { return DatError::other("archive exceeds 4 GiB"); }

// Reads chains' link words through a window of the file: chains mostly run
// through consecutive blocks, so one read serves the next links too. A
// window is a few blocks, so scattered chains cost a bounded multiple of
// what they hold.
class LinkReader {
public:
    LinkReader(ReadSource source, std::uint32_t block_size)
        : source_(source), window_(std::clamp<std::size_t>(std::size_t{block_size} * 16, 4096, 65536)) {}

    kestrune::expected<std::uint32_t, DatError> at(std::uint64_t offset) {
        if (offset < start_ || offset - start_ + 4 > filled_) {
            auto got = detail::read_up_to_at(source_, window_, offset);
            if (!got) return kestrune::unexpected(DatError(std::move(got).error()));
            start_ = offset;
            filled_ = *got;
            if (filled_ < 4) {
                // The end of the file: the reader's own error for it.
                std::uint8_t bytes[4];
                if (auto r = detail::read_exact_at(source_, bytes, offset); !r) {
                    return kestrune::unexpected(DatError(std::move(r).error()));
                }
                return load_le32(bytes);
            }
        }
        return load_le32(window_.data() + (offset - start_));
    }

private:
    ReadSource source_;
    std::vector<std::uint8_t> window_;
    std::uint64_t start_ = 0;
    std::size_t filled_ = 0;
};

// Where the slots are.
struct Geometry {
    std::uint32_t block = 0;
    std::uint64_t cap = 0;     // content bytes a block
    std::uint64_t origin = 0;  // the first slot
    std::uint64_t length = 0;  // the file's length

    Geometry() = default;
    Geometry(std::uint32_t block_size, std::uint64_t file_length)
        : block(block_size),
          cap(block_size > 4 ? block_size - 4u : 0u),
          origin(block_size > 4 ? (kHeaderEnd + block_size - 1) / block_size * block_size : 0),
          length(file_length) {}

    // A whole slot inside the file.
    bool slot(std::uint64_t offset) const noexcept {
        return cap != 0 && offset >= origin && (offset - origin) % block == 0 && offset + block <= length;
    }
    std::uint64_t blocks_for(std::uint64_t bytes) const noexcept {
        return std::max<std::uint64_t>(1, (bytes + cap - 1) / cap);
    }
    // The first slot boundary at or after offset.
    std::uint64_t round_up(std::uint64_t offset) const noexcept {
        if (offset <= origin) return origin;
        return origin + (offset - origin + block - 1) / block * block;
    }
};

// One pass over an archive's blocks: which slots the directory's chains and
// the files' chains use, the directory as stored, and the free list.
struct Scan {
    struct Node {
        std::uint32_t offset = 0;
        std::vector<DatFileEntry> entries;
        std::vector<std::uint32_t> kids;  // branch offsets, as stored
        std::vector<std::uint32_t> blocks;
        bool holes = false;  // a branch of a non-leaf within its count is 0
    };

    Geometry g;
    detail::FlatU32Map owner;  // slot -> chain number
    std::uint32_t chains = 0;
    std::vector<std::uint32_t> used_twice;
    std::vector<std::uint32_t> off_grid;
    bool blocks_regular = true;
    std::vector<Node> nodes;  // distinct, pre-order; the root first
    detail::FlatU32Map node_index;
    bool tree_regular = true;
    std::vector<std::uint32_t> free_list;
    std::string free_problem;
    std::uint64_t max_end = 0;  // past the furthest slot used or free
};

class Scanner {
public:
    Scanner(const DatDatabase& db, ReadSource source) : db_(db), links_(source, db.header().block_size) {
        scan_.g = Geometry(db.header().block_size, db.file_length());
        scan_.max_end = scan_.g.origin;
    }

    kestrune::expected<Scan, DatError> run() {
        if (scan_.g.cap == 0) {
            // Blocks without content: nothing to lay out on a grid.
            scan_.blocks_regular = false;
            scan_.tree_regular = false;
            if (db_.header().root_offset != 0) scan_.off_grid.push_back(db_.header().root_offset);
            scan_.free_problem = "the block size leaves no room for content";
            return std::move(scan_);
        }
        if (auto r = read_tree(); !r) return kestrune::unexpected(std::move(r).error());
        for (std::uint32_t id : db_.sorted_ids()) {
            const DatFileEntry& e = *db_.find(id);
            auto walked = walk(e.offset, e.size, nullptr);
            if (!walked) return kestrune::unexpected(std::move(walked).error());
            if (!*walked) {
                // The reader's own error when the chain is damaged; a chain
                // it reads is merely laid out oddly.
                if (auto data = db_.read_file_data(e.offset, e.size); !data) {
                    return kestrune::unexpected(std::move(data).error());
                }
            }
        }
        if (scan_.tree_regular && !scan_.nodes.empty()) {
            int leaf_depth = -1;
            scan_.tree_regular = check_tree(0, 0, std::nullopt, std::nullopt, leaf_depth);
        }
        if (auto r = read_free_list(); !r) return kestrune::unexpected(std::move(r).error());
        std::sort(scan_.used_twice.begin(), scan_.used_twice.end());
        scan_.used_twice.erase(std::unique(scan_.used_twice.begin(), scan_.used_twice.end()), scan_.used_twice.end());
        std::sort(scan_.off_grid.begin(), scan_.off_grid.end());
        scan_.off_grid.erase(std::unique(scan_.off_grid.begin(), scan_.off_grid.end()), scan_.off_grid.end());
        return std::move(scan_);
    }

private:
    kestrune::expected<std::uint32_t, DatError> link_at(std::uint32_t block) { return links_.at(block); }

    // Marks the slots of the chain at first that delivers length bytes, as
    // the reader follows it. false when the chain leaves the grid or the
    // file, runs on past its last block, or comes back into itself.
    kestrune::expected<bool, DatError> walk(std::uint32_t first, std::uint32_t length,
                                            std::vector<std::uint32_t>* blocks) {
        Scan& s = scan_;
        const std::uint32_t chain = ++s.chains;
        if (length == 0) {
            // Not read; an entry of size 0 still owns the slot it names.
            if (s.g.slot(first)) mark(first, chain);
            return true;
        }
        std::uint64_t remaining = length;
        std::uint32_t block = first;
        for (;;) {
            if (!s.g.slot(block)) {
                s.off_grid.push_back(block);
                s.blocks_regular = false;
                return false;
            }
            if (!mark(block, chain)) return false;
            if (blocks != nullptr) blocks->push_back(block);
            if (remaining <= s.g.cap) return true;
            remaining -= s.g.cap;
            auto link = link_at(block);
            if (!link) return kestrune::unexpected(std::move(link).error());
            if (*link == 0) {
                // The rest is read on past the block's end.
                s.off_grid.push_back(block);
                s.blocks_regular = false;
                return false;
            }
            block = *link;
        }
    }

    // false when the chain has read the slot already.
    bool mark(std::uint32_t block, std::uint32_t chain) {
        Scan& s = scan_;
        const auto [owner, fresh] = s.owner.try_emplace(block, chain);
        if (!fresh) {
            s.used_twice.push_back(block);
            s.blocks_regular = false;
            if (*owner == chain) return false;
        }
        s.max_end = std::max<std::uint64_t>(s.max_end, std::uint64_t{block} + s.g.block);
        return true;
    }

    kestrune::expected<void, DatError> read_tree() {
        Scan& s = scan_;
        const std::uint32_t root = db_.header().root_offset;
        if (root == 0) return {};
        std::vector<std::uint32_t> todo{root};
        while (!todo.empty()) {
            const std::uint32_t offset = todo.back();
            todo.pop_back();
            const auto [at, fresh] = s.node_index.try_emplace(offset, static_cast<std::uint32_t>(s.nodes.size()));
            if (!fresh) {
                s.tree_regular = false;  // a node shared by several branches
                continue;
            }
            auto bytes = db_.read_file_data(offset, static_cast<std::uint32_t>(kNodeSize));
            if (!bytes) return kestrune::unexpected(std::move(bytes).error());
            Scan::Node node;
            node.offset = offset;
            const std::uint8_t* p = bytes->data();
            const std::size_t count = std::min<std::size_t>(load_le32(p + kNodeEntryCountOffset), kNodeMaxEntries);
            for (std::size_t k = 0; k < count; ++k) {
                const std::uint8_t* e = p + kNodeEntriesOffset + DatFileEntry::kSize * k;
                node.entries.push_back(DatFileEntry{load_le32(e), load_le32(e + 4), load_le32(e + 8), load_le32(e + 12),
                                                    load_le32(e + 16), load_le32(e + 20)});
            }
            if (load_le32(p) != 0) {
                for (std::size_t j = 0; j <= std::min(count, kNodeBranches - 1); ++j) {
                    const std::uint32_t branch = load_le32(p + 4 * j);
                    if (branch == 0)
                        node.holes = true;
                    else
                        node.kids.push_back(branch);
                }
            }
            auto walked = walk(offset, static_cast<std::uint32_t>(kNodeSize), &node.blocks);
            if (!walked) return kestrune::unexpected(std::move(walked).error());
            for (auto k = node.kids.rbegin(); k != node.kids.rend(); ++k) todo.push_back(*k);
            s.nodes.push_back(std::move(node));
        }
        return {};
    }

    // A B-tree: keys ascending within (lo, hi), every leaf at one depth,
    // count + 1 children under every inner node, no empty node but a leaf
    // root. Depth is bounded: 33 levels hold more than 2^32 entries.
    bool check_tree(std::uint32_t index, int depth, std::optional<std::uint32_t> lo, std::optional<std::uint32_t> hi,
                    int& leaf_depth) const {
        const Scan::Node& n = scan_.nodes[index];
        if (depth > 40 || n.holes) return false;
        if (n.entries.empty() && (index != 0 || !n.kids.empty())) return false;
        for (std::size_t k = 0; k < n.entries.size(); ++k) {
            const std::uint32_t id = n.entries[k].id;
            if ((lo && id <= *lo) || (hi && id >= *hi)) return false;
            if (k > 0 && id <= n.entries[k - 1].id) return false;
        }
        if (n.kids.empty()) {
            if (leaf_depth < 0) leaf_depth = depth;
            return leaf_depth == depth;
        }
        if (n.kids.size() != n.entries.size() + 1) return false;
        for (std::size_t k = 0; k < n.kids.size(); ++k) {
            const std::uint32_t* kid = scan_.node_index.find(n.kids[k]);
            if (kid == nullptr || *kid <= index) return false;
            const auto kid_lo = k == 0 ? lo : std::optional<std::uint32_t>(n.entries[k - 1].id);
            const auto kid_hi = k == n.entries.size() ? hi : std::optional<std::uint32_t>(n.entries[k].id);
            if (!check_tree(*kid, depth + 1, kid_lo, kid_hi, leaf_depth)) return false;
        }
        return true;
    }

    kestrune::expected<void, DatError> read_free_list() {
        Scan& s = scan_;
        const DatHeader& h = db_.header();
        if (h.free_count == 0) return {};
        detail::FlatU32Map seen;
        std::uint32_t block = h.free_head;
        for (std::uint64_t k = 0; k < h.free_count; ++k) {
            std::string problem;
            if (!s.g.slot(block)) {
                problem = "free block " + offset_text(block) + " is not a block inside the file";
            } else if (s.owner.find(block) != nullptr) {
                problem = "free block " + offset_text(block) + " is in use";
            } else if (!seen.try_emplace(block, 0).second) {
                problem = "the free list comes back to block " + offset_text(block);
            }
            if (!problem.empty()) {
                s.free_problem = std::move(problem);
                s.free_list.clear();
                return {};
            }
            s.free_list.push_back(block);
            if (k + 1 == h.free_count) break;
            auto link = link_at(block);
            if (!link) return kestrune::unexpected(std::move(link).error());
            block = *link;
        }
        if (block != h.free_tail) {
            s.free_problem = "the free list's block " + std::to_string(h.free_count) + " is " + offset_text(block) +
                             ", not free_tail " + offset_text(h.free_tail);
            s.free_list.clear();
            return {};
        }
        for (std::uint32_t b : s.free_list)
            s.max_end = std::max<std::uint64_t>(s.max_end, std::uint64_t{b} + s.g.block);
        return {};
    }

    const DatDatabase& db_;
    LinkReader links_;
    Scan scan_;
};

std::array<std::uint8_t, 4> le32(std::uint32_t v) {
    std::array<std::uint8_t, 4> out{};
    store_le32(out.data(), v);
    return out;
}

}  // namespace

kestrune::expected<SpaceReport, DatError> check_archive_space(const std::filesystem::path& path) {
    auto db = DatDatabase::open(path);
    if (!db) return kestrune::unexpected(std::move(db).error());
    auto file = detail::open_for_reading(path);
    if (!file) return kestrune::unexpected(DatError::path_error(path, std::move(file).error()));
    auto scan = Scanner(*db, ReadSource{*file, {}}).run();
    detail::close_file(*file);
    if (!scan) return kestrune::unexpected(std::move(scan).error());

    SpaceReport report;
    report.block_size = db->header().block_size;
    report.file_length = db->file_length();
    report.file_size_matches = db->header().file_size == db->file_length();
    report.used_blocks = scan->owner.size();
    report.free_blocks = scan->free_list.size();
    report.free_list_problem = scan->free_problem;
    report.used_twice = scan->used_twice;
    report.off_grid = scan->off_grid;
    const Geometry& g = scan->g;
    if (g.cap != 0 && db->file_length() >= g.origin + g.block) {
        const std::uint64_t slots = (db->file_length() - g.origin) / g.block;
        report.leaked_blocks = slots - report.used_blocks - report.free_blocks;
        detail::FlatU32Map free;
        for (std::uint32_t b : scan->free_list) free.try_emplace(b, 0);
        for (std::uint64_t k = 0; k < slots && report.leaked.size() < kLeakedListed &&
                                  k < report.used_blocks + report.free_blocks + kLeakedListed;
             ++k) {
            const auto b = static_cast<std::uint32_t>(g.origin + k * g.block);
            if (scan->owner.find(b) == nullptr && free.find(b) == nullptr) report.leaked.push_back(b);
        }
    }
    if (db->header().file_size < scan->max_end) {
        report.free_list_problem += report.free_list_problem.empty() ? "" : "; ";
        report.free_list_problem += "blocks lie past file_size " + offset_text(db->header().file_size);
    }
    return report;
}

// --- Reader lock ---

kestrune::expected<DatReaderLock, DatError> DatReaderLock::acquire(const std::filesystem::path& path) {
    auto file = detail::open_for_reading(path);
    if (!file) return kestrune::unexpected(DatError::path_error(path, std::move(file).error()));
    DatReaderLock lock(*file);
    auto locked = detail::lock_byte(*file, kReaderLockByte, detail::LockKind::Shared, true);
    if (!locked) return kestrune::unexpected(DatError(std::move(locked).error()));
    return lock;
}

DatReaderLock::DatReaderLock(DatReaderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

DatReaderLock& DatReaderLock::operator=(DatReaderLock&& other) noexcept {
    if (this != &other) {
        detail::close_file(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

DatReaderLock::~DatReaderLock() { detail::close_file(fd_); }

// --- Editor ---

struct DatEditor::State {
    static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

    struct Node {
        std::vector<DatFileEntry> entries;
        std::vector<std::uint32_t> kids;    // node indexes; empty in a leaf
        std::vector<std::uint32_t> blocks;  // the committed chain; empty for a new node
        std::uint32_t offset = 0;
        bool dirty = false;
        bool leaf() const noexcept { return kids.empty(); }
    };
    struct Staged {
        std::vector<std::uint8_t> stored;
        bool copy = false;  // copy the committed chain at copy_from (size in the entry)
        std::uint32_t copy_from = 0;
    };
    // Writes of one commit, sorted and merged into as few calls as possible.
    struct Writes {
        std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> pieces;
        std::uint64_t bytes = 0;
    };

    std::filesystem::path path;
    NativeFile fd = detail::kNoFile;
    EditorOptions options;
    DatHeader header;
    Geometry g;
    std::uint64_t end = 0;          // past the last slot of the committed state
    std::uint64_t file_length = 0;  // as the editor's writes left it

    std::vector<Node> nodes;
    std::vector<std::uint32_t> spare;
    std::uint32_t root = kNone;
    std::uint64_t count = 0;

    std::unordered_map<std::uint32_t, Staged> staged;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> freed_files;  // committed chains: offset, size
    std::vector<std::vector<std::uint32_t>> freed_nodes;               // committed node chains dropped
    std::optional<DatDatabase> source;                                 // files to copy in the first commit

    std::vector<std::uint32_t> free_list;  // the committed free list, in list order
    std::size_t free_begin = 0;            // taken in earlier commits of this session
    std::size_t reusable = 0;              // from free_begin: blocks this session may hand out

    bool changed = false;
    bool broken = false;

    ~State() { detail::close_file(fd); }

    // --- The tree ---

    std::uint32_t new_node() {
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
    void drop(std::uint32_t n) {
        if (!nodes[n].blocks.empty()) freed_nodes.push_back(std::move(nodes[n].blocks));
        nodes[n] = Node{};
        spare.push_back(n);
    }
    static std::size_t position(const Node& n, std::uint32_t id) {
        return static_cast<std::size_t>(
            std::lower_bound(n.entries.begin(), n.entries.end(), id,
                             [](const DatFileEntry& e, std::uint32_t key) { return e.id < key; }) -
            n.entries.begin());
    }
    DatFileEntry* find(std::uint32_t id) {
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

    void split_child(std::uint32_t parent, std::size_t i) {
        const std::uint32_t child = nodes[parent].kids[i];
        const std::uint32_t right = new_node();  // may move nodes
        Node& c = nodes[child];
        Node& r = nodes[right];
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
    bool upsert(const DatFileEntry& entry) {
        if (root == kNone) {
            root = new_node();
            nodes[root].entries.push_back(entry);
            return true;
        }
        if (nodes[root].entries.size() >= kNodeMaxEntries) {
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
    void fix_child(std::uint32_t n, std::size_t i) {
        const std::uint32_t c = nodes[n].kids[i];
        if (nodes[c].entries.size() >= kMinEntries) return;
        const std::uint32_t left = i > 0 ? nodes[n].kids[i - 1] : kNone;
        const std::uint32_t right = i + 1 < nodes[n].kids.size() ? nodes[n].kids[i + 1] : kNone;
        Node& p = nodes[n];
        Node& child = nodes[c];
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
            merge(n, i - 1);
        } else if (right != kNone) {
            merge(n, i);
        }
    }
    // Kid i + 1 of n and the entry between them go into kid i.
    void merge(std::uint32_t n, std::size_t i) {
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
    DatFileEntry remove_max(std::uint32_t n) {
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
    void erase_from(std::uint32_t n, std::uint32_t id) {
        nodes[n].dirty = true;
        const std::size_t i = position(nodes[n], id);
        if (i < nodes[n].entries.size() && nodes[n].entries[i].id == id) {
            if (nodes[n].leaf()) {
                nodes[n].entries.erase(nodes[n].entries.begin() + static_cast<std::ptrdiff_t>(i));
                return;
            }
            const DatFileEntry pred = remove_max(nodes[n].kids[i]);
            nodes[n].entries[i] = pred;
            fix_child(n, i);
            return;
        }
        erase_from(nodes[n].kids[i], id);
        fix_child(n, i);
    }
    void erase(std::uint32_t id) {
        erase_from(root, id);
        if (nodes[root].entries.empty()) {
            const std::uint32_t old = root;
            root = nodes[old].leaf() ? kNone : nodes[old].kids[0];
            drop(old);
        }
    }

    // --- Space ---

    kestrune::expected<void, IoError> call(EditorCall what, auto&& run) {
        if (options.fault_injection) {
            if (const int injected = options.fault_injection(what); injected != 0) {
                return kestrune::unexpected(IoError::from_os(injected));
            }
        }
        return run();
    }

    // Blocks for a chain of n, and the link its last block keeps: taken from
    // the reusable head of the free list when that has n blocks (or ends the
    // list), else appended to the file.
    struct Allocation {
        std::vector<std::uint32_t> blocks;
        std::uint32_t last_link = 0;
    };
    kestrune::expected<Allocation, DatError> allocate(std::uint64_t n) {
        Allocation a;
        const bool from_list = reusable >= n || (reusable > 0 && free_begin + reusable == free_list.size());
        while (from_list && n > 0 && reusable > 0) {
            a.blocks.push_back(free_list[free_begin++]);
            --reusable;
            --n;
            // Keep the list's own link, so the old list stays whole.
            a.last_link = free_begin < free_list.size() ? free_list[free_begin] : 0;
        }
        if (n > 0) {
            if (end + n * g.block > std::numeric_limits<std::uint32_t>::max()) {
                return kestrune::unexpected(too_big_error());
            }
            for (; n > 0; --n) {
                a.blocks.push_back(static_cast<std::uint32_t>(end));
                end += g.block;
            }
            a.last_link = 0;
        }
        return a;
    }

    void add_write(Writes& w, std::uint64_t offset, std::vector<std::uint8_t> bytes) {
        w.bytes += bytes.size();
        w.pieces.emplace_back(offset, std::move(bytes));
    }

    // The content as a chain over the blocks: each block's link, then its
    // share of the content, zero-padded. Consecutive blocks go in one piece.
    void write_chain(Writes& w, const Allocation& a, std::span<const std::uint8_t> content) {
        const std::size_t cap = static_cast<std::size_t>(g.cap);
        std::size_t k = 0;
        while (k < a.blocks.size()) {
            std::size_t run = 1;
            while (k + run < a.blocks.size() && a.blocks[k + run] == a.blocks[k + run - 1] + g.block) ++run;
            std::vector<std::uint8_t> bytes(run * g.block, 0);
            for (std::size_t j = 0; j < run; ++j) {
                const std::size_t b = k + j;
                const std::uint32_t link = b + 1 < a.blocks.size() ? a.blocks[b + 1] : a.last_link;
                store_le32(bytes.data() + j * g.block, link);
                const std::size_t from = std::min(content.size(), b * cap);
                const std::size_t len = std::min(cap, content.size() - from);
                if (len != 0) std::memcpy(bytes.data() + j * g.block + 4, content.data() + from, len);
            }
            add_write(w, a.blocks[k], std::move(bytes));
            k += run;
        }
    }

    kestrune::expected<void, IoError> flush(Writes& w) {
        std::sort(w.pieces.begin(), w.pieces.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        // Pieces that follow each other go out in one vectored write.
        std::vector<std::span<const std::uint8_t>> run;
        std::size_t k = 0;
        while (k < w.pieces.size()) {
            const std::uint64_t at = w.pieces[k].first;
            std::uint64_t next = at;
            run.clear();
            while (k < w.pieces.size() && w.pieces[k].first == next) {
                run.emplace_back(w.pieces[k].second);
                next += w.pieces[k].second.size();
                ++k;
            }
            if (auto r = call(EditorCall::Write, [&] { return detail::write_all_at(fd, run, at); }); !r) return r;
            file_length = std::max<std::uint64_t>(file_length, next);
        }
        w.pieces.clear();
        w.bytes = 0;
        return {};
    }
    kestrune::expected<void, DatError> maybe_flush(Writes& w) {
        if (w.bytes < kFlushBytes) return {};
        if (auto r = flush(w); !r) return kestrune::unexpected(DatError(std::move(r).error()));
        return {};
    }

    // The committed chain of a file, as the reader follows it.
    kestrune::expected<std::vector<std::uint32_t>, DatError> chain_blocks(LinkReader& links, std::uint32_t offset,
                                                                          std::uint32_t size) {
        std::vector<std::uint32_t> blocks;
        if (size == 0) {
            // The slot it names, when that is one of the archive's.
            if (g.cap != 0 && offset >= g.origin && (offset - g.origin) % g.block == 0 && offset + g.block <= end) {
                blocks.push_back(offset);
            }
            return blocks;
        }
        std::uint64_t remaining = size;
        std::uint32_t block = offset;
        for (;;) {
            blocks.push_back(block);
            if (remaining <= g.cap) return blocks;
            remaining -= g.cap;
            auto link = links.at(block);
            if (!link) return kestrune::unexpected(std::move(link).error());
            block = *link;
        }
    }

    kestrune::expected<void, DatError> write_nodes(Writes& w, std::uint32_t n,
                                                   std::vector<std::vector<std::uint32_t>>& freed) {
        for (std::uint32_t kid : nodes[n].kids) {
            if (nodes[kid].dirty) {
                if (auto r = write_nodes(w, kid, freed); !r) return r;
            }
        }
        Node& node = nodes[n];
        if (!node.blocks.empty()) freed.push_back(std::move(node.blocks));
        std::vector<std::uint32_t> branches;
        for (std::uint32_t kid : node.kids) branches.push_back(nodes[kid].offset);
        auto a = allocate(g.blocks_for(kNodeSize));
        if (!a) return kestrune::unexpected(std::move(a).error());
        write_chain(w, *a, encode_node(branches, node.entries));
        node.offset = a->blocks.front();
        node.blocks = std::move(a->blocks);
        node.dirty = false;
        return maybe_flush(w);
    }

    kestrune::expected<void, DatError> commit() {
        Writes w;
        // 1. New chains for the staged files, in identifier order.
        std::vector<std::uint32_t> ids;
        ids.reserve(staged.size());
        for (const auto& [id, s] : staged) ids.push_back(id);
        std::sort(ids.begin(), ids.end());
        for (std::uint32_t id : ids) {
            Staged& s = staged.at(id);
            DatFileEntry* entry = find(id);
            std::vector<std::uint8_t> copied;
            std::span<const std::uint8_t> stored = s.stored;
            if (s.copy) {
                auto bytes = source->read_file_data(s.copy_from, entry->size);
                if (!bytes) return kestrune::unexpected(std::move(bytes).error());
                copied.assign(bytes->begin(), bytes->end());
                stored = copied;
            }
            auto a = allocate(g.blocks_for(stored.size()));
            if (!a) return kestrune::unexpected(std::move(a).error());
            write_chain(w, *a, stored);
            entry->offset = a->blocks.front();
            if (auto r = maybe_flush(w); !r) return r;
        }
        // 2. The chains the new state stops using, and the new directory paths.
        std::vector<std::vector<std::uint32_t>> freed = std::move(freed_nodes);
        freed_nodes.clear();
        LinkReader links(ReadSource{fd, {}}, g.block);
        for (const auto& [offset, size] : freed_files) {
            auto blocks = chain_blocks(links, offset, size);
            if (!blocks) return kestrune::unexpected(std::move(blocks).error());
            if (!blocks->empty()) freed.push_back(std::move(*blocks));
        }
        if (root != kNone && nodes[root].dirty) {
            if (auto r = write_nodes(w, root, freed); !r) return r;
        }
        // 3. The free list: what is left of it, then the freed chains, each
        // joined through the last link word before it.
        std::uint32_t prev = free_begin < free_list.size() ? free_list.back() : 0;
        std::uint64_t free_count = free_list.size() - free_begin;
        std::uint32_t head = free_count > 0 ? free_list[free_begin] : 0;
        for (const auto& chain : freed) {
            if (prev != 0) {
                const auto link = le32(chain.front());
                add_write(w, prev, {link.begin(), link.end()});
            } else {
                head = chain.front();
            }
            prev = chain.back();
            free_count += chain.size();
        }
        // 4. Everything the header will name is on the disk first.
        if (auto r = flush(w); !r) return kestrune::unexpected(DatError(std::move(r).error()));
        if (auto r = call(EditorCall::Sync, [&] { return detail::sync_data(fd); }); !r) {
            return kestrune::unexpected(DatError(std::move(r).error()));
        }
        // 5. The commit point.
        DatHeader next = header;
        next.root_offset = root == kNone ? 0 : nodes[root].offset;
        next.file_size = static_cast<std::uint32_t>(end);
        next.free_count = static_cast<std::uint32_t>(free_count);
        next.free_head = free_count > 0 ? head : 0;
        next.free_tail = free_count > 0 ? prev : 0;
        const std::vector<std::uint8_t> encoded = encode_header(next);
        if (auto r = call(EditorCall::Write, [&] { return detail::write_all_at(fd, encoded, DatHeader::kOffset); });
            !r) {
            return kestrune::unexpected(DatError(std::move(r).error()));
        }
        if (auto r = call(EditorCall::Sync, [&] { return detail::sync_data(fd); }); !r) {
            return kestrune::unexpected(DatError(std::move(r).error()));
        }
        header = next;
        // 6. Blocks a failed commit left past the end.
        if (file_length > end) {
            if (auto r = call(EditorCall::Truncate, [&] { return detail::set_length(fd, end); }); !r) {
                return kestrune::unexpected(DatError(std::move(r).error()));
            }
            file_length = end;
        }

        // The new free list: blocks freed now wait for the next session.
        if (free_begin > free_list.size() / 2) {
            free_list.erase(free_list.begin(), free_list.begin() + static_cast<std::ptrdiff_t>(free_begin));
            free_begin = 0;
        }
        for (const auto& chain : freed) free_list.insert(free_list.end(), chain.begin(), chain.end());
        staged.clear();
        freed_files.clear();
        source.reset();
        changed = false;
        return {};
    }
};

DatEditor::DatEditor(std::unique_ptr<State> state) : state_(std::move(state)) {}
DatEditor::DatEditor(DatEditor&& other) noexcept = default;
DatEditor& DatEditor::operator=(DatEditor&& other) noexcept = default;
DatEditor::~DatEditor() = default;

kestrune::expected<DatEditor, DatError> DatEditor::open(const std::filesystem::path& path, EditorOptions options) {
    auto state = std::make_unique<State>();
    state->path = path;
    state->options = std::move(options);
    // The file the lock is on must be the one the path names: another
    // process may rename a new archive over it meanwhile.
    for (int attempt = 0;; ++attempt) {
        auto file = detail::open_for_writing(path);
        if (!file) {
            // The reader's error when it has one (a directory, a damaged
            // archive); otherwise why writing is refused.
            if (auto db = DatDatabase::open(path); !db) return kestrune::unexpected(std::move(db).error());
            return kestrune::unexpected(DatError::path_error(path, std::move(file).error()));
        }
        detail::close_file(state->fd);
        state->fd = *file;
        auto locked =
            detail::lock_byte(state->fd, kWriterLockByte, detail::LockKind::Exclusive, state->options.wait_for_writer);
        if (!locked) return kestrune::unexpected(DatError(std::move(locked).error()));
        if (!*locked) return kestrune::unexpected(busy_error());
        auto same = detail::same_file(state->fd, path);
        if (!same) return kestrune::unexpected(DatError(std::move(same).error()));
        if (*same) break;
        if (attempt == 10) return kestrune::unexpected(busy_error());
    }

    // Without the reader lock: the editor's own would count as a reader.
    auto db = DatDatabase::open_file(path, false);
    if (!db) return kestrune::unexpected(std::move(db).error());
    if (db->header().block_size <= 4) return kestrune::unexpected(DatError::other("block size must be larger than 4"));
    auto scan = Scanner(*db, ReadSource{state->fd, {}}).run();
    if (!scan) return kestrune::unexpected(std::move(scan).error());
    auto readers = detail::byte_locked_by_other(state->fd, kReaderLockByte, detail::LockKind::Exclusive);
    if (!readers) return kestrune::unexpected(DatError(std::move(readers).error()));

    State& s = *state;
    s.header = db->header();
    s.g = scan->g;
    s.file_length = db->file_length();
    const std::uint64_t length_end = s.g.round_up(s.file_length);
    if (scan->blocks_regular) {
        s.free_list = std::move(scan->free_list);
        s.reusable = *readers ? 0 : s.free_list.size();
        const std::uint64_t recorded = s.header.file_size;
        const bool trusted =
            recorded >= scan->max_end && recorded <= s.file_length && recorded == s.g.round_up(recorded);
        s.end = trusted ? recorded : length_end;
    } else {
        s.end = length_end;
    }

    if (scan->blocks_regular && scan->tree_regular) {
        // The stored tree, as it is.
        for (Scan::Node& n : scan->nodes) {
            State::Node node;
            node.entries = std::move(n.entries);
            node.blocks = std::move(n.blocks);
            node.offset = n.offset;
            for (std::uint32_t kid : n.kids) node.kids.push_back(*scan->node_index.find(kid));
            s.nodes.push_back(std::move(node));
        }
        if (!s.nodes.empty()) s.root = 0;
        s.count = db->entries().size();
    } else {
        // A new tree, written with the first commit. Regular blocks: only the
        // old nodes are freed then. Otherwise every file is copied into new
        // chains and nothing old is reused.
        if (scan->blocks_regular) {
            for (Scan::Node& n : scan->nodes) s.freed_nodes.push_back(std::move(n.blocks));
        }
        for (std::uint32_t id : db->sorted_ids()) {
            const DatFileEntry& e = *db->find(id);
            s.upsert(e);
            if (!scan->blocks_regular) s.staged[id] = State::Staged{{}, true, e.offset};
        }
        s.count = db->entries().size();
        if (!scan->blocks_regular) s.source = std::move(*db);
    }
    return DatEditor(std::move(state));
}

kestrune::expected<DatEditor, DatError> DatEditor::create(const std::filesystem::path& path, std::uint32_t block_size,
                                                          std::optional<DatHeader> header, EditorOptions options) {
    if (block_size <= 4) return kestrune::unexpected(DatError::other("block size must be larger than 4"));
    DatHeader h = header.value_or(default_header(block_size));
    const Geometry g(block_size, 0);
    h.block_size = block_size;
    h.file_size = static_cast<std::uint32_t>(g.origin);
    h.root_offset = 0;
    h.free_head = h.free_tail = h.free_count = 0;
    std::vector<std::uint8_t> bytes(g.origin, 0);
    const auto encoded = encode_header(h);
    std::copy(encoded.begin(), encoded.end(), bytes.begin() + DatHeader::kOffset);
    auto created = detail::create_file_atomically(path, bytes);
    if (!created) {
        detail::WriteFailure& failure = created.error();
        if (failure.creating) return kestrune::unexpected(DatError::path_error(path, std::move(failure.error)));
        return kestrune::unexpected(DatError(std::move(failure.error)));
    }
    return open(path, std::move(options));
}

kestrune::expected<void, DatError> DatEditor::put(std::uint32_t id, std::span<const std::uint8_t> bytes,
                                                  const PutOptions& options) {
    State& s = *state_;
    if (s.broken) return kestrune::unexpected(broken_error());
    if (bytes.size() >= std::numeric_limits<std::uint32_t>::max()) return kestrune::unexpected(too_big_error());
    State::Staged staged;
    staged.stored = options.compress ? compress_lrs(bytes) : std::vector<std::uint8_t>(bytes.begin(), bytes.end());
    if (staged.stored.size() > std::numeric_limits<std::uint32_t>::max()) return kestrune::unexpected(too_big_error());
    DatFileEntry entry;
    entry.bit_flags = (options.extra_flags & ~1u) | (options.compress ? 1u : 0u);
    entry.id = id;
    entry.size = static_cast<std::uint32_t>(staged.stored.size());
    entry.timestamp = options.timestamp;
    entry.version = options.version;
    if (const DatFileEntry* old = s.find(id); old != nullptr && !s.staged.contains(id)) {
        s.freed_files.emplace_back(old->offset, old->size);
    }
    if (s.upsert(entry)) ++s.count;
    s.staged[id] = std::move(staged);
    s.changed = true;
    return {};
}

kestrune::expected<bool, DatError> DatEditor::remove(std::uint32_t id) {
    State& s = *state_;
    if (s.broken) return kestrune::unexpected(broken_error());
    const DatFileEntry* old = s.find(id);
    if (old == nullptr) return false;
    if (auto it = s.staged.find(id); it != s.staged.end()) {
        s.staged.erase(it);  // never committed, or (a copy) left where it was
    } else {
        s.freed_files.emplace_back(old->offset, old->size);
    }
    s.erase(id);
    --s.count;
    s.changed = true;
    return true;
}

std::optional<DatFileEntry> DatEditor::find(std::uint32_t id) const {
    const DatFileEntry* e = state_->find(id);
    if (e == nullptr) return std::nullopt;
    DatFileEntry out = *e;
    if (auto it = state_->staged.find(id); it != state_->staged.end() && !it->second.copy) out.offset = 0;
    return out;
}

std::uint64_t DatEditor::file_count() const noexcept { return state_->count; }

bool DatEditor::has_changes() const noexcept { return state_->changed; }

const DatHeader& DatEditor::header() const noexcept { return state_->header; }

kestrune::expected<void, DatError> DatEditor::commit() {
    State& s = *state_;
    if (s.broken) return kestrune::unexpected(broken_error());
    if (!s.changed) return {};
    auto done = s.commit();
    if (!done) s.broken = true;
    return done;
}

}  // namespace kestrune_dat
