/*
 * Works out which blocks of an archive are in use, which are free and which entries share a chain,
 * and stores that result in a cache file. A scan takes the directory first, then offers the caller
 * a chance to settle the rest, as accept_cached_space does with a loaded cache; otherwise it
 * follows the file chains, the free list and the entries of size 0, in that order. Block sets are
 * held as runs of consecutive blocks, sorted and merged in a SlotSet but kept in link order for
 * the free list. Odd layouts are noted in the Scan, while unreadable data ends it with an error.
 */
#include "space.hpp"

#include <kestrune_dat/writer.hpp>

#include "../read/chain_walk.hpp"

#include <kestrune/hex_id.hpp>
#include <kestrune/little_endian.hpp>

#include <cstdio>
#include <cstring>
#include <utility>

namespace kestrune_dat::edit {

namespace {

using detail::ReadSource;
using kestrune::load_le32;

}  // namespace

std::string offset_text(std::uint64_t offset) {
    // Blocks lie below 4 GiB; only a file's length goes above.
    if (offset <= 0xFFFFFFFFu) return kestrune::hex_id(static_cast<std::uint32_t>(offset));
    // The high half comes first and the low half follows with its leading zeros, so 0x100000010
    // reads as 1 and then 00000010.
    return kestrune::hex_id(static_cast<std::uint32_t>(offset >> 32)) +
           kestrune::hex8(static_cast<std::uint32_t>(offset));
}

// Extends the last run when block lies directly behind it, else starts a new one, so the order of
// the calls is kept. With blocks of 0x400, the offsets 0x400, 0x800, 0x1000 give the runs {0x400,
// 2} and {0x1000, 1}. A block that lies before the last run is never joined to it.
void append_block(std::vector<Run>& runs, std::uint32_t block, std::uint32_t block_size) {
    if (!runs.empty()) {
        Run& last = runs.back();
        // Computed in 64 bits, since a run that reaches 4 GiB would wrap to a low offset in 32.
        if (last.start + std::uint64_t{last.count} * block_size == block) {
            ++last.count;
            return;
        }
    }
    runs.push_back(Run{block, 1});
}

// --- SlotSet ---

SlotSet SlotSet::from_runs(std::vector<Run> runs, std::uint32_t block_size, std::vector<std::uint32_t>* twice) {
    // Sorts the runs and joins those that touch or overlap, which gives the sorted runs with gaps
    // between them that overlaps, erase and end rely on. Blocks covered more than once go to twice
    // when the caller passes it, and are merged silently otherwise. The runs must lie on one grid
    // of block_size, or the divisions would cut blocks off.
    SlotSet set(block_size);
    std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.start < b.start; });
    for (const Run& r : runs) {
        if (r.count == 0) continue;
        if (!set.runs_.empty()) {
            Run& last = set.runs_.back();
            const std::uint64_t last_end = set.run_end(last);
            if (r.start < last_end) {
                // Runs {0x400, 3} and {0x800, 3} with blocks of 0x400 end at 0x1000 and 0x1400.
                // Blocks 0x800 and 0xC00 are reported, and the joined run gets (0x1400 - 0x400) /
                // 0x400 = 4 blocks. A block covered three times is reported twice.
                const std::uint64_t overlap_end = std::min(last_end, set.run_end(r));
                if (twice != nullptr) {
                    for (std::uint64_t b = r.start; b < overlap_end; b += block_size)
                        twice->push_back(static_cast<std::uint32_t>(b));
                }
                if (set.run_end(r) > last_end) {
                    last.count = static_cast<std::uint32_t>((set.run_end(r) - last.start) / block_size);
                }
                continue;
            }
            if (r.start == last_end) {
                last.count += r.count;
                continue;
            }
        }
        set.runs_.push_back(r);
    }
    return set;
}

bool SlotSet::contains(std::uint32_t offset) const noexcept { return overlaps(Run{offset, 1}); }

bool SlotSet::overlaps(Run run) const noexcept {
    if (run.count == 0) return false;
    // The first run ending after run's start.
    auto it = std::upper_bound(runs_.begin(), runs_.end(), run.start,
                               [this](std::uint32_t at, const Run& r) { return at < run_end(r); });
    // Earlier runs end at or before run's start, and later ones begin further on, so this one run
    // decides. For a stored run from 0x400 to 0xC00, a query at 0xC00 passes it by, as ends are
    // exclusive.
    return it != runs_.end() && it->start < run_end(run);
}

