// import: every DIR/TYPE/0xXXXXXXXX.bin, as extract writes them, in one change.
#include "commands/command.hpp"
#include "edit_target.hpp"
#include "progress.hpp"

#include <CLI/CLI.hpp>
#include <kestrune/text.hpp>

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>

namespace kestrune_dat_tool {

namespace {

using kestrune_dat::DatEditor;

// Brings the files of a folder tree into an archive, in two stages. import_command first walks DIR
// and builds a list of identifiers, paths and folder descriptors, stopping on duplicates before
// the archive is opened. It then reads each listed file, drops those equal to what is stored and
// stages the rest in the target's editor. Only the commit at the end applies the staged files, and
// it is reached only when no file failed. The folder descriptors stay open through both stages
// because the second reads through them. add_import binds the command line to the options and
// returns the function that starts this.
struct ImportOptions {
    std::string archive;
    std::string directory;
    bool compress = false;              // for files the archive does not hold yet
    bool follow_links = false;          // import what symbolic links in DIR point to
    std::optional<std::string> output;  // -o: change a copy written there
};

// "0x" and eight hexadecimal digits, then ".bin": the names extract writes.
std::optional<std::uint32_t> id_of_name(std::string_view name) {
    // 14 is 2 for "0x", 8 for the digits and 4 for ".bin"; the first 10 characters go to parse_id.
    // The prefix and suffix are matched by case, so "0X0600001A.bin" is refused here.
    if (name.size() != 14 || !name.starts_with("0x") || !name.ends_with(".bin")) return std::nullopt;
    return parse_id(name.substr(0, 10));
}

// What a directory entry is, without following a link; "" for a regular file.
std::string_view not_regular(std::filesystem::file_type type) {
    using std::filesystem::file_type;
    // Callers take an empty result as "import it", so only a regular file may return one. The
    // default also catches the types the library reports for a missing or unknown entry.
    switch (type) {
        case file_type::regular: return {};
        case file_type::directory: return "a folder";
        case file_type::symlink: return "a symbolic link (--follow-links follows it)";
        case file_type::fifo: return "a FIFO";
        case file_type::socket: return "a socket";
        case file_type::block:
        case file_type::character: return "a device";
        default: return "not a regular file";
    }
}

// Problems with the folder tree or with opening the archive end the command before anything is
// staged. Later failures belong to one file each: they are counted, the loop goes on so that one
// run names them all, and the result is kExitSomeFailed.
int import_command(const CommandIo& io, const ImportOptions& o) {
    namespace fs = std::filesystem;
    const std::string shown_dir = kestrune::escape_for_terminal(o.directory);
    // O_DIRECTORY makes the open fail here when DIR names something other than a folder.
    const int dir = ::open(o.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return io.usage_error("cannot open folder " + shown_dir + ": " + io_error_text(errno));
    // Each type's folder is read through the descriptor opened when it was
    // found, so that one replaced by a link meanwhile leads nowhere else.
    std::vector<int> folders{dir};
    // Holds a reference, not a copy, so descriptors added to the vector later are closed too, on
    // every return path.
    struct Closer {
        std::vector<int>& fds;
        ~Closer() {
            for (const int fd : fds) ::close(fd);
        }
    } const folders_guard{folders};

    // The layout extract writes: DIR/TYPE/0xXXXXXXXX.bin, regular files only.
    // Anything else is named and left alone, so that a stray file never lands
    // in the archive and a FIFO or a device never blocks the import; links are
    // followed only when asked.
    struct Found {
        std::uint32_t id;
        kestrune_dat::DatFileType folder;
        fs::path path;
        int at;  // the descriptor of its folder
    };
    std::vector<Found> found;
    // status follows a link and reports its target, symlink_status reports the link itself. With
    // --follow-links a link to a folder therefore passes as a folder, and without it as a link to
    // skip.
    const auto kind_of = [&](const fs::directory_entry& e, std::error_code& ec) {
        return o.follow_links ? e.status(ec).type() : e.symlink_status(ec).type();
    };
    std::error_code ec;
    // A failed increment also ends the loop, so ec has to be tested after it to tell a read error
    // from the end of the folder.
    for (fs::directory_iterator types(o.directory, ec), end; !ec && types != end; types.increment(ec)) {
        const std::string type_name = types->path().filename().string();
        const auto folder = kestrune_dat::DatFileType::from_name(type_name);
        std::error_code kind_ec;
        const fs::file_type kind = kind_of(*types, kind_ec);
        // Both tests must pass: a real folder with an unknown name is skipped, and so is a plain
        // file named like a type. Skipped entries only cause a warning; they do not count as
        // failed.
        if (kind != fs::file_type::directory || !folder) {
            const std::string_view what =
                kind == fs::file_type::symlink ? not_regular(kind) : "not a file type's folder";
            io.warning("skipping " + kestrune::escape_for_terminal(types->path().string()) + ": " + std::string(what));
            continue;
        }
        // Opened relative to dir, so a DIR renamed or replaced meanwhile does not change which
        // folder is searched. O_NOFOLLOW covers the time since the kind was looked up, when the
        // entry may have become a link.
        const int at =
            ::openat(dir, type_name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (o.follow_links ? 0 : O_NOFOLLOW));
        if (at < 0 && errno == ELOOP) {  // a link now
            io.warning("skipping " + kestrune::escape_for_terminal(types->path().string()) + ": " +
                       std::string(not_regular(fs::file_type::symlink)));
            continue;
        }
        if (at < 0)
            return io.usage_error("cannot read folder " + kestrune::escape_for_terminal(type_name) + ": " +
                                  io_error_text(errno));
        // Handed to the guard at once, and kept open because the Found entries carry this number
        // until their files are read. One descriptor per type folder is thus in use at the same
        // time.
        folders.push_back(at);
        std::error_code inner;
        for (fs::directory_iterator files(types->path(), inner), fend; !inner && files != fend;
             files.increment(inner)) {
            const std::string name = files->path().filename().string();
            if (name.starts_with('.') && name.ends_with(".partial")) continue;  // extract's leftovers
            const std::string shown = kestrune::escape_for_terminal(files->path().string());
            const auto id = id_of_name(name);
            if (!id) {
                io.warning("skipping " + shown + ": not named 0xXXXXXXXX.bin");
                continue;
            }
            std::error_code file_ec;
            // The kind is looked up before either condition is tested, so file_ec is already set.
            // When the lookup failed, its error is shown rather than the kind.
            if (const std::string_view what = not_regular(kind_of(*files, file_ec)); !what.empty() || file_ec) {
                io.warning("skipping " + shown + ": " + (file_ec ? io_error_text(file_ec.value()) : std::string(what)));
                continue;
            }
            found.push_back({*id, *folder, files->path(), at});
        }
        // An incomplete listing stops the command, since going on would import part of a folder as
        // if it were the whole.
        if (inner)
            return io.usage_error("cannot read folder " + kestrune::escape_for_terminal(type_name) + ": " +
                                  io_error_text(inner.value()));
    }
    if (ec) return io.usage_error("cannot read folder " + shown_dir + ": " + io_error_text(ec.value()));
    // Directory iteration has no fixed order. Sorting puts equal identifiers side by side for the
    // check below and makes files be staged in ascending order.
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.id < b.id; });
    // Starts at 1 to compare with the entry before, so a list of none or one needs no special
    // case.
    for (std::size_t i = 1; i < found.size(); ++i) {
        if (found[i].id == found[i - 1].id) {
            // 0x0600001a.bin and 0x0600001A.bin name one file too.
            const bool one_folder = found[i].path.parent_path() == found[i - 1].path.parent_path();
            return io.usage_error(hex_id(found[i].id) + (one_folder ? " has two files: " : " is in two folders: ") +
                                  kestrune::escape_for_terminal(found[i - 1].path.string()) + " and " +
                                  kestrune::escape_for_terminal(found[i].path.string()));
        }
    }

