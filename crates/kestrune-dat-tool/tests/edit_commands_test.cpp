// put, rm, create, import and compact through the built tool: round trips
// checked by reading the archive back, standard input from a pipe, a second
// writer refused, and verify's structural check.
#include "tool_fixture.hpp"

#include <kestrune_dat/database.hpp>
#include <kestrune_dat/editor.hpp>

#include <gtest/gtest.h>
#include <test_support/process.hpp>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <thread>

namespace kestrune_dat_tool {
namespace {

using namespace testing;
using test_support::ProcessResult;
using test_support::run_process;

// Each call is a process of its own, so one step's result reaches the next only through the
// archive on disk. Tests read the exit status as 0 for success, 1 when some of the work failed,
// and 2 when the command was refused outright.
ProcessResult tool(const std::vector<std::string>& args, const test_support::ProcessOptions& options = {}) {
    return run_process(KESTRUNE_DAT_EXE, args, options);
}

// Every file's identifier and expanded bytes, as the reader sees them.
std::map<std::uint32_t, std::string> contents(const fs::path& archive) {
    // A fresh open on each call shows what the last command left in the file, never a state read
    // earlier.
    auto db = kestrune_dat::DatDatabase::open(archive);
    // ASSERT_TRUE returns without a value, which a function returning a map cannot do. The failure
    // is recorded here and the check below hands back an empty map instead of using a database
    // that did not open.
    EXPECT_TRUE(db.has_value());
    std::map<std::uint32_t, std::string> files;
    if (!db) return files;
    for (const std::uint32_t id : db->sorted_ids()) {
        auto bytes = db->get_file(id);
        EXPECT_TRUE(bytes.has_value());
        // A file that cannot be read is left out of the map after its failure is recorded, so a
        // comparison with the expected contents fails too.
        if (bytes) files[id] = std::string(bytes->begin(), bytes->end());
    }
    return files;
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before a tool process reads it. An existing file is replaced, and the parent folder must already
// exist.
void write_text(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

TEST(EditCommands, CreatePutRmAndVerifyRoundTrip) {
    TempDir dir;
    const fs::path archive = dir / "new.dat";
    ASSERT_EQ(tool({"create", archive.string(), "--block-size", "256"}).status, 0);
    EXPECT_EQ(tool({"create", archive.string()}).status, 2) << "an existing file is never replaced";

    std::string big(3000, 'x');  // several blocks
    write_text(dir / "big.bin", big);
    const ProcessResult put = tool({"put", archive.string(), "0x01000001", (dir / "big.bin").string(), "--compress",
                                    "--timestamp", "77", "--version", "5"});
    ASSERT_EQ(put.status, 0) << put.err;
    // The identifier's data comes from standard input when the path is "-"; the input option
    // supplies it.
    const ProcessResult piped = tool({"put", archive.string(), "0x01000002", "-"}, {.input = std::string("piped")});
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(contents(archive), (std::map<std::uint32_t, std::string>{{0x01000001, big}, {0x01000002, "piped"}}));
    // contents() gives expanded bytes, so it looks the same with or without --compress. The
    // directory entry is what shows that the flag, the timestamp and the version were stored. This
    // reader also stays open while rm below changes the archive.
    auto db = kestrune_dat::DatDatabase::open(archive);
    ASSERT_TRUE(db.has_value());
    const kestrune_dat::DatFileEntry& entry = *db->find(0x01000001);
    EXPECT_TRUE(entry.is_compressed());
    EXPECT_EQ(entry.timestamp, 77u);
    EXPECT_EQ(entry.version, 5u);

    // One identifier exists and the other does not, so this shows that a miss neither stops nor
    // undoes the removal of the rest.
    const ProcessResult rm = tool({"rm", archive.string(), "0x01000001", "0x0A0A0A0A"});
    EXPECT_EQ(rm.status, 1) << "a missing identifier fails, the others are removed";
    EXPECT_NE(rm.err.find("0x0A0A0A0A: no such file in the archive"), std::string::npos) << rm.err;
    EXPECT_EQ(contents(archive), (std::map<std::uint32_t, std::string>{{0x01000002, "piped"}}));

    // verify reads every remaining file and then checks how blocks are used, so blocks mishandled
    // by the removal would show up here even though contents() matches.
    const ProcessResult verify = tool({"verify", archive.string()});
    EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
}

TEST(EditCommands, BadArgumentsChangeNothing) {
    TempDir dir;
    const fs::path archive = write_archive(dir, "a.dat", build(sample_files()));
    // The raw bytes are kept rather than contents(), so even a rewrite that preserved every file
    // would count as a change.
    const std::string before = read_all(archive);
    // Each case has one thing wrong: a malformed identifier, a missing input file, a negative
    // timestamp, a malformed selector after a well-formed one, a missing archive, a missing folder
    // to import, and a block size that create refuses.
    const std::vector<std::vector<std::string>> cases = {
        {"put", archive.string(), "nope", "-"},
        {"put", archive.string(), "1", (dir / "missing").string()},
        {"put", archive.string(), "1", "-", "--timestamp", "-3"},
        {"rm", archive.string(), "0x1", "zz"},
        {"put", (dir / "missing.dat").string(), "1", "-"},
        {"import", archive.string(), (dir / "missing").string()},
        {"create", (dir / "c.dat").string(), "--block-size", "4"},
    };
    for (const auto& args : cases) {
        // Every case gets input, so those that name "-" cannot fail merely because standard input
        // was empty.
        const ProcessResult r = tool(args, {.input = std::string("x")});
        EXPECT_EQ(r.status, 2) << args[0] << ' ' << args.back() << ": " << r.err;
        EXPECT_FALSE(r.err.empty());
    }
    EXPECT_EQ(read_all(archive), before);
    // A refused create must not leave a file behind, since a later create would then be refused
    // for that reason instead.
    EXPECT_FALSE(fs::exists(dir / "c.dat"));

    // Two names for one identifier, in one folder or in two.
    const struct {
        std::string tree, second, message;
    } twice[] = {
        {"one", "Prefix06/0x0600001A.bin", "0x0600001A has two files: " + (dir / "one/Prefix06/0x0600001").string()},
        {"two", "Prefix01/0x0600001a.bin", "0x0600001A is in two folders: "},
    };
    for (const auto& c : twice) {
        const fs::path tree = dir / c.tree;
        fs::create_directories(tree / "Prefix06");
        // In the first case this is the Prefix06 folder just made, and creating it again does
        // nothing; in the second it makes Prefix01.
        fs::create_directories((tree / c.second).parent_path());
        write_text(tree / "Prefix06" / "0x0600001a.bin", "a");
        write_text(tree / c.second, "b");
        const ProcessResult r = tool({"import", archive.string(), tree.string()});
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find("kestrune-dat import: error: " + c.message), std::string::npos) << r.err;
    }
    EXPECT_EQ(read_all(archive), before);
}

TEST(EditCommands, ExtractThenImportIsOneTransaction) {
    TempDir dir;
    const fs::path source = write_archive(dir, "source.dat", build(sample_files()));
    const fs::path target = dir / "target.dat";
    // The target takes the default block size. That does not disturb the comparison below, because
    // contents() holds only identifiers and expanded bytes, not how they are laid out in blocks.
    ASSERT_EQ(tool({"create", target.string()}).status, 0);
    ASSERT_EQ(tool({"extract", source.string(), (dir / "out").string()}).status, 0);
    const ProcessResult imported = tool({"import", target.string(), (dir / "out").string()});
    ASSERT_EQ(imported.status, 0) << imported.err;
    EXPECT_EQ(contents(target), contents(source));

    // Replaced files keep their metadata; an unreadable file imports nothing.
    write_text(dir / "out" / "Unknown" / "0x01000001.bin", "changed");  // ignored: not a type's folder
    // Taken after the successful import, so the failing one below is measured against a filled
    // archive.
    const auto before = contents(target);
    write_text(dir / "out" / "LanguageString" / "0x01000009.bin", "x");  // another type's identifier
    // One misplaced file is enough to fail the whole import: the other files in the tree are fine,
    // yet the archive must stay as it was.
    EXPECT_EQ(tool({"import", target.string(), (dir / "out").string()}).status, 1);
    EXPECT_EQ(contents(target), before);
}

TEST(EditCommands, RmTakesEverySelector) {
    // Each row gives the selectors, the identifiers that must remain and the exit status. In the
    // range row, 16777217 is 0x01000001 and both ends are included, so 0x01000001, 0x01000002 and
    // 0x0A000003 go and three files stay. A type name matches in any case. In the last row 0x7*
    // matches nothing, which gives status 1, but 0x31000010 is still removed.
    const struct {
        std::vector<std::string> selectors;
        std::vector<std::uint32_t> left;
        int status;
    } cases[] = {
        {{"0x31*"}, {0x01000001, 0x01000002, 0x0A000003, 0xFFFF0001}, 0},
        {{"Prefix0?", "0xFFFF0001"}, {0x31000010, 0x31000011}, 0},
        {{"languagestring", "0x0100000?"}, {0x0A000003, 0xFFFF0001}, 0},
        {{"16777217-0x0A000003"}, {0x31000010, 0x31000011, 0xFFFF0001}, 0},
        {{"0x31000010", "0x7*"}, {0x01000001, 0x01000002, 0x0A000003, 0x31000011, 0xFFFF0001}, 1},
    };
    for (const auto& c : cases) {
        // rm changes the archive, so each row starts from a newly written one.
        TempDir dir;
        const fs::path archive = write_archive(dir, "a.dat", build(sample_files()));
        std::vector<std::string> args = {"rm", archive.string()};
        args.insert(args.end(), c.selectors.begin(), c.selectors.end());
        const ProcessResult r = tool(args);
        EXPECT_EQ(r.status, c.status) << c.selectors.front() << ": " << r.err;
        // contents() is ordered by identifier, so the expected lists in the table must be in
        // ascending order for this comparison to hold.
        std::vector<std::uint32_t> left;
        for (const auto& [id, bytes] : contents(archive)) left.push_back(id);
        EXPECT_EQ(left, c.left) << c.selectors.front();
    }
}

// import takes the regular files of the layout extract writes, and only
// what changed: links are not followed unless asked, FIFOs never block it,
// a file in another type's folder is refused, and -o leaves the archive be.
TEST(EditCommands, ImportTakesRegularFilesAndOnlyWhatChanged) {
    TempDir dir;
    const fs::path archive = write_archive(dir, "a.dat", build(sample_files()));
    const fs::path out = dir / "out";
    ASSERT_EQ(tool({"extract", "-q", archive.string(), out.string()}).status, 0);
    const std::string before = read_all(archive);
    const ProcessResult again = tool({"import", archive.string(), out.string()});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "imported 0 files (0 bytes) into " + archive.string() + "; 6 unchanged, 0 failed\n");
    // EXPECT_TRUE on the comparison, rather than EXPECT_EQ, keeps a failure from printing both
    // archives' bytes.
    EXPECT_TRUE(read_all(archive) == before) << "an unchanged import rewrites nothing";

    // This is the one real change in the tree; the links and the FIFO added next must all be
    // skipped with a warning.
    write_text(out / "Prefix01" / "0x01000001.bin", "new model");
    write_text(dir / "outside.bin", "outside");
    fs::create_symlink(dir / "outside.bin", out / "Prefix01" / "0x01000005.bin");
    ASSERT_EQ(::mkfifo((out / "Prefix01" / "0x01000006.bin").c_str(), 0600), 0);
    fs::create_directory_symlink(out / "Prefix01", out / "Prefix02");
    const std::string p = out.string() + "/";
    // A FIFO opened for reading would wait for a writer for ever.
    const ProcessResult changed = run_process("timeout", {"20", KESTRUNE_DAT_EXE, "import", archive.string(),
                                                          out.string(), "-o", (dir / "copy.dat").string()});
    EXPECT_EQ(changed.status, 0) << changed.err;
    // "new model" is 9 bytes, and the other five of the six sample files are unchanged. Skipped
    // entries count neither as unchanged nor as failed, and they leave the exit status at 0.
    EXPECT_EQ(changed.out,
              "imported 1 files (9 bytes) into " + (dir / "copy.dat").string() + "; 5 unchanged, 0 failed\n");
    for (const std::string& line :
         {"skipping " + p + "Prefix02: a symbolic link (--follow-links follows it)\n",
          "skipping " + p + "Prefix01/0x01000005.bin: a symbolic link (--follow-links follows it)\n",
          "skipping " + p + "Prefix01/0x01000006.bin: a FIFO\n"}) {
        EXPECT_NE(changed.err.find("kestrune-dat import: warning: " + line), std::string::npos) << changed.err;
    }
    EXPECT_TRUE(read_all(archive) == before) << "-o leaves the archive as it was";
    auto copied = contents(dir / "copy.dat");
    EXPECT_EQ(copied.at(0x01000001), "new model");
    EXPECT_FALSE(copied.contains(0x01000005));

    // With links followed, Prefix02 would offer Prefix01's files a second time from another
    // folder. Removing it and the FIFO leaves the link to outside.bin as the one entry that
    // --follow-links treats differently.
    fs::remove(out / "Prefix01" / "0x01000006.bin");
    fs::remove(out / "Prefix02");
    const ProcessResult followed = tool({"import", archive.string(), out.string(), "--follow-links"});
    EXPECT_EQ(followed.status, 0) << followed.err;
    EXPECT_EQ(contents(archive).at(0x01000005), "outside");

    // The import above had no -o and changed the archive itself, so the reference bytes have to be
    // taken again.
    const std::string now = read_all(archive);
    write_text(out / "LanguageString" / "0x01000007.bin", "not a string");
    const ProcessResult wrong = tool({"import", archive.string(), out.string()});
    EXPECT_EQ(wrong.status, 1);
    EXPECT_NE(wrong.err.find("kestrune-dat import: 0x01000007: " + p +
                             "LanguageString/0x01000007.bin: the identifier is of type Prefix01, not LanguageString\n"),
              std::string::npos)
        << wrong.err;
    EXPECT_TRUE(read_all(archive) == now);
    // No hidden file named after the output may remain in the folder once the imports have ended.
    for (const auto& e : fs::directory_iterator(dir.path()))
        EXPECT_FALSE(e.path().filename().string().starts_with(".copy.dat")) << e.path();

    // A read-only archive can still be the source of a changed copy.
    fs::remove(out / "LanguageString" / "0x01000007.bin");
    fs::permissions(archive, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // Root passes permission checks through capabilities, which would make the read-only mode
    // meaningless, so setpriv drops the two that override file access. With sh -c the first
    // argument after the script becomes $0, here the tool, and "$@" holds its arguments; exec
    // makes the tool's exit status the shell's.
    const std::string unprivileged = ::geteuid() == 0
                                         ? "exec setpriv --bounding-set=-dac_override,-dac_read_search \"$0\" \"$@\""
                                         : "exec \"$0\" \"$@\"";
    const ProcessResult read_only =
        run_process("/bin/sh", {"-c", unprivileged, KESTRUNE_DAT_EXE, "import", archive.string(), out.string(), "-o",
                                (dir / "copy2.dat").string()});
    EXPECT_EQ(read_only.status, 0) << read_only.err;
    EXPECT_TRUE(read_all(archive) == now);
    // The link to outside.bin is skipped with a warning in this run, but 0x01000005 is already in
    // the archive from the import that followed links, so the copy has it too.
    EXPECT_EQ(contents(dir / "copy2.dat"), contents(archive));
}

// A type's folder swapped for a link to elsewhere while import runs: the
// files are read from the folder that was found, or the import stops.
TEST(EditCommands, ImportReadsNothingThroughAFolderSwappedForALink) {
    TempDir dir;
    const fs::path archive = write_archive(dir, "a.dat", build(sample_files()));
    const fs::path tree = dir / "tree", outside = dir / "outside";
    fs::create_directories(tree / "Prefix06");
    fs::create_directories(outside);
    // Both folders hold the same 200 names, 0x06000001 to 0x060000C8, so only the content tells
    // which folder a file was read from. The number of files gives a swap time to land in the
    // middle of an import.
    for (int i = 1; i <= 200; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "0x%08X.bin", 0x06000000 + i);
        write_text(tree / "Prefix06" / name, "inside");
        write_text(outside / name, "outside");
    }
    fs::create_directory_symlink(outside, tree / "elsewhere");
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        const std::string a = (tree / "Prefix06").string(), b = (tree / "elsewhere").string();
        // RENAME_EXCHANGE swaps the two names in one atomic step, so Prefix06 exists at every
        // moment, as the real folder or as the link. The loop ends when stop is set or a swap
        // fails.
        while (!stop.load() && ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) {}
    });
    int leaked = 0;
    for (int run = 0; run < 20; ++run) {
        const fs::path copy = dir / ("copy" + std::to_string(run) + ".dat");
        // Stopping is an acceptable outcome, so a failed run is passed over; only a copy that was
        // written can show leaked content. Each run writes its own copy, which leaves the source
        // archive the same for the next.
        if (tool({"import", "-q", archive.string(), tree.string(), "-o", copy.string()}).status != 0) continue;
        for (const auto& [id, bytes] : contents(copy)) leaked += bytes == "outside";
    }
    // The thread must be joined before it goes out of scope, or its destructor ends the program.
    // The loop above therefore uses no ASSERT_ macro, which would return early and skip these
    // lines.
    stop = true;
    swapper.join();
    EXPECT_EQ(leaked, 0) << "files read through the link";
}

