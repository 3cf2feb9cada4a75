// Gathering a chain's bytes and retrieving files by identifier.
#include <kestrune_dat/database.hpp>
#include <kestrune_dat/lrs.hpp>

#include "file_access.hpp"
#include "flat_u32_map.hpp"
#include "format/block.hpp"
#include "format/header.hpp"
#include "format/node.hpp"
#include "lrs_into.hpp"
#include "read/chain_blocks.hpp"
#include "read/page_cache.hpp"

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

namespace kestrune_dat {

namespace {

using binread::IoError;
using detail::ChainBlocks;
using detail::PageCache;
using detail::ReadSource;

// Blocks taken by one read of a run of consecutive blocks.
constexpr std::size_t kRunBlocks = 256;
// What a run read brings beyond the content it delivers: one link a block.
constexpr std::size_t kRunLinkRoom = 4 * kRunBlocks;
// What a gathering allocates before the chain has delivered anything.
constexpr std::size_t kFirstAllocation = std::size_t{16} << 20;
// Chains of blocks below this size may be read through pages (PageCache):
// after kCallsBeforePaging vectored reads, when those delivered fewer than
// kPagedBelow bytes a call.
constexpr std::uint32_t kSmallBlock = 512;
constexpr std::uint64_t kCallsBeforePaging = 16;
constexpr std::uint64_t kPagedBelow = 1024;

}  // namespace

kestrune::expected<Bytes, DatError> DatDatabase::read_file_data(std::uint32_t offset, std::uint32_t length) const {
    Bytes out;
    if (auto r = gather(offset, length, out); !r) return kestrune::unexpected(std::move(r).error());
    return out;
}

kestrune::expected<void, DatError> DatDatabase::gather(std::uint32_t offset, std::uint32_t length, Bytes& out) const {
    out.clear();
    if (length == 0) return {};
    // Only a chain that revisits blocks could deliver more than the file
    // holds; refuse before allocating.
    if (length > file_length_) return kestrune::unexpected(DatError(IoError::fill_buffer_eof()));

    // The buffer grows with what the chain delivers, so a chain that fails
    // early never costs its claimed length; up to kFirstAllocation (or the
    // capacity the caller's buffer already has) it is sized once, with room
    // for the links a run read brings in beyond the content (without it the
    // first run would reallocate and copy). Every byte is read into before
    // it is returned.
    const std::size_t first =
        std::min<std::size_t>(std::size_t{length} + kRunLinkRoom, std::max(kFirstAllocation, out.capacity()));
    // A reused buffer that must grow doubles at least, as a vector would had
    // it not been cleared: a loop over files of rising sizes then moves to a
    // fresh allocation a few times, not at every new largest file.
    if (first > out.capacity()) out.reserve(std::max(first, 2 * out.capacity()));
    out.resize(first);
    std::size_t pos = 0;
    // A run read may leave the buffer longer than length.
    auto done = [&]() -> kestrune::expected<void, DatError> {
        out.resize(length);
        return {};
    };
    auto make_room = [&](std::size_t need) {
        if (out.size() - pos < need) out.resize(std::min<std::size_t>(length, std::max(2 * out.size(), pos + need)));
    };
    const std::uint32_t block_size = header_.block_size;
    const std::uint64_t capacity = format::BlockGeometry{block_size}.capacity();
    std::uint64_t block = offset;
    // Every chain is checked for coming back, those whose blocks hold no
    // content too: their links are all they have, and a loop among them
    // would be followed for ever.
    ChainBlocks chain(offset, std::max<std::uint32_t>(block_size, 1));
    auto comes_back = [&](std::uint32_t to) {
        return kestrune::unexpected(DatError::corruption("block chain starting at offset " + kestrune::hex_id(offset) +
                                                         " comes back into its own blocks at offset " +
                                                         kestrune::hex_id(to)));
    };
    auto io_error = [](IoError e) { return kestrune::unexpected(DatError(std::move(e))); };

    // Chains mostly run on in consecutive blocks: one read takes up to
    // kRunBlocks of them at once, links and contents, into the result.
    // Each link is checked before the bytes after it are trusted; whatever
    // the read could not vouch for is read again from the real next block.
    //
    // Small blocks that jump about would still cost a call each: once the
    // calls deliver less than kPagedBelow bytes each on average, the rest of
    // the chain is read through pages (PageCache), which serve its link and
    // content in one lookup and read each page of the file once. Blocks
    // without content go that way from the start.
    const ReadSource source{fd_, memory_};
    PageCache pages(source);
    std::array<std::uint8_t, kSmallBlock> piece;
    bool paged = capacity == 0;
    std::uint64_t calls = 0;
    for (;;) {
        if (paged) {
            const std::size_t remaining = length - pos;
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, capacity));
            if (auto r = pages.read(std::span(piece).first(format::kLinkSize + n), block); !r)
                return io_error(std::move(r).error());
            const std::uint32_t link = format::read_link(piece.data());
            make_room(n);
            std::memcpy(out.data() + pos, piece.data() + format::kLinkSize, n);
            pos += n;
            if (link == 0 && pos != length) {
                // The last block's read runs on past its end when more is asked for.
                make_room(length - pos);
                const auto rest = std::span(out).subspan(pos, length - pos);
                auto r = rest.size() >= PageCache::kPageSize
                             ? detail::read_exact_at(source, rest, block + format::kLinkSize + n)
                             : pages.read(rest, block + format::kLinkSize + n);
                if (!r) return io_error(std::move(r).error());
                pos = length;
            }
            if (pos == length) return done();
            if (!chain.enter(link)) return comes_back(link);
            block = link;
            continue;
        }
        if (block_size < kSmallBlock && ++calls >= kCallsBeforePaging && pos < calls * kPagedBelow) {
            paged = true;
            continue;
        }
        const std::size_t remaining = length - pos;
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>((remaining + capacity - 1) / capacity, kRunBlocks));
        // The run as it lies in the file, links and all, straight into the
        // result; each block's content then moves down over the links before
        // it, while the run is still in the processor's cache. The run may
        // reach past length by its links and the rest of its last block,
        // never more than one run.
        const std::size_t last = static_cast<std::size_t>(
            std::min<std::uint64_t>(remaining - (want - 1) * static_cast<std::uint64_t>(capacity), capacity));
        const std::size_t span = (want - 1) * block_size + format::kLinkSize + last;
        if (out.size() - pos < span) out.resize(std::max(pos + span, std::min<std::size_t>(length, 2 * out.size())));
        const std::size_t start = pos;
        const detail::ReadSlice whole = detail::read_slice(out.data() + start, span);
        const std::size_t got = detail::read_vectored_at(source, &whole, 1, block);
        bool moved = false;
        for (std::size_t i = 0; i < want; ++i) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining - i * capacity, capacity));
            const std::size_t at = i * block_size;
            if (at + format::kLinkSize + n > got) break;  // short: not all of this block came
            const std::uint32_t link = format::read_link(out.data() + start + at);
            // Below the next block's link: it is read before it is covered.
            std::memmove(out.data() + pos, out.data() + start + at + format::kLinkSize, n);
            pos += n;
            if (link == 0) {
                // The last block's read runs on past its end when more is asked for.
                if (pos != length) {
                    make_room(length - pos);
                    if (auto r = detail::read_exact_at(source, std::span(out).subspan(pos, length - pos),
                                                       block + format::kLinkSize + n);
                        !r) {
                        return io_error(std::move(r).error());
                    }
                }
                return done();
            }
            if (pos == length) {
                return done();
            }
            const bool consecutive = link == block + block_size;
            if (!chain.enter(link)) return comes_back(link);
            block = link;
            moved = true;
            if (!consecutive) break;
        }
        if (moved) continue;

        // Nothing usable came back: one block the plain way says why.
        std::array<std::uint8_t, format::kLinkSize> link_bytes{};
        if (auto r = detail::read_exact_at(source, link_bytes, block); !r) return io_error(std::move(r).error());
        const std::uint32_t link = format::read_link(link_bytes.data());
        const std::size_t n =
            link == 0 ? remaining : static_cast<std::size_t>(std::min<std::uint64_t>(remaining, capacity));
        make_room(n);
        if (auto r = detail::read_exact_at(source, std::span(out).subspan(pos, n), block + format::kLinkSize); !r) {
            return io_error(std::move(r).error());
        }
        pos += n;
        if (pos == length) return done();
        if (!chain.enter(link)) return comes_back(link);
        block = link;
    }
}

