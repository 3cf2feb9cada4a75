// Every on-disk structure encoded then decoded, against the byte positions
// the format fixes, and the writer's archives read back through the reader.
#include "archive_fixture.hpp"

#include <test_support/expected.hpp>

#include "format/block.hpp"
#include "format/header.hpp"
#include "format/node.hpp"

#include <functional>

namespace kestrune_dat {
namespace {

using test_support::IsOk;

// Gives the 16 words the values 0x01010101 to 0x10101010, so a field written to or read from
// another's place shows up. Each value repeats one byte, so byte order has to be tested elsewhere,
// as the link word case does. The version string is exactly 16 bytes and needs no padding.
DatHeader distinct_header() {
    DatHeader h;
    std::uint32_t v = 0x01010101u;
    for (std::uint32_t* f : {&h.magic, &h.block_size, &h.file_size, &h.dataset, &h.subset, &h.free_head, &h.free_tail,
                             &h.free_count, &h.root_offset, &h.new_lru, &h.old_lru, &h.use_lru, &h.master_map_id,
                             &h.engine_version, &h.game_version, &h.version_minor}) {
        *f = v;
        v += 0x01010101u;
    }
    h.version_string = testing::bytes_of("version-string!!");
    return h;
}

// No two fields of an entry are equal, and another k changes all six: entry(7) is {43, 0x31000007,
// 45, 46, 47, 48}.
DatFileEntry entry(std::uint32_t k) { return {k * 6 + 1, 0x31000000u + k, k * 6 + 3, k * 6 + 4, k * 6 + 5, k * 6 + 6}; }

// Each case is a lambda, so a failed ASSERT leaves only that lambda and the loop at the end still
// runs the cases after it.
TEST(Codec, EveryStructureRoundTrips) {
    const struct Case {
        const char* name;
        std::function<void()> check;
    } cases[] = {
        {"header: fields at their offsets, decoded back",
         [] {
             const DatHeader h = distinct_header();
             const auto bytes = format::encode_header(h);
             EXPECT_EQ(kestrune::load_le32(bytes.data() + 0), h.magic);
             EXPECT_EQ(kestrune::load_le32(bytes.data() + 4), h.block_size);
             EXPECT_EQ(kestrune::load_le32(bytes.data() + 32), h.root_offset);
             EXPECT_EQ(kestrune::load_le32(bytes.data() + 56), h.game_version);
             // Fifteen words of 4 bytes come before the version string, which puts it at 60; its
             // 16 bytes end where version_minor starts, at 76.
             EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 60, bytes.begin() + 76), h.version_string);
             EXPECT_EQ(kestrune::load_le32(bytes.data() + 76), h.version_minor);
             EXPECT_EQ(format::decode_header(bytes), h);
             // The public encoder and the field-by-field reader agree.
             EXPECT_EQ(encode_header(h), std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
             binread::SliceReader r(bytes);
             auto read = binread::read_le<DatHeader>(r);
             ASSERT_THAT(read, IsOk());
             EXPECT_EQ(*read, h);
         }},
        {"header: version string cut or zero-padded to 16 bytes",
         [] {
             DatHeader h = distinct_header();
             h.version_string = testing::bytes_of("short");
             DatHeader back = format::decode_header(format::encode_header(h));
             // The text comes back with its padding, 5 characters and 11 zero bytes, so the
             // expected value has to be widened before comparing.
             h.version_string.resize(16, 0);
             EXPECT_EQ(back, h);
             h.version_string = testing::bytes_of("seventeen bytes!!");
             back = format::decode_header(format::encode_header(h));
             EXPECT_EQ(back.version_string, testing::bytes_of("seventeen bytes!"));
         }},
        {"entry: fields at their offsets, decoded back",
         [] {
             const DatFileEntry e = entry(7);
             std::array<std::uint8_t, DatFileEntry::kSize> bytes{};
             format::encode_entry(e, bytes.data());
             const std::uint32_t expected[] = {e.bit_flags, e.id, e.offset, e.size, e.timestamp, e.version};
             for (std::size_t k = 0; k < 6; ++k) EXPECT_EQ(kestrune::load_le32(bytes.data() + 4 * k), expected[k]);
             EXPECT_EQ(format::decode_entry(bytes.data()), e);
             binread::SliceReader r(bytes);
             auto read = binread::read_le<DatFileEntry>(r);
             ASSERT_THAT(read, IsOk());
             EXPECT_EQ(*read, e);
         }},
        {"node: full inner node, every slot and the branches the walk follows",
         [] {
             std::vector<DatFileEntry> entries;
             std::vector<std::uint32_t> branches;
             for (std::uint32_t k = 0; k < kNodeMaxEntries; ++k) entries.push_back(entry(k));
             // Zero branches at 3, 8, 13 and so on must be skipped by the walk. Branch 0 stays
             // non-zero, because a zero there would make the node a leaf and hide all the others.
             for (std::uint32_t j = 0; j < kNodeBranches; ++j) branches.push_back(j % 5 == 3 ? 0 : 0x1000 + j);
             const std::vector<std::uint8_t> node = encode_node(branches, entries);
             ASSERT_EQ(node.size(), kNodeSize);
             const format::NodeBytes view(node.data(), kNodeSize);
             EXPECT_EQ(format::node_entry_count(view), kNodeMaxEntries);
             EXPECT_EQ(kestrune::load_le32(node.data() + 248), kNodeMaxEntries);
             // The last slot starts at 252 + 1440 = 1692 and its 24 bytes end at 1716, the node's
             // full size.
             EXPECT_EQ(format::decode_entry(node.data() + 252 + 24 * 60), entries[60]);
             std::vector<DatFileEntry> back;
             format::for_each_entry(view, [&](const DatFileEntry& e) { back.push_back(e); });
             EXPECT_EQ(back, entries);
             std::vector<std::uint32_t> kids, expected;
             format::for_each_child(view, [&](std::uint32_t b) { kids.push_back(b); });
             for (std::uint32_t b : branches) {
                 if (b != 0) expected.push_back(b);
             }
             EXPECT_EQ(kids, expected);
         }},
        {"node: a leaf has no children; an inner node follows count + 1 branches",
         [] {
             const std::vector<DatFileEntry> two = {entry(1), entry(2)};
             // The zero in the first branch alone makes this a leaf; the non-zero words behind it
             // must not be followed.
             const std::uint32_t leaf_branches[] = {0, 0x2000, 0x3000};
             auto leaf = encode_node(leaf_branches, two);
             std::size_t kids = 0;
             format::for_each_child(format::NodeBytes(leaf.data(), kNodeSize), [&](std::uint32_t) { ++kids; });
             EXPECT_EQ(kids, 0u);
             // Two entries separate three children, so the fourth branch lies beyond the ones in
             // use and 0x4000 must not be seen.
             const std::uint32_t inner_branches[] = {0x1000, 0x2000, 0x3000, 0x4000};
             auto inner = encode_node(inner_branches, two);
             std::vector<std::uint32_t> seen;
             format::for_each_child(format::NodeBytes(inner.data(), kNodeSize),
                                    [&](std::uint32_t b) { seen.push_back(b); });
             EXPECT_EQ(seen, (std::vector<std::uint32_t>{0x1000, 0x2000, 0x3000}));
         }},
        {"node: a count past the slots is kept as stored, the slots read stop at 61",
         [] {
             // The third argument stores a count of 62 over only three real entries.
             // for_each_entry() has to stop at the last slot, or it would read past the node's
             // end.
             auto node = encode_node({}, std::vector<DatFileEntry>(3, entry(0)), 62);
             const format::NodeBytes view(node.data(), kNodeSize);
             EXPECT_EQ(format::node_entry_count(view), 62u);
             std::size_t n = 0;
             format::for_each_entry(view, [&](const DatFileEntry&) { ++n; });
             EXPECT_EQ(n, kNodeMaxEntries);
         }},
        {"link words and block geometry",
         [] {
             std::array<std::uint8_t, 4> link{};
             format::write_link(link.data(), 0xA1B2C3D4u);
             EXPECT_EQ(link, (std::array<std::uint8_t, 4>{0xD4, 0xC3, 0xB2, 0xA1}));
             EXPECT_EQ(format::read_link(link.data()), 0xA1B2C3D4u);
             // The expected first blocks are the lowest multiples of the block size from 400 up:
             // 1024, 512 and 400. With size 4 the link fills the block, so there is no capacity
             // and even 400 is off the grid.
             const format::BlockGeometry g1024{1024}, g256{256}, g4{4};
             EXPECT_EQ(g1024.first_block(), 1024u);
             EXPECT_EQ(g256.first_block(), 512u);
             EXPECT_EQ(g4.first_block(), 400u);
             EXPECT_EQ(g4.capacity(), 0u);
             EXPECT_FALSE(g4.on_grid(400));
             EXPECT_TRUE(g256.on_grid(768));
             // 256 is a multiple but lies before the first block; 770 lies past it but is no
             // multiple.
             EXPECT_FALSE(g256.on_grid(256));
             EXPECT_FALSE(g256.on_grid(770));
             EXPECT_EQ(g256.round_up(513), 768u);
             EXPECT_EQ(g256.round_up(0), 512u);
             // Empty content still takes a block. With 4 bytes for the link, 1024 leaves 1020, and
             // byte 1021 needs a second block.
             EXPECT_EQ(g1024.blocks_for(0), 1u);
             EXPECT_EQ(g1024.blocks_for(1020), 1u);
             EXPECT_EQ(g1024.blocks_for(1021), 2u);
             // A node over 1024-byte blocks: 1020 bytes, a link, then 696.
             EXPECT_EQ(g1024.consecutive_span(kNodeSize), 1024u + 4 + 696);
         }},
        {"writer archives read back: header, every entry, a chain over several blocks",
         [] {
             // Block size 5 leaves one content byte in each block, so a chain has as many blocks
             // as stored bytes.
             for (const std::uint32_t block_size : {5u, 64u, 256u, 1024u}) {
                 SCOPED_TRACE(block_size);
                 std::vector<WriterFile> files;
                 // Lengths run from 0 (k = 0) to 2193 (k = 129), which stored raw is three blocks
                 // at 1024. The 130 entries exceed the 61 slots of a node, so the tree needs
                 // several nodes.
                 for (std::uint32_t k = 0; k < 130; ++k) {
                     files.push_back({0x0A000000u + k, std::vector<std::uint8_t>(k * 17 % 3000, std::uint8_t(k)),
                                      k % 2 == 0, k << 1, k + 100, k + 200});
                 }
                 WriterOptions opt;
                 opt.block_size = block_size;
                 opt.fan_out = 7;
                 opt.header = distinct_header();
                 auto image = build_archive(files, opt);
                 ASSERT_THAT(image, IsOk());
                 auto db = DatDatabase::open_memory(std::span<const std::uint8_t>(*image));
                 ASSERT_THAT(db, IsOk());
                 // The writer takes over the given header apart from three fields. root_offset is
                 // copied from the opened archive, so this comparison says nothing about it; the
                 // lookups below do.
                 DatHeader expected = distinct_header();
                 expected.block_size = block_size;
                 expected.root_offset = db->header().root_offset;
                 expected.file_size = static_cast<std::uint32_t>(image->size());
                 EXPECT_EQ(db->header(), expected);
                 ASSERT_EQ(db->entries().size(), files.size());
                 for (const WriterFile& f : files) {
                     const DatFileEntry* e = db->find(f.id);
                     ASSERT_NE(e, nullptr);
                     // Bit 0 says whether the payload is compressed and follows f.compress; k << 1
                     // leaves it clear in the extra flags.
                     EXPECT_EQ(e->bit_flags, (f.extra_flags & ~1u) | (f.compress ? 1u : 0u));
                     EXPECT_EQ(e->timestamp, f.timestamp);
                     EXPECT_EQ(e->version, f.version);
                     EXPECT_EQ(*db->get_file(f.id), f.bytes);
                 }
             }
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.check();
    }
}

}  // namespace
}  // namespace kestrune_dat
