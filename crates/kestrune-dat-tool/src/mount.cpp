// mount: archives as a file system through the kernel's FUSE (libfuse 3, the
// low-level interface, a multi-threaded session).
//
// The tree is what extract writes: TYPE/0xXXXXXXXX.bin below the mount point,
// or below one folder per archive when several are mounted. Inode numbers are
// computed from the archive's place on the command line, the type and the
// identifier, so the mount keeps no table of them and forgets are free; the
// same archives mounted again give the same numbers.
//
// Read-only mounts hold the reader lock, so that an editor in another process
// appends instead of reusing blocks this mount still reads. Each lookup,
// opendir and open compares the archive's header with the one the mount read;
// when another writer committed, the archive is opened again and what changed
// is dropped from the kernel's caches (by a thread of its own: the kernel
// holds the folder's lock during a lookup).
//
// --write keeps one editor open for the whole mount and no reader lock: a
// file written is staged in an unnamed file beside the archive. Closing its
// last handle queues it, as a write-back file system would; a committer
// thread commits every queued file in one editor commit after a short quiet
// time, and at once on fsync, before a removal and at unmount (-o sync: each
// close commits its file). Each commit is the editor's, so a kill leaves
// every file before or after. The editor reuses in its session no block it
// freed in it, so a database opened before a commit keeps reading right
// bytes; it is opened again only when a file changed since is read.
#include "archive.hpp"
#include "commands.hpp"

#define FUSE_USE_VERSION 35
#include <fuse3/fuse_lowlevel.h>

#include <binread/io_error.hpp>
#include <kestrune/parse_uint.hpp>
#include <kestrune/text.hpp>
#include <kestrune_dat/lrs.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <syslog.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace kestrune_dat_tool {

namespace {

using kestrune_dat::DatDatabase;
using kestrune_dat::DatFileEntry;
using kestrune_dat::DatFileType;

// What the kernel may cache: long, since every change the mount does not
// make itself is found and its entries dropped.
constexpr double kCacheSeconds = 86400.0;
// The largest file the editor stores (it refuses 4 GiB - 1 bytes and more):
// a write past it gets EFBIG rather than a commit that fails after close.
constexpr std::uint64_t kMaxFileBytes = 0xFFFFFFFEu;

// Inodes: 1 is the root; below it, bits 40 and up hold the archive's place
// plus one, bits 32 to 39 the kind, the low 32 bits the type or identifier.
enum class Kind : std::uint8_t { ArchiveFolder = 0, TypeFolder = 1, File = 2 };
struct Node {
    std::size_t archive = 0;
    Kind kind = Kind::ArchiveFolder;
    std::uint32_t value = 0;
};
fuse_ino_t inode(std::size_t archive, Kind kind, std::uint32_t value) {
    return (static_cast<fuse_ino_t>(archive + 1) << 40) | (static_cast<fuse_ino_t>(kind) << 32) | value;
}

// "0x", eight hexadecimal digits and ".bin", as extract names files.
std::optional<std::uint32_t> id_of_name(std::string_view name) {
    if (name.size() != 14 || !name.starts_with("0x") || !name.ends_with(".bin")) return std::nullopt;
    return parse_id(name.substr(0, 10));
}
std::string file_name(std::uint32_t id) { return hex_id(id) + ".bin"; }

struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        std::swap(fd, o.fd);  // the old one closes with o
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Lines about what happens after mounting: standard error in the foreground,
// the system log once the mount runs in the background.
class Log {
public:
    Log(const CommandIo& io) : io_(io) {}
    void background() { background_ = true; }
    void error(const std::string& line) { emit(LOG_ERR, line); }
    void warning(const std::string& line) {
        if (!io_.reporting.quiet) emit(LOG_WARNING, line);
    }
    void info(const std::string& line) {
        if (io_.reporting.verbose) emit(LOG_INFO, line);
    }

private:
    void emit(int priority, const std::string& line) {
        std::lock_guard lock(mu_);
        if (background_) {
            ::syslog(priority, "%s", line.c_str());
        } else {
            io_.err << "kestrune-dat mount: " << line << '\n';
            io_.err.flush();
        }
    }
    const CommandIo& io_;
    std::mutex mu_;
    bool background_ = false;
};

// A file open for writing: its bytes so far in an unnamed file.
struct Staged {
    std::uint32_t id = 0;
    int fd = -1;
    unsigned handles = 0;                     // under Archive::staged_mu
    bool queued = false;                      // waiting for the next commit; under Archive::staged_mu
    std::atomic<bool> dirty{false};           // to commit: created, emptied or written since the last commit
    std::atomic<bool> written{false};         // bytes or times written since the last commit
    std::atomic<bool> broken{false};          // a write failed: never committed
    std::atomic<bool> unlinked{false};        // set under Archive::edit_mu
    bool in_archive = false;                  // committed at least once, or there before; under edit_mu
    std::atomic<std::int64_t> timestamp{-1};  // set while open (futimens), or -1
    // Bytes, size or times changed: the next commit takes the file.
    void mark_written() {
        dirty = true;
        written = true;
    }
    std::uint32_t timestamp_or(std::uint32_t fallback) const {
        const std::int64_t t = timestamp.load();
        return t < 0 ? fallback : static_cast<std::uint32_t>(t);
    }
    ~Staged() {
        if (fd >= 0) ::close(fd);
    }
};

// A file committed or removed since the database was opened (--write).
struct Change {
    bool removed = false;
    std::uint32_t size = 0;
    std::uint32_t timestamp = 0;
};

// A type folder's identifiers. They are sorted when the folder is first
// listed, not at mount: sorting the whole directory delays the first answer.
struct Folder {
    std::vector<std::uint32_t> ids;
    bool sorted = false;
    void insert(std::uint32_t id) {
        if (sorted) {
            const auto at = std::lower_bound(ids.begin(), ids.end(), id);
            if (at == ids.end() || *at != id) ids.insert(at, id);
        } else if (std::ranges::find(ids, id) == ids.end()) {
            ids.push_back(id);
        }
    }
    void erase(std::uint32_t id) {
        if (const auto at = std::ranges::find(ids, id); at != ids.end()) ids.erase(at);
    }
    void sort() {
        if (sorted) return;
        std::ranges::sort(ids);
        sorted = true;
    }
};

struct Archive {
    std::string path;
    std::string folder;  // its folder's name when several archives are mounted
    kestrune_dat::DatArchiveKind kind{};
    struct stat st {};
    Fd header_fd;  // for the check of the header; under tree_mu
    // The file header_fd and db read, under tree_mu: another file renamed
    // onto the path (compact in place) is followed.
    dev_t file_device = 0;
    ino_t file_inode = 0;

    std::optional<kestrune_dat::DatReaderLock> reader_lock;

    // The tree and the database that reads it.
    mutable std::shared_mutex tree_mu;
    std::shared_ptr<const DatDatabase> db;
    std::uint64_t generation = 0;
    std::vector<std::uint8_t> header;         // as db read it
    std::map<std::uint16_t, Folder> folders;  // by type
    std::unordered_map<std::uint32_t, Change> changed;

    // Expanded sizes of compressed files, read from their first block when first asked.
    std::mutex declared_mu;
    std::unordered_map<std::uint64_t, std::uint32_t> declared;  // generation << 32 | id

    // Files that did not read as they should, each logged once.
    std::mutex failed_mu;
    std::set<std::pair<std::uint64_t, std::uint32_t>> failed;

    // --write
    std::mutex edit_mu;
    std::optional<kestrune_dat::DatEditor> editor;
    std::mutex staged_mu;
    std::unordered_map<std::uint32_t, std::shared_ptr<Staged>> staged;
    // Files closed and not yet committed, under staged_mu; their bytes stay
    // staged and are what lookups and reads of them see.
    std::vector<std::shared_ptr<Staged>> queue;
    std::uint64_t queued_bytes = 0;
    std::chrono::steady_clock::time_point first_queued, last_queued;
    std::condition_variable_any queue_cv;
};

// When the committer commits the queue: after this quiet time since the last
// file queued, at most this long after the first, or at once when it holds
// this many files or bytes (a kill loses what is queued).
constexpr auto kQuietTime = std::chrono::milliseconds(30);
constexpr auto kMaxQueueAge = std::chrono::milliseconds(1000);
constexpr std::size_t kMaxQueueFiles = 1024;
constexpr std::uint64_t kMaxQueueBytes = 64u << 20;

// Each queued file holds its staging file open: the queue takes at most a
// quarter of the descriptors the process may open (the soft limit is raised
// to the hard one first), so that files open for writing have the rest.
std::size_t queue_file_limit() {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return kMaxQueueFiles;
    if (files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &files) != 0) ::getrlimit(RLIMIT_NOFILE, &files);
    }
    if (files.rlim_cur == RLIM_INFINITY) return kMaxQueueFiles;
    return std::clamp<std::size_t>(static_cast<std::size_t>(files.rlim_cur / 4), 16, kMaxQueueFiles);
}

std::atomic<std::uint64_t> g_generation{0};

std::vector<std::uint8_t> read_header(int fd) {
    std::vector<std::uint8_t> bytes(kestrune_dat::DatHeader::kSize);
    const ssize_t n = ::pread(fd, bytes.data(), bytes.size(), kestrune_dat::DatHeader::kOffset);
    bytes.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return bytes;
}

