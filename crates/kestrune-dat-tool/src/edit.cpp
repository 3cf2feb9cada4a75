// put, rm, create and import: changing archives through DatEditor, one
// transaction a command, and the structural part of verify.
//
// Every change goes through the editor, whose commit either happens whole or
// not at all.
#include "commands.hpp"

#include <binread/io_error.hpp>
#include <kestrune/parse_uint.hpp>
#include <kestrune/text.hpp>
#include <kestrune_dat/editor.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>

namespace kestrune_dat_tool {

namespace {

using kestrune_dat::DatEditor;
using kestrune_dat::DatError;

// Implements the commands that change an archive, and the check of how its blocks are used. put,
// rm and import follow one path: validate arguments and input, open an editor, stage each change
// in it, then call commit(), which is the only step that alters the archive. Returning before
// commit() therefore abandons what was staged. create makes its archive directly, with no commit.
// Helpers such as open_editor() and resolve_number() report their own errors and return an empty
// result, so callers just pass on a status: kExitUsage for bad arguments or unusable input,
// kExitSomeFailed when a change could not be made.
std::string os_error(int code) { return binread::IoError::from_os(code).display(); }

// Files are at most 4 GiB - 1 bytes: the directory stores sizes in 32 bits.
constexpr std::uint64_t kMaxFileBytes = std::numeric_limits<std::uint32_t>::max();

// How the tool words a failure to open an archive for changing.
void report_open_failure(const CommandIo& io, const std::string& path, const DatError& e) {
    const std::string shown = kestrune::escape_for_terminal(path);
    // A path failure carries the system's own error, which says more than a description of the
    // archive; other errors concern the contents and go through describe().
    if (const auto* p = e.path_failure())
        io.usage_error("cannot open archive " + shown + ": " + p->source.display());
    else
        io.usage_error("cannot edit archive " + shown + ": " + describe(e));
}

// What arrives on fd until its end, as long as it fits in a file.
kestrune::expected<std::vector<std::uint8_t>, std::string> read_fd(int fd) {
    // The descriptor stays open, since it may be standard input; closing it is left to whoever
    // opened it.
    return read_to_end(fd, kMaxFileBytes, "larger than 4 GiB - 1 bytes, the most a file can hold");
}

// A regular file's bytes; never follows a symbolic link when at_dir is given.
kestrune::expected<std::vector<std::uint8_t>, std::string> read_path(int at_dir, const std::string& name) {
    // O_NOFOLLOW concerns only the last part of the name. With AT_FDCWD it is left out, so a FILE
    // given to put may be a symbolic link.
    const int flags = O_RDONLY | O_CLOEXEC | (at_dir == AT_FDCWD ? 0 : O_NOFOLLOW);
    const int fd = ::openat(at_dir, name.c_str(), flags);
    if (fd < 0) return kestrune::unexpected("cannot open: " + os_error(errno));
    struct stat st {};
    // Opening a folder for reading succeeds, so the kind is checked here, and on the open
    // descriptor, so that the file tested is the very one that is read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return kestrune::unexpected(std::string("not a regular file"));
    }
    auto bytes = read_fd(fd);
    ::close(fd);
    return bytes;
}

// An absent option gives the fallback, while an empty result means the error was already reported.
// The limit is inclusive: 4294967295 is accepted and 4294967296 refused, so the cast loses
// nothing.
std::optional<std::uint32_t> resolve_number(const CommandIo& io, std::string_view option,
                                            const std::optional<std::string>& text, std::uint32_t fallback) {
    if (!text) return fallback;
    if (auto v = kestrune::parse_uint(*text, {.max = 0xFFFFFFFF})) return static_cast<std::uint32_t>(*v);
    io.usage_error("invalid value '" + kestrune::escape_for_terminal(*text) + "' for " + std::string(option) +
                   ": expected an unsigned integer below 2^32");
    return std::nullopt;
}

// "0x" and eight hexadecimal digits, then ".bin": the names extract writes.
std::optional<std::uint32_t> id_of_name(std::string_view name) {
    // The length is 2 for "0x", 8 for the digits and 4 for ".bin". In "0x0A000001.bin" the first
    // ten characters, "0x0A000001", go to parse_id(), which judges the digits.
    if (name.size() != 14 || !name.starts_with("0x") || !name.ends_with(".bin")) return std::nullopt;
    return parse_id(name.substr(0, 10));
}

}  // namespace

