// compact_archive(): stored bytes and entries kept exactly, the layout made
// dense, the destination replaced whole (mode, owner, links, locks) or left
// as it was.
#include "archive_fixture.hpp"

#include <kestrune_dat/compact.hpp>
#include <kestrune_dat/editor.hpp>
#include <test_support/expected.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <set>

namespace kestrune_dat {
namespace {

using test_support::IsOk;
namespace fs = std::filesystem;
using testing::bytes_of;
using testing::names_in;
using testing::read_all;
using testing::TempDir;

// Multiplying by 7 alone would repeat every 256 bytes. Adding i >> 8 shifts each such stretch by
// one, so with seed 3 byte 0 is 3 and byte 256 is 4, which helps to expose content put in the
// wrong place.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
    std::vector<std::uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
    return out;
}

// An archive no writer would make: payloads flagged compressed that the
// compressor never produced, other flag bits, chains whose blocks are
// scattered and out of identifier order, leaked blocks between them, an
// empty file whose offset points nowhere, and a free list.
std::vector<std::uint8_t> odd_archive(std::uint32_t block_size) {
    ArchiveImage image(block_size);
    const std::uint32_t cap = image.capacity();
    std::vector<DatFileEntry> entries;
    // Derives the timestamp and version from the identifier, so entries mixed up by the copy would
    // differ in more than their content.
    auto entry = [&](std::uint32_t id, std::uint32_t flags, std::uint32_t offset, std::size_t size) {
        entries.push_back({flags, id, offset, static_cast<std::uint32_t>(size), 0x5F000000u + id, id % 97});
    };
    image.add_block(0, bytes_of("leaked"));
    // Three full blocks and 17 bytes in a fourth: 773 bytes at a block size of 256, whose capacity
    // is 252.
    const auto big = pattern(3 * cap + 17, 3);
    entry(0x0600'0003u, 0x0002'0001u, image.add_chain(big), big.size());  // "compressed", not LRS
    const std::uint32_t free_block = image.add_block(0, bytes_of("free"));
    // A chain whose second block comes before its first.
    const auto scattered = pattern(cap + 5, 9);
    // The tail has to be added first, since the first block needs its offset as the link; this
    // makes the link point backwards.
    const std::uint32_t second = image.add_block(0, std::span(scattered).subspan(cap));
    const std::uint32_t first = image.add_block(second, std::span(scattered).first(cap));
    entry(0x0600'0001u, 0x10u, first, scattered.size());
    const auto raw = pattern(11, 1);
    entry(0x0600'0002u, 0, image.add_chain(raw), raw.size());
    entry(0x0600'0004u, 1, 0xFFFF'FF00u, 0);  // empty: its offset is never read
    image.add_block(0, bytes_of("leaked at the end"));
    // The entries were made in the order 3, 1, 2, 4. Sorting orders the node by identifier while
    // the chains keep their places in the file.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    // The root leaf comes last because it stores the offsets of the chains above. With 64-byte
    // blocks its 1716 bytes take 29 blocks, so the node itself is a long chain too.
    image.header().root_offset = image.add_chain(encode_node({}, entries));
    image.header().free_head = free_block;
    image.header().free_tail = free_block;
    image.header().free_count = 1;
    image.header().engine_version = 0xABCD;
    return std::move(image).finish();
}

// Every entry's identifier, flags, timestamp, version, size and stored bytes.
void expect_same_files(const DatDatabase& a, const DatDatabase& b) {
    // ASSERT returns from this helper only, so the caller goes on after a failure. Past this point
    // equal lists mean that both find() calls below have an entry to return.
    ASSERT_EQ(a.sorted_ids(), b.sorted_ids());
    for (const std::uint32_t id : a.sorted_ids()) {
        SCOPED_TRACE(id);
        DatFileEntry ea = *a.find(id);
        DatFileEntry eb = *b.find(id);
        // Compaction moves chains, so the offsets may differ and are left out. The reads below
        // look them up again because these copies are cleared.
        ea.offset = eb.offset = 0;
        EXPECT_EQ(ea, eb);
        EXPECT_EQ(*a.read_file_data(a.find(id)->offset, ea.size), *b.read_file_data(b.find(id)->offset, eb.size));
    }
}

TEST(Compact, KeepsEveryStoredByteAndEntryAndDropsFreeAndLeakedBlocks) {
    for (const std::uint32_t block_size : {256u, 1024u, 64u}) {
        SCOPED_TRACE(block_size);
        TempDir dir;
        const fs::path src = dir.write("odd.dat", odd_archive(block_size));
        std::uint64_t calls = 0;
        std::uint64_t last = 0;
        CompactionOptions options;
        // Progress has to be reported once per file, 4 times here, with a fixed total, and the
        // last report has to be complete.
        options.progress = [&](std::uint64_t done, std::uint64_t total) {
            ++calls;
            last = done;
            EXPECT_EQ(total, 4u);
        };
        const auto done = compact_archive(src, dir.path() / "out.dat", options);
        ASSERT_THAT(done, IsOk());
        EXPECT_EQ(calls, 4u);
        EXPECT_EQ(last, 4u);
        EXPECT_EQ(done->files, 4u);
        EXPECT_EQ(done->old_length, fs::file_size(src));
        EXPECT_EQ(done->new_length, fs::file_size(dir.path() / "out.dat"));
        EXPECT_GT(done->reclaimed(), 0u);

        auto old_db = DatDatabase::open(src);
        auto new_db = DatDatabase::open(dir.path() / "out.dat");
        ASSERT_THAT(old_db, IsOk());
        ASSERT_THAT(new_db, IsOk());
        expect_same_files(*old_db, *new_db);
        EXPECT_EQ(new_db->header().engine_version, 0xABCDu);
        EXPECT_EQ(new_db->header().file_size, done->new_length);
        const auto space = check_archive_space(dir.path() / "out.dat");
        ASSERT_THAT(space, IsOk());
        EXPECT_TRUE(space->sound()) << space->free_list_problem;
        EXPECT_EQ(space->free_blocks, 0u);
        EXPECT_EQ(space->leaked_blocks, 0u);
        EXPECT_TRUE(space->file_size_matches);

        // Compacting the result again changes nothing.
        const auto again = compact_archive(dir.path() / "out.dat", dir.path() / "again.dat");
        ASSERT_THAT(again, IsOk());
        EXPECT_EQ(read_all(dir.path() / "again.dat"), read_all(dir.path() / "out.dat"));
        // The exact set of names also rules out a leftover temporary file.
        EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"odd.dat", "out.dat", "again.dat"}));
    }
}

