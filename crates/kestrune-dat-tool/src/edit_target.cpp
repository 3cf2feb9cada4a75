// put, rm, create and import: changing archives through DatEditor, one
// transaction a command, and the structural part of verify.
//
// Every change goes through the editor, whose commit either happens whole or
// not at all.
#include "commands.hpp"
#include "progress.hpp"
#include "selection.hpp"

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
#include <utility>

namespace kestrune_dat_tool {

namespace {

using kestrune_dat::DatEditor;
using kestrune_dat::DatError;

std::string os_error(int code) { return binread::IoError::from_os(code).display(); }

// Files are at most 4 GiB - 1 bytes: the directory stores sizes in 32 bits.
constexpr std::uint64_t kMaxFileBytes = std::numeric_limits<std::uint32_t>::max();

// How the tool words a failure to open an archive for changing.
void report_open_failure(const CommandIo& io, const std::string& path, const DatError& e) {
    const std::string shown = kestrune::escape_for_terminal(path);
    if (const auto* p = e.path_failure())
        io.usage_error("cannot open archive " + shown + ": " + p->source.display());
    else
        io.usage_error("cannot edit archive " + shown + ": " + describe(e));
}

// What arrives on fd until its end, as long as it fits in a file.
kestrune::expected<std::vector<std::uint8_t>, std::string> read_fd(int fd) {
    return read_to_end(fd, kMaxFileBytes, "larger than 4 GiB - 1 bytes, the most a file can hold");
}

// A regular file's bytes. Opened without blocking, so that a FIFO put in
// its place cannot stall the tool, and refused unless regular.
kestrune::expected<std::vector<std::uint8_t>, std::string> read_path(int at_dir, const std::string& name,
                                                                     bool follow_links = true) {
    const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow_links ? 0 : O_NOFOLLOW);
    const int fd = ::openat(at_dir, name.c_str(), flags);
    if (fd < 0 && errno == ELOOP && !follow_links) return kestrune::unexpected(std::string("a symbolic link"));
    if (fd < 0) return kestrune::unexpected("cannot open: " + os_error(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return kestrune::unexpected(std::string("not a regular file"));
    }
    auto bytes = read_fd(fd);
    ::close(fd);
    return bytes;
}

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
    if (name.size() != 14 || !name.starts_with("0x") || !name.ends_with(".bin")) return std::nullopt;
    return parse_id(name.substr(0, 10));
}

}  // namespace

std::optional<DatEditor> open_editor(const CommandIo& io, const std::string& path) {
    // Never edit what is not an archive: the editor would take it as one.
    if (auto problem = not_an_archive(path)) {
        io.usage_error(*problem);
        return std::nullopt;
    }
    auto editor = DatEditor::open(path);
    if (!editor) {
        report_open_failure(io, path, editor.error());
        return std::nullopt;
    }
    return std::move(*editor);
}

