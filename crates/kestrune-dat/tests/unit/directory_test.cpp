// Shapes of the directory tree and how the walk reads them.
#include "archive_fixture.hpp"

#include <kestrune/little_endian.hpp>
#include <test_support/expected.hpp>

#include <functional>
#include <map>

namespace kestrune_dat {
namespace {

using test_support::IsOk;
using testing::TempDir;

DatFileEntry entry(std::uint32_t id, std::uint32_t version = 0) {
    DatFileEntry e;
    e.id = id;
    e.version = version;
    return e;
}

std::uint32_t node(ArchiveImage& img, std::vector<std::uint32_t> branches, std::vector<DatFileEntry> entries) {
    return img.add_chain(encode_node(branches, entries));
}

constexpr std::uint32_t kBeyondEnd = 0x7FFFFFF0;

kestrune::expected<DatDatabase, DatError> open_image(const TempDir& dir, ArchiveImage& img, std::uint32_t root) {
    img.header().root_offset = root;
    return testing::open_bytes(dir, img.finish());
}

std::vector<std::uint32_t> ids(const DatDatabase& db) {
    std::vector<std::uint32_t> out;
    for (const auto& [id, e] : db.entries()) {
        EXPECT_EQ(id, e.id);
        out.push_back(id);
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST(Directory, LeavesHoldUpTo61Entries) {
    TempDir dir;
    {
        ArchiveImage img(1024);
        auto db = open_image(dir, img, node(img, {}, {}));
        ASSERT_THAT(db, IsOk());
        EXPECT_TRUE(db->entries().empty());
    }
    ArchiveImage img(1024);
    std::vector<DatFileEntry> full;
    for (std::uint32_t k = 0; k < 61; ++k) full.push_back(entry(1000 + k));
    auto db = open_image(dir, img, node(img, {}, full));
    ASSERT_THAT(db, IsOk());
    EXPECT_EQ(db->entries().size(), 61u);
    EXPECT_EQ(*db->find(1060), full[60]);
}

TEST(Directory, WhichBranchesAreVisited) {
    TempDir dir;
    {
        // A leaf (branch 0 is 0) ignores its other branches, even unreadable ones.
        ArchiveImage img(1024);
        const std::uint32_t other = node(img, {}, {entry(2)});
        auto db = open_image(dir, img, node(img, {0, other, kBeyondEnd}, {entry(1)}));
        ASSERT_THAT(db, IsOk());
        EXPECT_EQ(ids(*db), (std::vector<std::uint32_t>{1}));
    }
    {
        // Entry count 2: branches 0 to 2 are visited, branch 3 is not.
        ArchiveImage img(1024);
        const std::uint32_t a = node(img, {}, {entry(10)});
        const std::uint32_t b = node(img, {}, {entry(20)});
        const std::uint32_t c = node(img, {}, {entry(30)});
        auto db = open_image(dir, img, node(img, {a, b, c, kBeyondEnd}, {entry(15), entry(25)}));
        ASSERT_THAT(db, IsOk());
        EXPECT_EQ(ids(*db), (std::vector<std::uint32_t>{10, 15, 20, 25, 30}));
    }
    {
        // A zero branch between others is skipped.
        ArchiveImage img(1024);
        const std::uint32_t a = node(img, {}, {entry(10)});
        const std::uint32_t c = node(img, {}, {entry(30)});
        auto db = open_image(dir, img, node(img, {a, 0, c}, {entry(15), entry(25)}));
        ASSERT_THAT(db, IsOk());
        EXPECT_EQ(ids(*db), (std::vector<std::uint32_t>{10, 15, 25, 30}));
    }
}

TEST(Directory, ShapeCountsNodesAndTheLongestPath) {
    TempDir dir;
    {
        ArchiveImage img(1024);
        img.header().root_offset = 0;
        auto db = testing::open_bytes(dir, img.finish());
        ASSERT_THAT(db, IsOk());
        EXPECT_EQ(db->directory_shape(), (DirectoryShape{0, 0}));
    }
    // root -> {a -> {a0 -> {a00}}, b}: five nodes, four on the longest path.
    ArchiveImage img(1024);
    const std::uint32_t a00 = node(img, {}, {entry(1)});
    const std::uint32_t a0 = node(img, {a00}, {});
    const std::uint32_t a = node(img, {a0}, {});
    const std::uint32_t b = node(img, {}, {entry(40), entry(30)});
    auto db = open_image(dir, img, node(img, {a, b}, {entry(20)}));
    ASSERT_THAT(db, IsOk());
    EXPECT_EQ(db->directory_shape(), (DirectoryShape{5, 4}));
    EXPECT_EQ(db->sorted_ids(), (std::vector<std::uint32_t>{1, 20, 30, 40}));
    // Moving keeps it.
    const DatDatabase moved = std::move(*db);
    EXPECT_EQ(moved.directory_shape(), (DirectoryShape{5, 4}));
}

TEST(Directory, LaterOccurrenceInWalkOrderWins) {
    TempDir dir;
    ArchiveImage img(1024);
    // Pre-order: the node's own entry first, then branch 0, then branch 1.
    const std::uint32_t a = node(img, {}, {entry(7, 2), entry(8, 2)});
    const std::uint32_t b = node(img, {}, {entry(8, 3)});
    auto db = open_image(dir, img, node(img, {a, b}, {entry(7, 1)}));
    ASSERT_THAT(db, IsOk());
    EXPECT_EQ(db->find(7)->version, 2u);  // the child's
    EXPECT_EQ(db->find(8)->version, 3u);  // branch 1's
}

TEST(Directory, UnreadableOrLoopingTreesFailToOpen) {
    TempDir dir;
    {
        ArchiveImage img(1024);
        const std::uint32_t a = node(img, {}, {entry(10)});
        auto db = open_image(dir, img, node(img, {a, kBeyondEnd}, {entry(15)}));
        ASSERT_FALSE(db);
        EXPECT_EQ(db.error(), DatError(binread::IoError::fill_buffer_eof()));
    }
    {
        // A branch back to the root.
        ArchiveImage img(1024);
        const std::uint32_t root = img.next_offset();
        const std::uint32_t child_at = root + 2 * 1024;  // the root takes two blocks
        ASSERT_EQ(node(img, {child_at}, {}), root);
        ASSERT_EQ(node(img, {root}, {entry(1)}), child_at);
        auto db = open_image(dir, img, root);
        ASSERT_FALSE(db);
        EXPECT_EQ(db.error(), DatError::corruption("directory node at offset 0x00000400 is its own ancestor"));
    }
    {
        // A node that is its own child.
        ArchiveImage img(1024);
        const std::uint32_t root = img.next_offset();
        ASSERT_EQ(node(img, {root}, {}), root);
        auto db = open_image(dir, img, root);
        ASSERT_FALSE(db);
        EXPECT_EQ(db.error().kind(), DatError::Kind::Corruption);
    }
}

// Nodes reached by several branches: each arrival walks the node's subtree
// again, so the map keeps, for every identifier, its last occurrence in the
// walk with every path unfolded. Random graphs without cycles, small enough
// to unfold by plain recursion, against the reader.
TEST(Directory, SharedNodesCountAtEveryArrivalInWalkOrder) {
    struct Shape {
        std::vector<std::vector<std::uint32_t>> kids;  // node indexes, lower than the node's own
        std::vector<std::vector<DatFileEntry>> entries;
    };
    std::uint32_t seed = 7;
    auto next = [&](std::uint32_t below) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % below;
    };
    TempDir dir;
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        Shape shape;
        const std::uint32_t count = 2 + next(12);
        for (std::uint32_t k = 0; k < count; ++k) {
            std::vector<DatFileEntry> entries;
            // Few identifiers, so that they repeat across nodes.
            for (std::uint32_t e = next(4); e > 0; --e) entries.push_back(entry(next(10), k * 100 + e));
            std::vector<std::uint32_t> kids;
            if (k > 0) {
                for (std::uint32_t b = next(static_cast<std::uint32_t>(entries.size()) + 2); b > 0; --b) {
                    kids.push_back(next(k));
                }
            }
            shape.kids.push_back(kids);
            shape.entries.push_back(entries);
        }
        // Children come first in the file, so every branch can name its offset.
        ArchiveImage img(1024);
        std::vector<std::uint32_t> at;
        for (std::uint32_t k = 0; k < count; ++k) {
            std::vector<std::uint32_t> branches;
            for (std::uint32_t kid : shape.kids[k]) branches.push_back(at[kid]);
            at.push_back(node(img, branches, shape.entries[k]));
        }
        std::map<std::uint32_t, std::uint32_t> expected;  // id -> version
        std::function<void(std::uint32_t)> walk = [&](std::uint32_t k) {
            for (const DatFileEntry& e : shape.entries[k]) expected[e.id] = e.version;
            for (std::uint32_t kid : shape.kids[k]) walk(kid);
        };
        walk(count - 1);
        auto db = open_image(dir, img, at.back());
        ASSERT_THAT(db, IsOk());
        std::map<std::uint32_t, std::uint32_t> got;
        for (const auto& [id, e] : db->entries()) got[id] = e.version;
        EXPECT_EQ(got, expected);
    }
}

TEST(Directory, SharedSubtreesAreReadOnce) {
    // Six levels, each node's 62 branches all pointing at the next level:
    // 62^6 paths through seven nodes.
    TempDir dir;
    ArchiveImage img(1720);
    std::uint32_t below = 0;
    for (std::uint32_t level = 0; level <= 6; ++level) {
        std::vector<DatFileEntry> entries;
        for (std::uint32_t k = 0; k < 61; ++k) entries.push_back(entry(level * 100 + k, level));
        below = level == 0 ? node(img, {}, entries) : node(img, std::vector<std::uint32_t>(62, below), entries);
    }
    auto db = open_image(dir, img, below);
    ASSERT_THAT(db, IsOk());
    EXPECT_EQ(db->entries().size(), 7u * 61);
    EXPECT_EQ(db->directory_shape(), (DirectoryShape{7, 7}));
}

TEST(Directory, DeepTreesDoNotExhaustTheStack) {
    TempDir dir;
    ArchiveImage img(1720);
    constexpr std::uint32_t kDepth = 10000;
    // Each node sits one block after its child, so lay them out bottom-up.
    std::uint32_t below = node(img, {}, {entry(0)});
    for (std::uint32_t d = 1; d < kDepth; ++d) below = node(img, {below}, {entry(d)});
    auto db = open_image(dir, img, below);
    ASSERT_THAT(db, IsOk());
    EXPECT_EQ(db->entries().size(), kDepth);
}

// A node whose blocks follow each other is read in one go; every other
// layout of the same bytes goes the chained way and must give the same
// entries, from a file and from memory alike.
TEST(Directory, NodeLayoutsGiveTheSameEntries) {
    std::vector<DatFileEntry> entries;
    for (std::uint32_t k = 0; k < kNodeMaxEntries; ++k)
        entries.push_back(DatFileEntry{k & 1, 0x06000000 + k, k, k, k, k});
    const std::vector<std::uint8_t> content = encode_node({}, entries);
    const auto part = [&](std::size_t from, std::size_t n) {
        return std::span(content).subspan(from, std::min(n, content.size() - from));
    };
    struct Layout {
        const char* name;
        std::uint32_t block_size;
        std::function<std::uint32_t(ArchiveImage&)> lay;  // returns the node's offset
    };
    const std::vector<Layout> layouts = {
        {"consecutive", 1024, [&](ArchiveImage& img) { return img.add_chain(content); }},
        {"consecutive small blocks", 256, [&](ArchiveImage& img) { return img.add_chain(content); }},
        {"consecutive tiny blocks", 8, [&](ArchiveImage& img) { return img.add_chain(content); }},
        {"second block first", 1024,
         [&](ArchiveImage& img) {
             const std::uint32_t second = img.add_block(0, part(1020, 1020));
             return img.add_block(second, part(0, 1020));
         }},
        {"a gap between the blocks", 1024,
         [&](ArchiveImage& img) {
             const std::uint32_t first = img.add_block(0, part(0, 1020));
             img.add_block(0);
             img.put_u32(first, img.add_block(0, part(1020, 1020)));
             return first;
         }},
        {"the first block ends the chain and the read runs on", 1024,
         [&](ArchiveImage& img) {
             const std::uint32_t first = img.add_block(0, part(0, 1020));
             img.add_block(kestrune::load_le32(content.data() + 1020), part(1024, 1020));
             return first;
         }},
    };
    TempDir dir;
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        ArchiveImage img(layout.block_size);
        img.add_block(0);  // the node does not start the image
        img.header().root_offset = layout.lay(img);
        std::vector<std::uint8_t> bytes = img.finish();
        auto from_file = testing::open_bytes(dir, bytes);
        ASSERT_THAT(from_file, IsOk());
        auto from_memory = DatDatabase::open_memory(std::span<const std::uint8_t>(bytes));
        ASSERT_THAT(from_memory, IsOk());
        for (const DatDatabase* db : {&*from_file, &*from_memory}) {
            ASSERT_EQ(db->entries().size(), entries.size());
            for (const DatFileEntry& e : entries) EXPECT_EQ(*db->find(e.id), e);
        }
        // Cut inside the node's last block: the chained way reports it.
        bytes.resize(bytes.size() - 300);
        bytes.resize(std::min<std::size_t>(bytes.size(), img.header().root_offset + 1200));
        auto cut = testing::open_bytes(dir, bytes);
        ASSERT_FALSE(cut);
        EXPECT_EQ(cut.error(), DatError(binread::IoError::fill_buffer_eof()));
    }
}

}  // namespace
}  // namespace kestrune_dat
