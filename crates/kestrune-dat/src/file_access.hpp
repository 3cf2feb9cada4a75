// Every call the library makes to the operating system, behind one small
// interface: opening and reading the archive, the location lookup's stat,
// the writer's temporary file and the editor's writes, syncs and locks. A port to another system replaces this
// file and file_access.cpp and nothing else. The read of a run of blocks
// (read_vectored_at) is inline: one system call, nothing around it.
//
// The positioned reads also serve archives held in memory (ReadSource), with
// the same results a file of those bytes gives, so the gathering code above
// them needs no second path.
#pragma once

#include <binread/io_error.hpp>
#include <kestrune/compat.hpp>

#include <sys/types.h>
#include <sys/uio.h>
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace kestrune_dat::detail {

// An open file as the system knows it: a descriptor.
using NativeFile = int;
inline constexpr NativeFile kNoFile = -1;

// Opens for positioned reads. Non-blocking, so that a FIFO at the path cannot
// stall opening; regular files ignore the flag.
kestrune::expected<NativeFile, binread::IoError> open_for_reading(const std::filesystem::path& path);

// Closes the file; kNoFile is left alone.
void close_file(NativeFile file) noexcept;

// The file's length as the system reports it now (0 when it reports none).
kestrune::expected<std::uint64_t, binread::IoError> file_length(NativeFile file);

// A read-only shared mapping of the file's first length bytes, or an empty
// span when the system will not map it (or length is 0). Reading a mapped
// page the file no longer holds raises SIGBUS: only for callers who accept it.
std::span<const std::uint8_t> map_for_reading(NativeFile file, std::uint64_t length) noexcept;
// Unmaps what map_for_reading returned; an empty span is left alone.
void unmap(std::span<const std::uint8_t> mapping) noexcept;

// Where positioned reads come from: an open file, or, when file is kNoFile,
// bytes in memory that the caller keeps alive. Memory reads copy and end
// where the bytes end, exactly as a file of them would; each read tests
// in_memory() once, so the file path keeps its one system call.
struct ReadSource {
    NativeFile file = kNoFile;
    std::span<const std::uint8_t> memory;
    bool in_memory() const noexcept { return file == kNoFile; }
    // The bytes from offset to the end of memory; empty at or past it.
    std::span<const std::uint8_t> memory_from(std::uint64_t offset) const noexcept {
        if (offset >= memory.size()) return {};
        return memory.subspan(static_cast<std::size_t>(offset));
    }
};

// Fills buf from absolute offset, continuing short and interrupted reads; the
// end of the source is an error.
kestrune::expected<void, binread::IoError> read_exact_at(ReadSource source, std::span<std::uint8_t> buf,
                                                         std::uint64_t offset);

// Whether a reader can be put at `position`, as a seek would answer: a pipe or
// socket refuses (ESPIPE), as does a position beyond the largest file offset.
// Memory always can.
kestrune::expected<void, binread::IoError> check_position(ReadSource source, std::uint64_t position);

// Fills buf from absolute offset as far as the source goes: the bytes read,
// fewer than buf's size only at its end.
kestrune::expected<std::size_t, binread::IoError> read_up_to_at(ReadSource source, std::span<std::uint8_t> buf,
                                                                std::uint64_t offset);

// One buffer of a vectored read: the system's own type, so a read hands the
// caller's array straight to the call.
using ReadSlice = ::iovec;
inline ReadSlice read_slice(std::uint8_t* data, std::size_t size) noexcept { return {data, size}; }
inline std::size_t slice_size(const ReadSlice& slice) noexcept { return slice.iov_len; }

// Fills the slices in order from absolute offset with one call, retrying it
// when interrupted. The bytes read, which may stop anywhere; 0 at the end of
// the source and when the call fails, where a plain read says why.
inline std::size_t read_vectored_at(ReadSource source, const ReadSlice* slices, std::size_t count,
                                    std::uint64_t offset) noexcept {
    if (source.in_memory()) {
        std::span<const std::uint8_t> rest = source.memory_from(offset);
        std::size_t got = 0;
        for (std::size_t i = 0; i < count && !rest.empty(); ++i) {
            const std::size_t n = std::min(slices[i].iov_len, rest.size());
            if (n != 0) std::memcpy(slices[i].iov_base, rest.data(), n);
            rest = rest.subspan(n);
            got += n;
        }
        return got;
    }
    ssize_t got;
    do {
        got = ::preadv(source.file, slices, static_cast<int>(count), static_cast<off_t>(offset));
    } while (got < 0 && errno == EINTR);
    return got > 0 ? static_cast<std::size_t>(got) : 0;
}

// Whether something is at path, following symbolic links; any failure counts
// as nothing there.
bool path_exists(const std::filesystem::path& path) noexcept;

// Why write_file_atomically() failed.
struct WriteFailure {
    bool creating = false;  // the temporary file could not be created
    binread::IoError error;
};

// Replaces what is at path with bytes: they go to a new temporary file beside
// it (so the rename stays within one file system, created like any new file:
// mode 0666 less the umask), reach the disk, and only then is the file
// renamed over path. A failure removes the temporary file and leaves path
// untouched.
kestrune::expected<void, WriteFailure> write_file_atomically(const std::filesystem::path& path,
                                                             std::span<const std::uint8_t> bytes);

// --- The editor's calls. ---

// Opens an existing file for reading and writing (never creating it).
kestrune::expected<NativeFile, binread::IoError> open_for_writing(const std::filesystem::path& path);

// Writes all of bytes at absolute offset, continuing short and interrupted
// writes.
kestrune::expected<void, binread::IoError> write_all_at(NativeFile file, std::span<const std::uint8_t> bytes,
                                                        std::uint64_t offset);

// Writes the pieces one after another from absolute offset, as few calls as
// the system allows (a vectored write), continuing short and interrupted
// writes.
kestrune::expected<void, binread::IoError> write_all_at(NativeFile file,
                                                        std::span<const std::span<const std::uint8_t>> pieces,
                                                        std::uint64_t offset);

// Flushes the file's data (and the metadata needed to read it back, its
// length) to the disk.
kestrune::expected<void, binread::IoError> sync_data(NativeFile file);

// Cuts or extends the file to length bytes.
kestrune::expected<void, binread::IoError> set_length(NativeFile file, std::uint64_t length);

// Advisory locks on single bytes of the file, held by the open file (not the
// process), so two opens in one process exclude each other and closing
// another descriptor of the file releases nothing. Bytes past the end of the
// file may be locked.
enum class LockKind : std::uint8_t { Shared, Exclusive };
// The editor holds byte 0 exclusively; every reader holds byte 1 shared.
inline constexpr std::uint64_t kWriterLockByte = 0;
inline constexpr std::uint64_t kReaderLockByte = 1;
// Whether a lock failed because the file system keeps no such locks.
bool locks_unsupported(const binread::IoError& error) noexcept;
// Takes the lock; false (not an error) when another open holds a conflicting
// one and wait is false.
kestrune::expected<bool, binread::IoError> lock_byte(NativeFile file, std::uint64_t byte, LockKind kind, bool wait);
// Whether another open holds a lock on byte that would conflict with kind.
kestrune::expected<bool, binread::IoError> byte_locked_by_other(NativeFile file, std::uint64_t byte, LockKind kind);

// Whether file is still what path names (same device and inode): a file
// renamed over path after it was opened is not.
kestrune::expected<bool, binread::IoError> same_file(NativeFile file, const std::filesystem::path& path);

// Creates path holding bytes, refusing to replace anything there: the bytes
// go to a temporary file beside it, reach the disk, and are then moved to
// path only if nothing is there (EEXIST otherwise). A failure removes the
// temporary file.
kestrune::expected<void, WriteFailure> create_file_atomically(const std::filesystem::path& path,
                                                              std::span<const std::uint8_t> bytes);

// --- Compaction's calls: replacing a whole archive. ---

// What compaction keeps of a file it replaces, and how it tells files apart.
struct FileStatus {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t links = 0;
    std::uint32_t mode = 0;  // permission bits, set-id and sticky bits included
    std::uint32_t owner = 0;
    std::uint32_t group = 0;
    bool regular = false;
    bool same_file(const FileStatus& other) const noexcept { return device == other.device && inode == other.inode; }
};
// The status of what path names, following symbolic links; nullopt when
// nothing is there (a link to nothing included).
kestrune::expected<std::optional<FileStatus>, binread::IoError> status_at(const std::filesystem::path& path);
kestrune::expected<FileStatus, binread::IoError> status_of(NativeFile file);

// A new file in folder for writing that has no name yet, so that a process
// killed before link_unnamed() leaves nothing behind; nullopt when the file
// system cannot make one (create_beside() is the fallback then).
kestrune::expected<std::optional<NativeFile>, binread::IoError> create_unnamed(const std::filesystem::path& folder);
// Gives create_unnamed()'s file the name path; EEXIST when something is there.
kestrune::expected<void, binread::IoError> link_unnamed(NativeFile file, const std::filesystem::path& path);
// A new, empty file for writing named ".NAME.TAG-XXXXXX" beside target; its
// name goes to name.
kestrune::expected<NativeFile, binread::IoError> create_beside(const std::filesystem::path& target,
                                                               std::string_view tag, std::filesystem::path& name);
// Links create_unnamed()'s file to a fresh ".NAME.TAG-XXXXXX" beside target;
// its name goes to name.
kestrune::expected<void, binread::IoError> link_beside(NativeFile file, const std::filesystem::path& target,
                                                       std::string_view tag, std::filesystem::path& name);
// Removes the files named ".NAME.TAG-*" beside target: what a killed run
// left. Failures are ignored.
void remove_leftovers(const std::filesystem::path& target, std::string_view tag) noexcept;

// Moves from over to, atomically replacing what is at to.
kestrune::expected<void, binread::IoError> rename_file(const std::filesystem::path& from,
                                                       const std::filesystem::path& to);
// Removes the name; failures are ignored.
void remove_name(const std::filesystem::path& path) noexcept;
// Flushes the folder itself, so that a name just linked or renamed in it
// survives a power cut.
kestrune::expected<void, binread::IoError> sync_folder(const std::filesystem::path& folder);
// Asks the system to start writing the range to the disk without waiting, so
// that writing overlaps the work that produces the data and a later
// sync_data() has less left to do. Failures are ignored: sync_data() decides.
void start_writeback(NativeFile file, std::uint64_t offset, std::uint64_t length) noexcept;
// Gives the file this owner and group, then these permission bits (in that
// order: changing the owner clears set-id bits).
kestrune::expected<void, binread::IoError> set_owner_and_mode(NativeFile file, std::uint32_t owner, std::uint32_t group,
                                                              std::uint32_t mode);
// What identifies a file's content as the system last changed it: the
// editor's used-block cache is valid only while all of it is unchanged.
struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t length = 0;
    std::int64_t mtime_sec = 0;
    std::int64_t mtime_nsec = 0;
    std::int64_t ctime_sec = 0;
    std::int64_t ctime_nsec = 0;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};
kestrune::expected<FileStamp, binread::IoError> file_stamp(NativeFile file);

// The user's private cache folder for kestrune (${XDG_CACHE_HOME:-~/.cache}/
// kestrune, made with mode 0700), or an empty path when there is none.
std::filesystem::path private_cache_folder();

// Reads the whole file at path when it is a regular file of at most limit
// bytes; an empty result otherwise (missing, larger, unreadable).
std::vector<std::uint8_t> read_small_file(const std::filesystem::path& path, std::uint64_t limit);

// Replaces path with bytes through path + ".tmp" and a rename, without
// flushing: for caches, whose readers check what they read, never for data.
// A killed run leaves at most that one ".tmp" file, which the next run
// replaces.
kestrune::expected<void, binread::IoError> replace_cache_file(const std::filesystem::path& path,
                                                              std::span<const std::uint8_t> bytes);

}  // namespace kestrune_dat::detail
