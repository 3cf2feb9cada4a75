// ls: one row per entry, or one JSON object a line.
#include "commands.hpp"
#include "commands/command.hpp"
#include "selection.hpp"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <ctime>
#include <memory>
#include <utility>

namespace kestrune_dat_tool {

using kestrune_dat::DatDatabase;
using kestrune_dat::DatFileEntry;
using kestrune_dat::DatFileType;

namespace {

// Filled in by CLI11 while the command line is parsed and read by ls_command afterwards.
struct LsOptions {
    std::string archive;
    SelectionArgs select;
    // Takes precedence over the other two flags: a JSON object has the same keys whether or not
    // --raw or --long is given.
    bool json = false;
    bool raw = false;    // the entries as stored: numeric timestamps, no expanded size
    bool long_ = false;  // flags and version too
};

// Seconds since 1970 as ISO 8601 in UTC, for example 2020-09-13T12:26:40Z.
std::string iso8601(std::uint32_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    char buf[32];
    // strftime returns 0 when the text does not fit the buffer. Either failure falls back to the
    // plain decimal number, so the column is never empty.
    if (::gmtime_r(&t, &tm) == nullptr || std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0) {
        return std::to_string(seconds);
    }
    return buf;
}

// Columns separated by two spaces, the line's trailing blanks dropped.
class Table {
public:
    // Text longer than width is not cut: it pushes the rest of the row to the right. Returns the
    // table so that a row can be written as one chain.
    Table& left(std::string_view text, std::size_t width, std::size_t gap = 2) {
        line_ += text;
        if (text.size() < width) line_.append(width - text.size(), ' ');
        line_.append(gap, ' ');
        return *this;
    }
    // Pads in front, so numbers line up on their last digit. The gap after it is fixed at two
    // blanks.
    Table& right(std::string_view text, std::size_t width) {
        if (text.size() < width) line_.append(width - text.size(), ' ');
        line_ += text;
        line_ += "  ";
        return *this;
    }
    std::string line() {
        while (!line_.empty() && line_.back() == ' ') line_.pop_back();
        // The exchange leaves line_ empty, so the same Table can build the next row.
        return std::exchange(line_, {}) + '\n';
    }

private:
    std::string line_;
};

}  // namespace

// The id must be in db, because the result of find is dereferenced without a test. ordered_json
// keeps the keys in the order they are assigned here, so moving a line changes the output.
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
        // An unknown expanded size is written as null, so the key is present in each object.
        j["expanded_size"] = nullptr;
    }
    j["time"] = iso8601(e.timestamp);
    j["flags"] = e.bit_flags;
    return j;
}

namespace {

// A bad selection or an archive that does not open ends the command before anything is printed.
// The selection is parsed first, so a mistake in it is reported without opening the archive.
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
        // The type column has a gap of one, so it takes 17 characters in all, and the
        // right-aligned size follows it.
        t.left(id, 10).left(type, 16, 1).right(size, 10);
        // The raw layout shows the version whether or not --long is given, which then adds only
        // the flags. Its timestamp is a number of at most ten digits, hence right-aligned in 10.
        // An ISO time such as 2020-09-13T12:26:40Z fills the 20 of the other layout.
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
    // The header goes through the same lambda as the rows, so the two cannot drift apart.
    if (!o.json) columns(table, "ID", "TYPE", "SIZE", "EXPANDED", "COMPRESSED", "TIMESTAMP", "FLAGS", "VERSION");
    for (const std::uint32_t id : chosen.ids) {
        const DatFileType type = type_of(*db, id);
        const DatFileEntry& e = *db->find(id);
        // For a raw table e.size only stands in: columns drops the value, and the call to
        // expanded_size is avoided. JSON still asks for the real size, even with --raw.
        const std::optional<std::uint32_t> expanded =
            o.raw && !o.json ? std::optional<std::uint32_t>(e.size) : expanded_size(*db, e);
        if (o.json) {
            out << json_line(entry_json(*db, id, expanded)) << '\n';
        } else {
            // The temporary strings live until this call ends, and columns copies them into the
            // line before it returns, so the views stay valid.
            columns(table, hex_id(id), type.name(), std::to_string(e.size),
                    expanded ? std::to_string(*expanded) : std::string("?"), e.is_compressed() ? "yes" : "no",
                    o.raw ? std::to_string(e.timestamp) : iso8601(e.timestamp), hex_id(e.bit_flags),
                    std::to_string(e.version));
        }
    }
    // A selector that matched nothing changes the status only; the rows that were found have been
    // printed.
    return chosen.unmatched == 0 ? kExitOk : kExitSomeFailed;
}

}  // namespace

// CLI11 keeps references to the option fields and the callback runs after this function has
// returned, so the options are held by a shared_ptr that the callback owns too.
CommandRun add_ls(CLI::App& command, CommandContext& context) {
    auto o = std::make_shared<LsOptions>();
    add_archive(command, o->archive);
    add_selection(&command, o->select);
    command.add_flag("--json", o->json, "one JSON object a line");
    command.add_flag("-l,--long", o->long_, "add the flags (and the version, which --raw shows anyway)");
    command.add_flag("--raw", o->raw, "the entries as stored: timestamps as numbers, no expanded size");
    add_reporting(command, context.reporting, false);
    return [o](const CommandIo& io) { return ls_command(io, *o); };
}

}  // namespace kestrune_dat_tool
