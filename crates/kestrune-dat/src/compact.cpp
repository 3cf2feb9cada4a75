// Compaction: the source's stored bytes copied file by file into a new file
// laid out as build_archive() lays archives out, then renamed over the
// destination. The order of its steps:
//   1. take the destination's writer lock (in place: before reading it);
//   2. plan the layout from the directory alone, refusing what cannot fit;
//   3. write the new archive to an unnamed file, stream it file by file, and
//      flush it;
//   4. give it the destination's mode, owner and group (done before writing,
//      so that a refusal costs nothing);
//   5. name it and rename it over the destination, then flush the folder.
// A failure before step 5 drops the unnamed (or hidden) file: nothing else
// was touched.
#include <kestrune_dat/compact.hpp>

#include <kestrune_dat/editor.hpp>
#include <kestrune_dat/writer.hpp>

#include "file_access.hpp"
#include "format/block.hpp"
#include "layout.hpp"

#include <kestrune/hex_id.hpp>
#include <kestrune/little_endian.hpp>
#include <kestrune/text.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <numeric>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrune_dat {

namespace {

using detail::FileStatus;
using detail::NativeFile;

constexpr std::string_view kTempTag = "compact";
constexpr std::uint32_t kFanOut = static_cast<std::uint32_t>(kNodeMaxEntries);
constexpr std::size_t kWriteBuffer = std::size_t{128} << 10;
// Written bytes are handed to the disk in steps of this size as they come.
constexpr std::uint64_t kWritebackStep = std::uint64_t{8} << 20;

std::string shown(const std::filesystem::path& path) { return kestrune::escape_for_terminal(path.string()); }

DatError busy_error() { return DatError::other("archive is being changed by another process"); }

// A descriptor closed with its owner.
class OwnedFile {
public:
    OwnedFile() = default;
    explicit OwnedFile(NativeFile fd) : fd_(fd) {}
    OwnedFile(OwnedFile&& other) noexcept : fd_(std::exchange(other.fd_, detail::kNoFile)) {}
    OwnedFile& operator=(OwnedFile&& other) noexcept {
        if (this != &other) {
            detail::close_file(fd_);
            fd_ = std::exchange(other.fd_, detail::kNoFile);
        }
        return *this;
    }
    OwnedFile(const OwnedFile&) = delete;
    OwnedFile& operator=(const OwnedFile&) = delete;
    ~OwnedFile() { detail::close_file(fd_); }
    NativeFile get() const noexcept { return fd_; }

private:
    NativeFile fd_ = detail::kNoFile;
};

// What is replaced: the file a destination names (symbolic links followed),
// its status when it exists, and the writer lock on it held meanwhile.
struct Target {
    std::filesystem::path path;
    std::filesystem::path folder;
    std::optional<FileStatus> existing;
    OwnedFile lock;
};

kestrune::expected<Target, DatError> lock_target(const std::filesystem::path& destination,
                                                 const CompactionOptions& options) {
    Target t;
    t.path = destination;
    std::error_code ec;
    if (std::filesystem::is_symlink(destination, ec)) {
        // The file the link names is replaced, the link kept.
        t.path = std::filesystem::canonical(destination, ec);
        if (ec) return kestrune::unexpected(DatError::other(shown(destination) + " is a symbolic link to nothing"));
    }
    t.folder = t.path.parent_path();
    if (t.folder.empty()) t.folder = ".";
    for (int attempt = 0;; ++attempt) {
        auto status = detail::status_at(t.path);
        if (!status) return kestrune::unexpected(DatError::path_error(t.path, std::move(status).error()));
        t.existing = *status;
        if (!t.existing) return t;  // a new file: nothing to lock
        if (!t.existing->regular)
            return kestrune::unexpected(DatError::other(shown(t.path) + " is not a regular file"));
        if (t.existing->links > 1 && !options.break_hard_links) {
            return kestrune::unexpected(DatError::other(shown(t.path) + " has " + std::to_string(t.existing->links) +
                                                        " hard links, which would keep the old archive"));
        }
        auto file = detail::open_for_writing(t.path);
        if (!file) return kestrune::unexpected(DatError::path_error(t.path, std::move(file).error()));
        t.lock = OwnedFile(*file);
        auto locked =
            detail::lock_byte(*file, detail::kWriterLockByte, detail::LockKind::Exclusive, options.wait_for_writer);
        if (!locked) return kestrune::unexpected(DatError(std::move(locked).error()));
        if (!*locked) return kestrune::unexpected(busy_error());
        // Another process may have renamed a new file over the path meanwhile.
        auto held = detail::status_of(*file);
        if (!held) return kestrune::unexpected(DatError(std::move(held).error()));
        auto now = detail::status_at(t.path);
        if (!now) return kestrune::unexpected(DatError(std::move(now).error()));
        if (*now && (*now)->same_file(*held)) {
            t.existing = *held;
            return t;
        }
        if (attempt == 10) return kestrune::unexpected(busy_error());
    }
}

// Appends bytes to a file from a position on, through a bounded buffer.
class StreamWriter {
public:
    StreamWriter(NativeFile file, std::size_t capacity) : file_(file) { buffer_.reserve(capacity); }

