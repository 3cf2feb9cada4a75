// The POSIX side of file_access.hpp: every system call of the library, each
// retried when a signal interrupts it.

#include "file_access.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace kestrune_dat::detail {

namespace {

using binread::IoError;

// Repeats a call for as long as it fails with EINTR and returns its last result. Any other failure
// leaves errno as the call set it, so the caller must read errno before making another call. The
// call must return a negative value on failure and be harmless to repeat.
int retry_eintr(auto call) {
    int rc;
    do {
        rc = call();
    } while (rc < 0 && errno == EINTR);
    return rc;
}

// Six characters another writer in the same folder is unlikely to pick;
// O_EXCL settles a clash.
std::string unique_suffix() {
    // These are 62 characters, so six of them give 62^6, about 56.8 billion, different suffixes.
    static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static std::atomic<std::uint64_t> calls{0};
    std::uint64_t x = 0;
    // GRND_NONBLOCK makes the call fail instead of waiting while the system's random pool is not
    // ready; the clock mixed with the process ID then stands in. That is enough here, because a
    // suffix has to be uncommon, not secret.
    if (::getrandom(&x, sizeof x, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof x)) {
        x = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
            (static_cast<std::uint64_t>(::getpid()) << 40);
    }
    // The counter separates calls that start from the same clock value in one process. The
    // multiplication and the sum wrap modulo 2^64, which is well defined for unsigned values.
    x += calls.fetch_add(1) * 0x9E3779B97F4A7C15ull;
    std::string out(6, '\0');
    for (char& c : out) {
        // sizeof counts the terminating NUL, hence the minus one. The loop writes x in base 62,
        // lowest digit first: x = 63 gives "b", then x = 1 gives "b", then zeros give "a", so the
        // result is "bbaaaa".
        c = kChars[x % (sizeof kChars - 1)];
        x /= sizeof kChars - 1;
    }
    return out;
}

}  // namespace

// O_NONBLOCK keeps the open from waiting for a writer when the path names a FIFO; it does not
// change how a regular file is read. The caller owns the descriptor and gives it back through
// close_file().
kestrune::expected<NativeFile, IoError> open_for_reading(const std::filesystem::path& path) {
    const int fd = retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); });
    if (fd < 0) return kestrune::unexpected(IoError::last_os_error());
    return fd;
}

// The result of close() is dropped, so a caller that must know its writes reached the disk has to
// call sync_data() first.
void close_file(NativeFile file) noexcept {
    if (file != kNoFile) ::close(file);
}

// An empty span stands for a zero length, which mmap refuses, as well as for a failed mapping, so
// callers need another way to read. The mapping stays valid after the file is closed and ends only
// with unmap(). The length must not exceed the file's: touching a page wholly past its end raises
// SIGBUS.
std::span<const std::uint8_t> map_for_reading(NativeFile file, std::uint64_t length) noexcept {
    if (length == 0 || length > std::numeric_limits<std::size_t>::max()) return {};
    void* at = ::mmap(nullptr, static_cast<std::size_t>(length), PROT_READ, MAP_SHARED, file, 0);
    if (at == MAP_FAILED) return {};
    return {static_cast<const std::uint8_t*>(at), static_cast<std::size_t>(length)};
}

// Takes the whole span that map_for_reading() returned, since its start and size decide which
// pages are released. An empty span is ignored.
void unmap(std::span<const std::uint8_t> mapping) noexcept {
    if (!mapping.empty()) ::munmap(const_cast<std::uint8_t*>(mapping.data()), mapping.size());
}

