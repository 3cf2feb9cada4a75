// Opening an archive from memory: every result, entry and error text is the
// one a file of the same bytes gives.
#include "archive_fixture.hpp"

#include <algorithm>
#include <fstream>
#include <numeric>
#include <sstream>
#include <string_view>

namespace kestrune_dat {
namespace {

using testing::TempDir;

constexpr std::uint32_t kBeyondEnd = 0x7FFFFFF0;

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t start = 0) {
    std::vector<std::uint8_t> out(n);
    std::iota(out.begin(), out.end(), start);
    return out;
}

std::uint64_t fnv1a(std::span<const std::uint8_t> bytes) {
    std::uint64_t h = 0xCBF29CE484222325ull;
    for (std::uint8_t b : bytes) h = (h ^ b) * 0x100000001B3ull;
    return h;
}

// Everything an archive shows a caller, as one text: the opening error, or
// the header, the directory and each file by get_file() and
// get_file_checked(), plus identifiers it lacks.
std::string outcome(const kestrune::expected<DatDatabase, DatError>& db) {
    std::ostringstream out;
    if (!db) {
        out << "open: " << db.error().diagnostic() << "\n" << db.error().display() << "\n";
        return out.str();
    }
    const DatHeader& h = db->header();
    out << "header " << h.magic << " " << h.block_size << " " << h.file_size << " " << h.root_offset << " "
        << fnv1a(h.version_string) << " kind " << static_cast<int>(db->archive_kind()) << " length "
        << db->file_length() << " shape " << db->directory_shape().nodes << "/" << db->directory_shape().depth << "\n";
    auto show = [&](const kestrune::expected<Bytes, DatError>& r) {
        if (r)
            out << " " << r->size() << " bytes " << std::hex << fnv1a(*r) << std::dec;
        else
            out << " " << r.error().diagnostic() << " \"" << r.error().display() << "\"";
    };
    std::vector<std::uint32_t> ids = db->sorted_ids();
    ids.push_back(0xFFFFFFFFu);  // not in any archive here
    for (std::uint32_t id : ids) {
        out << std::hex << id << std::dec;
        if (const DatFileEntry* e = db->find(id)) {
            out << " [" << e->bit_flags << " " << e->offset << " " << e->size << " " << e->timestamp << " "
                << e->version << "]";
        }
        show(db->get_file(id));
        show(db->get_file_checked(id));
        out << "\n";
    }
    return out.str();
}

// Archives, each with a text its outcome must contain so that agreement is
// never agreement on nothing.
struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::string shows;
};

