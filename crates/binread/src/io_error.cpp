/*
 * Turns errno codes and fixed messages into I/O errors, and renders them for users and for
 * diagnostics. An error made from an errno keeps the number and looks its description up when
 * rendered, while the other forms carry their message with them. The diagnostic form passes text
 * through quote_debug(), which shares one UTF-8 stepping function with utf8_lossy() and
 * utf8_valid(); the three differ in what they do with an invalid sequence.
 */
#include <binread/io_error.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace binread {

namespace {

// strerror_r comes in two flavours depending on the feature macros.
[[maybe_unused]] std::string from_strerror(int rc, const char* buf) {
    return rc == 0 ? std::string(buf) : std::string("Unknown error");
}
// Serves the flavour that returns a pointer. That pointer may refer to a constant string with the
// caller's buffer left untouched, so the buffer is ignored.
[[maybe_unused]] std::string from_strerror(const char* msg, const char*) {
    return msg ? std::string(msg) : std::string("Unknown error");
}

std::string os_description(int code) {
    char buf[256] = {};
    // Overload resolution on the return type of strerror_r picks the matching helper, so no
    // feature macro has to be tested.
    return from_strerror(strerror_r(code, buf, sizeof buf), buf);
}

// Codes without a case become Uncategorized, yet from_os() keeps the number, so display() still
// shows it. EINTR must stay mapped to Interrupted, the kind on which the read loops retry.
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
        default: return IoErrorKind::Uncategorized;
    }
}

struct Utf8Step {
    bool valid;
    std::size_t length;  // the sequence, or the maximal invalid subpart (at least 1)
};

// Classifies the sequence starting at i, which must be below s.size(). The lead byte sets the
// length and the range allowed for the second byte; later bytes use the plain 80..BF range. On
// failure the length covers the bytes that were still acceptable, so the offending byte is
// examined afresh: E2 82 41 gives {false, 2}, and the next step starts at 41. The length is at
// least 1, which keeps the callers' loops moving.
Utf8Step utf8_step(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return {true, 1};
    std::size_t n;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        n = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        n = 3;
        // Below A0 the value would fit in two bytes, an overlong form.
        if (b0 == 0xE0) lo = 0xA0;
        // Above 9F lie the surrogates U+D800 to U+DFFF, which UTF-8 excludes.
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        n = 4;
        // Below 90 the value would fit in three bytes.
        if (b0 == 0xF0) lo = 0x90;
        // Above 8F the value would exceed U+10FFFF.
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        // Stray continuation bytes, C0 and C1 (overlong leads) and F5 to FF.
        return {false, 1};
    }
    for (std::size_t k = 1; k < n; ++k) {
        // Input cut off mid-sequence: the k bytes seen so far form one invalid part.
        if (i + k >= s.size()) return {false, k};
        const auto b = static_cast<unsigned char>(s[i + k]);
        if (b < lo || b > hi) return {false, k};
        // The narrowed range applies to the second byte alone.
        lo = 0x80;
        hi = 0xBF;
    }
    return {true, n};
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
    }
    // Reached when kind holds a value outside the enumerators, which a cast can produce.
    return "Uncategorized";
}

std::string quote_debug(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    char buf[16];
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            const Utf8Step step = utf8_step(text, i);
            if (step.valid) {
                out.append(text.substr(i, step.length));
            } else {
                for (std::size_t k = 0; k < step.length; ++k) {
                    std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned char>(text[i + k]));
                    out += buf;
                }
            }
            i += step.length;
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
        ++i;
    }
    out.push_back('"');
    return out;
}

// An invalid part yields one U+FFFD however many bytes it spans: E2 82 41 becomes U+FFFD followed
// by "A". A single bad byte grows to three, so the output can outgrow the reserved size.
std::string utf8_lossy(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Step step = utf8_step(text, i);
        if (step.valid) {
            out.append(text.substr(i, step.length));
        } else {
            out.append("\xEF\xBF\xBD");
        }
        i += step.length;
    }
    return out;
}

bool utf8_valid(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Step step = utf8_step(text, i);
        if (!step.valid) return false;
        i += step.length;
    }
    return true;
}

IoError IoError::from_os(int code) {
    return IoError(Repr::Os, kind_of_errno(code), code, {});
}

// Call it directly after the failing system call, since later library calls may overwrite errno.
IoError IoError::last_os_error() { return from_os(errno); }

IoError IoError::fill_buffer_eof() {
    return IoError(Repr::Simple, IoErrorKind::UnexpectedEof, 0, "failed to fill whole buffer");
}

// Same kind as fill_buffer_eof(); the message and the Custom form in diagnostic() tell the two
// apart.
IoError IoError::not_enough_bytes() {
    return IoError(Repr::Custom, IoErrorKind::UnexpectedEof, 0, "not enough bytes in reader");
}

IoError IoError::custom(IoErrorKind kind, std::string message) {
    return IoError(Repr::Custom, kind, 0, std::move(message));
}

// The other forms store code 0 as a filler, so the form is tested rather than the number.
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

std::string IoError::diagnostic() const {
    const std::string kind(io_error_kind_name(kind_));
    switch (repr_) {
        case Repr::Os:
            return "Os { code: " + std::to_string(code_) + ", kind: " + kind +
                   ", message: " + quote_debug(os_description(code_)) + " }";
        case Repr::Simple:
            return "Error { kind: " + kind + ", message: " + quote_debug(message_) + " }";
        case Repr::Custom:
            return "Custom { kind: " + kind + ", error: " + quote_debug(message_) + " }";
    }
    return {};
}

}  // namespace binread