std::optional<EditTarget> EditTarget::open(const CommandIo& io, const std::string& archive,
                                           const std::optional<std::string>& output) {
    EditTarget t;
    t.archive_ = archive;
    if (!output) {
        t.editor_ = open_editor(io, archive);
        if (!t.editor_) return std::nullopt;
        return t;
    }
    const std::string shown_out = kestrune::escape_for_terminal(*output);
    if (*output == "-") {
        io.usage_error("-o writes an archive, which cannot go to standard output");
        return std::nullopt;
    }
    if (auto problem = not_an_archive(archive)) {
        io.usage_error(*problem);
        return std::nullopt;
    }
    // The writer lock keeps other writers out while the archive is copied. An
    // archive that cannot be opened for writing (read-only, on a read-only
    // file system) is copied under the reader lock: no block of the state
    // the copy starts from is reused meanwhile.
    if (auto source = DatEditor::open(archive)) {
        t.source_.emplace(std::move(*source));
    } else if (source.error().path_failure() != nullptr) {
        auto reader = kestrune_dat::DatReaderLock::acquire(archive);
        if (!reader) {
            report_open_failure(io, archive, reader.error());
            return std::nullopt;
        }
        t.reader_.emplace(std::move(*reader));
    } else {
        report_open_failure(io, archive, source.error());
        return std::nullopt;
    }
    struct stat in {
    }, out{};
    if (::stat(archive.c_str(), &in) != 0) in.st_mode = 0;
    if (in.st_mode != 0 && ::stat(output->c_str(), &out) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino) {
        io.usage_error("-o " + shown_out + " is the archive itself; leave -o out to change it in place");
        return std::nullopt;
    }
    // The copy lives beside OUT so that the last step is a rename.
    const std::filesystem::path out_path(*output);
    std::string pattern = (out_path.parent_path() / ("." + out_path.filename().string() + ".XXXXXX")).string();
    const int to = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (to < 0) {
        io.usage_error("cannot write " + shown_out + ": " + os_error(errno));
        return std::nullopt;
    }
    t.copy_ = pattern;
    t.output_ = output;
    // OUT gets the archive's permissions, not the temporary file's 0600,
    // once the change is in (the copy is written meanwhile).
    t.mode_ = in.st_mode & 0777;
    const int from = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    std::string failed;
    if (from < 0) {
        failed = os_error(errno);
    } else {
        std::uint8_t chunk[1 << 16];
        for (;;) {
            const ssize_t n = ::read(from, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (n < 0) failed = os_error(errno);
                break;
            }
            for (ssize_t done = 0; done < n && failed.empty();) {
                const ssize_t w = ::write(to, chunk + done, static_cast<std::size_t>(n - done));
                if (w < 0 && errno != EINTR) failed = os_error(errno);
                if (w > 0) done += w;
            }
            if (!failed.empty()) break;
        }
        ::close(from);
    }
    if (failed.empty() && ::fsync(to) != 0) failed = os_error(errno);
    ::close(to);
    if (!failed.empty()) {
        io.usage_error("cannot copy " + kestrune::escape_for_terminal(archive) + " to " + shown_out + ": " + failed);
        return std::nullopt;
    }
    auto editor = DatEditor::open(t.copy_);
    if (!editor) {
        report_open_failure(io, archive, editor.error());
        return std::nullopt;
    }
    t.editor_ = std::move(*editor);
    return t;
}

EditTarget::EditTarget(EditTarget&& other) noexcept
    : archive_(std::move(other.archive_)),
      output_(std::move(other.output_)),
      copy_(std::exchange(other.copy_, {})),
      mode_(other.mode_),
      source_(std::move(other.source_)),
      reader_(std::move(other.reader_)),
      editor_(std::move(other.editor_)) {}

EditTarget::~EditTarget() {
    editor_.reset();
    if (!copy_.empty()) ::unlink(copy_.c_str());
}

int EditTarget::commit(const CommandIo& io) {
    if (editor_->has_changes()) {
        if (const int status = kestrune_dat_tool::commit(io, *editor_, shown()); status != kExitOk) return status;
    }
    if (!output_) return kExitOk;
    editor_.reset();
    const std::string shown_out = kestrune::escape_for_terminal(*output_);
    if (mode_ != 0) ::chmod(copy_.c_str(), mode_);
    if (::rename(copy_.c_str(), output_->c_str()) != 0) {
        return io.failure("cannot write " + shown_out + ": " + os_error(errno) + "; it is as it was");
    }
    copy_.clear();
    // The rename is durable once the folder is.
    const std::filesystem::path parent = std::filesystem::path(*output_).parent_path();
    const int dir = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return kExitOk;
}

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
    const auto timestamp = resolve_number(io, "--timestamp", o.timestamp, 0);
    if (!timestamp) return kExitUsage;
    const auto version = resolve_number(io, "--version", o.version, 0);
    if (!version) return kExitUsage;
    put.timestamp = *timestamp;
    put.version = *version;

    // The input first: a file that cannot be read changes nothing.
    auto bytes =
        o.file == "-" ? read_to_end(STDIN_FILENO, kMaxStdinBytes, kStdinTooLarge) : read_path(AT_FDCWD, o.file);
    if (!bytes) {
        const std::string shown = o.file == "-" ? "standard input" : kestrune::escape_for_terminal(o.file);
        return io.usage_error("cannot read " + shown + ": " + bytes.error());
    }
    auto editor = open_editor(io, o.archive);
    if (!editor) return kExitUsage;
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
    const auto selection = Selection::parse(io, SelectionArgs{.types = {}, .selectors = o.ids});
    if (!selection) return kExitUsage;
    auto editor = open_editor(io, o.archive);
    if (!editor) return kExitUsage;
    // The files as the editor found them, to resolve patterns and types.
    const auto db = open_archive(io, o.archive);
    if (!db) return kExitUsage;
    const Selected chosen = select(io, *db, *selection);
    std::uint64_t removed = 0, failed = chosen.unmatched;
    for (const std::uint32_t id : chosen.ids) {
        auto gone = editor->remove(id);
        if (gone && *gone) {
            ++removed;
            continue;
        }
        io.file_failure(id, gone ? "no such file in the archive" : describe(gone.error()));
        ++failed;
    }
    if (const int status = commit(io, *editor, o.archive); status != kExitOk) return status;
    io.out << "removed " << removed << " files from " << kestrune::escape_for_terminal(o.archive) << "; " << failed
           << " failed\n";
    return failed == 0 ? kExitOk : kExitSomeFailed;
}