// Rebuilds the whole set in one sort, so it is cheaper to pass many runs at once than one by one.
// Blocks already present do no harm.
void SlotSet::insert(std::span<const Run> runs) {
    std::vector<Run> all = runs_;
    all.insert(all.end(), runs.begin(), runs.end());
    *this = from_runs(std::move(all), block_, nullptr);
}

// Walks both sorted lists side by side, copying what remains of each stored run between the
// removed ones. Blocks that are not in the set are ignored.
void SlotSet::erase(std::span<const Run> runs) {
    if (runs.empty()) return;
    std::vector<Run> gone(runs.begin(), runs.end());
    std::sort(gone.begin(), gone.end(), [](const Run& a, const Run& b) { return a.start < b.start; });
    std::vector<Run> out;
    std::size_t g = 0;
    for (Run r : runs_) {
        // at is the first block of r not yet dealt with. Taking {0x800, 1} from {0x400, 4} with
        // blocks of 0x400 writes {0x400, 1}, moves at to 0xC00 and leaves {0xC00, 2} for the end
        // of the loop.
        std::uint64_t at = r.start;
        const std::uint64_t end = run_end(r);
        while (g < gone.size() && gone[g].start < end) {
            const Run& x = gone[g];
            if (x.start > at)
                out.push_back(Run{static_cast<std::uint32_t>(at), static_cast<std::uint32_t>((x.start - at) / block_)});
            // The maximum keeps at from moving back when a removed run lies before it or inside
            // one already handled.
            at = std::max<std::uint64_t>(at, run_end(x));
            if (run_end(x) > end) break;  // goes on into the next run
            ++g;
        }
        if (at < end)
            out.push_back(Run{static_cast<std::uint32_t>(at), static_cast<std::uint32_t>((end - at) / block_)});
    }
    runs_ = std::move(out);
}

std::uint64_t SlotSet::blocks() const noexcept {
    std::uint64_t n = 0;
    for (const Run& r : runs_) n += r.count;
    return n;
}

std::uint64_t SlotSet::end() const noexcept { return runs_.empty() ? 0 : run_end(runs_.back()); }

// --- The scan ---

namespace {

// One scan of one archive, used once: run moves the result out. The passes hand on their findings
// through runs_, zeros_ and scan_, so their order in run matters.
class Scanner {
public:
    Scanner(const DatDatabase& db, ReadSource source, detail::DirectoryModel&& model)
        : db_(db), model_(std::move(model)), links_(source) {
        scan_.g = Geometry(db.header().block_size, db.file_length());
        // An archive without blocks ends at the origin; each pass can only raise this.
        scan_.max_end = scan_.g.origin;
        scan_.space.used = SlotSet(db.header().block_size);
    }

