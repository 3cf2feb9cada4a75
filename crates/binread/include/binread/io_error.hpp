// The I/O error of byte readers and archive reads.
//
// Display text: an operating-system error renders as its description followed
// by " (os error N)"; the end-of-input errors render as their message
// ("failed to fill whole buffer", "not enough bytes in reader").
//
// Diagnostic form (stable, structural):
//   Os { code: 2, kind: NotFound, message: "No such file or directory" }
//   Error { kind: UnexpectedEof, message: "failed to fill whole buffer" }   (fixed messages)
//   Custom { kind: UnexpectedEof, error: "not enough bytes in reader" }     (free-form messages)
#pragma once

#include <kestrune/export.hpp>

#include <text_encoding/text.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace binread {

enum class IoErrorKind : std::uint8_t {
    NotFound,
    PermissionDenied,
    AlreadyExists,
    NotADirectory,
    IsADirectory,
    InvalidInput,
    InvalidFilename,
    Interrupted,
    UnexpectedEof,
    OutOfMemory,
    NotSeekable,
    FilesystemLoop,
    Unsupported,
    Other,
    Uncategorized,
};

KESTRUNE_API std::string_view io_error_kind_name(IoErrorKind kind);

// Shared with the other renderers of error texts.
using text_encoding::quote_debug;
using text_encoding::utf8_lossy;
using text_encoding::utf8_valid;

class KESTRUNE_API IoError {
public:
    // An operating-system error by errno value.
    static IoError from_os(int code);
    // The current errno.
    static IoError last_os_error();
    // A fixed-size read that ran out of input.
    static IoError fill_buffer_eof();
    // A counted byte-field read that ran out of input.
    static IoError not_enough_bytes();
    // A free-form error of the given kind.
    static IoError custom(IoErrorKind kind, std::string message);

    IoErrorKind kind() const noexcept { return kind_; }
    std::optional<int> raw_os_error() const noexcept;

    std::string display() const;
    std::string diagnostic() const;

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

}  // namespace binread