TEST(Compact, FromMemoryAndFromAReadOnlySource) {
    TempDir dir;
    const auto bytes = odd_archive(256);
    const fs::path src = dir.write("ro.dat", bytes);
    // Replaces the mode with owner-read alone, so opening the source for writing fails for an
    // ordinary user. Root gets past the mode, and the byte comparison at the end covers that case
    // as well.
    fs::permissions(src, fs::perms::owner_read);
    ASSERT_THAT(compact_archive(src, dir.path() / "a.dat"), IsOk());
    auto db = DatDatabase::open_memory(std::span<const std::uint8_t>(bytes));
    ASSERT_THAT(db, IsOk());
    ASSERT_THAT(compact_archive(*db, dir.path() / "b.dat"), IsOk());
    EXPECT_EQ(read_all(dir.path() / "a.dat"), read_all(dir.path() / "b.dat"));
    EXPECT_EQ(read_all(src), bytes);
}

// A failure writes nothing: no destination, no temporary file, the source
// and an existing destination byte for byte as they were.
TEST(Compact, RefusalsLeaveEverythingAsItWas) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> source;
        std::string message;  // part of the error's text
    };
    // Builds 10 KiB of zeros with a header that claims blocks of 2^31 bytes, far more than the
    // file holds. tiny_blocks reuses these bytes and changes just the size to 4, where the link
    // leaves no room for content.
    DatHeader huge_blocks = default_header(1024);
    huge_blocks.block_size = 1u << 31;
    huge_blocks.root_offset = 0;
    std::vector<std::uint8_t> claims_huge_blocks(10 * 1024, 0);
    const auto encoded = encode_header(huge_blocks);
    std::copy(encoded.begin(), encoded.end(), claims_huge_blocks.begin() + DatHeader::kOffset);
    std::vector<std::uint8_t> tiny_blocks = claims_huge_blocks;
    testing::patch_header(tiny_blocks, [](DatHeader& h) { h.block_size = 4; });
    // One entry claiming more bytes than the file holds.
    ArchiveImage past_end(256);
    // Claims 2^20 bytes although the chain holds 5, so the failure has to come from the file's
    // content and not from the header or the tree.
    const DatFileEntry long_entry{0, 0x0600'0001u, past_end.add_chain(bytes_of("short")), 1u << 20, 0, 0};
    past_end.header().root_offset = past_end.add_chain(encode_node({}, std::span(&long_entry, 1)));
    // Entries that claim one short chain: the copy would pass 4 GiB, which
    // is refused before anything is read or written.
    ArchiveImage shared(1024);
    const std::uint32_t chain = shared.add_chain(pattern(3000, 5));
    std::vector<DatFileEntry> sharing;
    // 61 entries fill one leaf. At 70 MiB each they claim 4270 MiB, above the limit of 4096 MiB,
    // while the chain they share holds 3000 bytes, so the source stays small.
    for (std::uint32_t k = 0; k < 61; ++k) sharing.push_back({0, 0x0600'0000u + k, chain, 70u << 20, 0, 0});
    shared.header().root_offset = shared.add_chain(encode_node({}, sharing));

    const Case cases[] = {
        {"block size 2^31", claims_huge_blocks, "block size"},
        {"block size 4", tiny_blocks, "block size must be larger than 4"},
        {"file past the end", std::move(past_end).finish(), ""},
        {"not an archive", std::vector<std::uint8_t>(1024, 0), "not an archive"},
        {"over 4 GiB", std::move(shared).finish(), "archive exceeds 4 GiB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Runs with and without a destination, since each has its own way to be left alone: the
        // old file keeps its bytes, or no file appears.
        for (const bool existing : {false, true}) {
            TempDir dir;
            const fs::path src = dir.write("src.dat", c.source);
            const fs::path out = dir.path() / "out.dat";
            if (existing) dir.write("out.dat", bytes_of("keep me"));
            const auto done = compact_archive(src, out);
            ASSERT_FALSE(done.has_value());
            // An empty message matches at position 0, so for the file past the end this asserts
            // only that there is an error.
            EXPECT_NE(done.error().display().find(c.message), std::string::npos) << done.error().display();
            EXPECT_EQ(read_all(src), c.source);
            if (existing) {
                EXPECT_EQ(read_all(out), bytes_of("keep me"));
                EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"src.dat", "out.dat"}));
            } else {
                EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"src.dat"});
            }
        }
    }
}

