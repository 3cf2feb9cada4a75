// Byte readers: a sequential source with a position that can be moved.
#pragma once

#include <kestrune/export.hpp>

#include <binread/io_error.hpp>
#include <kestrune/compat.hpp>

#include <cstddef>
#include <cstdint>
#include <span>

namespace binread {

class KESTRUNE_API Reader {
public:
    virtual ~Reader() = default;
    // Reads up to buf.size() bytes at the current position and advances past
    // them; 0 means the end of input (or an empty buf).
    virtual kestrune::expected<std::size_t, IoError> read_some(std::span<std::uint8_t> buf) = 0;
    // Moves to an absolute position; moving past the end is allowed, the next
    // read then finds the end.
    virtual kestrune::expected<std::uint64_t, IoError> seek(std::uint64_t position) = 0;
    virtual kestrune::expected<std::uint64_t, IoError> stream_position() = 0;
};

// Reads from a byte span the caller keeps alive.
class KESTRUNE_API SliceReader final : public Reader {
public:
    explicit SliceReader(std::span<const std::uint8_t> bytes) noexcept : bytes_(bytes) {}

    [[nodiscard]] kestrune::expected<std::size_t, IoError> read_some(std::span<std::uint8_t> buf) override;
    [[nodiscard]] kestrune::expected<std::uint64_t, IoError> seek(std::uint64_t position) override;
    [[nodiscard]] kestrune::expected<std::uint64_t, IoError> stream_position() override { return pos_; }

    std::uint64_t position() const noexcept { return pos_; }
    std::size_t remaining() const noexcept;

private:
    std::span<const std::uint8_t> bytes_;
    std::uint64_t pos_ = 0;
};

// Reads from an open file descriptor at its file position. Does not own the
// descriptor. Interrupted reads are repeated.
class KESTRUNE_API FileReader final : public Reader {
public:
    explicit FileReader(int fd) noexcept : fd_(fd) {}

    [[nodiscard]] kestrune::expected<std::size_t, IoError> read_some(std::span<std::uint8_t> buf) override;
    [[nodiscard]] kestrune::expected<std::uint64_t, IoError> seek(std::uint64_t position) override;
    [[nodiscard]] kestrune::expected<std::uint64_t, IoError> stream_position() override;

private:
    int fd_;
};

}  // namespace binread