// An empty result has already been reported, so callers return kExitUsage without a message of
// their own.
std::optional<DatEditor> open_editor(const CommandIo& io, const std::string& path) {
    auto editor = DatEditor::open(path);
    if (!editor) {
        report_open_failure(io, path, editor.error());
        return std::nullopt;
    }
    return std::move(*editor);
}

// The message can promise an unchanged archive only because the editor's commit is all or nothing.
int commit(const CommandIo& io, DatEditor& editor, const std::string& archive) {
    if (auto done = editor.commit(); !done) {
        io.failure("cannot change " + kestrune::escape_for_terminal(archive) + ": " + describe(done.error()) +
                   "; the archive is as it was");
        return kExitSomeFailed;
    }
    return kExitOk;
}

int put_command(const CommandIo& io, const PutOptions& o) {
    const auto id = resolve_id(io, o.id);
    if (!id) return kExitUsage;
    kestrune_dat::PutOptions put;
    put.compress = o.compress;
    // Without the option the stored value is 0, even when an existing file is replaced: put does
    // not look up the old entry, whereas import carries its timestamp and version over.
    const auto timestamp = resolve_number(io, "--timestamp", o.timestamp, 0);
    if (!timestamp) return kExitUsage;
    const auto version = resolve_number(io, "--version", o.version, 0);
    if (!version) return kExitUsage;
    put.timestamp = *timestamp;
    put.version = *version;

    // The input first: a file that cannot be read changes nothing.
    auto bytes = o.file == "-" ? read_fd(STDIN_FILENO) : read_path(AT_FDCWD, o.file);
    if (!bytes) {
        const std::string shown = o.file == "-" ? "standard input" : kestrune::escape_for_terminal(o.file);
        return io.usage_error("cannot read " + shown + ": " + bytes.error());
    }
    auto editor = open_editor(io, o.archive);
    if (!editor) return kExitUsage;
    // This only stages the file. On failure the editor goes out of scope uncommitted and the
    // archive keeps its contents.
    if (auto staged = editor->put(*id, *bytes, put); !staged) {
        io.file_failure(*id, describe(staged.error()));
        return kExitSomeFailed;
    }
    if (const int status = commit(io, *editor, o.archive); status != kExitOk) return status;
    io.out << "put " << hex_id(*id) << " (" << bytes->size() << " bytes) into "
           << kestrune::escape_for_terminal(o.archive) << '\n';
    return kExitOk;
}

int rm_command(const CommandIo& io, const RmOptions& o) {
    std::vector<std::uint32_t> ids;
    // All identifiers are resolved before the archive is opened, so one mistyped argument stops
    // the command before anything is removed.
    for (const std::string& text : o.ids) {
        const auto id = resolve_id(io, text);
        if (!id) return kExitUsage;
        ids.push_back(*id);
    }
    // std::unique drops only neighbouring duplicates, hence the sort: 5, 3, 5 becomes 3, 5. Left
    // in, the second 5 would find its file already gone and count as a failure.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    auto editor = open_editor(io, o.archive);
    if (!editor) return kExitUsage;
    std::uint64_t removed = 0, failed = 0;
    for (const std::uint32_t id : ids) {
        auto gone = editor->remove(id);
        // There are two ways to fail: the call itself gives an error, or it succeeds and answers
        // false because the archive has no such file.
        if (gone && *gone) {
            ++removed;
            continue;
        }
        io.file_failure(id, gone ? "no such file in the archive" : describe(gone.error()));
        ++failed;
    }
    // Unlike import, rm commits even when some identifiers failed. With three given and one
    // missing, two files are removed, the summary says "1 failed" and the status is
    // kExitSomeFailed.
    if (const int status = commit(io, *editor, o.archive); status != kExitOk) return status;
    io.out << "removed " << removed << " files from " << kestrune::escape_for_terminal(o.archive) << "; " << failed
           << " failed\n";
    return failed == 0 ? kExitOk : kExitSomeFailed;
}