// Every identifier of the database by type, in the directory's table order.
std::map<std::uint16_t, Folder> folders_of(const DatDatabase& db) {
    std::unordered_map<std::uint16_t, std::vector<std::uint32_t>> by_type;
    for (const auto& [id, entry] : db.entries()) {
        by_type[DatFileType::from_id_in_dat(id, db.archive_kind()).value()].push_back(id);
    }
    std::map<std::uint16_t, Folder> folders;
    for (auto& [type, ids] : by_type) folders[type].ids = std::move(ids);
    return folders;
}

struct MountConfig {
    uid_t uid = ::getuid();
    gid_t gid = ::getgid();
    mode_t fmask = 0;
    mode_t dmask = 0;
    bool sync = false;   // -o sync: each close commits its file
    std::string passed;  // options handed to libfuse
};

class Mount {
public:
    Mount(const CommandIo& io, MountConfig config, bool write, bool compress)
        : log(io), config_(std::move(config)), write_(write), compress_(compress), sync_(config_.sync) {}

    Log log;
    std::vector<std::unique_ptr<Archive>> archives;
    fuse_session* session = nullptr;

    // Opens the archive (after the reader lock, or the editor with --write)
    // and fills its tree.
    bool load(Archive& a, const std::string& shown, std::string& error) {
        a.header_fd.fd = ::open(a.path.c_str(), O_RDONLY | O_CLOEXEC);
        if (a.header_fd.fd < 0) {
            error = "cannot open archive " + shown + ": " + io_error_text(errno);
            return false;
        }
        ::fstat(a.header_fd.fd, &a.st);
        a.file_device = a.st.st_dev;
        a.file_inode = a.st.st_ino;
        auto db = DatDatabase::open(a.path);
        if (!db) {
            error = "cannot read archive " + shown + ": " + describe(db.error());
            return false;
        }
        a.kind = db->archive_kind();
        a.header = read_header(a.header_fd.fd);
        a.folders = folders_of(*db);
        a.db = std::make_shared<const DatDatabase>(std::move(*db));
        a.generation = ++g_generation;
        return true;
    }

    std::optional<Node> decode(fuse_ino_t ino) const {
        if (ino == FUSE_ROOT_ID) return std::nullopt;
        Node n;
        const std::uint64_t slot = ino >> 40;
        if (slot == 0 || slot > archives.size()) return std::nullopt;
        n.archive = slot - 1;
        n.kind = static_cast<Kind>((ino >> 32) & 0xFF);
        n.value = static_cast<std::uint32_t>(ino);
        return n;
    }
    bool single() const { return archives.size() == 1; }

    // --- attributes
    mode_t file_mode() const { return S_IFREG | ((write_ ? 0644 : 0444) & ~config_.fmask); }
    mode_t dir_mode() const { return S_IFDIR | ((write_ ? 0755 : 0555) & ~config_.dmask); }

    struct stat dir_attr(fuse_ino_t ino, const Archive& a, nlink_t subfolders) const {
        struct stat st {};
        st.st_ino = ino;
        st.st_mode = dir_mode();
        st.st_nlink = 2 + subfolders;
        st.st_uid = config_.uid;
        st.st_gid = config_.gid;
        st.st_mtim = a.st.st_mtim;
        st.st_atim = a.st.st_mtim;
        st.st_ctim = a.st.st_mtim;
        st.st_blksize = 4096;
        return st;
    }
    struct stat root_attr() const {
        struct stat st =
            dir_attr(FUSE_ROOT_ID, *archives.front(), single() ? type_count(*archives.front()) : archives.size());
        return st;
    }
    nlink_t type_count(const Archive& a) const {
        std::shared_lock lock(a.tree_mu);
        return a.folders.size();
    }
    struct stat file_attr(fuse_ino_t ino, std::uint64_t size, std::uint32_t timestamp) const {
        struct stat st {};
        st.st_ino = ino;
        st.st_mode = file_mode();
        st.st_nlink = 1;
        st.st_uid = config_.uid;
        st.st_gid = config_.gid;
        st.st_size = static_cast<off_t>(size);
        st.st_blocks = static_cast<blkcnt_t>((size + 511) / 512);
        st.st_blksize = 4096;
        st.st_mtim.tv_sec = timestamp;
        st.st_atim = st.st_mtim;
        st.st_ctim = st.st_mtim;
        return st;
    }

    std::shared_ptr<Staged> find_staged(Archive& a, std::uint32_t id) {
        if (!write_) return nullptr;
        std::lock_guard lock(a.staged_mu);
        const auto it = a.staged.find(id);
        return it == a.staged.end() ? nullptr : it->second;
    }

    // The expanded size a compressed file declares in its first bytes; 0
    // when it declares none (reading it then fails).
    std::uint32_t declared_size(Archive& a, const DatDatabase& db, std::uint64_t generation, const DatFileEntry& e) {
        const std::uint64_t key = generation << 32 | e.id;
        {
            std::lock_guard lock(a.declared_mu);
            if (const auto it = a.declared.find(key); it != a.declared.end()) return it->second;
        }
        std::uint32_t size = 0;
        if (auto head = db.read_file_data(e.offset, std::min<std::uint32_t>(e.size, 4))) {
            size = kestrune_dat::lrs_declared_size(*head).value_or(0);
        }
        std::lock_guard lock(a.declared_mu);
        a.declared.emplace(key, size);
        return size;
    }

    // The attributes of a file, or an errno value.
    kestrune::expected<struct stat, int> attr_of_file(std::size_t slot, std::uint32_t id) {
        Archive& a = *archives[slot];
        const fuse_ino_t ino = inode(slot, Kind::File, id);
        if (auto s = find_staged(a, id); s && !s->unlinked) {
            struct stat st {};
            if (::fstat(s->fd, &st) != 0) return kestrune::unexpected(EIO);
            return file_attr(ino, static_cast<std::uint64_t>(st.st_size),
                             s->timestamp_or(static_cast<std::uint32_t>(st.st_mtim.tv_sec)));
        }
        std::shared_ptr<const DatDatabase> db;
        std::uint64_t generation = 0;
        {
            std::shared_lock lock(a.tree_mu);
            if (const auto c = a.changed.find(id); c != a.changed.end()) {
                if (c->second.removed) return kestrune::unexpected(ENOENT);
                return file_attr(ino, c->second.size, c->second.timestamp);
            }
            db = a.db;
            generation = a.generation;
        }
        const DatFileEntry* e = db->find(id);
        if (e == nullptr) return kestrune::unexpected(ENOENT);
        const std::uint64_t size = e->is_compressed() ? declared_size(a, *db, generation, *e) : e->size;
        return file_attr(ino, size, e->timestamp);
    }

    kestrune::expected<struct stat, int> attr_of(fuse_ino_t ino) {
        if (ino == FUSE_ROOT_ID) return root_attr();
        const auto n = decode(ino);
        if (!n) return kestrune::unexpected(ENOENT);
        Archive& a = *archives[n->archive];
        switch (n->kind) {
            case Kind::ArchiveFolder: return dir_attr(ino, a, type_count(a));
            case Kind::TypeFolder: return dir_attr(ino, a, 0);
            case Kind::File: return attr_of_file(n->archive, n->value);
        }
        return kestrune::unexpected(ENOENT);
    }

    // --- another writer's commits (read-only mounts)