    std::uint64_t position() const noexcept { return position_ + buffer_.size(); }

    kestrune::expected<void, DatError> put(std::span<const std::uint8_t> bytes) {
        while (!bytes.empty()) {
            const std::size_t n = std::min(bytes.size(), buffer_.capacity() - buffer_.size());
            buffer_.insert(buffer_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
            bytes = bytes.subspan(n);
            if (buffer_.size() == buffer_.capacity()) {
                if (auto flushed = flush(); !flushed) return flushed;
            }
        }
        return {};
    }

    kestrune::expected<void, DatError> put_zeros(std::uint64_t count) {
        static constexpr std::uint8_t kZeros[4096] = {};
        while (count > 0) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(count, sizeof kZeros));
            if (auto put_ok = put({kZeros, n}); !put_ok) return put_ok;
            count -= n;
        }
        return {};
    }

    // Content as a chain of consecutive blocks from the current position,
    // the last block's link 0 and its room zero-filled.
    kestrune::expected<void, DatError> put_chain(std::span<const std::uint8_t> content,
                                                 const format::BlockGeometry& geometry) {
        const std::uint64_t cap = geometry.capacity();
        const std::uint64_t blocks = geometry.blocks_for(content.size());
        for (std::uint64_t b = 0; b < blocks; ++b) {
            std::uint8_t link[format::kLinkSize];
            const std::uint64_t next = b + 1 < blocks ? position() + geometry.block_size : format::kChainEnd;
            format::write_link(link, static_cast<std::uint32_t>(next));
            const std::size_t n = std::min<std::size_t>(content.size(), cap);
            if (auto ok = put(link); !ok) return ok;
            if (auto ok = put(content.first(n)); !ok) return ok;
            if (auto ok = put_zeros(cap - n); !ok) return ok;
            content = content.subspan(n);
        }
        return {};
    }

    kestrune::expected<void, DatError> flush() {
        if (buffer_.empty()) return {};
        if (auto written = detail::write_all_at(file_, buffer_, position_); !written) {
            return kestrune::unexpected(DatError(std::move(written).error()));
        }
        position_ += buffer_.size();
        buffer_.clear();
        if (position_ - written_back_ >= kWritebackStep) {
            detail::start_writeback(file_, written_back_, position_ - written_back_);
            written_back_ = position_;
        }
        return {};
    }

private:
    NativeFile file_;
    std::uint64_t position_ = 0;
    std::uint64_t written_back_ = 0;
    std::vector<std::uint8_t> buffer_;
};

// The file the new archive is written to until it replaces the target: an
// unnamed one, or a hidden name beside the target, removed unless committed.
class NewFile {
public:
    static kestrune::expected<NewFile, DatError> create(const Target& target) {
        NewFile f;
        auto unnamed = detail::create_unnamed(target.folder);
        if (!unnamed) return kestrune::unexpected(DatError::path_error(target.folder, std::move(unnamed).error()));
        if (*unnamed) {
            f.file_ = OwnedFile(**unnamed);
            return f;
        }
        auto named = detail::create_beside(target.path, kTempTag, f.name_);
        if (!named) return kestrune::unexpected(DatError::path_error(target.path, std::move(named).error()));
        f.file_ = OwnedFile(*named);
        return f;
    }
    NewFile() = default;
    NewFile(NewFile&& other) noexcept : file_(std::move(other.file_)), name_(std::exchange(other.name_, {})) {}
    NewFile& operator=(NewFile&&) = delete;
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;
    ~NewFile() {
        if (!name_.empty()) detail::remove_name(name_);
    }

    NativeFile get() const noexcept { return file_.get(); }