    auto target = EditTarget::open(io, o.archive, o.output);
    if (!target) return kExitUsage;
    DatEditor& editor = target->editor();
    // The stored files, to leave alone those whose bytes are the same.
    const auto db = open_archive(io, o.archive);
    if (!db) return kExitUsage;
    // Which type an identifier belongs to depends on the kind of archive, so the folder check in
    // the loop needs this.
    const kestrune_dat::DatArchiveKind kind = kestrune_dat::archive_kind(editor.header());
    // A replaced file keeps how it was stored, its flags, timestamp and
    // version, so that extract then import changes only contents.
    std::uint64_t failed = 0, imported = 0, unchanged = 0, bytes_read = 0;
    Progress progress(io.err, io.progress(), io.console.columns, found.size(), "importing");
    for (std::size_t i = 0; i < found.size(); ++i) {
        progress.update(i);
        const Found& f = found[i];
        const std::string shown = kestrune::escape_for_terminal(f.path.string());
        // The folder name claims a type and the identifier implies one. If they differ the file is
        // refused, as it is probably in the wrong folder.
        if (const auto type = kestrune_dat::DatFileType::from_id_in_dat(f.id, kind); type != f.folder) {
            progress.note(io.file_failure_line(f.id, shown + ": the identifier is of type " + std::string(type.name()) +
                                                         ", not " + std::string(f.folder.name())));
            ++failed;
            continue;
        }
        // Reads by folder descriptor and bare file name, not by the full path, which is kept for
        // messages.
        auto bytes = read_regular_file(f.at, f.path.filename().string(), o.follow_links);
        if (!bytes) {
            progress.note(io.file_failure_line(f.id, shown + ": " + bytes.error()));
            ++failed;
            continue;
        }
        kestrune_dat::PutOptions put;
        put.compress = o.compress;
        if (const auto old = editor.find(f.id)) {
            // An uncompressed file of another size cannot be equal, so 100 bytes stored against
            // 120 on disk skips reading the stored one. For a compressed file the sizes are not
            // compared, and the contents decide.
            if (old->is_compressed() || old->size == bytes->size()) {
                // When the stored file cannot be read back, this is false and the file from disk
                // replaces it. The four-iterator std::equal also compares lengths, so neither
                // range is overrun.
                if (auto stored = db->get_file_checked(f.id);
                    stored && std::equal(stored->begin(), stored->end(), bytes->begin(), bytes->end())) {
                    ++unchanged;
                    continue;
                }
            }
            // Overrides --compress, which therefore affects only files that editor.find does not
            // know.
            put.compress = old->is_compressed();
            put.extra_flags = old->bit_flags;
            put.timestamp = old->timestamp;
            put.version = old->version;
        }
        // Only stages the file; the archive changes at the commit.
        if (auto staged = editor.put(f.id, *bytes, put); !staged) {
            progress.note(io.file_failure_line(f.id, describe(staged.error())));
            ++failed;
            continue;
        }
        if (io.reporting.verbose) progress.note(shown);
        ++imported;
        bytes_read += bytes->size();
    }
    progress.finish(found.size());
    const std::string shown_archive = kestrune::escape_for_terminal(target->shown());
    // One transaction: all of the files or none.
    if (failed != 0) {
        // Returning without the commit drops the files already staged. With ten files and one
        // failure the line says 0 imported and 1 failed, and it is printed even with quiet
        // reporting.
        io.out << "imported 0 files into " << shown_archive << "; " << failed << " failed, "
               << (o.output ? "nothing written" : "the archive is as it was") << '\n';
        return kExitSomeFailed;
    }
    // Also runs when nothing was staged, for example when every file was unchanged or DIR held
    // none.
    if (const int status = target->commit(io); status != kExitOk) return status;
    if (!io.reporting.quiet) {
        io.out << "imported " << imported << " files (" << bytes_read << " bytes) into " << shown_archive << "; "
               << unchanged << " unchanged, 0 failed\n";
    }
    return kExitOk;
}

}  // namespace

