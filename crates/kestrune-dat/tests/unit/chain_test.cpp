// Gathering the content of block chains.
#include "archive_fixture.hpp"

#include <test_support/expected.hpp>

#include <numeric>

namespace kestrune_dat {
namespace {

using binread::IoError;
using test_support::HasError;
using test_support::IsOk;
using testing::TempDir;

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t start = 0) {
    std::vector<std::uint8_t> out(n);
    std::iota(out.begin(), out.end(), start);
    return out;
}

DatDatabase open_image(const TempDir& dir, const ArchiveImage& img) {
    auto db = testing::open_bytes(dir, img.finish());
    if (!db) {
        ADD_FAILURE() << db.error().display();
        std::abort();
    }
    return std::move(*db);
}

TEST(Chain, FollowsLinksOnlyWhileBytesRemain) {
    TempDir dir;
    ArchiveImage img(64);  // capacity 60
    const std::uint32_t beyond = 0x7FFFFFF0;
    const auto c1 = pattern(60, 0), c2 = pattern(60, 100);
    const std::uint32_t second = img.next_offset() + 64;
    const std::uint32_t first = img.add_block(second, c1);
    ASSERT_EQ(img.add_block(beyond, c2), second);
    const std::uint32_t lone = img.add_block(beyond, c1);
    // A last block whose content runs on past its end.
    const std::uint32_t open_end = img.add_block(0, pattern(60, 7));
    img.add_block(0x12345678, pattern(60, 67));
    const DatDatabase db = open_image(dir, img);

    // Length 0 reads nothing, whatever the offset.
    EXPECT_TRUE(db.read_file_data(0, 0)->empty());
    EXPECT_TRUE(db.read_file_data(beyond, 0)->empty());
    // Within one block's capacity the link is not followed.
    EXPECT_EQ(*db.read_file_data(lone, 60), c1);
    EXPECT_EQ(*db.read_file_data(lone, 5), pattern(5));
    // Two full blocks; the second's link is not followed.
    auto both = db.read_file_data(first, 120);
    ASSERT_THAT(both, IsOk());
    auto expect = c1;
    expect.insert(expect.end(), c2.begin(), c2.end());
    EXPECT_EQ(*both, expect);
    // One more byte needs the unreadable third block.
    EXPECT_THAT(db.read_file_data(first, 121), HasError(DatError(IoError::fill_buffer_eof())));
    // Link 0: everything is read in one piece from 4 bytes after the block,
    // straight over the next block's link.
    auto run = db.read_file_data(open_end, 124);
    ASSERT_TRUE(run);
    auto flat = pattern(60, 7);
    for (std::uint8_t b : {0x78, 0x56, 0x34, 0x12}) flat.push_back(b);
    const auto tail = pattern(60, 67);
    flat.insert(flat.end(), tail.begin(), tail.end());
    EXPECT_EQ(*run, flat);
    // A first block beyond the end of the file.
    EXPECT_THAT(db.read_file_data(beyond, 1), HasError(DatError(IoError::fill_buffer_eof())));
}

// The blocks a chain takes, as tools see them: runs of consecutive blocks,
// and where the walk had to stop, in the terms read_file_data() fails with.
TEST(Chain, BlocksListRunsAsTheLinksLead) {
    TempDir dir;
    ArchiveImage img(64);  // capacity 60
    const std::uint32_t b0 = img.next_offset(), b1 = b0 + 64, b2 = b0 + 128, b3 = b0 + 192, b4 = b0 + 256;
    img.add_block(b1, pattern(60));
    img.add_block(b3, pattern(60));
    img.add_block(b2, pattern(60));  // links to itself
    img.add_block(0, pattern(60));
    img.add_block(0x7FFFFFF0, pattern(60));
    const DatDatabase db = open_image(dir, img);

    struct Case {
        const char* name;
        std::uint32_t first, length;
        std::vector<DatBlockRun> runs;
        std::uint64_t run_on;
        bool error;
    };
    const Case cases[] = {
        {"one block, link not read", b4, 60, {{b4, 1}}, 0, false},
        {"a run, then a jump", b0, 170, {{b0, 2}, {b3, 1}}, 0, false},
        {"a link of 0 before the length", b0, 200, {{b0, 2}, {b3, 1}}, 20, false},
        {"a link back into the chain", b2, 100, {{b2, 1}, {b2, 1}}, 0, true},
        {"a link past the end of the file", b4, 200, {{b4, 1}, {0x7FFFFFF0, 1}}, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DatChainBlocks got = db.chain_blocks(c.first, c.length);
        EXPECT_EQ(got.runs, c.runs);
        EXPECT_EQ(got.run_on, c.run_on);
        ASSERT_EQ(got.error.has_value(), c.error);
        if (c.error) {
            EXPECT_EQ(*got.error, db.read_file_data(c.first, c.length).error());
        }
    }
    // A visitor that declines a block ends the walk there, unlisted.
    std::vector<std::uint32_t> seen;
    const DatChainBlocks cut = db.chain_blocks(b0, 170, [&](std::uint32_t block) {
        seen.push_back(block);
        return block != b1;
    });
    EXPECT_EQ(seen, (std::vector<std::uint32_t>{b0, b1}));
    EXPECT_EQ(cut.runs, (std::vector<DatBlockRun>{{b0, 1}}));
    EXPECT_FALSE(cut.error);
}

TEST(Chain, NodeSpansTwoBlocksOf1024) {
    TempDir dir;
    ArchiveImage img(1024);
    const auto content = pattern(1716, 3);
    const std::uint32_t at = img.add_chain(content);
    const DatDatabase db = open_image(dir, img);
    EXPECT_EQ(*db.read_file_data(at, 1716), content);
    EXPECT_EQ(*db.read_file_data(at + 1024, 696), std::vector<std::uint8_t>(content.begin() + 1020, content.end()));
}

TEST(Chain, ChainsThatCannotDeliverEnd) {
    TempDir dir;
    // Tiny block sizes: a block holds only its link (or not even that).
    for (std::uint32_t bs : {0u, 1u, 3u, 4u}) {
        SCOPED_TRACE(bs);
        ArchiveImage img(64);
        img.header().block_size = bs;
        const std::uint32_t loop = img.next_offset();
        img.add_block(loop);  // links to itself
        const std::uint32_t hop = img.add_block(0, pattern(60));
        const std::uint32_t start = img.add_block(hop);
        const DatDatabase db = open_image(dir, img);
        auto r = db.read_file_data(loop, 10);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), DatError::Kind::Corruption);
        // A chain that does end delivers from its last block.
        EXPECT_EQ(*db.read_file_data(start, 60), pattern(60));
    }
    {
        // A loop with room in each block would repeat its content.
        ArchiveImage img(8);
        const std::uint32_t loop = img.next_offset();
        img.add_block(loop, pattern(4));
        img.add_chain(std::vector<std::uint8_t>(1000));
        const DatDatabase db = open_image(dir, img);
        auto r = db.read_file_data(loop, 2000);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), DatError::corruption("block chain starting at offset 0x00000190 comes back into "
                                                  "its own blocks at offset 0x00000190"));
    }
    {
        // A length beyond the file fails before anything is allocated.
        ArchiveImage img(1024);
        const std::uint32_t at = img.add_chain(pattern(10));
        const DatDatabase db = open_image(dir, img);
        EXPECT_THAT(db.read_file_data(at, 0xFFFFFFFF), HasError(DatError(IoError::fill_buffer_eof())));
        EXPECT_EQ(db.read_file_data(at, static_cast<std::uint32_t>(db.file_length()) + 1).error(),
                  DatError(IoError::fill_buffer_eof()));
    }
}