    // Puts the file in the target's place, then flushes the folder.
    kestrune::expected<void, DatError> commit(const Target& target) {
        if (!target.existing) {
            // A name appears only where nothing is: link, never rename.
            if (auto linked = detail::link_unnamed(file_.get(), target.path); !linked) {
                if (linked.error().raw_os_error() == EEXIST) {
                    return kestrune::unexpected(
                        DatError::other(shown(target.path) + " appeared while it was written; it was left as it is"));
                }
                return kestrune::unexpected(DatError::path_error(target.path, std::move(linked).error()));
            }
        } else {
            if (name_.empty()) {
                if (auto linked = detail::link_beside(file_.get(), target.path, kTempTag, name_); !linked) {
                    name_.clear();
                    return kestrune::unexpected(DatError::path_error(target.path, std::move(linked).error()));
                }
            }
            if (auto renamed = detail::rename_file(name_, target.path); !renamed) {
                return kestrune::unexpected(DatError(std::move(renamed).error()));
            }
        }
        if (target.existing || name_.empty()) {
            name_.clear();  // renamed away, or never named
        } else {
            detail::remove_name(std::exchange(name_, {}));  // linked at the target too
        }
        if (auto synced = detail::sync_folder(target.folder); !synced) {
            return kestrune::unexpected(DatError(std::move(synced).error()));
        }
        return {};
    }

private:
    OwnedFile file_;
    std::filesystem::path name_;  // the hidden name, while it has one
};

kestrune::expected<CompactionReport, DatError> write_compacted(const DatDatabase& db, const Target& target,
                                                               const CompactionOptions& options) {
    const DatHeader& old = db.header();
    // Anything opens as an archive without a directory: never replace a file
    // that is not one with an empty archive.
    if (db.archive_kind() == DatArchiveKind::Unrecognised) {
        return kestrune::unexpected(
            DatError::other("the source is not an archive (header magic " + kestrune::hex_id(old.magic) + ")"));
    }
    const std::uint32_t block_size = old.block_size;
    if (block_size <= 4) return kestrune::unexpected(DatError::other("block size must be larger than 4"));
    if (block_size > kMaxBlockSize) {
        return kestrune::unexpected(DatError::other("block size " + std::to_string(block_size) +
                                                    " is larger than the largest supported, " +
                                                    std::to_string(kMaxBlockSize)));
    }
    const format::BlockGeometry geometry{block_size};
    constexpr std::uint64_t kLimit = std::numeric_limits<std::uint32_t>::max();
    DatError too_large = DatError::other("archive exceeds 4 GiB");

    // The plan, from the directory alone: entries by identifier (with their
    // new offsets), where each one's chain starts in the source, and the
    // order of copying, which follows the source's chains so that reads go
    // forward through the file.
    std::vector<DatFileEntry> by_id;
    by_id.reserve(db.entries().size());
    for (const auto& item : db.entries()) by_id.push_back(item.second);
    std::sort(by_id.begin(), by_id.end(), [](const DatFileEntry& a, const DatFileEntry& b) { return a.id < b.id; });
    std::vector<std::uint32_t> from(by_id.size());
    for (std::size_t i = 0; i < by_id.size(); ++i) from[i] = by_id[i].offset;
    std::vector<std::uint32_t> order(by_id.size());
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return from[a] < from[b]; });
    std::uint64_t end = geometry.first_block();
    for (const std::uint32_t i : order) {
        const std::uint64_t bytes = geometry.blocks_for(by_id[i].size) * block_size;
        if (end + bytes > kLimit) return kestrune::unexpected(too_large);
        by_id[i].offset = static_cast<std::uint32_t>(end);
        end += bytes;
    }
    const std::uint64_t files_end = end;
    const std::uint32_t root = detail::lay_out_directory(by_id, kFanOut, [&](std::span<const std::uint8_t> node) {
        const auto at = static_cast<std::uint32_t>(std::min(end, kLimit));
        end += geometry.blocks_for(node.size()) * block_size;
        return at;
    });
    if (end > kLimit) return kestrune::unexpected(too_large);

    DatHeader header = old;
    header.root_offset = root;
    header.file_size = static_cast<std::uint32_t>(end);
    header.free_head = 0;
    header.free_tail = 0;
    header.free_count = 0;

    // What a killed run left beside a file it replaces; the lock held keeps
    // any other compaction of it away.
    if (target.existing) detail::remove_leftovers(target.path, kTempTag);
    auto made = NewFile::create(target);
    if (!made) return kestrune::unexpected(std::move(made).error());
    NewFile& out = *made;
    if (target.existing) {
        const FileStatus& st = *target.existing;
        if (auto kept = detail::set_owner_and_mode(out.get(), st.owner, st.group, st.mode); !kept) {
            return kestrune::unexpected(DatError::other("cannot keep the owner, group and mode of " +
                                                        shown(target.path) + ": " + kept.error().display()));
        }
    }

    StreamWriter w(out.get(), std::max<std::size_t>(kWriteBuffer, block_size));
    const std::vector<std::uint8_t> encoded = encode_header(header);
    auto step = [&]() -> kestrune::expected<void, DatError> {
        if (auto ok = w.put_zeros(DatHeader::kOffset); !ok) return ok;
        if (auto ok = w.put(encoded); !ok) return ok;
        if (auto ok = w.put_zeros(geometry.first_block() - w.position()); !ok) return ok;
        std::uint64_t done = 0;
        Bytes stored;  // reused: allocated again only for a larger file
        for (const std::uint32_t i : order) {
            const DatFileEntry& e = by_id[i];
            // An uncompressed file's bytes are its stored bytes; a compressed
            // one is read as stored, never expanded.
            if (!e.is_compressed()) {
                if (auto read = db.read_into(e.id, stored); !read) return read;
            } else {
                auto read = db.read_file_data(from[i], e.size);
                if (!read) return kestrune::unexpected(std::move(read).error());
                stored = std::move(*read);
            }
            if (auto ok = w.put_chain(stored, geometry); !ok) return ok;
            ++done;
            if (options.progress) options.progress(done, order.size());
        }
        if (w.position() != files_end) return kestrune::unexpected(DatError::other("compaction lost its place"));
        std::vector<std::uint32_t>().swap(order);
        std::vector<std::uint32_t>().swap(from);
        kestrune::expected<void, DatError> failed;
        const std::uint32_t written_root =
            detail::lay_out_directory(by_id, kFanOut, [&](std::span<const std::uint8_t> node) {
                const auto at = static_cast<std::uint32_t>(w.position());
                if (failed) {
                    if (auto ok = w.put_chain(node, geometry); !ok) failed = std::move(ok);
                }
                return at;
            });
        if (!failed) return failed;
        if (auto ok = w.flush(); !ok) return ok;
        if (written_root != root || w.position() != end) {
            return kestrune::unexpected(DatError::other("compaction lost its place"));
        }
        if (auto synced = detail::sync_data(out.get()); !synced) {
            return kestrune::unexpected(DatError(std::move(synced).error()));
        }
        return {};
    };
    if (auto written = step(); !written) return kestrune::unexpected(std::move(written).error());
    if (auto committed = out.commit(target); !committed) return kestrune::unexpected(std::move(committed).error());

    CompactionReport report;
    report.files = by_id.size();
    report.old_length = db.file_length();
    report.new_length = end;
    return report;
}

