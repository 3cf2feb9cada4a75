#include <kestrune_dat/database.hpp>
#include <kestrune_dat/utils.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <iterator>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <unordered_set>
#include <utility>

namespace kestrune_dat {

namespace {

using binread::Endian;
using binread::IoError;
using binread::Reader;
using binread::Record;

std::uint32_t load_le32(const std::uint8_t* p) noexcept {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Blocks taken by one vectored read: two buffers each, well below IOV_MAX.
constexpr std::size_t kRunBlocks = 256;

std::string offset_text(std::uint64_t offset) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%08llX", static_cast<unsigned long long>(offset));
    return buf;
}

// The blocks a chain has read, to stop one that comes back into any of them:
// it would hand out the same bytes again. Links that only move forward
// cannot come back, so while they do only runs of consecutive blocks are
// kept; once a link points at or before the end of the furthest block read,
// every block's start goes into sorted runs of at least doubling sizes, so a
// lookup costs O(log^2 n) and memory stays at four bytes a block.
class ChainBlocks {
public:
    // block_size must be above 0.
    ChainBlocks(std::uint32_t first, std::uint32_t block_size) : size_(block_size), run_start_(first) {}

    // Takes the next block of the chain; false when it overlaps one read before.
    bool enter(std::uint32_t block) {
        if (sorted_.empty()) {
            const std::uint64_t frontier = run_start_ + std::uint64_t{run_blocks_} * size_;
            if (block >= frontier) {
                if (block == frontier) {
                    ++run_blocks_;
                } else {
                    runs_.push_back({run_start_, run_blocks_});
                    run_start_ = block;
                    run_blocks_ = 1;
                }
                return true;
            }
            runs_.push_back({run_start_, run_blocks_});
            std::vector<std::uint32_t> starts;
            for (const auto& [start, count] : runs_) {
                for (std::uint64_t k = 0; k < count; ++k) starts.push_back(static_cast<std::uint32_t>(start + k * size_));
            }
            runs_ = {};
            sorted_.push_back(std::move(starts));  // ascending: the links moved forward
        }
        for (const std::vector<std::uint32_t>& run : sorted_) {
            const auto at = std::lower_bound(run.begin(), run.end(), block);
            if (at != run.end() && *at - block < size_) return false;
            if (at != run.begin() && block - *std::prev(at) < size_) return false;
        }
        sorted_.push_back({block});
        while (sorted_.size() >= 2 && sorted_[sorted_.size() - 2].size() <= sorted_.back().size()) {
            std::vector<std::uint32_t> merged;
            merged.reserve(sorted_[sorted_.size() - 2].size() + sorted_.back().size());
            std::merge(sorted_[sorted_.size() - 2].begin(), sorted_[sorted_.size() - 2].end(),
                       sorted_.back().begin(), sorted_.back().end(), std::back_inserter(merged));
            sorted_.pop_back();
            sorted_.back() = std::move(merged);
        }
        return true;
    }

private:
    std::uint32_t size_;
    std::uint32_t run_start_;
    std::uint32_t run_blocks_ = 1;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> runs_;  // earlier runs: start, blocks
    std::vector<std::vector<std::uint32_t>> sorted_;               // once a link looked back
};

}  // namespace

// Each field is read on a line of its own so its context frame points at it.
binread::Result<DatHeader> DatHeader::read_options(Reader& r, Endian e) {
    auto rec = Record::begin(r, e, "DatHeader");
    if (!rec) return kestrune::unexpected(std::move(rec).error());
    DatHeader out;
#define KESTRUNE_FIELD(name)                                          \
    if (auto v = rec->u32(#name)) {                                   \
        out.name = *v;                                                \
    } else {                                                          \
        return kestrune::unexpected(std::move(v).error());            \
    }
    KESTRUNE_FIELD(magic)
    KESTRUNE_FIELD(block_size)
    KESTRUNE_FIELD(file_size)
    KESTRUNE_FIELD(dataset)
    KESTRUNE_FIELD(subset)
    KESTRUNE_FIELD(free_head)
    KESTRUNE_FIELD(free_tail)
    KESTRUNE_FIELD(free_count)
    KESTRUNE_FIELD(root_offset)
    KESTRUNE_FIELD(new_lru)
    KESTRUNE_FIELD(old_lru)
    KESTRUNE_FIELD(use_lru)
    KESTRUNE_FIELD(master_map_id)
    KESTRUNE_FIELD(engine_version)
    KESTRUNE_FIELD(game_version)
    if (auto v = rec->counted_bytes("version_string", 16)) {
        out.version_string = std::move(*v);
    } else {
        return kestrune::unexpected(std::move(v).error());
    }
    KESTRUNE_FIELD(version_minor)
    return out;
}

binread::Result<DatFileEntry> DatFileEntry::read_options(Reader& r, Endian e) {
    auto rec = Record::begin(r, e, "DatFileEntry");
    if (!rec) return kestrune::unexpected(std::move(rec).error());
    DatFileEntry out;
    KESTRUNE_FIELD(bit_flags)
    KESTRUNE_FIELD(id)
    KESTRUNE_FIELD(offset)
    KESTRUNE_FIELD(size)
    KESTRUNE_FIELD(timestamp)
    KESTRUNE_FIELD(version)
    return out;
}
#undef KESTRUNE_FIELD

DatArchiveKind archive_kind(const DatHeader& h) noexcept {
    if (h.magic != DatHeader::kMagic) return DatArchiveKind::Unrecognised;
    if (h.block_size == 256) return h.dataset == 2 ? DatArchiveKind::Cell : DatArchiveKind::Other;
    if (h.block_size == 1024) return h.dataset == 1 ? DatArchiveKind::Portal : DatArchiveKind::Other;
    return DatArchiveKind::Other;
}

DatDatabase::DatDatabase(int fd, DatHeader header, std::uint64_t file_length)
    : fd_(fd), header_(std::move(header)), file_length_(file_length) {}

DatDatabase::DatDatabase(DatDatabase&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      header_(std::move(other.header_)),
      entries_(std::move(other.entries_)),
      shape_(other.shape_),
      file_length_(other.file_length_) {}

DatDatabase& DatDatabase::operator=(DatDatabase&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        header_ = std::move(other.header_);
        entries_ = std::move(other.entries_);
        shape_ = other.shape_;
        file_length_ = other.file_length_;
    }
    return *this;
}

DatDatabase::~DatDatabase() {
    if (fd_ >= 0) ::close(fd_);
}

kestrune::expected<DatDatabase, DatError> DatDatabase::open(const std::filesystem::path& path) {
    int fd;
    // Non-blocking so that a FIFO at the path cannot stall opening; regular
    // files ignore the flag.
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return kestrune::unexpected(DatError::path_error(path, IoError::last_os_error()));
    // Owns the descriptor from here on, so every early return closes it.
    DatDatabase db(fd, DatHeader{}, 0);

    struct stat st {};
    if (::fstat(fd, &st) != 0) return kestrune::unexpected(DatError(IoError::last_os_error()));
    db.file_length_ = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;

    binread::FileReader reader(fd);
    if (auto s = reader.seek(DatHeader::kOffset); !s) {
        return kestrune::unexpected(DatError(std::move(s).error()));
    }
    auto header = binread::read_le<DatHeader>(reader);
    if (!header) return kestrune::unexpected(DatError(std::move(header).error()));
    db.header_ = std::move(*header);

    if (auto dir = db.read_directory(); !dir) return kestrune::unexpected(std::move(dir).error());
    return db;
}

const DatFileEntry* DatDatabase::find(std::uint32_t id) const noexcept {
    const auto it = entries_.find(id);
    return it == entries_.end() ? nullptr : &it->second;
}

std::vector<std::uint32_t> DatDatabase::sorted_ids() const {
    std::vector<std::uint32_t> ids;
    ids.reserve(entries_.size());
    for (const auto& [id, entry] : entries_) ids.push_back(id);
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Depth first and pre-order, on an explicit stack so that deep trees cannot
// exhaust the thread's stack.
kestrune::expected<void, DatError> DatDatabase::read_directory() {
    if (header_.root_offset == 0) return {};

    struct Visit {
        std::uint32_t offset;
        std::vector<std::uint32_t> children;
        std::size_t next = 0;
    };
    std::vector<Visit> stack;
    std::unordered_set<std::uint32_t> on_path;
    // Entries in walk order; the map is filled once their number is known,
    // so it never rehashes. Later occurrences still replace earlier ones.
    std::vector<DatFileEntry> found;
    // Every node owns its 1716 bytes of the file, so a walk that visits more
    // nodes than fit is revisiting shared subtrees of a corrupt archive.
    const std::uint64_t max_visits = file_length_ / kNodeSize + 1;
    std::uint64_t visits = 0;

    auto enter = [&](std::uint32_t offset) -> kestrune::expected<void, DatError> {
        if (on_path.contains(offset)) {
            return kestrune::unexpected(DatError::corruption(
                "directory node at offset " + offset_text(offset) + " is its own ancestor"));
        }
        if (++visits > max_visits) {
            return kestrune::unexpected(DatError::corruption(
                "directory walk visits more nodes than the archive can hold, at node offset " +
                offset_text(offset)));
        }
        auto children = read_node(offset, found);
        if (!children) return kestrune::unexpected(std::move(children).error());
        on_path.insert(offset);
        stack.push_back(Visit{offset, std::move(*children)});
        shape_.nodes = visits;
        shape_.depth = std::max<std::uint32_t>(shape_.depth, static_cast<std::uint32_t>(stack.size()));
        return {};
    };

    auto fill = [&] {
        entries_.reserve(entries_.size() + found.size());
        for (const DatFileEntry& e : found) entries_.insert_or_assign(e.id, e);
    };
    if (auto ok = enter(header_.root_offset); !ok) {
        fill();
        return ok;
    }
    while (!stack.empty()) {
        Visit& top = stack.back();
        if (top.next < top.children.size()) {
            const std::uint32_t child = top.children[top.next++];
            if (auto ok = enter(child); !ok) {
                fill();
                return ok;
            }
        } else {
            on_path.erase(top.offset);
            stack.pop_back();
        }
    }
    fill();
    return {};
}

kestrune::expected<std::vector<std::uint32_t>, DatError> DatDatabase::read_node(std::uint32_t offset,
                                                                                std::vector<DatFileEntry>& found) {
    auto node = read_file_data(offset, static_cast<std::uint32_t>(kNodeSize));
    if (!node) return kestrune::unexpected(std::move(node).error());
    const std::uint8_t* p = node->data();

    const std::uint32_t count = load_le32(p + kNodeEntryCountOffset);
    // Slots within the node cannot fail to read.
    const std::size_t readable = std::min<std::size_t>(count, kNodeMaxEntries);
    for (std::size_t k = 0; k < readable; ++k) {
        const std::uint8_t* e = p + kNodeEntriesOffset + DatFileEntry::kSize * k;
        found.push_back(DatFileEntry{load_le32(e), load_le32(e + 4), load_le32(e + 8), load_le32(e + 12),
                                     load_le32(e + 16), load_le32(e + 20)});
    }
    if (count > kNodeMaxEntries) {
        // Slot 61 begins at the node's end: the reader reports the failure.
        binread::SliceReader slots(std::span<const std::uint8_t>(*node).subspan(
            kNodeEntriesOffset + DatFileEntry::kSize * kNodeMaxEntries));
        auto entry = binread::read_le<DatFileEntry>(slots);
        if (!entry) return kestrune::unexpected(DatError(std::move(entry).error()));
    }

    std::vector<std::uint32_t> children;
    if (load_le32(p) == 0) return children;  // a leaf
    const std::size_t last = std::min<std::size_t>(count, kNodeBranches - 1);
    for (std::size_t j = 0; j <= last; ++j) {
        const std::uint32_t branch = load_le32(p + 4 * j);
        if (branch != 0) children.push_back(branch);
    }
    return children;
}

kestrune::expected<void, IoError> DatDatabase::read_exact_at(std::span<std::uint8_t> buf,
                                                             std::uint64_t offset) const {
    std::size_t got = 0;
    while (got < buf.size()) {
        const ssize_t n = ::pread(fd_, buf.data() + got, buf.size() - got,
                                  static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return kestrune::unexpected(IoError::last_os_error());
        }
        if (n == 0) return kestrune::unexpected(IoError::fill_buffer_eof());
        got += static_cast<std::size_t>(n);
    }
    return {};
}

kestrune::expected<Bytes, DatError> DatDatabase::read_file_data(
    std::uint32_t offset, std::uint32_t length) const {
    if (length == 0) return Bytes{};
    // Only a chain that revisits blocks could deliver more than the file
    // holds; refuse before allocating.
    if (length > file_length_) return kestrune::unexpected(DatError(IoError::fill_buffer_eof()));

    Bytes out(length);  // every byte is read into before it is returned
    const std::uint64_t capacity = header_.block_size > 4 ? header_.block_size - 4u : 0u;
    const std::uint64_t max_blocks = file_length_ / std::max<std::uint32_t>(header_.block_size, 4) + 1;
    std::uint64_t block = offset;
    std::size_t pos = 0;
    std::uint64_t blocks = 0;
    auto too_many_hops = [&] {
        return kestrune::unexpected(DatError::corruption("block chain starting at offset " + offset_text(offset) +
                                                         " takes more hops than the archive has blocks"));
    };
    // Without room for content a chain delivers nothing; the hop bound ends it.
    ChainBlocks chain(offset, std::max<std::uint32_t>(header_.block_size, 1));
    auto comes_back = [&](std::uint64_t to) {
        return kestrune::unexpected(DatError::corruption("block chain starting at offset " + offset_text(offset) +
                                                         " comes back into its own blocks at offset " +
                                                         offset_text(to)));
    };
    for (;;) {
        if (capacity != 0) {
            // Chains mostly run on in consecutive blocks: one vectored read
            // takes the links and contents of several at once, contents
            // straight into place. Each link is checked before the bytes
            // after it are trusted; whatever the read could not vouch for is
            // read again from the real next block.
            const std::size_t remaining = out.size() - pos;
            const std::size_t want = static_cast<std::size_t>(
                std::min<std::uint64_t>((remaining + capacity - 1) / capacity, kRunBlocks));
            std::array<std::array<std::uint8_t, 4>, kRunBlocks> links;
            std::array<iovec, 2 * kRunBlocks> iov;
            for (std::size_t i = 0; i < want; ++i) {
                const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining - i * capacity, capacity));
                iov[2 * i] = {links[i].data(), 4};
                iov[2 * i + 1] = {out.data() + pos + i * capacity, n};
            }
            ssize_t got;
            do {
                got = ::preadv(fd_, iov.data(), static_cast<int>(2 * want), static_cast<off_t>(block));
            } while (got < 0 && errno == EINTR);
            bool moved = false;
            std::size_t vouched = 0;
            for (std::size_t i = 0; got > 0 && i < want; ++i) {
                const std::size_t n = iov[2 * i + 1].iov_len;
                if (vouched + 4 + n > static_cast<std::size_t>(got)) break;  // short: not all of this block came
                vouched += 4 + n;
                if (++blocks > max_blocks) return too_many_hops();
                const std::uint32_t link = load_le32(links[i].data());
                pos += n;
                if (link == 0) {
                    // The last block's read runs on past its end when more is asked for.
                    if (pos != out.size()) {
                        if (auto r = read_exact_at(std::span(out).subspan(pos), block + 4 + n); !r) {
                            return kestrune::unexpected(DatError(std::move(r).error()));
                        }
                    }
                    return out;
                }
                if (pos == out.size()) return out;
                const bool consecutive = link == block + header_.block_size;
                if (!chain.enter(link)) return comes_back(link);
                block = link;
                moved = true;
                if (!consecutive) break;
            }
            if (moved) continue;
            // Nothing usable came back: the plain step below reports why.
        }
        if (++blocks > max_blocks) return too_many_hops();
        std::array<std::uint8_t, 4> link_bytes{};
        if (auto r = read_exact_at(link_bytes, block); !r) {
            return kestrune::unexpected(DatError(std::move(r).error()));
        }
        const std::uint32_t link = load_le32(link_bytes.data());
        const std::size_t remaining = out.size() - pos;
        // The last block's read runs on past its end when more is asked for.
        const std::size_t n =
            link == 0 ? remaining : static_cast<std::size_t>(std::min<std::uint64_t>(remaining, capacity));
        if (n != 0) {
            if (auto r = read_exact_at(std::span(out).subspan(pos, n), block + 4); !r) {
                return kestrune::unexpected(DatError(std::move(r).error()));
            }
            pos += n;
        }
        if (pos == out.size()) return out;
        if (capacity != 0 && !chain.enter(link)) return comes_back(link);
        block = link;
    }
}

kestrune::expected<Bytes, DatError> DatDatabase::get_file(std::uint32_t id) const {
    const DatFileEntry* entry = find(id);
    if (entry == nullptr) return kestrune::unexpected(DatError::not_found(id));
    auto stored = read_file_data(entry->offset, entry->size);
    if (!stored) return stored;
    if (entry->is_compressed()) return decompress_lrs(*stored);
    return stored;
}

}  // namespace kestrune_dat