    kestrune::expected<Scan, DatError> run(const std::function<bool(Scan&)>& settle) {
        Scan& s = scan_;
        if (s.g.cap == 0) {
            // Blocks without content: nothing to lay out on a grid.
            s.blocks_regular = false;
            s.tree_regular = false;
            if (db_.header().root_offset != 0) s.off_grid.push_back(db_.header().root_offset);
            s.free_problem = "the block size leaves no room for content";
            return std::move(scan_);
        }
        if (auto r = read_tree(); !r) return kestrune::unexpected(std::move(r).error());
        // Node 0 is the root. The starting range is open on both sides, and a leaf depth of -1
        // means that no leaf has been reached yet.
        if (s.tree_regular && !s.nodes.empty()) {
            int leaf_depth = -1;
            s.tree_regular = check_tree(0, 0, std::nullopt, std::nullopt, leaf_depth);
        }
        // settle sees the directory already read. If it returns true the other passes are skipped,
        // and scan_.space stays as settle left it. The chains come before the free list, which is
        // checked against the blocks in use, and entries of size 0 come last because they need
        // both.
        if (!settle || !settle(s)) {
            if (auto r = read_chains(); !r) return kestrune::unexpected(std::move(r).error());
            if (auto r = read_free_list(); !r) return kestrune::unexpected(std::move(r).error());
            own_zero_slots();
        }
        // One block can be reported by several chains, or by a walk and by from_runs, so both
        // lists are reduced to distinct offsets.
        std::sort(s.used_twice.begin(), s.used_twice.end());
        s.used_twice.erase(std::unique(s.used_twice.begin(), s.used_twice.end()), s.used_twice.end());
        std::sort(s.off_grid.begin(), s.off_grid.end());
        s.off_grid.erase(std::unique(s.off_grid.begin(), s.off_grid.end()), s.off_grid.end());
        return std::move(scan_);
    }

private:
    // Walks the chain at first that delivers length bytes, as the reader
    // follows it, adding its runs to runs_. false when the chain leaves the
    // grid or the file, runs on past its last block, or comes back into
    // itself.
    kestrune::expected<bool, DatError> walk(std::uint32_t first, std::uint32_t length,
                                            std::vector<std::uint32_t>* blocks) {
        Scan& s = scan_;
        chain_.clear();
        const detail::ChainStop stop =
            detail::walk_chain(links_, s.g.block, first, s.g.blocks_for(length), [&](std::uint32_t block) {
                if (!s.g.slot(block)) return false;
                append_block(chain_, block, s.g.block);
                if (blocks != nullptr) blocks->push_back(block);
                return true;
            });
        for (const Run& r : chain_) {
            s.max_end = std::max<std::uint64_t>(s.max_end, r.start + std::uint64_t{r.count} * s.g.block);
        }
        runs_.insert(runs_.end(), chain_.begin(), chain_.end());
        using End = detail::ChainStop::End;
        switch (stop.end) {
            case End::complete: return true;
            case End::unreadable: return kestrune::unexpected(DatError(*stop.error));
            case End::stopped:
            case End::ends_early:  // the rest is read on past the block's end
                s.off_grid.push_back(stop.block);
                break;
            // A chain can come back to a block on the grid, which is then used twice, or to an
            // offset that is no slot at all.
            case End::comes_back: (s.g.slot(stop.block) ? s.used_twice : s.off_grid).push_back(stop.block); break;
        }
        s.blocks_regular = false;
        return false;
    }

    // Every file's chain, once for all the entries that name its first
    // block, then the slots of entries of size 0 that no chain uses.
    kestrune::expected<void, DatError> read_chains() {
        Scan& s = scan_;
        struct Group {
            std::uint32_t offset;
            std::uint32_t size;
        };
        std::vector<Group> all;
        all.reserve(db_.entries().size());
        for (const auto& [id, e] : db_.entries()) all.push_back(Group{e.offset, e.size});
        // Puts the entries with one first block side by side, longest first. Entries (0x400, 10),
        // (0x400, 5000) and (0x800, 0) make two groups: the chain at 0x400 is walked once for 5000
        // bytes with 2 sharers, and 0x800 goes to zeros.
        std::sort(all.begin(), all.end(), [](const Group& a, const Group& b) {
            return a.offset != b.offset ? a.offset < b.offset : a.size > b.size;
        });
        std::vector<std::pair<std::uint32_t, std::uint32_t>> zeros;  // offset, sharers
        for (std::size_t k = 0; k < all.size();) {
            std::size_t next = k + 1;
            while (next < all.size() && all[next].offset == all[k].offset) ++next;
            const std::uint32_t offset = all[k].offset;
            const std::uint32_t size = all[k].size;  // the longest
            const auto sharers = static_cast<std::uint32_t>(next - k);
            k = next;
            // The longest comes first, so size 0 here means that the whole group is empty.
            if (size == 0) {
                zeros.emplace_back(offset, sharers);
                continue;
            }
            // Entries that name the same first block are sharers, not a conflict: their chain is
            // added to runs_ once and so is not reported in used_twice.
            if (sharers > 1) s.space.owners.shared[offset] = SharedChain{sharers, size};
            if (size > db_.file_length()) {
                // The reader refuses it before reading anything.
                if (auto data = db_.read_file_data(offset, size); !data) {
                    return kestrune::unexpected(std::move(data).error());
                }
            }
            auto walked = walk(offset, size, nullptr);
            if (!walked) return kestrune::unexpected(std::move(walked).error());
            if (!*walked) {
                // The reader's own error when the chain is damaged; a chain
                // it reads is merely laid out oddly.
                if (auto data = db_.read_file_data(offset, size); !data) {
                    return kestrune::unexpected(std::move(data).error());
                }
            }
        }
        // runs_ also holds the directory's blocks from read_tree, so an overlap between a file and
        // a node shows up here as well as one between two files.
        s.space.used = SlotSet::from_runs(std::move(runs_), s.g.block, &s.used_twice);
        if (!s.used_twice.empty()) s.blocks_regular = false;
        // Kept for own_zero_slots: whether such an entry owns its slot depends on the free list,
        // which has not been read yet.
        zeros_ = std::move(zeros);
        return {};
    }

