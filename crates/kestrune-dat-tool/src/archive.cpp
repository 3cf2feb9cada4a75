/*
 * Turns command-line arguments into opened archives, file identifiers and file types, and reads
 * stored files back with errors worded for a user. Failures travel in two ways: functions taking a
 * CommandIo report a usage error themselves and return nullopt, while most others hand back an
 * error string for the caller to place. Opening checks the archive signature first, then builds a
 * DatDatabase from a path or from bytes drained from standard input. Content reads go through one
 * checked fetch, on which both string record readers build. No state is kept between calls.
 */
#include "archive.hpp"

#include <binread/io_error.hpp>
#include <binread/reader.hpp>
#include <kestrune/parse_uint.hpp>
#include <kestrune/text.hpp>
#include <kestrune_dat/lrs.hpp>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>

namespace kestrune_dat_tool {

using kestrune_dat::DatDatabase;
using kestrune_dat::DatFileEntry;
using kestrune_dat::DatFileType;

// The kind is tested first, so a missing file gets its short wording whatever else the error
// carries. An error with no reader frames falls through to its display text, escaped for the
// terminal.
std::string describe(const kestrune_dat::DatError& e) {
    if (e.kind() == kestrune_dat::DatError::Kind::NotFound) return "no such file in the archive";
    // The framed report spans lines and carries terminal styling; one line
    // holds the cause and then each frame, innermost first.
    if (const binread::Error* b = e.bin_read_error(); b != nullptr && !b->frames().empty()) return b->message();
    return kestrune::escape_for_terminal(e.display());
}

std::optional<std::uint32_t> parse_id(std::string_view text) {
    // The maximum is the largest 32-bit value, so the narrowing cast below cannot lose bits.
    const auto id = kestrune::parse_uint(text, {.max = 0xFFFFFFFF, .hex_prefix = true, .max_hex_digits = 8});
    if (!id) return std::nullopt;
    return static_cast<std::uint32_t>(*id);
}

std::optional<std::uint32_t> resolve_id(const CommandIo& io, const std::string& text) {
    if (auto id = parse_id(text)) return id;
    io.usage_error("invalid identifier '" + kestrune::escape_for_terminal(text) + "': expected " +
                   std::string(kIdForms));
    return std::nullopt;
}

// Reads from the descriptor's current position, not from the start, and leaves it open for the
// caller to close. Exactly limit bytes are accepted; one more gives too_large.
kestrune::expected<std::vector<std::uint8_t>, std::string> read_to_end(int fd, std::uint64_t limit,
                                                                       std::string_view too_large) {
    std::vector<std::uint8_t> bytes;
    // A regular file says how much it holds: one too large is refused before
    // any of it is read.
    if (struct stat st{}; ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        const off_t at = ::lseek(fd, 0, SEEK_CUR);
        // Only the part after the current position counts: a 100-byte file at position 40 has 60
        // left. A failed seek (-1) or a position past the end counts the whole size instead.
        const std::uint64_t left =
            static_cast<std::uint64_t>(st.st_size) - static_cast<std::uint64_t>(at > 0 && at <= st.st_size ? at : 0);
        if (left > limit) return kestrune::unexpected(std::string(too_large));
        // Reserving after the limit test keeps a huge reported size from becoming a huge
        // allocation.
        bytes.reserve(static_cast<std::size_t>(left));
    }
    std::uint8_t chunk[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            // A signal can interrupt a read before any data arrives; that is no failure, so the
            // read is tried again.
            if (errno == EINTR) continue;
            return kestrune::unexpected(binread::IoError::from_os(errno).display());
        }
        if (n == 0) return bytes;
        // Still needed after the size test above, because pipes report no usable size and a
        // regular file can grow while it is read. Testing before the insert keeps the buffer
        // within the limit.
        if (bytes.size() + static_cast<std::size_t>(n) > limit) return kestrune::unexpected(std::string(too_large));
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
}

std::string io_error_text(int code) { return binread::IoError::from_os(code).display(); }

kestrune::expected<std::vector<std::uint8_t>, std::string> read_regular_file(int at_dir, const std::string& name,
                                                                             bool follow_links) {
    // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO, which the type
    // test below then rejects. O_NOFOLLOW concerns only the last component of the name; links in
    // directories before it are still followed.
    const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow_links ? 0 : O_NOFOLLOW);
    const int fd = ::openat(at_dir, name.c_str(), flags);
    if (fd < 0 && errno == ELOOP && !follow_links) return kestrune::unexpected(std::string("a symbolic link"));
    if (fd < 0) return kestrune::unexpected("cannot open: " + io_error_text(errno));
    struct stat st {};
    // The type is taken from the open descriptor rather than the name, so the file tested is the
    // file read even if the name is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return kestrune::unexpected(std::string("not a regular file"));
    }
    auto bytes = read_to_end(fd, kMaxFileBytes, "larger than 4 GiB - 1 bytes, the most a file can hold");
    ::close(fd);
    return bytes;
}

