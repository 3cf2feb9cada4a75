// info, ls, cat and strings: reading an archive and printing what is in it.
#include "commands.hpp"

#include <binread/reader.hpp>
#include <kestrune/hex_id.hpp>
#include <kestrune/parse_uint.hpp>
#include <kestrune_dat/language_string.hpp>

#include <kestrune/text.hpp>
#include <nlohmann/json.hpp>

#include <cinttypes>
#include <cstdio>
#include <map>

namespace kestrune_dat_tool {

using kestrune_dat::DatDatabase;
using kestrune_dat::DatFileEntry;
using kestrune_dat::DatFileType;

// Returns the exit status so that a command can print and leave in one statement, as in return
// io.usage_error(...). The message is written as given, so escaping text that came from the user
// is the caller's job.
int CommandIo::usage_error(std::string_view message) const {
    err << "kestrune-dat " << command << ": error: " << message << '\n';
    return kExitUsage;
}

// Differs from usage_error only in the status it returns: picking one or the other sets the exit
// code, not the wording.
int CommandIo::failure(std::string_view message) const {
    err << "kestrune-dat " << command << ": error: " << message << '\n';
    return kExitSomeFailed;
}

void CommandIo::warning(std::string_view message) const {
    err << "kestrune-dat " << command << ": warning: " << message << '\n';
}

// Tries three cases in order: a missing file gets a fixed sentence, a reader error with frames is
// flattened to one line, and the rest uses the error's own display text.
std::string describe(const kestrune_dat::DatError& e) {
    if (e.kind() == kestrune_dat::DatError::Kind::NotFound) return "no such file in the archive";
    // The framed report spans lines and carries terminal styling; one line
    // holds the cause and then each frame, innermost first.
    if (const binread::Error* b = e.bin_read_error(); b != nullptr && !b->frames().empty()) {
        std::string line = b->root_display();
        for (const binread::Frame& f : b->frames()) {
            std::string message = f.message;
            // Each frame continues the sentence after "; ", so a leading capital is lowered:
            // "While reading" becomes "; while reading". The range test touches ASCII letters
            // only, whatever the locale.
            if (!message.empty() && message[0] >= 'A' && message[0] <= 'Z') {
                message[0] = static_cast<char>(message[0] - 'A' + 'a');
            }
            line += "; " + message;
        }
        // Escaping is done once on the joined line, so it covers the cause and each frame alike.
        return kestrune::escape_for_terminal(line);
    }
    return kestrune::escape_for_terminal(e.display());
}

// Returns the line without its newline, which file_failure adds.
std::string CommandIo::file_failure_line(std::uint32_t id, std::string_view message) const {
    return "kestrune-dat " + std::string(command) + ": " + hex_id(id) + ": " + std::string(message);
}

void CommandIo::file_failure(std::uint32_t id, std::string_view message) const {
    err << file_failure_line(id, message) << '\n';
}

// The limit of 0xFFFFFFFF makes the narrowing cast lossless: 4294967295 is accepted and 4294967296
// gives nullopt. The mount's id_of_name also comes through here, with the ten characters before
// ".bin".
std::optional<std::uint32_t> parse_id(std::string_view text) {
    const auto id = kestrune::parse_uint(text, {.max = 0xFFFFFFFF, .hex_prefix = true, .max_hex_digits = 8});
    if (!id) return std::nullopt;
    return static_cast<std::uint32_t>(*id);
}

// On nullopt the error has already been printed, so a caller only has to return kExitUsage.
std::optional<std::uint32_t> resolve_id(const CommandIo& io, const std::string& text) {
    if (auto id = parse_id(text)) return id;
    io.usage_error("invalid identifier '" + kestrune::escape_for_terminal(text) +
                   "': expected 0x and up to 8 hexadecimal digits, or a decimal number below 2^32");
    return std::nullopt;
}

// As with resolve_id, nullopt means the failure was reported. A wrong header magic is no failure:
// it earns a warning at most, and the database is still returned.
std::optional<DatDatabase> open_archive(const CommandIo& io, const std::string& path, bool warn_foreign) {
    auto db = DatDatabase::open(path);
    if (db) {
        if (auto foreign = foreign_magic(path, *db); foreign && warn_foreign) io.warning(*foreign);
        // Moves the database out of the result; returning *db plainly would ask for a copy.
        return std::move(*db);
    }
    const kestrune_dat::DatError& e = db.error();
    const std::string shown = kestrune::escape_for_terminal(path);
    if (const auto* p = e.path_failure())
        io.usage_error("cannot open archive " + shown + ": " + p->source.display());
    else
        io.usage_error("cannot read archive " + shown + ": " + describe(e));
    return std::nullopt;
}

// The library opens any file; a zeroed or foreign one just reads as empty.
std::optional<std::string> foreign_magic(const std::string& path, const DatDatabase& db) {
    const std::uint32_t magic = db.header().magic;
    // Nullopt is the good case here. A returned string is the complaint itself, with the path
    // already escaped and ready to print.
    if (magic == kestrune_dat::DatHeader::kMagic) return std::nullopt;
    return kestrune::escape_for_terminal(path) + " is not an archive: header magic " + hex_id(magic) + ", expected " +
           hex_id(kestrune_dat::DatHeader::kMagic);
}

// The list of known types is built only after the lookup fails, and nullopt again means the error
// is already out.
std::optional<DatFileType> resolve_type(const CommandIo& io, const std::string& name) {
    if (auto t = DatFileType::from_name(name)) return t;
    std::string known;
    for (const DatFileType t : DatFileType::all()) known += (known.empty() ? "" : ", ") + std::string(t.name());
    io.usage_error("unknown file type '" + kestrune::escape_for_terminal(name) + "' (known types: " + known + ")");
    return std::nullopt;
}

// The type comes from the identifier together with the archive's kind, not from the directory
// entry, so no file has to be read to learn it. The mount sorts files into folders by the same
// rule.
DatFileType type_of(const DatDatabase& db, std::uint32_t id) {
    return DatFileType::from_id_in_dat(id, db.archive_kind());
}

namespace {

std::string percent(std::uint64_t part, std::uint64_t whole) {
    char buf[32];
    // An empty archive has a whole of 0; the test yields "0.0%" where 0/0 would give NaN.
    // Otherwise 1 of 8 prints as "12.5%".
    const double share = whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole);
    std::snprintf(buf, sizeof buf, "%.1f%%", 100.0 * share);
    return buf;
}

void row(std::ostream& out, std::string_view name, const std::string& value) {
    // Values start in column 18 after the two-space indent: "kind" gets 12 spaces of padding. A
    // name of 16 characters or more still gets one space, so it never runs into its value.
    out << "  " << name << std::string(name.size() < 16 ? 16 - name.size() : 1, ' ') << value << '\n';
}

std::string json_line(const nlohmann::ordered_json& j) {
    // Indent -1 keeps the object on one line, and non-ASCII text stays as UTF-8. The replace
    // handler substitutes invalid UTF-8; the default one would throw on it.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

int info_command(const CommandIo& io, const InfoOptions& o) {
    const auto db = open_archive(io, o.archive);
    if (!db) return kExitUsage;
    const kestrune_dat::DatHeader& h = db->header();
    std::ostream& out = io.out;

    out << "archive " << kestrune::escape_for_terminal(o.archive) << '\n';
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
    std::string version_hex;
    for (const std::uint8_t b : h.version_string) {
        char buf[4];
        // The byte is unsigned, so it widens without sign extension: 0x0A gives "0A" and 0xFF
        // gives "FF". Two digits and the terminator fit the buffer.
        std::snprintf(buf, sizeof buf, "%02X", b);
        version_hex += buf;
    }
    row(out, "version_string", version_hex);
    row(out, "version_minor", dec(h.version_minor));

    // Sums are 64-bit because the sizes of many files together can pass 2^32.
    std::uint64_t stored = 0, compressed_files = 0, compressed_bytes = 0;
    struct TypeCount {
        std::uint64_t files = 0;
        std::uint64_t bytes = 0;
    };
    std::map<std::uint16_t, TypeCount> per_type;
    for (const auto& [id, e] : db->entries()) {
        // This is the size as stored, so a compressed file counts with its packed bytes, not its
        // expanded ones.
        stored += e.size;
        if (e.is_compressed()) {
            ++compressed_files;
            compressed_bytes += e.size;
        }
        // The first file of a type creates its entry with both counts at zero.
        TypeCount& t = per_type[type_of(*db, id).value()];
        ++t.files;
        t.bytes += e.size;
    }
    const std::uint64_t files = db->entries().size();

    out << "directory\n";
    row(out, "entries", std::to_string(files));
    row(out, "nodes", std::to_string(db->directory_shape().nodes));
    row(out, "depth", std::to_string(db->directory_shape().depth));

    out << "contents\n";
    row(out, "stored bytes", std::to_string(stored));
    // The two shares have different wholes. With 1 of 4 files compressed, holding 100 of 1000
    // stored bytes, the row reads "1 files (25.0%), 100 stored bytes (10.0%)".
    row(out, "compressed",
        std::to_string(compressed_files) + " files (" + percent(compressed_files, files) + "), " +
            std::to_string(compressed_bytes) + " stored bytes (" + percent(compressed_bytes, stored) + ")");

    out << "file types              files  stored bytes\n";
    // Rows follow the order of DatFileType::all(), not that of the map, and types without files
    // are left out.
    for (const DatFileType t : DatFileType::all()) {
        const auto it = per_type.find(t.value());
        if (it == per_type.end()) continue;
        char buf[96];
        // The name is passed with its length because a string view need not end in a null. The
        // widths 16, 10 and 12 line up with the heading above, so change them together.
        std::snprintf(buf, sizeof buf, "  %-16.*s %10" PRIu64 "  %12" PRIu64 "\n", static_cast<int>(t.name().size()),
                      t.name().data(), it->second.files, it->second.bytes);
        out << buf;
    }
    return kExitOk;
}

int ls_command(const CommandIo& io, const LsOptions& o) {
    std::optional<DatFileType> only;
    // Assigns and tests in one step. It runs before the archive is opened, so a mistyped type is
    // reported first; without a type, only stays empty and nothing is filtered.
    if (o.type && !(only = resolve_type(io, *o.type))) return kExitUsage;
    const auto db = open_archive(io, o.archive);
    if (!db) return kExitUsage;

    std::ostream& out = io.out;
    // The heading and the rows share this format to stay aligned. Its .* takes a length, which is
    // why the heading passes 4 for "TYPE".
    constexpr const char* kRow = "%-10s  %-16.*s %10s  %-10s  %10s  %10s\n";
    char buf[160];
    if (!o.json) {
        std::snprintf(buf, sizeof buf, kRow, "ID", 4, "TYPE", "SIZE", "COMPRESSED", "TIMESTAMP", "VERSION");
        out << buf;
    }
    for (const std::uint32_t id : db->sorted_ids()) {
        const DatFileType type = type_of(*db, id);
        if (only && type != *only) continue;
        // Dereferenced unchecked because the identifier was just listed by this same database.
        const DatFileEntry& e = *db->find(id);
        if (o.json) {
            // The ordered variant keeps the keys in the order they are set here; each file becomes
            // one object on its own line.
            nlohmann::ordered_json j;
            j["id"] = hex_id(id);
            j["type"] = type.name();
            j["size"] = e.size;
            j["compressed"] = e.is_compressed();
            j["timestamp"] = e.timestamp;
            j["version"] = e.version;
            out << json_line(j) << '\n';
        } else {
            std::snprintf(buf, sizeof buf, kRow, hex_id(id).c_str(), static_cast<int>(type.name().size()),
                          type.name().data(), std::to_string(e.size).c_str(), e.is_compressed() ? "yes" : "no",
                          std::to_string(e.timestamp).c_str(), std::to_string(e.version).c_str());
            out << buf;
        }
    }
    return kExitOk;
}

int cat_command(const CommandIo& io, const CatOptions& o) {
    const auto id = resolve_id(io, o.id);
    if (!id) return kExitUsage;
    // Checked before the archive is opened, so a refusal costs no reading.
    if (io.console.out_is_terminal && !o.force) {
        return io.usage_error("standard output is a terminal; redirect it, or pass --force to write the bytes there");
    }
    const auto db = open_archive(io, o.archive);
    if (!db) return kExitUsage;
    // The file is fetched whole before any output, so a failed read leaves standard output empty.
    const auto bytes = db->get_file(*id);
    if (!bytes) {
        io.file_failure(*id, describe(bytes.error()));
        return kExitSomeFailed;
    }
    // Writes by length, with no escaping or added newline, so null bytes pass through and the
    // output is exactly the fetched bytes.
    io.out.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
    return kExitOk;
}

int strings_command(const CommandIo& io, const StringsOptions& o) {
    const auto db = open_archive(io, o.archive);
    if (!db) return kExitUsage;
    // A file that cannot be read or parsed is reported and skipped; the flag carries that to the
    // exit status while the remaining strings still print.
    bool failed = false;
    for (const std::uint32_t id : db->sorted_ids()) {
        if (type_of(*db, id) != DatFileType::LanguageString) continue;
        const auto bytes = db->get_file(id);
        if (!bytes) {
            io.file_failure(id, describe(bytes.error()));
            failed = true;
            continue;
        }
        binread::SliceReader reader(*bytes);
        const auto record = kestrune_dat::LanguageString::read_options(reader, binread::Endian::Little);
        if (!record) {
            io.file_failure(id, "not a LanguageString record: " + record.error().display());
            failed = true;
            continue;
        }
        if (o.json) {
            nlohmann::ordered_json j;
            j["id"] = hex_id(id);
            // The text goes in unescaped, since json_line does JSON's own escaping; the plain form
            // below needs escape_for_terminal instead.
            j["text"] = record->text;
            io.out << json_line(j) << '\n';
        } else {
            io.out << hex_id(id) << ' ' << kestrune::escape_for_terminal(record->text) << '\n';
        }
    }
    return failed ? kExitSomeFailed : kExitOk;
}

}  // namespace kestrune_dat_tool
