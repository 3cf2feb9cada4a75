#include "archive_fixture.hpp"

#include <test_support/expected.hpp>

namespace kestrune_dat {
namespace {

using test_support::HasError;
using test_support::IsOk;
using binread::IoError;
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
        {0, 3, 0x7FFFFFF0, 10, 0, 0},                      // beyond the end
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

}  // namespace
}  // namespace kestrune_dat
