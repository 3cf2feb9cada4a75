#include "archive_fixture.hpp"

#include <test_support/expected.hpp>

namespace kestrune_dat {
namespace {

using binread::IoError;
using test_support::HasError;
using test_support::IsOk;
using testing::TempDir;

TEST(Retrieval, EntriesDecideHowBytesAreReturned) {
    TempDir dir;
    ArchiveImage img(1024);
    const auto raw = testing::bytes_of("plain text plain text");
    const auto packed = compress_lrs(raw);
    std::vector<DatFileEntry> entries(6);
    // Raw; compressed; other flag bits only; size 0 at offset 0; size 0 and
    // compressed; size 0 beyond the end of the file.
    entries[0] = {0, 1, img.add_chain(raw), static_cast<std::uint32_t>(raw.size()), 0, 0};
    entries[1] = {1, 2, img.add_chain(packed), static_cast<std::uint32_t>(packed.size()), 0, 0};
    entries[2] = {0xFFFFFFFE, 3, entries[1].offset, entries[1].size, 0, 0};
    entries[3] = {0, 4, 0, 0, 0, 0};
    entries[4] = {1, 5, 0, 0, 0, 0};
    entries[5] = {0, 6, 0x7FFFFFF0, 0, 0, 0};
    img.header().root_offset = img.add_chain(encode_node({}, entries));
    auto db = testing::open_bytes(dir, img.finish());
    ASSERT_THAT(db, IsOk());

    EXPECT_EQ(*db->get_file(1), raw);
    EXPECT_EQ(*db->get_file(2), raw);
    EXPECT_EQ(*db->get_file(3), packed);
    for (std::uint32_t id : {4u, 5u, 6u}) EXPECT_TRUE(db->get_file(id)->empty()) << id;
    // Every call reads afresh and gives the same bytes.
    EXPECT_EQ(*db->get_file(2), *db->get_file(2));
    EXPECT_THAT(db->get_file(0x31000010), HasError(DatError::not_found(0x31000010)));
}

TEST(Retrieval, HostileEntriesFailWithoutHarm) {
    TempDir dir;
    ArchiveImage img(1024);
    // A compressed payload that declares 4 GiB.
    const std::vector<std::uint8_t> bomb = {0xFF, 0xFF, 0xFF, 0xFF, 0x40, 'a', 0x01, 0x0F};
    std::vector<DatFileEntry> entries = {
        {1, 1, img.add_chain(bomb), static_cast<std::uint32_t>(bomb.size()), 0, 0},
        {0, 2, img.next_offset() - 1024, 0xFFFFFFFF, 0, 0},  // claims 4 GiB
        {0, 3, 0x7FFFFFF0, 10, 0, 0},                        // beyond the end
    };
    img.header().root_offset = img.add_chain(encode_node({}, entries));
    auto db = testing::open_bytes(dir, img.finish());
    ASSERT_THAT(db, IsOk());
    EXPECT_EQ(*db->get_file(1), std::vector<std::uint8_t>(18, 'a'));
    EXPECT_THAT(db->get_file(2), HasError(DatError(IoError::fill_buffer_eof())));
    EXPECT_THAT(db->get_file(3), HasError(DatError(IoError::fill_buffer_eof())));
    // A failure leaves the archive usable.
    EXPECT_EQ(*db->get_file(1), std::vector<std::uint8_t>(18, 'a'));
}

// One buffer reused over files of every size, stored raw and compressed,
// in an order that makes it shrink and grow: each read gives exactly the
// file's bytes, and a buffer already large enough is not reallocated.
TEST(Retrieval, ReadIntoReusesTheCallersBuffer) {
    TempDir dir;
    ArchiveImage img(256);  // small blocks: chains of many blocks
    std::vector<std::vector<std::uint8_t>> raws;
    std::vector<DatFileEntry> entries;
    std::uint64_t seed = 3;
    auto next = [&] {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<std::uint32_t>(seed >> 33);
    };
    for (std::uint32_t id = 1; id <= 40; ++id) {
        std::vector<std::uint8_t> raw(id % 7 == 0 ? 0 : next() % 3000);
        for (auto& b : raw) b = static_cast<std::uint8_t>(next() % 4 == 0 ? next() : 'a' + next() % 3);
        const bool compressed = id % 2 == 0;
        const auto stored = compressed && !raw.empty() ? compress_lrs(raw) : raw;
        entries.push_back({compressed ? 1u : 0u, id, stored.empty() ? 0 : img.add_chain(stored),
                           static_cast<std::uint32_t>(stored.size()), 0, 0});
        raws.push_back(raw);
    }
    img.header().root_offset = img.add_chain(encode_node({}, entries));
    auto db = testing::open_bytes(dir, img.finish());
    ASSERT_THAT(db, IsOk());

    Bytes out(5000, 0xEE);  // existing capacity and stale bytes
    for (int k = 0; k < 200; ++k) {
        const std::uint32_t id = 1 + next() % 40;
        const std::uint8_t* before = out.data();
        ASSERT_THAT(db->read_into(id, out), IsOk()) << id;
        ASSERT_EQ(out, raws[id - 1]) << id;
        EXPECT_EQ(out.data(), before) << id;
        EXPECT_EQ(*db->get_file(id), raws[id - 1]) << id;
    }
    // A larger file than the buffer holds grows it.
    Bytes small(3, 0xEE);
    ASSERT_THAT(db->read_into(3, small), IsOk());
    EXPECT_EQ(small, raws[2]);

    // Files in rising order of size grow one buffer by doubling: it moves a
    // few times, not at each new largest file.
    std::vector<std::uint32_t> rising;
    for (std::uint32_t id = 1; id <= 40; ++id) rising.push_back(id);
    std::ranges::sort(rising, {}, [&](std::uint32_t id) { return raws[id - 1].size(); });
    Bytes grown(1, 0xEE);
    int moves = 0;
    for (const std::uint32_t id : rising) {
        const std::uint8_t* before = grown.data();
        ASSERT_THAT(db->read_into(id, grown), IsOk()) << id;
        ASSERT_EQ(grown, raws[id - 1]) << id;
        moves += grown.data() != before;
    }
    EXPECT_LE(moves, 4);
}

TEST(Retrieval, ReadIntoFailsWithAnEmptyBuffer) {
    TempDir dir;
    ArchiveImage img(1024);
    const std::vector<DatFileEntry> entries = {
        {0, 1, 0x7FFFFFF0, 10, 0, 0},  // beyond the end
        {1, 2, 0x7FFFFFF0, 10, 0, 0},  // compressed, beyond the end
    };
    img.header().root_offset = img.add_chain(encode_node({}, entries));
    auto db = testing::open_bytes(dir, img.finish());
    ASSERT_THAT(db, IsOk());
    Bytes out(100, 0xEE);
    const std::size_t capacity = out.capacity();
    EXPECT_THAT(db->read_into(0x31000010, out), HasError(DatError::not_found(0x31000010)));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(out.capacity(), capacity);
    for (const std::uint32_t id : {1u, 2u}) {
        out.assign(10, 0xEE);
        EXPECT_THAT(db->read_into(id, out), HasError(DatError(IoError::fill_buffer_eof()))) << id;
        EXPECT_TRUE(out.empty()) << id;
    }
}

// get_file() hands a short expansion over as it is; get_file_checked()
// refuses it and otherwise returns what get_file() does.
TEST(Retrieval, CheckedRetrievalRefusesShortExpansions) {
    TempDir dir;
    ArchiveImage img(1024);
    const auto raw = testing::bytes_of(testing::repeat("plain text ", 50));
    const auto packed = compress_lrs(raw);
    // The last flag byte and its tokens cut off: a payload that ends early.
    const std::vector<std::uint8_t> cut(packed.begin(), packed.end() - 3);
    // Declares 20, its tokens yield 18; declares 10, an end marker after one.
    const std::vector<std::uint8_t> runs_out = {20, 0, 0, 0, 0x40, 'a', 0x01, 0x0F};
    const std::vector<std::uint8_t> ends = {10, 0, 0, 0, 0x40, 'a', 0x00, 0x00};
    const std::vector<std::uint8_t> bomb = {0xFF, 0xFF, 0xFF, 0xFF, 0x40, 'a', 0x01, 0x0F};
    const std::vector<std::uint8_t> stub = {7, 0, 0};  // ends inside the size field
    auto add = [&](std::uint32_t flags, std::uint32_t id, const std::vector<std::uint8_t>& bytes) {
        return DatFileEntry{flags, id, img.add_chain(bytes), static_cast<std::uint32_t>(bytes.size()), 0, 0};
    };
    const std::vector<DatFileEntry> entries = {
        add(1, 1, packed),
        add(0, 2, raw),
        add(0xFFFFFFFE, 3, packed),
        add(1, 4, cut),
        add(1, 5, runs_out),
        add(1, 6, ends),
        add(1, 7, bomb),
        add(1, 8, stub),
        {1, 9, 0, 0, 0, 0},
        {1, 10, 0x7FFFFFF0, 10, 0, 0},
    };
    img.header().root_offset = img.add_chain(encode_node({}, entries));
    auto db = testing::open_bytes(dir, img.finish());
    ASSERT_TRUE(db) << db.error().display();

    // Exact expansions, unflagged files and empty ones: as get_file().
    EXPECT_EQ(*db->get_file_checked(1), raw);
    EXPECT_EQ(*db->get_file_checked(2), raw);
    EXPECT_EQ(*db->get_file_checked(3), packed);
    EXPECT_TRUE(db->get_file_checked(9)->empty());
    for (std::uint32_t id : {4u, 5u, 6u, 7u, 8u}) {
        SCOPED_TRACE(id);
        EXPECT_TRUE(db->get_file(id));
        EXPECT_EQ(db->get_file_checked(id).error(), DatError::decompression_failed(id));
    }
    EXPECT_EQ(db->get_file(5)->size(), 18u);
    EXPECT_EQ(*db->get_file(8), stub);
    EXPECT_EQ(db->get_file_checked(5).error().display(), "Failed to recover compressed file 00000005");
    EXPECT_EQ(db->get_file_checked(0x31000010).error(), DatError::not_found(0x31000010));
    EXPECT_EQ(db->get_file_checked(10).error(), DatError(IoError::fill_buffer_eof()));
}

}  // namespace
}  // namespace kestrune_dat