    // An entry of size 0 is not read; it owns the slot it names when that is
    // a slot inside the file that no chain uses and the free list does not
    // hold (a commit that freed the slot under it did not give it the slot).
    void own_zero_slots() {
        Scan& s = scan_;
        // Empty when read_free_list refused the list, so then only the grid and the blocks in use
        // decide.
        const SlotSet free = SlotSet::from_runs(s.space.free_list, s.g.block, nullptr);
        std::vector<Run> owned;
        for (const auto& [offset, sharers] : zeros_) {
            // Each offset occurs once in zeros_, so the slots gathered here are distinct and can
            // wait for one insert after the loop.
            if (!s.g.slot(offset) || s.space.used.contains(offset) || free.contains(offset)) continue;
            owned.push_back(Run{offset, 1});
            s.space.owners.zero_slots.insert(offset);
            if (sharers > 1) s.space.owners.shared[offset] = SharedChain{sharers, 0};
            s.max_end = std::max<std::uint64_t>(s.max_end, std::uint64_t{offset} + s.g.block);
        }
        // From here on these slots count as in use. Had they been added before the free list was
        // read, a free block still named by an entry of size 0 would have been refused as in use.
        s.space.used.insert(owned);
    }

    // The directory as the reader's walk found it; a node whose blocks that
    // walk did not find consecutive on the grid has its links followed.
    kestrune::expected<void, DatError> read_tree() {
        Scan& s = scan_;
        // A directory with shared nodes is no tree, so run does not call check_tree for it.
        s.tree_regular = !model_.shared;
        s.node_index = std::move(model_.index);
        s.nodes.reserve(model_.nodes.size());
        for (detail::DirectoryModel::Node& m : model_.nodes) {
            Scan::Node& node = s.nodes.emplace_back();
            node.offset = m.offset;
            node.entries = std::move(m.entries);
            node.kids = std::move(m.kids);
            node.digest = m.digest;
            node.holes = m.holes;
            // A sum that wraps at 64 bits, so it does not depend on the order in which the nodes
            // were found.
            s.directory_digest += m.digest;
            const bool on_grid = !m.blocks.empty() && std::all_of(m.blocks.begin(), m.blocks.end(),
                                                                  [&](std::uint32_t b) { return s.g.slot(b); });
            if (on_grid) {
                chain_.clear();
                for (const std::uint32_t b : m.blocks) append_block(chain_, b, s.g.block);
                node.blocks = std::move(m.blocks);
                const Run& last = chain_.back();
                s.max_end = std::max<std::uint64_t>(s.max_end, last.start + std::uint64_t{last.count} * s.g.block);
                runs_.insert(runs_.end(), chain_.begin(), chain_.end());
                continue;
            }
            // Its blocks as far as they lie on the grid.
            auto marked = walk(m.offset, static_cast<std::uint32_t>(kNodeSize), &node.blocks);
            if (!marked) return kestrune::unexpected(std::move(marked).error());
        }
        return {};
    }