TEST(EditCommands, SecondWriterIsRefused) {
    TempDir dir;
    const fs::path archive = write_archive(dir, "a.dat", build(sample_files()));
    // The editor is not used again, but it must live until the loop ends: its being open in this
    // process is what makes every command below be refused.
    auto holder = kestrune_dat::DatEditor::open(archive);
    ASSERT_TRUE(holder.has_value());
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"put", archive.string(), "1", "-"},
                                               {"rm", archive.string(), "0x01000001"},
                                               {"compact", archive.string()},
                                               {"import", archive.string(), dir.path().string()}}) {
        const ProcessResult r = tool(args, {.input = std::string("x")});
        EXPECT_EQ(r.status, 2) << args[0];
        EXPECT_NE(r.err.find("archive is being changed by another process"), std::string::npos) << r.err;
    }
}

TEST(EditCommands, CompactKeepsContentAndDropsFreeSpace) {
    TempDir dir;
    const fs::path archive = write_archive(dir, "a.dat", build(sample_files()));
    std::string big(5000, 'y');
    write_text(dir / "big.bin", big);
    // Storing 5000 bytes three times under one identifier and then removing it leaves free blocks
    // behind, which gives compact something to reclaim.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(tool({"put", archive.string(), "0x0A000003", (dir / "big.bin").string()}).status, 0);
    }
    ASSERT_EQ(tool({"rm", archive.string(), "0x0A000003"}).status, 0);
    // Both the contents and the size are taken after the removal, as the state compact has to
    // preserve and the size it has to beat.
    const auto expected = contents(archive);
    const auto size_before = fs::file_size(archive);

    const ProcessResult copy = tool({"compact", archive.string(), (dir / "copy.dat").string()});
    ASSERT_EQ(copy.status, 0) << copy.err;
    EXPECT_EQ(contents(dir / "copy.dat"), expected);
    EXPECT_NE(copy.out.find("reclaimed"), std::string::npos) << copy.out;
    // From standard input; the stored bytes compared by the tool itself.
    std::ifstream in(archive, std::ios::binary);
    // All of the archive is read into memory now, before the in-place compact further down
    // rewrites the file.
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const ProcessResult piped = tool({"compact", "-", (dir / "piped.dat").string()}, {.input = bytes});
    ASSERT_EQ(piped.status, 0) << piped.err;
    const ProcessResult same = tool({"diff", "--stored", archive.string(), (dir / "piped.dat").string()});
    EXPECT_EQ(same.status, 0) << same.out << same.err;
    EXPECT_EQ(tool({"compact", "-"}, {.input = bytes}).status, 2) << "standard input has no place to compact in";
    // Without a destination, compact works on the archive itself, so the checks from here on read
    // the original path.
    ASSERT_EQ(tool({"compact", archive.string()}).status, 0);
    EXPECT_EQ(contents(archive), expected);
    EXPECT_LT(fs::file_size(archive), size_before);
    auto space = kestrune_dat::check_archive_space(archive);
    ASSERT_TRUE(space.has_value());
    EXPECT_EQ(space->free_blocks, 0u);
    EXPECT_EQ(space->leaked_blocks, 0u);
    const ProcessResult verify = tool({"verify", archive.string()});
    EXPECT_EQ(verify.status, 0) << verify.err;
    // A warning leaves verify's exit status at 0, so the error output must be empty as well to
    // show that it had nothing to report.
    EXPECT_EQ(verify.err, "");
}

