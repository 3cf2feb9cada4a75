// The archive commands of kestrune-dat, behind the command-line parser.
#pragma once

#include "cli.hpp"

#include <kestrune/compat.hpp>
#include <kestrune/hex_id.hpp>
#include <kestrune_dat/bytes.hpp>
#include <kestrune_dat/database.hpp>
#include <kestrune_dat/editor.hpp>
#include <kestrune_dat/file_type.hpp>
#include <kestrune_dat/language_string.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune_dat_tool {

using kestrune::hex_id;

// When a command draws its progress bar.
enum class ProgressMode { Auto, Always, Never };

// How much a command says: -q, -v and --progress.
struct Reporting {
    bool quiet = false;    // errors only: no warnings, summaries or progress
    bool verbose = false;  // one line per file
    ProgressMode progress = ProgressMode::Auto;
};

// Where a command writes, and how it reports problems.
struct CommandIo {
    std::ostream& out;
    std::ostream& err;
    const Console& console;
    std::string_view command;
    Reporting reporting{};

    // Whether to draw a progress bar on standard error: on a terminal unless
    // -q or -v asks for other output, or as --progress says.
    bool progress() const;

    // One line on standard error; returns kExitUsage.
    int usage_error(std::string_view message) const;
    // One line on standard error; returns kExitSomeFailed.
    int failure(std::string_view message) const;
    // One line on standard error that does not change the exit status;
    // nothing under -q.
    void warning(std::string_view message) const;
    // The line about a file that failed, and writing it to standard error.
    std::string file_failure_line(std::uint32_t id, std::string_view message) const;
    void file_failure(std::uint32_t id, std::string_view message) const;
};

// What parse_id() accepts, as messages say it.
constexpr std::string_view kIdForms = "0x and up to 8 hexadecimal digits, or a decimal number below 2^32";
// "0x" and one to eight hexadecimal digits, or a decimal number below 2^32.
std::optional<std::uint32_t> parse_id(std::string_view text);

// One JSON value on one line, as every --json output writes it; text that is
// not UTF-8 is replaced, not refused.
std::string json_line(const nlohmann::ordered_json& j);

// A file's failure as the tool words it.
std::string describe(const kestrune_dat::DatError& error);

// The most the tool reads from standard input (an archive, put's data): it
// is held in memory whole.
constexpr std::uint64_t kMaxStdinBytes = std::uint64_t{1} << 30;
constexpr std::string_view kStdinTooLarge = "more than 1 GiB, the most the tool reads from standard input";

// What arrives on fd until its end. Memory grows with what arrives, never with
// what the data claims; more than `limit` bytes fails with `too_large`, at
// once when fd is a regular file whose size says so.
kestrune::expected<std::vector<std::uint8_t>, std::string> read_to_end(int fd, std::uint64_t limit,
                                                                       std::string_view too_large);

// Opens the archive; on failure reports it (status 2) and returns nullopt.
// A file that is not an archive (too short, another magic, a folder) is
// refused before its directory is read: "PATH is not an archive: ...".
// The path "-" reads the archive from standard input into memory.
std::optional<kestrune_dat::DatDatabase> open_archive(const CommandIo& io, const std::string& path);
// "PATH is not an archive: ..." when the file at path cannot be an archive;
// nullopt when it can, or cannot be read at all (opening reports that).
std::optional<std::string> not_an_archive(const std::string& path);
// The archive's name in messages: escaped for a terminal, "standard input" for "-".
std::string archive_name(const std::string& path);
// A file's bytes, expanded and checked: a compressed file must expand to
// exactly its declared size. The error is the tool's wording of the failure.
kestrune::expected<kestrune_dat::Bytes, std::string> fetch_checked(const kestrune_dat::DatDatabase& db,
                                                                   std::uint32_t id);
// Whether to refuse writing bytes to standard output because it is a terminal
// and force is false; a refusal is reported (status 2).
bool refuse_terminal(const CommandIo& io, bool force);
// Parses an identifier; on failure reports it and returns nullopt.
std::optional<std::uint32_t> resolve_id(const CommandIo& io, const std::string& text);
// Resolves a --type value; on failure reports it and returns nullopt.
std::optional<kestrune_dat::DatFileType> resolve_type(const CommandIo& io, const std::string& name);

kestrune_dat::DatFileType type_of(const kestrune_dat::DatDatabase& db, std::uint32_t id);

