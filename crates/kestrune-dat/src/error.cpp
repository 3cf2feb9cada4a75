#include <kestrune_dat/error.hpp>

#include <kestrune/text.hpp>
#include <text_encoding/text.hpp>

#include <kestrune/hex_id.hpp>

namespace kestrune_dat {

using kestrune::hex8;

namespace {

// A path as text with its control characters escaped, so that a terminal
// shows them rather than obeying them; a backslash is a path's own character
// and stays single. No UTF-8 sequence holds the byte of a backslash.
std::string path_for_terminal(const std::filesystem::path& path) {
    const std::string text = text_encoding::utf8_lossy(path.native());
    const std::string_view rest(text);
    std::string out;
    for (std::size_t start = 0;;) {
        const std::size_t backslash = rest.find('\\', start);
        out += kestrune::escape_for_terminal(rest.substr(start, backslash - start));
        if (backslash == std::string_view::npos) return out;
        out += '\\';
        start = backslash + 1;
    }
}

}  // namespace

std::string_view kind_name(DatError::Kind kind) noexcept {
    using K = DatError::Kind;
    switch (kind) {
        case K::Io: return "Io";
        case K::BinRead: return "BinRead";
        case K::NotFound: return "NotFound";
        case K::DuplicateId: return "DuplicateId";
        case K::DuplicateNamespacedId: return "DuplicateNamespacedId";
        case K::InvalidMagic: return "InvalidMagic";
        case K::UnsupportedVersion: return "UnsupportedVersion";
        case K::InvalidNamespace: return "InvalidNamespace";
        case K::Corruption: return "Corruption";
        case K::DecompressionFailed: return "DecompressionFailed";
        case K::PathError: return "PathError";
        case K::Other: return "Other";
    }
    // Each case above returns, so this is reached only by a value without a case, which then reads
    // the same as Other.
    return "Other";
}

std::string DatError::display() const {
    using K = Kind;
    switch (kind_) {
        case K::Io: return "IO error: " + io_error()->display();
        case K::BinRead: return "Binary read error: " + bin_read_error()->display();
        case K::NotFound: return "File ID " + hex8(*number()) + " not found in provider";
        case K::DuplicateId: return "Duplicate File ID " + hex8(*number()) + " detected";
        case K::DuplicateNamespacedId:
            return "Duplicate namespaced file " + namespaced_id()->namespace_ + ":" + hex8(namespaced_id()->file_id) +
                   " detected";
        case K::InvalidMagic: return "Invalid magic for format: " + *text();
        case K::UnsupportedVersion: return "Unsupported version: " + std::to_string(*number());
        case K::InvalidNamespace: return "Invalid namespace: " + *text();
        case K::Corruption: return "Corruption detected: " + *text();
        case K::DecompressionFailed: return "Failed to recover compressed file " + hex8(*number());
        case K::PathError:
            return "Failed to open file at " + path_for_terminal(path_failure()->path) + ": " +
                   path_failure()->source.display();
        case K::Other: return "Other error: " + *text();
    }
    return {};
}

std::string DatError::message() const {
    using K = Kind;
    using kestrune::escape_for_terminal;
    using kestrune::hex_id;
    switch (kind_) {
        case K::Io: return "IO error: " + escape_for_terminal(io_error()->display());
        // The nested error's own message() is taken as it comes, with no further escaping, whereas
        // the Io text above is escaped here.
        case K::BinRead: return "Binary read error: " + bin_read_error()->message();
        case K::NotFound: return "File ID " + hex_id(*number()) + " not found in provider";
        case K::DuplicateId: return "Duplicate File ID " + hex_id(*number()) + " detected";
        case K::DuplicateNamespacedId:
            return "Duplicate namespaced file " + escape_for_terminal(namespaced_id()->namespace_) + ":" +
                   hex_id(namespaced_id()->file_id) + " detected";
        case K::DecompressionFailed: return "Failed to recover compressed file " + hex_id(*number());
        case K::PathError:
            // The path and the system's text, each escaped once.
            return "Failed to open file at " +
                   escape_for_terminal(text_encoding::utf8_lossy(path_failure()->path.native())) + ": " +
                   escape_for_terminal(path_failure()->source.display());
        // These kinds leave the switch and share display()'s sentence, escaped as a whole below.
        // PathError must not join them: display() already escapes its path, and a second pass
        // would work on escaped text.
        case K::UnsupportedVersion:
        case K::InvalidMagic:
        case K::InvalidNamespace:
        case K::Corruption:
        case K::Other: break;
    }
    // The texts are the callers' own, and may hold anything.
    return escape_for_terminal(display());
}

std::string DatError::diagnostic() const {
    using K = Kind;
    const std::string name(kind_name(kind_));
    switch (kind_) {
        case K::Io: return name + "(" + io_error()->diagnostic() + ")";
        case K::BinRead: return name + "(" + bin_read_error()->display() + ")";
        case K::NotFound:
        case K::DuplicateId:
        case K::UnsupportedVersion:
        // Numbers are decimal in this form, file IDs included: a NotFound for file 255 gives
        // "NotFound(255)".
        case K::DecompressionFailed: return name + "(" + std::to_string(*number()) + ")";
        case K::InvalidMagic:
        case K::InvalidNamespace:
        case K::Corruption:
        case K::Other: return name + "(" + kestrune::quote_debug(*text()) + ")";
        case K::DuplicateNamespacedId:
            return name + " { namespace: " + kestrune::quote_debug(namespaced_id()->namespace_) +
                   ", file_id: " + std::to_string(namespaced_id()->file_id) + " }";
        case K::PathError:
            // The native path goes to quote_debug directly, without the utf8_lossy step that the
            // other two methods apply first.
            return name + " { path: " + kestrune::quote_debug(path_failure()->path.native()) +
                   ", source: " + path_failure()->source.diagnostic() + " }";
    }
    return {};
}

}  // namespace kestrune_dat