kestrune::expected<std::uint64_t, IoError> file_length(NativeFile file) {
    struct stat st {};
    if (::fstat(file, &st) != 0) return kestrune::unexpected(IoError::last_os_error());
    return st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// Asks the system whether it accepts a position, without reading there; a position past the end of
// a regular file is accepted. The file offset moves as a side effect, which read_up_to_at() and
// write_all_at() do not notice because they pass their own offsets.
kestrune::expected<void, IoError> check_position(ReadSource source, std::uint64_t position) {
    if (source.in_memory()) return {};
    // off_t is signed, so a larger value would turn negative in the cast below.
    if (position > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
        return kestrune::unexpected(IoError::from_os(EINVAL));
    if (::lseek(source.file, static_cast<off_t>(position), SEEK_SET) < 0)
        return kestrune::unexpected(IoError::last_os_error());
    return {};
}

// Fills the whole buffer or fails: 10 bytes asked for at offset 95 of a 100-byte input yield 5 and
// end in fill_buffer_eof(). The buffer may then be partly overwritten.
kestrune::expected<void, IoError> read_exact_at(ReadSource source, std::span<std::uint8_t> buf, std::uint64_t offset) {
    // A short read is the end of the input (or of the buffer), never a retry.
    const auto got = read_up_to_at(source, buf, offset);
    if (!got) return kestrune::unexpected(got.error());
    if (*got < buf.size()) return kestrune::unexpected(IoError::fill_buffer_eof());
    return {};
}

// Returns how many bytes were read, which is less than the buffer's size only when the input ends
// first, and 0 at or past the end. pread may deliver less than asked before the end, so the loop
// goes on until the buffer is full or a read returns 0.
kestrune::expected<std::size_t, IoError> read_up_to_at(ReadSource source, std::span<std::uint8_t> buf,
                                                       std::uint64_t offset) {
    if (source.in_memory()) {
        const std::span<const std::uint8_t> rest = source.memory_from(offset);
        const std::size_t n = std::min(buf.size(), rest.size());
        // memcpy must not be given null pointers even for zero bytes, and an empty span may hold
        // one.
        if (n != 0) std::memcpy(buf.data(), rest.data(), n);
        return n;
    }
    const NativeFile file = source.file;
    std::size_t got = 0;
    while (got < buf.size()) {
        const ssize_t n = ::pread(file, buf.data() + got, buf.size() - got, static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return kestrune::unexpected(IoError::last_os_error());
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

// stat follows symbolic links, so a link to a missing target counts as absent. Other failures,
// such as a folder that may not be searched, also give false.
bool path_exists(const std::filesystem::path& path) noexcept {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

namespace {

// Writes bytes to a new temporary file beside path and flushes it; the
// temporary file's name, or why it failed (nothing left behind).
kestrune::expected<std::filesystem::path, WriteFailure> write_temporary(const std::filesystem::path& path,
                                                                        std::span<const std::uint8_t> bytes) {
    std::filesystem::path temp;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        temp = path;
        // The temporary file shares the folder of the final name, because rename() and link()
        // cannot cross file systems.
        temp.replace_filename("." + path.filename().native() + "." + unique_suffix());
        fd = retry_eintr([&] { return ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666); });
        // Only a name that is already taken is worth another attempt; any other error would come
        // back with every suffix.
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return kestrune::unexpected(WriteFailure{true, IoError::last_os_error()});

    // Holds the first error only. Later steps do not overwrite it, and the file is closed whatever
    // happened. Empty input skips the loop and still gives a flushed, empty file.
    int failed = 0;
    for (std::size_t done = 0; done < bytes.size() && failed == 0;) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0)
            done += static_cast<std::size_t>(n);
        else if (n == 0)
            failed = EIO;  // no progress: never spin on it
        else if (errno != EINTR)
            failed = errno;
    }
    // The data is on disk before the name points at it.
    if (failed == 0 && retry_eintr([&] { return ::fsync(fd); }) != 0) failed = errno;
    // Some file systems report a failed write only when the file is closed.
    if (::close(fd) != 0 && failed == 0) failed = errno;
    if (failed != 0) {
        ::unlink(temp.c_str());
        return kestrune::unexpected(WriteFailure{false, IoError::from_os(failed)});
    }
    return temp;
}

}  // namespace

// Readers of the path see either the old contents or all of the new ones, because rename() swaps
// the name in one step and the data is flushed before it.
kestrune::expected<void, WriteFailure> write_file_atomically(const std::filesystem::path& path,
                                                             std::span<const std::uint8_t> bytes) {
    auto temp = write_temporary(path, bytes);
    if (!temp) return kestrune::unexpected(std::move(temp).error());
    if (::rename(temp->c_str(), path.c_str()) != 0) {
        // Saved first, since unlink() may change errno.
        const int failed = errno;
        ::unlink(temp->c_str());
        return kestrune::unexpected(WriteFailure{false, IoError::from_os(failed)});
    }
    // The new name is durable only once its folder is.
    if (auto synced = sync_folder(path.parent_path()); !synced) {
        // The new file is already in place at this point; the error says only that its name may
        // not survive a crash.
        return kestrune::unexpected(WriteFailure{false, std::move(synced).error()});
    }
    return {};
}

// Unlike write_file_atomically(), this never replaces a file: link() fails with EEXIST when the
// name is taken, so of several creators racing for one name a single one succeeds.
kestrune::expected<void, WriteFailure> create_file_atomically(const std::filesystem::path& path,
                                                              std::span<const std::uint8_t> bytes) {
    auto temp = write_temporary(path, bytes);
    if (!temp) return kestrune::unexpected(std::move(temp).error());
    // link() moves nothing over an existing name; the temporary name goes after.
    if (::link(temp->c_str(), path.c_str()) != 0) {
        const int failed = errno;
        ::unlink(temp->c_str());
        return kestrune::unexpected(WriteFailure{failed == EEXIST, IoError::from_os(failed)});
    }
    ::unlink(temp->c_str());
    if (auto synced = sync_folder(path.parent_path()); !synced) {
        // As after a rename, the file exists under its final name even though an error is
        // returned.
        return kestrune::unexpected(WriteFailure{false, std::move(synced).error()});
    }
    return {};
}

// Neither creates nor truncates: a missing file is an error, and existing contents stay as they
// are.
kestrune::expected<NativeFile, IoError> open_for_writing(const std::filesystem::path& path) {
    const int fd = retry_eintr([&] { return ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK); });
    if (fd < 0) return kestrune::unexpected(IoError::last_os_error());
    return fd;
}

// Goes on after short writes until every byte is out. A failure midway leaves the earlier bytes in
// the file, so this is not atomic.
kestrune::expected<void, IoError> write_all_at(NativeFile file, std::span<const std::uint8_t> bytes,
                                               std::uint64_t offset) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(file, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return kestrune::unexpected(IoError::last_os_error());
        }
        if (n == 0) return kestrune::unexpected(IoError::from_os(EIO));  // no progress: never spin on it
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// Writes the pieces one after another from offset, as if joined, with few system calls. Take
// pieces of 4, 0 and 6 bytes and a first call that writes 5: the step below passes the first two
// pieces and sets skip to 1, so the next call writes the last 5 bytes at offset + 5.
kestrune::expected<void, IoError> write_all_at(NativeFile file, std::span<const std::span<const std::uint8_t>> pieces,
                                               std::uint64_t offset) {
    constexpr std::size_t kMaxSlices = 1024;  // IOV_MAX on Linux
    std::vector<::iovec> slices;
    slices.reserve(std::min(pieces.size(), kMaxSlices));
    std::size_t next = 0;  // the first piece not yet in slices
    std::size_t skip = 0;  // bytes of that piece already written
    while (next < pieces.size()) {
        slices.clear();
        std::size_t total = 0;
        for (std::size_t k = next; k < pieces.size() && slices.size() < kMaxSlices; ++k) {
            const std::size_t from = k == next ? skip : 0;
            // Empty pieces take up no slot among the limited slices.
            if (pieces[k].size() == from) continue;
            slices.push_back({const_cast<std::uint8_t*>(pieces[k].data() + from), pieces[k].size() - from});
            total += pieces[k].size() - from;
        }
        // Only empty pieces are left. Calling pwritev with nothing to write would return 0 and be
        // mistaken for a lack of progress.
        if (total == 0) break;
        ssize_t n;
        do {
            n = ::pwritev(file, slices.data(), static_cast<int>(slices.size()), static_cast<off_t>(offset));
        } while (n < 0 && errno == EINTR);
        if (n < 0) return kestrune::unexpected(IoError::last_os_error());
        if (n == 0) return kestrune::unexpected(IoError::from_os(EIO));  // no progress: never spin on it
        // offset, next and skip must advance by the same number of bytes, or the next round would
        // put data in the wrong place.
        offset += static_cast<std::uint64_t>(n);
        // Step past what was written.
        auto left = static_cast<std::size_t>(n);
        while (left > 0) {
            const std::size_t rest = pieces[next].size() - skip;
            if (left < rest) {
                skip += left;
                left = 0;
            } else {
                left -= rest;
                ++next;
                skip = 0;
            }
        }
    }
    return {};
}

// fdatasync flushes the contents and the metadata needed to read them back, such as a changed
// length, but may leave timestamps for later.
kestrune::expected<void, IoError> sync_data(NativeFile file) {
    if (retry_eintr([&] { return ::fdatasync(file); }) != 0) return kestrune::unexpected(IoError::last_os_error());
    return {};
}

// Shortening discards the bytes past the new end; lengthening adds bytes that read as zero.
kestrune::expected<void, IoError> set_length(NativeFile file, std::uint64_t length) {
    if (retry_eintr([&] { return ::ftruncate(file, static_cast<off_t>(length)); }) != 0) {
        return kestrune::unexpected(IoError::last_os_error());
    }
    return {};
}

namespace {

// The zeroed structure matters: open file description locks require l_pid to be 0. A length of 1
// limits the lock to one byte, whereas 0 would reach to the end of the file.
struct flock byte_lock(std::uint64_t byte, LockKind kind) {
    struct flock fl {};
    fl.l_type = kind == LockKind::Shared ? F_RDLCK : F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(byte);
    fl.l_len = 1;
    return fl;
}

}  // namespace

// Returns true once the lock is held, and false only when wait is off and another holder is in the
// way. These locks belong to the open file description, not the process, so two separate opens in
// one process exclude each other, while duplicated descriptors share a lock. A shared lock needs a
// descriptor open for reading, an exclusive one a descriptor open for writing.
kestrune::expected<bool, IoError> lock_byte(NativeFile file, std::uint64_t byte, LockKind kind, bool wait) {
    struct flock fl = byte_lock(byte, kind);
    if (retry_eintr([&] { return ::fcntl(file, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl); }) == 0) return true;
    if (!wait && (errno == EAGAIN || errno == EACCES)) return false;
    return kestrune::unexpected(IoError::last_os_error());
}

bool locks_unsupported(const IoError& error) noexcept {
    const std::optional<int> code = error.raw_os_error();
    return code && (*code == ENOLCK || *code == EINVAL || *code == ENOTSUP || *code == EOPNOTSUPP);
}

// Tests for a conflict without taking the lock. A Shared probe meets only exclusive locks, while
// the other kind meets both sorts, and locks held through this same open file description do not
// count. The answer can be out of date as soon as it is returned.
kestrune::expected<bool, IoError> byte_locked_by_other(NativeFile file, std::uint64_t byte, LockKind kind) {
    struct flock fl = byte_lock(byte, kind);
    if (retry_eintr([&] { return ::fcntl(file, F_OFD_GETLK, &fl); }) != 0) {
        return kestrune::unexpected(IoError::last_os_error());
    }
    // The kernel overwrites fl: F_UNLCK means the lock could have been placed, and anything else
    // describes a lock that blocks it.
    return fl.l_type != F_UNLCK;
}

// Compares device and inode, so it tells whether path still leads to the open file after a
// possible rename over it. A path that cannot be examined, for whatever reason, counts as a
// different file.
kestrune::expected<bool, IoError> same_file(NativeFile file, const std::filesystem::path& path) {
    struct stat held {};
    struct stat named {};
    if (::fstat(file, &held) != 0) return kestrune::unexpected(IoError::last_os_error());
    if (::stat(path.c_str(), &named) != 0) return false;
    return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// --- Compaction's calls. ---

namespace {

FileStatus status_from(const struct stat& st) {
    FileStatus s;
    s.device = static_cast<std::uint64_t>(st.st_dev);
    s.inode = static_cast<std::uint64_t>(st.st_ino);
    s.links = static_cast<std::uint64_t>(st.st_nlink);
    // Keeps the permission bits with setuid, setgid and sticky, and drops the file type: 0100644
    // becomes 0644.
    s.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
    s.owner = static_cast<std::uint32_t>(st.st_uid);
    s.group = static_cast<std::uint32_t>(st.st_gid);
    s.regular = S_ISREG(st.st_mode);
    return s;
}

// For target "data/a.dat" and tag "x" this gives ".a.dat.x-". create_beside() and link_beside()
// build names from it and remove_leftovers() finds them by it, so all three depend on the same
// form.
std::string beside_prefix(const std::filesystem::path& target, std::string_view tag) {
    return "." + target.filename().native() + "." + std::string(tag) + "-";
}

}  // namespace

// Only ENOENT becomes an empty optional; other failures stay errors, so a caller does not take an
// unreadable path for a missing file.
kestrune::expected<std::optional<FileStatus>, IoError> status_at(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::optional<FileStatus>();
        return kestrune::unexpected(IoError::last_os_error());
    }
    return std::optional<FileStatus>(status_from(st));
}

kestrune::expected<FileStatus, IoError> status_of(NativeFile file) {
    struct stat st {};
    if (::fstat(file, &st) != 0) return kestrune::unexpected(IoError::last_os_error());
    return status_from(st);
}

// An empty optional means unnamed files are unsupported here, which leaves room for a named file
// from create_beside() instead. The file disappears when its last descriptor is closed unless
// link_unnamed() has given it a name.
kestrune::expected<std::optional<NativeFile>, IoError> create_unnamed(const std::filesystem::path& folder) {
    const int fd = retry_eintr([&] { return ::open(folder.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0666); });
    if (fd >= 0) return std::optional<NativeFile>(fd);
    // Kernels and file systems without unnamed files answer with one of these.
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return std::optional<NativeFile>();
    return kestrune::unexpected(IoError::last_os_error());
}

kestrune::expected<void, IoError> link_unnamed(NativeFile file, const std::filesystem::path& path) {
    // Through /proc, which needs no privilege; AT_EMPTY_PATH where /proc is missing.
    const std::string self = "/proc/self/fd/" + std::to_string(file);
    // The /proc entry is a symbolic link, so AT_SYMLINK_FOLLOW is needed to link the file behind
    // it. An existing path is not replaced; the call fails with EEXIST.
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return {};
    // ENOENT may also mean that the folder of the new name is missing, so the second way is tried
    // only when the /proc entry itself is absent.
    if (errno != ENOENT || path_exists(self)) return kestrune::unexpected(IoError::last_os_error());
    if (::linkat(file, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) return {};
    return kestrune::unexpected(IoError::last_os_error());
}

// On success the caller owns both the descriptor and the file now standing under name. On failure
// name merely holds the last one tried.
kestrune::expected<NativeFile, IoError> create_beside(const std::filesystem::path& target, std::string_view tag,
                                                      std::filesystem::path& name) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = target;
        name.replace_filename(beside_prefix(target, tag) + unique_suffix());
        const int fd = retry_eintr([&] { return ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666); });
        if (fd >= 0) return fd;
        if (errno != EEXIST) break;
    }
    return kestrune::unexpected(IoError::last_os_error());
}