    // Opens the archive again when its header changed since it was read;
    // true when it did.
    bool check_for_change(Archive& a) {
        if (write_) return false;  // the mount's editor is the only writer
        struct stat named {};
        const bool named_ok = ::stat(a.path.c_str(), &named) == 0;
        const auto replaced = [&] {
            return named_ok && (named.st_dev != a.file_device || named.st_ino != a.file_inode);
        };
        {
            std::shared_lock lock(a.tree_mu);
            if (!replaced() && read_header(a.header_fd.fd) == a.header) return false;
        }
        std::unique_lock lock(a.tree_mu);
        if (replaced()) {
            // The mount follows the path, as any later command would. The
            // reader lock is the new file's before its directory is read.
            Fd fd{::open(a.path.c_str(), O_RDONLY | O_CLOEXEC)};
            struct stat st {};
            if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0) return false;
            auto reader = kestrune_dat::DatReaderLock::acquire(a.path);
            if (!reader) return false;
            a.reader_lock = std::move(*reader);
            std::swap(a.header_fd.fd, fd.fd);
            a.file_device = st.st_dev;
            a.file_inode = st.st_ino;
            a.header.clear();  // read below, whether or not it opens
        } else if (read_header(a.header_fd.fd) == a.header) {
            return false;
        }
        const std::vector<std::uint8_t> now = read_header(a.header_fd.fd);
        auto db = DatDatabase::open(a.path);
        if (!db) {
            // Logged once a header; the mount keeps serving the old state.
            a.header = now;
            log.error(kestrune::escape_for_terminal(a.path) + " changed and does not open: " + describe(db.error()) +
                      "; still serving the state mounted");
            return false;
        }
        const std::size_t slot = slot_of(a);
        std::vector<Invalidation> drop;
        const std::shared_ptr<const DatDatabase>& old = a.db;
        for (const auto& [id, entry] : old->entries()) {
            const DatFileEntry* now_entry = db->find(id);
            const std::uint32_t type = DatFileType::from_id_in_dat(id, a.kind).value();
            if (now_entry == nullptr) {
                drop.push_back({folder_ino(slot, static_cast<std::uint16_t>(type)), file_name(id), 0});
            } else if (!(*now_entry == entry)) {
                drop.push_back({0, {}, inode(slot, Kind::File, id)});
            }
        }
        a.header = read_header(a.header_fd.fd);
        a.folders = folders_of(*db);
        a.db = std::make_shared<const DatDatabase>(std::move(*db));
        next_generation(a);
        log.info(kestrune::escape_for_terminal(a.path) + " changed: opened again");
        notify(std::move(drop));
        return true;
    }

    // After the database was opened again; under tree_mu. What was learnt
    // of the old one goes, or each commit another writer makes would add
    // to it for as long as the mount runs.
    static void next_generation(Archive& a) {
        a.generation = ++g_generation;
        {
            std::lock_guard lock(a.declared_mu);
            a.declared.clear();
        }
        std::lock_guard lock(a.failed_mu);
        a.failed.clear();
    }

    std::size_t slot_of(const Archive& a) const {
        for (std::size_t i = 0; i < archives.size(); ++i)
            if (archives[i].get() == &a) return i;
        return 0;
    }
    fuse_ino_t folder_ino(std::size_t slot, std::uint16_t type) const { return inode(slot, Kind::TypeFolder, type); }

    // Dropping entries from the kernel's caches happens on a thread of its
    // own: a lookup holds its folder's lock in the kernel.
    struct Invalidation {
        fuse_ino_t parent = 0;  // with name: an entry
        std::string name;
        fuse_ino_t ino = 0;  // otherwise: an inode's attributes and pages
    };
    void notify(std::vector<Invalidation> items) {
        if (items.empty()) return;
        {
            std::lock_guard lock(notify_mu_);
            for (auto& i : items) pending_.push_back(std::move(i));
        }
        notify_cv_.notify_one();
    }
    void start_notifier() {
        notifier_ = std::jthread([this](std::stop_token stop) {
            std::unique_lock lock(notify_mu_);
            while (!stop.stop_requested()) {
                notify_cv_.wait(lock, stop, [&] { return !pending_.empty(); });
                while (!pending_.empty()) {
                    Invalidation i = std::move(pending_.front());
                    pending_.pop_front();
                    lock.unlock();
                    if (i.parent != 0) {
                        fuse_lowlevel_notify_inval_entry(session, i.parent, i.name.c_str(), i.name.size());
                    } else {
                        fuse_lowlevel_notify_inval_inode(session, i.ino, 0, 0);
                    }
                    lock.lock();
                }
            }
        });
    }
    void stop_notifier() {
        if (notifier_.joinable()) {
            notifier_.request_stop();
            notifier_.join();
        }
    }

    // Read-only mounts: a write to an archive file (another writer's commit)
    // wakes a watcher that compares the header, so the kernel's caches are
    // dropped moments after the commit rather than at the next lookup. A
    // file renamed onto the path changes the old one's link count: the
    // watch then moves to the new file.
    void start_watcher() {
        if (write_) return;
        Fd watch{::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)};
        Fd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
        if (watch.fd < 0 || wake.fd < 0) {
            log.error(std::string("cannot watch the archives for other writers: ") + io_error_text(errno) +
                      "; changes are seen at the next listing or lookup");
            return;
        }
        constexpr std::uint32_t kEvents = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB;
        std::unordered_map<int, Archive*> watched;
        for (const auto& a : archives) {
            const int wd = ::inotify_add_watch(watch.fd, a->path.c_str(), kEvents);
            if (wd < 0) {
                log.error("cannot watch " + kestrune::escape_for_terminal(a->path) + ": " + io_error_text(errno) +
                          "; its changes are seen at the next listing or lookup");
                continue;
            }
            watched.emplace(wd, a.get());
        }
        const int wake_fd = wake.fd;
        watcher_wake_ = std::move(wake);
        watcher_ = std::jthread(
            [this, watch = std::move(watch), wake_fd, watched = std::move(watched)](std::stop_token stop) mutable {
                alignas(inotify_event) std::array<char, 4096> events{};
                while (!stop.stop_requested()) {
                    std::array<pollfd, 2> fds{{{watch.fd, POLLIN, 0}, {wake_fd, POLLIN, 0}}};
                    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
                    if (fds[1].revents != 0) return;
                    // A commit writes many blocks: every event queued is taken at
                    // once and each archive written is checked once.
                    std::unordered_set<Archive*> written;
                    for (;;) {
                        const ssize_t n = ::read(watch.fd, events.data(), events.size());
                        if (n <= 0) break;
                        for (std::size_t at = 0; at < static_cast<std::size_t>(n);) {
                            inotify_event e{};
                            std::memcpy(&e, events.data() + at, sizeof e);
                            if (const auto it = watched.find(e.wd); it != watched.end()) {
                                written.insert(it->second);
                                if ((e.mask & IN_IGNORED) != 0) watched.erase(it);  // a replaced file went
                            }
                            // Events were dropped: any archive may have been written.
                            if ((e.mask & IN_Q_OVERFLOW) != 0) {
                                for (const auto& [wd, archive] : watched) written.insert(archive);
                            }
                            at += sizeof(inotify_event) + e.len;
                        }
                    }
                    for (Archive* a : written) {
                        // The same wd while the path names the same file.
                        if (const int wd = ::inotify_add_watch(watch.fd, a->path.c_str(), kEvents); wd >= 0)
                            watched.emplace(wd, a);
                        check_for_change(*a);
                    }
                }
            });
    }
    void stop_watcher() {
        if (!watcher_.joinable()) return;
        watcher_.request_stop();
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(watcher_wake_.fd, &one, sizeof one);
        watcher_.join();
    }

    // Read-only mounts on a kernel that allows it answer no open: the kernel
    // then opens files by itself, keeps their pages and sends no release,
    // which halves the round trips of reading a small file.
    std::atomic<bool> no_open{false};

    // --- reading

    // The database to read a file from: opened again first when the file
    // changed since it was opened (--write).
    // edit_held: the caller holds the archive's edit_mu.
    std::pair<std::shared_ptr<const DatDatabase>, std::uint64_t> database_for(Archive& a, std::uint32_t id,
                                                                              bool edit_held) {
        {
            std::shared_lock lock(a.tree_mu);
            if (!a.changed.contains(id)) return {a.db, a.generation};
        }
        std::unique_lock edit(a.edit_mu, std::defer_lock);  // no commit while it opens
        if (!edit_held) edit.lock();
        std::unique_lock lock(a.tree_mu);
        if (a.changed.contains(id)) {
            auto db = DatDatabase::open(a.path);
            if (!db) {
                log.error("cannot open " + kestrune::escape_for_terminal(a.path) + " again: " + describe(db.error()));
                return {nullptr, 0};
            }
            auto folders = folders_of(*db);
            {
                // Files open for writing that were never committed stay listed.
                std::lock_guard staged(a.staged_mu);
                for (const auto& [sid, s] : a.staged) {
                    if (s->unlinked || db->find(sid) != nullptr) continue;
                    folders[DatFileType::from_id_in_dat(sid, a.kind).value()].insert(sid);
                }
            }
            a.folders = std::move(folders);
            a.db = std::make_shared<const DatDatabase>(std::move(*db));
            next_generation(a);
            a.changed.clear();
        }
        return {a.db, a.generation};
    }

    // The per-thread buffer: the last file this thread read, whole.
    struct ThreadBuffer {
        std::uint64_t generation = 0;
        std::uint32_t id = 0;
        std::size_t archive = 0;
        bool valid = false;
        kestrune_dat::Bytes bytes;
    };

    void fail_once(Archive& a, std::uint64_t generation, std::uint32_t id, const std::string& why) {
        {
            std::lock_guard lock(a.failed_mu);
            if (!a.failed.emplace(generation, id).second) return;
        }
        log.error((single() ? std::string() : a.folder + "/") +
                  std::string(DatFileType::from_id_in_dat(id, a.kind).name()) + "/" + file_name(id) + ": " + why +
                  "; reads fail with EIO");
    }

    // Fills the buffer with the file's expanded bytes; an errno value on failure.
    int fill(std::size_t slot, std::uint32_t id, ThreadBuffer& buf, bool edit_held = false) {
        Archive& a = *archives[slot];
        auto [db, generation] = database_for(a, id, edit_held);
        if (!db) return EIO;
        if (buf.valid && buf.generation == generation && buf.id == id && buf.archive == slot) return 0;
        buf.valid = false;
        const DatFileEntry* e = db->find(id);
        if (e == nullptr) return ENOENT;
        if (e->is_compressed()) {
            auto bytes = fetch_checked(*db, id);
            if (!bytes) {
                fail_once(a, generation, id, bytes.error());
                return EIO;
            }
            buf.bytes = std::move(*bytes);
        } else if (auto read = db->read_into(id, buf.bytes); !read) {
            fail_once(a, generation, id, describe(read.error()));
            return EIO;
        }
        buf.generation = generation;
        buf.id = id;
        buf.archive = slot;
        buf.valid = true;
        return 0;
    }

    // --- writing (--write)

    struct Handle {
        std::shared_ptr<Staged> staged;
    };

    // An unnamed file beside the archive for a file's new bytes.
    int staging_file(const Archive& a) {
        const std::filesystem::path dir = std::filesystem::path(a.path).parent_path();
        const std::string where = dir.empty() ? std::string(".") : dir.string();
        int fd = ::open(where.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd >= 0) return fd;
        std::string name = where + "/.kestrune-mount-XXXXXX";
        fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd >= 0) ::unlink(name.c_str());
        return fd;
    }

    // Begins a handle writing file id; truncate: start empty, else from the
    // file's bytes. An errno value on failure.
    kestrune::expected<std::shared_ptr<Staged>, int> stage(std::size_t slot, std::uint32_t id, bool truncate,
                                                           bool create) {
        Archive& a = *archives[slot];
        std::lock_guard edit(a.edit_mu);
        {
            std::lock_guard lock(a.staged_mu);
            if (const auto it = a.staged.find(id); it != a.staged.end() && !it->second->unlinked) {
                std::shared_ptr<Staged> s = it->second;
                ++s->handles;
                unqueue(a, *s);  // committed at its next close, with what is written meanwhile
                if (truncate) {
                    if (::ftruncate(s->fd, 0) != 0) return kestrune::unexpected(errno);
                    s->dirty = true;
                    s->broken = false;
                }
                return s;
            }
        }
        if (!a.editor) return kestrune::unexpected(EIO);  // its reopening failed, and was logged
        auto s = std::make_shared<Staged>();
        s->id = id;
        s->fd = staging_file(a);
        if (s->fd < 0 && (errno == EMFILE || errno == ENFILE)) {
            // The queued files hold descriptors: committing them frees those.
            commit_queue_locked(slot, nullptr);
            s->fd = staging_file(a);
        }
        if (s->fd < 0) {
            const int e = errno;
            log.error("cannot stage " + file_name(id) + " beside the archive: " + io_error_text(e));
            return kestrune::unexpected(e);
        }
        s->in_archive = a.editor->find(id).has_value();
        if (!s->in_archive && !create) return kestrune::unexpected(ENOENT);
        if (!s->in_archive || truncate) {
            s->dirty = true;  // a new or emptied file is committed even when nothing is written
        } else {
            ThreadBuffer buf;
            if (const int err = fill(slot, id, buf, true); err != 0) return kestrune::unexpected(err);
            std::size_t done = 0;
            while (done < buf.bytes.size()) {
                const ssize_t n =
                    ::pwrite(s->fd, buf.bytes.data() + done, buf.bytes.size() - done, static_cast<off_t>(done));
                if (n < 0) return kestrune::unexpected(errno);
                done += static_cast<std::size_t>(n);
            }
        }
        s->handles = 1;
        {
            std::lock_guard lock(a.staged_mu);
            a.staged[id] = s;
        }
        if (!s->in_archive) {
            std::unique_lock lock(a.tree_mu);
            a.folders[DatFileType::from_id_in_dat(id, a.kind).value()].insert(id);
            a.changed.erase(id);
        }
        return s;
    }

    // Sets the size of a file open for writing (ftruncate); an errno value.
    int resize(std::size_t slot, Staged& s, off_t size) {
        if (size < 0) return EINVAL;
        if (static_cast<std::uint64_t>(size) > kMaxFileBytes) return EFBIG;
        // No commit reads its bytes meanwhile: they are mapped while read.
        std::lock_guard edit(archives[slot]->edit_mu);
        struct stat st {};
        if (::fstat(s.fd, &st) != 0) return EIO;
        if (st.st_size == size) return 0;
        if (::ftruncate(s.fd, size) != 0) return errno;
        s.mark_written();
        return 0;
    }

    // fallocate on a file open for writing, done on its staging file; an
    // errno value. A range past the largest file is refused before any
    // space is taken (posix_fallocate would otherwise write every block).
    int allocate(std::size_t slot, Staged& s, int mode, off_t offset, off_t length) {
        constexpr int kModes = FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE;
        if ((mode & ~kModes) != 0) return EOPNOTSUPP;
        if (offset < 0 || length <= 0) return EINVAL;
        if (static_cast<std::uint64_t>(offset) + static_cast<std::uint64_t>(length) > kMaxFileBytes) return EFBIG;
        std::lock_guard edit(archives[slot]->edit_mu);  // as resize()
        if (::fallocate(s.fd, mode, offset, length) != 0) return errno;
        s.mark_written();
        return 0;
    }

    // Queues a file whose last handle closed; under a.staged_mu.
    void enqueue(Archive& a, const std::shared_ptr<Staged>& s) {
        if (s->queued) return;
        struct stat st {};
        ::fstat(s->fd, &st);
        const auto now = std::chrono::steady_clock::now();
        if (a.queue.empty()) a.first_queued = now;
        a.last_queued = now;
        a.queued_bytes += static_cast<std::uint64_t>(st.st_size);
        s->queued = true;
        a.queue.push_back(s);
        a.queue_cv.notify_all();
    }
    // Takes a file off the queue (opened again); under a.staged_mu.
    static void unqueue(Archive& a, Staged& s) {
        if (!s.queued) return;
        s.queued = false;
        std::erase_if(a.queue, [&](const std::shared_ptr<Staged>& q) { return q.get() == &s; });
    }

    // Commits every queued file, and also (when given, an fsync'd file
    // still open), in one editor commit: all of them or none reach the
    // archive. An errno value when also, or any file without also, failed.
    int commit_queue(std::size_t slot, const std::shared_ptr<Staged>& also = nullptr) {
        std::lock_guard edit(archives[slot]->edit_mu);
        return commit_queue_locked(slot, also);
    }
    int commit_queue_locked(std::size_t slot, const std::shared_ptr<Staged>& also) {
        Archive& a = *archives[slot];
        std::vector<std::shared_ptr<Staged>> taken;
        {
            std::lock_guard lock(a.staged_mu);
            taken = std::move(a.queue);
            a.queue.clear();
            a.queued_bytes = 0;
            for (const auto& s : taken) s->queued = false;
        }
        if (also && std::ranges::find(taken, also) == taken.end()) taken.push_back(also);
        std::vector<std::shared_ptr<Staged>> batch;
        for (const auto& s : taken)
            if (!s->broken && !s->unlinked && s->dirty) batch.push_back(s);
        int also_error = also && also->broken ? EIO : 0;
        int any_error = 0;
        struct Put {
            std::shared_ptr<Staged> s;
            Change change;
            bool was_written;
        };
        std::vector<Put> put;
        // The marks are cleared before the bytes are read: a write that
        // lands while they are read or committed (a handle still open)
        // marks the file again, and a later close or release commits it.
        auto mark_again = [](Staged& s, bool was_written) {
            s.dirty = true;
            if (was_written) s.written = true;
        };
        for (const auto& s : batch) {
            const bool was_written = s->written.exchange(false);
            s->dirty = false;
            if (const auto change = put_staged(a, *s)) {
                put.push_back({s, *change, was_written});
            } else {
                mark_again(*s, was_written);
                any_error = change.error();
                if (s == also) also_error = change.error();
            }
        }
        if (!put.empty()) {
            if (auto done = a.editor->commit(); !done) {
                for (const auto& p : put) {
                    mark_again(*p.s, p.was_written);
                    log.error(file_name(p.s->id) + ": cannot commit: " + describe(done.error()) +
                              "; the archive is as it was");
                }
                reopen_editor(a);
                any_error = EIO;
                if (also && std::ranges::any_of(put, [&](const Put& p) { return p.s == also; })) also_error = EIO;
            } else {
                std::unique_lock lock(a.tree_mu);
                for (const auto& p : put) {
                    p.s->in_archive = true;
                    a.changed[p.s->id] = p.change;
                }
                lock.unlock();
                for (const auto& p : put)
                    log.info("committed " + file_name(p.s->id) + " (" + std::to_string(p.change.size) + " bytes)");
            }
        }
        // Closed files leave the staging area, committed or not: a failure
        // was logged and the tree shows the archive as it is.
        for (const auto& s : taken) forget_closed(a, s);
        return also ? also_error : any_error;
    }

    // Stages one file's bytes in the editor; what the tree shows of it
    // after the commit, or an errno value (logged).
    kestrune::expected<Change, int> put_staged(Archive& a, Staged& s) {
        const std::string name = file_name(s.id);
        if (!a.editor) return kestrune::unexpected(EIO);  // its reopening failed, and was logged
        struct stat st {};
        if (::fstat(s.fd, &st) != 0) return kestrune::unexpected(EIO);
        const auto size = static_cast<std::uint64_t>(st.st_size);
        if (size > kMaxFileBytes) {
            log.error(name + ": larger than an archive's file can be; not committed");
            return kestrune::unexpected(EFBIG);
        }
        void* map = nullptr;
        if (size != 0) {
            map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, s.fd, 0);
            if (map == MAP_FAILED) {
                log.error(name + ": cannot read its staged bytes: " + io_error_text(errno) + "; not committed");
                return kestrune::unexpected(EIO);
            }
        }
        kestrune_dat::PutOptions put;
        put.compress = compress_;
        // The time of its last write, as the mount showed it while queued.
        put.timestamp = s.timestamp_or(static_cast<std::uint32_t>(st.st_mtim.tv_sec));
        if (const auto old = a.editor->find(s.id)) {
            put.compress = compress_ || old->is_compressed();
            put.extra_flags = old->bit_flags;
            put.version = old->version;
        }
        auto staged = a.editor->put(s.id, std::span(static_cast<const std::uint8_t*>(map), size), put);
        if (map != nullptr) ::munmap(map, size);
        if (!staged) {
            log.error(name + ": cannot stage: " + describe(staged.error()) + "; not committed");
            return kestrune::unexpected(EIO);
        }
        return Change{false, static_cast<std::uint32_t>(size), put.timestamp};
    }

    // After a failed commit the editor refuses further calls: a new one
    // carries on from the archive as it is.
    void reopen_editor(Archive& a) {
        a.editor.reset();
        auto editor = kestrune_dat::DatEditor::open(a.path);
        if (!editor) {
            log.error("cannot open " + kestrune::escape_for_terminal(a.path) +
                      " for changing again: " + describe(editor.error()) + "; further changes fail");
            return;
        }
        a.editor = std::move(*editor);
    }

    // Closes a flush of the last handle: the file is queued (or, with -o
    // sync, committed) so that close() reports a failed write (and with
    // sync a failed commit). A close of a descriptor the shell duplicated
    // before writing (echo >) changes nothing; the release queues the rest.
    int close_last(std::size_t slot, const std::shared_ptr<Staged>& s) {
        Archive& a = *archives[slot];
        {
            std::lock_guard lock(a.staged_mu);
            if (s->handles != 1) return 0;
            if (s->broken) return EIO;
            if (!s->written) return 0;
            if (!sync_) {
                enqueue(a, s);
                return 0;
            }
        }
        return commit_queue(slot, s);
    }

    // Drops a handle; the last one queues (or with -o sync commits) what is
    // still uncommitted.
    void release(std::size_t slot, const std::shared_ptr<Staged>& s) {
        Archive& a = *archives[slot];
        {
            std::lock_guard lock(a.staged_mu);
            if (--s->handles != 0) return;
            if (!sync_ && s->dirty && !s->broken && !s->unlinked) return enqueue(a, s);
        }
        if (sync_) commit_queue(slot, s);
        std::lock_guard edit(a.edit_mu);
        forget_closed(a, s);
    }

    // A file with no handle and not queued leaves the staging area; a new
    // one that never reached the archive leaves the tree. Under a.edit_mu.
    void forget_closed(Archive& a, const std::shared_ptr<Staged>& s) {
        {
            std::lock_guard lock(a.staged_mu);
            if (s->handles != 0 || s->queued) return;  // opened again meanwhile
            if (const auto it = a.staged.find(s->id); it != a.staged.end() && it->second == s) a.staged.erase(it);
        }
        if (!s->in_archive && !s->unlinked) forget_new(a, s->id);
    }

    // The committer: commits the queue after a quiet time (see kQuietTime).
    void start_committer() {
        if (!write_ || sync_) return;
        max_queue_files_ = queue_file_limit();
        committer_ = std::jthread([this](std::stop_token stop) {
            Archive& a = *archives.front();
            std::unique_lock lock(a.staged_mu);
            while (!stop.stop_requested()) {
                if (a.queue.empty()) {
                    a.queue_cv.wait(lock, stop, [&] { return !a.queue.empty(); });
                    continue;
                }
                const bool full = a.queue.size() >= max_queue_files_ || a.queued_bytes >= kMaxQueueBytes;
                const auto due = std::min(a.last_queued + kQuietTime, a.first_queued + kMaxQueueAge);
                if (!full && std::chrono::steady_clock::now() < due) {
                    const std::size_t files = a.queue.size();
                    a.queue_cv.wait_until(lock, stop, due,
                                          [&] { return a.queue.size() != files || a.queued_bytes >= kMaxQueueBytes; });
                    continue;
                }
                lock.unlock();
                commit_queue(0);
                lock.lock();
            }
        });
    }
    // Stops the committer and commits what is queued; the mount ends after.
    void finish_writes() {
        if (!write_) return;
        if (committer_.joinable()) {
            committer_.request_stop();
            committer_.join();
        }
        std::size_t files = 0;
        {
            std::lock_guard lock(archives.front()->staged_mu);
            files = archives.front()->queue.size();
        }
        if (files != 0 && commit_queue(0) != 0) log.error("files closed before unmount were not all committed");
    }

    // A new file that never reached the archive leaves the tree.
    void forget_new(Archive& a, std::uint32_t id) {
        std::unique_lock lock(a.tree_mu);
        a.folders[DatFileType::from_id_in_dat(id, a.kind).value()].erase(id);
    }

    int remove(std::size_t slot, std::uint32_t id) {
        Archive& a = *archives[slot];
        std::lock_guard edit(a.edit_mu);
        bool found = false;
        {
            std::lock_guard lock(a.staged_mu);
            if (const auto it = a.staged.find(id); it != a.staged.end() && !it->second->unlinked) {
                it->second->unlinked = true;
                found = true;
            }
        }
        // Files closed before the removal reach the archive before it.
        commit_queue_locked(slot, nullptr);
        if (!a.editor) return EIO;
        if (a.editor->find(id)) {
            auto gone = a.editor->remove(id);
            if (!gone) {
                log.error(file_name(id) + ": cannot remove: " + describe(gone.error()));
                return EIO;
            }
            if (auto done = a.editor->commit(); !done) {
                log.error(file_name(id) + ": cannot commit its removal: " + describe(done.error()) +
                          "; the archive is as it was");
                reopen_editor(a);
                return EIO;
            }
            found = true;
            log.info("removed " + file_name(id));
        }
        if (!found) return ENOENT;
        std::unique_lock lock(a.tree_mu);
        a.changed[id] = {true, 0, 0};
        a.folders[DatFileType::from_id_in_dat(id, a.kind).value()].erase(id);
        return 0;
    }

    // Warns about files still open for writing when the mount ends: a
    // writer that never closed may have stopped halfway.
    void report_open_writes() {
        for (const auto& a : archives) {
            std::lock_guard lock(a->staged_mu);
            for (const auto& [id, s] : a->staged) {
                if (s->dirty && !s->unlinked) log.warning(file_name(id) + ": still open at unmount; not committed");
            }
        }
    }

    bool writable() const { return write_; }

    // What a file handle (fh) points to, owned here so that whatever the
    // kernel never released at unmount is freed with the mount.
    template <typename T>
    std::uint64_t keep(std::unique_ptr<T> p) {
        T* raw = p.get();
        std::lock_guard lock(kept_mu_);
        kept_.emplace(raw, std::shared_ptr<void>(std::move(p)));
        return reinterpret_cast<std::uint64_t>(raw);
    }
    void drop(std::uint64_t fh) {
        std::shared_ptr<void> gone;
        std::lock_guard lock(kept_mu_);
        if (const auto it = kept_.find(reinterpret_cast<void*>(fh)); it != kept_.end()) {
            gone = std::move(it->second);
            kept_.erase(it);
        }
    }