    // A B-tree: keys ascending within (lo, hi), every leaf at one depth,
    // count + 1 children under every inner node, no empty node but a leaf
    // root. Depth is bounded: 33 levels hold more than 2^32 entries.
    bool check_tree(std::uint32_t index, int depth, std::optional<std::uint32_t> lo, std::optional<std::uint32_t> hi,
                    int& leaf_depth) const {
        const Scan::Node& n = scan_.nodes[index];
        // Besides the depth, this turns down a node with holes.
        if (depth > 40 || n.holes) return false;
        if (n.entries.empty() && (index != 0 || !n.kids.empty())) return false;
        for (std::size_t k = 0; k < n.entries.size(); ++k) {
            const std::uint32_t id = n.entries[k].id;
            // Both bounds are exclusive, because the parent's own entries are the bounds: an
            // identifier equal to one would be in the tree twice.
            if ((lo && id <= *lo) || (hi && id >= *hi)) return false;
            if (k > 0 && id <= n.entries[k - 1].id) return false;
        }
        if (n.kids.empty()) {
            // The first leaf reached sets the depth that the others are compared with.
            if (leaf_depth < 0) leaf_depth = depth;
            return leaf_depth == depth;
        }
        if (n.kids.size() != n.entries.size() + 1) return false;
        for (std::size_t k = 0; k < n.kids.size(); ++k) {
            const std::uint32_t* kid = scan_.node_index.find(n.kids[k]);
            // A kid must be a known node with a higher index than its parent. The index therefore
            // rises at each step down, and the recursion cannot run in a circle.
            if (kid == nullptr || *kid <= index) return false;
            // With entries 10 and 20 the three kids get the ranges (lo, 10), (10, 20) and (20,
            // hi).
            const auto kid_lo = k == 0 ? lo : std::optional<std::uint32_t>(n.entries[k - 1].id);
            const auto kid_hi = k == n.entries.size() ? hi : std::optional<std::uint32_t>(n.entries[k].id);
            if (!check_tree(*kid, depth + 1, kid_lo, kid_hi, leaf_depth)) return false;
        }
        return true;
    }

    // The list as runs in list order. It cannot hold more blocks than the
    // file has slots: the walk stops where it comes back.
    kestrune::expected<void, DatError> read_free_list() {
        Scan& s = scan_;
        const DatHeader& h = db_.header();
        // No free blocks is a normal state, not a problem, and free_head and free_tail are not
        // looked at.
        if (h.free_count == 0) return {};
        const std::uint64_t slots = s.g.length > s.g.origin ? (s.g.length - s.g.origin) / s.g.block : 0;
        std::vector<Run> list;
        // A bad free list does not fail the scan: the reason goes to free_problem, the list stays
        // empty and free_blocks is not set.
        auto fail = [&](std::string problem) -> kestrune::expected<void, DatError> {
            s.free_problem = std::move(problem);
            s.space.free_list.clear();
            return {};
        };
        std::string problem;
        const detail::ChainStop stop = detail::walk_chain(
            links_, s.g.block, h.free_head, std::min<std::uint64_t>(h.free_count, slots + 2), [&](std::uint32_t block) {
                if (!s.g.slot(block)) {
                    problem = "free block " + offset_text(block) + " is not a block inside the file";
                } else if (s.space.used.contains(block)) {
                    // The blocks of the directory and of the file chains are in this set by now;
                    // those of size 0 entries are not.
                    problem = "free block " + offset_text(block) + " is in use";
                } else {
                    append_block(list, block, s.g.block);
                }
                return problem.empty();
            });
        using End = detail::ChainStop::End;
        if (stop.end == End::unreadable) return kestrune::unexpected(DatError(*stop.error));
        if (stop.end == End::stopped) return fail(std::move(problem));
        if (stop.end == End::ends_early)
            return fail("free block " + offset_text(0) + " is not a block inside the file");
        if (stop.end == End::comes_back) return fail("the free list comes back to block " + offset_text(stop.block));
        const std::uint32_t block = stop.block;
        const SlotSet free = SlotSet::from_runs(list, s.g.block, nullptr);
        // After a complete walk stop.block is the last block reached, which must be the tail that
        // the header names.
        if (block != h.free_tail) {
            return fail("the free list's block " + std::to_string(h.free_count) + " is " + offset_text(block) +
                        ", not free_tail " + offset_text(h.free_tail));
        }
        // Stored in link order, not as the sorted set: load_space_cache compares its first and
        // last block with the header's free_head and free_tail.
        s.space.free_list = std::move(list);
        s.free_blocks = h.free_count;
        s.max_end = std::max<std::uint64_t>(s.max_end, free.end());
        return {};
    }

    const DatDatabase& db_;
    detail::DirectoryModel model_;
    detail::LinkReader links_;
    Scan scan_;
    std::vector<Run> runs_;                                       // every chain's, in walk order
    std::vector<Run> chain_;                                      // the chain being walked
    std::vector<std::pair<std::uint32_t, std::uint32_t>> zeros_;  // first blocks of size 0 only, sharers
};

}  // namespace