template <typename Run>
kestrune::expected<CompactionReport, DatError> guarded(Run run) noexcept {
    try {
        return run();
    } catch (const std::bad_alloc&) {
        return kestrune::unexpected(DatError::other("out of memory"));
    } catch (const std::length_error&) {
        return kestrune::unexpected(DatError::other("out of memory"));
    }
}

}  // namespace

kestrune::expected<CompactionReport, DatError> compact_archive(const std::filesystem::path& source,
                                                               const std::filesystem::path& destination,
                                                               const CompactionOptions& options) {
    return guarded([&]() -> kestrune::expected<CompactionReport, DatError> {
        auto target = lock_target(destination, options);
        if (!target) return kestrune::unexpected(std::move(target).error());
        auto source_status = detail::status_at(source);
        const bool in_place =
            target->existing && source_status && *source_status && (*source_status)->same_file(*target->existing);
        // In place, the archive is read under the lock: no commit comes
        // between the copy and the rename.
        auto db = DatDatabase::open(in_place ? target->path : source);
        if (!db) return kestrune::unexpected(std::move(db).error());
        if (in_place) {
            auto now = detail::status_at(target->path);
            if (!now || !*now || !(*now)->same_file(*target->existing)) return kestrune::unexpected(busy_error());
        }
        return write_compacted(*db, *target, options);
    });
}

kestrune::expected<CompactionReport, DatError> compact_archive(const DatDatabase& source,
                                                               const std::filesystem::path& destination,
                                                               const CompactionOptions& options) {
    return guarded([&]() -> kestrune::expected<CompactionReport, DatError> {
        auto target = lock_target(destination, options);
        if (!target) return kestrune::unexpected(std::move(target).error());
        return write_compacted(source, *target, options);
    });
}

}  // namespace kestrune_dat