int create_command(const CommandIo& io, const CreateOptions& o) {
    std::uint32_t block_size = 1024;
    if (o.block_size) {
        const auto v = kestrune::parse_uint(*o.block_size, {.max = 1048576});
        if (!v || *v < 64) {
            return io.usage_error("invalid value '" + kestrune::escape_for_terminal(*o.block_size) +
                                  "' for --block-size: expected a number from 64 to 1048576");
        }
        block_size = static_cast<std::uint32_t>(*v);
    }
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

namespace {

// What a directory entry is, without following a link; "" for a regular file.
std::string_view not_regular(std::filesystem::file_type type) {
    using std::filesystem::file_type;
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

}  // namespace

int import_command(const CommandIo& io, const ImportOptions& o) {
    namespace fs = std::filesystem;
    const std::string shown_dir = kestrune::escape_for_terminal(o.directory);
    const int dir = ::open(o.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return io.usage_error("cannot open folder " + shown_dir + ": " + os_error(errno));
    ::close(dir);

    // The layout extract writes: DIR/TYPE/0xXXXXXXXX.bin, regular files only.
    // Anything else is named and left alone, so that a stray file never lands
    // in the archive and a FIFO or a device never blocks the import; links are
    // followed only when asked.
    struct Found {
        std::uint32_t id;
        kestrune_dat::DatFileType folder;
        fs::path path;
    };
    std::vector<Found> found;
    const auto kind_of = [&](const fs::directory_entry& e, std::error_code& ec) {
        return o.follow_links ? e.status(ec).type() : e.symlink_status(ec).type();
    };
    std::error_code ec;
    for (fs::directory_iterator types(o.directory, ec), end; !ec && types != end; types.increment(ec)) {
        const std::string type_name = types->path().filename().string();
        const auto folder = kestrune_dat::DatFileType::from_name(type_name);
        std::error_code kind_ec;
        const fs::file_type kind = kind_of(*types, kind_ec);
        if (kind != fs::file_type::directory || !folder) {
            const std::string_view what =
                kind == fs::file_type::symlink ? not_regular(kind) : "not a file type's folder";
            io.warning("skipping " + kestrune::escape_for_terminal(types->path().string()) + ": " + std::string(what));
            continue;
        }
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
            if (const std::string_view what = not_regular(kind_of(*files, file_ec)); !what.empty() || file_ec) {
                io.warning("skipping " + shown + ": " + (file_ec ? os_error(file_ec.value()) : std::string(what)));
                continue;
            }
            found.push_back({*id, *folder, files->path()});
        }
        if (inner)
            return io.usage_error("cannot read folder " + kestrune::escape_for_terminal(type_name) + ": " +
                                  os_error(inner.value()));
    }
    if (ec) return io.usage_error("cannot read folder " + shown_dir + ": " + os_error(ec.value()));
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.id < b.id; });
    for (std::size_t i = 1; i < found.size(); ++i) {
        if (found[i].id == found[i - 1].id) {
            return io.usage_error(hex_id(found[i].id) +
                                  " is in two folders: " + kestrune::escape_for_terminal(found[i - 1].path.string()) +
                                  " and " + kestrune::escape_for_terminal(found[i].path.string()));
        }
    }

    auto target = EditTarget::open(io, o.archive, o.output);
    if (!target) return kExitUsage;
    DatEditor& editor = target->editor();
    // The stored files, to leave alone those whose bytes are the same.
    const auto db = open_archive(io, o.archive);
    if (!db) return kExitUsage;
    const kestrune_dat::DatArchiveKind kind = kestrune_dat::archive_kind(editor.header());
    // A replaced file keeps how it was stored, its flags, timestamp and
    // version, so that extract then import changes only contents.
    std::uint64_t failed = 0, imported = 0, unchanged = 0, bytes_read = 0;
    Progress progress(io.err, io.progress(), io.console.columns, found.size(), "importing");
    for (std::size_t i = 0; i < found.size(); ++i) {
        progress.update(i);
        const Found& f = found[i];
        const std::string shown = kestrune::escape_for_terminal(f.path.string());
        if (const auto type = kestrune_dat::DatFileType::from_id_in_dat(f.id, kind); type != f.folder) {
            progress.note(io.file_failure_line(f.id, shown + ": the identifier is of type " + std::string(type.name()) +
                                                         ", not " + std::string(f.folder.name())));
            ++failed;
            continue;
        }
        auto bytes = read_path(AT_FDCWD, f.path.string(), o.follow_links);
        if (!bytes) {
            progress.note(io.file_failure_line(f.id, shown + ": " + bytes.error()));
            ++failed;
            continue;
        }
        kestrune_dat::PutOptions put;
        put.compress = o.compress;
        if (const auto old = editor.find(f.id)) {
            if (old->is_compressed() || old->size == bytes->size()) {
                if (auto stored = db->get_file_checked(f.id);
                    stored && std::equal(stored->begin(), stored->end(), bytes->begin(), bytes->end())) {
                    ++unchanged;
                    continue;
                }
            }
            put.compress = old->is_compressed();
            put.extra_flags = old->bit_flags;
            put.timestamp = old->timestamp;
            put.version = old->version;
        }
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
        io.out << "imported 0 files into " << shown_archive << "; " << failed << " failed, "
               << (o.output ? "nothing written" : "the archive is as it was") << '\n';
        return kExitSomeFailed;
    }
    if (const int status = target->commit(io); status != kExitOk) return status;
    if (!io.reporting.quiet) {
        io.out << "imported " << imported << " files (" << bytes_read << " bytes) into " << shown_archive << "; "
               << unchanged << " unchanged, 0 failed\n";
    }
    return kExitOk;
}

