/// @file
/// Changing an archive in place: DatEditor adds, replaces and removes files
/// in transactions that happen completely or not at all, and
/// check_archive_space() checks how an archive's blocks are used.
///
/// Replacing one file and removing another, in one transaction:
/// @code
/// #include <kestrune_dat/editor.hpp>
///
/// auto editor = kestrune_dat::DatEditor::open("portal.dat");
/// if (!editor) {
///     std::fprintf(stderr, "%s\n", editor.error().display().c_str());
///     return 2;
/// }
/// kestrune_dat::PutOptions compressed;
/// compressed.compress = true;
/// if (auto put = editor->put(0x31000010, text_bytes, compressed); !put) { /* report put.error() */ }
/// if (auto removed = editor->remove(0x31000011); !removed) { /* report removed.error() */ }
/// if (auto done = editor->commit(); !done) { /* the archive is as it was before commit() */ }
/// @endcode
///
/// How a commit stays safe (shadow paging): blocks that the committed state
/// uses are never overwritten. New file chains and every directory node on
/// the path from a changed entry to the root go to blocks that no committed
/// state uses (free blocks, or new blocks at the end of the file). Once they
/// are on the disk, the header at DatHeader::kOffset, which names the root,
/// the file's length and the free blocks, is written and flushed: that write
/// is the commit. A crash, a full disk or an I/O error before it leaves the
/// old archive, whole; after it, the new one.
#pragma once

#include <kestrune/export.hpp>

#include <kestrune/compat.hpp>
#include <kestrune_dat/database.hpp>
#include <kestrune_dat/error.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kestrune_dat {

/// A system call that changes the archive, as a commit makes them
/// (EditorOptions::fault_injection).
enum class EditorCall : std::uint8_t {
    Write,     ///< A positioned write: blocks, links or the header.
    Sync,      ///< A flush of the file's data to the disk.
    Truncate,  ///< Cutting the file back to the length the header records.
};

/// The largest block size that editing and compaction write with. Archives
/// use blocks of 256 or 1024 bytes; a header claiming more (up to 4 GiB) would
/// make a 3-byte change cost a gigabyte, so it is refused before any write.
inline constexpr std::uint32_t kMaxBlockSize = std::uint32_t{1} << 20;

/// How DatEditor::open() and DatEditor::create() behave.
struct KESTRUNE_API EditorOptions {
    /// When another editor holds the archive: wait for it to finish instead
    /// of failing with "archive is being changed by another process".
    bool wait_for_writer = false;
    /// For tests of failures: called before each system call a commit makes
    /// that changes the file. A non-zero return is an errno value: the call
    /// is not made and fails with that error instead, exactly as if the
    /// system had refused it. Empty by default.
    std::function<int(EditorCall call)> fault_injection;
    /// Keep the used-block cache: a small file in the user's private cache
    /// folder (${XDG_CACHE_HOME:-~/.cache}/kestrune, mode 0700) that lets
    /// open() skip following every chain. It is checked against the header
    /// and the file's device, inode, length and change times, and ignored
    /// when anything differs or it does not parse; editing works the same
    /// without it (false: no cache is read or written).
    bool space_cache = true;
};

/// How DatEditor::put() stores a file.
struct KESTRUNE_API PutOptions {
    bool compress = false;          ///< Store compressed (compress_lrs()) and set bit 0 of bit_flags.
    std::uint32_t extra_flags = 0;  ///< Other bits of bit_flags (bit 0 is ignored).
    std::uint32_t timestamp = 0;    ///< The entry's timestamp, as given.
    std::uint32_t version = 0;      ///< The entry's version, as given.
};

/// How an archive's blocks are used (check_archive_space()). A block is a
/// slot of DatHeader::block_size bytes on the archive's grid: slots start at
/// the first multiple of the block size at or after byte 400, one after the
/// other.
struct KESTRUNE_API SpaceReport {
    std::uint32_t block_size = 0;     ///< Bytes per block.
    std::uint64_t file_length = 0;    ///< The file's real length.
    bool file_size_matches = false;   ///< Whether the header's file_size equals file_length.
    std::uint64_t used_blocks = 0;    ///< Slots some chain of the directory or of a file reads.
    std::uint64_t free_blocks = 0;    ///< Blocks of the free list (0 when it is malformed).
    std::uint64_t leaked_blocks = 0;  ///< Slots inside the file that are neither used nor free.
    /// Empty when the free list is well formed: free_count blocks linked from
    /// free_head, the last one free_tail, each a slot of the grid inside the
    /// file, none twice and none in use. Otherwise what is wrong with it.
    std::string free_list_problem;
    /// Slots read by more than one chain (or twice by one), ascending;
    /// entries that name the same first block share one chain.
    std::vector<std::uint32_t> used_twice;
    /// Chain blocks that are not slots of the grid, or run past the end of
    /// the file, ascending.
    std::vector<std::uint32_t> off_grid;
    /// The first (at most 100) slots that are neither used nor free, ascending.
    std::vector<std::uint32_t> leaked;

