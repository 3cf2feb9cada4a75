#include <kestrune_dat/editor.hpp>

#include <kestrune_dat/lrs.hpp>
#include <kestrune_dat/writer.hpp>

#include "edit/btree.hpp"
#include "edit/locks.hpp"
#include "edit/space.hpp"
#include "file_access.hpp"
#include "format/block.hpp"
#include "read/directory_model.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <map>
#include <unordered_map>
#include <utility>

// How a commit changes an archive without ever leaving it half changed
// (shadow paging), in the order docs/format.md (section 8a) gives; each step
// is a function of DatEditor::State of the same name.
//
// Blocks are slots of block_size bytes from the first multiple of block_size
// at or after byte 400. A block the committed state uses is never written,
// with one exception that no reader can see: the link word of a chain's last
// block. A reader stops once the chain has delivered its length, and a
// chain's last block holds at most a block's content, so it never follows
// that link; the editor uses those words to join free chains.
//
// write_files and write_directory put every staged file and every directory
// node on a changed path into blocks no committed state uses (reusable free
// blocks, else new blocks at the end of the file); free_unused_chains joins
// the chains the new state stops using to the free list through last link
// words; sync_contents makes all of that durable before write_header, the
// commit point, names it; sync_header makes the commit durable; cut_tail
// drops blocks a failed commit left past file_size; remember_commit updates
// the editor's view and the used-block cache. A commit that fails before
// write_header cuts the file back to the length it had (undo_growth).
//
// The free list keeps its own links: free blocks are taken from its head in
// list order and a chain written over them gets the very links the list
// had, so the old free list stays well formed until the header replaces it.
// Freed chains keep their internal links and are appended, each joined by
// its predecessor's last link word; the new tail's link word is set to 0.
//
// Readers that opened an older state may still read freed blocks, so blocks
// freed in a session are not handed out again in that session; an editor
// opened while a reader lock is held hands out none at all.

namespace kestrune_dat {

namespace {

using binread::IoError;
using detail::NativeFile;
using detail::ReadSource;
using edit::Geometry;
using edit::Run;
using edit::Scan;
using edit::SlotSet;
using edit::SpaceState;
using edit::Tree;

constexpr std::uint64_t kFlushBytes = std::uint64_t{64} << 20;
constexpr std::size_t kLeakedListed = 100;

DatError broken_error() { return DatError::other("the archive editor stopped after a failed commit"); }
DatError too_big_error() { return DatError::other("archive exceeds 4 GiB"); }

// Block sizes the editor writes with: a block holds content, and a header
// claiming huge blocks cannot make a small change cost gigabytes.
kestrune::expected<void, DatError> check_block_size(std::uint32_t block_size) {
    if (block_size <= 4) return kestrune::unexpected(DatError::other("block size must be larger than 4"));
    if (block_size > kMaxBlockSize) {
        return kestrune::unexpected(DatError::other("block size " + std::to_string(block_size) +
                                                    " is larger than the editor allows (" +
                                                    std::to_string(kMaxBlockSize) + " bytes)"));
    }
    return {};
}

// A link word naming next as a block's successor.
std::array<std::uint8_t, format::kLinkSize> link_word(std::uint32_t next) {
    std::array<std::uint8_t, format::kLinkSize> out{};
    format::write_link(out.data(), next);
    return out;
}

}  // namespace

kestrune::expected<SpaceReport, DatError> check_archive_space(const std::filesystem::path& path) {
    detail::DirectoryModel model;
    auto db = detail::open_with_model(path, true, model);
    if (!db) return kestrune::unexpected(std::move(db).error());
    auto file = detail::open_for_reading(path);
    if (!file) return kestrune::unexpected(DatError::path_error(path, std::move(file).error()));
    auto scan = edit::scan_archive(*db, ReadSource{*file, {}}, std::move(model));
    detail::close_file(*file);
    if (!scan) return kestrune::unexpected(std::move(scan).error());

    SpaceReport report;
    report.block_size = db->header().block_size;
    report.file_length = db->file_length();
    report.file_size_matches = db->header().file_size == db->file_length();
    report.used_blocks = scan->space.used.blocks();
    report.free_blocks = scan->free_blocks;
    report.free_list_problem = scan->free_problem;
    report.used_twice = scan->used_twice;
    report.off_grid = scan->off_grid;
    const Geometry& g = scan->g;
    if (g.cap != 0 && db->file_length() >= g.origin + g.block) {
        const std::uint64_t slots = (db->file_length() - g.origin) / g.block;
        report.leaked_blocks = slots - std::min(slots, report.used_blocks + report.free_blocks);
        const SlotSet free = SlotSet::from_runs(scan->space.free_list, g.block, nullptr);
        for (std::uint64_t k = 0; k < slots && report.leaked.size() < kLeakedListed &&
                                  k < report.used_blocks + report.free_blocks + kLeakedListed;
             ++k) {
            const auto b = static_cast<std::uint32_t>(g.origin + k * g.block);
            if (!scan->space.used.contains(b) && !free.contains(b)) report.leaked.push_back(b);
        }
    }
    if (db->header().file_size < scan->max_end) {
        report.free_list_problem += report.free_list_problem.empty() ? "" : "; ";
        report.free_list_problem += "blocks lie past file_size " + edit::offset_text(db->header().file_size);
    }
    return report;
}

// --- Editor ---

struct DatEditor::State {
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
    // Blocks for a chain, and the link its last block keeps.
    struct Allocation {
        std::vector<std::uint32_t> blocks;
        std::uint32_t last_link = 0;
    };
    // What one commit changes in the editor's view of the space, applied
    // once the commit is durable.
    struct Changes {
        std::vector<Run> allocated;
        std::vector<std::vector<Run>> freed;  // chains, in the order they join the list
        std::uint64_t taken = 0;              // blocks taken from the free list's head
        std::map<std::uint32_t, edit::SharedChain> shared;
        std::vector<std::uint32_t> zero_slots;
        std::uint64_t length_before = 0;  // the file's length when the commit began
        std::uint64_t digest = 0;         // added to the directory's digest (wrapping)
    };

