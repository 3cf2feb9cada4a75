// Opening an archive: the header, its truncation points, the archive kind.
#include "archive_fixture.hpp"

#include <test_support/expected.hpp>

#include <sys/stat.h>

#include <fstream>
#include <thread>

namespace kestrune_dat {
namespace {

using test_support::HasError;
using test_support::IsOk;
using testing::TempDir;

// The fields get the distinct values 100, 101, 102 and so on, so two fields read in the wrong
// order would show up when the headers are compared. The magic becomes 100, which also shows that
// opening doesn't depend on it.
TEST(DatDatabase, ReadsEveryHeaderFieldAsStored) {
    ArchiveImage image(1024);
    DatHeader& h = image.header();
    std::uint32_t v = 100;
    // block_size and root_offset are left out on purpose: the image is built with blocks of 1024,
    // and a root_offset other than 0 would send opening off to read a directory node.
    for (std::uint32_t* f :
         {&h.magic, &h.file_size, &h.dataset, &h.subset, &h.free_head, &h.free_tail, &h.free_count, &h.new_lru,
          &h.old_lru, &h.use_lru, &h.master_map_id, &h.engine_version, &h.game_version, &h.version_minor}) {
        *f = v++;
    }
    // Raw bytes, not trimmed at the zero.
    h.version_string = {'v', '1', 0, 'x', 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
    TempDir dir;
    auto db = testing::open_bytes(dir, image.finish());
    ASSERT_THAT(db, IsOk());
    EXPECT_EQ(db->header(), h);
    EXPECT_TRUE(db->entries().empty());
    // An archive without a directory still answers lookups: the identifier is reported as not
    // found, and the error carries it.
    EXPECT_THAT(db->get_file(0x31000010), HasError(DatError::not_found(0x31000010)));
}

// The lengths sit on both sides of field boundaries. With 323 bytes the last byte of magic is
// missing; with 324 magic is complete and block_size is the first field to fail. In the same way
// version_string covers bytes 380 to 395 and version_minor 396 to 399. Length 0 is also charged to
// magic, so the bytes ahead of it have no field name of their own.
TEST(DatDatabase, TruncatedHeaderNamesTheFieldItEndsIn) {
    const auto full = ArchiveImage(1024).finish();
    const struct {
        std::size_t length;
        const char* field;
        const char* cause;
    } cases[] = {
        {0, "magic", "failed to fill whole buffer"},           {323, "magic", "failed to fill whole buffer"},
        {324, "block_size", "failed to fill whole buffer"},    {355, "root_offset", "failed to fill whole buffer"},
        {379, "game_version", "failed to fill whole buffer"},  {380, "version_string", "not enough bytes in reader"},
        {395, "version_string", "not enough bytes in reader"}, {396, "version_minor", "failed to fill whole buffer"},
        {399, "version_minor", "failed to fill whole buffer"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        auto db = testing::open_bytes(dir, std::span(full).first(c.length));
        ASSERT_FALSE(db);
        // The kind is asserted first because bin_read_error() is dereferenced on the next line.
        ASSERT_EQ(db.error().kind(), DatError::Kind::BinRead);
        const binread::Error& e = *db.error().bin_read_error();
        // One frame means that only the field adds context to the cause; the assertion also guards
        // the index below.
        ASSERT_EQ(e.frames().size(), 1u);
        EXPECT_EQ(e.frames()[0].message, std::string("While parsing field '") + c.field + "' in DatHeader");
        EXPECT_EQ(e.root_display(), c.cause);
    }
    // 400 bytes hold the whole header; root_offset 0 means an empty directory.
    auto db = testing::open_bytes(dir, std::span(full).first(400));
    ASSERT_THAT(db, IsOk());
    EXPECT_TRUE(db->entries().empty());
}

// The magic decides first: with a wrong one, even a matching pair such as 1024 and 1 is
// Unrecognised. With the right magic, 1024 goes with dataset 1 and 256 with dataset 2, and the
// other pairs tested are Other. The last row is the right magic with its two bytes swapped.
TEST(DatDatabase, ArchiveKindFromThreeHeaderValues) {
    const struct {
        std::uint32_t magic, block_size, dataset;
        DatArchiveKind kind;
    } cases[] = {
        {0x5442, 1024, 1, DatArchiveKind::Portal},       {0x5442, 256, 2, DatArchiveKind::Cell},
        {0x5442, 1024, 2, DatArchiveKind::Other},        {0x5442, 256, 1, DatArchiveKind::Other},
        {0x5442, 512, 1, DatArchiveKind::Other},         {0x5442, 512, 2, DatArchiveKind::Other},
        {0, 1024, 1, DatArchiveKind::Unrecognised},      {0, 256, 2, DatArchiveKind::Unrecognised},
        {0x4254, 1024, 1, DatArchiveKind::Unrecognised},
    };
    for (const auto& c : cases) {
        DatHeader h;
        h.magic = c.magic;
        h.block_size = c.block_size;
        h.dataset = c.dataset;
        h.subset = 99;  // takes no part
        EXPECT_EQ(archive_kind(h), c.kind) << c.magic << " " << c.block_size << " " << c.dataset;
    }
    TempDir dir;
    // The table fills in headers by hand; here the three values have to come through a real open.
    auto portal = testing::open_bytes(dir, testing::small_archive(1024));
    ASSERT_TRUE(portal);
    EXPECT_EQ(portal->archive_kind(), DatArchiveKind::Portal);
}

TEST(DatDatabase, OpeningFailsOnPathsThatAreNoArchive) {
    TempDir dir;
    const auto missing = dir.path() / "missing.dat";
    auto db = DatDatabase::open(missing);
    ASSERT_FALSE(db);
    // The whole error is compared, so both the path and the system's error code must be kept.
    EXPECT_EQ(db.error(), DatError::path_error(missing, binread::IoError::from_os(ENOENT)));
    EXPECT_EQ(db.error().display(),
              "Failed to open file at " + missing.string() + ": No such file or directory (os error 2)");

    // A directory opens, but its first header read fails.
    auto d = DatDatabase::new_(dir.path());
    ASSERT_FALSE(d);
    ASSERT_EQ(d.error().kind(), DatError::Kind::BinRead);
    EXPECT_EQ(d.error().bin_read_error()->root_display(), "Is a directory (os error 21)");
    EXPECT_EQ(d.error().bin_read_error()->frames()[0].message, "While parsing field 'magic' in DatHeader");

    // A FIFO without a writer must not hang opening.
    const auto fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto f = DatDatabase::open(fifo);
    ASSERT_FALSE(f);
    // ESPIPE is what seeking on a pipe gives, so this failure is a plain I/O error with neither a
    // path nor a header field attached.
    EXPECT_EQ(f.error(), DatError(binread::IoError::from_os(ESPIPE)));
}

// Opening leaves judging the magic to archive_kind and check_archive_signature; the directory and
// the files stay readable.
TEST(DatDatabase, WrongMagicStillOpensAndServesFiles) {
    WriterOptions opt;
    opt.header.magic = 0xDEADBEEF;
    const std::vector<WriterFile> files = {{7, testing::bytes_of("seven"), false, 0, 0, 0}};
    TempDir dir;
    auto db = testing::open_bytes(dir, *build_archive(files, opt));
    ASSERT_THAT(db, IsOk());
    EXPECT_EQ(db->archive_kind(), DatArchiveKind::Unrecognised);
    EXPECT_EQ(*db->get_file(7), testing::bytes_of("seven"));
}

// What a caller that refuses non-archives early is told, before any directory is read.
TEST(DatDatabase, SignatureCheckSaysWhyAFileIsNotAnArchive) {
    TempDir dir;
    const auto fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Long enough for a 400-byte header, so the length check passes and the magic is what gets
    // refused.
    std::vector<std::uint8_t> zeros(4096, 0);
    WriterOptions foreign;
    foreign.header.magic = 0xDEADBEEF;
    // The 399-byte row is one byte short and also has a wrong magic, which pins the order of the
    // checks: length is reported before magic.
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;  // written to dir/name unless empty and the name exists
        const char* reason;               // nullptr: an archive
    } cases[] = {
        {"empty.dat", {}, "too short for a header (0 bytes)"},
        {"short.dat", std::vector<std::uint8_t>(399, 0x42), "too short for a header (399 bytes)"},
        {"zeros.dat", zeros, "header magic 0x00000000, expected 0x00005442"},
        {"foreign.dat", *build_archive({}, foreign), "header magic 0xDEADBEEF, expected 0x00005442"},
        {"archive.dat", testing::small_archive(), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir.path() / c.name;
        // The stream is a temporary, destroyed at the end of this statement. That flushes and
        // closes the file before the check below reads it.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(c.bytes.data()), static_cast<std::streamsize>(c.bytes.size()));
        auto checked = check_archive_signature(path);
        // An accepted archive has no message to compare, and a null reason must not reach the
        // string concatenation below.
        if (c.reason == nullptr) {
            EXPECT_THAT(checked, IsOk());
            continue;
        }
        EXPECT_THAT(checked, HasError(DatError::invalid_magic(path.string() + " is not an archive: " + c.reason)));
        // The same bytes checked in memory must give the same reason, without the path in front.
        EXPECT_EQ(archive_signature_problem(c.bytes, c.bytes.size()), c.reason);
    }
    EXPECT_THAT(check_archive_signature(dir.path()),
                HasError(DatError::invalid_magic(dir.path().string() + " is not an archive: a directory")));
    // A pipe is refused without being opened, so nothing waits for a writer.
    EXPECT_THAT(check_archive_signature(fifo),
                HasError(DatError::invalid_magic(fifo.string() + " is not an archive: not a regular file")));
    // A path that doesn't exist keeps its own error kind, so a caller can tell it from a file that
    // is there but is no archive.
    EXPECT_EQ(check_archive_signature(dir.path() / "missing").error().kind(), DatError::Kind::PathError);
}

TEST(DatDatabase, MovedArchiveKeepsServingAndThreadsShareIt) {
    TempDir dir;
    auto opened = testing::open_bytes(dir, testing::small_archive());
    ASSERT_TRUE(opened);
    // Two moves in a row: what the first open set up must survive both, and only the last object
    // is used from here on.
    DatDatabase db = std::move(*opened);
    DatDatabase moved = std::move(db);
    std::vector<std::thread> threads;
    // Each thread writes only its own element, so the counters need no lock.
    std::vector<int> good(4, 0);
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while the threads run; the rest is
        // captured by reference and outlives them through the joins below.
        threads.emplace_back([&, t] {
            for (int k = 0; k < 200; ++k) {
                auto a = moved.get_file(0x31000010);
                auto b = moved.get_file(0x31000011);
                // Both results are tested before either is dereferenced, and the whole condition
                // adds 0 or 1.
                good[t] += a && b && *a == testing::bytes_of("hello") &&
                           *b == testing::bytes_of("compressed compressed compressed");
            }
        });
    }
    // The counters may be read only after every thread has been joined.
    for (auto& th : threads) th.join();
    for (int g : good) EXPECT_EQ(g, 200);
}

}  // namespace
}  // namespace kestrune_dat
