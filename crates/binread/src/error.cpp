/*
 * Builds record-reading errors and renders them three ways: a framed terminal report, one escaped
 * line and a structural form. An error starts as a bare cause, and with_context() appends frames
 * while it travels outwards, so index 0 is the innermost and the renderers walk the frames in that
 * order. A failed rewind is the special case: the earlier error is flattened to text and kept in
 * two renderings, one for the report and one for the single line.
 */
#include <binread/error.hpp>

#include <kestrune/text.hpp>

#include <cstdio>

namespace binread {

namespace {

constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kUnbold = "\x1b[22m";

std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// 16 digits is the longest result for 64 bits, so the buffer has room to spare; 255 gives "ff" and
// 0 gives "0".
std::string hex_lower(std::uint64_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
    return buf;
}

}  // namespace

Error Error::io(IoError error) { return Error(std::move(error)); }

Error Error::guard(std::string message, std::uint64_t position) {
    return Error(GuardFailure{std::move(message), position});
}

// The earlier error survives as text, not as a cause. Its place as the second frame matters:
// message() replaces index 1 with rewound_, so a frame inserted before it would make the wrong one
// disappear.
Error Error::rewind_failed(IoError seek_error, const Error& original) {
    Error e(std::move(seek_error));
    e.frames_.push_back(Frame{"rewinding after a failure", std::nullopt});
    e.frames_.push_back(Frame{original.display(), std::nullopt});
    e.rewound_ = original.message();
    return e;
}

Error Error::with_context(std::string message, const kestrune::source_location& loc) && {
    frames_.push_back(Frame{std::move(message), SourceLoc::from(loc)});
    return std::move(*this);
}

Error Error::with_context(std::string message, std::optional<SourceLoc> loc) && {
    frames_.push_back(Frame{std::move(message), std::move(loc)});
    return std::move(*this);
}

std::string Error::root_display() const {
    if (const auto* io = io_error()) return io->display();
    const auto& g = *guard_failure();
    return g.message + " at 0x" + hex_lower(g.position);
}

std::string Error::display() const {
    if (frames_.empty()) return root_display();

    std::string out =
        "\n \u257a" + repeat("\u2501", 20) + "\u2505 Backtrace \u2505" + repeat("\u2501", 20) + "\u2578\n\n";
    for (std::size_t i = 0; i < frames_.size(); ++i) {
        const Frame& f = frames_[i];
        std::string text;
        if (i == 0) {
            text.append(kBold).append("Error: ").append(root_display()).append(kUnbold);
            // Eleven spaces equal the width of " 0: " plus "Error: ", so the message starts right
            // under the cause text.
            text.append("\n").append(11, ' ');
            text.append(kBold).append(f.message).append(kUnbold);
        } else {
            text = f.message;
        }
        out.append(" ").append(std::to_string(i)).append(": ");
        out.append(kBold).append(text).append(kUnbold).append("\n");
        if (f.location) {
            out.append("     at ").append(f.location->file).append(":");
            out.append(std::to_string(f.location->line)).append("\n");
        }
    }
    out += "\n \u257a" + repeat("\u2501", 53) + "\u2578\n\n";
    return out;
}

std::string Error::message() const {
    std::string line = kestrune::escape_for_terminal(root_display());
    for (std::size_t i = 0; i < frames_.size(); ++i) {
        // Escaping rewound_ a second time would double its backslashes.
        if (i == 1 && !rewound_.empty()) {
            // Already one escaped line: the failed read's own message.
            line += "; " + rewound_;
            continue;
        }
        std::string text = frames_[i].message;
        // Lowers ASCII capitals alone; an empty message or one starting with a UTF-8 lead byte
        // stays as it is.
        if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
        line += "; " + kestrune::escape_for_terminal(text);
    }
    return line;
}

std::string Error::diagnostic() const {
    std::string root;
    if (const auto* io = io_error()) {
        root = "Io(" + io->diagnostic() + ")";
    } else {
        const auto& g = *guard_failure();
        // The position is decimal here but hexadecimal in root_display(): 16 appears as "pos: 16"
        // and as "at 0x10".
        root =
            "AssertFail { pos: " + std::to_string(g.position) + ", message: " + kestrune::quote_debug(g.message) + " }";
    }
    if (frames_.empty()) return root;
    std::string out = "Backtrace { error: " + root + ", frames: [";
    for (std::size_t i = 0; i < frames_.size(); ++i) {
        if (i) out += ", ";
        out += kestrune::quote_debug(frames_[i].message);
        if (frames_[i].location) {
            out += " at " + frames_[i].location->file + ":" + std::to_string(frames_[i].location->line);
        }
    }
    out += "] }";
    return out;
}

}  // namespace binread
