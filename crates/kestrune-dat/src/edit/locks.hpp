// The editor's locks: one writer at a time holds byte 0 of the archive
// exclusively; every reader (an open DatDatabase, a DatReaderLock) holds
// byte 1 shared, and an editor that finds it held reuses no free block.
#pragma once

#include <kestrune_dat/error.hpp>

#include "../file_access.hpp"

#include <filesystem>

namespace kestrune_dat::edit {

// Opens the archive for writing and takes the writer lock, on the file the
// path names when the lock is taken (another process may rename a new
// archive over it meanwhile). Other "archive is being changed by another
// process" when another editor holds it and wait is false.
kestrune::expected<detail::NativeFile, DatError> lock_for_writing(const std::filesystem::path& path, bool wait);

// Whether any reader holds the archive open.
kestrune::expected<bool, DatError> readers_present(detail::NativeFile file);

}  // namespace kestrune_dat::edit
