#include "cli.hpp"

#include "commands.hpp"
#include "completion.hpp"
#include "selection.hpp"
#include "synth.hpp"

#include <CLI/CLI.hpp>
#include <kestrune/parse_uint.hpp>
#include <kestrune/text.hpp>
#include <kestrune_dat/version.hpp>

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace kestrune_dat_tool {
namespace {

constexpr std::string_view kFooter =
    "Exit status: 0 on success, 1 when some files failed, 2 for a bad command line or an\n"
    "archive that cannot be opened.\n";

constexpr std::string_view kSynthDescription =
    "Writes a synthetic portal archive: files under many portal prefixes, sizes from a few\n"
    "bytes to hundreds of KiB, a share of them stored compressed, a multi-level directory,\n"
    "and language strings in windows-1252, UTF-8, UTF-16LE and UTF-16BE, among them the\n"
    "known record 0x31000010. The same options always give the same archive.\n"
    "\n"
    "The archive is written to a temporary file in the same folder and renamed into place, so\n"
    "a run that fails leaves a file already at OUTPUT as it was.\n"
    "\n"
    "On success it prints one line to standard output:\n"
    "  wrote <path>: <bytes> bytes, <files> files (<compressed> compressed); <N> LanguageString\n"
    "  records, <T> total chars\n"
    "where N and T are the counts the archive check reports for the archive (T counts Unicode\n"
    "scalar values).\n";

constexpr std::string_view kImportStringsFooter =
    "An entry replaces its record when its translation is not empty, not fuzzy and not the\n"
    "record's text already; its msgctxt names the record (0xXXXXXXXX). An entry whose msgid is\n"
    "not the record's current text is stale: it was made against another text (run msgmerge\n"
    "with a new template); --accept-stale takes it. The record keeps its encoding when that can\n"
    "hold the new text, and becomes UTF-8 otherwise; it stays compressed when it was. Every\n"
    "other file keeps its bytes. All of it is one change: an interruption leaves the archive as\n"
    "it was.\n"
    "\n"
    "Exit status: 0 when every entry was used; 1 when some were stale or rejected (an identifier\n"
    "the archive has no language string for, a plural entry, a NUL in the translation): nothing\n"
    "is changed then, unless --partial commits the accepted entries; 2 when the file cannot be\n"
    "read or parsed, or holds two entries for one identifier: nothing is changed then.\n";

constexpr std::string_view kMountFooter =
    "The tree is what extract writes: TYPE/0xXXXXXXXX.bin, one folder per file type, or one\n"
    "folder per archive (named after its file) when several are mounted. Unmount with\n"
    "fusermount3 -u MOUNTPOINT, or SIGINT or SIGTERM to a mount in the foreground.\n"
    "\n"
    "Read-only unless --write. With --write, a file created or overwritten in its type's\n"
    "folder is committed alone when its last handle closes or on fsync; rm removes it at\n"
    "once. Each is one change of the archive: an interruption leaves it before or after.\n"
    "\n"
    "Options (-o): uid=N, gid=N, fmask=OCTAL, dmask=OCTAL, umask=OCTAL, allow_other,\n"
    "allow_root, default_permissions, auto_unmount, max_read=N, fsname=NAME, subtype=NAME,\n"
    "nodev, nosuid, dev, suid, exec, noexec, atime, noatime, sync, async, dirsync.\n"
    "\n"
    "Exit status: 0 once unmounted; 2 when nothing was mounted (a bad option, an archive\n"
    "that does not open, a mount point that is missing, not empty or mounted already).\n";

// Numbers are parsed here rather than by the option parser, which would take
// "-3" as a huge unsigned value and "010" as octal.
std::optional<std::uint64_t> parse_uint(std::string_view s, std::uint64_t max) {
    const auto v = kestrune::parse_uint(s, {.max = max});
    if (!v) return std::nullopt;
    return *v;
}

std::optional<std::uint64_t> parse_size(std::string_view s) {
    std::uint64_t unit = 1;
    std::string_view digits = s;
    if (!s.empty()) {
        switch (s.back()) {
            case 'k':
            case 'K': unit = std::uint64_t{1} << 10; break;
            case 'm':
            case 'M': unit = std::uint64_t{1} << 20; break;
            case 'g':
            case 'G': unit = std::uint64_t{1} << 30; break;
            default: break;
        }
        if (unit != 1) digits.remove_suffix(1);
    }
    const auto v = parse_uint(digits, std::numeric_limits<std::uint64_t>::max() / unit);
    if (!v) return std::nullopt;
    return *v * unit;
}

std::optional<double> parse_share(std::string_view s) {
    double v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// Option values as given; converted once the command line has parsed.
struct SynthArgs {
    std::string output;
    std::string seed, files, language_strings, size, compressed_share, block_size, fan_out;
};

int synth_command(const CommandIo& io, CLI::App& sub, const SynthArgs& a) {
    SynthOptions o;
    auto given = [&](const char* name) { return sub.get_option(name)->count() > 0; };
    auto bad = [&](std::string_view name, const std::string& value, std::string_view expected) {
        return io.usage_error("invalid value '" + kestrune::escape_for_terminal(value) + "' for " + std::string(name) +
                              ": " + std::string(expected));
    };
    constexpr std::uint64_t u32max = std::numeric_limits<std::uint32_t>::max();
    if (given("--seed")) {
        const auto v = parse_uint(a.seed, std::numeric_limits<std::uint64_t>::max());
        if (!v) return bad("--seed", a.seed, "expected an unsigned integer");
        o.seed = *v;
    }
    if (given("--size")) {
        const auto v = parse_size(a.size);
        if (!v) return bad("--size", a.size, "expected bytes, optionally with K, M or G");
        o.target_size = *v;
    }
    if (given("--compressed-share")) {
        const auto v = parse_share(a.compressed_share);
        if (!v) return bad("--compressed-share", a.compressed_share, "expected a number from 0 to 1");
        o.compressed_share = *v;
    }
    const std::pair<const char*, std::pair<const std::string*, std::uint32_t*>> counts[] = {
        {"--files", {&a.files, &o.files}},
        {"--language-strings", {&a.language_strings, &o.language_strings}},
        {"--block-size", {&a.block_size, &o.block_size}},
        {"--fan-out", {&a.fan_out, &o.fan_out}},
    };
    for (const auto& [name, slot] : counts) {
        if (!given(name)) continue;
        const auto v = parse_uint(*slot.first, u32max);
        if (!v) return bad(name, *slot.first, "expected an unsigned integer");
        *slot.second = static_cast<std::uint32_t>(*v);
    }
    if (auto ok = validate(o); !ok) return io.usage_error(ok.error());

    auto summary = synthesize(o, a.output);
    if (!summary) return io.usage_error(summary.error());
    io.out << "wrote " << kestrune::escape_for_terminal(a.output) << ": " << summary->archive_bytes << " bytes, "
           << summary->files << " files (" << summary->compressed << " compressed); " << summary->language_strings
           << " LanguageString records, " << summary->total_chars << " total chars\n";
    return kExitOk;
}

CLI::Option* add_archive(CLI::App* sub, std::string& archive) {
    return sub->add_option("ARCHIVE", archive, "the archive (.dat) to read; - reads it from standard input")
        ->required()
        ->option_text(" ");
}

// -q, and for commands that go file by file -v and --progress; every command
// binds the same variables, since only one of them runs.
struct ReportingArgs {
    bool quiet = false;
    bool verbose = false;
    std::string progress;
};

void add_reporting(CLI::App* sub, ReportingArgs& r, bool per_file) {
    sub->add_flag("-q,--quiet", r.quiet, "errors only: no warnings, summary or progress");
    if (!per_file) return;
    sub->add_flag("-v,--verbose", r.verbose, "one line per file");
    sub->add_option("--progress", r.progress, "progress bar on standard error: auto (on a terminal), always, never")
        ->type_name("WHEN");
}

// The command a misspelt word most likely meant: the only one it begins, or
// the nearest within a typo or two (transpositions count as one).
std::optional<std::string> suggest_command(std::string_view word, const CLI::App& app) {
    std::optional<std::string> prefix_of;
    std::size_t prefixes = 0;
    std::optional<std::string> best;
    std::size_t best_distance = std::numeric_limits<std::size_t>::max();
    for (const CLI::App* sub : app.get_subcommands({})) {
        if (sub->get_group().empty()) continue;  // hidden commands are never suggested
        const std::string& name = sub->get_name();
        if (word.size() >= 2 && name.starts_with(word)) {
            ++prefixes;
            prefix_of = name;
        }
        // Optimal string alignment distance.
        std::vector<std::vector<std::size_t>> d(word.size() + 1, std::vector<std::size_t>(name.size() + 1));
        for (std::size_t i = 0; i <= word.size(); ++i) d[i][0] = i;
        for (std::size_t j = 0; j <= name.size(); ++j) d[0][j] = j;
        for (std::size_t i = 1; i <= word.size(); ++i) {
            for (std::size_t j = 1; j <= name.size(); ++j) {
                const std::size_t cost = word[i - 1] == name[j - 1] ? 0 : 1;
                d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
                if (i > 1 && j > 1 && word[i - 1] == name[j - 2] && word[i - 2] == name[j - 1]) {
                    d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
                }
            }
        }
        const std::size_t distance = d[word.size()][name.size()];
        const std::size_t allowed = name.size() <= 4 ? 1 : 2;
        if (distance <= allowed && distance < best_distance) {
            best = name;
            best_distance = distance;
        }
    }
    if (prefixes == 1) return prefix_of;
    return best;
}

std::string unknown_command(std::string_view word, const CLI::App& app) {
    std::string line = "kestrune-dat: error: unknown command '" + kestrune::escape_for_terminal(word) + "'";
    if (const auto meant = suggest_command(word, app)) line += "; did you mean '" + *meant + "'?";
    return line + " (see 'kestrune-dat --help')\n";
}

constexpr std::string_view kServeFooter =
    "Serves an explorer of ARCHIVE on http://127.0.0.1 (a free port unless --port names one)\n"
    "and prints, as its first line, the address to open, with a fresh token: requests without\n"
    "it are refused. With ARCHIVE_B the explorer also shows what diff lists. The archives are\n"
    "only read. SIGINT or SIGTERM stops it. The JSON API under /api/ is in docs/serve.md.\n"
    "\n"
    "Exit status: 0 once stopped, 2 for a bad command line, an archive that cannot be opened\n"
    "or an address that cannot be listened on.\n";

std::string version_line() { return "kestrune-dat " + std::string(kestrune_dat::version()) + "\n"; }

}  // namespace

int run(std::span<const std::string_view> args, std::ostream& out, std::ostream& err, const Console& console) {
    CLI::App app("Reads, lists, extracts and verifies block-structured .dat archives.", "kestrune-dat");
    app.set_help_flag("-h,--help", "show this help and exit");
    app.require_subcommand(1);
    app.footer(std::string(kFooter));
    app.get_formatter()->column_width(28);

    ReportingArgs reporting;

    InfoOptions info;
    CLI::App* info_cmd = app.add_subcommand("info", "header, kind, directory shape and what the archive holds");
    add_archive(info_cmd, info.archive);
    info_cmd->add_flag("--json", info.json, "one JSON document on one line");
    add_reporting(info_cmd, reporting, false);

    LsOptions ls;
    CLI::App* ls_cmd = app.add_subcommand("ls", "one row per entry, in ascending identifier order");
    add_archive(ls_cmd, ls.archive);
    add_selection(ls_cmd, ls.select);
    ls_cmd->add_flag("--json", ls.json, "one JSON object a line");
    ls_cmd->add_flag("-l,--long", ls.long_, "add the flags (and the version, which --raw shows anyway)");
    ls_cmd->add_flag("--raw", ls.raw, "the entries as stored: timestamps as numbers, no expanded size");
    add_reporting(ls_cmd, reporting, false);

    CatOptions cat;
    CLI::App* cat_cmd =
        app.add_subcommand("cat", "write the chosen files' bytes to standard output, in identifier order");
    add_archive(cat_cmd, cat.archive);
    add_selection(cat_cmd, cat.select);
    cat_cmd->add_flag("-f,--force", cat.force, "write even when standard output is a terminal");
    add_reporting(cat_cmd, reporting, false);

    ExtractOptions extract;
    std::string extract_dir;
    bool extract_overwrite = false, extract_skip = false;
    CLI::App* extract_cmd = app.add_subcommand("extract", "write files as DIR/TYPE/0xXXXXXXXX.bin");
    add_archive(extract_cmd, extract.archive);
    CLI::Option* extract_dir_opt =
        extract_cmd->add_option("DIR", extract_dir, "folder to write into; created when missing (not with -O)")
            ->option_text(" ");
    add_selection(extract_cmd, extract.select);
    extract_cmd->add_flag("-O,--stdout", extract.to_stdout,
                          "write the files' bytes to standard output, one after another");
    extract_cmd->add_flag("-f,--force", extract.force, "with -O, write even when standard output is a terminal");
    extract_cmd->add_flag("--overwrite", extract_overwrite,
                          "replace files already there (default: keep them, reported)");
    extract_cmd->add_flag("--skip-existing", extract_skip, "leave files already there alone, silently");
    std::string extract_named_dir;
    CLI::Option* extract_named_dir_opt =
        extract_cmd
            ->add_option("-C,--directory", extract_named_dir,
                         "folder to write into; every word after the archive then chooses files")
            ->type_name("DIR");
    add_reporting(extract_cmd, reporting, true);

    StringsOptions strings;
    CLI::App* strings_cmd = app.add_subcommand("strings", "every language string, in ascending identifier order");
    add_archive(strings_cmd, strings.archive);
    add_selection(strings_cmd, strings.select);
    strings_cmd->add_flag("--json", strings.json, "one JSON object a line, text unescaped");
    bool strings_po = false, strings_pot = false;
    std::string strings_output;
    strings_cmd->add_flag("--po", strings_po, "a gettext PO file: msgctxt the identifier, msgid the text");
    strings_cmd->add_flag("--pot", strings_pot, "a gettext template: as --po, every translation empty");
    strings_cmd->add_flag("--fill", strings.fill, "with --po, each translation is the text itself");
    CLI::Option* strings_output_opt =
        strings_cmd->add_option("-o,--output", strings_output, "with --po or --pot, the file to write (replaced whole)")
            ->type_name("FILE");
    std::string strings_lang;
    CLI::Option* strings_lang_opt =
        strings_cmd
            ->add_option("--lang", strings_lang, "with --po, the translation's language: its Language and Plural-Forms")
            ->type_name("LL[_CC]");
    add_reporting(strings_cmd, reporting, false);

    VerifyOptions verify;
    std::string verify_jobs;
    CLI::App* verify_cmd = app.add_subcommand("verify", "read every file and language string; list failures");
    add_archive(verify_cmd, verify.archive);
    add_selection(verify_cmd, verify.select);
    verify_cmd->add_flag("--json", verify.json, "one JSON object a line: failures, then the summary");
    add_reporting(verify_cmd, reporting, true);
    CLI::Option* jobs_opt =
        verify_cmd->add_option("-j,--jobs", verify_jobs, "worker threads (default: processors)")->type_name("N");

#ifdef KESTRUNE_HAVE_SERVE
    ServeOptions serve;
    std::string serve_b;
    CLI::App* serve_cmd = app.add_subcommand("serve", "explore the archive (and its changes) in a web browser");
    serve_cmd->footer(std::string(kServeFooter));
    add_archive(serve_cmd, serve.archive);
    CLI::Option* serve_b_opt =
        serve_cmd->add_option("ARCHIVE_B", serve_b, "a second archive, to compare with")->option_text(" ");
    serve_cmd->add_option("--bind", serve.bind, "the address to listen on (default 127.0.0.1)")->option_text("ADDRESS");
    serve_cmd->add_option("--port", serve.port, "the port to listen on (default 0: any free port)")
        ->option_text("PORT");
    serve_cmd->add_flag("--open", serve.open, "start the desktop's browser on the address");
    add_reporting(serve_cmd, reporting, false);
#endif

    DiffOptions diff;
    CLI::App* diff_cmd = app.add_subcommand("diff", "list the files two archives add, remove and change");
    diff_cmd->footer(std::string(kDiffFooter));
    diff_cmd->add_option("ARCHIVE_A", diff.archive_a, "the archive to compare from")->required()->option_text(" ");
    diff_cmd->add_option("ARCHIVE_B", diff.archive_b, "the archive to compare with")->required()->option_text(" ");
    diff_cmd->add_flag("--stored", diff.stored, "compare the bytes as stored, not as they expand");
    diff_cmd->add_flag("--json", diff.json, "one JSON object a line, without the counts");
    diff_cmd->add_option("--progress", reporting.progress, "progress bar on standard error: auto, always, never")
        ->type_name("WHEN");

    // Hidden (no group): the completion script, written from this parser.
    std::string completion_shell;
    CLI::App* completion_cmd = app.add_subcommand("completion", "write the bash completion script")->group("");
    completion_cmd->add_option("SHELL", completion_shell, "the shell: bash")
        ->required()
        ->check(CLI::IsMember({"bash"}));

    // Changing archives: each command is one transaction.
    PutOptions put;
    std::string put_timestamp, put_version;
    CLI::App* put_cmd = app.add_subcommand("put", "add or replace one file, from FILE or standard input");
    put_cmd->add_option("ARCHIVE", put.archive, "the archive (.dat) to change")->required()->option_text(" ");
    put_cmd->add_option("ID", put.id, "the file's identifier, 0x hexadecimal or decimal")->required()->option_text(" ");
    put_cmd->add_option("FILE", put.file, "the file's new contents; - reads standard input")
        ->required()
        ->option_text(" ");
    put_cmd->add_flag("--compress", put.compress, "store the file compressed");
    CLI::Option* put_timestamp_opt =
        put_cmd->add_option("--timestamp", put_timestamp, "the entry's timestamp (default 0)")->type_name("N");
    CLI::Option* put_version_opt =
        put_cmd->add_option("--version", put_version, "the entry's version (default 0)")->type_name("N");

    RmOptions rm;
    CLI::App* rm_cmd = app.add_subcommand("rm", "remove files, in one change");
    rm_cmd->add_option("ARCHIVE", rm.archive, "the archive (.dat) to change")->required()->option_text(" ");
    rm_cmd
        ->add_option("ID", rm.ids,
                     "the files: identifiers (0x hexadecimal or decimal), ranges LOW-HIGH, patterns with * and ?, "
                     "file type names")
        ->required()
        ->option_text(" ");

    CreateOptions create;
    std::string create_block_size;
    CLI::App* create_cmd = app.add_subcommand("create", "write a new, empty archive; never replaces a file");
    create_cmd->add_option("ARCHIVE", create.archive, "the archive (.dat) to create")->required()->option_text(" ");
    CLI::Option* create_block_size_opt =
        create_cmd->add_option("--block-size", create_block_size, "block size in bytes, 64 to 1048576 (default 1024)")
            ->type_name("N");

    ImportOptions import;
    CLI::App* import_cmd = app.add_subcommand("import", "add or replace every DIR/TYPE/0xXXXXXXXX.bin, in one change");
    import_cmd->add_option("ARCHIVE", import.archive, "the archive (.dat) to change")->required()->option_text(" ");
    import_cmd->add_option("DIR", import.directory, "a folder laid out as extract writes it")
        ->required()
        ->option_text(" ");
    import_cmd->add_flag("--compress", import.compress, "store files the archive does not hold yet compressed");
    import_cmd->add_flag("--follow-links", import.follow_links, "import what symbolic links in DIR point to");
    std::string import_output;
    CLI::Option* import_output_opt =
        import_cmd->add_option("-o,--output", import_output, "change a copy written to OUT; ARCHIVE stays as it is")
            ->type_name("OUT");
    add_reporting(import_cmd, reporting, true);

    ImportStringsOptions import_strings;
    CLI::App* import_strings_cmd = app.add_subcommand(
        "import-strings", "replace language strings with the translations of a PO file, in one change");
    import_strings_cmd->footer(std::string(kImportStringsFooter));
    import_strings_cmd->add_option("ARCHIVE", import_strings.archive, "the archive (.dat) to change")
        ->required()
        ->option_text(" ");
    import_strings_cmd
        ->add_option("FILE", import_strings.file, "a PO file, or JSON lines as strings --json prints them (.jsonl)")
        ->required()
        ->option_text(" ");
    import_strings_cmd->add_flag("-n,--dry-run", import_strings.dry_run, "list what would change; change nothing");
    import_strings_cmd->add_flag("--accept-stale", import_strings.accept_stale,
                                 "take entries whose msgid is not the record's current text");
    import_strings_cmd->add_flag("--partial", import_strings.partial,
                                 "commit the accepted entries when others are rejected");
    std::string import_strings_output;
    CLI::Option* import_strings_output_opt =
        import_strings_cmd
            ->add_option("-o,--output", import_strings_output, "change a copy written to OUT; ARCHIVE stays as it is")
            ->type_name("OUT");
    add_reporting(import_strings_cmd, reporting, true);

    CompactOptions compact;
    std::string compact_output;
    CLI::App* compact_cmd = app.add_subcommand("compact", "rewrite the archive without free or leaked blocks");
    add_archive(compact_cmd, compact.archive);
    CLI::Option* compact_output_opt =
        compact_cmd->add_option("OUT", compact_output, "where to write (default: in place)")->option_text(" ");
    compact_cmd->add_flag("--wait", compact.wait, "wait for an editor of the destination instead of failing");
    compact_cmd->add_flag("--break-links", compact.break_links,
                          "replace a destination that has other hard links, which keep the old archive");
    add_reporting(compact_cmd, reporting, true);

#ifdef KESTRUNE_MOUNT
    MountOptions mount;
    CLI::App* mount_cmd = app.add_subcommand("mount", "show archives as a file system (FUSE) until unmounted");
    mount_cmd->footer(std::string(kMountFooter));
    mount_cmd->add_option("PATHS", mount.paths, "the archives (.dat), then the mount point, an empty folder")
        ->required()
        ->option_text(" ");
    mount_cmd->add_option("-o", mount.options, "mount options, comma-separated (below)")
        ->type_name("OPT[,OPT...]")
        ->allow_extra_args(false);
    mount_cmd->add_flag("-f,--foreground", mount.foreground, "stay in the foreground; SIGINT or SIGTERM unmounts");
    mount_cmd->add_flag("-d,--debug", mount.debug, "in the foreground, with libfuse's debug output");
    mount_cmd->add_flag("--write", mount.write, "one archive only: files written, replaced and removed change it");
    mount_cmd->add_flag("--compress", mount.compress, "with --write, store the files written compressed");
    add_reporting(mount_cmd, reporting, true);
#else
    const CLI::App* mount_cmd = nullptr;
#endif

    SynthArgs synth;
    CLI::App* synth_cmd = app.add_subcommand("synth", "write a synthetic portal archive");
    synth_cmd->footer(std::string(kSynthDescription));
    synth_cmd->add_option("OUTPUT", synth.output, "the archive to write")->required()->option_text(" ");
    synth_cmd->add_option("--seed", synth.seed, "generator seed (default 1)")->type_name("N");
    synth_cmd->add_option("--files", synth.files, "number of files, language strings included (default 2000)")
        ->type_name("N");
    synth_cmd->add_option("--language-strings", synth.language_strings, "number of language strings (default 200)")
        ->type_name("N");
    synth_cmd
        ->add_option("--size", synth.size,
                     "approximate archive size in bytes; K, M and G suffixes are powers of 1024 "
                     "(default: the files' natural sizes)")
        ->type_name("SIZE");
    synth_cmd
        ->add_option("--compressed-share", synth.compressed_share,
                     "share of files stored compressed, 0 to 1 (default 0.25)")
        ->type_name("X");
    synth_cmd->add_option("--block-size", synth.block_size, "block size in bytes, 64 to 1048576 (default 1024)")
        ->type_name("N");
    synth_cmd->add_option("--fan-out", synth.fan_out, "entries per directory node, 1 to 61 (default 61)")
        ->type_name("N");

    std::string help_topic;
    CLI::App* help_cmd = app.add_subcommand("help", "the help of kestrune-dat, or of one command");
    help_cmd->add_option("COMMAND", help_topic, "the command")->option_text(" ");

    // Every command, whenever it was added, answers -V.
    app.set_version_flag("-V,--version", version_line(), "show the version and exit");
    // put's --version is the entry's version: there only -V shows the tool's.
    for (CLI::App* sub : app.get_subcommands({})) {
        const bool own_version = sub->get_option_no_throw("--version") != nullptr;
        sub->set_version_flag(own_version ? "-V" : "-V,--version", version_line(), "show the version and exit");
    }

    // A first word that names no command would otherwise read as "a command
    // is required".
    std::string_view command = args.empty() ? std::string_view() : args.front();
    CLI::App* named = nullptr;
    for (CLI::App* sub : app.get_subcommands({})) {
        if (sub->get_name() == command) named = sub;
    }
    if (!command.empty() && !command.starts_with('-') && named == nullptr) {
        err << unknown_command(command, app);
        return kExitUsage;
    }
    const std::string who = named ? "kestrune-dat " + named->get_name() : "kestrune-dat";
    // Output that cannot be written is a failure, whatever came before it.
    auto flushed = [&](int status, const std::string& name) {
        out.flush();
        if (out) return status;
        err << name << ": error: cannot write to standard output\n";
        return kExitSomeFailed;
    };
    // The parser takes the words last first.
    std::vector<std::string> words(args.rbegin(), args.rend());
    try {
        app.parse(words);
    } catch (const CLI::CallForHelp&) {
        // The help of the command named, when one is.
        out << app.help();
        return flushed(kExitOk, who);
    } catch (const CLI::CallForVersion&) {
        out << version_line();
        return flushed(kExitOk, who);
    } catch (const CLI::ParseError& e) {
        err << who << ": error: " << kestrune::escape_for_terminal(e.what()) << " (see '" << who << " --help')\n";
        return kExitUsage;
    }

    const CLI::App* chosen = app.get_subcommands().front();
    CommandIo io{out, err, console, chosen->get_name()};
    // Option combinations are checked here, before any command writes.
    if (reporting.quiet && reporting.verbose) return io.usage_error("-q and -v cannot be used together");
    io.reporting.quiet = reporting.quiet;
    io.reporting.verbose = reporting.verbose;
    if (const CLI::Option* p = chosen->get_option_no_throw("--progress"); p != nullptr && p->count() > 0) {
        if (reporting.progress == "always") {
            io.reporting.progress = ProgressMode::Always;
        } else if (reporting.progress == "never") {
            io.reporting.progress = ProgressMode::Never;
        } else if (reporting.progress != "auto") {
            return io.usage_error("invalid value '" + kestrune::escape_for_terminal(reporting.progress) +
                                  "' for --progress: expected auto, always or never");
        }
    }
    int status = kExitUsage;
    if (chosen == help_cmd) {
        if (help_topic.empty()) {
            out << app.get_formatter()->make_help(&app, "kestrune-dat", CLI::AppFormatMode::Normal);
        } else {
            const CLI::App* topic = nullptr;
            for (const CLI::App* sub : app.get_subcommands({})) {
                if (sub->get_name() == help_topic) topic = sub;
            }
            if (topic == nullptr) {
                err << unknown_command(help_topic, app);
                return kExitUsage;
            }
            out << topic->help("kestrune-dat");
        }
        return flushed(kExitOk, who);
    } else if (chosen == info_cmd) {
        status = info_command(io, info);
    } else if (chosen == ls_cmd) {
        status = ls_command(io, ls);
    } else if (chosen == cat_cmd) {
        status = cat_command(io, cat);
    } else if (chosen == extract_cmd) {
        if (extract_overwrite && extract_skip) {
            return io.usage_error("--overwrite and --skip-existing cannot be used together");
        }
        if (extract.to_stdout && (extract_overwrite || extract_skip)) {
            return io.usage_error(std::string(extract_overwrite ? "--overwrite" : "--skip-existing") +
                                  " is about files in DIR; it does not go with -O");
        }
        if (extract_named_dir_opt->count() > 0) {
            if (extract.to_stdout) return io.usage_error("-C names the folder to write into; it does not go with -O");
            // The word where DIR would be is then the first selector.
            if (extract_dir_opt->count() > 0)
                extract.select.selectors.insert(extract.select.selectors.begin(), extract_dir);
            extract.directory = extract_named_dir;
            extract.directory_named = true;
        } else if (extract_dir_opt->count() > 0) {
            extract.directory = extract_dir;
        }
        if (extract_overwrite) extract.existing = Existing::Overwrite;
        if (extract_skip) extract.existing = Existing::Skip;
        status = extract_command(io, extract);
    } else if (chosen == strings_cmd) {
        if (int(strings_po) + int(strings_pot) + int(strings.json) > 1) {
            return io.usage_error("--json, --po and --pot cannot be used together");
        }
        if (strings.fill && !strings_po) return io.usage_error("--fill goes with --po");
        if (strings_lang_opt->count() > 0) {
            if (!strings_po) return io.usage_error("--lang goes with --po (a template has no language)");
            strings.lang = strings_lang;
        }
        if (strings_output_opt->count() > 0) {
            if (!strings_po && !strings_pot) return io.usage_error("-o goes with --po or --pot");
            strings.output = strings_output;
        }
        if (strings_po || strings_pot) {
            strings.format = strings_po ? StringsFormat::Po : StringsFormat::Pot;
            status = strings_po_command(io, strings);
        } else {
            status = strings_command(io, strings);
        }
    } else if (chosen == verify_cmd) {
        if (jobs_opt->count() > 0) {
            const auto jobs = parse_uint(verify_jobs, 1024);
            if (!jobs || *jobs == 0) {
                return io.usage_error("invalid value '" + kestrune::escape_for_terminal(verify_jobs) +
                                      "' for --jobs: expected a number from 1 to 1024");
            }
            verify.jobs = static_cast<unsigned>(*jobs);
        }
        status = verify_command(io, verify);
    } else if (chosen == diff_cmd) {
        status = diff_command(io, diff);
#ifdef KESTRUNE_HAVE_SERVE
    } else if (chosen == serve_cmd) {
        if (serve_b_opt->count() > 0) serve.archive_b = serve_b;
        status = serve_command(io, serve);
#endif
    } else if (chosen == completion_cmd) {
        status = completion_command(io, app);
    } else if (chosen == put_cmd) {
        if (put_timestamp_opt->count() > 0) put.timestamp = put_timestamp;
        if (put_version_opt->count() > 0) put.version = put_version;
        status = put_command(io, put);
    } else if (chosen == rm_cmd) {
        status = rm_command(io, rm);
    } else if (chosen == create_cmd) {
        if (create_block_size_opt->count() > 0) create.block_size = create_block_size;
        status = create_command(io, create);
    } else if (chosen == import_cmd) {
        if (import_output_opt->count() > 0) import.output = import_output;
        status = import_command(io, import);
    } else if (chosen == import_strings_cmd) {
        if (import_strings_output_opt->count() > 0) {
            if (import_strings.dry_run) return io.usage_error("-o writes a changed copy; a dry run writes nothing");
            import_strings.output = import_strings_output;
        }
        status = import_strings_command(io, import_strings);
    } else if (chosen == compact_cmd) {
        if (compact_output_opt->count() > 0) compact.output = compact_output;
        status = compact_command(io, compact);
#ifdef KESTRUNE_MOUNT
    } else if (chosen == mount_cmd) {
        status = mount_command(io, mount);
#endif
    } else if (chosen == synth_cmd) {
        status = synth_command(io, *synth_cmd, synth);
    }
    return flushed(status, "kestrune-dat " + chosen->get_name());
}

}  // namespace kestrune_dat_tool