TEST(Chain, LinksBackAreFollowedUnlessTheyComeBackIntoTheChain) {
    TempDir dir;
    // Blocks a b c d of 64 bytes in file order; the chain runs c d a b.
    ArchiveImage img(64);
    const std::uint32_t a = img.next_offset(), b = a + 64, c = a + 128, d = a + 192;
    img.add_block(b, pattern(60, 3));
    img.add_block(0, pattern(60, 4));
    img.add_block(d, pattern(60, 1));
    img.add_block(a, pattern(60, 2));
    std::vector<std::uint8_t> whole;
    for (int k = 1; k <= 4; ++k) {
        const auto part = pattern(60, k);
        whole.insert(whole.end(), part.begin(), part.end());
    }
    struct Case {
        const char* what;
        std::uint32_t link_at;  // block whose link is replaced
        std::uint32_t link;
        std::optional<std::uint32_t> comes_back_at;
    };
    const Case cases[] = {
        {"back to an unread block", 0, 0, std::nullopt},
        {"back to the first block", a, c, c},
        {"back into the middle of a block read", a, c + 10, c + 10},
        {"forward onto a block read after looking back", a, d, d},
        {"onto the block itself", c, c, c},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ArchiveImage changed = img;
        if (k.link_at != 0) changed.put_u32(k.link_at, k.link);
        const DatDatabase db = open_image(dir, changed);
        auto r = db.read_file_data(c, 240);
        if (!k.comes_back_at) {
            ASSERT_THAT(r, IsOk());
            EXPECT_EQ(*r, whole);
            continue;
        }
        ASSERT_FALSE(r);
        char expected[128];
        std::snprintf(expected, sizeof expected,
                      "block chain starting at offset 0x%08X comes back into its own blocks at offset 0x%08X", c,
                      *k.comes_back_at);
        EXPECT_EQ(r.error(), DatError::corruption(expected));
    }
}

TEST(Chain, LongZigzagChainsReadWholeAndStillCatchAReturn) {
    // Blocks visited from both ends towards the middle: every other link
    // points back, so every block goes through the lookup.
    TempDir dir;
    constexpr std::uint32_t kBlocks = 20000;
    ArchiveImage img(16);
    const std::uint32_t base = img.next_offset();
    auto visited = [](std::uint32_t i) { return i % 2 == 0 ? i / 2 : kBlocks - 1 - i / 2; };
    std::vector<std::uint32_t> link_of(kBlocks, 0);
    for (std::uint32_t i = 0; i + 1 < kBlocks; ++i) link_of[visited(i)] = base + 16 * visited(i + 1);
    for (std::uint32_t k = 0; k < kBlocks; ++k) {
        img.add_block(link_of[k], pattern(12, static_cast<std::uint8_t>(k)));
    }
    std::vector<std::uint8_t> whole;
    for (std::uint32_t i = 0; i < kBlocks; ++i) {
        const auto part = pattern(12, static_cast<std::uint8_t>(visited(i)));
        whole.insert(whole.end(), part.begin(), part.end());
    }
    const std::uint32_t first = base + 16 * visited(0);
    {
        const DatDatabase db = open_image(dir, img);
        auto r = db.read_file_data(first, 12 * kBlocks);
        ASSERT_THAT(r, IsOk());
        EXPECT_EQ(*r, whole);
    }
    // The last block links back to one visited early on.
    const std::uint32_t again = base + 16 * visited(101);
    img.put_u32(base + 16 * visited(kBlocks - 1), again);
    const DatDatabase db = open_image(dir, img);
    auto r = db.read_file_data(first, 12 * kBlocks + 12);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), DatError::Kind::Corruption);
    EXPECT_NE(r.error().display().find("comes back into its own blocks"), std::string::npos);
}

}  // namespace
}  // namespace kestrune_dat