CommandRun add_import(CLI::App& command, CommandContext& context) {
    struct Args {
        ImportOptions o;
        std::string output;
        CLI::Option* output_opt = nullptr;
    };
    // CLI11 keeps references to these fields and fills them when it parses, after this function
    // has returned. The shared pointer, copied into the returned function, keeps them alive until
    // then.
    auto a = std::make_shared<Args>();
    command.add_option("ARCHIVE", a->o.archive, "the archive (.dat) to change")->required()->option_text(" ");
    command.add_option("DIR", a->o.directory, "a folder laid out as extract writes it")->required()->option_text(" ");
    command.add_flag("--compress", a->o.compress, "store files the archive does not hold yet compressed");
    command.add_flag("--follow-links", a->o.follow_links, "import what symbolic links in DIR point to");
    a->output_opt =
        command.add_option("-o,--output", a->output, "change a copy written to OUT; ARCHIVE stays as it is")
            ->type_name("OUT");
    add_reporting(command, context.reporting, true);
    return [a](const CommandIo& io) {
        // The count tells whether -o was given at all, so o.output stays unset without it and the
        // archive itself is changed.
        if (a->output_opt->count() > 0) a->o.output = a->output;
        return import_command(io, a->o);
    };
}

}  // namespace kestrune_dat_tool
