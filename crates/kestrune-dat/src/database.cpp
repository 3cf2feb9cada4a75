#include <kestrune_dat/database.hpp>
#include <kestrune_dat/lrs.hpp>

#include "file_access.hpp"
#include "flat_u32_map.hpp"
#include "format/block.hpp"
#include "format/header.hpp"
#include "format/node.hpp"
#include "lrs_into.hpp"

#include <kestrune/hex_id.hpp>
#include <kestrune/little_endian.hpp>
#include <kestrune/text.hpp>
#include <text_encoding/text.hpp>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>

// What opening and reading cost. Archives come from anywhere, and a file of
// a few KiB can claim gigabytes (a sparse file's apparent length, a length
// field, a declared size, an entry count, a directory that shares subtrees),
// so cost is bounded by what the archive really holds:
// - time: proportional to the distinct directory nodes read, the distinct
//   blocks each chain reads and the bytes delivered, with small constants
//   (a chain of small blocks that jumps about is read through pages, not
//   one system call a block);
// - memory: the directory's entries and an index of its distinct nodes, and
//   per gathering the bytes delivered so far, an index of its blocks once its
//   links turn back, and at most PageCache's pages;
// - never a length field, a declared size, a count or the file's length: a
//   chain may not come back into a block it has read (that ends every loop,
//   those of blocks without content included); a node reached again is not
//   read again; the result buffer grows with what the chain delivers.
// Recursion over file data is replaced by explicit stacks, and a gathering
// keeps its buffers small on the thread's stack.
//
// An archive opened from memory goes through the same code: the positioned
// reads of file_access.hpp copy from the buffer instead (whose length stands
// for the file's), and the page cache steps aside.

