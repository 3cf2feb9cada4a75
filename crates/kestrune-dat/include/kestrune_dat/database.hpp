/// @file
/// An open archive: its header, its directory and positioned reads of its
/// block chains.
///
/// An archive is a file of fixed-size blocks. Each block starts with the
/// offset of the next block of its chain (0 ends the chain) and holds
/// DatHeader::block_size - 4 bytes of content after it. The header at
/// DatHeader::kOffset names the root of the directory, a tree of nodes
/// (each itself a chain) whose entries (DatFileEntry) give every file's
/// 32-bit identifier, first block and stored size.
///
/// Reading every language string of an archive, in ascending identifier
/// order:
/// @code
/// #include <kestrune_dat/database.hpp>
/// #include <kestrune_dat/language_string.hpp>
///
/// auto db = kestrune_dat::DatDatabase::open("portal.dat");
/// if (!db) {
///     std::fprintf(stderr, "%s\n", db.error().display().c_str());
///     return 2;
/// }
/// using kestrune_dat::DatFileType;
/// for (std::uint32_t id : db->sorted_ids()) {
///     if (DatFileType::from_id_in_dat(id, db->archive_kind()) != DatFileType::LanguageString) continue;
///     auto bytes = db->get_file(id);
///     if (!bytes) {
///         std::fprintf(stderr, "%s\n", bytes.error().display().c_str());
///         continue;
///     }
///     auto record = kestrune_dat::LanguageString::parse(*bytes);
///     if (record) std::printf("0x%08X %s\n", id, record->text.c_str());
/// }
/// @endcode
///
/// An archive already in memory (downloaded, or itself a file of another
/// archive) opens with DatDatabase::open_memory() and reads exactly as a file
/// of the same bytes would.
///
/// Threads: once open() or open_memory() has returned, every const member of
/// a DatDatabase may be called from any number of threads at once, without a
/// lock.
#pragma once

#include <kestrune/export.hpp>

#include <binread/read.hpp>
#include <kestrune/compat.hpp>
#include <kestrune_dat/bytes.hpp>
#include <kestrune_dat/error.hpp>
#include <kestrune_dat/file_type.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

/// Reading the block-structured .dat archives: DatDatabase to open one and
/// read its files, DatFileType to tell a file's type from its identifier,
/// LanguageString to read the language-string record, and writer.hpp to
/// build archives.
namespace kestrune_dat {

/// The archive header: 80 bytes at offset 320, little-endian 32-bit fields
/// (and one 16-byte text field). The reader uses magic (through
/// archive_kind()), block_size, dataset and root_offset; the other fields are
/// kept as stored.
struct KESTRUNE_API DatHeader {
    static constexpr std::uint64_t kOffset = 320;    ///< Where the header starts in the file.
    static constexpr std::size_t kSize = 80;         ///< The header's length in bytes.
    static constexpr std::uint32_t kMagic = 0x5442;  ///< The magic of an archive.

    std::uint32_t magic = 0;  ///< kMagic in an archive; open() accepts any value (see archive_kind()).
    std::uint32_t block_size =
        0;  ///< Bytes per block, its 4-byte link included: 1024 in portal archives, 256 in cell archives.
    std::uint32_t file_size =
        0;  ///< The archive's length as the writer recorded it; the reader uses the real one (DatDatabase::file_length()).
    std::uint32_t dataset = 0;         ///< 1 in a portal archive, 2 in a cell archive.
    std::uint32_t subset = 0;          ///< As stored.
    std::uint32_t free_head = 0;       ///< The free-block list's head, as stored.
    std::uint32_t free_tail = 0;       ///< The free-block list's tail, as stored.
    std::uint32_t free_count = 0;      ///< The free-block list's length, as stored.
    std::uint32_t root_offset = 0;     ///< The root directory node's first block; 0 for an archive without a directory.
    std::uint32_t new_lru = 0;         ///< As stored.
    std::uint32_t old_lru = 0;         ///< As stored.
    std::uint32_t use_lru = 0;         ///< As stored.
    std::uint32_t master_map_id = 0;   ///< As stored.
    std::uint32_t engine_version = 0;  ///< As stored.
    std::uint32_t game_version = 0;    ///< As stored.
    std::vector<std::uint8_t> version_string = std::vector<std::uint8_t>(16);  ///< raw, 16 bytes
    std::uint32_t version_minor = 0;                                           ///< As stored.

