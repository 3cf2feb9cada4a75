// info: the header, the kind, the directory's shape and what the archive holds.
#include "commands.hpp"
#include "commands/command.hpp"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <cinttypes>
#include <cstdio>
#include <map>
#include <memory>

namespace kestrune_dat_tool {

using kestrune_dat::DatDatabase;
using kestrune_dat::DatFileType;

namespace {

// Gathers the header, directory shape and content totals of an archive into one JSON document,
// then prints either that document or a text report. The single pass over the entries is in
// info_json; info_command takes the totals and the per-type table for the text from the finished
// document, so both forms show the same numbers. The text's header rows come mostly straight from
// the database.
struct InfoOptions {
    std::string archive;
    bool json = false;
};

std::string percent(std::uint64_t part, std::uint64_t whole) {
    char buf[32];
    // A whole of 0 gives "0.0%" instead of a division by zero, as for an archive without files; 1
    // of 3 gives "33.3%".
    const double share = whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole);
    std::snprintf(buf, sizeof buf, "%.1f%%", 100.0 * share);
    return buf;
}

void row(std::ostream& out, std::string_view name, const std::string& value) {
    // Values start 16 columns after the indent: "magic" has 5 characters and gets 11 spaces. A
    // name of 16 characters or more still gets one space, and the subtraction cannot wrap around.
    out << "  " << name << std::string(name.size() < 16 ? 16 - name.size() : 1, ' ') << value << '\n';
}

}  // namespace

nlohmann::ordered_json info_json(const DatDatabase& db, const std::string& archive) {
    const kestrune_dat::DatHeader& h = db.header();
    std::string version_hex;
    for (const std::uint8_t b : h.version_string) {
        char buf[4];
        // Two digits and the terminating null fit the 4 bytes. The leading zero is kept, so a byte
        // of 10 becomes "0A" and the text has exactly two characters for each byte.
        std::snprintf(buf, sizeof buf, "%02X", b);
        version_hex += buf;
    }

    std::uint64_t stored = 0, compressed_files = 0, compressed_bytes = 0;
    struct TypeCount {
        std::uint64_t files = 0;
        std::uint64_t bytes = 0;
    };
    // Keyed by the type's numeric value; the first file of a type creates its counters at zero.
    std::map<std::uint16_t, TypeCount> per_type;
    for (const auto& [id, e] : db.entries()) {
        // For a compressed file this adds the size as stored, not the unpacked length.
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
    // An ordered_json keeps the order of insertion, so the order of these assignments is the order
    // of the keys in the output.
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
    // Walks all() rather than the map, so the types come in that list's order, and those without
    // files are left out.
    for (const DatFileType t : DatFileType::all()) {
        const auto it = per_type.find(t.value());
        if (it == per_type.end()) continue;
        types.push_back({{"type", t.name()}, {"files", it->second.files}, {"stored_bytes", it->second.bytes}});
    }
    j["types"] = std::move(types);
    return j;
}

namespace {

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
    // These reads depend on the key names set in info_json. The document is const, so operator[]
    // inserts nothing and needs the key to exist; a key renamed there must be renamed here too.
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
    // The text shows the magic, the offsets and the map identifier through hex_id, while the JSON
    // document holds the same fields as plain numbers.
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
    // The two shares have different wholes, the number of files and the stored bytes. One
    // compressed file of 4, holding 100 of 1000 stored bytes, prints 25.0% and 10.0%.
    row(out, "compressed",
        std::to_string(compressed_files) + " files (" + percent(compressed_files, files) + "), " +
            std::to_string(compressed_bytes) + " stored bytes (" + percent(compressed_bytes, stored) + ")");

    // The heading lines up with the row format below: 2 + 16 + 1 + 10 ends the file count at
    // column 29, and 2 + 12 more end the bytes at column 43.
    out << "file types              files  stored bytes\n";
    for (const auto& t : j["types"]) {
        const std::string name = t["type"];
        char buf[96];
        // PRIu64 needs arguments of exactly std::uint64_t, hence the explicit get. A longer name
        // would push the columns right, and snprintf cuts the row at the buffer's size.
        std::snprintf(buf, sizeof buf, "  %-16s %10" PRIu64 "  %12" PRIu64 "\n", name.c_str(),
                      t["files"].get<std::uint64_t>(), t["stored_bytes"].get<std::uint64_t>());
        out << buf;
    }
    return kExitOk;
}

}  // namespace

CommandRun add_info(CLI::App& command, CommandContext& context) {
    // Shared with the callback, which reads the options once parsing has filled them.
    auto o = std::make_shared<InfoOptions>();
    add_archive(command, o->archive);
    command.add_flag("--json", o->json, "one JSON document on one line");
    add_reporting(command, context.reporting, false);
    return [o](const CommandIo& io) { return info_command(io, *o); };
}

}  // namespace kestrune_dat_tool