// The model is used up by the scan. An empty settle means that everything is read from the
// archive.
kestrune::expected<Scan, DatError> scan_archive(const DatDatabase& db, ReadSource source,
                                                detail::DirectoryModel&& model,
                                                const std::function<bool(Scan&)>& settle) {
    return Scanner(db, source, std::move(model)).run(settle);
}

// Collects a chain's runs in the order of its links, for a chain that should lie wholly within
// used. A block outside that set is reported as corruption before it is added, so a successful
// result names only blocks in use.
kestrune::expected<std::vector<Run>, DatError> committed_chain(ReadSource source, const Geometry& g,
                                                               const SlotSet& used, std::uint32_t first,
                                                               std::uint32_t size) {
    detail::LinkReader links(source);
    std::vector<Run> runs;
    const detail::ChainStop stop =
        detail::walk_chain(links, g.block, first, g.blocks_for(size), [&](std::uint32_t block) {
            if (!used.contains(block)) return false;
            append_block(runs, block, g.block);
            return true;
        });
    using End = detail::ChainStop::End;
    switch (stop.end) {
        case End::complete: return runs;
        case End::unreadable: return kestrune::unexpected(DatError(*stop.error));
        case End::comes_back:
            return kestrune::unexpected(DatError::corruption("block chain starting at offset " + offset_text(first) +
                                                             " comes back into its own blocks at offset " +
                                                             offset_text(stop.block)));
        case End::stopped:
        case End::ends_early: break;
    }
    // Only a stopped walk has a block to name; for a chain that ended early the message gives
    // offset 0.
    const std::uint32_t left = stop.end == End::stopped ? stop.block : 0;
    return kestrune::unexpected(DatError::corruption("block chain starting at offset " + offset_text(first) +
                                                     " leaves the blocks in use at " + offset_text(left)));
}

// Takes over a cached state if it agrees with the directory just read. All blocks of the nodes are
// looked up, but only the first block of each file, so no file chain is read. The scan is left
// unchanged when the answer is false, so the caller can go on with the full passes.
bool accept_cached_space(Scan& scan, const DatDatabase& db, SpaceState space) {
    if (!scan.blocks_regular) return false;
    for (const Scan::Node& n : scan.nodes) {
        for (std::uint32_t b : n.blocks) {
            if (!space.used.contains(b)) return false;
        }
    }
    for (const auto& [id, e] : db.entries()) {
        // An entry of size 0 need not own the slot it names, so its offset may be missing from
        // used.
        if (e.size != 0 && !space.used.contains(e.offset)) return false;
    }
    std::uint64_t free_blocks = 0;
    // The cache holds no end of its own, so it is worked out again from the used set and the free
    // runs, and is at least the origin.
    std::uint64_t max_end = std::max<std::uint64_t>(scan.g.origin, space.used.end());
    for (const Run& r : space.free_list) {
        free_blocks += r.count;
        max_end = std::max<std::uint64_t>(max_end, r.start + std::uint64_t{r.count} * scan.g.block);
    }
    scan.max_end = std::max(scan.max_end, max_end);
    scan.free_blocks = free_blocks;
    scan.space = std::move(space);
    return true;
}

// --- The used-block cache ---

