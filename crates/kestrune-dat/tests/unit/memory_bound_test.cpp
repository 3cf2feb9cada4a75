// Archives of a few KiB whose sizes, declared lengths, packed lengths and
// chains claim gigabytes: each opens and serves every file or fails with a
// clear error, in a child process whose address space may grow by at most
// 64 MiB, so that a regression fails here instead of exhausting the machine.
#include "archive_fixture.hpp"

#include <kestrune_dat/database.hpp>
#include <kestrune_dat/editor.hpp>
#include <kestrune_dat/language_string.hpp>
#include <kestrune_dat/writer.hpp>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <new>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KESTRUNE_SHADOW_MEMORY 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define KESTRUNE_SHADOW_MEMORY 1
#endif
#endif

namespace kestrune_dat::testing {
namespace {

constexpr std::uint64_t kBudget = 64ull << 20;

#ifndef KESTRUNE_SHADOW_MEMORY
constexpr rlim_t kCpuSeconds = 2;

std::uint64_t address_space_now() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
    }
    return 0;
}
#endif

// Runs body in a forked child limited to its current address space plus
// budget and to kCpuSeconds of processor time (SIGXCPU past that). body
// returns "" on success or what went wrong.
::testing::AssertionResult within_budget(const std::function<std::string()>& body, std::uint64_t budget = kBudget) {
#ifdef KESTRUNE_SHADOW_MEMORY
    (void)body;
    (void)budget;
    return ::testing::AssertionFailure() << "not measurable under a sanitizer";
#else
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return ::testing::AssertionFailure() << "pipe failed";
    const pid_t pid = ::fork();
    if (pid < 0) return ::testing::AssertionFailure() << "fork failed";
    if (pid == 0) {
        ::close(pipe_fds[0]);
        std::string report;
        const std::uint64_t now = address_space_now();
        const rlimit limit{now + budget, now + budget};
        const rlimit cpu{kCpuSeconds, kCpuSeconds + 1};
        if (now == 0 || ::setrlimit(RLIMIT_AS, &limit) != 0 || ::setrlimit(RLIMIT_CPU, &cpu) != 0) {
            report = "could not limit the address space";
        } else {
            try {
                report = body();
            } catch (const std::bad_alloc&) {
                report = "an allocation went beyond " + std::to_string(budget >> 20) + " MiB of address space";
            } catch (...) {
                report = "an exception escaped";
            }
        }
        if (!report.empty()) (void)!::write(pipe_fds[1], report.data(), report.size());
        ::_exit(report.empty() ? 0 : 1);
    }
    ::close(pipe_fds[1]);
    std::string report;
    char buf[512];
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return ::testing::AssertionSuccess();
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU)
        return ::testing::AssertionFailure() << "took more than " << kCpuSeconds << " s of processor time";
    if (WIFSIGNALED(status)) return ::testing::AssertionFailure() << "child died of signal " << WTERMSIG(status);
    return ::testing::AssertionFailure() << report;
#endif
}

void put_le32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
}

// One leaf directory holding the given entries, in an image of block_size.
std::uint32_t add_leaf(ArchiveImage& img, const std::vector<DatFileEntry>& entries) {
    const std::uint32_t root = img.add_chain(encode_node({}, entries));
    img.header().root_offset = root;
    return root;
}

// What serving an archive must do: open, then for every entry either the
// bytes (never more than what the stored bytes can expand to) or an error
// with a text. Language strings are parsed too. "" when all holds.
std::string serve_everything(const std::filesystem::path& path, std::uint64_t archive_size) {
    auto db = DatDatabase::open(path);
    if (!db) return db.error().display().empty() ? "open failed without a text" : "";
    for (const auto& [id, entry] : db->entries()) {
        auto bytes = db->get_file(id);
        if (!bytes) {
            if (bytes.error().display().empty() || bytes.error().diagnostic().empty()) return "an error without a text";
            continue;
        }
        if (bytes->size() > archive_size * 9 + 17) return "a file larger than its archive can expand to";
        if ((id >> 24) == 0x31) {
            binread::SliceReader reader(*bytes);
            auto record = binread::read_le<LanguageString>(reader);
            if (!record && record.error().display().empty()) return "a record error without a text";
        }
    }
    return "";
}