    /// Field by field, each failure framed with the field's name. The header
    /// starts at the reader's position.
    [[nodiscard]] static binread::Result<DatHeader> read_options(binread::Reader& r, binread::Endian e);

    /// Every field equal.
    friend bool operator==(const DatHeader&, const DatHeader&) = default;
};

/// A directory entry: where one file's stored bytes are, and what they are.
/// 24 bytes in a node: six little-endian 32-bit fields in this order.
struct KESTRUNE_API DatFileEntry {
    static constexpr std::size_t kSize = 24;  ///< An entry's length in a directory node.

    std::uint32_t bit_flags = 0;  ///< bit 0: stored compressed
    std::uint32_t id = 0;  ///< The file's identifier; its top byte names its type in a portal archive (DatFileType).
    std::uint32_t offset = 0;     ///< first block of the chain
    std::uint32_t size = 0;       ///< stored bytes
    std::uint32_t timestamp = 0;  ///< As stored.
    std::uint32_t version = 0;    ///< As stored.

    /// Whether the stored bytes are compressed (decompress_lrs()); get_file()
    /// expands them.
    bool is_compressed() const noexcept { return (bit_flags & 1u) != 0; }

    /// Field by field, each failure framed with the field's name.
    [[nodiscard]] static binread::Result<DatFileEntry> read_options(binread::Reader& r, binread::Endian e);

    /// Every field equal.
    friend bool operator==(const DatFileEntry&, const DatFileEntry&) = default;
};

/// @name Directory node layout
/// A node is the content of a chain: kNodeBranches branch offsets, the entry
/// count, then up to kNodeMaxEntries entries. A node whose first branch is 0
/// is a leaf; in the others the first entry count + 1 branches are followed,
/// zeros skipped. A count above kNodeMaxEntries is a read error.
///@{
inline constexpr std::size_t kNodeSize = 1716;             ///< A node's length in bytes.
inline constexpr std::size_t kNodeBranches = 62;           ///< Branch offsets at the node's start, 32 bits each.
inline constexpr std::size_t kNodeEntryCountOffset = 248;  ///< Where the 32-bit entry count is.
inline constexpr std::size_t kNodeEntriesOffset = 252;  ///< Where the entries (DatFileEntry::kSize bytes each) start.
inline constexpr std::size_t kNodeMaxEntries = 61;      ///< Entries a node can hold.
///@}

/// Every entry of an archive by identifier: a flat open-addressing table for
/// 32-bit identifiers (DatDatabase::entries()).
///
/// The entries lie in one dense vector, each identifier once; an index of
/// slots (identifier and position, eight bytes each, at most half of them in
/// use) finds them in one short probe. Iteration visits every entry exactly
/// once, in the vector's order: for an archive's entries, the order in which
/// the directory walk last met each identifier (sorted_ids() gives them
/// ascending).
/// @code
/// for (const auto& [id, entry] : db->entries()) total += entry.size;
/// if (const DatFileEntry* e = db->entries().get(id)) use(*e);
/// @endcode
/// Memory follows the entries inserted: about 28 bytes an entry and 8 to 32
/// bytes of index. Iterators and pointers stay valid until the next insertion.
class KESTRUNE_API DatEntryMap {
public:
    using key_type = std::uint32_t;                                  ///< An identifier.
    using mapped_type = DatFileEntry;                                ///< Its entry.
    using value_type = std::pair<std::uint32_t, DatFileEntry>;       ///< What iteration yields: identifier, entry.
    using const_iterator = std::vector<value_type>::const_iterator;  ///< Over the dense entries.
    using iterator = const_iterator;                                 ///< Entries are changed only by insertion.
    using size_type = std::size_t;                                   ///< Entry counts.