// The document info --json prints.
nlohmann::ordered_json info_json(const kestrune_dat::DatDatabase& db, const std::string& archive);
// What a file expands to: its stored size, or for a compressed file the size
// its payload declares, read from the payload's first bytes without expanding.
std::optional<std::uint32_t> expanded_size(const kestrune_dat::DatDatabase& db, const kestrune_dat::DatFileEntry& e);
// The object ls --json prints for a file of the archive.
nlohmann::ordered_json entry_json(const kestrune_dat::DatDatabase& db, std::uint32_t id,
                                  std::optional<std::uint32_t> expanded);
// A language string as strings reads it, with the encoding its text was stored in.
struct DecodedString {
    kestrune_dat::LanguageString record;
    text_encoding::Encoding encoding = text_encoding::Encoding::Windows1252;
};
// The file's language string; the error is the tool's wording of the failure.
kestrune::expected<DecodedString, std::string> read_language_string(const kestrune_dat::DatDatabase& db,
                                                                    std::uint32_t id);

// The selection as given on the command line (selection.hpp checks it).
struct SelectionArgs {
    std::vector<std::string> types;      // --type, any number, names in any case
    std::vector<std::string> selectors;  // ID, LOW-HIGH, 0x patterns with * and ?, type names
};

struct InfoOptions {
    std::string archive;
    bool json = false;
};
struct LsOptions {
    std::string archive;
    SelectionArgs select;
    bool json = false;
    bool raw = false;    // the entries as stored: numeric timestamps, no expanded size
    bool long_ = false;  // flags and version too
};
struct CatOptions {
    std::string archive;
    SelectionArgs select;
    bool force = false;
};
// What extract does with a file already at a name it writes.
enum class Existing { Keep, Overwrite, Skip };
struct ExtractOptions {
    std::string archive;
    std::optional<std::string> directory;
    bool directory_named = false;  // given with -C: no word after the archive is read as a folder
    SelectionArgs select;
    bool to_stdout = false;
    bool force = false;
    Existing existing = Existing::Keep;
};
// What strings writes.
enum class StringsFormat { Text, Json, Po, Pot };
struct StringsOptions {
    std::string archive;
    SelectionArgs select;
    bool json = false;
    StringsFormat format = StringsFormat::Text;
    bool fill = false;                  // --po: each translation is the text itself
    std::optional<std::string> output;  // --po/--pot: the file to write; "-" or none is standard output
    std::optional<std::string> lang;    // --po: the translation's language, LL or LL_CC
};
struct VerifyOptions {
    std::string archive;
    SelectionArgs select;
    std::optional<unsigned> jobs;
    bool json = false;
};

int info_command(const CommandIo& io, const InfoOptions& o);
int ls_command(const CommandIo& io, const LsOptions& o);
int cat_command(const CommandIo& io, const CatOptions& o);
int extract_command(const CommandIo& io, const ExtractOptions& o);
int strings_command(const CommandIo& io, const StringsOptions& o);
int verify_command(const CommandIo& io, const VerifyOptions& o);
// strings --po and --pot (translate.cpp).
int strings_po_command(const CommandIo& io, const StringsOptions& o);
// gettext's Plural-Forms value for a language (LL or LL_CC); nullopt for a
// malformed code or a language without a known rule.
std::optional<std::string_view> plural_forms(std::string_view lang);

struct DiffOptions {
    std::string archive_a;
    std::string archive_b;
    bool stored = false;
    bool json = false;
};
// What diff --help says below the options: the comparison and its statuses.
extern const std::string_view kDiffFooter;
// Status 0 when the archives hold the same files, 1 when they differ, 2 on
// trouble, as cmp.
int diff_command(const CommandIo& io, const DiffOptions& o);
// One archive of a comparison, and its name in messages.
struct DiffSide {
    const kestrune_dat::DatDatabase& db;
    const std::string& path;
};
struct DiffCounts {
    std::uint64_t added = 0, removed = 0, changed = 0, unchanged = 0, unreadable = 0;
};
// diff's comparison: report is called for each added, removed and changed
// file in ascending identifier order; files that cannot be read are reported
// on io.err and counted as unreadable.
DiffCounts diff_archives(
    const CommandIo& io, const DiffSide& a, const DiffSide& b, bool stored,
    const std::function<void(std::string_view change, std::uint32_t id, kestrune_dat::DatFileType type)>& report,
    const std::function<void(std::size_t done, std::size_t total)>& progress = {});