private:
    std::mutex kept_mu_;
    std::unordered_map<void*, std::shared_ptr<void>> kept_;
    MountConfig config_;
    bool write_ = false;
    bool compress_ = false;
    bool sync_ = false;
    std::size_t max_queue_files_ = kMaxQueueFiles;
    std::jthread committer_;
    std::mutex notify_mu_;
    std::condition_variable_any notify_cv_;
    std::deque<Invalidation> pending_;
    std::jthread notifier_;
    Fd watcher_wake_;  // closed after the watcher is joined: it may end before the wake
    std::jthread watcher_;
};

Mount& self(fuse_req_t req) { return *static_cast<Mount*>(fuse_req_userdata(req)); }

void reply_entry(fuse_req_t req, fuse_ino_t ino, const struct stat& st) {
    fuse_entry_param e{};
    e.ino = ino;
    e.attr = st;
    e.attr_timeout = kCacheSeconds;
    e.entry_timeout = kCacheSeconds;
    fuse_reply_entry(req, &e);
}

// The type folder named name in archive slot: in a --write mount every
// known type answers, so that a file of a type the archive lacks can be added.
std::optional<std::uint16_t> type_folder(Mount& m, std::size_t slot, std::string_view name) {
    Archive& a = *m.archives[slot];
    const auto type = DatFileType::from_name(name);
    if (!type || type->name() != name) return std::nullopt;
    if (m.writable()) return type->value();
    std::shared_lock lock(a.tree_mu);
    if (!a.folders.contains(type->value())) return std::nullopt;
    return type->value();
}