std::vector<Case> cases() {
    std::vector<Case> out;

    {
        // Plain and compressed files, over many blocks, in two block sizes.
        std::vector<WriterFile> files = {
            {0x31000010u, testing::bytes_of("hello"), false, 0, 5, 6},
            {0x31000011u, testing::bytes_of(testing::repeat("compressed ", 400)), true, 0, 0, 0},
            {0x31000012u, pattern(5000, 9), false, 0xF0, 0, 0},
            {0x31000013u, pattern(3000, 1), true, 0, 0, 0},
            {0x31000014u, {}, false, 0, 0, 0},
            {0x31000015u, {}, true, 0, 0, 0},
        };
        for (std::uint32_t id = 0x0D000000; id < 0x0D000000 + 150; ++id) {
            files.push_back({id, pattern(id % 97), id % 2 == 0, 0, 0, 0});
        }
        for (std::uint32_t bs : {1024u, 64u}) {
            WriterOptions opt;
            opt.block_size = bs;
            opt.header = default_header(bs);
            opt.fan_out = bs == 64 ? 5 : 61;
            out.push_back({"valid, blocks of " + std::to_string(bs), *build_archive(files, opt), "4400 bytes"});
        }
    }
    {
        // Small blocks that jump backwards: read through pages from a file.
        ArchiveImage img(32);
        const std::uint32_t count = 400;
        const std::uint32_t first = img.next_offset();
        for (std::uint32_t k = 0; k < count; ++k) img.add_block(0, pattern(28, static_cast<std::uint8_t>(k)));
        // Block k links to block k - 1; the chain starts at the last.
        for (std::uint32_t k = 1; k < count; ++k) img.put_u32(first + 32 * k, first + 32 * (k - 1));
        const std::vector<DatFileEntry> entries = {{0, 1, first + 32 * (count - 1), 28 * count, 0, 0},
                                                   {0, 2, first + 32 * (count - 1), 28 * count + 4, 0, 0}};
        img.header().root_offset = img.add_chain(encode_node({}, entries));
        out.push_back({"zigzag chain of small blocks", img.finish(), "11200 bytes"});
    }
    {
        // Not an archive at all, and nothing.
        std::vector<std::uint8_t> noise(400, 0x5A);
        std::fill_n(noise.begin() + 352, 4, 0);  // root_offset 0: no directory
        out.push_back({"wrong magic, empty directory", noise, "kind 3 length 400 shape 0/0"});
        out.push_back({"empty", {}, "While parsing field 'magic' in DatHeader"});
    }
    // The header cut short, in every field kind.
    for (std::size_t length : {1u, 320u, 323u, 324u, 355u, 380u, 390u, 396u, 399u}) {
        auto cut = ArchiveImage(1024).finish();
        cut.resize(length);
        out.push_back({"header cut at " + std::to_string(length), cut, "Binary read error"});
    }
    {
        // A file whose chain runs past the end, another that asks for more
        // than the last block and the file hold, one beyond the end, and a
        // compressed payload that expands short.
        ArchiveImage img(256);
        const std::uint32_t good = img.add_chain(pattern(300));
        const std::uint32_t runs_off = img.add_block(kBeyondEnd, pattern(252));
        const std::vector<std::uint8_t> short_payload = {20, 0, 0, 0, 0x40, 'a', 0x01, 0x0F};
        const std::uint32_t packed = img.add_chain(short_payload);
        const std::vector<DatFileEntry> entries = {
            {0, 1, good, 300, 0, 0},
            {0, 2, runs_off, 400, 0, 0},
            {0, 3, good + 256, 2000, 0, 0},
            {0, 4, kBeyondEnd, 1, 0, 0},
            {1, 5, packed, static_cast<std::uint32_t>(short_payload.size()), 0, 0},
        };
        img.header().root_offset = img.add_chain(encode_node({}, entries));
        auto bytes = img.finish();
        out.push_back({"short files", bytes, "Failed to recover compressed file 00000005"});
        // The archive cut inside a file's chain, after the directory: that
        // file alone fails.
        ArchiveImage cut(256);
        const std::uint32_t data = cut.next_offset() + 256 * 7;  // a node takes 7 blocks of 256
        const std::vector<DatFileEntry> two = {{0, 7, 0, 0, 0, 0}, {0, 8, data, 600, 0, 0}};
        cut.header().root_offset = cut.add_chain(encode_node({}, two));
        cut.add_chain(pattern(600));
        auto truncated = cut.finish();
        truncated.resize(data + 300);
        out.push_back({"archive cut inside a file", truncated,
                       "8 [0 " + std::to_string(data) + " 600 0 0] Io(Error { kind: UnexpectedEof"});
    }
    {
        // The directory: a root beyond the end, a branch beyond the end, a
        // node that is its own child, too many entries.
        ArchiveImage beyond(1024);
        beyond.header().root_offset = kBeyondEnd;
        out.push_back({"root beyond the end", beyond.finish(), "open: Io"});

        ArchiveImage branch(1024);
        const std::uint32_t leaf = branch.add_chain(encode_node({}, std::vector<DatFileEntry>{{0, 1, 0, 0, 0, 0}}));
        const std::vector<std::uint32_t> kids = {leaf, kBeyondEnd};
        branch.header().root_offset =
            branch.add_chain(encode_node(kids, std::vector<DatFileEntry>{{0, 2, 0, 0, 0, 0}}));
        out.push_back({"branch beyond the end", branch.finish(), "open: Io"});

        ArchiveImage loop(1024);
        const std::uint32_t self = loop.next_offset();
        const std::vector<std::uint32_t> to_self = {self};
        loop.add_chain(encode_node(to_self, {}));
        loop.header().root_offset = self;
        out.push_back({"node that is its own child", loop.finish(), "is its own ancestor"});

        ArchiveImage crowded(1024);
        crowded.header().root_offset = crowded.add_chain(encode_node({}, {}, 62));
        out.push_back({"too many entries", crowded.finish(), "While parsing field 'bit_flags' in DatFileEntry"});
    }
    {
        // Chains that come back into their own blocks: a file's, and a node's.
        ArchiveImage img(64);
        const std::uint32_t a = img.next_offset();
        img.add_block(a + 64, pattern(60));
        img.add_block(a + 30, pattern(60));  // into the middle of the first block
        const std::vector<DatFileEntry> entries = {{0, 1, a, 200, 0, 0}, {0, 2, a, 120, 0, 0}};
        img.header().root_offset = img.add_chain(encode_node({}, entries));
        out.push_back({"file chain that comes back", img.finish(), "comes back into its own blocks"});

        ArchiveImage dir(1024);
        const std::uint32_t n = dir.next_offset();
        dir.add_block(n);  // a node's first block linking to itself
        dir.header().root_offset = n;
        out.push_back({"node chain that comes back", dir.finish(), "open: Corruption"});
    }
    return out;
}

