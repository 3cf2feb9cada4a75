// extract: every chosen file as DIR/TYPE/0xXXXXXXXX.bin.
//
// Names come from identifiers and type names only. Everything below DIR is
// opened relative to DIR's descriptor without following symbolic links, and
// each file is written under a temporary name and renamed into place, so a
// link planted in DIR cannot redirect a write and a failed file leaves
// nothing half-written behind.
#include "commands.hpp"
#include "progress.hpp"

#include <binread/io_error.hpp>
#include <kestrune/text.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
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

// Writes bytes as name inside dir, replacing whatever entry had that name.
kestrune::expected<void, std::string> write_file_at(int dir, const std::string& name,
                                                    std::span<const std::uint8_t> bytes) {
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
    if (::renameat(dir, partial.c_str(), dir, name.c_str()) != 0) {
        const int e = errno;
        ::unlinkat(dir, partial.c_str(), 0);
        return kestrune::unexpected("cannot rename " + partial + " to " + name + ": " + os_error(e));
    }
    return {};
}

}  // namespace

int extract_command(const CommandIo& io, const ExtractOptions& o) {
    std::optional<DatFileType> only;
    if (o.type && !(only = resolve_type(io, *o.type))) return kExitUsage;
    std::vector<std::uint32_t> wanted;
    for (const std::string& text : o.ids) {
        const auto id = resolve_id(io, text);
        if (!id) return kExitUsage;
        wanted.push_back(*id);
    }
    const auto db = open_archive(io, o.archive);
    if (!db) return kExitUsage;

    const std::string shown_dir = kestrune::escape_for_terminal(o.directory);
    std::error_code ec;
    std::filesystem::create_directories(o.directory, ec);
    // The failed mkdir says why; opening afterwards would only say "no such file".
    if (ec) return io.usage_error("cannot create folder " + shown_dir + ": " + os_error(ec.value()));
    Fd dir(::open(o.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return io.usage_error("cannot open folder " + shown_dir + ": " + os_error(errno));

    std::vector<std::uint32_t> ids;
    if (wanted.empty()) {
        ids = db->sorted_ids();
    } else {
        std::sort(wanted.begin(), wanted.end());
        wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
        ids = std::move(wanted);
    }
    if (only) std::erase_if(ids, [&](std::uint32_t id) { return type_of(*db, id) != *only; });

    Progress progress(io.err, io.console.err_is_terminal, io.console.columns, ids.size(), "extracting");
    std::map<std::uint16_t, kestrune::expected<Fd, std::string>> type_dirs;
    std::uint64_t extracted = 0, failed = 0, bytes_written = 0;
    auto report = [&](std::uint32_t id, const std::string& message) {
        progress.note(io.file_failure_line(id, message));
        ++failed;
    };
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const std::uint32_t id = ids[i];
        progress.update(i);
        const DatFileType type = type_of(*db, id);
        auto bytes = db->get_file(id);
        if (!bytes) {
            report(id, describe(bytes.error()));
            continue;
        }
        auto slot = type_dirs.find(type.value());
        if (slot == type_dirs.end()) {
            slot = type_dirs.emplace(type.value(), open_type_dir(dir.get(), type.name())).first;
        }
        if (!slot->second) {
            report(id, slot->second.error());
            continue;
        }
        if (auto ok = write_file_at(slot->second->get(), hex_id(id) + ".bin", *bytes); !ok) {
            report(id, ok.error());
            continue;
        }
        ++extracted;
        bytes_written += bytes->size();
    }
    progress.finish(ids.size());
    io.out << "extracted " << extracted << " files (" << bytes_written << " bytes) into " << shown_dir << "; " << failed
           << " failed\n";
    return failed == 0 ? kExitOk : kExitSomeFailed;
}

}  // namespace kestrune_dat_tool
