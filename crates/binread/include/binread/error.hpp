/// @file
/// The record-reading error: an underlying cause (an I/O error or a failed
/// guard of a record reader) plus the context frames added while it travelled
/// outwards, innermost first.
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

/// Where in the source a context frame was added. It owns a copy of the
/// file name.
struct KESTRUNE_API SourceLoc {
    std::string file;        ///< The source file's name, as the compiler saw it.
    std::uint32_t line = 0;  ///< The line, from 1.

    /// The file and line of @p loc.
    static SourceLoc from(const kestrune::source_location& loc) {
        return SourceLoc{loc.file_name(), static_cast<std::uint32_t>(loc.line())};
    }
    /// Same file and line.
    friend bool operator==(const SourceLoc&, const SourceLoc&) = default;
};

/// One context frame: what was being read when the error passed, and where.
struct KESTRUNE_API Frame {
    std::string message;                ///< For example "While parsing field 'magic' in DatHeader".
    std::optional<SourceLoc> location;  ///< Where the frame was added; none for frames made without one.
    /// Same message and location.
    friend bool operator==(const Frame&, const Frame&) = default;
};

/// A record reader refused the input; renders as "{message} at 0x{position}".
struct KESTRUNE_API GuardFailure {
    std::string message;         ///< Why, for example "LanguageString is little-endian only".
    std::uint64_t position = 0;  ///< The reader position where the refused record begins.
    /// Same message and position.
    friend bool operator==(const GuardFailure&, const GuardFailure&) = default;
};

/// The record-reading error: an I/O error or a guard failure as its cause,
/// and the context frames added on the way out, innermost first. A value
/// type; building one allocates.
class KESTRUNE_API Error {
public:
    /// An error caused by @p error.
    static Error io(IoError error);
    /// A guard failure: @p message about the record at @p position.
    static Error guard(std::string message, std::uint64_t position);
    /// A failed read followed by a failed attempt to restore the position.
    /// The cause is @p seek_error; two frames without a location follow,
    /// "rewinding after a failure" and the display text of @p original.
    static Error rewind_failed(IoError seek_error, const Error& original);

    ///@{
    /// Adds an outer context frame.
    Error with_context(std::string message, const kestrune::source_location& loc) &&;
    Error with_context(std::string message, std::optional<SourceLoc> loc) &&;
    ///@}

    /// The cause when it is an I/O error, else nullptr.
    const IoError* io_error() const noexcept { return std::get_if<IoError>(&root_); }
    /// The cause when it is a guard failure, else nullptr.
    const GuardFailure* guard_failure() const noexcept { return std::get_if<GuardFailure>(&root_); }
    /// The context frames, innermost first; empty for a bare cause.
    const std::vector<Frame>& frames() const noexcept { return frames_; }

    /// The underlying cause's text, without frames.
    std::string root_display() const;
    /// The user-facing text: the cause alone, or the framed report when the
    /// error carries context frames. The framed report spans several lines,
    /// draws a box with line-drawing characters and marks the cause and the
    /// first frame bold with terminal escapes (ESC [1m ... ESC [22m).
    std::string display() const;
    /// The same error on one plain line, for messages and surfaces that are
    /// not a terminal report: the cause, then each frame's message, innermost
    /// first, each after "; " with its first letter lower-cased, for example
    /// "failed to fill whole buffer; while parsing field 'magic' in DatHeader".
    /// No escapes, no source locations; control characters are escaped as
    /// kestrune::escape_for_terminal() does.
    std::string message() const;
    /// Structural form, for example `Io(Error { kind: UnexpectedEof, ... })` or
    /// `Backtrace { error: Io(...), frames: ["While parsing ..." at file:line] }`.
    std::string diagnostic() const;

    /// Same cause and frames.
    friend bool operator==(const Error&, const Error&) = default;

private:
    explicit Error(std::variant<IoError, GuardFailure> root) : root_(std::move(root)) {}

    std::variant<IoError, GuardFailure> root_;
    std::vector<Frame> frames_;
    // rewind_failed(): the failed read's one-line message, shown by message()
    // in place of the framed report its second frame holds.
    std::string rewound_;
};

/// What a read returns: the value read, or the Error that stopped it.
template <class T>
using Result = kestrune::expected<T, Error>;

}  // namespace binread