TEST(MemoryOpen, EveryArchiveReadsAsItsFileDoes) {
    TempDir dir;
    for (Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const std::string from_file = outcome(testing::open_bytes(dir, c.bytes));
        EXPECT_NE(from_file.find(c.shows), std::string::npos) << from_file;
        EXPECT_EQ(outcome(DatDatabase::open_memory(std::span<const std::uint8_t>(c.bytes))), from_file);
        EXPECT_EQ(outcome(DatDatabase::open_mapped(dir.path() / "a.dat")), from_file);
        EXPECT_EQ(outcome(DatDatabase::open_memory(std::move(c.bytes))), from_file);
    }
    // Where there is nothing to map, the errors are open()'s too.
    EXPECT_EQ(outcome(DatDatabase::open_mapped(dir.path() / "missing.dat")),
              outcome(DatDatabase::open(dir.path() / "missing.dat")));
    const auto empty = dir.write("empty.dat", std::vector<std::uint8_t>{});
    EXPECT_EQ(outcome(DatDatabase::open_mapped(empty)), outcome(DatDatabase::open(empty)));
}

TEST(MappedOpen, ReadsTheMappingThroughMovesAndSeesChangesWrittenInPlace) {
    TempDir dir;
    const auto path = dir.write("a.dat", testing::small_archive());
    auto opened = DatDatabase::open_mapped(path);
    ASSERT_TRUE(opened) << opened.error().display();
    EXPECT_TRUE(opened->mapped());
    EXPECT_FALSE(DatDatabase::open(path)->mapped());
    DatDatabase a = std::move(*opened);
    DatDatabase b(std::move(a));
    a = std::move(b);
    EXPECT_EQ(*a.get_file(0x31000010), testing::bytes_of("hello"));
    EXPECT_EQ(*a.get_file_checked(0x31000011), testing::bytes_of("compressed compressed compressed"));
    Bytes into;
    ASSERT_TRUE(a.read_into(0x31000010, into));
    EXPECT_EQ(into, testing::bytes_of("hello"));

    // The mapping is shared with the file: a byte written in place shows.
    const DatFileEntry* hello = a.find(0x31000010);
    ASSERT_NE(hello, nullptr);
    {
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(hello->offset + 4);
        f.put('j');
    }
    EXPECT_EQ(*a.get_file(0x31000010), testing::bytes_of("jello"));
    // Assigned over, the database drops its mapping and reads the new one's.
    a = std::move(*DatDatabase::open_memory(testing::small_archive()));
    EXPECT_FALSE(a.mapped());
    EXPECT_EQ(*a.get_file(0x31000010), testing::bytes_of("hello"));
}

TEST(MemoryOpen, CutHeaderGivesTheFramedReportOfAFile) {
    const auto cut = std::vector<std::uint8_t>(300);
    auto db = DatDatabase::open_memory(std::span<const std::uint8_t>(cut));
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().display(),
              "Binary read error: " +
                  testing::framed_report("failed to fill whole buffer", "While parsing field 'magic' in DatHeader",
                                         testing::source_line_of("crates/kestrune-dat/src/format/header.hpp",
                                                                 "KESTRUNE_FIELD(DatHeader, magic)")));
}

TEST(MemoryOpen, OwnedBufferTravelsWithTheDatabaseBorrowedOneIsNotCopied) {
    auto bytes = testing::small_archive();
    auto owned = DatDatabase::open_memory(std::move(bytes));
    ASSERT_TRUE(owned) << owned.error().display();
    // Moved twice, the database still reads the buffer it took over.
    DatDatabase a = std::move(*owned);
    DatDatabase b(std::move(a));
    a = std::move(b);
    EXPECT_EQ(*a.get_file(0x31000010), testing::bytes_of("hello"));
    EXPECT_EQ(*a.get_file_checked(0x31000011), testing::bytes_of("compressed compressed compressed"));

    // A borrowed buffer is read where it is: changing it after opening shows.
    auto kept = testing::small_archive();
    auto borrowed = DatDatabase::open_memory(std::span<const std::uint8_t>(kept));
    ASSERT_TRUE(borrowed);
    const DatFileEntry* hello = borrowed->find(0x31000010);
    ASSERT_NE(hello, nullptr);
    kept[hello->offset + 4] = 'j';
    EXPECT_EQ(*borrowed->get_file(0x31000010), testing::bytes_of("jello"));
    // A database assigned over another drops what it held.
    *borrowed = std::move(a);
    EXPECT_EQ(*borrowed->get_file(0x31000010), testing::bytes_of("hello"));
    EXPECT_EQ(borrowed->file_length(), testing::small_archive().size());
}

}  // namespace
}  // namespace kestrune_dat
