// The editor's free-space accounting: where the slots are, which slots the
// committed state uses and which are free, kept as runs of consecutive slots
// so that memory follows the archive's chains and not its blocks; the scan
// that learns them from the archive, and the used-block cache that spares
// the scan on the next open.
#pragma once

#include <kestrune_dat/database.hpp>
#include <kestrune_dat/error.hpp>

#include "../file_access.hpp"
#include "../flat_u32_map.hpp"
#include "../format/block.hpp"
#include "../read/directory_model.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace kestrune_dat::edit {

std::string offset_text(std::uint64_t offset);

// Where the slots are: block_size bytes each, from the first multiple of
// block_size at or after byte 400.
struct Geometry {
    std::uint32_t block = 0;
    std::uint64_t cap = 0;     // content bytes a block
    std::uint64_t origin = 0;  // the first slot
    std::uint64_t length = 0;  // the file's length

    Geometry() = default;
    // The format's geometry, kept at hand for the per-block tests below.
    Geometry(std::uint32_t block_size, std::uint64_t file_length)
        : block(block_size),
          cap(format::BlockGeometry{block_size}.capacity()),
          origin(cap != 0 ? format::BlockGeometry{block_size}.first_block() : 0),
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

// count consecutive slots from start.
struct Run {
    std::uint32_t start = 0;
    std::uint32_t count = 0;
    friend bool operator==(const Run&, const Run&) = default;
};

using detail::node_digest;

// Adds block to runs, extending the last run when block follows it.
void append_block(std::vector<Run>& runs, std::uint32_t block, std::uint32_t block_size);

// A set of slots as sorted, disjoint runs: eight bytes a run.
class SlotSet {
public:
    SlotSet() = default;
    explicit SlotSet(std::uint32_t block_size) : block_(block_size) {}

    // From runs in any order; slots found more than once go to twice.
    static SlotSet from_runs(std::vector<Run> runs, std::uint32_t block_size, std::vector<std::uint32_t>* twice);

    bool contains(std::uint32_t offset) const noexcept;
    // Whether any slot of run is in the set.
    bool overlaps(Run run) const noexcept;
    // Adds runs none of whose slots are in the set.
    void insert(std::span<const Run> runs);
    // Takes out runs all of whose slots are in the set.
    void erase(std::span<const Run> runs);
    std::uint64_t blocks() const noexcept;
    // Past the last slot; 0 when empty.
    std::uint64_t end() const noexcept;
    const std::vector<Run>& runs() const noexcept { return runs_; }

private:
    std::uint64_t run_end(const Run& r) const noexcept { return r.start + std::uint64_t{r.count} * block_; }
    std::uint32_t block_ = 0;
    std::vector<Run> runs_;
};

// A chain that several entries name (the same first block): freed only with
// the last of them, as long as the longest of them reads it.
struct SharedChain {
    std::uint32_t sharers = 0;
    std::uint32_t size = 0;
    friend bool operator==(const SharedChain&, const SharedChain&) = default;
};

// Which entries own which chains, where an entry alone does not say it: the
// chains several entries share, and the slots entries of size 0 own (an
// entry of size 0 owns its slot only when the scan or a commit gave it).
struct ChainOwners {
    std::map<std::uint32_t, SharedChain> shared;
    std::set<std::uint32_t> zero_slots;
};

// What the editor knows of the committed state's blocks.
struct SpaceState {
    SlotSet used;
    std::vector<Run> free_list;  // in list order
    ChainOwners owners;
};

// One pass over an archive's blocks: which slots the directory's chains and
// the files' chains use, the directory as stored, and the free list.
struct Scan {
    struct Node {
        std::uint32_t offset = 0;
        std::vector<DatFileEntry> entries;
        std::vector<std::uint32_t> kids;  // branch offsets, as stored
        std::vector<std::uint32_t> blocks;
        std::uint64_t digest = 0;
        bool holes = false;  // a branch of a non-leaf within its count is 0
    };

    Geometry g;
    SpaceState space;
    std::uint64_t free_blocks = 0;
    std::vector<std::uint32_t> used_twice;
    std::vector<std::uint32_t> off_grid;
    bool blocks_regular = true;
    std::vector<Node> nodes;  // distinct, pre-order; the root first
    std::uint64_t directory_digest = 0;
    detail::FlatU32Map node_index;
    bool tree_regular = true;
    std::string free_problem;
    std::uint64_t max_end = 0;  // past the furthest slot used or free
};

// Takes the directory's nodes from model (the walk that opened db), then
// hands the scan to settle, which may fill its space (from the used-block
// cache) and say so; otherwise, or without settle, walks every file's chain
// and the free list. Entries that name the same first block share one
// chain, which is walked once for the longest of them.
kestrune::expected<Scan, DatError> scan_archive(const DatDatabase& db, detail::ReadSource source,
                                                detail::DirectoryModel&& model,
                                                const std::function<bool(Scan&)>& settle = {});

// The runs of a chain the committed state uses, from its link words; a link
// that leaves the slots in use is corruption. Reads nothing for a chain of
// one block.
kestrune::expected<std::vector<Run>, DatError> committed_chain(detail::ReadSource source, const Geometry& g,
                                                               const SlotSet& used, std::uint32_t first,
                                                               std::uint32_t size);

// Whether a space from the cache agrees with what the scan of the directory
// found: every node's blocks used, every file's first block used, max_end
// set from it.
bool accept_cached_space(Scan& scan, const DatDatabase& db, SpaceState space);

// The used-block cache: a file in the user's private cache folder, named by
// the archive's device and inode, keyed by the header's 80 bytes, the file's
// stamp and the directory's digest. load() returns nothing for a missing,
// stale or malformed cache; save() never fails loudly: editing works
// without it.
struct CacheKey {
    detail::FileStamp stamp;
    DatHeader header;
    std::uint64_t directory_digest = 0;
};
std::optional<SpaceState> load_space_cache(const std::filesystem::path& folder, const CacheKey& key);
void save_space_cache(const std::filesystem::path& folder, const CacheKey& key, const SpaceState& space);

}  // namespace kestrune_dat::edit
