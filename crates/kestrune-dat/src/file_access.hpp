// Every call the library makes to the operating system, behind one small
// interface: opening and reading the archive, the location lookup's stat
// and the writer's temporary file. A port to another system replaces this
// file and file_access.cpp and nothing else. The read of a run of blocks
// (read_vectored_at) is inline: one system call, nothing around it.
#pragma once

#include <binread/io_error.hpp>
#include <kestrune/compat.hpp>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <sys/types.h>
#include <sys/uio.h>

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

// Fills buf from absolute offset, continuing short and interrupted reads; the
// end of the file is an error.
kestrune::expected<void, binread::IoError> read_exact_at(NativeFile file, std::span<std::uint8_t> buf,
                                                         std::uint64_t offset);

// Fills buf from absolute offset as far as the file goes: the bytes read,
// fewer than buf's size only at the end of the file.
kestrune::expected<std::size_t, binread::IoError> read_up_to_at(NativeFile file, std::span<std::uint8_t> buf,
                                                                std::uint64_t offset);

// One buffer of a vectored read: the system's own type, so a read hands the
// caller's array straight to the call.
using ReadSlice = ::iovec;
inline ReadSlice read_slice(std::uint8_t* data, std::size_t size) noexcept { return {data, size}; }
inline std::size_t slice_size(const ReadSlice& slice) noexcept { return slice.iov_len; }

// Fills the slices in order from absolute offset with one call, retrying it
// when interrupted. The bytes read, which may stop anywhere; 0 at the end of
// the file and when the call fails, where a plain read says why.
inline std::size_t read_vectored_at(NativeFile file, const ReadSlice* slices, std::size_t count,
                                    std::uint64_t offset) noexcept {
    ssize_t got;
    do {
        got = ::preadv(file, slices, static_cast<int>(count), static_cast<off_t>(offset));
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

}  // namespace kestrune_dat::detail
