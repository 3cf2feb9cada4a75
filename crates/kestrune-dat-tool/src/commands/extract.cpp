// extract: every chosen file as DIR/TYPE/0xXXXXXXXX.bin, or one after
// another on standard output (-O).
//
// Names come from identifiers and type names only. Everything below DIR is
// opened relative to DIR's descriptor without following symbolic links, and
// each file is written as an unnamed file linked in once whole (or, where the
// file system has none, under a temporary name renamed into place), so a
// link planted in DIR cannot redirect a write and a failed file leaves
// nothing half-written behind. Up to four worker threads write; one reports,
// in the files' order. A file already at a name is kept unless
// --overwrite says otherwise; the exclusive rename keeps it even when it
// appears while the file is written.
#include "commands.hpp"
#include "commands/command.hpp"
#include "progress.hpp"
#include "selection.hpp"

#include <CLI/CLI.hpp>
#include <binread/io_error.hpp>
#include <kestrune/text.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace kestrune_dat_tool {

namespace {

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

using kestrune_dat::DatFileType;

class Fd {
public:
    explicit Fd(int fd = -1) noexcept : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const noexcept { return fd_; }
    int release() noexcept { return std::exchange(fd_, -1); }
    explicit operator bool() const noexcept { return fd_ >= 0; }

private:
    void reset() noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_;
};

std::string os_error(int code) { return binread::IoError::from_os(code).display(); }

// The type's folder below DIR, created when missing; never a symbolic link.
// A folder this run made holds nothing from an earlier one, so its files need
// no check before they are read: the exclusive rename still keeps whatever
// appears in it meanwhile.
struct TypeDir {
    kestrune::expected<Fd, std::string> fd;
    bool fresh = false;
};

TypeDir open_type_dir(int dir, std::string_view type) {
    const std::string name(type);
    TypeDir t;
    t.fresh = ::mkdirat(dir, name.c_str(), 0777) == 0;
    if (!t.fresh && errno != EEXIST) {
        t.fd = kestrune::unexpected("cannot create folder " + name + ": " + os_error(errno));
        return t;
    }
    Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        t.fd = kestrune::unexpected("cannot open folder " + name + ": " + os_error(errno));
    } else {
        t.fd = std::move(fd);
    }
    return t;
}

