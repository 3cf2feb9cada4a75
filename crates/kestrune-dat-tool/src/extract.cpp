// extract: every chosen file as DIR/TYPE/0xXXXXXXXX.bin, or one after
// another on standard output (-O).
//
// Names come from identifiers and type names only. Everything below DIR is
// opened relative to DIR's descriptor without following symbolic links, and
// each file is written under a temporary name and renamed into place, so a
// link planted in DIR cannot redirect a write and a failed file leaves
// nothing half-written behind. A file already at a name is kept unless
// --overwrite says otherwise; the exclusive rename keeps it even when it
// appears while the file is written.
#include "commands.hpp"
#include "progress.hpp"
#include "selection.hpp"

#include <binread/io_error.hpp>
#include <kestrune/text.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>

namespace kestrune_dat_tool {

namespace {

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
kestrune::expected<Fd, std::string> open_type_dir(int dir, std::string_view type) {
    const std::string name(type);
    if (::mkdirat(dir, name.c_str(), 0777) != 0 && errno != EEXIST) {
        return kestrune::unexpected("cannot create folder " + name + ": " + os_error(errno));
    }
    Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return kestrune::unexpected("cannot open folder " + name + ": " + os_error(errno));
    return fd;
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

// Writes bytes as name inside dir, replacing whatever entry had that name
// when replace is true; otherwise an entry that appeared meanwhile is left
// alone and the result is false.
kestrune::expected<bool, std::string> write_file_at(int dir, const std::string& name,
                                                    std::span<const std::uint8_t> bytes, bool replace) {
    const std::string partial = "." + name + ".partial";
    ::unlinkat(dir, partial.c_str(), 0);  // a leftover of an interrupted run
    Fd fd(::openat(dir, partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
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

}  // namespace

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
    Progress progress(io.err, io.progress(), io.console.columns, ids.size(), "extracting");
    std::map<std::uint16_t, kestrune::expected<Fd, std::string>> type_dirs;
    std::uint64_t extracted = 0, failed = chosen.unmatched, bytes_written = 0;
    auto report = [&](std::uint32_t id, const std::string& message) {
        progress.note(io.file_failure_line(id, message));
        ++failed;
    };
    const bool replace = o.existing == Existing::Overwrite;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const std::uint32_t id = ids[i];
        progress.update(i);
        const DatFileType type = type_of(*db, id);
        const std::string name = hex_id(id) + ".bin";
        const std::string relative = std::string(type.name()) + "/" + name;
        const std::string kept = relative + " exists; kept (--overwrite replaces it)";
        auto slot = type_dirs.find(type.value());
        if (slot == type_dirs.end()) {
            slot = type_dirs.emplace(type.value(), open_type_dir(dir.get(), type.name())).first;
        }
        if (!slot->second) {
            report(id, slot->second.error());
            continue;
        }
        // Checked before the file is read, so that a resumed extraction does
        // not expand again what it already wrote.
        if (!replace && exists_at(slot->second->get(), name)) {
            if (o.existing == Existing::Keep) report(id, kept);
            continue;
        }
        const auto bytes = fetch_checked(*db, id);
        if (!bytes) {
            report(id, bytes.error());
            continue;
        }
        const auto placed = write_file_at(slot->second->get(), name, *bytes, replace);
        if (!placed) {
            report(id, placed.error());
            continue;
        }
        if (!*placed) {
            if (o.existing == Existing::Keep) report(id, kept);
            continue;
        }
        ++extracted;
        bytes_written += bytes->size();
        if (io.reporting.verbose) io.out << shown_dir << '/' << relative << '\n';
    }
    progress.finish(ids.size());
    if (!io.reporting.quiet) {
        io.out << "extracted " << extracted << " files (" << bytes_written << " bytes) into " << shown_dir << "; "
               << failed << " failed\n";
    }
    return failed == 0 ? kExitOk : kExitSomeFailed;
}

}  // namespace kestrune_dat_tool
