// Archives written by the writer read back equal.
#include "archive_fixture.hpp"

#include <test_support/expected.hpp>

#include <kestrune_dat/lrs.hpp>

#include <random>

namespace kestrune_dat {
namespace {

using test_support::IsOk;
using testing::TempDir;

// About one byte in ten is drawn from the full range 0 to 255; the others are 'a' to 'd', since
// pick(rng) % 4 gives 0 to 3.
std::vector<std::uint8_t> random_content(std::mt19937& rng, std::size_t size) {
    // Mostly a small alphabet, so that compression finds matches, with noise.
    std::vector<std::uint8_t> out(size);
    std::uniform_int_distribution<int> pick(0, 9);
    std::uniform_int_distribution<int> byte(0, 255);
    for (auto& b : out) b = static_cast<std::uint8_t>(pick(rng) == 0 ? byte(rng) : 'a' + pick(rng) % 4);
    return out;
}

TEST(RoundTrip, ThousandsOfFilesOfEveryShape) {
    struct Case {
        std::uint32_t block_size;
        std::uint32_t fan_out;
    } cases[] = {{1024, 61}, {256, 3}, {64, 1}};
    // The seed is fixed, so a failure comes back on the next run; the generator carries on through
    // the cases, so each gets other content.
    std::mt19937 rng(12345);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.block_size);
        // The content bytes one block holds, as the sizes below count them: 1020, 252 and 60 for
        // the three cases. Random sizes thus run up to five full blocks.
        const std::size_t cap = c.block_size - 4;
        std::vector<WriterFile> files;
        std::uniform_int_distribution<std::size_t> size(0, 5 * cap);
        for (std::uint32_t k = 0; k < 1000; ++k) {
            WriterFile f;
            // The ids are distinct and rise with k: the largest offset, 999 * 7919 = 7911081,
            // stays below 0x1000000, so the top byte remains 0x31.
            f.id = 0x31000000u + k * 7919u;
            // Fixed sizes first: empty, one byte, exactly one block, just over, exactly two.
            const std::size_t fixed[] = {0, 1, cap, cap + 1, 2 * cap};
            const std::size_t n = k < 10 ? fixed[k % 5] : size(rng);
            f.bytes = random_content(rng, n);
            // Files 5 to 9 repeat the five fixed sizes, all compressed; among files 0 to 4 only 1
            // and 4 are, by the k % 3 rule.
            f.compress = (k % 3) == 1 || (k >= 5 && k < 10);
            // Timestamp and version differ within each file, so a reader that swaps the two fields
            // is caught.
            f.timestamp = k;
            f.version = k + 1;
            files.push_back(std::move(f));
        }
        WriterOptions opt;
        opt.block_size = c.block_size;
        opt.fan_out = c.fan_out;
        auto image = build_archive(files, opt);
        ASSERT_THAT(image, IsOk());

        // Declared before db, so the directory is destroyed after it.
        TempDir dir;
        auto db = testing::open_bytes(dir, *image);
        ASSERT_THAT(db, IsOk());
        EXPECT_EQ(db->entries().size(), files.size());
        EXPECT_EQ(db->header().block_size, c.block_size);
        for (const WriterFile& f : files) {
            const DatFileEntry* e = db->find(f.id);
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->is_compressed(), f.compress);
            EXPECT_EQ(e->timestamp, f.timestamp);
            EXPECT_EQ(e->version, f.version);
            auto got = db->get_file(f.id);
            ASSERT_THAT(got, IsOk());
            ASSERT_EQ(*got, f.bytes) << "file " << f.id;
        }
    }
}

TEST(RoundTrip, CompressorOutputExpandsExactly) {
    std::mt19937 rng(7);
    std::vector<std::vector<std::uint8_t>> inputs = {
        {},
        {'x'},
        {'a', 'a'},
        std::vector<std::uint8_t>(100000, 'z'),
    };
    // Long repeats further back than the window, and incompressible noise.
    std::vector<std::uint8_t> far = random_content(rng, 5000);
    far.insert(far.end(), far.begin(), far.begin() + 3000);
    inputs.push_back(far);
    std::vector<std::uint8_t> noise(3000);
    for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
    inputs.push_back(noise);
    for (int k = 0; k < 60; ++k) inputs.push_back(random_content(rng, rng() % 20000));
    for (const auto& in : inputs) {
        const auto packed = compress_lrs(in);
        ASSERT_EQ(decompress_lrs(packed), in) << "size " << in.size();
    }
    // Runs pack into full-length back-references.
    EXPECT_LT(compress_lrs(std::vector<std::uint8_t>(100000, 'z')).size(), 100000u / 7);
}

}  // namespace
}  // namespace kestrune_dat