TEST(EditCommands, VerifyChecksHowBlocksAreUsed) {
    TempDir dir;
    // A free list that hands out a block in use is a fault.
    kestrune_dat::WriterOptions options = sample_options();
    // Head, tail and count agree on a list of one block, so these fields do not contradict each
    // other; the conflict is with the file that occupies the block.
    options.header.free_head = options.header.free_tail = 1024;  // the first block, in use
    options.header.free_count = 1;
    const fs::path bad = write_archive(dir, "bad.dat", build(sample_files(), options));
    // verify checks block use only after every file has read and parsed, so finding this message
    // also shows that the files themselves passed.
    const ProcessResult r = tool({"verify", bad.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("the free list is malformed"), std::string::npos) << r.err;

    // Bytes past file_size are what an interrupted commit leaves: a warning.
    const fs::path longer = write_archive(dir, "longer.dat", build(sample_files()));
    // Appending leaves the header as it was, so the file is now 1024 bytes longer than the size
    // recorded there.
    std::ofstream(longer, std::ios::binary | std::ios::app) << std::string(1024, '\0');
    const ProcessResult w = tool({"verify", longer.string()});
    EXPECT_EQ(w.status, 0) << w.err;
    EXPECT_NE(w.err.find("warning: the file is"), std::string::npos) << w.err;
}

}  // namespace
}  // namespace kestrune_dat_tool