int create_command(const CommandIo& io, const CreateOptions& o) {
    std::uint32_t block_size = 1024;
    if (o.block_size) {
        // parse_uint enforces the upper limit and the second test the lower one, so 64 and 1048576
        // are both accepted and 63 is not.
        const auto v = kestrune::parse_uint(*o.block_size, {.max = 1048576});
        if (!v || *v < 64) {
            return io.usage_error("invalid value '" + kestrune::escape_for_terminal(*o.block_size) +
                                  "' for --block-size: expected a number from 64 to 1048576");
        }
        block_size = static_cast<std::uint32_t>(*v);
    }
    // The new archive exists once this succeeds; the editor is needed only to learn whether it
    // did.
    auto editor = DatEditor::create(o.archive, block_size);
    if (!editor) {
        const std::string shown = kestrune::escape_for_terminal(o.archive);
        if (const auto* p = editor.error().path_failure())
            return io.usage_error("cannot create archive " + shown + ": " + p->source.display());
        return io.usage_error("cannot create archive " + shown + ": " + describe(editor.error()));
    }
    io.out << "created " << kestrune::escape_for_terminal(o.archive) << " (blocks of " << block_size << " bytes)\n";
    return kExitOk;
}

int import_command(const CommandIo& io, const ImportOptions& o) {
    namespace fs = std::filesystem;
    const std::string shown_dir = kestrune::escape_for_terminal(o.directory);
    // Opened only to find out early, with a clear system error, whether the path is a folder that
    // can be read. The walk below opens it again by name.
    const int dir = ::open(o.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return io.usage_error("cannot open folder " + shown_dir + ": " + os_error(errno));
    ::close(dir);

    // The layout extract writes: DIR/TYPE/0xXXXXXXXX.bin. Anything else is
    // named and left alone, so that a stray file never lands in the archive.
    struct Found {
        std::uint32_t id;
        fs::path path;
    };
    std::vector<Found> found;
    std::error_code ec;
    // With an error_code the iterator does not throw: a failed step sets ec and ends the loop, and
    // the check after the loop tells that from a normal end.
    for (fs::directory_iterator types(o.directory, ec), end; !ec && types != end; types.increment(ec)) {
        const std::string type_name = types->path().filename().string();
        // is_directory() follows symbolic links, so a link to a folder passes it and has to be
        // turned away by is_symlink(). Skipped entries are warnings and do not change the exit
        // status.
        if (!types->is_directory(ec) || types->is_symlink(ec) || !kestrune_dat::DatFileType::from_name(type_name)) {
            io.warning("skipping " + kestrune::escape_for_terminal(types->path().string()) +
                       ": not a file type's folder");
            continue;
        }
        // Kept apart from ec so that an error inside one type's folder is reported with that
        // folder's name.
        std::error_code inner;
        for (fs::directory_iterator files(types->path(), inner), fend; !inner && files != fend;
             files.increment(inner)) {
            const std::string name = files->path().filename().string();
            // These are passed over without a warning, unlike other names that do not fit.
            if (name.starts_with('.') && name.ends_with(".partial")) continue;  // extract's leftovers
            const auto id = id_of_name(name);
            if (!id) {
                io.warning("skipping " + kestrune::escape_for_terminal(files->path().string()) +
                           ": not named 0xXXXXXXXX.bin");
                continue;
            }
            found.push_back({*id, files->path()});
        }
        if (inner)
            return io.usage_error("cannot read folder " + kestrune::escape_for_terminal(type_name) + ": " +
                                  os_error(inner.value()));
    }
    if (ec) return io.usage_error("cannot read folder " + shown_dir + ": " + os_error(ec.value()));
    // Folders are listed in no particular order. Sorting gives a repeatable order of staging and
    // messages, and puts equal identifiers side by side for the next check.
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.id < b.id; });
    // The identifier comes from the file name alone, so 0x0A000001.bin may turn up under two type
    // folders. Staging both would let the later one silently win, so the import stops before the
    // archive is opened. Starting at 1 keeps i - 1 valid, and an empty list skips the loop.
    for (std::size_t i = 1; i < found.size(); ++i) {
        if (found[i].id == found[i - 1].id) {
            return io.usage_error(hex_id(found[i].id) +
                                  " is in two folders: " + kestrune::escape_for_terminal(found[i - 1].path.string()) +
                                  " and " + kestrune::escape_for_terminal(found[i].path.string()));
        }
    }

    auto editor = open_editor(io, o.archive);
    if (!editor) return kExitUsage;
    // A replaced file keeps how it was stored, its flags, timestamp and
    // version, so that extract then import changes only contents.
    std::uint64_t failed = 0, bytes_read = 0;
    for (const Found& f : found) {
        // A file that cannot be read is counted and the loop goes on, so one run names every bad
        // file even though a single one is enough to cancel the import.
        auto bytes = read_path(AT_FDCWD, f.path.string());
        if (!bytes) {
            io.file_failure(f.id, kestrune::escape_for_terminal(f.path.string()) + ": " + bytes.error());
            ++failed;
            continue;
        }
        kestrune_dat::PutOptions put;
        // The compress option decides only for files new to the archive; for an existing file the
        // lines below replace it with the way the old one was stored.
        put.compress = o.compress;
        if (const auto old = editor->find(f.id)) {
            put.compress = old->is_compressed();
            put.extra_flags = old->bit_flags;
            put.timestamp = old->timestamp;
            put.version = old->version;
        }
        if (auto staged = editor->put(f.id, *bytes, put); !staged) {
            io.file_failure(f.id, describe(staged.error()));
            ++failed;
            continue;
        }
        bytes_read += bytes->size();
    }
    // One transaction: all of the files or none.
    if (failed != 0) {
        // The count is 0 however many files were staged, because returning here leaves the editor
        // uncommitted. With 10 files and 1 failure, the 9 good ones are dropped as well.
        io.out << "imported 0 files into " << kestrune::escape_for_terminal(o.archive) << "; " << failed
               << " failed, the archive is as it was\n";
        return kExitSomeFailed;
    }
    if (const int status = commit(io, *editor, o.archive); status != kExitOk) return status;
    // Reached only when nothing failed, so found.size() is exactly the number of files staged and
    // committed.
    io.out << "imported " << found.size() << " files (" << bytes_read << " bytes) into "
           << kestrune::escape_for_terminal(o.archive) << "; 0 failed\n";
    return kExitOk;
}