kestrune::expected<void, IoError> link_beside(NativeFile file, const std::filesystem::path& target,
                                              std::string_view tag, std::filesystem::path& name) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = target;
        name.replace_filename(beside_prefix(target, tag) + unique_suffix());
        auto linked = link_unnamed(file, name);
        // Success and every error but a taken name end the loop; a clash draws a new suffix.
        if (linked || linked.error().raw_os_error() != EEXIST) return linked;
    }
    return kestrune::unexpected(IoError::from_os(EEXIST));
}

// Removes files that create_beside() or link_beside() left next to target under this tag. A file
// that another writer is still using matches as well, so the caller must rule that out first.
// Errors are ignored, and a folder that cannot be listed ends the search quietly.
void remove_leftovers(const std::filesystem::path& target, std::string_view tag) noexcept {
    const std::string prefix = beside_prefix(target, tag);
    std::filesystem::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().native();
        // The 6 is the length of unique_suffix() and must change with it. With the prefix
        // ".a.dat.x-", the name ".a.dat.x-Ab3dE9" has 9 + 6 characters and goes, while
        // ".a.dat.x-old" stays.
        if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0) {
            ::unlink(it->path().c_str());
        }
    }
}

// Replaces an existing file at the new name. The change is sure to survive a crash only after
// sync_folder() on the folder.
kestrune::expected<void, IoError> rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return kestrune::unexpected(IoError::last_os_error());
    return {};
}

