// DatEditor: transactions that the reader sees whole or not at all, space
// that is reused, one writer at a time, readers that keep reading.
#include "archive_fixture.hpp"
#include "read/directory_model.hpp"

#include <kestrune_dat/editor.hpp>
#include <kestrune_dat/lrs.hpp>

#include <test_support/expected.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <random>

namespace kestrune_dat {
namespace {

using test_support::IsOk;
using testing::bytes_of;
using testing::read_all;
using testing::TempDir;
namespace fs = std::filesystem;

// What a test expects to read back for one file: its plain bytes and the options it was put with.
// A Model maps file ids to these, so a test changes the model beside the editor and compares the
// two after a commit.
struct Stored {
    std::vector<std::uint8_t> bytes;
    PutOptions options;
};
using Model = std::map<std::uint32_t, Stored>;

// The reader sees exactly the model, and the blocks are sound.
void expect_archive(const fs::path& path, const Model& model, bool tail_allowed = false) {
    auto db = DatDatabase::open(path);
    ASSERT_THAT(db, IsOk());
    // Equal counts, together with finding each model id below, show that the directory holds these
    // ids and no others. An extra entry would fail here, a missing one at find().
    ASSERT_EQ(db->entries().size(), model.size());
    for (const auto& [id, f] : model) {
        SCOPED_TRACE(id);
        const DatFileEntry* e = db->find(id);
        ASSERT_NE(e, nullptr);
        // Bit 0 of the flags belongs to compression, so it is taken from options.compress and
        // masked out of extra_flags. With extra_flags 4 and compress set, the entry must hold 5;
        // without compress, 4.
        EXPECT_EQ(e->bit_flags, (f.options.extra_flags & ~1u) | (f.options.compress ? 1u : 0u));
        EXPECT_EQ(e->timestamp, f.options.timestamp);
        EXPECT_EQ(e->version, f.options.version);
        auto bytes = db->get_file(id);
        ASSERT_THAT(bytes, IsOk());
        // get_file() gives back the plain bytes whether or not the file was stored compressed, so
        // the model never needs the stored form.
        EXPECT_TRUE(*bytes == f.bytes);
    }
    auto space = check_archive_space(path);
    ASSERT_THAT(space, IsOk());
    EXPECT_TRUE(space->sound()) << space->free_list_problem;
    EXPECT_TRUE(space->used_twice.empty());
    EXPECT_TRUE(space->off_grid.empty());
    // After a failed commit the caller passes tail_allowed, because blocks may then lie outside
    // the directory and the free list. Soundness and the double-use checks above still apply; only
    // the exact accounting is let go.
    if (!tail_allowed) {
        EXPECT_TRUE(space->file_size_matches);
        EXPECT_EQ(space->leaked_blocks, 0u);
        // The free list ends in a 0 link, so walking it by links stops.
        if (db->header().free_count != 0) {
            // free_tail is the offset of the last free block, and a block starts with its link, so
            // the link is read right at that offset. With a free_count of 0 there is no tail block
            // to look at.
            const auto bytes = read_all(path);
            EXPECT_EQ(format::read_link(bytes.data() + db->header().free_tail), format::kChainEnd);
        }
    }
}

// An archive of blocks of 256 with the shapes the editor must take as they
// are: entries of size 0 at, past and inside the end of the file, inside
// another file's chain, two sharing one free-standing slot, and three
// entries of different sizes sharing one chain.
std::vector<std::uint8_t> hostile_start(Model& model) {
    // Each block of 256 gives 4 bytes to its link and 252 to data, which is the figure behind the
    // chain lengths below.
    ArchiveImage image(256);
    std::vector<DatFileEntry> entries;
    auto add = [&](std::uint32_t id, std::uint32_t offset, std::vector<std::uint8_t> bytes) {
        // The size is taken from bytes before the next line moves them into the model. Flags,
        // timestamp and version are 0 here, which is what default PutOptions must stand for when
        // expect_archive() compares the entry.
        entries.push_back({0, id, offset, static_cast<std::uint32_t>(bytes.size()), 0, 0});
        model[id] = {std::move(bytes), {}};
    };
    std::vector<std::uint8_t> long_file(1000);
    // The pattern repeats every 256 bytes while a block holds 252, so the chain's four blocks
    // begin with different values: 0, 228, 200 and 172. A block read in the wrong order therefore
    // shows up in the comparison.
    for (std::size_t i = 0; i < long_file.size(); ++i) long_file[i] = static_cast<std::uint8_t>(i * 7);
    // 1000 bytes take four blocks: three full ones make 756, and the last holds 244. The entries
    // below use the same chain to different depths: all four blocks for 1000 bytes, two for 300,
    // and exactly one for 252. Removing the longest must leave the blocks the shorter ones still
    // read.
    const std::uint32_t shared = image.add_chain(long_file);
    add(10, shared, long_file);
    add(11, shared, std::vector<std::uint8_t>(long_file.begin(), long_file.begin() + 300));
    add(12, shared, std::vector<std::uint8_t>(long_file.begin(), long_file.begin() + 252));
    const std::uint32_t plain = image.add_chain(bytes_of("plain file"));
    add(20, plain, bytes_of("plain file"));
    const std::uint32_t slot = image.add_chain({});
    add(30, slot, {});
    add(31, slot, {});
    add(32, plain, {});         // inside another file's chain
    add(33, shared + 256, {});  // inside a chain, past its first block
    // The entries have to name the end of the file before the node that holds them is written, so
    // the end is worked out from the node's size. 1716 / 252 rounds up to 7 blocks, or 1792 bytes.
    // Nothing may be added to the image between here and the node's add_chain(), or these offsets
    // would be wrong.
    const std::uint32_t node = image.next_offset();
    const std::uint32_t end = node + 7 * 256;  // 1716 bytes in blocks of 252
    add(40, end, {});                          // at the end of the file
    add(41, end + 256 * 5, {});                // past it
    add(42, end - 100, {});                    // inside the last block, off the grid
    // The ids above are already added in ascending order; the sort keeps the node in order if an
    // entry is added out of turn. A directory out of order is a shape of its own, tested in
    // OddArchivesAreRewrittenInTheFirstCommit.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    image.header().root_offset = image.add_chain(encode_node({}, entries));
    return std::move(image).finish();
}

// Values are multiples of 31 from 0 to 217, so they fit a byte. An n of 0 gives an empty file,
// which the callers do ask for.
std::vector<std::uint8_t> random_bytes(std::mt19937& rng, std::size_t n) {
    std::vector<std::uint8_t> out(n);
    // Runs of a few values, so compression has something to find.
    std::uniform_int_distribution<int> byte(0, 7);
    for (auto& b : out) b = static_cast<std::uint8_t>(byte(rng) * 31);
    return out;
}

// Random put/replace/remove/commit/abandon sequences against a map, from a
// new archive and from archives the writer built (a B-tree of full nodes,
// and one of tiny nodes that the editor's B-tree takes over).
TEST(DatEditor, RandomSequencesMatchAMap) {
    // One archive to begin from. fan_out doubles as the choice of how it is built, so files counts
    // only when fan_out is 2 or more.
    struct Start {
        std::uint32_t block_size;
        std::uint32_t fan_out;  // 0: a new archive
        std::uint32_t files;
    };
    // fan-out 0: a new archive; 1: hostile_start().
    const Start starts[] = {{64, 0, 0}, {256, 0, 0}, {1024, 0, 0}, {1024, 61, 300}, {128, 2, 150}, {256, 1, 0}};
    for (const Start& start : starts) {
        for (std::uint32_t seed = 1; seed <= 3; ++seed) {
            SCOPED_TRACE(::testing::Message()
                         << "block " << start.block_size << " fan-out " << start.fan_out << " seed " << seed);
            // One generator drives contents, sizes and the choice of steps, so the start and seed
            // in the trace are enough to run a failing sequence again.
            std::mt19937 rng(seed);
            TempDir dir;
            const fs::path path = dir / "a.dat";
            Model committed;
            // Data bytes that fit in one block after its 4-byte link. The sizes below are built
            // around it, since that is where a chain gains a block.
            const std::size_t cap = start.block_size - 4;
            if (start.fan_out == 0) {
                // The editor made here is gone by the end of the statement and gives up the writer
                // lock with it; otherwise the open() below would be refused.
                ASSERT_THAT(DatEditor::create(path, start.block_size), IsOk());
            } else if (start.fan_out == 1) {
                dir.write("a.dat", hostile_start(committed));
            } else {
                std::vector<WriterFile> files;
                for (std::uint32_t k = 0; k < start.files; ++k) {
                    // Ids are multiples of 3, while the steps below draw from 0 to 899. With 300
                    // files the archive's ids run to 897, so a random put or remove meets an
                    // existing file about a third of the time at first and a new id otherwise.
                    WriterFile f{k * 3, random_bytes(rng, rng() % 300), k % 2 == 0, 4, k, 7};
                    committed[f.id] = {f.bytes, PutOptions{f.compress, 4, k, 7}};
                    files.push_back(std::move(f));
                }
                WriterOptions opt;
                opt.block_size = start.block_size;
                opt.fan_out = start.fan_out;
                opt.header = default_header(start.block_size);
                dir.write("a.dat", *build_archive(files, opt));
            }
            // Two models are kept: staged is what the editor should hold now, committed is what is
            // on disk. A commit copies staged to committed, and a dropped session copies it back
            // the other way.
            Model staged = committed;
            auto editor = DatEditor::open(path);
            ASSERT_THAT(editor, IsOk());
            // Sizes on both sides of a block boundary. For blocks of 256, cap is 252, so 251 and
            // 252 fit one block, 253 needs two, 504 fills two exactly and 761 needs four. 1716 is
            // the size of a directory node.
            const std::size_t sizes[] = {0, 1, cap - 1, cap, cap + 1, 2 * cap, 3 * cap + 5, 1716, 5000};
            for (int step = 0; step < 400; ++step) {
                // Out of 100: 60 puts, 25 removes, 10 commits and 5 abandoned sessions. Over 400
                // steps that is about 40 commits, with roughly eight or nine changes staged before
                // each.
                const int what = static_cast<int>(rng() % 100);
                const std::uint32_t id = static_cast<std::uint32_t>(rng() % 900);
                if (what < 60) {
                    // About half the files take a size from the list and the rest any size below
                    // 3000. The extra flags are 0, 2, 4 or 6, all even, so bit 0 is left to
                    // compress; id and step serve as timestamp and version to tell one put from
                    // the next.
                    Stored f{random_bytes(rng, rng() % 2 ? sizes[rng() % std::size(sizes)] : rng() % 3000),
                             PutOptions{rng() % 2 == 0, static_cast<std::uint32_t>(rng() % 4) * 2, id, step + 0u}};
                    ASSERT_THAT(editor->put(id, f.bytes, f.options), IsOk());
                    staged[id] = std::move(f);
                } else if (what < 85) {
                    // Removing an id that is not there succeeds and reports false. The expected
                    // answer comes from erasing the id in the model, so this line also keeps
                    // staged in step.
                    auto removed = editor->remove(id);
                    ASSERT_THAT(removed, IsOk());
                    EXPECT_EQ(*removed, staged.erase(id) == 1);
                } else if (what < 95) {
                    ASSERT_THAT(editor->commit(), IsOk());
                    committed = staged;
                    ASSERT_NO_FATAL_FAILURE(expect_archive(path, committed));
                    if (rng() % 3 == 0) {  // a new session, which may reuse free blocks
                        // Assigning an error destroys the old editor before the next one is
                        // opened. In a single assignment, open() would run while the old editor
                        // still held the writer lock and would be refused.
                        editor = kestrune::unexpected(DatError::other("closed"));
                        editor = DatEditor::open(path);
                        ASSERT_THAT(editor, IsOk());
                    }
                } else {
                    // The session is dropped with whatever was staged since the last commit. The
                    // file must not change by a single byte, so staged goes back to committed
                    // before a new editor opens.
                    const auto before = read_all(path);
                    editor = kestrune::unexpected(DatError::other("dropped"));
                    EXPECT_EQ(read_all(path), before);
                    staged = committed;
                    editor = DatEditor::open(path);
                    ASSERT_THAT(editor, IsOk());
                }
                // file_count() follows the staged state, not the one on disk, so it must agree
                // after every step, including puts over an existing id and removes of an absent
                // one.
                ASSERT_EQ(editor->file_count(), staged.size());
            }
            // Nothing may be staged at this point, for example when the last step was a commit.
            // The commit must succeed in that case too.
            ASSERT_THAT(editor->commit(), IsOk());
            ASSERT_NO_FATAL_FAILURE(expect_archive(path, staged));
        }
    }
}

// Used slots of an archive, from its space report.
std::uint64_t used_blocks(const fs::path& path) { return check_archive_space(path)->used_blocks; }

// A replacement cannot write over the old chain or directory path before the new state is in
// place, so each session needs some extra room. The test shows that this room is given back and
// taken again instead of growing with the number of rounds.
TEST(DatEditor, AThousandReplacementsStayWithinTheBound) {
    TempDir dir;
    const fs::path path = dir / "a.dat";
    const std::uint32_t block = 1024;
    {
        auto editor = DatEditor::create(path, block);
        ASSERT_THAT(editor, IsOk());
        for (std::uint32_t id = 0; id < 200; ++id) ASSERT_THAT(editor->put(id, bytes_of("small file")), IsOk());
        ASSERT_THAT(editor->commit(), IsOk());
    }
    const std::vector<std::uint8_t> big(3 * (block - 4), 0x5A);  // k = 3 blocks
    // Counted while file 100 is still small, so the 3 blocks of its larger content are added by
    // hand.
    const std::uint64_t in_use = used_blocks(path) + 3;
    // One replacement rewrites the directory nodes from the root down to the entry, so the cost of
    // the path grows with the depth.
    const std::uint64_t depth = DatDatabase::open(path)->directory_shape().depth;
    const std::uint64_t node_blocks = 2;  // 1716 bytes in 1020-byte blocks
    // One session each: at most in use + k + d blocks past the first one.
    const std::uint64_t bound = 1024 + block * (in_use + 3 + depth * node_blocks);
    // Without reuse, each round would append at least the 3 blocks of the file, more than
    // 3,000,000 bytes over 1000 rounds, and the bound would be passed early on.
    for (int round = 0; round < 1000; ++round) {
        auto editor = DatEditor::open(path);
        ASSERT_THAT(editor, IsOk());
        std::vector<std::uint8_t> bytes = big;
        // The first byte carries the round, so the check at the end can tell the last replacement
        // from an older one: 999 % 256 is 231.
        bytes[0] = static_cast<std::uint8_t>(round);
        ASSERT_THAT(editor->put(100, bytes), IsOk());
        ASSERT_THAT(editor->commit(), IsOk());
        ASSERT_LE(fs::file_size(path), bound) << "round " << round;
    }
    auto space = check_archive_space(path);
    ASSERT_THAT(space, IsOk());
    EXPECT_TRUE(space->sound());
    EXPECT_EQ(space->leaked_blocks, 0u);
    EXPECT_EQ(DatDatabase::open(path)->get_file(100)->at(0), static_cast<std::uint8_t>(999 % 256));
}

// Thousands of chains in one commit go out as vectored writes of more pieces
// than one call takes; later sessions replace them all over the free list.
TEST(DatEditor, CommitsOfThousandsOfFilesWriteEveryByte) {
    TempDir dir;
    const fs::path path = dir / "many.dat";
    std::mt19937 rng(17);
    Model model;
    // The first session appends to a new archive. The two after it replace all 3000 files, the
    // third with the blocks freed by earlier sessions at hand.
    for (int session = 0; session < 3; ++session) {
        auto editor = session == 0 ? DatEditor::create(path, 64) : DatEditor::open(path);
        ASSERT_THAT(editor, IsOk());
        for (std::uint32_t id = 0; id < 3000; ++id) {
            // With blocks of 64 there are 60 data bytes each, so sizes from 0 to 199 need at most
            // four blocks. The size moves by 11 from session to session, modulo 200: file 1 has
            // 37, then 48, then 59 bytes, so old content left in place would not match.
            Stored f{random_bytes(rng, (id * 37 + static_cast<std::uint32_t>(session) * 11) % 200), {}};
            ASSERT_THAT(editor->put(id, f.bytes, f.options), IsOk());
            model[id] = std::move(f);
        }
        ASSERT_THAT(editor->commit(), IsOk());
        SCOPED_TRACE(session);
        expect_archive(path, model);
    }
}

// The lock must hold against an editor in the same process as well as one in another. The two are
// tested apart because some kinds of file lock, such as POSIX record locks, do not conflict within
// one process.
TEST(DatEditor, ASecondWriterIsRefusedInThisProcessAndAnother) {
    TempDir dir;
    const fs::path path = dir.write("a.dat", testing::small_archive());
    auto first = DatEditor::open(path);
    ASSERT_THAT(first, IsOk());
    auto second = DatEditor::open(path);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(*second.error().text(), "archive is being changed by another process");

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit(), which runs no destructors and no exit handlers. A normal
    // return would run the child's copies of the editor's and TempDir's destructors and then carry
    // on with the test run a second time.
    if (child == 0) {
        auto other = DatEditor::open(path);
        ::_exit(!other && *other.error().text() == "archive is being changed by another process" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // WEXITSTATUS means something only after a normal exit, so WIFEXITED is asked first; a child
    // killed by a signal fails here.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // Destroying the first editor releases the lock. The open() that follows also shows that the
    // refused attempts left no lock behind.
    first = kestrune::unexpected(DatError::other("closed"));
    EXPECT_THAT(DatEditor::open(path), IsOk());
}

// A reader that opened before the commits keeps reading its files, across any
// number of sessions: an open DatDatabase holds the reader lock itself, as a
// DatReaderLock does.
TEST(DatEditor, AReaderOpenedBeforeCommitsKeepsReadingItsFiles) {
    TempDir dir;
    const fs::path path = dir / "a.dat";
    Model original;
    {
        auto editor = DatEditor::create(path, 256);
        ASSERT_THAT(editor, IsOk());
        for (std::uint32_t id = 0; id < 100; ++id) {
            // The text is repeated 1 to 40 times. File 39 comes to 320 bytes and needs two blocks
            // of 252, so the reader has to follow links as well as read single blocks.
            Stored f{bytes_of(testing::repeat("file " + std::to_string(id) + " ", static_cast<int>(id % 40 + 1))), {}};
            ASSERT_THAT(editor->put(id, f.bytes), IsOk());
            original[id] = f;
        }
        ASSERT_THAT(editor->commit(), IsOk());
    }
    // Compares with the content from before the commits, not the current one. An ASSERT inside the
    // lambda leaves only the lambda, which is why the callers wrap it in ASSERT_NO_FATAL_FAILURE.
    auto check_reader = [&](const DatDatabase& reader) {
        for (const auto& [id, f] : original) {
            auto bytes = reader.get_file(id);
            ASSERT_THAT(bytes, IsOk());
            ASSERT_TRUE(*bytes == f.bytes) << id;
        }
    };
    auto rewrite_all = [&](DatEditor& editor, int round) {
        for (std::uint32_t id = 0; id < 100; ++id) {
            // Each round removes 20 ids and puts the other 80. The removed set shifts by one:
            // round 0 takes 0, 5, 10 and so on, round 1 takes 4, 9, 14, and the ids removed before
            // are put back.
            if ((id + round) % 5 == 0) {
                ASSERT_THAT(editor.remove(id), IsOk());
            } else {
                // 300 to 399 bytes need two blocks of 252, so every round writes 160 blocks of
                // file content. That even demand is what lets the file size be compared exactly
                // further down.
                ASSERT_THAT(editor.put(id, std::vector<std::uint8_t>(300 + id, static_cast<std::uint8_t>(round))),
                            IsOk());
            }
        }
        ASSERT_THAT(editor.commit(), IsOk());
    };

    auto reader = DatDatabase::open(path);
    ASSERT_THAT(reader, IsOk());
    {
        auto editor = DatEditor::open(path);
        ASSERT_THAT(editor, IsOk());
        // Three commits within one session. The scope then closes the editor, so the sessions
        // below can take the writer lock.
        for (int round = 0; round < 3; ++round) rewrite_all(*editor, round);
        ASSERT_NO_FATAL_FAILURE(check_reader(*reader));
    }
    const std::uintmax_t before = fs::file_size(path);
    // Separate sessions matter here: a new session is where blocks freed by an earlier one could
    // be handed out, and the open reader must prevent that.
    for (int round = 3; round < 6; ++round) {
        auto editor = DatEditor::open(path);
        ASSERT_THAT(editor, IsOk());
        rewrite_all(*editor, round);
    }
    ASSERT_NO_FATAL_FAILURE(check_reader(*reader));
    EXPECT_GT(fs::file_size(path), before);  // nothing was reused under the reader

    // A DatReaderLock alone holds reuse off as well.
    reader = kestrune::unexpected(DatError::other("closed"));
    auto lock = DatReaderLock::acquire(path);
    ASSERT_THAT(lock, IsOk());
    // Measured after the reader has closed, so any growth from here on is due to the lock alone.
    const std::uintmax_t reader_size = fs::file_size(path);
    {
        auto editor = DatEditor::open(path);
        ASSERT_THAT(editor, IsOk());
        rewrite_all(*editor, 6);
    }
    EXPECT_GT(fs::file_size(path), reader_size);

    // With no reader left, a later session reuses the blocks freed earlier.
    lock = kestrune::unexpected(DatError::other("released"));
    // Seven rounds have been written by now without reuse, so the free blocks amount to several
    // rounds' worth. Three more rounds must fit into them, and the file must keep exactly this
    // length.
    const std::uintmax_t locked_size = fs::file_size(path);
    for (int round = 7; round < 10; ++round) {
        auto editor = DatEditor::open(path);
        ASSERT_THAT(editor, IsOk());
        rewrite_all(*editor, round);
    }
    EXPECT_EQ(fs::file_size(path), locked_size);
    auto space = check_archive_space(path);
    ASSERT_THAT(space, IsOk());
    EXPECT_TRUE(space->sound());
}

// Opening for editing has to find damage that a reader might notice only when it reads the file
// concerned, and must report it with the same error.
TEST(DatEditor, ADamagedArchiveIsRefusedWithTheReadersErrorBeforeAnyWrite) {
    TempDir dir;
    // The entry shared by the cases. Its offset is 0 until a case fills it in, and its 3000 bytes
    // need three blocks of 1020.
    const auto entries = std::vector<DatFileEntry>{{0, 0x31000010u, 0, 3000, 0, 0}};
    ArchiveImage looping_file(1024);
    {
        const std::uint32_t a = looping_file.next_offset();
        // The first argument is the block's link. The first block points to the second and the
        // second back to the first, so the third block that 3000 bytes call for is one already
        // visited.
        looping_file.add_block(a + 1024, bytes_of("one"));
        looping_file.add_block(a, bytes_of("two"));  // back to the first
        std::vector<DatFileEntry> e = entries;
        e[0].offset = a;
        looping_file.header().root_offset = looping_file.add_chain(encode_node({}, e));
    }
    ArchiveImage looping_directory(1024);
    {
        // The node's own offset is taken before it is added, so that both its branches can point
        // back at it. A node with one entry has two branches.
        const std::uint32_t node = looping_directory.next_offset();
        const std::uint32_t branches[] = {node, node};
        looping_directory.add_chain(encode_node(branches, entries));
        looping_directory.header().root_offset = node;
    }
    ArchiveImage past_the_end(1024);
    {
        std::vector<DatFileEntry> e = entries;
        // 1 MiB lies far beyond the end of this archive, which has only a few blocks.
        e[0].offset = 0x100000;
        past_the_end.header().root_offset = past_the_end.add_chain(encode_node({}, e));
    }
    const std::vector<std::uint8_t> cases[] = {
        std::vector<std::uint8_t>(330, 0),  // ends inside the header
        looping_file.finish(),
        looping_directory.finish(),
        past_the_end.finish(),
    };
    int n = 0;
    for (const auto& bytes : cases) {
        SCOPED_TRACE(n);
        const fs::path path = dir.write("case" + std::to_string(n++) + ".dat", bytes);
        auto editor = DatEditor::open(path);
        ASSERT_FALSE(editor.has_value());
        auto db = DatDatabase::open(path);
        // The expected error is the reader's own: from open() if that already fails, otherwise
        // from reading the damaged file. No wording is fixed here, so editor and reader must agree
        // whatever the text is.
        const DatError expected = db ? db->get_file(0x31000010u).error() : db.error();
        EXPECT_EQ(editor.error(), expected);
        EXPECT_EQ(read_all(path), bytes);
    }
}

TEST(DatEditor, DroppingTheEditorLeavesTheFileByteIdentical) {
    TempDir dir;
    const fs::path path = dir.write("a.dat", testing::small_archive());
    {
        auto editor = DatEditor::open(path);
        ASSERT_THAT(editor, IsOk());
        // One real commit first, so the bytes compared later are those of an archive this editor
        // has already written to.
        ASSERT_THAT(editor->put(1, bytes_of("committed")), IsOk());
        ASSERT_THAT(editor->commit(), IsOk());
    }
    const auto before = read_all(path);
    {
        auto editor = DatEditor::open(path);
        ASSERT_THAT(editor, IsOk());
        for (std::uint32_t id = 0; id < 500; ++id) ASSERT_THAT(editor->put(id, std::vector<std::uint8_t>(id)), IsOk());
        ASSERT_THAT(editor->remove(0x31000010u), IsOk());
        // Makes sure there is something to lose; without staged changes the comparison below would
        // prove nothing.
        EXPECT_TRUE(editor->has_changes());
    }
    EXPECT_EQ(read_all(path), before);
}

// Every write and sync of a commit, failing in turn with EIO and ENOSPC:
// the archive is the old one or the new one, sound, and the next editor
// carries on from it.
TEST(DatEditor, AFailureAtAnyCallOfACommitLeavesTheOldOrTheNewArchive) {
    TempDir dir;
    const fs::path base = dir / "base.dat";
    Model old_model;
    {
        auto editor = DatEditor::create(base, 256);
        ASSERT_THAT(editor, IsOk());
        for (std::uint32_t id = 0; id < 150; ++id) {
            // Sizes run from 0 to 599, so the base archive holds empty files as well as chains of
            // up to three blocks.
            old_model[id] = {std::vector<std::uint8_t>(id * 7 % 600, static_cast<std::uint8_t>(id)), {}};
            ASSERT_THAT(editor->put(id, old_model[id].bytes), IsOk());
        }
        ASSERT_THAT(editor->commit(), IsOk());
        for (std::uint32_t id = 0; id < 150; id += 4) {  // free blocks for the next session
            ASSERT_THAT(editor->remove(id), IsOk());
            old_model.erase(id);
        }
        ASSERT_THAT(editor->commit(), IsOk());
    }
    Model new_model = old_model;
    // Runs once for each trial, always with the same ids and contents, so new_model ends up the
    // same each time. Puts come before removes: 22 is in both sequences, so it is put and then
    // removed. 12 is already gone from the base archive, and removing it must still succeed.
    auto change = [&](DatEditor& editor) {
        for (std::uint32_t id = 1; id < 150; id += 3) {
            // 901 to 1048 bytes take four or five blocks uncompressed. Even ids are compressed and
            // odd ids stored plain, so both forms pass through the failing commits.
            Stored f{std::vector<std::uint8_t>(900 + id, 0xC3), PutOptions{id % 2 == 0, 0, 5, 6}};
            EXPECT_THAT(editor.put(id, f.bytes, f.options), IsOk());
            new_model[id] = f;
        }
        for (std::uint32_t id = 2; id < 150; id += 10) {
            EXPECT_THAT(editor.remove(id), IsOk());
            new_model.erase(id);
        }
    };

    int calls = 0;
    {
        const fs::path path = dir / "count.dat";
        fs::copy_file(base, path);
        EditorOptions counting;
        // Counts the call and returns 0, which lets it go ahead. The trials below start from the
        // same base and make the same change, so this count covers each point at which their
        // commit can fail.
        counting.fault_injection = [&](EditorCall) { return ++calls, 0; };
        auto editor = DatEditor::open(path, counting);
        ASSERT_THAT(editor, IsOk());
        change(*editor);
        ASSERT_THAT(editor->commit(), IsOk());
        ASSERT_NO_FATAL_FAILURE(expect_archive(path, new_model));
    }
    ASSERT_GE(calls, 4);  // writes, a sync, the header, a sync

    for (const int error : {EIO, ENOSPC}) {
        for (int fail_at = 1; fail_at <= calls; ++fail_at) {
            SCOPED_TRACE(::testing::Message() << "errno " << error << " at call " << fail_at << " of " << calls);
            // The same name is used for each trial. copy_file() does not overwrite, so the last
            // trial's file has to go first.
            const fs::path path = dir / "run.dat";
            fs::remove(path);
            fs::copy_file(base, path);
            EditorOptions failing;
            int seen = 0;
            // Only the call numbered fail_at fails; the ones after it go through. The refusal of
            // the second commit must therefore come from the editor's own state and not from
            // another injected error.
            failing.fault_injection = [&](EditorCall) { return ++seen == fail_at ? error : 0; };
            {
                auto editor = DatEditor::open(path, failing);
                ASSERT_THAT(editor, IsOk());
                change(*editor);
                auto done = editor->commit();
                // Commit reports failure even when only the last sync failed, though the new
                // header may already be in the file by then. A failed commit therefore does not
                // tell the caller which of the two states is on disk.
                ASSERT_FALSE(done.has_value());
                ASSERT_NE(done.error().io_error(), nullptr);
                EXPECT_EQ(*editor->commit().error().text(), "the archive editor stopped after a failed commit");
            }
            // A new directory is written beside the old one, so the header's root offset tells
            // which state the file shows: the same as in the base means old, a different one means
            // new.
            const bool is_new =
                DatDatabase::open(path)->header().root_offset != DatDatabase::open(base)->header().root_offset;
            ASSERT_NO_FATAL_FAILURE(expect_archive(path, is_new ? new_model : old_model, true));
            // "The archive is as it was": its length too.
            if (!is_new) {
                EXPECT_EQ(fs::file_size(path), fs::file_size(base));
            }

            // The next session commits on top of whatever state it found.
            auto editor = DatEditor::open(path);
            ASSERT_THAT(editor, IsOk());
            // The commit below must also bring the accounting back in order: expect_archive() is
            // called without tail_allowed this time, so neither leaked blocks nor a wrong file
            // size may remain from the failure.
            Model expected = is_new ? new_model : old_model;
            ASSERT_THAT(editor->put(7777, bytes_of("after")), IsOk());
            expected[7777] = {bytes_of("after"), {}};
            ASSERT_THAT(editor->commit(), IsOk());
            ASSERT_NO_FATAL_FAILURE(expect_archive(path, expected));
        }
    }
}

// Archives the editor did not lay out: a directory out of order, and two
// entries sharing one chain. Both are rewritten once and stay readable.
TEST(DatEditor, OddArchivesAreRewrittenInTheFirstCommit) {
    TempDir dir;
    ArchiveImage unsorted(1024);
    std::vector<DatFileEntry> entries;
    Model model;
    // The entries go into the node in this order, so the directory reads 30, 10, 20.
    for (std::uint32_t id : {30u, 10u, 20u}) {
        const auto bytes = bytes_of("file " + std::to_string(id));
        entries.push_back({0, id, unsorted.add_chain(bytes), static_cast<std::uint32_t>(bytes.size()), 0, 0});
        model[id] = {bytes, {}};
    }
    unsorted.header().root_offset = unsorted.add_chain(encode_node({}, entries));

    ArchiveImage shared(1024);
    const auto same = bytes_of("shared bytes");
    const std::uint32_t chain = shared.add_chain(same);
    // Both entries name the same chain and its full 12 bytes, so no block of it may count as free
    // while either of them still needs it.
    const std::vector<DatFileEntry> sharing = {{0, 1, chain, 12, 0, 0}, {0, 2, chain, 12, 0, 0}};
    shared.header().root_offset = shared.add_chain(encode_node({}, sharing));

    struct Case {
        std::vector<std::uint8_t> bytes;
        Model model;
    };
    const Case cases[] = {{unsorted.finish(), model}, {shared.finish(), Model{{1, {same, {}}}, {2, {same, {}}}}}};
    for (const Case& c : cases) {
        const fs::path path = dir.write("odd.dat", c.bytes);
        Model expected = c.model;
        auto editor = DatEditor::open(path);
        ASSERT_THAT(editor, IsOk());
        // Id 15 belongs between 10 and 20 in the first archive, so placing it depends on the
        // entries having been put in order.
        ASSERT_THAT(editor->put(15, bytes_of("new")), IsOk());
        expected[15] = {bytes_of("new"), {}};
        ASSERT_THAT(editor->commit(), IsOk());
        // The old directory (or every old chain) is left behind.
        auto db = DatDatabase::open(path);
        ASSERT_THAT(db, IsOk());
        ASSERT_EQ(db->entries().size(), expected.size());
        for (const auto& [id, f] : expected) EXPECT_TRUE(*db->get_file(id) == f.bytes) << id;
        // Only soundness is asked for. Leaked blocks are not checked, because those left behind by
        // the rewrite are expected here.
        auto space = check_archive_space(path);
        ASSERT_THAT(space, IsOk());
        EXPECT_TRUE(space->sound()) << space->free_list_problem;
        fs::remove(path);
    }
}

TEST(DatEditor, CreateNeverReplacesAFileAndRefusesTinyBlocks) {
    TempDir dir;
    const fs::path path = dir.write("a.dat", bytes_of("precious"));
    auto editor = DatEditor::create(path, 1024);
    ASSERT_FALSE(editor.has_value());
    EXPECT_EQ(editor.error().kind(), DatError::Kind::PathError);
    EXPECT_EQ(read_all(path), bytes_of("precious"));
    // A block of 4 bytes would hold its link and no data at all. The refusal must come before the
    // file is made, as the next line checks.
    EXPECT_EQ(*DatEditor::create(dir / "b.dat", 4).error().text(), "block size must be larger than 4");
    EXPECT_FALSE(fs::exists(dir / "b.dat"));

    auto fresh = DatEditor::create(dir / "c.dat", 256);
    ASSERT_THAT(fresh, IsOk());
    // Two blocks of 256, both within the space set aside for the header, which reaches past the
    // first of them. A directory node of 1716 bytes would not fit, so a new archive has none until
    // its first commit with files.
    EXPECT_EQ(fs::file_size(dir / "c.dat"), 512u);
    ASSERT_NO_FATAL_FAILURE(expect_archive(dir / "c.dat", {}));
    EXPECT_EQ(DatDatabase::open(dir / "c.dat")->archive_kind(), DatArchiveKind::Other);
}

// A free list that cannot be trusted is left alone: nothing in use is
// handed out, and the commit writes a sound list of its own.
TEST(DatEditor, AMalformedFreeListIsTreatedAsEmpty) {
    TempDir dir;
    const auto good = testing::small_archive();
    auto db = DatDatabase::open_memory(std::vector<std::uint8_t>(good));
    // The offset of a file that must survive. A free list starting here would offer that file's
    // block to the next put.
    const std::uint32_t used = db->find(0x31000010u)->offset;
    struct Case {
        std::uint32_t head, tail, count;
    };
    const Case cases[] = {
        {used, used, 1},                // a block in use
        {0x7FFFF000u, 0x7FFFF000u, 1},  // outside the file
        {1025, 1025, 1},                // off the grid
        {0, 0, 3},                      // a count the links do not hold
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.head);
        std::vector<std::uint8_t> bytes = good;
        testing::patch_header(bytes, [&](DatHeader& h) {
            h.free_head = c.head;
            h.free_tail = c.tail;
            h.free_count = c.count;
        });
        const fs::path path = dir.write("a.dat", bytes);
        // Confirms that the patched header really is a bad free list, so the test cannot pass on
        // an archive that was sound all along.
        EXPECT_FALSE(check_archive_space(path)->free_list_problem.empty());
        auto editor = DatEditor::open(path);
        ASSERT_THAT(editor, IsOk());
        // The put needs new blocks, so an editor that believed the list would take them from it.
        // Reading "hello" back below shows that the block in use was not handed out.
        ASSERT_THAT(editor->put(0x31000012u, std::vector<std::uint8_t>(5000, 1)), IsOk());
        ASSERT_THAT(editor->commit(), IsOk());
        auto reread = DatDatabase::open(path);
        EXPECT_TRUE(*reread->get_file(0x31000010u) == bytes_of("hello"));
        EXPECT_TRUE(*reread->get_file(0x31000012u) == std::vector<std::uint8_t>(5000, 1));
        EXPECT_TRUE(check_archive_space(path)->sound());
    }
}

// One entry of an archive's only directory node, patched on disk: the node's
// first block holds its entries when blocks are 1024 bytes.
void patch_entry_offset(const fs::path& path, std::size_t slot, std::uint32_t offset) {
    std::vector<std::uint8_t> bytes = read_all(path);
    std::uint32_t root = 0;
    // patch_header() serves here only to decode the header; the lambda changes nothing.
    testing::patch_header(bytes, [&](const DatHeader& h) { root = h.root_offset; });
    // The node's block starts with its link, so the entry lies past kLinkSize. This plain addition
    // follows no links and is right only for a slot whose bytes lie entirely in the first block.
    std::uint8_t* const at = bytes.data() + root + format::kLinkSize + format::entry_slot_offset(slot);
    // Decoding, changing one field and encoding again keeps the entry's flags, id, size, timestamp
    // and version as they were.
    DatFileEntry e = format::decode_entry(at);
    e.offset = offset;
    format::encode_entry(e, at);
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Shapes another writer may leave: the change touches only what it must,
// every file reads back right, file_size never passes the file's end and
// the file grows by what the change writes, not by what the archive holds.
TEST(DatEditor, OddShapesChangeOnlyWhatTheyMust) {
    // build writes the archive and fills the model, change stages edits on both, and max_growth
    // limits what the commit may add to the file. Replacing an empty file with 3000 bytes costs
    // three blocks of 1020 for the content and two for the directory node, which fits in 8 * 1024.
    struct Shape {
        const char* name;
        std::function<void(const fs::path&, Model&)> build;
        std::function<void(DatEditor&, Model&)> change;
        std::uint64_t max_growth;
    };
    const std::vector<std::uint8_t> big(3000, 0x58);
    auto put = [](std::uint32_t id, std::vector<std::uint8_t> bytes) {
        // Captured by value, because the returned function runs after put() and its arguments are
        // gone.
        return [id, bytes](DatEditor& e, Model& m) {
            ASSERT_THAT(e.put(id, bytes), IsOk());
            m[id] = {bytes, {}};
        };
    };
    // create, put an empty file, point it at the file's end (or elsewhere).
    auto empty_at = [](std::function<std::uint32_t(std::uint64_t length, std::uint32_t hello)> where) {
        return [where](const fs::path& path, Model& m) {
            {
                auto e = DatEditor::create(path, 1024, std::nullopt, EditorOptions{false, {}, false});
                ASSERT_THAT(e, IsOk());
                // This id is the lower of the two, so it takes slot 0 of the sorted directory, the
                // slot patched below.
                ASSERT_THAT(e->put(0x06000001u, {}), IsOk());
                ASSERT_THAT(e->put(0x06000002u, bytes_of("hello")), IsOk());
                ASSERT_THAT(e->commit(), IsOk());
            }
            m[0x06000001u] = {{}, {}};
            m[0x06000002u] = {bytes_of("hello"), {}};
            const std::uint32_t hello = DatDatabase::open(path)->find(0x06000002u)->offset;
            patch_entry_offset(path, 0, where(fs::file_size(path), hello));
        };
    };
    auto sharers = [](std::size_t n, bool prefixes) {
        return [n, prefixes](const fs::path& path, Model& m) {
            // 40000 bytes fill 40 blocks of 1020. Giving 60 sharers a chain each would cost up to
            // 2400 blocks, so a limit of four shows that the shared chain stays where it is.
            ArchiveImage image(1024);
            std::vector<std::uint8_t> content(40000);
            for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i % 251);
            const std::uint32_t chain = image.add_chain(content);
            std::vector<DatFileEntry> entries;
            for (std::uint32_t k = 0; k < n; ++k) {
                // With prefixes, each entry is 600 bytes shorter than the one before: id 100 reads
                // all 40000 bytes, id 159 only 4600, which is five blocks.
                const std::uint32_t size = prefixes ? 40000 - k * 600 : 40000;
                entries.push_back({0, 100 + k, chain, size, 0, 0});
                m[100 + k] = {std::vector<std::uint8_t>(content.begin(), content.begin() + size), {}};
            }
            image.header().root_offset = image.add_chain(encode_node({}, entries));
            auto bytes = std::move(image).finish();
            std::ofstream(path, std::ios::binary | std::ios::trunc)
                .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        };
    };
    const Shape shapes[] = {
        // The slot it names is one the same commit appends: it must not be freed.
        {"size 0 at the end of the file",
         empty_at([](std::uint64_t length, std::uint32_t) { return static_cast<std::uint32_t>(length); }),
         put(0x06000001u, big), 8 * 1024},
        {"size 0 past the end",
         empty_at([](std::uint64_t length, std::uint32_t) { return static_cast<std::uint32_t>(length + 5 * 1024); }),
         put(0x06000001u, big), 8 * 1024},
        {"size 0 inside another file's block", empty_at([](std::uint64_t, std::uint32_t hello) { return hello; }),
         put(0x06000001u, big), 8 * 1024},
        {"size 0 off the grid", empty_at([](std::uint64_t, std::uint32_t hello) { return hello + 10; }),
         [](DatEditor& e, Model& m) {
             ASSERT_THAT(e.remove(0x06000001u), IsOk());
             m.erase(0x06000001u);
         },
         8 * 1024},
        {"60 entries share one chain", sharers(60, false), put(7, bytes_of("new")), 4 * 1024},
        {"60 entries share prefixes of one chain", sharers(60, true),
         [](DatEditor& e, Model& m) {
             // Leaves only id 159. Its five blocks are the front of the chain the removed entries
             // shared, so they must stay in use however many sharers go.
             for (std::uint32_t id = 100; id < 159; ++id) {
                 ASSERT_THAT(e.remove(id), IsOk());
                 m.erase(id);
             }
             ASSERT_THAT(e.put(7, bytes_of("new")), IsOk());
             m[7] = {bytes_of("new"), {}};
         },
         4 * 1024},
        {"length off the grid",
         [](const fs::path& path, Model& m) {
             std::vector<std::uint8_t> bytes = testing::small_archive();
             // 100 bytes past the last whole block, with the header's file_size raised to match.
             // New blocks must still be placed so that the recorded size does not pass the real
             // end of the file.
             bytes.resize(bytes.size() + 100, 0);
             testing::patch_header(bytes,
                                   [&](DatHeader& h) { h.file_size = static_cast<std::uint32_t>(bytes.size()); });
             std::ofstream(path, std::ios::binary)
                 .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
             // Only the file that survives is entered in the model; 0x31000011 is removed by the
             // change.
             m[0x31000010u] = {bytes_of("hello"), {}};
         },
         [](DatEditor& e, Model&) { ASSERT_THAT(e.remove(0x31000011u), IsOk()); }, 4 * 1024},
    };
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        TempDir dir;
        const fs::path path = dir / "a.dat";
        Model model;
        ASSERT_NO_FATAL_FAILURE(shape.build(path, model));
        // The shapes are the reader's: every file reads as the model says.
        for (const auto& [id, f] : model) ASSERT_TRUE(*DatDatabase::open(path)->get_file(id) == f.bytes) << id;
        if (std::string(shape.name) == "length off the grid") model.erase(0x31000011u);
        const std::uint64_t before = fs::file_size(path);
        // The first pass makes the shape's own change and checks the growth. The second adds one
        // more file in a new session, so it works on the result of the first.
        for (const bool cache : {false, true}) {
            auto editor = DatEditor::open(path, EditorOptions{false, {}, cache});
            ASSERT_THAT(editor, IsOk());
            if (!cache) {
                ASSERT_NO_FATAL_FAILURE(shape.change(*editor, model));
                ASSERT_THAT(editor->commit(), IsOk());
                EXPECT_LE(fs::file_size(path), before + shape.max_growth);
            } else {
                // A second session on top, through the used-block cache.
                ASSERT_THAT(editor->put(0x0A000000u, big), IsOk());
                model[0x0A000000u] = {big, {}};
                ASSERT_THAT(editor->commit(), IsOk());
            }
            auto db = DatDatabase::open(path);
            ASSERT_THAT(db, IsOk());
            // A header that claims more than the file holds would send the next session past the
            // end.
            EXPECT_LE(db->header().file_size, fs::file_size(path));
            ASSERT_EQ(db->entries().size(), model.size());
            for (const auto& [id, f] : model) EXPECT_TRUE(*db->get_file(id) == f.bytes) << id;
            // Leaked blocks are not checked, as odd shapes may leave some behind; what counts is
            // that no block in use is also on the free list.
            auto space = check_archive_space(path);
            ASSERT_THAT(space, IsOk());
            EXPECT_TRUE(space->sound()) << space->free_list_problem;
        }
    }
}

// Block sizes the editor refuses before writing anything; the largest it
// takes costs a few blocks for a small change, not the header's claim.
TEST(DatEditor, BlockSizesAboveTheLimitAreRefusedBeforeAnyWrite) {
    TempDir dir;
    for (const std::uint32_t claimed : {kMaxBlockSize + 1, std::uint32_t{1} << 30, 0xFFFFFFFFu}) {
        SCOPED_TRACE(claimed);
        // The file is only 4096 bytes long and the block size exists only as a claim in its
        // header. The refusal has to come from that number, before anything is allocated or
        // written in units of it.
        std::vector<std::uint8_t> bytes(4096, 0);
        const auto header = encode_header(default_header(claimed));
        std::copy(header.begin(), header.end(), bytes.begin() + DatHeader::kOffset);
        const fs::path path = dir.write("claims.dat", bytes);
        auto editor = DatEditor::open(path);
        ASSERT_FALSE(editor.has_value());
        EXPECT_EQ(*editor.error().text(),
                  "block size " + std::to_string(claimed) + " is larger than the editor allows (1048576 bytes)");
        EXPECT_EQ(read_all(path), bytes);
        EXPECT_FALSE(DatEditor::create(dir / "new.dat", claimed).has_value());
        EXPECT_FALSE(fs::exists(dir / "new.dat"));
    }
    auto largest = DatEditor::create(dir / "largest.dat", kMaxBlockSize);
    ASSERT_THAT(largest, IsOk());
    ASSERT_THAT(largest->put(1, bytes_of("abc")), IsOk());
    ASSERT_THAT(largest->commit(), IsOk());
    // Three blocks of 1 MiB are enough: one at the front for the header, one for the file and one
    // for the directory node, whose 1716 bytes fit in a single block.
    EXPECT_LE(fs::file_size(dir / "largest.dat"), 3u * kMaxBlockSize);
}

// The used-block cache is a shortcut, never a source of truth: one that is
// stale, cut short, damaged or another archive's is ignored, and editing
// goes on exactly as without it.
// Opening for editing takes the directory from the walk that opened the
// archive: each node is read once, with the used-block cache and without,
// in an archive as a writer lays it out and in one of odd shapes.
TEST(DatEditor, OpeningReadsEachDirectoryNodeOnce) {
    TempDir dir;
    const char* was = std::getenv("XDG_CACHE_HOME");
    // The value is copied because setenv() may invalidate the pointer getenv() returned. After
    // this, was only tells whether the variable had been set at all.
    const std::string previous = was != nullptr ? was : "";
    // Points the cache into the temporary directory, so the test starts without one and leaves the
    // user's own cache alone.
    ASSERT_EQ(::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1), 0);
    std::vector<WriterFile> files;
    for (std::uint32_t id = 0; id < 2000; ++id) {
        files.push_back({id, std::vector<std::uint8_t>(id % 300, static_cast<std::uint8_t>(id)), false, 0, 0, 0});
    }
    WriterOptions opt;
    opt.block_size = 1024;
    opt.header = default_header(1024);
    Model odd;
    const std::pair<const char*, std::vector<std::uint8_t>> archives[] = {
        {"written", *build_archive(files, opt)},
        {"odd shapes", hostile_start(odd)},
    };
    for (const auto& [name, bytes] : archives) {
        SCOPED_TRACE(name);
        const fs::path path = dir.write(std::string(name) + ".dat", bytes);
        // Counted through the reader, before the counter is sampled below, so these reads are not
        // charged to the editor.
        const std::uint64_t nodes = DatDatabase::open(path)->directory_shape().nodes;
        ASSERT_GT(nodes, 0u);
        // Without the cache, then writing it, then from it.
        for (const bool cache : {false, true, true}) {
            // node_reads() is a running count, so only the difference across open() says anything.
            // Reading the directory once for the reader's view and again for the block map would
            // give twice nodes.
            const std::uint64_t before = detail::node_reads();
            auto editor = DatEditor::open(path, EditorOptions{false, {}, cache});
            ASSERT_THAT(editor, IsOk());
            EXPECT_EQ(detail::node_reads() - before, nodes);
        }
    }
    if (was != nullptr)
        ::setenv("XDG_CACHE_HOME", previous.c_str(), 1);
    else
        ::unsetenv("XDG_CACHE_HOME");
}

TEST(DatEditor, AUsedBlockCacheThatDoesNotMatchIsIgnored) {
    TempDir dir;
    const fs::path cache_home = dir / "cache";
    const char* was = std::getenv("XDG_CACHE_HOME");
    const std::string previous = was != nullptr ? was : "";
    ASSERT_EQ(::setenv("XDG_CACHE_HOME", cache_home.c_str(), 1), 0);
    const fs::path path = dir / "a.dat";
    Model model;
    {
        auto editor = DatEditor::create(path, 256);
        ASSERT_THAT(editor, IsOk());
        for (std::uint32_t id = 0; id < 200; ++id) {
            model[id] = {std::vector<std::uint8_t>(id * 5 % 700, static_cast<std::uint8_t>(id)), {}};
            ASSERT_THAT(editor->put(id, model[id].bytes), IsOk());
        }
        ASSERT_THAT(editor->commit(), IsOk());
        // A second commit that frees blocks, so a cache has both used and free space to be right
        // or wrong about.
        for (std::uint32_t id = 0; id < 200; id += 3) {
            ASSERT_THAT(editor->remove(id), IsOk());
            model.erase(id);
        }
        ASSERT_THAT(editor->commit(), IsOk());
    }
    std::vector<fs::path> caches;
    for (const auto& e : fs::directory_iterator(cache_home / "kestrune")) caches.push_back(e.path());
    // One archive must give one cache file even after two commits. The cases below damage that
    // file.
    ASSERT_EQ(caches.size(), 1u);
    const fs::path cache = caches[0];
    auto write = [](const fs::path& p, const std::vector<std::uint8_t>& bytes) {
        std::ofstream(p, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    };
    struct Case {
        const char* name;
        std::function<std::vector<std::uint8_t>(std::vector<std::uint8_t>)> damage;
    };
    // The first case is the control. The bit flip hits the 20th byte from the end and leaves the
    // length as it was, so checking the size alone would not catch it.
    const Case cases[] = {
        {"valid", [](auto b) { return b; }},
        {"cut short", [](auto b) { return std::vector<std::uint8_t>(b.begin(), b.begin() + b.size() / 2); }},
        {"a bit flipped in the runs", [](auto b) { return b[b.size() - 20] ^= 0x10, b; }},
        {"empty", [](auto) { return std::vector<std::uint8_t>{}; }},
    };
    std::uint32_t next_id = 1000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case damages the cache as the session before it left it, and the archive and model
        // carry on from case to case.
        write(cache, c.damage(read_all(cache)));
        auto editor = DatEditor::open(path);
        ASSERT_THAT(editor, IsOk());
        for (std::uint32_t id = 1; id < 200; id += 7) {
            // Multiples of 3 were removed above and are skipped, so this loop only replaces files.
            // The 600 bytes are filled from next_id, 232 in the first case and 233 in the second,
            // so content from an earlier case would be noticed.
            if (!model.contains(id)) continue;
            model[id] = {std::vector<std::uint8_t>(600, static_cast<std::uint8_t>(next_id)), {}};
            ASSERT_THAT(editor->put(id, model[id].bytes), IsOk());
        }
        model[next_id] = {bytes_of("new"), {}};
        // next_id advances only here, after the model has used it as the key.
        ASSERT_THAT(editor->put(next_id++, bytes_of("new")), IsOk());
        ASSERT_THAT(editor->commit(), IsOk());
        ASSERT_NO_FATAL_FAILURE(expect_archive(path, model));
    }
    // A cache of an older state of this very archive, restored after a
    // commit that did not update it.
    const std::vector<std::uint8_t> old_cache = read_all(cache);
    {
        // With the cache switched off, this commit moves the archive on while the cache file keeps
        // describing the state before it.
        auto editor = DatEditor::open(path, EditorOptions{false, {}, false});
        ASSERT_THAT(editor, IsOk());
        ASSERT_THAT(editor->remove(1), IsOk());
        model.erase(1);
        ASSERT_THAT(editor->commit(), IsOk());
    }
    write(cache, old_cache);
    {
        auto editor = DatEditor::open(path);
        ASSERT_THAT(editor, IsOk());
        // 900 bytes need four blocks of 252. Picking them by the old cache could land on blocks
        // the last commit has taken into use since, which expect_archive() would report as used
        // twice or as wrong content.
        ASSERT_THAT(editor->put(2, std::vector<std::uint8_t>(900, 9)), IsOk());
        model[2] = {std::vector<std::uint8_t>(900, 9), {}};
        ASSERT_THAT(editor->commit(), IsOk());
    }
    ASSERT_NO_FATAL_FAILURE(expect_archive(path, model));
    // A variable that was not set before is removed instead of being left empty, so later tests
    // see the environment they would have had.
    if (was != nullptr)
        ::setenv("XDG_CACHE_HOME", previous.c_str(), 1);
    else
        ::unsetenv("XDG_CACHE_HOME");
}

}  // namespace
}  // namespace kestrune_dat
