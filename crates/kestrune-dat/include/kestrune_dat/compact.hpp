/// @file
/// Compaction: rewriting an archive without its free and leaked blocks.
///
/// Compacting an archive in place:
/// @code
/// #include <kestrune_dat/compact.hpp>
///
/// auto done = kestrune_dat::compact_archive("portal.dat", "portal.dat");
/// if (!done) {
///     std::fprintf(stderr, "%s\n", done.error().display().c_str());  // portal.dat is as it was
///     return 2;
/// }
/// std::printf("reclaimed %llu bytes\n", static_cast<unsigned long long>(done->reclaimed()));
/// @endcode
///
/// What compaction writes: every file's stored bytes exactly as they are (a
/// compressed payload is never expanded and compressed again), with its flags,
/// timestamp and version, each file one chain of consecutive blocks, then a
/// balanced directory, as build_archive() lays archives out. The header keeps
/// every field but the ones that describe the layout (root_offset, file_size,
/// and an empty free list).
///
/// How it writes (the file is never changed in place): the new archive goes
/// to a file without a name in the destination's folder (or, where the file
/// system has none, to a hidden ".NAME.compact-XXXXXX" beside it, which the
/// next compaction into that destination removes when a run was killed),
/// reaches the disk, gets the destination's mode, owner and group, and is
/// then renamed over the destination, the folder flushed after. A failure or
/// a kill at any point leaves the source and the destination as they were.
///
/// Memory follows the largest file's stored size plus the directory, never
/// the archive's size; reads of the source follow its chains file by file.
#pragma once

#include <kestrune/export.hpp>

#include <kestrune/compat.hpp>
#include <kestrune_dat/database.hpp>
#include <kestrune_dat/error.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>

namespace kestrune_dat {

/// How compact_archive() behaves.
struct KESTRUNE_API CompactionOptions {
    /// When an editor holds the destination (or the archive compacted in
    /// place): wait for it to finish instead of failing with "archive is
    /// being changed by another process".
    bool wait_for_writer = false;
    /// A destination with more than one hard link is refused: the new archive
    /// replaces one name, and the other names would keep the old one. True
    /// replaces the name given and leaves the other links as they are.
    bool break_hard_links = false;
    /// Called after each file is copied, with the files copied so far and
    /// their total. Empty by default.
    std::function<void(std::uint64_t done, std::uint64_t total)> progress;
};

/// What compact_archive() did.
struct KESTRUNE_API CompactionReport {
    std::uint64_t files = 0;       ///< Files copied.
    std::uint64_t old_length = 0;  ///< The source's length in bytes.
    std::uint64_t new_length = 0;  ///< The new archive's length in bytes.
    /// Bytes saved: old_length - new_length, or 0 when the new archive is
    /// not shorter (a source whose files share blocks grows).
    std::uint64_t reclaimed() const noexcept { return old_length > new_length ? old_length - new_length : 0; }
};

/// Writes the archive at @p source, compacted, to @p destination, replacing
/// what is there atomically (see the file's comment). @p destination may be
/// @p source itself (or another name of the same file): the archive is then
/// compacted in place. A symbolic link is followed: the file it names is
/// replaced and the link stays.
///
/// The source is only read (a read-only file can be compacted to another
/// destination), and holds off block reuse while it is read, as every
/// DatDatabase does. Before the destination is replaced, its writer lock (the
/// one DatEditor holds) is taken and held until the new archive is in place;
/// in place, that lock is taken before the archive is read, so that no
/// commit comes between the copy and the rename.
///
/// An existing destination keeps its permission bits, owner and group; a new
/// one is created as any new file (mode 0666 less the umask).
/// @return what it did, or:
///   - DatDatabase::open()'s errors for the source, and read_file_data()'s
///     for a file whose stored bytes cannot be read;
///   - PathError when the destination's folder or file cannot be opened or
///     written;
///   - Other "the source is not an archive (header magic 0xXXXXXXXX)",
///     "block size must be larger than 4", "block size N is larger
///     than the largest supported, 1048576", "archive exceeds 4 GiB",
///     "archive is being changed by another process", "... has N hard
///     links ...", "... is not a regular file", or "out of memory";
///   - Io when a write, a flush or the rename fails.
[[nodiscard]] KESTRUNE_API kestrune::expected<CompactionReport, DatError> compact_archive(
    const std::filesystem::path& source, const std::filesystem::path& destination,
    const CompactionOptions& options = {});

/// Writes the archive @p source reads (opened from memory, say from standard
/// input), compacted, to @p destination, as the form with a source path
/// does. @p destination must not be the file @p source reads: compacting in
/// place needs the form with paths, which locks the archive before reading it.
[[nodiscard]] KESTRUNE_API kestrune::expected<CompactionReport, DatError> compact_archive(
    const DatDatabase& source, const std::filesystem::path& destination, const CompactionOptions& options = {});

}  // namespace kestrune_dat