    std::filesystem::path path;
    NativeFile fd = detail::kNoFile;
    EditorOptions options;
    DatHeader header;
    Geometry g;
    std::uint64_t base = 0;         // the committed file_size: every used and free slot lies before it
    std::uint64_t end = 0;          // where new slots are appended
    std::uint64_t file_length = 0;  // as the editor's writes left it
    std::filesystem::path cache_folder;
    std::uint64_t directory_digest = 0;  // of the committed directory (edit::node_digest)

    Tree tree;
    std::uint64_t count = 0;

    std::unordered_map<std::uint32_t, Staged> staged;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> freed_files;  // committed chains: offset, size
    std::optional<DatDatabase> source;                                 // files to copy in the first commit

    SpaceState space;          // the committed state's
    std::size_t free_run = 0;  // the free list's next block: run, and slot within it
    std::uint32_t free_within = 0;
    std::uint64_t free_left = 0;  // blocks of the list from there
    std::uint64_t reusable = 0;   // of those, what this session may hand out
    bool copying = false;         // the first commit copies every file (an irregular archive)

    bool changed = false;
    bool broken = false;

    ~State() { detail::close_file(fd); }

    kestrune::expected<void, IoError> call(EditorCall what, auto&& run) {
        if (options.fault_injection) {
            if (const int injected = options.fault_injection(what); injected != 0) {
                return kestrune::unexpected(IoError::from_os(injected));
            }
        }
        return run();
    }

    // --- Space ---

    std::uint32_t free_block() const noexcept {
        const Run& r = space.free_list[free_run];
        return r.start + free_within * g.block;
    }
    void advance_free() noexcept {
        --free_left;
        if (++free_within == space.free_list[free_run].count) {
            ++free_run;
            free_within = 0;
        }
    }

