/*
 * Moves report text to its destination and returns failures as values. ReportStream collects an
 * event's text in memory, and flush() passes it to a Sink in one call. FdSink loops until the
 * descriptor has taken every byte, while StreamSink goes through a standard stream.
 */
#include "io.hpp"

#include "formatter.hpp"

#include <unistd.h>
#include <cerrno>

namespace check_runner::detail {

kestrune::expected<void, IoError> FdSink::write(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return kestrune::unexpected(IoError::from_os(errno));
        }
        // Without this exit, a write that makes no progress would loop forever.
        if (n == 0) return kestrune::unexpected(IoError::from_os(EIO));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

kestrune::expected<void, IoError> StreamSink::write(std::string_view bytes) {
    if (!os_) return kestrune::unexpected(IoError::from_os(EIO));
    os_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Flushing here lets the next test see errors that buffering would otherwise delay.
    os_.flush();
    if (!os_) return kestrune::unexpected(IoError::from_os(EIO));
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
    // Cleared even after a failed write, so the next event does not send this text again.
    buffer_.clear();
    return result;
}

}  // namespace check_runner::detail