    /// The first entry.
    const_iterator begin() const noexcept { return items_.begin(); }
    /// Past the last entry.
    const_iterator end() const noexcept { return items_.end(); }
    /// How many identifiers are held.
    size_type size() const noexcept { return items_.size(); }
    /// Whether none is.
    bool empty() const noexcept { return items_.empty(); }

    /// The entry of @p id, or end().
    const_iterator find(std::uint32_t id) const noexcept {
        const std::uint32_t at = position(id);
        return at == kFree ? items_.end() : items_.begin() + at;
    }
    /// The entry of @p id, or nullptr.
    const DatFileEntry* get(std::uint32_t id) const noexcept {
        const std::uint32_t at = position(id);
        return at == kFree ? nullptr : &items_[at].second;
    }
    /// Whether @p id is held.
    bool contains(std::uint32_t id) const noexcept { return position(id) != kFree; }
    /// 1 when @p id is held, else 0.
    size_type count(std::uint32_t id) const noexcept { return contains(id) ? 1 : 0; }
    /// The entry of @p id; throws std::out_of_range when it is not held.
    const DatFileEntry& at(std::uint32_t id) const;

    /// Stores @p entry under @p id: appended when @p id is new, else
    /// replacing the entry in its place.
    /// @return the entry, and whether @p id was new.
    std::pair<const_iterator, bool> insert_or_assign(std::uint32_t id, const DatFileEntry& entry);
    /// Stores @p entry under @p id unless @p id is held already.
    /// @return the held entry, and whether @p id was new.
    std::pair<const_iterator, bool> try_emplace(std::uint32_t id, const DatFileEntry& entry);
    /// Makes room for @p n entries, so that as many insertions rehash nothing.
    void reserve(size_type n);
    /// Holds nothing; keeps no memory.
    void clear() noexcept;

    /// The same identifiers with equal entries, whatever the order.
    friend KESTRUNE_API bool operator==(const DatEntryMap& a, const DatEntryMap& b) noexcept;

private:
    friend class DatDatabase;

    // A slot of the index: a position in items_, kFree for an empty slot.
    struct Slot {
        std::uint32_t key = 0;
        std::uint32_t pos = kFree;
    };
    static constexpr std::uint32_t kFree = 0xFFFFFFFFu;

    std::size_t slot_of(std::uint32_t id) const noexcept {
        // Fibonacci hashing: identifiers that differ in any bits spread over
        // the index, clustered ones (a type's prefix) included.
        return static_cast<std::size_t>((id * 0x9E3779B97F4A7C15ull) >> shift_);
    }
    std::uint32_t position(std::uint32_t id) const noexcept {
        if (slots_.empty()) return kFree;
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = slot_of(id);; i = (i + 1) & mask) {
            const Slot s = slots_[i];
            if (s.pos == kFree || s.key == id) return s.pos;
        }
    }
    // The slot holding id, or the free one where it would go.
    std::size_t probe(std::uint32_t id) const noexcept;
    void rehash(std::size_t slots);
    // Takes items as they came in a walk, the last of a repeated identifier
    // winning in the place where it stands.
    void adopt(std::vector<value_type>&& items);
    // Reverses the order of the entries.
    void reverse() noexcept;

    std::vector<value_type> items_;
    std::vector<Slot> slots_;  // a power of two in size, or empty
    unsigned shift_ = 64;      // 64 - log2(slots_.size())
};

/// The directory tree as the walk found it.
struct KESTRUNE_API DirectoryShape {
    std::uint64_t nodes = 0;  ///< distinct nodes read, the root included; 0 without a root
    std::uint32_t depth = 0;  ///< nodes on the longest root-to-leaf path
    /// Same counts.
    friend bool operator==(const DirectoryShape&, const DirectoryShape&) = default;
};

