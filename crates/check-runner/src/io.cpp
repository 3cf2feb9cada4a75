#include "io.hpp"

#include "formatter.hpp"

#include <text_encoding/decode.hpp>

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace check_runner::detail {
namespace {

std::string_view kind_name(int code) {
    switch (code) {
        case EPIPE: return "BrokenPipe";
        case ENOSPC: return "StorageFull";
        case ENOENT: return "NotFound";
        case EACCES:
        case EPERM: return "PermissionDenied";
        case EINTR: return "Interrupted";
        case EEXIST: return "AlreadyExists";
        case EAGAIN: return "WouldBlock";
        case EISDIR: return "IsADirectory";
        case ENOTDIR: return "NotADirectory";
        case EROFS: return "ReadOnlyFilesystem";
        case EFBIG: return "FileTooLarge";
        case EINVAL: return "InvalidInput";
        case ENOMEM: return "OutOfMemory";
        default: return "Uncategorized";
    }
}

std::string os_message(int code) {
    char buf[256];
    // GNU strerror_r may return a static string instead of filling buf.
    const char* text = strerror_r(code, buf, sizeof buf);
    return text ? std::string(text) : std::string("Unknown error");
}

}  // namespace

std::string IoError::display() const {
    return os_message(code) + " (os error " + std::to_string(code) + ")";
}

std::string IoError::diagnostic() const {
    std::string out = "Os { code: " + std::to_string(code) + ", kind: ";
    out += kind_name(code);
    out += ", message: " + quoted(os_message(code)) + " }";
    return out;
}

kestrune::expected<void, IoError> FdSink::write(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return kestrune::unexpected(IoError{errno});
        }
        if (n == 0) return kestrune::unexpected(IoError{EIO});
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

kestrune::expected<void, IoError> StreamSink::write(std::string_view bytes) {
    if (!os_) return kestrune::unexpected(IoError{EIO});
    os_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    os_.flush();
    if (!os_) return kestrune::unexpected(IoError{EIO});
    return {};
}

void ReportStream::write_coloured(std::string_view text, Colour colour) {
    if (!palette_.enabled) {
        buffer_.append(text);
        return;
    }
    buffer_.append(palette_.foreground[static_cast<int>(colour)]);
    buffer_.append(text);
    buffer_.append(palette_.reset);
}

kestrune::expected<void, IoError> ReportStream::flush() {
    if (buffer_.empty()) return {};
    auto result = sink_.write(buffer_);
    buffer_.clear();
    return result;
}

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
    return text_encoding::decode_without_bom(bytes, text_encoding::Encoding::Utf8);
}

}  // namespace check_runner::detail