void op_init(void* userdata, fuse_conn_info* conn) {
    Mount& m = *static_cast<Mount*>(userdata);
    m.no_open = !m.writable() && (conn->capable & FUSE_CAP_NO_OPEN_SUPPORT) != 0;
    // The largest reads the kernel agrees to.
    conn->max_readahead = std::max<unsigned>(conn->max_readahead, 1u << 20);
    if (conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
}

void op_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    Mount& m = self(req);
    const std::string_view n(name);
    if (parent == FUSE_ROOT_ID) {
        if (m.single()) {
            m.check_for_change(*m.archives[0]);
            if (const auto type = type_folder(m, 0, n)) {
                const fuse_ino_t ino = inode(0, Kind::TypeFolder, *type);
                return reply_entry(req, ino, m.dir_attr(ino, *m.archives[0], 0));
            }
        } else {
            for (std::size_t i = 0; i < m.archives.size(); ++i) {
                if (m.archives[i]->folder != n) continue;
                const fuse_ino_t ino = inode(i, Kind::ArchiveFolder, 0);
                return reply_entry(req, ino, m.dir_attr(ino, *m.archives[i], m.type_count(*m.archives[i])));
            }
        }
        fuse_reply_err(req, ENOENT);
        return;
    }
    const auto p = m.decode(parent);
    if (!p) return (void)fuse_reply_err(req, ENOENT);
    Archive& a = *m.archives[p->archive];
    m.check_for_change(a);
    if (p->kind == Kind::ArchiveFolder) {
        if (const auto type = type_folder(m, p->archive, n)) {
            const fuse_ino_t ino = inode(p->archive, Kind::TypeFolder, *type);
            return reply_entry(req, ino, m.dir_attr(ino, a, 0));
        }
        return (void)fuse_reply_err(req, ENOENT);
    }
    if (p->kind != Kind::TypeFolder) return (void)fuse_reply_err(req, ENOTDIR);
    const auto id = id_of_name(n);
    if (!id || file_name(*id) != n || DatFileType::from_id_in_dat(*id, a.kind).value() != p->value) {
        return (void)fuse_reply_err(req, ENOENT);
    }
    auto st = m.attr_of_file(p->archive, *id);
    if (!st) return (void)fuse_reply_err(req, st.error());
    reply_entry(req, inode(p->archive, Kind::File, *id), *st);
}