/// The kind of archive the header describes: Unrecognised when the magic is
/// not DatHeader::kMagic, Portal for 1024-byte blocks and dataset 1, Cell for
/// 256-byte blocks and dataset 2, Other for any other archive.
KESTRUNE_API DatArchiveKind archive_kind(const DatHeader& header) noexcept;

/// Why a file cannot be an archive, told from its first bytes: "too short for
/// a header (N bytes)" or "header magic 0xXXXXXXXX, expected 0x00005442";
/// nullopt when it holds a whole header with the archive's magic. @p head is
/// the start of the file (the first 400 bytes, or all of a shorter file) and
/// @p length the file's length.
///
/// DatDatabase::open() accepts any magic (archive_kind() Unrecognised); a
/// caller that wants to refuse such files early asks this first.
[[nodiscard]] KESTRUNE_API std::optional<std::string> archive_signature_problem(std::span<const std::uint8_t> head,
                                                                                std::uint64_t length);

/// Checks the file at @p path as archive_signature_problem() does, reading
/// at most its header; a directory or a file that is not regular (a pipe, a
/// device) is refused without being read.
/// @return nothing, or:
///   - PathError when the file cannot be opened;
///   - InvalidMagic "PATH is not an archive: REASON" (the path escaped for
///     a terminal);
///   - Io when reading the header fails.
[[nodiscard]] KESTRUNE_API kestrune::expected<void, DatError> check_archive_signature(
    const std::filesystem::path& path);

/// count consecutive blocks of DatHeader::block_size bytes, the first at start.
struct KESTRUNE_API DatBlockRun {
    std::uint32_t start = 0;  ///< the first block's offset
    std::uint32_t count = 0;  ///< blocks in the run, 1 at least
    /// Same blocks.
    friend bool operator==(const DatBlockRun&, const DatBlockRun&) = default;
};

/// The blocks a chain takes as reads follow its links
/// (DatDatabase::chain_blocks(), DatDatabase::free_list_blocks()).
struct KESTRUNE_API DatChainBlocks {
    /// The blocks the links lead to, in chain order, consecutive ones as one
    /// run. When a link comes back into the chain's own blocks, the block it
    /// names ends the list and @ref error says so.
    std::vector<DatBlockRun> runs;
    /// When the last block's link is 0 before the chain delivered its
    /// length: the content bytes that reads take on past that block's end.
    std::uint64_t run_on = 0;
    /// Why the walk stopped before its end: Corruption when a link comes back
    /// into the chain's own blocks, Io when a link cannot be read (past the
    /// end of the file, say). Nothing for a whole chain.
    std::optional<DatError> error;
};

/// A directory node as the walk finds it (DatDatabase::directory_nodes()).
struct KESTRUNE_API DatDirectoryNode {
    std::uint32_t offset = 0;             ///< its chain's first block
    DatChainBlocks blocks;                ///< its chain of kNodeSize bytes
    std::vector<std::uint32_t> children;  ///< the branches the walk follows, in order
};

class DatDatabase;
namespace detail {
struct DirectoryModel;
// Opens as DatDatabase::open() does, keeping the directory in model too.
kestrune::expected<DatDatabase, DatError> open_with_model(const std::filesystem::path& path, bool reader_lock,
                                                          DirectoryModel& model);
}  // namespace detail