    /// No block used twice, none off the grid, a well-formed free list and a
    /// file at least file_size long, every block of the archive before
    /// file_size. Bytes past file_size are what a commit that did not
    /// complete left (file_size_matches is false then); leaked blocks waste
    /// space. Neither is a fault.
    bool sound() const noexcept { return free_list_problem.empty() && used_twice.empty() && off_grid.empty(); }
};

/// Reads the archive at @p path as DatDatabase::open() does and reports how
/// its blocks are used: the chains of every directory node and of every file
/// the directory names (entries that name the same first block share one
/// chain; an entry of size 0 counts the slot it names when that is a slot
/// inside the file that no chain uses), the free list, and what is left.
///
/// Reads one link word per block; memory follows the runs of consecutive
/// blocks the chains and the free list really have.
/// @return the report, or DatDatabase::open()'s error, or get_file()'s error
///   for a file whose chain cannot be read.
[[nodiscard]] KESTRUNE_API kestrune::expected<SpaceReport, DatError> check_archive_space(
    const std::filesystem::path& path);

/// Holds off block reuse for as long as it lives, as every open DatDatabase
/// does by itself (see DatEditor): for a reader that reads the archive some
/// other way, or must hold reuse off before it opens. A shared lock: any number of readers may
/// hold one, and it never stops an editor from committing.
class KESTRUNE_API DatReaderLock {
public:
    /// Takes the lock on the archive at @p path; take it before opening the
    /// DatDatabase it protects.
    /// @return the lock, or PathError when the file cannot be opened, or Io.
    [[nodiscard]] static kestrune::expected<DatReaderLock, DatError> acquire(const std::filesystem::path& path);

    /// Takes over @p other's lock.
    DatReaderLock(DatReaderLock&& other) noexcept;
    /// Releases this lock and takes over @p other's.
    DatReaderLock& operator=(DatReaderLock&& other) noexcept;
    DatReaderLock(const DatReaderLock&) = delete;             ///< One lock, one owner.
    DatReaderLock& operator=(const DatReaderLock&) = delete;  ///< One lock, one owner.
    /// Releases the lock.
    ~DatReaderLock();

private:
    explicit DatReaderLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

/// Changes an archive in place, in transactions.
///
/// put() and remove() stage changes in memory (the staged files' stored
/// bytes are kept until the commit); commit() makes all of them durable at
/// once. Destroying the editor without commit() changes nothing: the file
/// stays byte for byte as it was. After commit() the archive is a valid
/// archive that DatDatabase::open() reads with exactly the new contents.
///
/// **One writer at a time.** An editor holds an advisory lock on the archive
/// from open() until it is destroyed; a second editor, in this process or
/// another, fails with Other "archive is being changed by another process"
/// (or waits, EditorOptions::wait_for_writer).
///
/// **Readers.** A commit never overwrites blocks that the state it replaces
/// uses; it frees them. Blocks freed by a commit are handed out again only by
/// an editor opened later, never by the session that freed them. Every open
/// DatDatabase holds the shared reader lock (as a DatReaderLock does), and an
/// editor opened while any reader lock is held reuses no free block in its
/// whole session (it appends to the file instead). So a DatDatabase opened
/// before any number of commits keeps returning correct bytes.
///
/// **Space.** Blocks that a commit stops using join the archive's free list
/// (DatHeader::free_head, free_tail, free_count) and are reused by later
/// sessions, first free first; new blocks are appended to the file only when
/// no reusable free block is left. So a session leaves the file at most as
/// long as the larger of its length at open() and the first block's offset
/// plus block_size × (the blocks in use or leaked at open() + the blocks its
/// commits write). Replacing one file of k blocks a thousand times, one
/// session each, keeps the file within k + d blocks (d: the directory blocks
/// on the file's path) of what is in use; a thousand commits in one session
/// append up to a thousand times that, which the next sessions reuse.
///
/// **Directory.** Kept as a B-tree sorted by identifier, every leaf at the
/// same depth, at most 61 entries and 62 branches a node: a change rewrites
/// the nodes on its path to the root (O(log n)). An archive whose directory
/// is not such a tree (unsorted, unbalanced, shared nodes, duplicate
/// identifiers) gets a new one in its first commit; one whose blocks are not
/// laid out on the grid or are shared between different chains gets every
/// chain copied once into new blocks in its first commit (entries that named
/// one chain share its copy), the old blocks left unused (leaked). Entries
/// that name the same first block share one chain, freed with the last of
/// them.
///
/// **Free list.** Never trusted blindly: one that is malformed (a block off
/// the grid or outside the file, a cycle, a wrong count or tail, a block in
/// use) is treated as empty, and its blocks stay unused.
///
/// **Failures.** Errors are values. A commit that fails before its header
/// write leaves the old archive, cut back to the length it had; the editor
/// then refuses further calls (Other
/// "the archive editor stopped after a failed commit"): destroy it and open
/// the archive again to carry on. A file longer than its header's file_size
/// holds the blocks of a commit that did not complete; the next commit
/// reuses and cuts them.
///
/// What it costs: open() reads the directory and, the first time, one link
/// word per block of every chain, to know which blocks are in use; it keeps
/// what it learnt in the used-block cache (EditorOptions::space_cache), so
/// that later opens read the directory only. Memory follows runs of
/// consecutive blocks, not blocks. A commit writes the staged files, the
/// changed directory paths and a few link words, then the header, with two
/// flushes, and rewrites the cache.
///
/// Movable, not copyable; one thread at a time.
class KESTRUNE_API DatEditor {
public:
    /// Opens the archive at @p path for changing.
    ///
    /// The archive is first read as DatDatabase::open() reads it, and every
    /// file's chain is followed: an archive the reader refuses cannot be
    /// edited and fails with the reader's error, before anything is written.
    /// @return the editor, or:
    ///   - DatDatabase::open()'s errors, and get_file()'s for a file whose
    ///     chain cannot be read;
    ///   - PathError when the file cannot be opened for writing;
    ///   - Other "archive is being changed by another process" when another
    ///     editor holds it, "block size must be larger than 4", or "block
    ///     size N is larger than the editor allows (1048576 bytes)" (above
    ///     kMaxBlockSize), before anything is written.
    [[nodiscard]] static kestrune::expected<DatEditor, DatError> open(const std::filesystem::path& path,
                                                                      EditorOptions options = {});

