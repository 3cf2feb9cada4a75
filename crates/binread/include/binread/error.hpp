// The record-reading error: an underlying cause (an I/O error or a failed
// guard of a record reader) plus the context frames added while it travelled
// outwards, innermost first.
#pragma once

#include <kestrune/export.hpp>

#include <binread/io_error.hpp>
#include <kestrune/compat.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace binread {

struct KESTRUNE_API SourceLoc {
    std::string file;
    std::uint32_t line = 0;

    static SourceLoc from(const kestrune::source_location& loc) {
        return SourceLoc{loc.file_name(), static_cast<std::uint32_t>(loc.line())};
    }
    friend bool operator==(const SourceLoc&, const SourceLoc&) = default;
};

struct KESTRUNE_API Frame {
    std::string message;
    std::optional<SourceLoc> location;
    friend bool operator==(const Frame&, const Frame&) = default;
};

// A record reader refused the input; renders as "{message} at 0x{position}".
struct KESTRUNE_API GuardFailure {
    std::string message;
    std::uint64_t position = 0;
    friend bool operator==(const GuardFailure&, const GuardFailure&) = default;
};

class KESTRUNE_API Error {
public:
    static Error io(IoError error);
    static Error guard(std::string message, std::uint64_t position);
    // A failed read followed by a failed attempt to restore the position.
    static Error rewind_failed(IoError seek_error, const Error& original);

    // Adds an outer context frame.
    Error with_context(std::string message, const kestrune::source_location& loc) &&;
    Error with_context(std::string message, std::optional<SourceLoc> loc) &&;

    const IoError* io_error() const noexcept { return std::get_if<IoError>(&root_); }
    const GuardFailure* guard_failure() const noexcept { return std::get_if<GuardFailure>(&root_); }
    const std::vector<Frame>& frames() const noexcept { return frames_; }

    // The underlying cause's text, without frames.
    std::string root_display() const;
    // The user-facing text: the cause alone, or the framed report when the
    // error carries context frames.
    std::string display() const;
    // Structural form, e.g. Io(Error { kind: UnexpectedEof, ... }) or
    // Backtrace { error: Io(...), frames: ["While parsing ..." at file:line] }.
    std::string diagnostic() const;

    friend bool operator==(const Error&, const Error&) = default;

private:
    explicit Error(std::variant<IoError, GuardFailure> root) : root_(std::move(root)) {}

    std::variant<IoError, GuardFailure> root_;
    std::vector<Frame> frames_;
};

template <class T>
using Result = kestrune::expected<T, Error>;

}  // namespace binread
