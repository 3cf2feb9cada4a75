/*
 * Takes the writer and reader locks that editors and readers of one archive use to keep out of
 * each other's way. A lock belongs to an open file, so the path can come to name another file
 * before the lock is held; the writer's side checks for that and starts again. A reader lock lasts
 * as long as its DatReaderLock object.
 */
#include "locks.hpp"

#include <kestrune_dat/database.hpp>
#include <kestrune_dat/editor.hpp>

#include <utility>

namespace kestrune_dat {

namespace edit {

namespace {

DatError busy_error() { return DatError::other("archive is being changed by another process"); }

}  // namespace

kestrune::expected<detail::NativeFile, DatError> lock_for_writing(const std::filesystem::path& path, bool wait) {
    detail::NativeFile fd = detail::kNoFile;
    // Closes whatever file is held at that point, so no error path leaves a descriptor or its lock
    // behind.
    auto fail = [&](DatError error) -> kestrune::expected<detail::NativeFile, DatError> {
        detail::close_file(fd);
        return kestrune::unexpected(std::move(error));
    };
    for (int attempt = 0;; ++attempt) {
        auto file = detail::open_for_writing(path);
        if (!file) {
            // The reader's error when it has one (a directory, a damaged
            // archive); otherwise why writing is refused.
            if (auto db = DatDatabase::open(path); !db) return fail(std::move(db).error());
            return fail(DatError::path_error(path, std::move(file).error()));
        }
        // The file of the last attempt, no longer the one at the path, is closed before the new
        // one is locked.
        detail::close_file(fd);
        fd = *file;
        auto locked = detail::lock_byte(fd, detail::kWriterLockByte, detail::LockKind::Exclusive, wait);
        if (!locked) return fail(DatError(std::move(locked).error()));
        if (!*locked) return fail(busy_error());
        // Checked only once the lock is held: a check before it could be outdated by a rename
        // during the wait.
        auto same = detail::same_file(fd, path);
        if (!same) return fail(DatError(std::move(same).error()));
        if (*same) return fd;
        // Attempts count from 0, so the eleventh file replaced under the lock ends in the busy
        // error instead of an endless loop.
        if (attempt == 10) return fail(busy_error());
    }
}

kestrune::expected<bool, DatError> readers_present(detail::NativeFile file) {
    // Asks about an exclusive lock because a shared one would not conflict with the shared locks
    // of readers.
    auto readers = detail::byte_locked_by_other(file, detail::kReaderLockByte, detail::LockKind::Exclusive);
    if (!readers) return kestrune::unexpected(DatError(std::move(readers).error()));
    return *readers;
}

}  // namespace edit

kestrune::expected<DatReaderLock, DatError> DatReaderLock::acquire(const std::filesystem::path& path) {
    auto file = detail::open_for_reading(path);
    if (!file) return kestrune::unexpected(DatError::path_error(path, std::move(file).error()));
    // Owns the file before locking it, so a failed lock closes it on return.
    DatReaderLock lock(*file);
    auto locked = detail::lock_byte(*file, detail::kReaderLockByte, detail::LockKind::Shared, true);
    if (!locked) return kestrune::unexpected(DatError(std::move(locked).error()));
    return lock;
}

// The source is left with -1, so its destructor does not close the file that moved here.
DatReaderLock::DatReaderLock(DatReaderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

DatReaderLock& DatReaderLock::operator=(DatReaderLock&& other) noexcept {
    if (this != &other) {
        detail::close_file(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

DatReaderLock::~DatReaderLock() { detail::close_file(fd_); }

}  // namespace kestrune_dat