kestrune::expected<void, DatError> DatDatabase::read_into(std::uint32_t id, Bytes& out) const {
    const DatFileEntry* entry = find(id);
    if (entry == nullptr) {
        out.clear();
        return kestrune::unexpected(DatError::not_found(id));
    }
    if (!entry->is_compressed()) {
        auto r = gather(entry->offset, entry->size, out);
        if (!r) out.clear();
        return r;
    }
    // The stored bytes go to a buffer the thread keeps for its next
    // compressed file, unless it grew large.
    thread_local Bytes stored;
    auto r = gather(entry->offset, entry->size, stored);
    if (r) detail::decompress_lrs_into(stored, out);
    if (!r) out.clear();
    if (stored.capacity() > kFirstAllocation) stored = Bytes{};
    return r;
}

kestrune::expected<Bytes, DatError> DatDatabase::get_file(std::uint32_t id) const {
    Bytes out;
    if (auto r = read_into(id, out); !r) return kestrune::unexpected(std::move(r).error());
    return out;
}

kestrune::expected<Bytes, DatError> DatDatabase::get_file_checked(std::uint32_t id) const {
    const DatFileEntry* entry = find(id);
    if (entry == nullptr) return kestrune::unexpected(DatError::not_found(id));
    auto stored = read_file_data(entry->offset, entry->size);
    // An empty payload is an empty file, as get_file() has it; one of 1 to 3
    // bytes ends inside its own size field.
    if (!stored || !entry->is_compressed() || stored->empty()) return stored;
    const std::optional<std::uint32_t> declared = lrs_declared_size(*stored);
    Bytes out = decompress_lrs(*stored);
    if (!declared || out.size() != *declared) return kestrune::unexpected(DatError::decompression_failed(id));
    return out;
}

}  // namespace kestrune_dat