/// An open archive, read from a file or from memory. Complete once open() or
/// open_memory() returns and never changed afterwards; every read is
/// positioned, so one instance may serve many threads at once. Movable, not
/// copyable; the file closes with it.
///
/// What it costs: open() reads each distinct directory node once and keeps
/// every entry (DatEntryMap); get_file() reads only the file's own blocks,
/// in time proportional to them and to the bytes delivered. No length,
/// count or size read from the archive is trusted to allocate or loop:
/// memory and time follow what the file really holds.
class KESTRUNE_API DatDatabase {
public:
    /// Opens the archive, reads its header and its whole directory.
    ///
    /// The magic is not checked: a file that is not an archive opens with
    /// archive_kind() Unrecognised, and an empty directory when its root
    /// offset is 0. An identifier found more than once in the directory
    /// keeps its last entry in a depth-first, pre-order walk. The directory
    /// is read once: later changes to the file are not seen in entries().
    /// @return the archive, or:
    ///   - PathError when the file cannot be opened;
    ///   - BinRead when the file ends inside the header, or a directory node
    ///     declares more than kNodeMaxEntries entries;
    ///   - Io when a directory node cannot be read (UnexpectedEof when its
    ///     chain runs past the end of the file);
    ///   - Corruption when a directory node is its own ancestor or a chain
    ///     comes back into its own blocks.
    ///
    /// While it is open, the database holds a shared reader lock on the
    /// archive (an open-file-description lock on byte 1, see DatReaderLock),
    /// taken before the header is read: an editor opened meanwhile, in this
    /// process or another, appends instead of reusing free blocks, so the
    /// state this database read stays intact and no read returns another
    /// file's bytes. On a file system without such locks no editor can lock
    /// the archive either, and the database opens without one.
    [[nodiscard]] static kestrune::expected<DatDatabase, DatError> open(const std::filesystem::path& path);
    /// Same as open().
    [[nodiscard]] static kestrune::expected<DatDatabase, DatError> new_(const std::filesystem::path& path) {
        return open(path);
    }

    /// Opens the archive held in @p bytes, which the database does not copy
    /// or own: the caller keeps them alive and unchanged for as long as the
    /// database (or one moved from it) exists.
    ///
    /// Everything behaves as open() does on a file holding exactly these
    /// bytes, the buffer's length standing for the file's: the same header,
    /// entries and file contents, and the same errors with the same texts
    /// (BinRead when the bytes end inside the header, Io when a chain runs
    /// past their end, Corruption for a looping directory or chain). Only
    /// PathError cannot occur.
    [[nodiscard]] static kestrune::expected<DatDatabase, DatError> open_memory(std::span<const std::uint8_t> bytes);
    /// Opens the archive held in @p bytes, which the database takes over and
    /// frees with itself; otherwise as the form that borrows its bytes.
    [[nodiscard]] static kestrune::expected<DatDatabase, DatError> open_memory(std::vector<std::uint8_t>&& bytes);
    /// Deleted: a temporary Bytes (a get_file() result, say) would bind to the
    /// borrowing form and be destroyed while the database reads it. Keep the
    /// buffer alive and pass it as a span, or hand over a std::vector.
    static kestrune::expected<DatDatabase, DatError> open_memory(Bytes&& bytes) = delete;

    /// Opens the archive as open() does, then reads it through a read-only
    /// mapping of the file instead of a system call a read: whole-archive
    /// reads go at about the speed of copying memory. The file is mapped as
    /// long as it was when opened and closed once mapped.
    ///
    /// The risk the caller accepts: should the file be truncated while the
    /// database lives, reading a part it no longer holds kills the process
    /// with SIGBUS, where open() reports an error. Changes written into the
    /// file show in what later reads return. Use open() unless the file is
    /// known to stay as it is. The reader lock is held as open() holds it.
    ///
    /// Where the system will not map the file (or it is empty), reads go
    /// through positioned reads exactly as after open(); the header, the
    /// entries and every error are those open() gives.
    [[nodiscard]] static kestrune::expected<DatDatabase, DatError> open_mapped(const std::filesystem::path& path);
    /// Whether reads come from a mapping of the file (open_mapped()).
    bool mapped() const noexcept { return !mapping_.empty(); }

