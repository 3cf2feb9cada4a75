/// @file
/// The one operating-system error type: byte readers, archive reads and the
/// check runner's report sinks all fail with it.
///
/// Display text: an operating-system error renders as its description followed
/// by " (os error N)"; the end-of-input errors render as their message
/// ("failed to fill whole buffer", "not enough bytes in reader").
///
/// Diagnostic form (stable, structural):
/// @code{.unparsed}
///   Os { code: 2, kind: NotFound, message: "No such file or directory" }
///   Error { kind: UnexpectedEof, message: "failed to fill whole buffer" }   (fixed messages)
///   Custom { kind: UnexpectedEof, error: "not enough bytes in reader" }     (free-form messages)
/// @endcode
#pragma once

#include <kestrune/export.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune {

/// What went wrong, whatever the source. Operating-system errors take the
/// kind of their errno value.
enum class IoErrorKind : std::uint8_t {
    NotFound,            ///< ENOENT: no such file or folder.
    PermissionDenied,    ///< EACCES, EPERM.
    AlreadyExists,       ///< EEXIST.
    NotADirectory,       ///< ENOTDIR: a part of the path is not a folder.
    IsADirectory,        ///< EISDIR.
    InvalidInput,        ///< EINVAL, for example a seek beyond the largest file offset.
    InvalidFilename,     ///< ENAMETOOLONG.
    Interrupted,         ///< EINTR; the readers here repeat such a read rather than report it.
    UnexpectedEof,       ///< The input ended inside a read (the two end-of-input errors).
    OutOfMemory,         ///< ENOMEM.
    NotSeekable,         ///< ESPIPE: a pipe or socket where a position is needed.
    FilesystemLoop,      ///< ELOOP: too many symbolic links.
    Unsupported,         ///< ENOSYS, EOPNOTSUPP.
    Other,               ///< Never from an errno value; for IoError::custom().
    Uncategorized,       ///< Any other errno value.
    BrokenPipe,          ///< EPIPE: the reading end of a pipe is closed.
    StorageFull,         ///< ENOSPC: no space left on the device.
    WouldBlock,          ///< EAGAIN: a non-blocking operation would wait.
    ReadOnlyFilesystem,  ///< EROFS.
    FileTooLarge,        ///< EFBIG.
};

/// The kind's name as written in code, for example "UnexpectedEof"; the
/// diagnostic forms use it.
KESTRUNE_API std::string_view io_error_kind_name(IoErrorKind kind);

/// An I/O error: an operating-system error number, one of the two
/// end-of-input errors, or a free-form message of some kind. A small value
/// type; the file comment shows its two renderings.
class KESTRUNE_API IoError {
public:
    /// An operating-system error by errno value.
    static IoError from_os(int code);
    /// The current errno.
    static IoError last_os_error();
    /// A fixed-size read that ran out of input.
    static IoError fill_buffer_eof();
    /// A counted byte-field read that ran out of input.
    static IoError not_enough_bytes();
    /// A free-form error of the given kind.
    static IoError custom(IoErrorKind kind, std::string message);

    /// What went wrong.
    IoErrorKind kind() const noexcept { return kind_; }
    /// The errno value of an operating-system error; nothing for the others.
    std::optional<int> raw_os_error() const noexcept;

    /// The user-facing text, for example "No such file or directory (os error 2)".
    std::string display() const;
    /// The structural form, for example
    /// `Os { code: 2, kind: NotFound, message: "No such file or directory" }`.
    std::string diagnostic() const;

    /// Same origin, kind, errno value and message.
    friend bool operator==(const IoError&, const IoError&) = default;

private:
    enum class Repr : std::uint8_t { Os, Simple, Custom };
    IoError(Repr repr, IoErrorKind kind, int code, std::string message)
        : repr_(repr), kind_(kind), code_(code), message_(std::move(message)) {}

    Repr repr_;
    IoErrorKind kind_;
    int code_;
    std::string message_;
};

}  // namespace kestrune