void remove_name(const std::filesystem::path& path) noexcept { ::unlink(path.c_str()); }

kestrune::expected<void, IoError> sync_folder(const std::filesystem::path& folder) {
    // parent_path() of a bare file name is empty and cannot be opened, so it stands for the
    // current folder.
    const std::filesystem::path at = folder.empty() ? std::filesystem::path(".") : folder;
    const int fd = retry_eintr([&] { return ::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0) return kestrune::unexpected(IoError::last_os_error());
    int failed = retry_eintr([&] { return ::fsync(fd); }) != 0 ? errno : 0;
    // Some file systems cannot flush a folder; the rename is as durable as they make it.
    if (failed == EINVAL || failed == EROFS) failed = 0;
    ::close(fd);
    if (failed != 0) return kestrune::unexpected(IoError::from_os(failed));
    return {};
}

// Starts writing changed pages out without waiting for them to finish, which leaves less for a
// later flush. It promises no durability, so sync_data() is still needed. A length of 0 reaches to
// the end of the file.
void start_writeback(NativeFile file, std::uint64_t offset, std::uint64_t length) noexcept {
    ::sync_file_range(file, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
}

kestrune::expected<void, IoError> set_owner_and_mode(NativeFile file, std::uint32_t owner, std::uint32_t group,
                                                     std::uint32_t mode) {
    struct stat st {};
    if (::fstat(file, &st) != 0) return kestrune::unexpected(IoError::last_os_error());
    // The owner is set before the mode because a change of owner can clear the setuid and setgid
    // bits. When owner and group already match, fchown is skipped, so no right to change them is
    // needed.
    if ((st.st_uid != owner || st.st_gid != group) &&
        ::fchown(file, static_cast<uid_t>(owner), static_cast<gid_t>(group)) != 0) {
        return kestrune::unexpected(IoError::last_os_error());
    }
    if (::fchmod(file, static_cast<mode_t>(mode)) != 0) return kestrune::unexpected(IoError::last_os_error());
    return {};
}

kestrune::expected<FileStamp, IoError> file_stamp(NativeFile file) {
    struct stat st {};
    if (::fstat(file, &st) != 0) return kestrune::unexpected(IoError::last_os_error());
    FileStamp stamp;
    stamp.device = static_cast<std::uint64_t>(st.st_dev);
    stamp.inode = static_cast<std::uint64_t>(st.st_ino);
    stamp.length = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    stamp.mtime_sec = st.st_mtim.tv_sec;
    stamp.mtime_nsec = st.st_mtim.tv_nsec;
    // The change time also moves when the modification time is set back by hand, so the stamp
    // still differs after such an edit.
    stamp.ctime_sec = st.st_ctim.tv_sec;
    stamp.ctime_nsec = st.st_ctim.tv_nsec;
    return stamp;
}

// An empty result means no usable cache folder. XDG_CACHE_HOME counts only as an absolute path;
// otherwise HOME is tried under the same condition.
std::filesystem::path private_cache_folder() {
    std::filesystem::path base;
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] == '/') {
        base = xdg;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        base = std::filesystem::path(home) / ".cache";
    } else {
        return {};
    }
    // Each mkdir below makes a single level, so the parent of base must already exist. Their
    // results are ignored, since the folders usually exist and the check that follows decides.
    std::filesystem::path folder = base / "kestrune";
    ::mkdir(base.c_str(), 0700);
    ::mkdir(folder.c_str(), 0700);
    // Only a folder of this user's that nobody else may write: a cache
    // another user could plant would be trusted.
    struct stat st {};
    // lstat does not follow a symbolic link in the folder's place, so such a link is refused as
    // not being a folder. The mask tests write permission for group and others: 0755 passes, 0775
    // leaves 020 and is refused.
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 022) != 0) {
        return {};
    }
    return folder;
}