void op_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    auto st = self(req).attr_of(ino);
    if (!st) return (void)fuse_reply_err(req, st.error());
    fuse_reply_attr(req, &*st, kCacheSeconds);
}

// A folder's listing, taken when it is opened so that reading it in parts
// sees one state.
struct Listing {
    struct Item {
        std::string name;  // empty for a file: named from its inode when listed
        fuse_ino_t ino;
        bool dir;
    };
    std::vector<Item> items;
};

// A file's name from its identifier, as file_name() spells it, without a
// string: a listing names thousands of files.
std::array<char, 15> file_name_chars(std::uint32_t id) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::array<char, 15> out{'0', 'x', 0, 0, 0, 0, 0, 0, 0, 0, '.', 'b', 'i', 'n', '\0'};
    for (std::size_t i = 9; i >= 2; --i, id >>= 4) out[i] = kDigits[id & 0xF];
    return out;
}

void op_opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    Mount& m = self(req);
    auto listing = std::make_unique<Listing>();
    listing->items.push_back({".", ino, true});
    listing->items.push_back({"..", FUSE_ROOT_ID, true});
    auto add_types = [&](std::size_t slot) {
        Archive& a = *m.archives[slot];
        m.check_for_change(a);
        std::shared_lock lock(a.tree_mu);
        for (const auto& [type, folder] : a.folders) {
            if (folder.ids.empty()) continue;
            listing->items.push_back({std::string(DatFileType(static_cast<DatFileType::Value>(type)).name()),
                                      inode(slot, Kind::TypeFolder, type), true});
        }
    };
    if (ino == FUSE_ROOT_ID) {
        if (m.single()) {
            add_types(0);
        } else {
            for (std::size_t i = 0; i < m.archives.size(); ++i)
                listing->items.push_back({m.archives[i]->folder, inode(i, Kind::ArchiveFolder, 0), true});
        }
    } else {
        const auto n = m.decode(ino);
        if (!n || n->kind == Kind::File) return (void)fuse_reply_err(req, ENOTDIR);
        if (n->kind == Kind::ArchiveFolder) {
            add_types(n->archive);
        } else {
            Archive& a = *m.archives[n->archive];
            m.check_for_change(a);
            const auto type = static_cast<std::uint16_t>(n->value);
            auto list = [&](const Folder& f) {
                listing->items.reserve(listing->items.size() + f.ids.size());
                for (const std::uint32_t id : f.ids)
                    listing->items.push_back({{}, inode(n->archive, Kind::File, id), false});
            };
            std::shared_lock lock(a.tree_mu);
            if (const auto it = a.folders.find(type); it != a.folders.end()) {
                if (it->second.sorted) {
                    list(it->second);
                } else {
                    lock.unlock();
                    std::unique_lock sorting(a.tree_mu);
                    if (const auto again = a.folders.find(type); again != a.folders.end()) {
                        again->second.sort();
                        list(again->second);
                    }
                }
            }
        }
    }
    fi->fh = m.keep(std::move(listing));
    fi->cache_readdir = 0;
    fuse_reply_open(req, fi);
}

void readdir_common(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi, bool plus) {
    Mount& m = self(req);
    const auto* listing = reinterpret_cast<const Listing*>(fi->fh);
    std::vector<char> buf(size);
    std::size_t used = 0;
    for (auto i = static_cast<std::size_t>(off); i < listing->items.size(); ++i) {
        const Listing::Item& item = listing->items[i];
        const auto file = file_name_chars(static_cast<std::uint32_t>(item.ino));
        const char* name = item.name.empty() ? file.data() : item.name.c_str();
        std::size_t need = 0;
        if (plus) {
            fuse_entry_param e{};
            e.ino = item.ino;
            if (item.name == "." || item.name == "..") {
                e.attr.st_ino = item.ino;
                e.attr.st_mode = m.dir_mode();
            } else {
                auto st = m.attr_of(item.ino);
                if (!st) continue;  // removed meanwhile
                e.attr = *st;
                e.attr_timeout = kCacheSeconds;
                e.entry_timeout = kCacheSeconds;
            }
            need = fuse_add_direntry_plus(req, buf.data() + used, size - used, name, &e, static_cast<off_t>(i + 1));
        } else {
            struct stat st {};
            st.st_ino = item.ino;
            st.st_mode = item.dir ? S_IFDIR : S_IFREG;
            need = fuse_add_direntry(req, buf.data() + used, size - used, name, &st, static_cast<off_t>(i + 1));
        }
        if (need > size - used) break;
        used += need;
    }
    fuse_reply_buf(req, buf.data(), used);
}

void op_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
    readdir_common(req, ino, size, off, fi, false);
}
void op_readdirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
    readdir_common(req, ino, size, off, fi, true);
}
void op_releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    self(req).drop(fi->fh);
    fuse_reply_err(req, 0);
}

void op_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    Mount& m = self(req);
    const auto n = m.decode(ino);
    if (!n || n->kind != Kind::File) return (void)fuse_reply_err(req, EISDIR);
    if (m.no_open) return (void)fuse_reply_err(req, ENOSYS);
    Archive& a = *m.archives[n->archive];
    const bool changed = m.check_for_change(a);
    if ((fi->flags & O_ACCMODE) != O_RDONLY) {
        if (!m.writable()) return (void)fuse_reply_err(req, EROFS);
        auto s = m.stage(n->archive, n->value, (fi->flags & O_TRUNC) != 0, false);
        if (!s) return (void)fuse_reply_err(req, s.error());
        fi->fh = m.keep(std::make_unique<Mount::Handle>(Mount::Handle{std::move(*s)}));
        fi->keep_cache = 1;
        fuse_reply_open(req, fi);
        return;
    }
    if (!m.attr_of_file(n->archive, n->value)) return (void)fuse_reply_err(req, ENOENT);
    fi->fh = 0;
    if (changed) {
        // The kernel may still hold the old size and pages: the invalidation
        // runs on a thread of its own. This open reads past them.
        fi->direct_io = 1;
    } else {
        // Entries a header change dropped were invalidated by an earlier
        // open, so the pages the kernel holds are the file's.
        fi->keep_cache = 1;
    }
    fuse_reply_open(req, fi);
}

void op_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
    Mount& m = self(req);
    const auto n = m.decode(ino);
    if (!n || n->kind != Kind::File) return (void)fuse_reply_err(req, EISDIR);
    std::shared_ptr<Staged> s;
    if (fi->fh != 0) s = reinterpret_cast<Mount::Handle*>(fi->fh)->staged;
    if (!s) s = m.find_staged(*m.archives[n->archive], n->value);
    if (s) {
        std::vector<char> buf(size);
        const ssize_t got = ::pread(s->fd, buf.data(), size, off);
        if (got < 0) return (void)fuse_reply_err(req, errno);
        fuse_reply_buf(req, buf.data(), static_cast<std::size_t>(got));
        return;
    }
    thread_local Mount::ThreadBuffer buffer;
    if (const int err = m.fill(n->archive, n->value, buffer); err != 0) return (void)fuse_reply_err(req, err);
    const std::size_t total = buffer.bytes.size();
    const std::size_t from = std::min(total, static_cast<std::size_t>(off));
    fuse_reply_buf(req, reinterpret_cast<const char*>(buffer.bytes.data()) + from, std::min(size, total - from));
}

void op_write(fuse_req_t req, fuse_ino_t, const char* data, size_t size, off_t off, fuse_file_info* fi) {
    if (fi->fh == 0) return (void)fuse_reply_err(req, EBADF);
    Staged& s = *reinterpret_cast<Mount::Handle*>(fi->fh)->staged;
    if (static_cast<std::uint64_t>(off) + size > kMaxFileBytes) return (void)fuse_reply_err(req, EFBIG);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pwrite(s.fd, data + done, size - done, off + static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            // What reaches the archive is all that was written or nothing.
            const int e = errno;
            if (!s.broken.exchange(true))
                self(req).log.error(file_name(s.id) + ": cannot stage: " + io_error_text(e) +
                                    "; it will not be committed");
            return (void)fuse_reply_err(req, e);
        }
        done += static_cast<std::size_t>(n);
    }
    s.mark_written();
    fuse_reply_write(req, size);
}

void op_flush(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    Mount& m = self(req);
    if (fi->fh == 0) return (void)fuse_reply_err(req, 0);
    fuse_reply_err(req, m.close_last(m.decode(ino)->archive, reinterpret_cast<Mount::Handle*>(fi->fh)->staged));
}

// Commits the queue with this file at once and reports that commit.
void op_fsync(fuse_req_t req, fuse_ino_t ino, int, fuse_file_info* fi) {
    Mount& m = self(req);
    if (fi->fh == 0) return (void)fuse_reply_err(req, 0);
    fuse_reply_err(req, m.commit_queue(m.decode(ino)->archive, reinterpret_cast<Mount::Handle*>(fi->fh)->staged));
}

