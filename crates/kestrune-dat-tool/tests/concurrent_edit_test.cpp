// Readers beside a writer that commits in a loop: readers opened before,
// during and after the commits, in threads and in child processes through
// the tool, must only ever see a file's bytes as some commit wrote them,
// and a reader keeps the state it opened.
#include "tool_fixture.hpp"

#include <kestrune_dat/database.hpp>
#include <kestrune_dat/editor.hpp>

#include <kestrune/hex_id.hpp>
#include <kestrune/little_endian.hpp>

#include <gtest/gtest.h>
#include <test_support/process.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <thread>

namespace kestrune_dat_tool {
namespace {

using namespace testing;
namespace kd = kestrune_dat;

constexpr std::uint32_t kFiles = 30;

// A file's bytes say which file and which version they are, so any read
// can be checked against the one content that version must have.
std::vector<std::uint8_t> content(std::uint32_t id, std::uint32_t version) {
    const std::size_t n = 8 + (id * 337 + version * 101) % 2500;
    std::vector<std::uint8_t> out(n);
    kestrune::store_le32(out.data(), id);
    kestrune::store_le32(out.data() + 4, version);
    std::uint32_t x = id * 2654435761u ^ (version + 1) * 40503u;
    for (std::size_t i = 8; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        out[i] = static_cast<std::uint8_t>(x >> 16);
    }
    return out;
}

// The version the bytes are, or a message saying why they are no version
// of that file.
std::optional<std::uint32_t> version_of(std::uint32_t id, std::span<const std::uint8_t> bytes, std::string& why) {
    if (bytes.size() < 8 || kestrune::load_le32(bytes.data()) != id) {
        why = "file " + std::to_string(id) + " holds another file's bytes";
        return std::nullopt;
    }
    const std::uint32_t version = kestrune::load_le32(bytes.data() + 4);
    const auto expected = content(id, version);
    if (!std::equal(bytes.begin(), bytes.end(), expected.begin(), expected.end())) {
        why = "file " + std::to_string(id) + " version " + std::to_string(version) + " has wrong bytes";
        return std::nullopt;
    }
    return version;
}

TEST(ConcurrentEdit, ReadersOnlySeeWholeCommittedFilesBesideAWriter) {
    TempDir dir;
    const fs::path archive = dir / "a.dat";
    {
        auto editor = kd::DatEditor::create(archive, 256);
        ASSERT_TRUE(editor.has_value());
        for (std::uint32_t id = 1; id <= kFiles; ++id) ASSERT_TRUE(editor->put(id, content(id, 0)).has_value());
        ASSERT_TRUE(editor->commit().has_value());
    }
    std::mutex failures_mutex;
    std::vector<std::string> failures;
    auto fail = [&](std::string why) {
        std::lock_guard<std::mutex> hold(failures_mutex);
        if (failures.size() < 20) failures.push_back(std::move(why));
    };
    // The versions of every file as one state had them.
    auto read_all = [&](const kd::DatDatabase& db) {
        std::map<std::uint32_t, std::uint32_t> seen;
        for (std::uint32_t id = 1; id <= kFiles; ++id) {
            auto bytes = db.get_file(id);
            if (!bytes) {
                fail("file " + std::to_string(id) + ": " + bytes.error().display());
                continue;
            }
            std::string why;
            if (auto v = version_of(id, *bytes, why))
                seen[id] = *v;
            else
                fail(why);
        }
        return seen;
    };

    auto before = kd::DatDatabase::open(archive);  // opened before every commit
    ASSERT_TRUE(before.has_value());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    std::atomic<bool> writing{true};
    std::atomic<std::uint32_t> commits{0};

    std::thread writer([&] {
        std::mt19937 rng(5);
        std::uint32_t version = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            kd::EditorOptions wait;
            wait.wait_for_writer = true;
            auto editor = kd::DatEditor::open(archive, wait);
            if (!editor) {
                fail("editor: " + editor.error().display());
                break;
            }
            for (int session_commit = 0; session_commit < 3; ++session_commit) {
                ++version;
                for (std::uint32_t id = 1; id <= kFiles; ++id) {
                    if (rng() % 3 == 0) (void)editor->put(id, content(id, version));
                }
                if (auto ok = editor->commit(); !ok) fail("commit: " + ok.error().display());
                ++commits;
            }
        }
        writing = false;
    });

    // Readers opened during the commits: each keeps the state it opened.
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&] {
            while (writing) {
                auto db = kd::DatDatabase::open(archive);
                if (!db) {
                    fail("reader: " + db.error().display());
                    continue;
                }
                const auto first = read_all(*db);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                if (read_all(*db) != first) fail("a reader's state changed under it");
            }
        });
    }
    // Child processes through the tool, each its own reader.
    std::thread children([&] {
        std::uint32_t id = 1;
        while (writing) {
            const auto got =
                test_support::run_process(KESTRUNE_DAT_EXE, {"cat", archive.string(), kestrune::hex_id(id)});
            if (got.status != 0) {
                fail("cat: " + got.err);
            } else {
                std::string why;
                if (!version_of(id, std::span(reinterpret_cast<const std::uint8_t*>(got.out.data()), got.out.size()),
                                why))
                    fail("cat: " + why);
            }
            // Every file, back to back in identifier order: each one whole.
            const auto all = test_support::run_process(KESTRUNE_DAT_EXE, {"extract", "-O", archive.string()});
            if (all.status != 0) fail("extract -O: " + all.err);
            std::span<const std::uint8_t> rest(reinterpret_cast<const std::uint8_t*>(all.out.data()), all.out.size());
            for (std::uint32_t k = 1; all.status == 0 && k <= kFiles; ++k) {
                const std::size_t n = rest.size() >= 8 ? content(k, kestrune::load_le32(rest.data() + 4)).size() : 0;
                std::string why;
                if (n == 0 || n > rest.size() || !version_of(k, rest.first(n), why)) {
                    fail("extract -O: " + (why.empty() ? "output cut short" : why));
                    break;
                }
                rest = rest.subspan(n);
            }
            id = id % kFiles + 1;
        }
    });

    // The reader opened before everything still reads the first state; once
    // it is gone, later sessions reuse the blocks freed meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    for (const auto& [id, version] : read_all(*before)) EXPECT_EQ(version, 0u) << id;
    before = kestrune::unexpected(kd::DatError::other("closed"));
    writer.join();
    for (auto& t : readers) t.join();
    children.join();
    EXPECT_GT(commits.load(), 3u);
    // And one opened after reads the last, whole.
    auto after = kd::DatDatabase::open(archive);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(read_all(*after).size(), kFiles);
    auto space = kd::check_archive_space(archive);
    ASSERT_TRUE(space.has_value());
    EXPECT_TRUE(space->sound()) << space->free_list_problem;
    for (const std::string& f : failures) ADD_FAILURE() << f;
}

}  // namespace
}  // namespace kestrune_dat_tool
