// Random put/replace/remove/commit/abandon sequences, applied to the editor
// and to a map: after each commit the reader sees exactly the map, and the
// archive's blocks are sound (none used twice, the free list well formed).
#include "fuzz_support.hpp"

#include <kestrune_dat/database.hpp>
#include <kestrune_dat/editor.hpp>

#include <unistd.h>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

// Input bytes are read as a small program of editor operations, run against a real archive in the
// temporary directory. Two maps mirror the editor: staged follows its uncommitted view, committed
// the last successful commit. Puts and removals change staged, a commit copies it to committed,
// and abandoning copies it back. After a commit, check reopens the archive by path, so it judges
// what was written and not the session's own memory.
struct Input {
    const std::uint8_t* p;
    std::size_t n;
    // Takes up to two bytes, high byte first, and gives 0 once the input is used up. Bound 0 means
    // no reduction: 01 2C gives 300, and next(16) on the same bytes gives 12.
    std::uint32_t next(std::uint32_t bound) {
        std::uint32_t v = 0;
        for (int k = 0; k < 2 && n > 0; ++k, ++p, --n) v = v << 8 | *p;
        return bound == 0 ? v : v % bound;
    }
};

struct File {
    std::vector<std::uint8_t> bytes;
    // The choice made at put time, compared later with what the archive's entry reports.
    bool compress = false;
};
using Model = std::map<std::uint32_t, File>;

void check(const std::filesystem::path& path, const Model& model) {
    auto db = kestrune_dat::DatDatabase::open(path);
    FUZZ_CHECK(db.has_value(), "%s", db.error().display().c_str());
    // Equal counts, together with finding each model id below, leave no room for an extra entry.
    FUZZ_CHECK(db->entries().size() == model.size());
    for (const auto& [id, f] : model) {
        auto bytes = db->get_file(id);
        FUZZ_CHECK(bytes.has_value(), "file %08X", id);
        FUZZ_CHECK(*bytes == f.bytes, "file %08X", id);
        // find is dereferenced without a test because get_file has already succeeded for this id.
        FUZZ_CHECK(db->find(id)->is_compressed() == f.compress);
    }
    auto space = kestrune_dat::check_archive_space(path);
    FUZZ_CHECK(space.has_value());
    FUZZ_CHECK(space->sound(), "%s", space->free_list_problem.c_str());
    FUZZ_CHECK(space->file_size_matches);
}

const std::filesystem::path& archive_path() {
    // Initialised once per process, before the first editor is created, so XDG_CACHE_HOME is
    // already set by then. The process id keeps parallel runs apart.
    static const std::filesystem::path path = [] {
        const std::filesystem::path base = std::filesystem::temp_directory_path();
        // The used-block caches of the sessions (reopens read them) stay
        // beside the archive, not in the user's cache folder.
        const std::filesystem::path cache = base / ("fuzz_editor_cache." + std::to_string(::getpid()));
        std::filesystem::create_directories(cache);
        ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
        return base / ("fuzz_editor." + std::to_string(::getpid()) + ".dat");
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in{data, size};
    const std::filesystem::path& path = archive_path();
    // Each input starts without an archive; removing a file that does not exist is not an error.
    std::filesystem::remove(path);
    static constexpr std::uint32_t kBlocks[] = {8, 64, 256, 1024};
    const std::uint32_t block = kBlocks[in.next(4)];
    // Optional, so that a session can be destroyed before another is opened on the same path.
    std::optional<kestrune_dat::DatEditor> editor;
    {
        auto created = kestrune_dat::DatEditor::create(path, block);
        FUZZ_CHECK(created.has_value(), "%s", created.error().display().c_str());
        editor.emplace(std::move(*created));
    }
    Model committed, staged;
    for (int step = 0; step < 200 && in.n > 0; ++step) {
        // Of the 16 values, 0 to 8 put, 9 to 11 remove, 12 and 13 commit, and 14 and 15 abandon
        // and reopen.
        const std::uint32_t op = in.next(16);
        // The narrow range makes replacements and removals of existing ids likely.
        const std::uint32_t id = in.next(0) % 300;
        if (op < 9) {
            File f;
            const std::uint32_t length = in.next(0) % 4000;
            const std::uint8_t fill = static_cast<std::uint8_t>(in.next(256));
            f.bytes.resize(length);
            // The value rises by one every 7 bytes and wraps at 256: with fill 250, byte 42 is 0.
            for (std::uint32_t k = 0; k < length; ++k) f.bytes[k] = static_cast<std::uint8_t>(fill + k / 7);
            f.compress = (op & 1) != 0;
            kestrune_dat::PutOptions options;
            options.compress = f.compress;
            // The put must come before the move below, which empties f.
            FUZZ_CHECK(editor->put(id, f.bytes, options).has_value());
            staged[id] = std::move(f);
        } else if (op < 12) {
            auto removed = editor->remove(id);
            // The erase inside the check also updates the model. Removing an absent id must report
            // false, not fail.
            FUZZ_CHECK(removed.has_value() && *removed == (staged.erase(id) == 1));
        } else if (op < 14) {
            auto done = editor->commit();
            FUZZ_CHECK(done.has_value(), "%s", done.error().display().c_str());
            // Copied only after the commit has succeeded, so committed never runs ahead of the
            // archive.
            committed = staged;
            check(path, committed);
        } else {
            // Abandon, or start a new session (which may reuse free blocks).
            editor.reset();
            staged = committed;
            auto opened = kestrune_dat::DatEditor::open(path);
            FUZZ_CHECK(opened.has_value(), "%s", opened.error().display().c_str());
            editor.emplace(std::move(*opened));
        }
        // The editor's count must include changes not yet committed.
        FUZZ_CHECK(editor->file_count() == staged.size());
    }
    // Operations left pending at the end of the input are committed and checked too.
    FUZZ_CHECK(editor->commit().has_value());
    check(path, staged);
    // The session ends before its file is removed.
    editor.reset();
    std::filesystem::remove(path);
    return 0;
}