namespace {

constexpr char kCacheMagic[8] = {'K', 'S', 'T', 'R', 'U', 'S', 'D', '1'};
// The largest cache file to be read, 1 GiB.
constexpr std::uint64_t kCacheLimit = std::uint64_t{1} << 30;

// The 64-bit FNV-1a hash: each byte is xored in before the multiplication, and the product wraps
// at 64 bits. Saving and loading must compute it alike, or no cache file would be accepted.
std::uint64_t fnv1a(std::span<const std::uint8_t> bytes) {
    std::uint64_t h = 0xCBF29CE484222325ull;
    for (std::uint8_t b : bytes) h = (h ^ b) * 0x100000001B3ull;
    return h;
}

// One file name for each device and inode, so a later state of the same archive replaces the
// earlier one. Device 0x10 and inode 0xab give used-10-ab. The longest name has 38 characters and
// fits in the buffer.
std::filesystem::path cache_file(const std::filesystem::path& folder, const detail::FileStamp& stamp) {
    char name[64];
    std::snprintf(name, sizeof name, "used-%llx-%llx", static_cast<unsigned long long>(stamp.device),
                  static_cast<unsigned long long>(stamp.inode));
    return folder / name;
}

// Writes numbers in little-endian order whatever the machine, a 64-bit one as its low half and
// then its high half, as In reads them back.
struct Out {
    std::vector<std::uint8_t> bytes;
    void u32(std::uint32_t v) {
        std::uint8_t b[4];
        kestrune::store_le32(b, v);
        bytes.insert(bytes.end(), b, b + 4);
    }
    void u64(std::uint64_t v) {
        u32(static_cast<std::uint32_t>(v));
        u32(static_cast<std::uint32_t>(v >> 32));
    }
};

// Reads what Out wrote. A read past the end gives 0 and clears ok, which is never set again, so a
// caller may read several values and test once.
struct In {
    std::span<const std::uint8_t> rest;
    bool ok = true;
    std::uint32_t u32() {
        if (rest.size() < 4) {
            ok = false;
            return 0;
        }
        const std::uint32_t v = load_le32(rest.data());
        rest = rest.subspan(4);
        return v;
    }
    std::uint64_t u64() {
        // The low half is read in a statement of its own because the order of evaluation within
        // the next expression is not fixed.
        const std::uint64_t lo = u32();
        return lo | (std::uint64_t{u32()} << 32);
    }
    // A count of items of width bytes that the rest can hold.
    std::uint64_t count(std::size_t width) {
        // Guards the loops against a senseless count: with 20 bytes left and a width of 8 at most
        // 2 items fit, so a count of 3 clears ok and gives 0.
        const std::uint64_t n = u64();
        if (n > rest.size() / width) ok = false;
        return ok ? n : 0;
    }
};

// Writes the bytes that tie a cache file to one state of the archive: its header, file stamp and
// directory digest. Saving puts them in front and loading builds them again to compare, so a
// change in just one of them makes the cache miss.
void put_key(Out& out, const CacheKey& key) {
    const detail::FileStamp& stamp = key.stamp;
    out.bytes.insert(out.bytes.end(), std::begin(kCacheMagic), std::end(kCacheMagic));
    const auto h = encode_header(key.header);
    out.bytes.insert(out.bytes.end(), h.begin(), h.end());
    out.u64(stamp.device);
    out.u64(stamp.inode);
    out.u64(stamp.length);
    out.u64(static_cast<std::uint64_t>(stamp.mtime_sec));
    out.u64(static_cast<std::uint64_t>(stamp.mtime_nsec));
    out.u64(static_cast<std::uint64_t>(stamp.ctime_sec));
    out.u64(static_cast<std::uint64_t>(stamp.ctime_nsec));
    out.u64(key.directory_digest);
}

}  // namespace