namespace kestrune_dat {

namespace {

using binread::IoError;
using detail::NativeFile;
using detail::ReadSource;

static_assert(std::is_same_v<NativeFile, int>, "DatDatabase keeps its file as the system's int descriptor");

}  // namespace

DatArchiveKind archive_kind(const DatHeader& h) noexcept {
    if (h.magic != DatHeader::kMagic) return DatArchiveKind::Unrecognised;
    if (h.block_size == 256) return h.dataset == 2 ? DatArchiveKind::Cell : DatArchiveKind::Other;
    if (h.block_size == 1024) return h.dataset == 1 ? DatArchiveKind::Portal : DatArchiveKind::Other;
    return DatArchiveKind::Other;
}

std::optional<std::string> archive_signature_problem(std::span<const std::uint8_t> head, std::uint64_t length) {
    if (length < format::kHeaderEnd || head.size() < format::kHeaderEnd) {
        return "too short for a header (" + std::to_string(length) + " bytes)";
    }
    const std::uint32_t magic = format::header_magic(head);
    if (magic == DatHeader::kMagic) return std::nullopt;
    return "header magic " + kestrune::hex_id(magic) + ", expected " + kestrune::hex_id(DatHeader::kMagic);
}

kestrune::expected<void, DatError> check_archive_signature(const std::filesystem::path& path) {
    const auto refuse = [&](const std::string& reason) {
        return kestrune::unexpected(DatError::invalid_magic(
            kestrune::escape_for_terminal(text_encoding::utf8_lossy(path.native())) + " is not an archive: " + reason));
    };
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (!ec && std::filesystem::is_directory(status)) return refuse("a directory");
    if (!ec && !std::filesystem::is_regular_file(status) && !std::filesystem::is_block_file(status)) {
        return refuse("not a regular file");
    }
    auto file = detail::open_for_reading(path);
    if (!file) return kestrune::unexpected(DatError::path_error(path, std::move(file).error()));
    std::array<std::uint8_t, format::kHeaderEnd> head{};
    auto length = detail::file_length(*file);
    auto got = length ? detail::read_up_to_at(ReadSource{*file, {}}, head, 0)
                      : kestrune::expected<std::size_t, binread::IoError>(kestrune::unexpected(length.error()));
    detail::close_file(*file);
    if (!got) return kestrune::unexpected(DatError(std::move(got).error()));
    if (auto problem = archive_signature_problem(std::span(head).first(*got), *length)) return refuse(*problem);
    return {};
}

DatDatabase::DatDatabase(int fd, DatHeader header, std::uint64_t file_length)
    : fd_(fd), header_(std::move(header)), file_length_(file_length) {}

// owned_'s buffer moves with it, so memory_ stays valid in the new owner.
DatDatabase::DatDatabase(DatDatabase&& other) noexcept
    : fd_(std::exchange(other.fd_, detail::kNoFile)),
      memory_(std::exchange(other.memory_, {})),
      owned_(std::move(other.owned_)),
      mapping_(std::exchange(other.mapping_, {})),
      lock_fd_(std::exchange(other.lock_fd_, detail::kNoFile)),
      header_(std::move(other.header_)),
      entries_(std::move(other.entries_)),
      shape_(other.shape_),
      file_length_(other.file_length_) {}

DatDatabase& DatDatabase::operator=(DatDatabase&& other) noexcept {
    if (this != &other) {
        detail::close_file(fd_);
        detail::unmap(mapping_);
        detail::close_file(lock_fd_);
        fd_ = std::exchange(other.fd_, detail::kNoFile);
        lock_fd_ = std::exchange(other.lock_fd_, detail::kNoFile);
        memory_ = std::exchange(other.memory_, {});
        owned_ = std::move(other.owned_);
        mapping_ = std::exchange(other.mapping_, {});
        header_ = std::move(other.header_);
        entries_ = std::move(other.entries_);
        shape_ = other.shape_;
        file_length_ = other.file_length_;
    }
    return *this;
}

DatDatabase::~DatDatabase() {
    detail::close_file(fd_);
    detail::unmap(mapping_);
    detail::close_file(lock_fd_);
}

namespace {

// The header reader over file_access's positioned reads, so that opening makes
// no system call of its own; errors come out as a file reader's would.
class SourceReader final : public binread::Reader {
public:
    explicit SourceReader(ReadSource source) : source_(source) {}
    kestrune::expected<std::size_t, binread::IoError> read_some(std::span<std::uint8_t> buf) override {
        auto got = detail::read_up_to_at(source_, buf, position_);
        if (got) position_ += *got;
        return got;
    }
    kestrune::expected<std::uint64_t, binread::IoError> seek(std::uint64_t position) override {
        if (auto ok = detail::check_position(source_, position); !ok) return kestrune::unexpected(ok.error());
        position_ = position;
        return position_;
    }
    kestrune::expected<std::uint64_t, binread::IoError> stream_position() override { return position_; }

private:
    ReadSource source_;
    std::uint64_t position_ = 0;
};

}  // namespace

kestrune::expected<DatDatabase, DatError> DatDatabase::open(const std::filesystem::path& path) {
    return open_file(path, true);
}

kestrune::expected<DatDatabase, DatError> DatDatabase::open_file(const std::filesystem::path& path, bool reader_lock,
                                                                 detail::DirectoryModel* model) {
    auto file = detail::open_for_reading(path);
    if (!file) return kestrune::unexpected(DatError::path_error(path, std::move(file).error()));
    // Owns the file from here on, so every early return closes it.
    DatDatabase db(*file, DatHeader{}, 0);
    if (reader_lock) {
        // Before the header: an editor that opens after this point sees the
        // lock and leaves every block of the state read below alone.
        if (auto locked = detail::lock_byte(*file, detail::kReaderLockByte, detail::LockKind::Shared, false);
            !locked && !detail::locks_unsupported(locked.error())) {
            return kestrune::unexpected(DatError(std::move(locked).error()));
        }
    }

    auto length = detail::file_length(*file);
    if (!length) return kestrune::unexpected(DatError(std::move(length).error()));
    db.file_length_ = *length;

    SourceReader reader(ReadSource{*file, {}});
    if (auto loaded = db.load(reader, model); !loaded) return kestrune::unexpected(std::move(loaded).error());
    return db;
}

kestrune::expected<DatDatabase, DatError> detail::open_with_model(const std::filesystem::path& path, bool reader_lock,
                                                                  DirectoryModel& model) {
    return DatDatabase::open_file(path, reader_lock, &model);
}

kestrune::expected<DatDatabase, DatError> DatDatabase::open_mapped(const std::filesystem::path& path) {
    auto db = open(path);
    if (!db) return db;
    // The directory came through the file, so every error is open()'s; from
    // here reads come from the mapping, of the length the walk was checked
    // against.
    const auto mapping = detail::map_for_reading(db->fd_, db->file_length_);
    if (mapping.empty()) return db;
    // The descriptor stays open only to hold the reader lock.
    db->lock_fd_ = std::exchange(db->fd_, detail::kNoFile);
    db->mapping_ = mapping;
    db->memory_ = mapping;
    return db;
}

kestrune::expected<DatDatabase, DatError> DatDatabase::open_memory(std::span<const std::uint8_t> bytes) {
    DatDatabase db(detail::kNoFile, DatHeader{}, bytes.size());
    db.memory_ = bytes;
    binread::SliceReader reader(bytes);
    if (auto loaded = db.load(reader); !loaded) return kestrune::unexpected(std::move(loaded).error());
    return db;
}

kestrune::expected<DatDatabase, DatError> DatDatabase::open_memory(std::vector<std::uint8_t>&& bytes) {
    DatDatabase db(detail::kNoFile, DatHeader{}, bytes.size());
    db.owned_ = std::move(bytes);
    db.memory_ = db.owned_;
    binread::SliceReader reader(db.memory_);
    if (auto loaded = db.load(reader); !loaded) return kestrune::unexpected(std::move(loaded).error());
    return db;
}

kestrune::expected<void, DatError> DatDatabase::load(binread::Reader& reader, detail::DirectoryModel* model) {
    if (auto s = reader.seek(DatHeader::kOffset); !s) {
        return kestrune::unexpected(DatError(std::move(s).error()));
    }
    auto header = binread::read_le<DatHeader>(reader);
    if (!header) return kestrune::unexpected(DatError(std::move(header).error()));
    header_ = std::move(*header);
    return read_directory(model);
}

std::vector<std::uint32_t> DatDatabase::sorted_ids() const {
    std::vector<std::uint32_t> ids;
    ids.reserve(entries_.size());
    for (const auto& [id, entry] : entries_) ids.push_back(id);
    std::sort(ids.begin(), ids.end());
    return ids;
}

}  // namespace kestrune_dat