    // Blocks for a chain of n: taken from the reusable head of the free list
    // when that has n blocks (or ends the list), else appended to the file.
    kestrune::expected<Allocation, DatError> allocate(Changes& c, std::uint64_t n) {
        Allocation a;
        const bool from_list = reusable >= n || (reusable > 0 && reusable == free_left);
        while (from_list && n > 0 && reusable > 0) {
            const std::uint32_t block = free_block();
            a.blocks.push_back(block);
            edit::append_block(c.allocated, block, g.block);
            advance_free();
            ++c.taken;
            --reusable;
            --n;
            // Keep the list's own link, so the old list stays whole.
            a.last_link = free_left > 0 ? free_block() : 0;
        }
        if (n > 0) {
            if (end + n * g.block > std::numeric_limits<std::uint32_t>::max()) {
                return kestrune::unexpected(too_big_error());
            }
            for (; n > 0; --n) {
                a.blocks.push_back(static_cast<std::uint32_t>(end));
                edit::append_block(c.allocated, static_cast<std::uint32_t>(end), g.block);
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
    // share of the content, zero-padded. Consecutive blocks go in one piece
    // of at most kFlushBytes, written out as pieces reach that much, so that
    // a large file costs one copy of its bytes, not two.
    kestrune::expected<void, DatError> write_chain(Writes& w, const Allocation& a,
                                                   std::span<const std::uint8_t> content) {
        const std::size_t cap = static_cast<std::size_t>(g.cap);
        const std::size_t max_run = std::max<std::size_t>(1, kFlushBytes / g.block);
        std::size_t k = 0;
        while (k < a.blocks.size()) {
            std::size_t run = 1;
            while (k + run < a.blocks.size() && run < max_run && a.blocks[k + run] == a.blocks[k + run - 1] + g.block)
                ++run;
            std::vector<std::uint8_t> bytes(run * g.block, 0);
            for (std::size_t j = 0; j < run; ++j) {
                const std::size_t b = k + j;
                const std::uint32_t link = b + 1 < a.blocks.size() ? a.blocks[b + 1] : a.last_link;
                format::write_link(bytes.data() + j * g.block, link);
                const std::size_t from = std::min(content.size(), b * cap);
                const std::size_t len = std::min(cap, content.size() - from);
                if (len != 0) std::memcpy(bytes.data() + j * g.block + 4, content.data() + from, len);
            }
            add_write(w, a.blocks[k], std::move(bytes));
            if (auto r = maybe_flush(w); !r) return r;
            k += run;
        }
        return {};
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

    // The committed chain of a file that is freed, or nothing when no chain
    // is its own: a chain other entries still share, or the slot an entry of
    // size 0 names without owning it (only the committed state's view
    // decides, never the file's length as the commit grows it).
    kestrune::expected<std::vector<Run>, DatError> owned_chain(std::uint32_t offset, std::uint32_t size) {
        if (auto shared = space.owners.shared.find(offset); shared != space.owners.shared.end()) {
            edit::SharedChain& chain = shared->second;
            if (--chain.sharers > 0) return shorter_shared_chain(offset, size, chain);
            size = chain.size;
            space.owners.shared.erase(shared);
        }
        if (size == 0) {
            if (space.owners.zero_slots.erase(offset) == 0) return std::vector<Run>{};
            return std::vector<Run>{Run{offset, 1}};
        }
        return edit::committed_chain(ReadSource{fd, {}}, g, space.used, offset, size);
    }

    // When the longest of the entries sharing a chain goes, the blocks past
    // what the longest one left reads are freed, so that the chain is what a
    // scan of the new state finds.
    kestrune::expected<std::vector<Run>, DatError> shorter_shared_chain(std::uint32_t offset, std::uint32_t gone,
                                                                        edit::SharedChain& chain) {
        if (gone < chain.size) return std::vector<Run>{};
        std::uint32_t longest = 0;
        for (const Tree::Node& node : tree.nodes) {
            for (const DatFileEntry& e : node.entries) {
                if (e.offset == offset && !staged.contains(e.id)) longest = std::max(longest, e.size);
            }
        }
        const std::uint64_t keep = g.blocks_for(longest);
        const std::uint32_t had = chain.size;
        chain.size = longest;
        if (longest == 0) space.owners.zero_slots.insert(offset);
        if (keep >= g.blocks_for(had)) return std::vector<Run>{};
        auto runs = edit::committed_chain(ReadSource{fd, {}}, g, space.used, offset, had);
        if (!runs) return runs;
        std::vector<Run> tail;
        std::uint64_t seen = 0;
        for (const Run& r : *runs) {
            if (seen + r.count <= keep) {
                seen += r.count;
                continue;
            }
            const std::uint64_t skip = keep > seen ? keep - seen : 0;
            tail.push_back(
                Run{static_cast<std::uint32_t>(r.start + skip * g.block), static_cast<std::uint32_t>(r.count - skip)});
            seen += r.count;
        }
        return tail;
    }

    // --- The commit, step by step ---

    // New chains for the staged files, in identifier order; copies of an
    // irregular archive's chains once per chain, its sharers sharing the copy.
    kestrune::expected<void, DatError> write_files(Writes& w, Changes& c) {
        std::vector<std::uint32_t> ids;
        ids.reserve(staged.size());
        for (const auto& [id, s] : staged) ids.push_back(id);
        std::sort(ids.begin(), ids.end());
        struct Copy {
            std::uint32_t size = 0;
            std::uint32_t sharers = 0;
            std::uint32_t to = 0;
            bool written = false;
        };
        std::map<std::uint32_t, Copy> copies;
        for (std::uint32_t id : ids) {
            const Staged& s = staged.at(id);
            if (!s.copy) continue;
            Copy& copy = copies[s.copy_from];
            copy.size = std::max(copy.size, tree.find(id)->size);
            ++copy.sharers;
        }
        for (std::uint32_t id : ids) {
            Staged& s = staged.at(id);
            DatFileEntry* entry = tree.find(id);
            if (s.copy) {
                Copy& copy = copies[s.copy_from];
                if (!copy.written) {
                    auto bytes = source->read_file_data(s.copy_from, copy.size);
                    if (!bytes) return kestrune::unexpected(std::move(bytes).error());
                    auto a = allocate(c, g.blocks_for(bytes->size()));
                    if (!a) return kestrune::unexpected(std::move(a).error());
                    if (auto r = write_chain(w, *a, *bytes); !r) return r;
                    copy.to = a->blocks.front();
                    copy.written = true;
                    if (copy.sharers > 1) c.shared[copy.to] = edit::SharedChain{copy.sharers, copy.size};
                    if (copy.size == 0) c.zero_slots.push_back(copy.to);
                }
                entry->offset = copy.to;
            } else {
                auto a = allocate(c, g.blocks_for(s.stored.size()));
                if (!a) return kestrune::unexpected(std::move(a).error());
                if (auto r = write_chain(w, *a, s.stored); !r) return r;
                entry->offset = a->blocks.front();
                if (s.stored.empty()) c.zero_slots.push_back(entry->offset);
            }
            if (auto r = maybe_flush(w); !r) return r;
        }
        return {};
    }

    kestrune::expected<void, DatError> write_nodes(Writes& w, Changes& c, std::uint32_t n) {
        for (std::uint32_t kid : tree.nodes[n].kids) {
            if (tree.nodes[kid].dirty) {
                if (auto r = write_nodes(w, c, kid); !r) return r;
            }
        }
        if (!tree.nodes[n].blocks.empty()) {
            std::vector<Run> runs;
            for (std::uint32_t b : tree.nodes[n].blocks) edit::append_block(runs, b, g.block);
            c.freed.push_back(std::move(runs));
            c.digest -= tree.nodes[n].digest;
        }
        std::vector<std::uint32_t> branches;
        for (std::uint32_t kid : tree.nodes[n].kids) branches.push_back(tree.nodes[kid].offset);
        auto a = allocate(c, g.blocks_for(kNodeSize));
        if (!a) return kestrune::unexpected(std::move(a).error());
        Tree::Node& node = tree.nodes[n];
        const std::vector<std::uint8_t> bytes = encode_node(branches, node.entries);
        if (auto r = write_chain(w, *a, bytes); !r) return r;
        node.digest = edit::node_digest(bytes);
        c.digest += node.digest;
        node.offset = a->blocks.front();
        node.blocks = std::move(a->blocks);
        node.dirty = false;
        return maybe_flush(w);
    }

    // Every directory node on a changed path, children before parents; the
    // chains of the nodes rewritten or dropped are freed.
    kestrune::expected<void, DatError> write_directory(Writes& w, Changes& c) {
        for (auto& dropped : tree.dropped) {
            std::vector<Run> runs;
            for (std::uint32_t b : dropped.blocks) edit::append_block(runs, b, g.block);
            c.freed.push_back(std::move(runs));
            c.digest -= dropped.digest;
        }
        tree.dropped.clear();
        if (tree.root != Tree::kNone && tree.nodes[tree.root].dirty) return write_nodes(w, c, tree.root);
        return {};
    }

    // The chains the new state stops using join the free list: what is left
    // of it, then each freed chain, joined through the last link word before
    // it. The new tail's link word becomes 0. Returns the new head and tail.
    kestrune::expected<std::pair<std::uint32_t, std::uint32_t>, DatError> free_unused_chains(Writes& w, Changes& c) {
        for (const auto& [offset, size] : freed_files) {
            auto runs = owned_chain(offset, size);
            if (!runs) return kestrune::unexpected(std::move(runs).error());
            if (!runs->empty()) c.freed.push_back(std::move(*runs));
        }
        std::uint32_t head = free_left > 0 ? free_block() : 0;
        std::uint32_t tail = 0;
        if (free_left > 0) {
            const Run& last = space.free_list.back();
            tail = last.start + (last.count - 1) * g.block;
        }
        for (const auto& chain : c.freed) {
            if (tail != 0) {
                const auto link = link_word(chain.front().start);
                add_write(w, tail, {link.begin(), link.end()});
            } else {
                head = chain.front().start;
            }
            tail = chain.back().start + (chain.back().count - 1) * g.block;
        }
        if (!c.freed.empty()) {
            const auto zero = link_word(format::kChainEnd);
            add_write(w, tail, {zero.begin(), zero.end()});
        }
        return std::make_pair(head, tail);
    }

    kestrune::expected<void, IoError> sync_contents() {
        return call(EditorCall::Sync, [&] { return detail::sync_data(fd); });
    }

    kestrune::expected<void, IoError> write_header(const DatHeader& next) {
        const std::vector<std::uint8_t> encoded = encode_header(next);
        return call(EditorCall::Write, [&] { return detail::write_all_at(fd, encoded, DatHeader::kOffset); });
    }

    kestrune::expected<void, IoError> sync_header() {
        return call(EditorCall::Sync, [&] { return detail::sync_data(fd); });
    }

    // Blocks a failed commit left past the end.
    kestrune::expected<void, IoError> cut_tail() {
        if (file_length <= base) return {};
        if (auto r = call(EditorCall::Truncate, [&] { return detail::set_length(fd, base); }); !r) return r;
        file_length = base;
        return {};
    }

    // The committed view after the commit, and the used-block cache.
    void remember_commit(Changes& c) {
        std::vector<Run> freed;
        for (const auto& chain : c.freed) freed.insert(freed.end(), chain.begin(), chain.end());
        space.used.erase(freed);
        space.used.insert(c.allocated);
        // The list: what is left of it, then the freed chains.
        std::vector<Run> list;
        if (free_left > 0) {
            list.push_back(Run{free_block(), space.free_list[free_run].count - free_within});
            list.insert(list.end(), space.free_list.begin() + static_cast<std::ptrdiff_t>(free_run) + 1,
                        space.free_list.end());
        }
        const std::uint64_t reusable_left = reusable;
        for (const auto& chain : c.freed) {
            for (const Run& r : chain) {
                if (!list.empty() && list.back().start + std::uint64_t{list.back().count} * g.block == r.start) {
                    list.back().count += r.count;
                } else {
                    list.push_back(r);
                }
            }
        }
        space.free_list = std::move(list);
        free_run = 0;
        free_within = 0;
        free_left = header.free_count;
        reusable = reusable_left;  // blocks freed now wait for the next session
        for (auto& [offset, shared] : c.shared) space.owners.shared[offset] = shared;
        space.owners.zero_slots.insert(c.zero_slots.begin(), c.zero_slots.end());
        directory_digest += c.digest;
        if (!cache_folder.empty()) {
            if (auto stamp = detail::file_stamp(fd)) {
                edit::save_space_cache(cache_folder, edit::CacheKey{*stamp, header, directory_digest}, space);
            }
        }
    }

    // A commit that failed before its header write leaves the file as long
    // as it was. When the header write itself failed, the header on the disk
    // decides: the old one, and the growth goes.
    void undo_growth(const Changes& c, bool header_attempted) {
        if (file_length <= c.length_before) return;
        if (header_attempted) {
            std::array<std::uint8_t, DatHeader::kSize> on_disk{};
            const auto old = encode_header(header);
            if (!detail::read_exact_at(ReadSource{fd, {}}, on_disk, DatHeader::kOffset) ||
                !std::equal(on_disk.begin(), on_disk.end(), old.begin())) {
                return;
            }
        }
        if (call(EditorCall::Truncate, [&] { return detail::set_length(fd, c.length_before); })) {
            file_length = c.length_before;
        }
    }

    kestrune::expected<void, DatError> commit() {
        Changes c;
        c.length_before = file_length;
        bool header_attempted = false;
        auto failed = [&](DatError error) -> kestrune::expected<void, DatError> {
            undo_growth(c, header_attempted);
            return kestrune::unexpected(std::move(error));
        };
        Writes w;
        if (auto r = write_files(w, c); !r) return failed(std::move(r).error());
        if (auto r = write_directory(w, c); !r) return failed(std::move(r).error());
        auto ends = free_unused_chains(w, c);
        if (!ends) return failed(std::move(ends).error());
        if (auto r = flush(w); !r) return failed(DatError(std::move(r).error()));
        if (auto r = sync_contents(); !r) return failed(DatError(std::move(r).error()));

        DatHeader next = header;
        next.root_offset = tree.root == Tree::kNone ? 0 : tree.nodes[tree.root].offset;
        // The recorded length stays where it was unless slots were appended.
        next.file_size = static_cast<std::uint32_t>(end > g.round_up(base) ? end : base);
        std::uint64_t free_count = free_left;
        for (const auto& chain : c.freed) {
            for (const Run& r : chain) free_count += r.count;
        }
        if (free_count > std::numeric_limits<std::uint32_t>::max()) return failed(too_big_error());
        next.free_count = static_cast<std::uint32_t>(free_count);
        next.free_head = free_count > 0 ? ends->first : 0;
        next.free_tail = free_count > 0 ? ends->second : 0;
        header_attempted = true;
        if (auto r = write_header(next); !r) return failed(DatError(std::move(r).error()));
        header = next;
        base = next.file_size;
        // From here the new state is the committed one: nothing is cut back.
        if (auto r = sync_header(); !r) return kestrune::unexpected(DatError(std::move(r).error()));
        if (auto r = cut_tail(); !r) return kestrune::unexpected(DatError(std::move(r).error()));

        if (copying) {
            // The old chains are left unused: the new state's are all there is.
            space.used = SlotSet(g.block);
            copying = false;
        }
        remember_commit(c);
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
    auto file = edit::lock_for_writing(path, state->options.wait_for_writer);
    if (!file) return kestrune::unexpected(std::move(file).error());
    state->fd = *file;

    // Without the reader lock: the editor's own would count as a reader.
    detail::DirectoryModel model;
    auto db = detail::open_with_model(path, false, model);
    if (!db) return kestrune::unexpected(std::move(db).error());
    if (auto r = check_block_size(db->header().block_size); !r) return kestrune::unexpected(std::move(r).error());
    // The stamp before anything is read: a change after it makes the cache
    // written from this scan stale.
    auto stamp = detail::file_stamp(state->fd);
    if (!stamp) return kestrune::unexpected(DatError(std::move(stamp).error()));
    State& s = *state;
    if (s.options.space_cache) s.cache_folder = detail::private_cache_folder();
    // The directory first: the cache is keyed by its digest too, so a
    // change that kept the header, the length and the times still shows.
    // The chains are walked only when the cache does not serve.
    std::optional<edit::CacheKey> key;
    bool cached = false;
    auto scan = edit::scan_archive(*db, ReadSource{s.fd, {}}, std::move(model), [&](Scan& tree) {
        key = edit::CacheKey{*stamp, db->header(), tree.directory_digest};
        auto space = edit::load_space_cache(s.cache_folder, *key);
        cached = space && edit::accept_cached_space(tree, *db, std::move(*space));
        return cached;
    });
    if (!scan) return kestrune::unexpected(std::move(scan).error());
    s.directory_digest = scan->directory_digest;
    auto readers = edit::readers_present(s.fd);
    if (!readers) return kestrune::unexpected(DatError(std::move(readers).error()));

    s.header = db->header();
    s.g = scan->g;
    s.file_length = db->file_length();
    const std::uint64_t recorded = s.header.file_size;
    // Every used and free slot lies before a trusted file_size.
    const bool trusted = scan->blocks_regular && recorded >= scan->max_end && recorded <= s.file_length;
    s.base = trusted ? recorded : s.file_length;
    s.end = s.g.round_up(s.base);
    if (scan->blocks_regular) {
        s.space = std::move(scan->space);
        for (const Run& r : s.space.free_list) s.free_left += r.count;
        s.reusable = *readers ? 0 : s.free_left;
        if (!cached && key && scan->free_problem.empty()) {
            edit::save_space_cache(s.cache_folder, *key, s.space);
        }
    } else {
        s.space.used = SlotSet(s.g.block);
    }

    if (scan->blocks_regular && scan->tree_regular) {
        // The stored tree, as it is.
        for (Scan::Node& n : scan->nodes) {
            Tree::Node node;
            node.entries = std::move(n.entries);
            node.blocks = std::move(n.blocks);
            node.offset = n.offset;
            node.digest = n.digest;
            for (std::uint32_t kid : n.kids) node.kids.push_back(*scan->node_index.find(kid));
            s.tree.nodes.push_back(std::move(node));
        }
        if (!s.tree.nodes.empty()) s.tree.root = 0;
        s.count = db->entries().size();
    } else {
        // A new tree, written with the first commit. Regular blocks: only the
        // old nodes are freed then. Otherwise every chain is copied once
        // into new blocks and nothing old is reused.
        if (scan->blocks_regular) {
            for (Scan::Node& n : scan->nodes) s.tree.dropped.push_back(Tree::Dropped{std::move(n.blocks), n.digest});
        }
        for (std::uint32_t id : db->sorted_ids()) {
            const DatFileEntry& e = *db->find(id);
            s.tree.upsert(e);
            if (!scan->blocks_regular) s.staged[id] = State::Staged{{}, true, e.offset};
        }
        s.count = db->entries().size();
        if (!scan->blocks_regular) {
            // Every node is new: the directory's digest starts from nothing.
            s.directory_digest = 0;
            s.copying = true;
            s.source = std::move(*db);
        }
    }
    return DatEditor(std::move(state));
}

kestrune::expected<DatEditor, DatError> DatEditor::create(const std::filesystem::path& path, std::uint32_t block_size,
                                                          std::optional<DatHeader> header, EditorOptions options) {
    if (auto r = check_block_size(block_size); !r) return kestrune::unexpected(std::move(r).error());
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
    if (const DatFileEntry* old = s.tree.find(id); old != nullptr && !s.staged.contains(id)) {
        s.freed_files.emplace_back(old->offset, old->size);
    }
    if (s.tree.upsert(entry)) ++s.count;
    s.staged[id] = std::move(staged);
    s.changed = true;
    return {};
}

kestrune::expected<bool, DatError> DatEditor::remove(std::uint32_t id) {
    State& s = *state_;
    if (s.broken) return kestrune::unexpected(broken_error());
    const DatFileEntry* old = s.tree.find(id);
    if (old == nullptr) return false;
    if (auto it = s.staged.find(id); it != s.staged.end()) {
        s.staged.erase(it);  // never committed, or (a copy) left where it was
    } else {
        s.freed_files.emplace_back(old->offset, old->size);
    }
    s.tree.erase(id);
    --s.count;
    s.changed = true;
    return true;
}

std::optional<DatFileEntry> DatEditor::find(std::uint32_t id) const {
    const DatFileEntry* e = state_->tree.find(id);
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