    /// Takes over @p other's file (or memory) and directory; @p other may then
    /// only be destroyed or assigned to.
    DatDatabase(DatDatabase&& other) noexcept;
    /// Closes this archive's file and takes over @p other's, as the move
    /// constructor does.
    DatDatabase& operator=(DatDatabase&& other) noexcept;
    /// Not copyable: an open archive owns its file.
    DatDatabase(const DatDatabase&) = delete;
    /// Not copyable: an open archive owns its file.
    DatDatabase& operator=(const DatDatabase&) = delete;
    /// Closes the file.
    ~DatDatabase();

    /// The header as open() read it.
    const DatHeader& header() const noexcept { return header_; }
    /// Every entry by identifier, in no particular order.
    const DatEntryMap& entries() const noexcept { return entries_; }
    /// How many distinct directory nodes open() read, and the tree's depth.
    const DirectoryShape& directory_shape() const noexcept { return shape_; }
    /// Every identifier, ascending. Builds and sorts a new vector on each
    /// call (n log n for n entries): keep it when it is needed again.
    std::vector<std::uint32_t> sorted_ids() const;
    /// The entry of an identifier, or nullptr. One probe of entries()'s
    /// index; the pointer lives as long as this database is neither
    /// destroyed nor assigned to.
    const DatFileEntry* find(std::uint32_t id) const noexcept { return entries_.get(id); }
    /// The kind of archive its header describes (kestrune_dat::archive_kind()).
    DatArchiveKind archive_kind() const noexcept { return kestrune_dat::archive_kind(header_); }

    /// The file's bytes, expanded when stored compressed.
    ///
    /// Expanding never fails and is not checked: a damaged compressed payload
    /// gives what could be decoded, which may be shorter than the size it
    /// declares (see decompress_lrs()). get_file_checked() refuses such a
    /// result instead.
    /// @return the bytes, or:
    ///   - NotFound when the directory has no entry for @p id;
    ///   - Io when the chain cannot be read (UnexpectedEof when it runs past
    ///     the end of the file or the stored size exceeds the file's length);
    ///   - Corruption when the chain comes back into its own blocks.
    [[nodiscard]] kestrune::expected<Bytes, DatError> get_file(std::uint32_t id) const;

    /// The file's bytes into @p out, as get_file() gives them, reusing the
    /// capacity @p out already has: a loop that reads many files into one
    /// buffer allocates only when a file is larger than any before it.
    ///
    /// On success @p out holds exactly the file's bytes (none for an empty
    /// file); on failure it is left empty, its capacity kept. Safe to call
    /// from several threads at once, each with its own buffer.
    /// @return nothing, or get_file()'s errors (NotFound, Io, Corruption).
    [[nodiscard]] kestrune::expected<void, DatError> read_into(std::uint32_t id, Bytes& out) const;

    /// As get_file(), but a compressed file must expand to exactly the size
    /// its payload declares (its first four bytes, lrs_declared_size()).
    ///
    /// Uncompressed files, and compressed files of size 0, are returned as
    /// get_file() returns them.
    /// @return the bytes, or get_file()'s errors, or DecompressionFailed
    ///   carrying @p id when the expansion comes out shorter than declared or
    ///   the payload (1 to 3 bytes) ends inside its declared size.
    [[nodiscard]] kestrune::expected<Bytes, DatError> get_file_checked(std::uint32_t id) const;

    /// Exactly length content bytes of the chain whose first block is at offset.
    /// The low-level read behind get_file() and the directory walk: @p offset
    /// is a DatFileEntry::offset or DatHeader::root_offset. The block whose
    /// link is 0 is the last; more bytes than it holds are read on past its
    /// end. Fails as get_file() does, without NotFound; a length of 0 reads
    /// nothing.
    [[nodiscard]] kestrune::expected<Bytes, DatError> read_file_data(std::uint32_t offset, std::uint32_t length) const;

    /// The archive's size when it was opened: the buffer's length for one
    /// opened from memory.
    std::uint64_t file_length() const noexcept { return file_length_; }