// An archive with free blocks, as editing leaves one.
fs::path edited_archive(const TempDir& dir, const std::string& name) {
    const fs::path path = dir.path() / name;
    {
        // The inner scope destroys the first editor, so its hold on the archive has ended when the
        // path is opened again.
        auto editor = DatEditor::create(path, 256);
        EXPECT_THAT(editor, IsOk());
        for (std::uint32_t k = 0; k < 8; ++k) EXPECT_THAT(editor->put(0x0600'0000u + k, pattern(700, 1)), IsOk());
        EXPECT_THAT(editor->commit(), IsOk());
    }
    auto editor = DatEditor::open(path);
    EXPECT_THAT(editor, IsOk());
    for (std::uint32_t k = 0; k < 4; ++k) EXPECT_THAT(editor->put(0x0600'0000u + k, pattern(900, 2)), IsOk());
    EXPECT_THAT(editor->commit(), IsOk());
    return path;
}

// How the destination is replaced: one row a situation. "source" and "out"
// name the files; "in place" compacts source onto itself.
TEST(Compact, ReplacesTheDestinationAsItsOwnerWouldExpect) {
    // Only root can give a file to another owner, so ownership is set and checked just in that
    // case.
    const bool root = ::geteuid() == 0;
    struct Row {
        const char* name;
        std::function<fs::path(const TempDir&, const fs::path& source)> arrange;  // returns the destination
        CompactionOptions options;
        std::string error;  // empty: succeeds
        std::function<void(const TempDir&, const fs::path& source, const fs::path& destination)> check;
    };
    // Lives outside the rows so that arrange can leave an editor open while compact_archive()
    // runs. The loop resets it right after the call, which keeps it from holding the archive
    // during the checks.
    std::optional<DatEditor> held;
    CompactionOptions breaking;
    breaking.break_hard_links = true;
    const std::vector<Row> rows = {
        {"in place keeps mode, owner and group",
         [&](const TempDir&, const fs::path& source) {
             ::chmod(source.c_str(), 0640);
             if (root) {
                 EXPECT_EQ(::chown(source.c_str(), 65534, 65534), 0);
             }
             return source;
         },
         {},
         "",
         [&](const TempDir&, const fs::path& source, const fs::path&) {
             struct stat st {};
             ASSERT_EQ(::stat(source.c_str(), &st), 0);
             EXPECT_EQ(st.st_mode & 07777, 0640u);
             if (root) {
                 EXPECT_EQ(st.st_uid, 65534u);
                 EXPECT_EQ(st.st_gid, 65534u);
             }
         }},
        {"an existing destination keeps its mode",
         [](const TempDir& dir, const fs::path&) {
             // The unusual mode 0604 makes it unlikely that a freshly created file would match by
             // accident. The old content need not be an archive to be replaced.
             const fs::path out = dir.write("out.dat", bytes_of("old"));
             ::chmod(out.c_str(), 0604);
             return out;
         },
         {},
         "",
         [](const TempDir&, const fs::path&, const fs::path& out) {
             struct stat st {};
             ASSERT_EQ(::stat(out.c_str(), &st), 0);
             EXPECT_EQ(st.st_mode & 07777, 0604u);
         }},
        {"in place through a symbolic link writes the file it names",
         [](const TempDir& dir, const fs::path& source) {
             // The link target is a bare file name, which resolves in the link's own directory.
             // Source and destination are then two paths to one file.
             fs::create_symlink(source.filename(), dir.path() / "link.dat");
             return dir.path() / "link.dat";
         },
         {},
         "",
         [](const TempDir& dir, const fs::path&, const fs::path&) {
             // Replacing the path as given would turn the link into a regular file; it has to
             // remain a link, with src.dat rewritten behind it.
             EXPECT_TRUE(fs::is_symlink(dir.path() / "link.dat"));
             EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"src.dat", "link.dat"}));
         }},
        {"a destination with another hard link is refused",
         [](const TempDir& dir, const fs::path& source) {
             // Replacing one name leaves the other on the old archive and splits what was one
             // file, so it is refused unless asked for.
             fs::create_hard_link(source, dir.path() / "other.dat");
             return source;
         },
         {},
         "has 2 hard links",
         [](const TempDir& dir, const fs::path& source, const fs::path&) {
             EXPECT_EQ(fs::hard_link_count(source), 2u);
             EXPECT_EQ(read_all(dir.path() / "other.dat"), read_all(source));
         }},
        {"break_hard_links replaces the name, the other link keeps the old archive",
         [](const TempDir& dir, const fs::path& source) {
             fs::create_hard_link(source, dir.path() / "other.dat");
             return source;
         },
         breaking, "",
         [](const TempDir& dir, const fs::path& source, const fs::path&) {
             // The name now belongs to a new file with a single link. other.dat still holds the
             // old archive, which is larger because of its free blocks.
             EXPECT_EQ(fs::hard_link_count(source), 1u);
             EXPECT_GT(fs::file_size(dir.path() / "other.dat"), fs::file_size(source));
         }},
        {"an editor holding the destination keeps it",
         [&](const TempDir& dir, const fs::path&) {
             // Only the destination is held here and the source is not, so the refusal has to come
             // from checking the destination.
             const fs::path out = edited_archive(dir, "out.dat");
             held.emplace(*DatEditor::open(out));
             return out;
         },
         {},
         "archive is being changed by another process",
         {}},
        {"an editor holding the archive stops compaction in place",
         [&](const TempDir&, const fs::path& source) {
             held.emplace(*DatEditor::open(source));
             return source;
         },
         {},
         "archive is being changed by another process",
         {}},
        {"a destination that is not a regular file",
         [](const TempDir& dir, const fs::path&) {
             fs::create_directory(dir.path() / "folder");
             return dir.path() / "folder";
         },
         {},
         "is not a regular file",
         {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const fs::path source = edited_archive(dir, "src.dat");
        const fs::path destination = row.arrange(dir, source);
        // Taken after arrange, which may change files, and before the call, since compaction in
        // place overwrites the source. The old archive is later opened from this copy.
        const auto source_before = read_all(source);
        const bool existed = fs::exists(destination);
        // A directory or a missing file has no bytes to read, so source_before fills the variable.
        // It is not compared then, since the check below asks for a regular file again.
        const auto destination_before = fs::is_regular_file(destination) ? read_all(destination) : source_before;
        const std::set<std::string> names_before = names_in(dir.path());
        const auto done = compact_archive(source, destination, row.options);
        held.reset();
        if (row.error.empty()) {
            ASSERT_THAT(done, IsOk());
            auto old_db = DatDatabase::open_memory(std::span<const std::uint8_t>(source_before));
            auto new_db = DatDatabase::open(destination);
            ASSERT_THAT(new_db, IsOk());
            expect_same_files(*old_db, *new_db);
            EXPECT_LT(fs::file_size(destination), source_before.size());
            // The insert adds nothing when the destination already existed, so only a new
            // destination may enlarge the set, and a leftover temporary file would break the
            // equality.
            std::set<std::string> expected = names_before;
            expected.insert(destination.filename().string());
            EXPECT_EQ(names_in(dir.path()), expected);
        } else {
            ASSERT_FALSE(done.has_value());
            EXPECT_NE(done.error().display().find(row.error), std::string::npos) << done.error().display();
            EXPECT_EQ(read_all(source), source_before);
            if (existed && fs::is_regular_file(destination)) {
                EXPECT_EQ(read_all(destination), destination_before);
            }
            EXPECT_EQ(names_in(dir.path()), names_before);
        }
        // The last three rows have an empty check, and calling an empty std::function would throw.
        if (row.check) row.check(dir, source, destination);
    }
}

}  // namespace
}  // namespace kestrune_dat
