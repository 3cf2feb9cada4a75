// diff: the identifiers two archives add, remove and change. Each file is
// read, hashed and dropped before the next, so memory follows the largest
// file rather than the archives.
#include "commands.hpp"
#include "commands/command.hpp"
#include "progress.hpp"

#include <xxhash.h>
#include <CLI/CLI.hpp>
#include <kestrune/text.hpp>
#include <nlohmann/json.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <span>

namespace kestrune_dat_tool {

namespace {

// What diff --help says below the options: the comparison and its statuses.
constexpr std::string_view kDiffFooter =
    "Lists, in ascending identifier order, the files only in ARCHIVE_B (added), only in\n"
    "ARCHIVE_A (removed), and in both with different contents (changed), then a count of each.\n"
    "Contents are compared as they expand: a file stored compressed in one archive and raw in\n"
    "the other is unchanged when it expands to the same bytes. --stored compares the bytes as\n"
    "stored and whether they are compressed. Timestamps and versions are not compared.\n"
    "\n"
    "A file in both archives whose content cannot be read from one of them is reported on\n"
    "standard error, counted as unreadable, and makes the status 2, unless its stored bytes\n"
    "are the same in both: then it is unchanged, whatever they expand to ('verify' reports\n"
    "such damage).\n"
    "\n"
    "Exit status: 0 when the archives hold the same files, 1 when they differ, 2 for a bad\n"
    "command line, an archive that cannot be opened or a file that cannot be read.\n";

// Filled by the parser through references, so the object must stay in place until the command has
// run.
struct DiffOptions {
    std::string archive_a;
    std::string archive_b;
    bool stored = false;
    bool json = false;
};

using kestrune_dat::DatDatabase;
using kestrune_dat::DatError;
using kestrune_dat::DatFileEntry;

// What a comparison keeps of a file's bytes. 128 bits make a collision
// between two different contents out of reach.
struct Digest {
    // Compared before the hash, so contents of different lengths are unequal whatever their hashes
    // are.
    std::uint64_t size = 0;
    XXH128_hash_t hash{};

    friend bool operator==(const Digest& a, const Digest& b) {
        return a.size == b.size && XXH128_isEqual(a.hash, b.hash) != 0;
    }
};

// Takes the bytes by value so that they are freed once hashed, leaving only the digest while the
// other archive's file is read. A failed read passes through with its error.
kestrune::expected<Digest, DatError> digest(kestrune::expected<kestrune_dat::Bytes, DatError> bytes) {
    if (!bytes) return kestrune::unexpected(std::move(bytes.error()));
    return Digest{bytes->size(), XXH3_128bits(bytes->data(), bytes->size())};
}

// Only refers to the database and path, which must outlive it.
struct Side {
    const DatDatabase& db;
    const std::string& path;
};

// Unreadable is a result of its own, so a failed read is counted neither as a change nor as a
// match.
enum class Verdict { Unchanged, Changed, Unreadable };

class Comparer {
public:
    // Keeps references to both sides as well as the output, so none of them may be a temporary.
    Comparer(const CommandIo& io, const Side& a, const Side& b, bool stored_only)
        : io_(io), a_(a), b_(b), stored_only_(stored_only) {}

    // The identifier must be in both archives, as the lookups are dereferenced unchecked. Works
    // from cheap to costly: entry sizes, then stored bytes, then expanded contents.
    Verdict compare(std::uint32_t id) const {
        const DatFileEntry& ea = *a_.db.find(id);
        const DatFileEntry& eb = *b_.db.find(id);
        const bool raw = !ea.is_compressed() && !eb.is_compressed();
        // Stored bytes can be compared directly only when both sides store the file the same way.
        // Two compressed copies of 100 and 120 bytes are changed under --stored, but otherwise go
        // on to be expanded, as they may hold the same content.
        if (ea.is_compressed() == eb.is_compressed()) {
            // Raw bytes are the content; stored bytes of a different length
            // differ without reading them.
            if (ea.size != eb.size && (stored_only_ || raw)) return Verdict::Changed;
            if (ea.size == eb.size) {
                const auto sa = digest(a_.db.read_file_data(ea.offset, ea.size));
                const auto sb = digest(b_.db.read_file_data(eb.offset, eb.size));
                if (!readable(id, sa, sb)) return Verdict::Unreadable;
                // The same stored bytes expand alike, however damaged.
                if (*sa == *sb) return Verdict::Unchanged;
                // Compressed copies with different stored bytes fall through to the expansion
                // below, since different compressed data can still expand alike.
                if (stored_only_ || raw) return Verdict::Changed;
            }
        } else if (stored_only_) {
            // Under --stored, being compressed on one side only is already a difference, so
            // nothing is read.
            return Verdict::Changed;
        }
        // Reached without --stored when at least one side is compressed and the stored bytes have
        // not settled the matter.
        const auto xa = digest(a_.db.get_file_checked(id));
        const auto xb = digest(b_.db.get_file_checked(id));
        if (!readable(id, xa, xb)) return Verdict::Unreadable;
        return *xa == *xb ? Verdict::Unchanged : Verdict::Changed;
    }

private:
    // Reports each side that failed; true when both were read.
    bool readable(std::uint32_t id, const kestrune::expected<Digest, DatError>& in_a,
                  const kestrune::expected<Digest, DatError>& in_b) const {
        // Both sides are tested separately, so a file that fails in both archives gives two
        // messages but is counted once by the caller.
        if (!in_a) io_.file_failure(id, kestrune::escape_for_terminal(a_.path) + ": " + describe(in_a.error()));
        if (!in_b) io_.file_failure(id, kestrune::escape_for_terminal(b_.path) + ": " + describe(in_b.error()));
        return in_a && in_b;
    }