// Gives the whole file or nothing. An empty vector covers a missing file, an empty one, one larger
// than limit and a failed read alike. O_NOFOLLOW refuses a symbolic link as the last part of the
// path.
std::vector<std::uint8_t> read_small_file(const std::filesystem::path& path, std::uint64_t limit) {
    const int fd = retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW); });
    if (fd < 0) return {};
    std::vector<std::uint8_t> out;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
        static_cast<std::uint64_t>(st.st_size) <= limit) {
        out.resize(static_cast<std::size_t>(st.st_size));
        auto got = read_up_to_at(ReadSource{fd, {}}, out, 0);
        // A file that shrank after fstat is dropped rather than returned cut short.
        if (!got || *got != out.size()) out.clear();
    }
    ::close(fd);
    return out;
}

// Swaps the contents in by rename, but flushes nothing to disk, unlike write_file_atomically().
// O_TRUNC lets it reuse a temporary file left from an earlier run.
kestrune::expected<void, IoError> replace_cache_file(const std::filesystem::path& path,
                                                     std::span<const std::uint8_t> bytes) {
    std::filesystem::path temp = path;
    temp += ".tmp";
    const int fd =
        retry_eintr([&] { return ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600); });
    if (fd < 0) return kestrune::unexpected(IoError::last_os_error());
    auto written = write_all_at(fd, bytes, 0);
    // An error from close counts only if the write succeeded, so the first failure is the one
    // reported. The rename then happens only when both went well.
    if (::close(fd) != 0 && written) written = kestrune::unexpected(IoError::last_os_error());
    if (written && ::rename(temp.c_str(), path.c_str()) != 0) written = kestrune::unexpected(IoError::last_os_error());
    if (!written) ::unlink(temp.c_str());
    return written;
}

}  // namespace kestrune_dat::detail
