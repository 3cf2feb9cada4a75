// info, ls, cat and strings: reading an archive and printing what is in it.
#include "commands.hpp"
#include "selection.hpp"

#include <binread/io_error.hpp>
#include <binread/reader.hpp>
#include <kestrune/hex_id.hpp>
#include <kestrune/parse_uint.hpp>
#include <kestrune_dat/language_string.hpp>
#include <kestrune_dat/lrs.hpp>

#include <kestrune/text.hpp>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <map>

namespace kestrune_dat_tool {

using kestrune_dat::DatDatabase;
using kestrune_dat::DatFileEntry;
using kestrune_dat::DatFileType;

int CommandIo::usage_error(std::string_view message) const {
    err << "kestrune-dat " << command << ": error: " << message << '\n';
    return kExitUsage;
}

int CommandIo::failure(std::string_view message) const {
    err << "kestrune-dat " << command << ": error: " << message << '\n';
    return kExitSomeFailed;
}

void CommandIo::warning(std::string_view message) const {
    if (reporting.quiet) return;
    err << "kestrune-dat " << command << ": warning: " << message << '\n';
}

bool CommandIo::progress() const {
    switch (reporting.progress) {
        case ProgressMode::Always: return true;
        case ProgressMode::Never: return false;
        case ProgressMode::Auto: break;
    }
    // Per-file lines already show progress, and -q asks for silence.
    return console.err_is_terminal && !reporting.quiet && !reporting.verbose;
}

bool refuse_terminal(const CommandIo& io, bool force) {
    if (!io.console.out_is_terminal || force) return false;
    io.usage_error("standard output is a terminal; redirect it, or pass --force to write the bytes there");
    return true;
}

std::string describe(const kestrune_dat::DatError& e) {
    if (e.kind() == kestrune_dat::DatError::Kind::NotFound) return "no such file in the archive";
    // The framed report spans lines and carries terminal styling; one line
    // holds the cause and then each frame, innermost first.
    if (const binread::Error* b = e.bin_read_error(); b != nullptr && !b->frames().empty()) return b->message();
    return kestrune::escape_for_terminal(e.display());
}

std::string CommandIo::file_failure_line(std::uint32_t id, std::string_view message) const {
    return "kestrune-dat " + std::string(command) + ": " + hex_id(id) + ": " + std::string(message);
}

void CommandIo::file_failure(std::uint32_t id, std::string_view message) const {
    err << file_failure_line(id, message) << '\n';
}

std::optional<std::uint32_t> parse_id(std::string_view text) {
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

kestrune::expected<std::vector<std::uint8_t>, std::string> read_to_end(int fd, std::uint64_t limit,
                                                                       std::string_view too_large) {
    std::vector<std::uint8_t> bytes;
    // A regular file says how much it holds: one too large is refused before
    // any of it is read.
    if (struct stat st{}; ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        const off_t at = ::lseek(fd, 0, SEEK_CUR);
        const std::uint64_t left =
            static_cast<std::uint64_t>(st.st_size) - static_cast<std::uint64_t>(at > 0 && at <= st.st_size ? at : 0);
        if (left > limit) return kestrune::unexpected(std::string(too_large));
        bytes.reserve(static_cast<std::size_t>(left));
    }
    std::uint8_t chunk[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return kestrune::unexpected(binread::IoError::from_os(errno).display());
        }
        if (n == 0) return bytes;
        if (bytes.size() + static_cast<std::size_t>(n) > limit) return kestrune::unexpected(std::string(too_large));
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
}

std::string archive_name(const std::string& path) {
    return path == "-" ? std::string("standard input") : kestrune::escape_for_terminal(path);
}

std::optional<std::string> not_an_archive(const std::string& path) {
    auto checked = kestrune_dat::check_archive_signature(path);
    if (checked || checked.error().kind() != kestrune_dat::DatError::Kind::InvalidMagic) return std::nullopt;
    return *checked.error().text();
}

std::optional<DatDatabase> open_archive(const CommandIo& io, const std::string& path) {
    const bool from_stdin = path == "-";
    const std::string where = from_stdin ? "the archive on standard input" : "archive " + archive_name(path);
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

DatFileType type_of(const DatDatabase& db, std::uint32_t id) {
    return DatFileType::from_id_in_dat(id, db.archive_kind());
}

namespace {

std::string percent(std::uint64_t part, std::uint64_t whole) {
    char buf[32];
    const double share = whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole);
    std::snprintf(buf, sizeof buf, "%.1f%%", 100.0 * share);
    return buf;
}

void row(std::ostream& out, std::string_view name, const std::string& value) {
    out << "  " << name << std::string(name.size() < 16 ? 16 - name.size() : 1, ' ') << value << '\n';
}

}  // namespace

std::string json_line(const nlohmann::ordered_json& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::ordered_json info_json(const DatDatabase& db, const std::string& archive) {
    const kestrune_dat::DatHeader& h = db.header();
    std::string version_hex;
    for (const std::uint8_t b : h.version_string) {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%02X", b);
        version_hex += buf;
    }

    std::uint64_t stored = 0, compressed_files = 0, compressed_bytes = 0;
    struct TypeCount {
        std::uint64_t files = 0;
        std::uint64_t bytes = 0;
    };
    std::map<std::uint16_t, TypeCount> per_type;
    for (const auto& [id, e] : db.entries()) {
        stored += e.size;
        if (e.is_compressed()) {
            ++compressed_files;
            compressed_bytes += e.size;
        }
        TypeCount& t = per_type[type_of(db, id).value()];
        ++t.files;
        t.bytes += e.size;
    }

    // Header fields as the stored numbers.
    nlohmann::ordered_json j;
    j["archive"] = archive;
    j["kind"] = kestrune_dat::to_string(db.archive_kind());
    j["file_length"] = db.file_length();
    nlohmann::ordered_json hj;
    hj["magic"] = h.magic;
    hj["block_size"] = h.block_size;
    hj["file_size"] = h.file_size;
    hj["dataset"] = h.dataset;
    hj["subset"] = h.subset;
    hj["free_head"] = h.free_head;
    hj["free_tail"] = h.free_tail;
    hj["free_count"] = h.free_count;
    hj["root_offset"] = h.root_offset;
    hj["new_lru"] = h.new_lru;
    hj["old_lru"] = h.old_lru;
    hj["use_lru"] = h.use_lru;
    hj["master_map_id"] = h.master_map_id;
    hj["engine_version"] = h.engine_version;
    hj["game_version"] = h.game_version;
    hj["version_string"] = version_hex;
    hj["version_minor"] = h.version_minor;
    j["header"] = std::move(hj);
    j["directory"] = {
        {"entries", db.entries().size()}, {"nodes", db.directory_shape().nodes}, {"depth", db.directory_shape().depth}};
    j["contents"] = {{"stored_bytes", stored},
                     {"compressed_files", compressed_files},
                     {"compressed_stored_bytes", compressed_bytes}};
    nlohmann::ordered_json types = nlohmann::ordered_json::array();
    for (const DatFileType t : DatFileType::all()) {
        const auto it = per_type.find(t.value());
        if (it == per_type.end()) continue;
        types.push_back({{"type", t.name()}, {"files", it->second.files}, {"stored_bytes", it->second.bytes}});
    }
    j["types"] = std::move(types);
    return j;
}

int info_command(const CommandIo& io, const InfoOptions& o) {
    const auto db = open_archive(io, o.archive);
    if (!db) return kExitUsage;
    const kestrune_dat::DatHeader& h = db->header();
    std::ostream& out = io.out;
    const nlohmann::ordered_json j = info_json(*db, o.archive);
    if (o.json) {
        // One document on one line.
        out << json_line(j) << '\n';
        return kExitOk;
    }
    const std::string version_hex = j["header"]["version_string"];
    const std::uint64_t files = db->entries().size();
    const std::uint64_t stored = j["contents"]["stored_bytes"];
    const std::uint64_t compressed_files = j["contents"]["compressed_files"];
    const std::uint64_t compressed_bytes = j["contents"]["compressed_stored_bytes"];

    out << "archive " << archive_name(o.archive) << '\n';
    row(out, "kind", std::string(kestrune_dat::to_string(db->archive_kind())));
    row(out, "file length", std::to_string(db->file_length()));

    out << "header\n";
    auto dec = [](std::uint32_t v) { return std::to_string(v); };
    row(out, "magic", hex_id(h.magic));
    row(out, "block_size", dec(h.block_size));
    row(out, "file_size", dec(h.file_size));
    row(out, "dataset", dec(h.dataset));
    row(out, "subset", dec(h.subset));
    row(out, "free_head", hex_id(h.free_head));
    row(out, "free_tail", hex_id(h.free_tail));
    row(out, "free_count", dec(h.free_count));
    row(out, "root_offset", hex_id(h.root_offset));
    row(out, "new_lru", dec(h.new_lru));
    row(out, "old_lru", dec(h.old_lru));
    row(out, "use_lru", dec(h.use_lru));
    row(out, "master_map_id", hex_id(h.master_map_id));
    row(out, "engine_version", dec(h.engine_version));
    row(out, "game_version", dec(h.game_version));
    row(out, "version_string", version_hex);
    row(out, "version_minor", dec(h.version_minor));

    out << "directory\n";
    row(out, "entries", std::to_string(files));
    row(out, "nodes", std::to_string(db->directory_shape().nodes));
    row(out, "depth", std::to_string(db->directory_shape().depth));

    out << "contents\n";
    row(out, "stored bytes", std::to_string(stored));
    row(out, "compressed",
        std::to_string(compressed_files) + " files (" + percent(compressed_files, files) + "), " +
            std::to_string(compressed_bytes) + " stored bytes (" + percent(compressed_bytes, stored) + ")");

    out << "file types              files  stored bytes\n";
    for (const auto& t : j["types"]) {
        const std::string name = t["type"];
        char buf[96];
        std::snprintf(buf, sizeof buf, "  %-16s %10" PRIu64 "  %12" PRIu64 "\n", name.c_str(),
                      t["files"].get<std::uint64_t>(), t["stored_bytes"].get<std::uint64_t>());
        out << buf;
    }
    return kExitOk;
}

namespace {

// Seconds since 1970 as ISO 8601 in UTC, for example 2020-09-13T12:26:40Z.
std::string iso8601(std::uint32_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    char buf[32];
    if (::gmtime_r(&t, &tm) == nullptr || std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0) {
        return std::to_string(seconds);
    }
    return buf;
}

}  // namespace

std::optional<std::uint32_t> expanded_size(const DatDatabase& db, const DatFileEntry& e) {
    if (!e.is_compressed() || e.size == 0) return e.size;
    const auto head = db.read_file_data(e.offset, std::min<std::uint32_t>(e.size, 4));
    if (!head) return std::nullopt;
    return kestrune_dat::lrs_declared_size(*head);
}

namespace {

// Columns separated by two spaces, the line's trailing blanks dropped.
class Table {
public:
    Table& left(std::string_view text, std::size_t width, std::size_t gap = 2) {
        line_ += text;
        if (text.size() < width) line_.append(width - text.size(), ' ');
        line_.append(gap, ' ');
        return *this;
    }
    Table& right(std::string_view text, std::size_t width) {
        if (text.size() < width) line_.append(width - text.size(), ' ');
        line_ += text;
        line_ += "  ";
        return *this;
    }
    std::string line() {
        while (!line_.empty() && line_.back() == ' ') line_.pop_back();
        return std::exchange(line_, {}) + '\n';
    }

private:
    std::string line_;
};

}  // namespace

nlohmann::ordered_json entry_json(const DatDatabase& db, std::uint32_t id, std::optional<std::uint32_t> expanded) {
    const DatFileEntry& e = *db.find(id);
    nlohmann::ordered_json j;
    j["id"] = hex_id(id);
    j["type"] = type_of(db, id).name();
    j["size"] = e.size;
    j["compressed"] = e.is_compressed();
    j["timestamp"] = e.timestamp;
    j["version"] = e.version;
    if (expanded) {
        j["expanded_size"] = *expanded;
    } else {
        j["expanded_size"] = nullptr;
    }
    j["time"] = iso8601(e.timestamp);
    j["flags"] = e.bit_flags;
    return j;
}

int ls_command(const CommandIo& io, const LsOptions& o) {
    const auto selection = Selection::parse(io, o.select);
    if (!selection) return kExitUsage;
    const auto db = open_archive(io, o.archive);
    if (!db) return kExitUsage;
    const Selected chosen = select(io, *db, *selection);

    std::ostream& out = io.out;
    // --raw is the directory as stored, in the columns ls always had: no
    // expanded size (which reads each compressed file), timestamps as numbers.
    auto columns = [&](Table& t, std::string_view id, std::string_view type, std::string_view size,
                       std::string_view expanded, std::string_view compressed, std::string_view time,
                       std::string_view flags, std::string_view version) {
        t.left(id, 10).left(type, 16, 1).right(size, 10);
        if (o.raw) {
            t.left(compressed, 10).right(time, 10).right(version, 10);
            if (o.long_) t.left(flags, 10);
        } else {
            t.right(expanded, 10).left(compressed, 10).left(time, 20);
            if (o.long_) t.left(flags, 10).right(version, 10);
        }
        out << t.line();
    };
    Table table;
    if (!o.json) columns(table, "ID", "TYPE", "SIZE", "EXPANDED", "COMPRESSED", "TIMESTAMP", "FLAGS", "VERSION");
    for (const std::uint32_t id : chosen.ids) {
        const DatFileType type = type_of(*db, id);
        const DatFileEntry& e = *db->find(id);
        const std::optional<std::uint32_t> expanded =
            o.raw && !o.json ? std::optional<std::uint32_t>(e.size) : expanded_size(*db, e);
        if (o.json) {
            out << json_line(entry_json(*db, id, expanded)) << '\n';
        } else {
            columns(table, hex_id(id), type.name(), std::to_string(e.size),
                    expanded ? std::to_string(*expanded) : std::string("?"), e.is_compressed() ? "yes" : "no",
                    o.raw ? std::to_string(e.timestamp) : iso8601(e.timestamp), hex_id(e.bit_flags),
                    std::to_string(e.version));
        }
    }
    return chosen.unmatched == 0 ? kExitOk : kExitSomeFailed;
}

int cat_command(const CommandIo& io, const CatOptions& o) {
    const auto selection = Selection::parse(io, o.select);
    if (!selection) return kExitUsage;
    if (selection->everything()) {
        return io.usage_error("no file chosen: give identifiers, ranges, patterns or --type");
    }
    if (refuse_terminal(io, o.force)) return kExitUsage;
    const auto db = open_archive(io, o.archive);
    if (!db) return kExitUsage;
    const Selected chosen = select(io, *db, *selection);
    bool failed = chosen.unmatched > 0;
    for (const std::uint32_t id : chosen.ids) {
        const auto bytes = fetch_checked(*db, id);
        if (!bytes) {
            io.file_failure(id, bytes.error());
            failed = true;
            continue;
        }
        io.out.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
        if (!io.out) break;  // the caller reports output that cannot be written
    }
    return failed ? kExitSomeFailed : kExitOk;
}

kestrune::expected<DecodedString, std::string> read_language_string(const DatDatabase& db, std::uint32_t id) {
    auto bytes = fetch_checked(db, id);
    if (!bytes) return kestrune::unexpected(std::move(bytes.error()));
    binread::SliceReader reader(*bytes);
    auto record = kestrune_dat::LanguageString::read_options(reader, binread::Endian::Little);
    if (!record) return kestrune::unexpected("not a LanguageString record: " + record.error().display());
    // The text data follows the identifier and the packed length, whose
    // first byte gives its width; the record read, both are there.
    const std::uint8_t b0 = (*bytes)[4];
    const std::size_t width = b0 < 0x80 ? 1 : b0 < 0xC0 ? 2 : 4;
    const auto text_data = std::span<const std::uint8_t>(*bytes).subspan(4 + width);
    return DecodedString{std::move(*record), kestrune_dat::language_string_encoding(text_data).first};
}

int strings_command(const CommandIo& io, const StringsOptions& o) {
    const auto selection = Selection::parse(io, o.select);
    if (!selection) return kExitUsage;
    const auto db = open_archive(io, o.archive);
    if (!db) return kExitUsage;
    const Selected chosen = select(io, *db, *selection, DatFileType::LanguageString);
    bool failed = chosen.unmatched > 0;
    for (const std::uint32_t id : chosen.ids) {
        const auto record = read_language_string(*db, id);
        if (!record) {
            io.file_failure(id, record.error());
            failed = true;
            continue;
        }
        if (o.json) {
            nlohmann::ordered_json j;
            j["id"] = hex_id(id);
            j["text"] = record->record.text;
            io.out << json_line(j) << '\n';
        } else {
            io.out << hex_id(id) << ' ' << kestrune::escape_for_terminal(record->record.text) << '\n';
        }
    }
    return failed ? kExitSomeFailed : kExitOk;
}

}  // namespace kestrune_dat_tool
