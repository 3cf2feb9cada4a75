/// @file
/// Byte readers: a sequential source with a position that can be moved.
///
/// A reader's position is state: one reader serves one thread at a time.
#pragma once

#include <kestrune/export.hpp>

#include <binread/io_error.hpp>
#include <kestrune/compat.hpp>

#include <cstddef>
#include <cstdint>
#include <span>

/// Reading binary records field by field from a byte source, with errors
/// that say which field of which record failed and where.
namespace binread {

/// A byte source with a position, the input of every read in read.hpp.
/// Implement it to read from something other than memory or a file.
class KESTRUNE_API Reader {
public:
    virtual ~Reader() = default;
    /// Reads up to buf.size() bytes at the current position and advances past
    /// them; 0 means the end of input (or an empty buf).
    virtual kestrune::expected<std::size_t, IoError> read_some(std::span<std::uint8_t> buf) = 0;
    /// Moves to an absolute position; moving past the end is allowed, the next
    /// read then finds the end.
    /// @return the new position.
    virtual kestrune::expected<std::uint64_t, IoError> seek(std::uint64_t position) = 0;
    /// The current position, from the start of the input.
    virtual kestrune::expected<std::uint64_t, IoError> stream_position() = 0;
};

/// Reads from a byte span the caller keeps alive. Never fails.
class KESTRUNE_API SliceReader final : public Reader {
public:
    /// Reads @p bytes from their start; nothing is copied.
    explicit SliceReader(std::span<const std::uint8_t> bytes) noexcept : bytes_(bytes) {}

    /// Copies up to buf.size() bytes.
    [[nodiscard]] kestrune::expected<std::size_t, IoError> read_some(std::span<std::uint8_t> buf) override;
    /// Sets the position; any value is allowed.
    [[nodiscard]] kestrune::expected<std::uint64_t, IoError> seek(std::uint64_t position) override;
    /// The current position.
    [[nodiscard]] kestrune::expected<std::uint64_t, IoError> stream_position() override { return pos_; }

    /// The current position, without the result wrapper.
    std::uint64_t position() const noexcept { return pos_; }
    /// Bytes left to read: 0 at or past the end.
    std::size_t remaining() const noexcept;
    /// The next @p n bytes where they lie, the position moved past them; an
    /// empty span, the position unchanged, when fewer than @p n remain (so
    /// check remaining() first when @p n may be 0).
    std::span<const std::uint8_t> take(std::size_t n) noexcept;

private:
    std::span<const std::uint8_t> bytes_;
    std::uint64_t pos_ = 0;
};

/// Reads from an open file descriptor at its file position. Does not own the
/// descriptor. Interrupted reads are repeated.
///
/// It moves the descriptor's own file position, so nothing else may read
/// through the same descriptor meanwhile.
class KESTRUNE_API FileReader final : public Reader {
public:
    /// Reads through @p fd, which must stay open while the reader is used.
    explicit FileReader(int fd) noexcept : fd_(fd) {}

    /// One read() call, repeated when interrupted.
    [[nodiscard]] kestrune::expected<std::size_t, IoError> read_some(std::span<std::uint8_t> buf) override;
    /// Moves the file position; a position beyond what the system's file
    /// offsets hold fails with InvalidInput (EINVAL).
    [[nodiscard]] kestrune::expected<std::uint64_t, IoError> seek(std::uint64_t position) override;
    /// The descriptor's file position.
    [[nodiscard]] kestrune::expected<std::uint64_t, IoError> stream_position() override;

private:
    int fd_;
};

}  // namespace binread