kestrune::expected<void, std::string> write_all(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return kestrune::unexpected(os_error(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// Whether dir holds an entry called name, of any kind (a dangling link too).
bool exists_at(int dir, const std::string& name) {
    struct stat st {};
    return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Moves partial to name inside dir without replacing an entry already there;
// false when one is.
kestrune::expected<bool, int> place_new(int dir, const std::string& partial, const std::string& name) {
    if (::renameat2(dir, partial.c_str(), dir, name.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno == EEXIST) return false;
    if (errno != EINVAL && errno != ENOSYS) return kestrune::unexpected(errno);
    // A file system without the exclusive rename: a hard link fails just as
    // surely on an existing name.
    if (::linkat(dir, partial.c_str(), dir, name.c_str(), 0) != 0) {
        if (errno == EEXIST) return false;
        return kestrune::unexpected(errno);
    }
    ::unlinkat(dir, partial.c_str(), 0);
    return true;
}

// Writes bytes as an unnamed file in dir and links it in as name once
// written: one change to the folder per file instead of two, and the link
// fails on an existing name just as the exclusive rename does. nullopt when
// the file system or the process cannot do it, before anything is named.
std::optional<kestrune::expected<bool, std::string>> write_unnamed_at(int dir, const std::string& name,
                                                                      std::span<const std::uint8_t> bytes) {
    // Without the capability, the link by descriptor goes through /proc.
    static std::atomic<bool> by_proc{false};
    Fd fd(::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
    if (!fd) return std::nullopt;
    if (auto written = write_all(fd.get(), bytes); !written) {
        return kestrune::unexpected("cannot write " + name + ": " + written.error());
    }
    int linked = -1;
    if (!by_proc.load(std::memory_order_relaxed)) {
        linked = ::linkat(fd.get(), "", dir, name.c_str(), AT_EMPTY_PATH);
        if (linked != 0 && (errno == ENOENT || errno == EPERM)) by_proc.store(true, std::memory_order_relaxed);
    }
    if (by_proc.load(std::memory_order_relaxed)) {
        const std::string path = "/proc/self/fd/" + std::to_string(fd.get());
        linked = ::linkat(AT_FDCWD, path.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW);
    }
    if (linked != 0) {
        if (errno == EEXIST) return false;
        return std::nullopt;
    }
    // The file systems that have unnamed files report write errors on the
    // write itself; should one come at the close all the same, the name goes.
    if (::close(fd.release()) != 0) {
        const int e = errno;
        ::unlinkat(dir, name.c_str(), 0);
        return kestrune::unexpected("cannot write " + name + ": " + os_error(e));
    }
    return true;
}

// Writes bytes as name inside dir, replacing whatever entry had that name
// when replace is true; otherwise an entry that appeared meanwhile is left
// alone and the result is false. fresh: dir was made by this run.
kestrune::expected<bool, std::string> write_file_at(int dir, const std::string& name,
                                                    std::span<const std::uint8_t> bytes, bool replace, bool fresh) {
    const std::string partial = "." + name + ".partial";
    if (!replace) {
        // A leftover of an interrupted run can only be in a folder made before.
        if (!fresh) ::unlinkat(dir, partial.c_str(), 0);
        if (auto unnamed = write_unnamed_at(dir, name, bytes)) return std::move(*unnamed);
    }
    constexpr int kCreate = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    Fd fd(::openat(dir, partial.c_str(), kCreate, 0666));
    if (!fd && errno == EEXIST) {
        // A leftover of an interrupted run: removed only when met, which
        // saves a call per file in the usual case.
        ::unlinkat(dir, partial.c_str(), 0);
        fd = Fd(::openat(dir, partial.c_str(), kCreate, 0666));
    }
    if (!fd) return kestrune::unexpected("cannot create " + partial + ": " + os_error(errno));
    auto written = write_all(fd.get(), bytes);
    // Some file systems report a failed write only when the file is closed.
    if (::close(fd.release()) != 0 && written) written = kestrune::unexpected(os_error(errno));
    if (!written) {
        ::unlinkat(dir, partial.c_str(), 0);
        return kestrune::unexpected("cannot write " + name + ": " + written.error());
    }
    if (!replace) {
        const auto placed = place_new(dir, partial, name);
        if (placed && *placed) return true;
        ::unlinkat(dir, partial.c_str(), 0);
        if (placed) return false;
        return kestrune::unexpected("cannot rename " + partial + " to " + name + ": " + os_error(placed.error()));
    }
    if (::renameat(dir, partial.c_str(), dir, name.c_str()) != 0) {
        const int e = errno;
        ::unlinkat(dir, partial.c_str(), 0);
        return kestrune::unexpected("cannot rename " + partial + " to " + name + ": " + os_error(e));
    }
    return true;
}

// What became of one file, for the thread that reports it.
struct Outcome {
    enum class Kind : std::uint8_t { Written, Present, Failed };
    Kind kind = Kind::Failed;
    std::uint32_t size = 0;  // Written
    std::string message;     // Failed
};

// Enough files a chunk to keep the workers' handover rare, few enough that
// the report follows closely.
constexpr std::size_t kChunk = 64;
// Two workers fill two cores; more only queue on the folders' locks.
constexpr std::size_t kMaxWorkers = 4;

// -O: the chosen files' bytes one after another on standard output.
int extract_to_stdout(const CommandIo& io, const kestrune_dat::DatDatabase& db, const Selected& chosen) {
    Progress progress(io.err, io.progress(), io.console.columns, chosen.ids.size(), "extracting");
    std::uint64_t failed = chosen.unmatched;
    for (std::size_t i = 0; i < chosen.ids.size() && io.out; ++i) {
        const std::uint32_t id = chosen.ids[i];
        progress.update(i);
        const auto bytes = fetch_checked(db, id);
        if (!bytes) {
            progress.note(io.file_failure_line(id, bytes.error()));
            ++failed;
            continue;
        }
        io.out.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
        // The bytes hold standard output, so the file lines go to standard error.
        if (io.reporting.verbose) progress.note(hex_id(id) + " (" + std::to_string(bytes->size()) + " bytes)");
    }
    progress.finish(chosen.ids.size());
    return failed == 0 ? kExitOk : kExitSomeFailed;
}

int extract_command(const CommandIo& io, const ExtractOptions& o) {
    // With -O every word after the archive chooses files.
    SelectionArgs args = o.select;
    if (o.to_stdout && o.directory) args.selectors.insert(args.selectors.begin(), *o.directory);
    const auto selection = Selection::parse(io, args);
    if (!selection) return kExitUsage;
    if (o.to_stdout) {
        if (refuse_terminal(io, o.force)) return kExitUsage;
    } else if (!o.directory) {
        return io.usage_error("DIR is required, or -O (--stdout) to write the files to standard output");
    } else if (!o.directory_named && parse_selector(*o.directory)) {
        // tar -xf A MEMBER -C DIR: a word after the archive that chooses
        // files is never taken for the folder.
        return io.usage_error("'" + kestrune::escape_for_terminal(*o.directory) +
                              "' reads as a selector, not a folder: name the folder with -C DIR; selectors follow "
                              "the archive (extract ARCHIVE SELECTOR... -C DIR)");
    } else if (*o.directory == "-") {
        return io.usage_error(
            "the destination '-' would be a folder named '-'; pass -O (--stdout) to write the files to standard "
            "output");
    }
    const auto db = open_archive(io, o.archive);
    if (!db) return kExitUsage;
    const Selected chosen = select(io, *db, *selection);
    if (o.to_stdout) return extract_to_stdout(io, *db, chosen);

    const std::string& directory = *o.directory;
    const std::string shown_dir = kestrune::escape_for_terminal(directory);
    std::error_code ec;
    std::filesystem::create_directories(directory, ec);
    // The failed mkdir says why; opening afterwards would only say "no such file".
    if (ec) return io.usage_error("cannot create folder " + shown_dir + ": " + os_error(ec.value()));
    Fd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return io.usage_error("cannot open folder " + shown_dir + ": " + os_error(errno));

    const std::vector<std::uint32_t>& ids = chosen.ids;
    // Folders first, in the order of the files' first appearance, so that the
    // workers only read this map.
    std::map<std::uint16_t, TypeDir> type_dirs;
    for (const std::uint32_t id : ids) {
        const DatFileType type = type_of(*db, id);
        if (!type_dirs.contains(type.value())) type_dirs.emplace(type.value(), open_type_dir(dir.get(), type.name()));
    }
    const bool replace = o.existing == Existing::Overwrite;
    auto extract_one = [&](std::uint32_t id, kestrune_dat::Bytes& buffer) -> Outcome {
        const TypeDir& folder = type_dirs.at(type_of(*db, id).value());
        if (!folder.fd) return {Outcome::Kind::Failed, 0, folder.fd.error()};
        const int fd = folder.fd->get();
        const std::string name = hex_id(id) + ".bin";
        // Checked before the file is read, so that a resumed extraction does
        // not expand again what it already wrote.
        if (!replace && !folder.fresh && exists_at(fd, name)) return {Outcome::Kind::Present, 0, {}};
        // Stored files go through one buffer a worker; compressed ones are
        // checked against their declared size.
        std::span<const std::uint8_t> bytes;
        kestrune::expected<kestrune_dat::Bytes, std::string> expanded;
        if (const kestrune_dat::DatFileEntry* entry = db->find(id); entry != nullptr && !entry->is_compressed()) {
            if (auto read = db->read_into(id, buffer); !read) return {Outcome::Kind::Failed, 0, describe(read.error())};
            bytes = buffer;
        } else {
            expanded = fetch_checked(*db, id);
            if (!expanded) return {Outcome::Kind::Failed, 0, std::move(expanded.error())};
            bytes = *expanded;
        }
        auto placed = write_file_at(fd, name, bytes, replace, folder.fresh);
        if (!placed) return {Outcome::Kind::Failed, 0, std::move(placed.error())};
        if (!*placed) return {Outcome::Kind::Present, 0, {}};
        return {Outcome::Kind::Written, static_cast<std::uint32_t>(bytes.size()), {}};
    };

    // Files are taken in chunks by up to kMaxWorkers threads, this one among
    // them; only this thread reports, chunk after chunk in the files' order,
    // so the output is the same whatever the number of workers.
    const std::size_t chunks = (ids.size() + kChunk - 1) / kChunk;
    std::vector<Outcome> outcomes(ids.size());
    std::vector<std::atomic<bool>> finished(chunks);
    std::atomic<std::size_t> next_chunk{0};

    Progress progress(io.err, io.progress(), io.console.columns, ids.size(), "extracting");
    std::uint64_t extracted = 0, failed = chosen.unmatched, bytes_written = 0;
    std::size_t reported = 0;  // chunks
    // Reports the finished chunks that follow the last one reported; with
    // wait, every chunk, waiting for each to finish.
    auto report = [&](bool wait) {
        for (; reported < chunks; ++reported) {
            if (!finished[reported].load(std::memory_order_acquire)) {
                if (!wait) return;
                finished[reported].wait(false, std::memory_order_acquire);
            }
            const std::size_t end = std::min(ids.size(), (reported + 1) * kChunk);
            for (std::size_t i = reported * kChunk; i < end; ++i) {
                const std::uint32_t id = ids[i];
                Outcome& outcome = outcomes[i];
                switch (outcome.kind) {
                    case Outcome::Kind::Written:
                        ++extracted;
                        bytes_written += outcome.size;
                        if (io.reporting.verbose) {
                            io.out << shown_dir << '/' << type_of(*db, id).name() << '/' << hex_id(id) << ".bin\n";
                        }
                        break;
                    case Outcome::Kind::Present:
                        if (o.existing != Existing::Keep) break;
                        outcome.message = std::string(type_of(*db, id).name()) + "/" + hex_id(id) +
                                          ".bin exists; kept (--overwrite replaces it)";
                        [[fallthrough]];
                    case Outcome::Kind::Failed:
                        progress.note(io.file_failure_line(id, outcome.message));
                        ++failed;
                        break;
                }
                outcome.message = {};
            }
            progress.update(end);
        }
    };
    // Takes chunks until none is left; the reporting thread reports whatever
    // is finished between its own chunks.
    auto work = [&](bool reporting) {
        kestrune_dat::Bytes buffer;
        for (std::size_t c; (c = next_chunk.fetch_add(1, std::memory_order_relaxed)) < chunks;) {
            const std::size_t end = std::min(ids.size(), (c + 1) * kChunk);
            for (std::size_t i = c * kChunk; i < end; ++i) {
                try {
                    outcomes[i] = extract_one(ids[i], buffer);
                } catch (const std::exception& e) {
                    outcomes[i] = {Outcome::Kind::Failed, 0, std::string("cannot extract: ") + e.what()};
                }
            }
            finished[c].store(true, std::memory_order_release);
            if (reporting) {
                report(false);
            } else {
                finished[c].notify_one();
            }
        }
    };
    {
        std::vector<std::jthread> helpers;
        const std::size_t workers = std::clamp<std::size_t>(io.console.processors, 1, kMaxWorkers);
        for (std::size_t w = 1; w < std::min(workers, chunks); ++w) {
            try {
                helpers.emplace_back(work, false);
            } catch (const std::system_error&) {
                break;  // fewer workers: the ones running take every chunk
            }
        }
        work(true);
        report(true);
    }
    progress.finish(ids.size());
    if (!io.reporting.quiet) {
        io.out << "extracted " << extracted << " files (" << bytes_written << " bytes) into " << shown_dir << "; "
               << failed << " failed\n";
    }
    return failed == 0 ? kExitOk : kExitSomeFailed;
}

// The values as given, checked together once the line has parsed.
struct ExtractArgs {
    ExtractOptions o;
    std::string dir, named_dir;
    bool overwrite = false, skip = false;
    CLI::Option* dir_opt = nullptr;
    CLI::Option* named_dir_opt = nullptr;
};

int run_extract(const CommandIo& io, ExtractArgs& a) {
    ExtractOptions& extract = a.o;
    if (a.overwrite && a.skip) return io.usage_error("--overwrite and --skip-existing cannot be used together");
    if (extract.to_stdout && (a.overwrite || a.skip)) {
        return io.usage_error(std::string(a.overwrite ? "--overwrite" : "--skip-existing") +
                              " is about files in DIR; it does not go with -O");
    }
    if (a.named_dir_opt->count() > 0) {
        if (extract.to_stdout) return io.usage_error("-C names the folder to write into; it does not go with -O");
        // The word where DIR would be is then the first selector.
        if (a.dir_opt->count() > 0) extract.select.selectors.insert(extract.select.selectors.begin(), a.dir);
        extract.directory = a.named_dir;
        extract.directory_named = true;
    } else if (a.dir_opt->count() > 0) {
        extract.directory = a.dir;
    }
    if (a.overwrite) extract.existing = Existing::Overwrite;
    if (a.skip) extract.existing = Existing::Skip;
    return extract_command(io, extract);
}

}  // namespace

CommandRun add_extract(CLI::App& command, CommandContext& context) {
    auto a = std::make_shared<ExtractArgs>();
    add_archive(command, a->o.archive);
    a->dir_opt =
        command.add_option("DIR", a->dir, "folder to write into; created when missing (not with -O)")->option_text(" ");
    add_selection(&command, a->o.select);
    command.add_flag("-O,--stdout", a->o.to_stdout, "write the files' bytes to standard output, one after another");
    command.add_flag("-f,--force", a->o.force, "with -O, write even when standard output is a terminal");
    command.add_flag("--overwrite", a->overwrite, "replace files already there (default: keep them, reported)");
    command.add_flag("--skip-existing", a->skip, "leave files already there alone, silently");
    a->named_dir_opt = command
                           .add_option("-C,--directory", a->named_dir,
                                       "folder to write into; every word after the archive then chooses files")
                           ->type_name("DIR");
    add_reporting(command, context.reporting, true);
    return [a](const CommandIo& io) { return run_extract(io, *a); };
}

}  // namespace kestrune_dat_tool