// Returns the stored state only when the key, the checksum and the contents all hold; anything
// else gives nullopt and never an error. An empty folder turns the cache off.
std::optional<SpaceState> load_space_cache(const std::filesystem::path& folder, const CacheKey& cache_key) {
    if (folder.empty()) return std::nullopt;
    const detail::FileStamp& stamp = cache_key.stamp;
    const DatHeader& header = cache_key.header;
    const std::vector<std::uint8_t> bytes = detail::read_small_file(cache_file(folder, stamp), kCacheLimit);
    Out key;
    put_key(key, cache_key);
    // The 8 bytes are the checksum at the end. This test of the length must come first, as the
    // subtraction below relies on it.
    if (bytes.size() < key.bytes.size() + 8 || !std::equal(key.bytes.begin(), key.bytes.end(), bytes.begin())) {
        return std::nullopt;
    }
    const std::span<const std::uint8_t> body(bytes.data(), bytes.size() - 8);
    if (load_le32(body.data() + body.size()) != static_cast<std::uint32_t>(fnv1a(body)) ||
        load_le32(body.data() + body.size() + 4) != static_cast<std::uint32_t>(fnv1a(body) >> 32)) {
        return std::nullopt;
    }
    const Geometry g(header.block_size, stamp.length);
    In in{body.subspan(key.bytes.size())};
    // The start must be a slot and the end may not pass the archive's length. The end is computed
    // in 64 bits, so a huge count cannot wrap round to a small one.
    auto valid_run = [&](const Run& r) {
        return r.count != 0 && g.slot(r.start) && r.start + std::uint64_t{r.count} * g.block <= g.length;
    };
    SpaceState space;
    std::vector<Run> used;
    for (std::uint64_t n = in.count(8), k = 0; in.ok && k < n; ++k) {
        // The braces matter: they fix the order of the two reads, start before count, which
        // parentheses would not.
        const Run r{in.u32(), in.u32()};
        // Runs must come as a SlotSet keeps them, ascending with a gap between. With blocks of
        // 0x400, {0x400, 2} ends at 0xC00, so a next run that starts at 0xC00 is refused: the set
        // would have joined the two.
        if (!valid_run(r) ||
            (!used.empty() && r.start <= used.back().start + std::uint64_t{used.back().count} * g.block))
            return std::nullopt;
        used.push_back(r);
    }
    space.used = SlotSet::from_runs(std::move(used), g.block, nullptr);
    std::uint64_t free_blocks = 0;
    for (std::uint64_t n = in.count(8), k = 0; in.ok && k < n; ++k) {
        const Run r{in.u32(), in.u32()};
        // The used set has to be complete before this loop, since no free run may touch it. Free
        // runs may come in any order, as the list follows links and not offsets.
        if (!valid_run(r) || space.used.overlaps(r)) return std::nullopt;
        space.free_list.push_back(r);
        free_blocks += r.count;
    }
    for (std::uint64_t n = in.count(12), k = 0; in.ok && k < n; ++k) {
        const std::uint32_t offset = in.u32();
        const SharedChain c{in.u32(), in.u32()};
        // A shared chain starts at a block in use, and so does the slot of an entry of size 0 in
        // the next loop.
        if (c.sharers == 0 || !space.used.contains(offset)) return std::nullopt;
        space.owners.shared[offset] = c;
    }
    for (std::uint64_t n = in.count(4), k = 0; in.ok && k < n; ++k) {
        const std::uint32_t offset = in.u32();
        if (!space.used.contains(offset)) return std::nullopt;
        space.owners.zero_slots.insert(offset);
    }
    // Catches a file that was too short for its counts as well as one with bytes left over.
    if (!in.ok || !in.rest.empty()) return std::nullopt;
    // The list the header names, none of it twice.
    std::vector<std::uint32_t> twice;
    // Called only for the duplicates it reports; the merged set is not needed.
    SlotSet::from_runs(space.free_list, g.block, &twice);
    if (!twice.empty() || free_blocks != header.free_count) return std::nullopt;
    if (free_blocks != 0) {
        const Run& last = space.free_list.back();
        // The tail is the last block of the last run: {0x2000, 3} with blocks of 0x400 ends in
        // block 0x2000 + 2 * 0x400 = 0x2800.
        if (space.free_list.front().start != header.free_head ||
            last.start + std::uint64_t{last.count - 1} * g.block != header.free_tail) {
            return std::nullopt;
        }
    }
    return space;
}

// Writes the key, used runs, free runs, shared chains and zero slots, each list behind its count,
// in the order load_space_cache reads them. The result of the write is ignored, so a failed save
// goes unreported.
void save_space_cache(const std::filesystem::path& folder, const CacheKey& key, const SpaceState& space) {
    if (folder.empty()) return;
    Out out;
    put_key(out, key);
    out.u64(space.used.runs().size());
    for (const Run& r : space.used.runs()) out.u32(r.start), out.u32(r.count);
    out.u64(space.free_list.size());
    for (const Run& r : space.free_list) out.u32(r.start), out.u32(r.count);
    out.u64(space.owners.shared.size());
    for (const auto& [offset, c] : space.owners.shared) out.u32(offset), out.u32(c.sharers), out.u32(c.size);
    out.u64(space.owners.zero_slots.size());
    for (std::uint32_t offset : space.owners.zero_slots) out.u32(offset);
    // The hash is computed before its own 8 bytes are appended, so it covers exactly the body that
    // loading checks.
    out.u64(fnv1a(out.bytes));
    (void)detail::replace_cache_file(cache_file(folder, key.stamp), out.bytes);
}

}  // namespace kestrune_dat::edit