// Changing archives (edit.cpp): one transaction a command.
struct PutOptions {
    std::string archive;
    std::string id;
    std::string file;  // "-" is standard input
    bool compress = false;
    std::optional<std::string> timestamp;
    std::optional<std::string> version;
};
struct RmOptions {
    std::string archive;
    std::vector<std::string> ids;
};
struct CreateOptions {
    std::string archive;
    std::optional<std::string> block_size;
};
struct ImportOptions {
    std::string archive;
    std::string directory;
    bool compress = false;              // for files the archive does not hold yet
    bool follow_links = false;          // import what symbolic links in DIR point to
    std::optional<std::string> output;  // -o: change a copy written there
};
struct CompactOptions {
    std::string archive;  // "-" is standard input
    std::optional<std::string> output;
    bool wait = false;         // for an editor holding the destination
    bool break_links = false;  // replace a destination that has other hard links
};
int put_command(const CommandIo& io, const PutOptions& o);
int rm_command(const CommandIo& io, const RmOptions& o);
int create_command(const CommandIo& io, const CreateOptions& o);
int import_command(const CommandIo& io, const ImportOptions& o);
int compact_command(const CommandIo& io, const CompactOptions& o);
// Opens the archive for changing; on failure reports it and returns nullopt.
std::optional<kestrune_dat::DatEditor> open_editor(const CommandIo& io, const std::string& path);

// What an editing command changes: the archive in place, or (-o OUT) a copy
// of it that replaces OUT once its change has committed, the archive left
// untouched. The copy is made under the archive's writer lock, held to the
// end, so that no other writer changes the archive meanwhile (under its
// reader lock when the archive cannot be opened for writing).
class EditTarget {
public:
    // Opens the editor; on failure reports it (status 2) and returns nullopt.
    static std::optional<EditTarget> open(const CommandIo& io, const std::string& archive,
                                          const std::optional<std::string>& output);
    EditTarget(EditTarget&& other) noexcept;
    EditTarget& operator=(EditTarget&&) = delete;
    // Removes a copy that was not put in place.
    ~EditTarget();

    kestrune_dat::DatEditor& editor() { return *editor_; }
    // The archive as named, or OUT: for messages.
    const std::string& shown() const { return output_ ? *output_ : archive_; }
    // Commits the staged changes; with -o, renames the copy over OUT, even
    // when nothing changed. A failure is reported (status 1).
    int commit(const CommandIo& io);

private:
    EditTarget() = default;
    std::string archive_;
    std::optional<std::string> output_;
    std::string copy_;                                   // the copy's temporary name, with -o
    unsigned mode_ = 0;                                  // the archive's permission bits, for the copy
    std::optional<kestrune_dat::DatEditor> source_;      // the archive's writer lock, with -o
    std::optional<kestrune_dat::DatReaderLock> reader_;  // or its reader lock, when it is read-only
    std::optional<kestrune_dat::DatEditor> editor_;
};
// Commits the editor's changes; a failure is reported (status 1).
int commit(const CommandIo& io, kestrune_dat::DatEditor& editor, const std::string& archive);

// mount (mount.cpp, built where libfuse 3 is found): archives as a file system.
struct MountOptions {
    std::vector<std::string> paths;    // ARCHIVE... MOUNTPOINT
    std::vector<std::string> options;  // -o values, comma-separated
    bool foreground = false;
    bool debug = false;
    bool write = false;
    bool compress = false;
};
int mount_command(const CommandIo& io, const MountOptions& o);
// serve (serve/serve.cpp): the explorer in the browser, until SIGINT or SIGTERM.
struct ServeOptions {
    std::string archive;
    std::optional<std::string> archive_b;
    std::string bind = "127.0.0.1";
    std::string port = "0";
    bool open = false;
};
int serve_command(const CommandIo& io, const ServeOptions& o);

// import-strings (translate.cpp): translations from a PO or JSON-lines file.
struct ImportStringsOptions {
    std::string archive;
    std::string file;  // .jsonl, .json or .ndjson: JSON lines; anything else: PO
    bool dry_run = false;
    bool accept_stale = false;          // take entries made against another text
    bool partial = false;               // commit the accepted entries when others are rejected
    std::optional<std::string> output;  // -o: change a copy written there
};
int import_strings_command(const CommandIo& io, const ImportStringsOptions& o);
// verify's check of one file: its failure, or nullopt when it reads (and a
// language string parses and carries its own identifier). Adds the bytes it
// expanded and the strings it parsed to the counts.
struct VerifyTally {
    std::uint64_t expanded_bytes = 0;
    std::uint64_t language_strings = 0;
};
std::optional<std::string> verify_file(const kestrune_dat::DatDatabase& db, std::uint32_t id, VerifyTally& tally);
// verify's check of how the archive's blocks are used: faults are errors
// (status 1), leaked blocks and an interrupted change's tail are warnings.
int verify_structure(const CommandIo& io, const std::string& archive, std::uint32_t header_file_size);

}  // namespace kestrune_dat_tool
