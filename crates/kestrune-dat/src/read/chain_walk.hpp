// Following a chain's links block by block, as reads follow it, for those
// that need its blocks rather than its bytes: the editor's scan, the free
// list, the block map. Gathering a chain's bytes reads runs of consecutive
// blocks at once (read/gather.cpp) on the same loop check and page cache.
#pragma once

#include "file_access.hpp"
#include "format/block.hpp"
#include "read/chain_blocks.hpp"
#include "read/page_cache.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

namespace kestrune_dat::detail {

// Link words through pages that one reader keeps: chains mostly run through
// consecutive blocks, and tiny scattered blocks share pages, so a walk
// reads each page of the file about once.
class LinkReader {
public:
    explicit LinkReader(ReadSource source) : pages_(source) {}

    kestrune::expected<std::uint32_t, binread::IoError> link(std::uint64_t block) {
        std::array<std::uint8_t, format::kLinkSize> word;
        if (auto r = pages_.read(word, block); !r) return kestrune::unexpected(std::move(r).error());
        return format::read_link(word.data());
    }

private:
    PageCache pages_;
};

// How a walk ended: at which block (the last one visited, or for
// comes_back the block the link named) after visiting how many.
struct ChainStop {
    enum class End {
        complete,    // every block asked for was visited
        ends_early,  // a link of 0 before that: reads run on past block's end
        comes_back,  // a link back into the chain's own blocks
        unreadable,  // a link past the end of the file, or a failed read
        stopped,     // the visitor declined block
    };
    End end = End::complete;
    std::uint32_t block = 0;
    std::uint64_t visited = 0;
    std::optional<binread::IoError> error;  // for unreadable
};

// Visits at most count blocks of the chain at first (one at least), in
// chain order; visit(block) returns false to stop. Each block is checked
// against the chain's earlier ones before it is visited, so a chain that
// loops ends. block_size must be above 0.
template <class Visit>
ChainStop walk_chain(LinkReader& links, std::uint32_t block_size, std::uint32_t first, std::uint64_t count,
                     Visit&& visit) {
    ChainBlocks seen(first, block_size);
    std::uint32_t block = first;
    for (std::uint64_t visited = 1;; ++visited) {
        if (!visit(block)) return {ChainStop::End::stopped, block, visited, std::nullopt};
        if (visited >= count) return {ChainStop::End::complete, block, visited, std::nullopt};
        auto link = links.link(block);
        if (!link) return {ChainStop::End::unreadable, block, visited, std::move(link).error()};
        if (*link == format::kChainEnd) return {ChainStop::End::ends_early, block, visited, std::nullopt};
        if (!seen.enter(*link)) return {ChainStop::End::comes_back, *link, visited, std::nullopt};
        block = *link;
    }
}

}  // namespace kestrune_dat::detail
