// Gathering chains whose blocks run on consecutively, jump about, end early
// or run into the end of the file: the result is always what following the
// links block by block gives.
#include "archive_fixture.hpp"

#include <test_support/expected.hpp>

#include <numeric>
#include <optional>
#include <thread>

namespace kestrune_dat {
namespace {

using test_support::IsOk;
using testing::TempDir;

std::uint32_t le32(const std::vector<std::uint8_t>& b, std::uint64_t at) {
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// Block by block over the archive's bytes; nullopt where the file ends.
std::optional<std::vector<std::uint8_t>> follow_links(const std::vector<std::uint8_t>& file, std::uint32_t block_size,
                                                      std::uint64_t block, std::size_t length) {
    std::vector<std::uint8_t> out;
    while (out.size() < length) {
        if (block + 4 > file.size()) return std::nullopt;
        const std::uint32_t link = le32(file, block);
        const std::size_t n =
            link == 0 ? length - out.size() : std::min<std::size_t>(length - out.size(), block_size - 4);
        if (block + 4 + n > file.size()) return std::nullopt;
        out.insert(out.end(), file.begin() + static_cast<std::ptrdiff_t>(block + 4),
                   file.begin() + static_cast<std::ptrdiff_t>(block + 4 + n));
        block = link;
    }
    return out;
}

std::vector<std::uint8_t> noise(std::size_t n, std::uint32_t seed) {
    std::vector<std::uint8_t> out(n);
    for (auto& b : out) {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(seed >> 16);
    }
    return out;
}

// Small blocks are read through pages, larger ones by vectored reads: both
// ways, on the same layouts.
TEST(ChainRuns, AgreeWithFollowingLinksOneByOne) {
    TempDir dir;
    for (const std::uint32_t bs : {64u, 1024u}) {
        SCOPED_TRACE(bs);
        const std::uint32_t cap = bs - 4;
        ArchiveImage img(bs);
        // A long consecutive chain, more blocks than one vectored read takes.
        const auto long_content = noise(700 * cap + 17, 1);
        const std::uint32_t long_chain = img.add_chain(long_content);
        // Blocks laid out in reverse: every link jumps backwards.
        std::vector<std::uint32_t> rev(8);
        for (auto& at : rev) at = img.add_block(0, noise(cap, at));
        for (std::size_t i = rev.size() - 1; i > 0; --i) img.put_u32(rev[i], rev[i - 1]);
        // Consecutive for three blocks, then a jump forward past a stranger block,
        // then consecutive again.
        const std::uint32_t mixed = img.next_offset();
        img.add_block(mixed + bs, noise(cap, 2));
        img.add_block(mixed + 2 * bs, noise(cap, 3));
        img.add_block(mixed + 4 * bs, noise(cap, 4));
        img.add_block(0xDEAD, noise(cap, 5));  // skipped over
        img.add_block(mixed + 5 * bs, noise(cap, 6));
        img.add_block(0, noise(cap, 7));
        // Link 0 in the middle of a run: the rest runs on over later blocks' links.
        const std::uint32_t early_end = img.next_offset();
        img.add_block(early_end + bs, noise(cap, 8));
        img.add_block(0, noise(cap, 9));
        img.add_block(0x1234, noise(cap, 10));
        img.add_block(0x5678, noise(cap, 11));
        // Forty blocks visited from both ends towards the middle, then on to
        // a target: enough jumps for small blocks to be read through pages.
        const auto zigzag_into = [&](std::uint32_t target) {
            const std::uint32_t base = img.next_offset();
            constexpr std::uint32_t n = 40;
            const auto at = [&](std::uint32_t i) { return base + bs * (i % 2 == 0 ? i / 2 : n - 1 - i / 2); };
            for (std::uint32_t k = 0; k < n; ++k) img.add_block(0, noise(cap, 100 + k));
            for (std::uint32_t i = 0; i < n; ++i) img.put_u32(at(i), i + 1 < n ? at(i + 1) : target);
            return at(0);
        };
        const std::uint32_t zigzag_early_end = zigzag_into(early_end);
        const std::uint32_t zigzag_long = zigzag_into(long_chain);
        // Longer than the reader's first allocation, skipping a block halfway.
        const std::size_t big_blocks = (17u << 20) / cap;
        const std::uint32_t big = img.next_offset();
        for (std::size_t k = 0; k < big_blocks; ++k) {
            const bool last = k + 1 == big_blocks, skip = k + 1 == big_blocks / 2;
            img.add_block(last ? 0 : img.next_offset() + (skip ? 2 : 1) * bs,
                          noise(cap, static_cast<std::uint32_t>(k)));
        }
        // The last block of the file links back to the start of the long chain,
        // so reading on consecutively from it meets the end of the file.
        const std::uint32_t tail = img.add_block(long_chain, noise(cap, 12));
        const auto file = img.finish();
        auto db = testing::open_bytes(dir, file);
        ASSERT_THAT(db, IsOk());

        struct Case {
            const char* what;
            std::uint32_t offset;
            std::size_t length;
        };
        const Case cases[] = {
            {"long consecutive chain", long_chain, long_content.size()},
            {"one block", long_chain, 10},
            {"exactly one block", long_chain, cap},
            {"one byte into the second block", long_chain, cap + 1},
            {"backward links", rev.back(), rev.size() * cap},
            {"backward links, ending early", rev.back(), 3 * cap + 5},
            {"consecutive, jump, consecutive", mixed, 5 * cap},
            {"link 0 mid-run, run on over later blocks", early_end, 5 * cap},
            {"from the file's last block back to the start", tail, cap + 3 * cap},
            {"run-on read past the end of the file", early_end, 9 * cap},
            {"beyond the first allocation", big, big_blocks * cap},
            {"zigzag, then link 0 mid-run", zigzag_early_end, 45 * cap},
            {"zigzag, then a run-on read past the end of the file", zigzag_early_end, 49 * cap},
            {"zigzag, then a long consecutive chain", zigzag_long, 40 * cap + long_content.size()},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            const auto want = follow_links(file, bs, c.offset, c.length);
            const auto got = db->read_file_data(c.offset, static_cast<std::uint32_t>(c.length));
            if (want) {
                ASSERT_THAT(got, IsOk());
                EXPECT_EQ(*got, *want);
            } else {
                ASSERT_FALSE(got);
                EXPECT_EQ(got.error(), DatError(binread::IoError::fill_buffer_eof()));
            }
        }
        EXPECT_EQ(*db->read_file_data(long_chain, static_cast<std::uint32_t>(long_content.size())), long_content);
    }
}

TEST(ChainRuns, ThreadsSharingOneArchiveReadTheSame) {
    TempDir dir;
    ArchiveImage img(256);
    const auto content = noise(300'000, 3);
    const std::uint32_t at = img.add_chain(content);
    auto db = testing::open_bytes(dir, img.finish());
    ASSERT_THAT(db, IsOk());
    std::vector<int> same(4, 0);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < same.size(); ++t) {
        threads.emplace_back([&, t] {
            for (int k = 0; k < 20; ++k) {
                const auto got = db->read_file_data(at, static_cast<std::uint32_t>(content.size()));
                same[t] += got && *got == content;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(same, std::vector<int>(same.size(), 20));
}

}  // namespace
}  // namespace kestrune_dat