int verify_structure(const CommandIo& io, const std::string& archive, std::uint32_t header_file_size) {
    auto report = kestrune_dat::check_archive_space(archive);
    // If the check itself cannot run, nothing is known about the blocks, and that counts as a
    // failure, not a pass.
    if (!report) return io.failure("cannot check how blocks are used: " + describe(report.error()));
    const kestrune_dat::SpaceReport& r = *report;
    auto blocks = [](const std::vector<std::uint32_t>& list) {
        std::string text;
        for (std::size_t i = 0; i < list.size() && i < 10; ++i) text += (i == 0 ? "" : ", ") + hex_id(list[i]);
        if (list.size() > 10) text += ", ...";
        return text;
    };
    // Stays kExitOk unless a fault below replaces it with what io.failure() returns. Each test
    // runs whatever the earlier ones found.
    int status = kExitOk;
    if (!r.used_twice.empty()) {
        status =
            io.failure(std::to_string(r.used_twice.size()) + " blocks used more than once: " + blocks(r.used_twice));
    }
    if (!r.off_grid.empty()) {
        status = io.failure(std::to_string(r.off_grid.size()) +
                            " chain blocks off the block grid or past the end: " + blocks(r.off_grid));
    }
    if (!r.free_list_problem.empty()) {
        status = io.failure("the free list is malformed: " + kestrune::escape_for_terminal(r.free_list_problem));
    }
    // Compared before file_size_matches is looked at, because the two directions differ in weight:
    // 900 bytes under a header that says 1000 is a fault, 1100 bytes only a warning about a tail
    // the next change reuses.
    if (r.file_length < header_file_size) {
        status = io.failure("the file is " + std::to_string(r.file_length) +
                            " bytes long, shorter than its header's file_size " + std::to_string(header_file_size));
    } else if (!r.file_size_matches) {
        io.warning("the file is " + std::to_string(r.file_length) + " bytes long, longer than its header's file_size " +
                   std::to_string(header_file_size) +
                   ": blocks of a change that did not complete, reused by "
                   "the next one");
    }
    // Leaked blocks waste space but belong to no file, so they warn without touching status. The
    // total comes from leaked_blocks and the sample of names from the leaked list.
    if (r.leaked_blocks != 0) {
        io.warning(std::to_string(r.leaked_blocks) +
                   " blocks neither used nor free (leaked; compact reclaims them): " + blocks(r.leaked));
    }
    return status;
}

}  // namespace kestrune_dat_tool