void op_fallocate(fuse_req_t req, fuse_ino_t ino, int mode, off_t offset, off_t length, fuse_file_info* fi) {
    Mount& m = self(req);
    if (fi->fh == 0) return (void)fuse_reply_err(req, EBADF);
    fuse_reply_err(req, m.allocate(m.decode(ino)->archive, *reinterpret_cast<Mount::Handle*>(fi->fh)->staged, mode,
                                   offset, length));
}

void op_release(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    Mount& m = self(req);
    if (fi->fh != 0) {
        const std::shared_ptr<Staged> staged = reinterpret_cast<Mount::Handle*>(fi->fh)->staged;
        m.drop(fi->fh);
        m.release(m.decode(ino)->archive, staged);
    }
    fuse_reply_err(req, 0);
}

// Identifies the file name in a type folder for a change; an errno value
// (EINVAL with a log line for a name the folder cannot hold).
kestrune::expected<std::pair<std::size_t, std::uint32_t>, int> writable_name(Mount& m, fuse_ino_t parent,
                                                                             const char* name) {
    const auto p = m.decode(parent);
    if (!p || p->kind != Kind::TypeFolder) return kestrune::unexpected(EPERM);
    const Archive& a = *m.archives[p->archive];
    const auto type = DatFileType(static_cast<DatFileType::Value>(p->value));
    const auto id = id_of_name(name);
    if (!id || file_name(*id) != name || DatFileType::from_id_in_dat(*id, a.kind).value() != p->value) {
        m.log.error("refused " + std::string(type.name()) + "/" + kestrune::escape_for_terminal(name) +
                    ": not 0xXXXXXXXX.bin with an identifier of type " + std::string(type.name()));
        return kestrune::unexpected(EINVAL);
    }
    return std::pair{p->archive, *id};
}

void op_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t, fuse_file_info* fi) {
    Mount& m = self(req);
    if (!m.writable()) return (void)fuse_reply_err(req, EROFS);
    const auto target = writable_name(m, parent, name);
    if (!target) return (void)fuse_reply_err(req, target.error());
    const auto [slot, id] = *target;
    auto s = m.stage(slot, id, true, true);
    if (!s) return (void)fuse_reply_err(req, s.error());
    auto st = m.attr_of_file(slot, id);
    if (!st) {
        m.release(slot, *s);
        return (void)fuse_reply_err(req, st.error());
    }
    fi->fh = m.keep(std::make_unique<Mount::Handle>(Mount::Handle{std::move(*s)}));
    fuse_entry_param e{};
    e.ino = inode(slot, Kind::File, id);
    e.attr = *st;
    e.attr_timeout = kCacheSeconds;
    e.entry_timeout = kCacheSeconds;
    fuse_reply_create(req, &e, fi);
}

void op_mknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t) {
    Mount& m = self(req);
    if (!S_ISREG(mode)) return (void)fuse_reply_err(req, EPERM);
    // A regular file made without opening it: an empty file, queued now.
    const auto target = writable_name(m, parent, name);
    if (!target) return (void)fuse_reply_err(req, target.error());
    const auto [slot, id] = *target;
    auto s = m.stage(slot, id, true, true);
    if (!s) return (void)fuse_reply_err(req, s.error());
    m.release(slot, *s);
    auto st = m.attr_of_file(slot, id);
    if (!st) return (void)fuse_reply_err(req, st.error());
    reply_entry(req, inode(slot, Kind::File, id), *st);
}

void op_setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, fuse_file_info* fi) {
    Mount& m = self(req);
    const auto n = m.decode(ino);
    if (!m.writable() || !n || n->kind != Kind::File) {
        // Folders: times and modes are not kept; nothing else can change.
        if (to_set & (FUSE_SET_ATTR_SIZE | FUSE_SET_ATTR_MODE | FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID))
            return (void)fuse_reply_err(req, m.writable() ? EPERM : EROFS);
        auto st = m.attr_of(ino);
        if (!st) return (void)fuse_reply_err(req, st.error());
        return (void)fuse_reply_attr(req, &*st, kCacheSeconds);
    }
    std::shared_ptr<Staged> s;
    if (fi != nullptr && fi->fh != 0) s = reinterpret_cast<Mount::Handle*>(fi->fh)->staged;
    if (!s) s = m.find_staged(*m.archives[n->archive], n->value);
    if (to_set & (FUSE_SET_ATTR_MODE | FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) return (void)fuse_reply_err(req, EPERM);
    // Times change only files open for writing: their next commit carries
    // them. Sizes change by O_TRUNC at open and by ftruncate through a
    // handle open for writing (cp of a file ending in a hole extends it so);
    // truncate by name gets EPERM.
    if (to_set & FUSE_SET_ATTR_SIZE) {
        if (fi != nullptr && fi->fh != 0) {
            if (const int err = m.resize(n->archive, *s, attr->st_size); err != 0)
                return (void)fuse_reply_err(req, err);
        } else {
            const auto now = m.attr_of(ino);
            if (!now || now->st_size != attr->st_size) return (void)fuse_reply_err(req, EPERM);
        }
    }
    if (to_set & (FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_MTIME_NOW)) {
        if (!s) return (void)fuse_reply_err(req, EPERM);
        if (to_set & FUSE_SET_ATTR_MTIME_NOW) {
            s->timestamp = static_cast<std::uint32_t>(std::time(nullptr));
        } else if (to_set & FUSE_SET_ATTR_MTIME) {
            s->timestamp = static_cast<std::uint32_t>(attr->st_mtim.tv_sec);
        }
        s->mark_written();
    }
    auto st = m.attr_of(ino);
    if (!st) return (void)fuse_reply_err(req, st.error());
    fuse_reply_attr(req, &*st, kCacheSeconds);
}

void op_unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
    Mount& m = self(req);
    const auto p = m.decode(parent);
    if (!p || p->kind != Kind::TypeFolder) return (void)fuse_reply_err(req, EPERM);
    const auto id = id_of_name(name);
    if (!id || file_name(*id) != name) return (void)fuse_reply_err(req, ENOENT);
    fuse_reply_err(req, m.remove(p->archive, *id));
}

void op_mkdir(fuse_req_t req, fuse_ino_t, const char*, mode_t) { fuse_reply_err(req, EPERM); }
void op_rmdir(fuse_req_t req, fuse_ino_t, const char*) { fuse_reply_err(req, EPERM); }
void op_symlink(fuse_req_t req, const char*, fuse_ino_t, const char*) { fuse_reply_err(req, EPERM); }
void op_link(fuse_req_t req, fuse_ino_t, fuse_ino_t, const char*) { fuse_reply_err(req, EPERM); }
void op_rename(fuse_req_t req, fuse_ino_t parent, const char*, fuse_ino_t newparent, const char*, unsigned) {
    fuse_reply_err(req, parent == newparent ? EPERM : EXDEV);
}

void op_statfs(fuse_req_t req, fuse_ino_t) {
    Mount& m = self(req);
    struct statvfs sv {};
    sv.f_bsize = 4096;
    sv.f_frsize = 4096;
    std::uint64_t bytes = 0, files = 0;
    for (const auto& a : m.archives) {
        bytes += static_cast<std::uint64_t>(a->st.st_size);
        std::shared_lock lock(a->tree_mu);
        files += a->db->entries().size();
    }
    sv.f_blocks = (bytes + 4095) / 4096;
    if (m.writable()) {
        // Room for files: what the disk holds and the archive's 4 GiB
        // leave, so that a file manager does not refuse a copy as too big.
        const Archive& a = *m.archives.front();
        struct stat now {};
        struct statvfs disk {};
        if (::fstat(a.header_fd.fd, &now) == 0 && ::fstatvfs(a.header_fd.fd, &disk) == 0) {
            const auto length = static_cast<std::uint64_t>(now.st_size);
            const std::uint64_t room = length < kMaxFileBytes ? kMaxFileBytes - length : 0;
            const std::uint64_t free = std::min<std::uint64_t>(room, std::uint64_t{disk.f_bavail} * disk.f_frsize);
            sv.f_blocks = (length + 4095) / 4096 + free / 4096;
            sv.f_bfree = free / 4096;
            sv.f_bavail = free / 4096;
        }
    }
    sv.f_files = files;
    sv.f_namemax = 255;
    fuse_reply_statfs(req, &sv);
}

fuse_lowlevel_ops operations(bool write) {
    fuse_lowlevel_ops ops{};
    ops.init = op_init;
    ops.lookup = op_lookup;
    ops.getattr = op_getattr;
    ops.opendir = op_opendir;
    ops.readdir = op_readdir;
    ops.readdirplus = op_readdirplus;
    ops.releasedir = op_releasedir;
    ops.open = op_open;
    ops.read = op_read;
    ops.statfs = op_statfs;
    ops.setattr = op_setattr;
    if (write) {
        ops.write = op_write;
        ops.flush = op_flush;
        ops.fsync = op_fsync;
        ops.fallocate = op_fallocate;
        ops.release = op_release;
        ops.create = op_create;
        ops.mknod = op_mknod;
        ops.unlink = op_unlink;
        ops.mkdir = op_mkdir;
        ops.rmdir = op_rmdir;
        ops.symlink = op_symlink;
        ops.link = op_link;
        ops.rename = op_rename;
    }
    return ops;
}

