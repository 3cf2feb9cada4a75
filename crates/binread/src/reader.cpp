/*
 * Feeds bytes to the parsers from memory or from a file descriptor. The slice source moves its own
 * cursor, pos_, while the file source keeps no position and relies on the descriptor's kernel
 * offset, so reads and seeks made elsewhere on that descriptor shift it too. Either read may
 * deliver less than the buffer holds, and 0 for a non-empty buffer means the end.
 */
#include <binread/reader.hpp>

#include <sys/types.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace binread {

kestrune::expected<std::size_t, IoError> SliceReader::read_some(std::span<std::uint8_t> buf) {
    const std::size_t n = std::min(buf.size(), remaining());
    if (n != 0) {
        std::memcpy(buf.data(), bytes_.data() + pos_, n);
        pos_ += n;
    }
    return n;
}

kestrune::expected<std::uint64_t, IoError> SliceReader::seek(std::uint64_t position) {
    // Any position is stored, even past the end, where remaining() gives 0 and reads return 0
    // bytes.
    pos_ = position;
    return pos_;
}

std::size_t SliceReader::remaining() const noexcept {
    return pos_ >= bytes_.size() ? 0 : bytes_.size() - static_cast<std::size_t>(pos_);
}

std::span<const std::uint8_t> SliceReader::take(std::size_t n) noexcept {
    if (remaining() < n) return {};
    const auto view = bytes_.subspan(static_cast<std::size_t>(pos_), n);
    pos_ += n;
    return view;
}

kestrune::expected<std::size_t, IoError> FileReader::read_some(std::span<std::uint8_t> buf) {
    for (;;) {
        const ssize_t n = ::read(fd_, buf.data(), buf.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        // A signal that interrupts the read before any data arrives restarts it.
        if (errno != EINTR) return kestrune::unexpected(IoError::last_os_error());
    }
}

kestrune::expected<std::uint64_t, IoError> FileReader::seek(std::uint64_t position) {
    // off_t is signed, so a larger position could turn negative in the cast.
    if (position > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        return kestrune::unexpected(IoError::from_os(EINVAL));
    }
    const off_t r = ::lseek(fd_, static_cast<off_t>(position), SEEK_SET);
    if (r < 0) return kestrune::unexpected(IoError::last_os_error());
    return static_cast<std::uint64_t>(r);
}

kestrune::expected<std::uint64_t, IoError> FileReader::stream_position() {
    const off_t r = ::lseek(fd_, 0, SEEK_CUR);
    if (r < 0) return kestrune::unexpected(IoError::last_os_error());
    return static_cast<std::uint64_t>(r);
}

}  // namespace binread
