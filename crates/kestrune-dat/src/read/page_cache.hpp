// The pages one gathering keeps for chains of tiny blocks.
#pragma once

#include "file_access.hpp"

#include <kestrune/compat.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

namespace kestrune_dat::detail {

// Blocks too small to be worth a system call each are read through pages
// that one gathering keeps: a chain of tiny blocks that jumps about reads
// each page of the file once instead of making two calls a block. The pages
// are direct mapped, so memory is bounded whatever the chain does. Memory
// needs no pages: its reads copy straight from the buffer.
class PageCache {
public:
    static constexpr std::size_t kPageSize = 4096;
    static constexpr std::size_t kSlots = 512;  // 2 MiB at most

    explicit PageCache(ReadSource source) : source_(source) {}

    // Fills out from absolute offset; the end of the source is an error.
    kestrune::expected<void, binread::IoError> read(std::span<std::uint8_t> out, std::uint64_t offset) {
        if (source_.in_memory()) return detail::read_exact_at(source_, out, offset);
        while (!out.empty()) {
            const std::uint64_t page = offset / kPageSize;
            const std::size_t in = static_cast<std::size_t>(offset % kPageSize);
            if (slots_.empty()) slots_.resize(kSlots);
            Slot& slot = slots_[page % kSlots];
            if (slot.page != page + 1) {
                if (auto r = fill(slot, page); !r) return r;
            }
            if (in >= slot.valid) return kestrune::unexpected(binread::IoError::fill_buffer_eof());
            const std::size_t n = std::min(out.size(), slot.valid - in);
            std::memcpy(out.data(), slot.bytes.get() + in, n);
            out = out.subspan(n);
            offset += n;
        }
        return {};
    }

private:
    struct Slot {
        std::uint64_t page = 0;  // page number + 1; 0 while empty
        std::size_t valid = 0;   // bytes before the end of the file
        std::unique_ptr<std::uint8_t[]> bytes;
    };

    kestrune::expected<void, binread::IoError> fill(Slot& slot, std::uint64_t page) {
        if (!slot.bytes) slot.bytes = std::make_unique_for_overwrite<std::uint8_t[]>(kPageSize);
        slot.page = 0;
        auto got = detail::read_up_to_at(source_, std::span(slot.bytes.get(), kPageSize), page * kPageSize);
        if (!got) return kestrune::unexpected(std::move(got).error());
        slot.page = page + 1;
        slot.valid = *got;
        return {};
    }

    ReadSource source_;
    std::vector<Slot> slots_;
};

}  // namespace kestrune_dat::detail