// The -o options: uid, gid, fmask, dmask (and umask) are the mount's own;
// the others libfuse and the kernel take as they are. Any other is refused
// before anything is mounted.
std::optional<std::string> parse_options(const std::vector<std::string>& given, MountConfig& c) {
    static const std::set<std::string, std::less<>> passed_flags = {"allow_other",  "allow_root", "default_permissions",
                                                                    "auto_unmount", "nodev",      "nosuid",
                                                                    "dev",          "suid",       "exec",
                                                                    "noexec",       "atime",      "noatime",
                                                                    "dirsync",      "async",      "sync",
                                                                    "ro",           "rw"};
    static const std::set<std::string, std::less<>> passed_values = {"max_read", "fsname", "subtype"};
    for (const std::string& group : given) {
        std::size_t start = 0;
        while (start <= group.size()) {
            const std::size_t comma = std::min(group.find(',', start), group.size());
            const std::string opt = group.substr(start, comma - start);
            start = comma + 1;
            if (opt.empty()) continue;
            const std::size_t eq = opt.find('=');
            const std::string key = opt.substr(0, eq);
            const std::string value = eq == std::string::npos ? std::string() : opt.substr(eq + 1);
            const std::string shown = kestrune::escape_for_terminal(opt);
            auto number = [&](int base, std::uint64_t max) -> std::optional<std::uint64_t> {
                if (eq == std::string::npos) return std::nullopt;
                if (base == 8) {
                    if (value.empty() || value.size() > 4 || value.find_first_not_of("01234567") != std::string::npos)
                        return std::nullopt;
                    return std::stoul(value, nullptr, 8);
                }
                if (auto v = kestrune::parse_uint(value, {.max = max})) return *v;
                return std::nullopt;
            };
            if (key == "uid" || key == "gid") {
                const auto v = number(10, 0xFFFFFFFEu);
                if (!v) return "invalid mount option '" + shown + "': expected a number";
                (key == "uid" ? c.uid : c.gid) = static_cast<std::uint32_t>(*v);
            } else if (key == "fmask" || key == "dmask" || key == "umask") {
                const auto v = number(8, 07777);
                if (!v) return "invalid mount option '" + shown + "': expected an octal mask";
                if (key != "dmask") c.fmask = static_cast<mode_t>(*v);
                if (key != "fmask") c.dmask = static_cast<mode_t>(*v);
            } else if (passed_flags.contains(key) && eq == std::string::npos) {
                if (key == "ro" || key == "rw") continue;  // --write decides
                if (key == "sync" || key == "async") c.sync = key == "sync";
                c.passed += "," + key;
            } else if (passed_values.contains(key) && eq != std::string::npos && !value.empty()) {
                if (key == "max_read" && !number(10, 0xFFFFFFFFu)) {
                    return "invalid mount option '" + shown + "': expected a number";
                }
                c.passed += "," + opt;
            } else {
                return "unknown mount option '" + shown + "'";
            }
        }
    }
    return std::nullopt;
}

// Why the mount point cannot take a mount, or nullopt.
std::optional<std::string> check_mount_point(const std::string& path) {
    const std::string shown = kestrune::escape_for_terminal(path);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return "mount point " + shown + ": " + io_error_text(errno);
    if (!S_ISDIR(st.st_mode)) return "mount point " + shown + " is not a folder";
    struct stat up {};
    const std::string parent = path + "/..";
    if (::stat(parent.c_str(), &up) == 0 && (up.st_dev != st.st_dev || up.st_ino == st.st_ino)) {
        return "mount point " + shown + " is already a mount point";
    }
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return "mount point " + shown + ": " + io_error_text(errno);
    bool empty = true;
    while (const dirent* d = ::readdir(dir)) {
        if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0) {
            empty = false;
            break;
        }
    }
    ::closedir(dir);
    if (!empty) return "mount point " + shown + " is not empty";
    return std::nullopt;
}

// Folder names for several archives: each file's name, with "-2", "-3"...
// where names collide.
std::vector<std::string> folder_names(const std::vector<std::string>& paths) {
    std::vector<std::string> names;
    std::set<std::string> taken;
    for (const std::string& p : paths) {
        std::string base = std::filesystem::path(p).filename().string();
        if (base.empty() || base == "." || base == "..") base = "archive";
        std::string name = base;
        for (unsigned n = 2; taken.contains(name); ++n) name = base + "-" + std::to_string(n);
        taken.insert(name);
        names.push_back(name);
    }
    return names;
}

}  // namespace

int mount_command(const CommandIo& io, const MountOptions& o) {
    if (o.paths.size() < 2) return io.usage_error("expected ARCHIVE... MOUNTPOINT");
    const std::vector<std::string> paths(o.paths.begin(), o.paths.end() - 1);
    const std::string& mountpoint = o.paths.back();
    if (o.write && paths.size() != 1) return io.usage_error("--write takes one archive");
    if (o.compress && !o.write) return io.usage_error("--compress goes with --write");
    MountConfig config;
    if (auto bad = parse_options(o.options, config)) return io.usage_error(*bad);

    if (const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC); fd < 0) {
        return io.usage_error("cannot use /dev/fuse: " + io_error_text(errno) +
                              " (the fuse3 package and the fuse kernel module provide it)");
    } else {
        ::close(fd);
    }
    if (auto bad = check_mount_point(mountpoint)) return io.usage_error(*bad);

    Mount m(io, config, o.write, o.compress);
    const std::vector<std::string> names = folder_names(paths);
    for (std::size_t i = 0; i < paths.size(); ++i) {
        auto a = std::make_unique<Archive>();
        a->path = std::filesystem::absolute(paths[i]).string();
        a->folder = names[i];
        const std::string shown = kestrune::escape_for_terminal(paths[i]);
        // Before any lock or directory read, as every command does.
        if (auto problem = not_an_archive(paths[i])) return io.usage_error(*problem);
        if (o.write) {
            // The editor reads the whole archive as verify would, chains
            // included. The database the mount reads opens after it: its
            // reader lock, taken before, would stop the editor from reusing
            // any free block (the editor reuses none it frees in its session,
            // so the database keeps reading right bytes without that lock).
            auto editor = kestrune_dat::DatEditor::open(a->path);
            if (!editor) {
                if (const auto* p = editor.error().path_failure())
                    return io.usage_error("cannot open archive " + shown + ": " + p->source.display());
                return io.usage_error("cannot edit archive " + shown + ": " + describe(editor.error()));
            }
            a->editor = std::move(*editor);
        } else {
            // Before the database: the lock protects what it reads.
            auto lock = kestrune_dat::DatReaderLock::acquire(a->path);
            if (!lock) {
                if (const auto* p = lock.error().path_failure())
                    return io.usage_error("cannot open archive " + shown + ": " + p->source.display());
                return io.usage_error("cannot lock archive " + shown + ": " + describe(lock.error()));
            }
            a->reader_lock = std::move(*lock);
        }
        std::string error;
        if (!m.load(*a, shown, error)) return io.usage_error(error);
        m.archives.push_back(std::move(a));
    }

    // Read-only mounts are read-only to the kernel too: every change gets EROFS there.
    std::string opts = "fsname=kestrune-dat,subtype=kestrune-dat,default_permissions";
    if (!o.write) opts += ",ro";
    opts += config.passed;  // later options win: -o fsname=... replaces the default
    std::vector<std::string> words = {"kestrune-dat", "-o", opts};
    if (o.debug) words.push_back("-d");
    std::vector<char*> argv;
    argv.reserve(words.size());
    for (std::string& w : words) argv.push_back(w.data());
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
    const fuse_lowlevel_ops ops = operations(o.write);
    fuse_session* se = fuse_session_new(&args, &ops, sizeof ops, &m);
    fuse_opt_free_args(&args);
    if (se == nullptr) return io.usage_error("cannot start the file system");
    m.session = se;
    if (fuse_set_signal_handlers(se) != 0) {
        fuse_session_destroy(se);
        return io.usage_error("cannot install the signal handlers");
    }
    // Absolute: the unmount at the end runs a helper from another folder.
    std::error_code ec;
    const std::string where = std::filesystem::absolute(mountpoint, ec).lexically_normal().string();
    if (fuse_session_mount(se, where.c_str()) != 0) {
        fuse_remove_signal_handlers(se);
        fuse_session_destroy(se);
        return io.usage_error("cannot mount on " + kestrune::escape_for_terminal(mountpoint));
    }
    const bool foreground = o.foreground || o.debug;
    if (!foreground) {
        ::openlog("kestrune-dat", LOG_PID, LOG_USER);
        m.log.background();
    }
    fuse_daemonize(foreground ? 1 : 0);
    m.start_notifier();
    m.start_watcher();
    m.start_committer();
    fuse_loop_config loop{};
    loop.clone_fd = 0;
    loop.max_idle_threads = 10;
    const int status = fuse_session_loop_mt(se, &loop);
    // Before the mount point is let go on a signal: the queue is committed
    // (or its failure logged) before the daemon exits.
    m.finish_writes();
    m.stop_watcher();
    m.stop_notifier();
    fuse_session_unmount(se);
    fuse_remove_signal_handlers(se);
    fuse_session_destroy(se);
    m.report_open_writes();
    // A signal (SIGINT, SIGTERM) ends the loop as fusermount3 -u does.
    return status >= 0 ? kExitOk : kExitSomeFailed;
}

}  // namespace kestrune_dat_tool