struct HostileArchive {
    const char* name;
    std::vector<std::uint8_t> bytes;
};

std::vector<HostileArchive> hostile_archives() {
    std::vector<HostileArchive> out;

    {  // Entries whose stored sizes claim 4 GiB, plain and compressed.
        ArchiveImage img(1024);
        const std::uint32_t data = img.add_chain(bytes_of("tiny"));
        add_leaf(img, {{0, 0x31000001, data, 0xFFFFFFFFu, 0, 0},
                       {1, 0x31000002, data, 0xFFFFFFF0u, 0, 0},
                       {0, 0x06000003, 0xFFFFFF00u, 0x80000000u, 0, 0}});
        out.push_back({"stored sizes of gigabytes", img.finish()});
    }
    {  // Compressed payloads declaring 4 GiB of output from a few bytes.
        std::vector<std::uint8_t> payload;
        put_le32(payload, 0xFFFFFFFFu);
        // A literal, then nine 17-byte back-references, then the input ends.
        payload.insert(payload.end(), {0x7F, 'a'});
        for (int k = 0; k < 7; ++k) payload.insert(payload.end(), {0x01, 0x0F});
        payload.insert(payload.end(), {0xFF, 0x01, 0x0F, 0x01, 0x0F});
        std::vector<std::uint8_t> backrefs;  // every token a 17-byte back-reference
        put_le32(backrefs, 0xFFFFFFFFu);
        backrefs.insert(backrefs.end(), {0x00, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'});
        while (backrefs.size() < 3000) {
            backrefs.push_back(0xFF);
            for (int k = 0; k < 8; ++k) backrefs.insert(backrefs.end(), {0x08, 0x0F});
        }
        ArchiveImage img(1024);
        const std::uint32_t a = img.add_chain(payload);
        const std::uint32_t b = img.add_chain(backrefs);
        add_leaf(img, {{1, 0x0600000A, a, static_cast<std::uint32_t>(payload.size()), 0, 0},
                       {1, 0x0600000B, b, static_cast<std::uint32_t>(backrefs.size()), 0, 0}});
        out.push_back({"declared sizes of gigabytes", img.finish()});
    }
    {  // Language strings whose packed lengths claim up to 1 GiB.
        std::vector<WriterFile> files;
        for (const std::vector<std::uint8_t>& length :
             {std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}, {0xC0, 0x10, 0x00, 0x00}, {0xBF, 0xFF}}) {
            std::vector<std::uint8_t> record;
            put_le32(record, 0x31000100u + static_cast<std::uint32_t>(files.size()));
            record.insert(record.end(), length.begin(), length.end());
            record.insert(record.end(), {'s', 'h', 'o', 'r', 't'});
            files.push_back({0x31000100u + static_cast<std::uint32_t>(files.size()), record, files.size() % 2 == 1});
        }
        WriterOptions options;
        out.push_back({"packed lengths of a gigabyte", *build_archive(files, options)});
    }
    {
        // Chains that loop, asking for a little less than the whole file, so
        // that only the chain itself can give them away.
        const auto image = [](std::uint32_t claimed) {
            ArchiveImage img(64);
            const std::uint32_t loop = img.next_offset();
            img.add_block(loop, bytes_of("loop"));
            const std::uint32_t a = img.next_offset();  // a two-block cycle
            img.add_block(a + 64, bytes_of("ping"));
            img.add_block(a, bytes_of("pong"));
            add_leaf(img, {{0, 0x06000001, loop, claimed, 0, 0}, {1, 0x06000002, a, claimed, 0, 0}});
            for (int k = 0; k < 16; ++k) img.add_block(0);
            return img.finish();
        };
        const auto size = static_cast<std::uint32_t>(image(0).size());
        out.push_back({"looping chains", image(size - 100)});
    }
    for (const std::uint32_t block_size : {0u, 1u, 4u, 5u}) {  // capacities of nothing or one byte
        ArchiveImage img(1024);
        const std::uint32_t self = img.next_offset();
        img.add_block(self, bytes_of("x"));
        img.header().root_offset = self;
        img.header().block_size = block_size;
        out.push_back({"degenerate block sizes", img.finish()});
    }
    {
        // A directory whose every level points all its branches at the next:
        // the walk is exponential unless it is bounded.
        ArchiveImage img(1024);
        std::uint32_t below = 0;
        for (int level = 5; level >= 0; --level) {
            const std::vector<std::uint32_t> branches(kNodeBranches, below);
            std::vector<DatFileEntry> entries(kNodeMaxEntries);
            for (std::size_t k = 0; k < entries.size(); ++k)
                entries[k] = {0, static_cast<std::uint32_t>(0x31000000 + level * 64 + k), 0, 0xFFFFFFFFu, 0, 0};
            below = img.add_chain(encode_node(branches, entries));
        }
        img.header().root_offset = below;
        out.push_back({"a directory that fans out 62 ways per level", img.finish()});
    }
    {  // Entry counts claiming four billion entries.
        ArchiveImage img(1024);
        DatFileEntry e{0, 0x31000001, 0, 0, 0, 0};
        const std::uint32_t root = img.add_chain(encode_node({}, std::span(&e, 1), 0xFFFFFFFFu));
        img.header().root_offset = root;
        out.push_back({"entry counts of billions", img.finish()});
    }
    return out;
}

TEST(MemoryBound, HostileArchivesStayWithinTheBudget) {
#ifdef KESTRUNE_SHADOW_MEMORY
    GTEST_SKIP() << "address-space limits do not apply under a sanitizer's shadow memory";
#endif
    TempDir dir;
    int n = 0;
    for (const auto& archive : hostile_archives()) {
        SCOPED_TRACE(archive.name);
        EXPECT_LE(archive.bytes.size(), 16u * 1024) << "a fixture should stay small";
        const auto path = dir.write("hostile-" + std::to_string(n++) + ".dat", archive.bytes);
        const std::uint64_t size = archive.bytes.size();
        EXPECT_TRUE(within_budget([&] { return serve_everything(path, size); }));
    }
}

// Shapes whose cost once grew with the file's apparent length, on sparse
// files of a few KiB that claim up to 4 GiB: each ends within the budget and
// two seconds of processor time, with the outcome it must have.
struct HostileShape {
    const char* name;
    std::vector<std::uint8_t> image;
    std::function<std::string(const std::filesystem::path&)> check;
};

std::string expect_corrupt_open(const std::filesystem::path& path) {
    auto db = DatDatabase::open(path);
    if (db) return "opened";
    if (db.error().kind() != DatError::Kind::Corruption) return "open: " + db.error().display();
    return "";
}

std::vector<HostileShape> hostile_shapes() {
    std::vector<HostileShape> out;
    for (const std::uint32_t block_size : {0u, 1u, 4u}) {
        ArchiveImage img(1024);
        const std::uint32_t self = img.add_block(0);
        img.put_u32(self, self);
        img.header().root_offset = self;
        img.header().block_size = block_size;
        out.push_back({"a root block that links to itself, blocks without content", img.finish(), expect_corrupt_open});
    }
    {
        ArchiveImage img(1024);
        const std::uint32_t a = img.add_block(0), b = img.add_block(a);
        img.put_u32(a, b);
        img.header().root_offset = a;
        img.header().block_size = 2;
        out.push_back({"a loop of two blocks without content", img.finish(), expect_corrupt_open});
    }
    {
        // Five nodes, each with 62 branches to the next and 61 entries.
        ArchiveImage img(1024);
        std::uint32_t below = 0;
        for (std::uint32_t level = 0; level < 5; ++level) {
            std::vector<DatFileEntry> entries(kNodeMaxEntries);
            for (std::uint32_t k = 0; k < kNodeMaxEntries; ++k) entries[k] = {0, level * 100 + k, 0, 0, 0, level};
            below = img.add_chain(encode_node(
                level == 0 ? std::vector<std::uint32_t>{} : std::vector<std::uint32_t>(62, below), entries));
        }
        img.header().root_offset = below;
        out.push_back({"five nodes sharing their subtrees 62 ways", img.finish(),
                       [](const std::filesystem::path& path) -> std::string {
                           auto db = DatDatabase::open(path);
                           if (!db) return "open: " + db.error().display();
                           if (db->entries().size() != 5 * kNodeMaxEntries) return "wrong entry count";
                           if (db->directory_shape() != DirectoryShape{5, 5}) return "wrong shape";
                           return "";
                       }});
    }
    {
        // Two nodes a level, forty levels, every branch to either node of the
        // next level: 62^39 paths, entries repeating from level to level.
        ArchiveImage img(1024);
        std::vector<std::uint32_t> below;
        for (std::uint32_t level = 0; level < 40; ++level) {
            std::vector<std::uint32_t> here;
            for (std::uint32_t side = 0; side < 2; ++side) {
                std::vector<DatFileEntry> entries(kNodeMaxEntries);
                for (std::uint32_t k = 0; k < kNodeMaxEntries; ++k) entries[k] = {0, k, 0, 0, 0, level * 2 + side};
                std::vector<std::uint32_t> branches;
                for (std::size_t j = 0; !below.empty() && j < kNodeBranches; ++j)
                    branches.push_back(below[(j + side) % 2]);
                here.push_back(img.add_chain(encode_node(branches, entries)));
            }
            below = here;
        }
        img.header().root_offset = below[0];
        out.push_back({"a lattice of shared subtrees forty levels deep", img.finish(),
                       [](const std::filesystem::path& path) -> std::string {
                           auto db = DatDatabase::open(path);
                           if (!db) return "open: " + db.error().display();
                           // The last arrival in walk order is the last branch's
                           // subtree, down to a level-0 node.
                           if (db->entries().size() != kNodeMaxEntries) return "wrong entry count";
                           // The root's sibling on the top level is reached by nothing.
                           if (db->directory_shape() != DirectoryShape{79, 40}) return "wrong shape";
                           if (db->find(0)->version > 1) return "an early occurrence won";
                           return "";
                       }});
    }
    // Blocks of one content byte: a directory node whose chain zigzags, and
    // one 200,000-block zigzag chain read by the node's 61 entries.
    constexpr std::uint32_t kZigzagBlocks = 200'000;
    const auto zigzag = [](ArchiveImage& img, std::span<const std::uint8_t> content) {
        const std::uint32_t base = img.next_offset();
        const auto n = static_cast<std::uint32_t>(content.size());
        for (std::uint32_t k = 0; k < n; ++k) img.add_block(0);
        const auto at = [&](std::uint32_t i) { return base + 5 * (i % 2 == 0 ? i / 2 : n - 1 - i / 2); };
        // Each content byte spills into the next block's link, written after.
        for (std::uint32_t i = 0; i < n; ++i) img.put_u32(at(i) + 4, content[i]);
        for (std::uint32_t i = 0; i < n; ++i) img.put_u32(at(i), i + 1 < n ? at(i + 1) : 0);
        return at(0);
    };
    const auto zigzag_content = [] {
        std::vector<std::uint8_t> bytes(kZigzagBlocks);
        for (std::size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<std::uint8_t>('A' + k % 26);
        return bytes;
    }();
    {
        ArchiveImage img(5);
        const std::uint32_t chain = zigzag(img, zigzag_content);
        std::vector<DatFileEntry> entries(kNodeMaxEntries);
        for (std::uint32_t k = 0; k < kNodeMaxEntries; ++k)
            entries[k] = {0, 0x06000000 + k, chain, kZigzagBlocks, 0, 0};
        img.header().root_offset = zigzag(img, encode_node({}, entries));
        out.push_back({"a zigzag chain of 200,000 one-byte blocks read 61 times, from a zigzag node", img.finish(),
                       [content = zigzag_content](const std::filesystem::path& path) -> std::string {
                           auto db = DatDatabase::open(path);
                           if (!db) return "open: " + db.error().display();
                           if (db->entries().size() != kNodeMaxEntries) return "wrong entry count";
                           for (const auto& [id, entry] : db->entries()) {
                               auto bytes = db->get_file(id);
                               if (!bytes) return "get_file: " + bytes.error().display();
                               if (!(*bytes == content)) return "wrong bytes";
                           }
                           return "";
                       }});
    }
    {
        // A two-block loop asking for a gigabyte: the buffer grows with what
        // is delivered, so the claim costs nothing.
        ArchiveImage img(1024);
        const std::uint32_t a = img.add_block(0, bytes_of("ping")), b = img.add_block(a, bytes_of("pong"));
        img.put_u32(a, b);
        DatFileEntry e{0, 0x06000001, a, 1u << 30, 0, 0};
        img.header().root_offset = img.add_chain(encode_node({}, std::span(&e, 1)));
        out.push_back(
            {"a looping chain claiming a gigabyte", img.finish(), [](const std::filesystem::path& path) -> std::string {
                 auto db = DatDatabase::open(path);
                 if (!db) return "open: " + db.error().display();
                 auto bytes = db->get_file(0x06000001);
                 if (bytes) return "a looping chain was served";
                 if (db->file_length() < (1u << 30)) {
                     return bytes.error().kind() == DatError::Kind::Io ? "" : bytes.error().display();
                 }
                 return bytes.error().kind() == DatError::Kind::Corruption ? "" : bytes.error().display();
             }});
    }
    return out;
}

TEST(MemoryBound, HostileShapesEndFastAtAnyApparentLength) {
#ifdef KESTRUNE_SHADOW_MEMORY
    GTEST_SKIP() << "address-space limits do not apply under a sanitizer's shadow memory";
#endif
    TempDir dir;
    int n = 0;
    for (const HostileShape& shape : hostile_shapes()) {
        for (const std::uint64_t apparent :
             {std::uint64_t{0}, std::uint64_t{16} << 20, std::uint64_t{1} << 30, std::uint64_t{4} << 30}) {
            SCOPED_TRACE(std::string(shape.name) + ", apparent length " + std::to_string(apparent));
            const auto path = dir.write("shape-" + std::to_string(n++) + ".dat", shape.image);
            // A sparse tail: the file claims the length and holds nothing more.
            if (apparent > shape.image.size()) std::filesystem::resize_file(path, apparent);
            EXPECT_TRUE(within_budget([&] { return shape.check(path); }));
            std::filesystem::remove(path);
        }
    }
}

// The specific outcomes, so that "fails with an error" is not mistaken for
// "served": gigabyte claims end in clear errors or in short, bounded output.
TEST(MemoryBound, GigabyteClaimsEndInErrorsOrBoundedOutput) {
#ifdef KESTRUNE_SHADOW_MEMORY
    GTEST_SKIP() << "address-space limits do not apply under a sanitizer's shadow memory";
#endif
    TempDir dir;
    const auto archives = hostile_archives();
    const auto path_of = [&](std::size_t k) { return dir.write("a" + std::to_string(k) + ".dat", archives[k].bytes); };
    const auto stored = path_of(0), declared = path_of(1), packed = path_of(2), loops = path_of(3);
    EXPECT_TRUE(within_budget([&]() -> std::string {
        auto db = DatDatabase::open(stored);
        if (!db) return "open: " + db.error().display();
        for (std::uint32_t id : {0x31000001u, 0x31000002u, 0x06000003u}) {
            auto f = db->get_file(id);
            if (f || f.error().kind() != DatError::Kind::Io) return "a 4 GiB stored size did not fail with Io";
            if (f.error().display() != "IO error: failed to fill whole buffer") return f.error().display();
        }
        return "";
    }));
    EXPECT_TRUE(within_budget([&]() -> std::string {
        auto db = DatDatabase::open(declared);
        if (!db) return "open: " + db.error().display();
        auto a = db->get_file(0x0600000A);
        if (!a || a->size() != 1 + 9 * 17) return "the declared size was trusted over the input";
        auto b = db->get_file(0x0600000B);
        if (!b || b->size() < 8 || b->size() > 3000 * 9) return "back-references expanded beyond bounds";
        return "";
    }));
    EXPECT_TRUE(within_budget([&]() -> std::string {
        auto db = DatDatabase::open(packed);
        if (!db) return "open: " + db.error().display();
        for (const auto& [id, entry] : db->entries()) {
            auto bytes = db->get_file(id);
            if (!bytes) return "get_file: " + bytes.error().display();
            binread::SliceReader reader(*bytes);
            auto record = binread::read_le<LanguageString>(reader);
            if (record || record.error().display() != "failed to fill whole buffer")
                return "a packed length beyond the record did not fail";
        }
        return "";
    }));
    EXPECT_TRUE(within_budget([&]() -> std::string {
        auto db = DatDatabase::open(loops);
        if (!db) return "open: " + db.error().display();
        for (std::uint32_t id : {0x06000001u, 0x06000002u}) {
            auto f = db->get_file(id);
            if (f) return "a looping chain was served";
            if (f.error().kind() != DatError::Kind::Corruption) return f.error().display();
        }
        return "";
    }));
}

// A commit writes a large file in pieces of at most 64 MiB: beside the
// editor's staged copy it holds one piece, not a second copy of the file.
TEST(MemoryBound, CommittingALargeFileHoldsOneCopyOfIt) {
#ifdef KESTRUNE_SHADOW_MEMORY
    GTEST_SKIP() << "address-space limits do not apply under a sanitizer's shadow memory";
#endif
    TempDir dir;
    const auto path = dir.path() / "big.dat";
    ASSERT_TRUE(DatEditor::create(path, 1024));
    // Made before the child starts: the budget is the editor's alone.
    constexpr std::size_t kSize = std::size_t{256} << 20;
    std::vector<std::uint8_t> bytes(kSize);
    for (std::size_t i = 0; i < kSize; i += 4096) bytes[i] = static_cast<std::uint8_t>(i >> 12);
    EXPECT_TRUE(within_budget(
        [&]() -> std::string {
            auto editor = DatEditor::open(path);
            if (!editor) return editor.error().display();
            if (auto put = editor->put(0x06000001, bytes); !put) return put.error().display();
            if (auto done = editor->commit(); !done) return done.error().display();
            return "";
        },
        kSize + (std::uint64_t{128} << 20)));
    auto db = DatDatabase::open(path);
    ASSERT_TRUE(db);
    const auto back = db->get_file(0x06000001);
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == bytes);
}

// The harness itself must catch an over-allocation and a runaway loop, or
// the tests above prove nothing.
TEST(MemoryBound, TheBudgetCatchesAnOverAllocationAndARunawayLoop) {
#ifdef KESTRUNE_SHADOW_MEMORY
    GTEST_SKIP() << "address-space limits do not apply under a sanitizer's shadow memory";
#endif
    const auto result = within_budget([]() -> std::string {
        std::vector<std::uint8_t> big(128u << 20, 1);
        return big[12345] == 1 ? "128 MiB were allocated" : "";
    });
    EXPECT_FALSE(result);
    EXPECT_NE(std::string(result.message()).find("beyond 64 MiB"), std::string::npos) << result.message();

    const auto spun = within_budget([]() -> std::string {
        volatile std::uint64_t spins = 0;
        for (;;) spins = spins + 1;
    });
    EXPECT_FALSE(spun);
    EXPECT_NE(std::string(spun.message()).find("processor time"), std::string::npos) << spun.message();
}

}  // namespace
}  // namespace kestrune_dat::testing