std::string archive_name(const std::string& path) {
    return path == "-" ? std::string("standard input") : kestrune::escape_for_terminal(path);
}

// Gives a message only for a wrong signature. Nullopt therefore does not prove the path is an
// archive: a file that could not be opened or read gives it too.
std::optional<std::string> not_an_archive(const std::string& path) {
    auto checked = kestrune_dat::check_archive_signature(path);
    if (checked || checked.error().kind() != kestrune_dat::DatError::Kind::InvalidMagic) return std::nullopt;
    return *checked.error().text();
}

std::optional<DatDatabase> open_archive(const CommandIo& io, const std::string& path) {
    const bool from_stdin = path == "-";
    const std::string where = from_stdin ? "the archive on standard input" : "archive " + archive_name(path);
    // Reports exactly one usage error and yields nullopt, so callers can return its result
    // directly. The error text is dereferenced only for a wrong signature.
    const auto refuse = [&](const kestrune_dat::DatError& e) {
        if (e.kind() == kestrune_dat::DatError::Kind::InvalidMagic)
            io.usage_error(*e.text());
        else if (const auto* p = e.path_failure())
            io.usage_error("cannot open " + where + ": " + p->source.display());
        else
            io.usage_error("cannot read " + where + ": " + describe(e));
        return std::nullopt;
    };
    std::vector<std::uint8_t> input;
    if (from_stdin) {
        // Tested before reading, since a read from a terminal would sit waiting for typed input.
        if (io.console.in_is_terminal) {
            io.usage_error("standard input is a terminal; pipe an archive into it, or name the archive");
            return std::nullopt;
        }
        auto bytes = read_to_end(STDIN_FILENO, kMaxStdinBytes, kStdinTooLarge);
        if (!bytes) {
            io.usage_error("cannot read " + where + ": " + bytes.error());
            return std::nullopt;
        }
        input = std::move(*bytes);
        // Must run before the buffer is moved into the database below, which leaves input without
        // its contents.
        if (auto problem = kestrune_dat::archive_signature_problem(input, input.size())) {
            io.usage_error("standard input is not an archive: " + *problem);
            return std::nullopt;
        }
    } else if (auto checked = kestrune_dat::check_archive_signature(path); !checked) {
        // Refused before the directory is read: a file that is not an archive
        // would otherwise fail somewhere in it, or read as empty.
        return refuse(checked.error());
    }
    auto db = from_stdin ? DatDatabase::open_memory(std::move(input)) : DatDatabase::open(path);
    if (db) return std::move(*db);
    return refuse(db.error());
}