    /// The blocks of the chain at @p offset that holds @p length content
    /// bytes (one block at least), as read_file_data() follows it: for
    /// tools that show where data lies. Reads only link words, each page of
    /// the file about once, so a last block whose content lies past the end
    /// of the file is listed all the same; stops where a link comes back
    /// into the chain or cannot be read (DatChainBlocks::error), in the
    /// terms read_file_data() fails with. Blocks of 4 bytes or fewer
    /// hold no content: the result is then empty, with a Corruption error.
    ///
    /// @p visit, when given, sees each block in chain order before it is
    /// listed (the block a link comes back to too); returning false stops
    /// the walk there without listing that block, so a caller that meets
    /// blocks it has seen before need not pay for the rest of the chain.
    [[nodiscard]] DatChainBlocks chain_blocks(std::uint32_t offset, std::uint32_t length,
                                              const std::function<bool(std::uint32_t block)>& visit = {}) const;

    /// Every distinct directory node, each once, in the order open() walks
    /// them (pre-order, the root first), with its chain's blocks and the
    /// branches it follows. Reads the directory again: it costs what open()
    /// did. Empty without a root.
    [[nodiscard]] std::vector<DatDirectoryNode> directory_nodes() const;

    /// The free list's blocks: DatHeader::free_count blocks from free_head,
    /// each block's link naming the next; a link of 0 ends it early (then
    /// run_on is 0). Stops where the list comes back into its own blocks or
    /// a link cannot be read (DatChainBlocks::error).
    [[nodiscard]] DatChainBlocks free_list_blocks() const;

private:
    friend class DatEditor;  // opens without the reader lock, which would stop its own reuse
    friend kestrune::expected<DatDatabase, DatError> detail::open_with_model(const std::filesystem::path&, bool,
                                                                             detail::DirectoryModel&);

    DatDatabase(int fd, DatHeader header, std::uint64_t file_length);

    [[nodiscard]] static kestrune::expected<DatDatabase, DatError> open_file(const std::filesystem::path& path,
                                                                             bool reader_lock,
                                                                             detail::DirectoryModel* model = nullptr);

    // read_file_data() into out, whose capacity is reused; out is left
    // holding exactly the chain's bytes on success, unspecified bytes on
    // failure.
    [[nodiscard]] kestrune::expected<void, DatError> gather(std::uint32_t offset, std::uint32_t length,
                                                            Bytes& out) const;

    // Reads the header from reader (a file or the memory the archive is in),
    // then the directory.
    // With model, every node is also kept there (src/read/directory_model.hpp).
    [[nodiscard]] kestrune::expected<void, DatError> load(binread::Reader& reader,
                                                          detail::DirectoryModel* model = nullptr);
    [[nodiscard]] kestrune::expected<void, DatError> read_directory(detail::DirectoryModel* model);
    // Reads one node, appending its entries to found and the offsets of the
    // branches to visit to kids, and the node to model when there is one.
    [[nodiscard]] kestrune::expected<void, DatError> read_node(std::uint32_t offset,
                                                               std::vector<DatEntryMap::value_type>& found,
                                                               std::vector<std::uint32_t>& kids,
                                                               detail::DirectoryModel* model) const;

    // Where reads come from (src/file_access.hpp): the open file, as the
    // system knows it, or, when fd_ is -1, memory_, which owned_ holds when
    // the database took the buffer over and mapping_ when it mapped the file.
    int fd_ = -1;
    std::span<const std::uint8_t> memory_;
    std::vector<std::uint8_t> owned_;
    std::span<const std::uint8_t> mapping_;  // what open_mapped() mapped; memory_ reads it
    int lock_fd_ = -1;                       // holds the reader lock while reads come from a mapping
    DatHeader header_;
    DatEntryMap entries_;
    DirectoryShape shape_;
    std::uint64_t file_length_ = 0;
};

}  // namespace kestrune_dat