int verify_structure(const CommandIo& io, const std::string& archive, std::uint32_t header_file_size) {
    auto report = kestrune_dat::check_archive_space(archive);
    if (!report) return io.failure("cannot check how blocks are used: " + describe(report.error()));
    const kestrune_dat::SpaceReport& r = *report;
    auto blocks = [](const std::vector<std::uint32_t>& list) {
        std::string text;
        for (std::size_t i = 0; i < list.size() && i < 10; ++i) text += (i == 0 ? "" : ", ") + hex_id(list[i]);
        if (list.size() > 10) text += ", ...";
        return text;
    };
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
    if (r.file_length < header_file_size) {
        status = io.failure("the file is " + std::to_string(r.file_length) +
                            " bytes long, shorter than its header's file_size " + std::to_string(header_file_size));
    } else if (!r.file_size_matches) {
        io.warning("the file is " + std::to_string(r.file_length) + " bytes long, longer than its header's file_size " +
                   std::to_string(header_file_size) +
                   ": blocks of a change that did not complete, reused by "
                   "the next one");
    }
    if (r.leaked_blocks != 0) {
        io.warning(std::to_string(r.leaked_blocks) +
                   " blocks neither used nor free (leaked; compact reclaims them): " + blocks(r.leaked));
    }
    return status;
}

}  // namespace kestrune_dat_tool
