/*
 * Builds IoError values and renders them as text. Each factory fixes an origin tag, a kind, an
 * errno value and a message; display() and diagnostic() then branch on the tag. Operating-system
 * errors store just their number and look the description up at rendering, while the other errors
 * carry their own message.
 */
#include <kestrune/io_error.hpp>

#include <kestrune/text.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kestrune {

namespace {

// strerror_r comes in two flavours depending on the feature macros.
[[maybe_unused]] std::string from_strerror(int rc, const char* buf) {
    // Chosen when strerror_r returns an int: the text is then in the caller's buffer, and a
    // non-zero result means the buffer is not to be relied on.
    return rc == 0 ? std::string(buf) : std::string("Unknown error");
}
// Chosen when strerror_r returns a pointer, which may refer to a static string instead of the
// buffer, so the buffer is ignored.
[[maybe_unused]] std::string from_strerror(const char* msg, const char*) {
    return msg ? std::string(msg) : std::string("Unknown error");
}

// Overload resolution on the result of strerror_r picks the matching from_strerror, so no feature
// macro is tested here. The local buffer keeps concurrent calls apart.
std::string os_description(int code) {
    char buf[256] = {};
    return from_strerror(strerror_r(code, buf, sizeof buf), buf);
}

// UnexpectedEof and Other have no errno value here; they come from the factories that take no
// code.
IoErrorKind kind_of_errno(int code) {
    switch (code) {
        case ENOENT: return IoErrorKind::NotFound;
        case EACCES:
        case EPERM: return IoErrorKind::PermissionDenied;
        case EEXIST: return IoErrorKind::AlreadyExists;
        case ENOTDIR: return IoErrorKind::NotADirectory;
        case EISDIR: return IoErrorKind::IsADirectory;
        case EINVAL: return IoErrorKind::InvalidInput;
        case ENAMETOOLONG: return IoErrorKind::InvalidFilename;
        case EINTR: return IoErrorKind::Interrupted;
        case ENOMEM: return IoErrorKind::OutOfMemory;
        case ESPIPE: return IoErrorKind::NotSeekable;
        case ELOOP: return IoErrorKind::FilesystemLoop;
        case ENOSYS:
        case EOPNOTSUPP: return IoErrorKind::Unsupported;
        case EPIPE: return IoErrorKind::BrokenPipe;
        case ENOSPC: return IoErrorKind::StorageFull;
        case EAGAIN: return IoErrorKind::WouldBlock;
        case EROFS: return IoErrorKind::ReadOnlyFilesystem;
        case EFBIG: return IoErrorKind::FileTooLarge;
        default: return IoErrorKind::Uncategorized;
    }
}

}  // namespace

std::string_view io_error_kind_name(IoErrorKind kind) {
    switch (kind) {
        case IoErrorKind::NotFound: return "NotFound";
        case IoErrorKind::PermissionDenied: return "PermissionDenied";
        case IoErrorKind::AlreadyExists: return "AlreadyExists";
        case IoErrorKind::NotADirectory: return "NotADirectory";
        case IoErrorKind::IsADirectory: return "IsADirectory";
        case IoErrorKind::InvalidInput: return "InvalidInput";
        case IoErrorKind::InvalidFilename: return "InvalidFilename";
        case IoErrorKind::Interrupted: return "Interrupted";
        case IoErrorKind::UnexpectedEof: return "UnexpectedEof";
        case IoErrorKind::OutOfMemory: return "OutOfMemory";
        case IoErrorKind::NotSeekable: return "NotSeekable";
        case IoErrorKind::FilesystemLoop: return "FilesystemLoop";
        case IoErrorKind::Unsupported: return "Unsupported";
        case IoErrorKind::Other: return "Other";
        case IoErrorKind::Uncategorized: return "Uncategorized";
        case IoErrorKind::BrokenPipe: return "BrokenPipe";
        case IoErrorKind::StorageFull: return "StorageFull";
        case IoErrorKind::WouldBlock: return "WouldBlock";
        case IoErrorKind::ReadOnlyFilesystem: return "ReadOnlyFilesystem";
        case IoErrorKind::FileTooLarge: return "FileTooLarge";
    }
    // Reached for a value outside the enumerators. The switch has no default, so a compiler can
    // warn when a new kind lacks a name.
    return "Uncategorized";
}

// The message stays empty because both renderings derive it from the code.
IoError IoError::from_os(int code) { return IoError(Repr::Os, kind_of_errno(code), code, {}); }

// Call this straight after the failing call, since any library call in between may overwrite
// errno.
IoError IoError::last_os_error() { return from_os(errno); }

IoError IoError::fill_buffer_eof() {
    return IoError(Repr::Simple, IoErrorKind::UnexpectedEof, 0, "failed to fill whole buffer");
}

// Same kind as fill_buffer_eof() but another tag, so the two compare unequal and this one renders
// as "Custom { ... }".
IoError IoError::not_enough_bytes() {
    return IoError(Repr::Custom, IoErrorKind::UnexpectedEof, 0, "not enough bytes in reader");
}

IoError IoError::custom(IoErrorKind kind, std::string message) {
    return IoError(Repr::Custom, kind, 0, std::move(message));
}

// Tests the tag, not the number: the other errors hold 0 as a filler, which must not pass for an
// errno value.
std::optional<int> IoError::raw_os_error() const noexcept {
    if (repr_ == Repr::Os) return code_;
    return std::nullopt;
}

std::string IoError::display() const {
    if (repr_ == Repr::Os) {
        return os_description(code_) + " (os error " + std::to_string(code_) + ")";
    }
    return message_;
}

// Messages go through quote_debug, so a quote or line break inside one cannot break the one-line
// form.
std::string IoError::diagnostic() const {
    const std::string kind(io_error_kind_name(kind_));
    switch (repr_) {
        case Repr::Os:
            return "Os { code: " + std::to_string(code_) + ", kind: " + kind +
                   ", message: " + kestrune::quote_debug(os_description(code_)) + " }";
        case Repr::Simple: return "Error { kind: " + kind + ", message: " + kestrune::quote_debug(message_) + " }";
        case Repr::Custom: return "Custom { kind: " + kind + ", error: " + kestrune::quote_debug(message_) + " }";
    }
    return {};
}

}  // namespace kestrune