kestrune::expected<kestrune_dat::Bytes, std::string> fetch_checked(const DatDatabase& db, std::uint32_t id) {
    auto bytes = db.get_file_checked(id);
    if (bytes) return std::move(*bytes);
    // Other failures are described as they are. A decompression failure means the entry was found,
    // which is what lets the lookup below be dereferenced unchecked.
    if (bytes.error().kind() != kestrune_dat::DatError::Kind::DecompressionFailed) {
        return kestrune::unexpected(describe(bytes.error()));
    }
    // How the expansion fell short, from the stored payload read again: only
    // a damaged file pays for this.
    const DatFileEntry& entry = *db.find(id);
    auto stored = db.read_file_data(entry.offset, entry.size);
    if (!stored) return kestrune::unexpected(describe(stored.error()));
    const std::optional<std::uint32_t> declared = kestrune_dat::lrs_declared_size(*stored);
    if (!declared) {
        return kestrune::unexpected("compressed data of " + std::to_string(stored->size()) +
                                    " bytes has no declared size");
    }
    // Expands the payload a second time just to count what came out, so the message can set the
    // real size beside the declared one.
    return kestrune::unexpected("compressed data expands to " +
                                std::to_string(kestrune_dat::decompress_lrs(*stored).size()) + " bytes, but declares " +
                                std::to_string(*declared));
}

std::optional<DatFileType> resolve_type(const CommandIo& io, const std::string& name) {
    if (auto t = DatFileType::from_name(name)) return t;
    std::string known;
    for (const DatFileType t : DatFileType::all()) known += (known.empty() ? "" : ", ") + std::string(t.name());
    io.usage_error("unknown file type '" + kestrune::escape_for_terminal(name) + "' (known types: " + known + ")");
    return std::nullopt;
}

// The identifier alone does not settle the type; the kind of archive it sits in is consulted as
// well.
DatFileType type_of(const DatDatabase& db, std::uint32_t id) {
    return DatFileType::from_id_in_dat(id, db.archive_kind());
}

std::string json_line(const nlohmann::ordered_json& j) {
    // An indent of -1 keeps the output on one line, and non-ASCII text stays as UTF-8. The replace
    // handler substitutes U+FFFD for invalid UTF-8, where the default would throw.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Reads at most four bytes and expands nothing, so for compressed data the result is what the
// header declares, not a verified size. Nullopt means the read failed or no size is declared.
std::optional<std::uint32_t> expanded_size(const DatDatabase& db, const DatFileEntry& e) {
    if (!e.is_compressed() || e.size == 0) return e.size;
    const auto head = db.read_file_data(e.offset, std::min<std::uint32_t>(e.size, 4));
    if (!head) return std::nullopt;
    return kestrune_dat::lrs_declared_size(*head);
}

kestrune::expected<DecodedString, std::string> read_language_string(const DatDatabase& db, std::uint32_t id) {
    auto bytes = fetch_checked(db, id);
    if (!bytes) return kestrune::unexpected(std::move(bytes.error()));
    binread::SliceReader reader(*bytes);
    auto record = kestrune_dat::LanguageString::read_options(reader, binread::Endian::Little);
    if (!record) return kestrune::unexpected("not a LanguageString record: " + record.error().display());
    const text_encoding::Encoding encoding = stored_encoding(*bytes);
    return DecodedString{std::move(*record), encoding};
}

// Keeps the raw bytes beside the parsed record and insists that the record's own identifier match
// the one asked for, a test read_language_string does not make.
kestrune::expected<StoredString, std::string> read_stored_string(const DatDatabase& db, std::uint32_t id) {
    auto bytes = fetch_checked(db, id);
    if (!bytes) return kestrune::unexpected(std::move(bytes).error());
    auto record = kestrune_dat::LanguageString::parse(*bytes);
    if (!record) return kestrune::unexpected("not a LanguageString record: " + record.error().display());
    if (record->id != id) return kestrune::unexpected("the record names another identifier, " + hex_id(record->id));
    return StoredString{std::move(*bytes), std::move(*record)};
}

// Call only with a record that has already parsed, as the indexing here is unchecked.
text_encoding::Encoding stored_encoding(std::span<const std::uint8_t> record) {
    // The text data follows the identifier and the packed length, whose
    // first byte gives its width; the record parsed, both are there.
    const std::uint8_t b0 = record[4];
    // A first byte of 0x10 means a one-byte length, so text data starts at offset 5; 0x85 means
    // two bytes and offset 6; 0xC1 means four and offset 8.
    const std::size_t packed = b0 < 0x80 ? 1 : b0 < 0xC0 ? 2 : 4;
    return kestrune_dat::language_string_encoding(record.subspan(4 + packed)).first;
}

}  // namespace kestrune_dat_tool