    const CommandIo& io_;
    const Side& a_;
    const Side& b_;
    bool stored_only_;
};

}  // namespace

// Walks both sorted identifier lists together, as in a merge. With {1,3,5} and {3,4} it reports 1
// removed, compares 3, then reports 4 added and 5 removed. The report callback must be set;
// progress may be empty.
DiffCounts diff_archives(
    const CommandIo& io, const DiffSide& a, const DiffSide& b, bool stored,
    const std::function<void(std::string_view change, std::uint32_t id, kestrune_dat::DatFileType type)>& report,
    const std::function<void(std::size_t done, std::size_t total)>& progress) {
    // Declared before the comparer, which refers to them for as long as it lives.
    const Side sa{a.db, a.path};
    const Side sb{b.db, b.path};
    const Comparer comparer(io, sa, sb, stored);
    const std::vector<std::uint32_t> ids_a = a.db.sorted_ids();
    const std::vector<std::uint32_t> ids_b = b.db.sorted_ids();
    DiffCounts n;
    std::size_t i = 0, j = 0;
    while (i < ids_a.size() || j < ids_b.size()) {
        // The end of list B is tested before its element is read. When B is used up, the loop
        // condition guarantees that A still has an entry; the next branch relies on the same in
        // reverse.
        if (j == ids_b.size() || (i < ids_a.size() && ids_a[i] < ids_b[j])) {
            report("removed", ids_a[i], type_of(a.db, ids_a[i]));
            ++i;
            ++n.removed;
        } else if (i == ids_a.size() || ids_b[j] < ids_a[i]) {
            report("added", ids_b[j], type_of(b.db, ids_b[j]));
            ++j;
            ++n.added;
        } else {
            // Both lists hold this identifier, so both positions advance, and progress moves by
            // two.
            const std::uint32_t id = ids_a[i++];
            ++j;
            // Stays in force when the comparison throws, so one bad file is counted as unreadable
            // and the walk goes on.
            Verdict verdict = Verdict::Unreadable;
            try {
                verdict = comparer.compare(id);
            } catch (const std::exception& e) {
                io.file_failure(id, std::string("cannot compare: ") + e.what());
            }
            switch (verdict) {
                case Verdict::Unchanged: ++n.unchanged; break;
                case Verdict::Changed:
                    // The type shown for a changed file is the one found through archive A.
                    report("changed", id, type_of(a.db, id));
                    ++n.changed;
                    break;
                case Verdict::Unreadable: ++n.unreadable; break;
            }
        }
        if (progress) progress(i + j, ids_a.size() + ids_b.size());
    }
    return n;
}

namespace {

// Status 0 when the archives hold the same files, 1 when they differ, 2 on
// trouble, as cmp.
int diff_command(const CommandIo& io, const DiffOptions& o) {
    const auto db_a = open_archive(io, o.archive_a);
    if (!db_a) return kExitUsage;
    const auto db_b = open_archive(io, o.archive_b);
    if (!db_b) return kExitUsage;
    // Called during the walk, so lines come out in identifier order as differences are found.
    auto report = [&](std::string_view change, std::uint32_t id, kestrune_dat::DatFileType type) {
        if (o.json) {
            nlohmann::ordered_json j;
            j["id"] = hex_id(id);
            j["type"] = type.name();
            j["change"] = change;
            // Invalid UTF-8 is replaced instead of making dump throw, and the ordered object keeps
            // the keys in the order set above.
            io.out << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
        } else {
            // Pads the word to eight columns: "added" gets three spaces, "removed" and "changed"
            // one. A longer word would wrap the unsigned subtraction.
            io.out << change << std::string(8 - change.size(), ' ') << hex_id(id) << ' ' << type.name() << '\n';
        }
    };

    // Lines on a terminal's standard output would break through the bar.
    Progress progress(io.err,
                      io.progress() && (io.reporting.progress == ProgressMode::Always || !io.console.out_is_terminal),
                      io.console.columns, db_a->entries().size() + db_b->entries().size(), "comparing");
    const DiffCounts n = diff_archives(io, {*db_a, o.archive_a}, {*db_b, o.archive_b}, o.stored, report,
                                       [&](std::size_t done, std::size_t) { progress.update(done); });
    // The bar is finished before the counts are printed.
    progress.finish(db_a->entries().size() + db_b->entries().size());

    if (!o.json) {
        io.out << n.added << " added, " << n.removed << " removed, " << n.changed << " changed, " << n.unchanged
               << " unchanged";
        if (n.unreadable > 0) io.out << ", " << n.unreadable << " unreadable";
        io.out << '\n';
    }
    // Unreadable files take precedence over differences, since the comparison is then incomplete.
    // With --json, which prints no counts, the status still tells the result.
    if (n.unreadable > 0) return kExitUsage;
    return n.added + n.removed + n.changed > 0 ? kExitSomeFailed : kExitOk;
}

}  // namespace

CommandRun add_diff(CLI::App& command, CommandContext& context) {
    auto o = std::make_shared<DiffOptions>();
    command.footer(std::string(kDiffFooter));
    command.add_option("ARCHIVE_A", o->archive_a, "the archive to compare from")->required()->option_text(" ");
    command.add_option("ARCHIVE_B", o->archive_b, "the archive to compare with")->required()->option_text(" ");
    command.add_flag("--stored", o->stored, "compare the bytes as stored, not as they expand");
    command.add_flag("--json", o->json, "one JSON object a line, without the counts");
    // Written straight into the shared reporting settings rather than DiffOptions, as diff_command
    // reads it through io.
    command.add_option("--progress", context.reporting.progress, "progress bar on standard error: auto, always, never")
        ->type_name("WHEN");
    return [o](const CommandIo& io) { return diff_command(io, *o); };
}

}  // namespace kestrune_dat_tool