    /// Creates a new, empty archive at @p path with blocks of @p block_size
    /// bytes and opens it for changing. @p header gives the other header
    /// fields (default_header() when absent); block_size, file_size,
    /// root_offset and the free-block fields are the editor's.
    ///
    /// The file appears whole or not at all, and never replaces one already
    /// at @p path.
    /// @return the editor, or:
    ///   - PathError when something is already at @p path (EEXIST) or the
    ///     file cannot be created;
    ///   - Other "block size must be larger than 4", or "block size N is
    ///     larger than the editor allows (1048576 bytes)";
    ///   - open()'s errors.
    [[nodiscard]] static kestrune::expected<DatEditor, DatError> create(const std::filesystem::path& path,
                                                                        std::uint32_t block_size,
                                                                        std::optional<DatHeader> header = std::nullopt,
                                                                        EditorOptions options = {});

    /// Takes over @p other's archive, lock and staged changes.
    DatEditor(DatEditor&& other) noexcept;
    /// Drops this editor's staged changes and lock, and takes over @p other's.
    DatEditor& operator=(DatEditor&& other) noexcept;
    DatEditor(const DatEditor&) = delete;             ///< An editor owns its lock.
    DatEditor& operator=(const DatEditor&) = delete;  ///< An editor owns its lock.
    /// Drops staged changes (the file is left as the last commit made it) and
    /// releases the lock.
    ~DatEditor();

    /// Stages @p bytes as the file @p id, new or replacing the file of that
    /// identifier. Compression happens here.
    /// @return nothing, or Other when the file is 4 GiB or more, or when the
    ///   editor stopped after a failed commit.
    [[nodiscard]] kestrune::expected<void, DatError> put(std::uint32_t id, std::span<const std::uint8_t> bytes,
                                                         const PutOptions& options = {});

    /// Stages the removal of the file @p id.
    /// @return whether there was such a file (staged or committed), or Other
    ///   when the editor stopped after a failed commit.
    [[nodiscard]] kestrune::expected<bool, DatError> remove(std::uint32_t id);

    /// The entry of @p id as the next commit will have it: staged changes
    /// included, the offset 0 for a staged file. nullopt when there is none.
    [[nodiscard]] std::optional<DatFileEntry> find(std::uint32_t id) const;

    /// Files in the archive as the next commit will have it.
    [[nodiscard]] std::uint64_t file_count() const noexcept;

    /// Whether put() or remove() changed something since the last commit.
    [[nodiscard]] bool has_changes() const noexcept;

    /// Makes every staged change durable at once (see the class comment for
    /// the order of writes). With nothing staged, writes nothing.
    /// @return nothing, or:
    ///   - Io when a write, a flush or the truncation fails: the archive is
    ///     in its old state, or in its new one when only the flush after the
    ///     header write failed; the editor stops;
    ///   - Other "archive exceeds 4 GiB" (nothing committed; the editor
    ///     stops), or when the editor stopped earlier.
    [[nodiscard]] kestrune::expected<void, DatError> commit();

    /// The header as the last commit (or open()) left it.
    [[nodiscard]] const DatHeader& header() const noexcept;

private:
    struct State;
    explicit DatEditor(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace kestrune_dat
