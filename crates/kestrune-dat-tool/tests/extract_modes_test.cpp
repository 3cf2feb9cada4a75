// extract over files already there (kept, replaced or skipped), to standard
// output, and how much it says about it.
#include "tool_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace kestrune_dat_tool {
namespace {

using namespace testing;

// Runs extract over a folder that may already hold files and checks what is kept, replaced or
// skipped, what is printed and the exit status. The fixture builds one small archive in a
// temporary folder; members are initialised in declaration order, so dir has to stay first and
// files ahead of archive. plant() resets the output folder, and leftovers() scans it once a run
// has filled it. A separate test builds a 900-file archive and holds runs with two and four
// processors to the result of a run with one.
class ExtractOver : public ::testing::Test {
protected:
    TempDir dir;
    std::vector<kestrune_dat::WriterFile> files = sample_files();
    std::string archive = write_archive(dir, "sample.dat", build(files)).string();
    fs::path out = dir / "out";

    // Two files already there: an old copy, and a link to a file outside.
    void plant() {
        // Clearing first lets the rows share one folder: create_symlink throws when its path
        // exists, and files written for the previous row would count as existing. remove_all
        // deletes the link itself, not the file it points to, and accepts a missing folder.
        fs::remove_all(out);
        fs::create_directories(out / "Prefix01");
        std::ofstream(out / "Prefix01" / "0x01000001.bin") << "old";
        std::ofstream(dir / "outside") << "untouched";
        fs::create_symlink(dir / "outside", out / "Prefix01" / "0x01000002.bin");
    }
    // Lists partial files anywhere below out. The iterator throws if out does not exist, so call
    // this after plant() or an extraction.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        for (const auto& e : fs::recursive_directory_iterator(out)) {
            if (e.path().filename().string().ends_with(".partial")) names.push_back(e.path().string());
        }
        return names;
    }
};

// Each row plants the same two files, then extracts the whole archive of six. Kept files count as
// failures and give status 1, skipped ones do not, though both leave the same four files written.
TEST_F(ExtractOver, ExistingFilesAreKeptReplacedOrSkipped) {
    const std::string all_bytes = "3743";
    // Bytes written when the two planted files are left alone: 3743 - 20 - 1830 = 1893, where 20
    // is the length of "raw bytes of a model" and 1830 the expanded size of 0x01000002.
    const std::string others = std::to_string(3743 - 20 - files[1].bytes.size());
    struct Row {
        const char* what;
        std::vector<std::string> options;
        int status;
        std::string err;
        std::string out;
        std::string first;  // 0x01000001.bin afterwards
        bool link_kept;
    };
    const Row rows[] = {
        {"kept by default, and reported",
         {},
         1,
         "kestrune-dat extract: 0x01000001: Prefix01/0x01000001.bin exists; kept (--overwrite replaces it)\n"
         "kestrune-dat extract: 0x01000002: Prefix01/0x01000002.bin exists; kept (--overwrite replaces it)\n",
         "extracted 4 files (" + others + " bytes) into " + out.string() + "; 2 failed\n",
         "old",
         true},
        {"replaced with --overwrite, the link itself and not its target",
         {"--overwrite"},
         0,
         "",
         "extracted 6 files (" + all_bytes + " bytes) into " + out.string() + "; 0 failed\n",
         "raw bytes of a model",
         false},
        {"skipped silently with --skip-existing",
         {"--skip-existing"},
         0,
         "",
         "extracted 4 files (" + others + " bytes) into " + out.string() + "; 0 failed\n",
         "old",
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        plant();
        std::vector<std::string> args{"extract", archive, out.string()};
        args.insert(args.end(), row.options.begin(), row.options.end());
        const CliRun r = run_cli(args);
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.err, row.err);
        EXPECT_EQ(r.out, row.out);
        EXPECT_EQ(read_all(out / "Prefix01" / "0x01000001.bin"), row.first);
        EXPECT_EQ(fs::is_symlink(out / "Prefix01" / "0x01000002.bin"), row.link_kept);
        EXPECT_EQ(read_all(dir / "outside"), "untouched");
        // This file is not planted, so it has to be written in every row: a conflict over one file
        // does not stop the rest.
        EXPECT_EQ(read_all(out / "Prefix0A" / "0x0A000003.bin"),
                  std::string(files[2].bytes.begin(), files[2].bytes.end()));
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
    }
}

TEST_F(ExtractOver, QuietAndVerboseSayLessAndMore) {
    // This run also creates the two 0x31 files that the quiet run below needs to find. The 54
    // bytes are 20 + 34 expanded.
    const CliRun verbose = run_cli({"extract", "-v", archive, out.string(), "0x31*"});
    EXPECT_EQ(verbose.status, 0) << verbose.err;
    EXPECT_EQ(verbose.out, out.string() + "/LanguageString/0x31000010.bin\n" + out.string() +
                               "/LanguageString/0x31000011.bin\n" + "extracted 2 files (54 bytes) into " +
                               out.string() + "; 0 failed\n");

    // Only the error: the file kept, and no summary.
    const CliRun quiet = run_cli({"extract", "-q", archive, out.string(), "0x31*", "0x01000001"});
    // The two kept files give status 1. 0x01000001 was not extracted before, so it is written and,
    // under -q, goes unmentioned.
    EXPECT_EQ(quiet.status, 1);
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(
        quiet.err,
        "kestrune-dat extract: 0x31000010: LanguageString/0x31000010.bin exists; kept (--overwrite replaces it)\n"
        "kestrune-dat extract: 0x31000011: LanguageString/0x31000011.bin exists; kept (--overwrite replaces it)\n");

    // With -O the bytes hold standard output, so file lines go to standard error.
    const CliRun piped = run_cli({"extract", "-O", "-v", archive, "0x01000001", "0x31000010"});
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.out, "raw bytes of a model" + std::string(files[3].bytes.begin(), files[3].bytes.end()));
    EXPECT_EQ(piped.err, "0x01000001 (20 bytes)\n0x31000010 (20 bytes)\n");
}

TEST_F(ExtractOver, StandardOutputIsRefusedOnATerminal) {
    // The terminal state comes in through a Console, so the refusal can be tested without a real
    // terminal.
    Console terminal;
    terminal.out_is_terminal = true;
    const CliRun refused = run_cli({"extract", "-O", archive, "0x01000001"}, terminal);
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err,
              "kestrune-dat extract: error: standard output is a terminal; redirect it, or pass --force to write "
              "the bytes there\n");
    const CliRun forced = run_cli({"extract", "-O", "--force", archive, "0x01000001"}, terminal);
    EXPECT_EQ(forced.status, 0);
    EXPECT_EQ(forced.out, "raw bytes of a model");
}

// Progress goes to standard error, so what counts is whether that stream is a terminal. With no
// option, or with auto, it is drawn on a terminal; -q turns it off unless --progress always is
// given as well.
TEST_F(ExtractOver, ProgressFollowsTheOption) {
    Console terminal;
    terminal.err_is_terminal = true;
    struct Row {
        std::vector<std::string> options;
        bool on_terminal;
        bool drawn;
    };
    const Row rows[] = {
        {{}, true, true},
        {{}, false, false},
        {{"--progress", "never"}, true, false},
        {{"--progress=always"}, false, true},
        {{"--progress", "auto"}, true, true},
        {{"-q"}, true, false},
        {{"-q", "--progress", "always"}, true, true},
    };
    // Numbers a fresh output folder for each extract run, p0 to p6, since files kept from an
    // earlier row would turn the status to 1.
    int n = 0;
    for (const Row& row : rows) {
        for (const char* command : {"extract", "verify"}) {
            std::vector<std::string> args{command, archive};
            if (std::string_view(command) == "extract") args.push_back((dir / ("p" + std::to_string(n++))).string());
            args.insert(args.end(), row.options.begin(), row.options.end());
            SCOPED_TRACE(command + (" " + std::to_string(&row - rows)));
            const CliRun r = run_cli(args, row.on_terminal ? terminal : Console{});
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err.find(" 100% 6/6\x1b[K\n") != std::string::npos, row.drawn) << r.err;
            if (!row.drawn) {
                EXPECT_EQ(r.err, "");
            }
        }
    }
}

// Hundreds of files over three folders, with a kept file and a leftover of an
// interrupted run in the middle: the workers write the same tree and report
// the same lines, in the same order, as one thread does.
TEST(ExtractWorkers, WriteTheSameTreeAndReportAsOneThread) {
    TempDir dir;
    std::vector<kestrune_dat::WriterFile> files;
    for (std::uint32_t i = 0; i < 900; ++i) {
        // Three id ranges of 300 files, with i in the low digits: files[450] is 0x0A000000 + 0x1C2
        // and files[899] is 0x02000000 + 0x383, the two looked up below.
        const std::uint32_t id = (i < 300 ? 0x01000000u : i < 600 ? 0x0A000000u : 0x02000000u) + i;
        // Sizes stay below 2500 bytes and vary from file to file, for example 450 * 37 % 2500 =
        // 1650. File 0 is empty.
        std::vector<std::uint8_t> bytes((i * 37) % 2500);
        for (std::size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<std::uint8_t>(k * i % 7 + 'a');
        files.push_back({id, bytes, i % 5 == 0, 0, i, i});
    }
    const std::string archive = write_archive(dir, "many.dat", build(files)).string();
    // A file already there and a leftover partial file, in the middle.
    auto plant = [&](const fs::path& out) {
        fs::create_directories(out / "Prefix0A");
        std::ofstream(out / "Prefix0A" / "0x0A0001C2.bin") << "old";
        std::ofstream(out / "Prefix0A" / ".0x0A0001C3.bin.partial") << "half";
    };
    // Maps each regular file's path relative to out to its content, so that trees in differently
    // named folders can compare equal.
    auto tree = [](const fs::path& out) {
        std::map<std::string, std::string> t;
        for (const auto& e : fs::recursive_directory_iterator(out)) {
            if (e.is_regular_file()) t[fs::relative(e.path(), out).string()] = read_all(e.path());
        }
        return t;
    };
    // The first element is spelled out as a vector so that the list's type can be deduced; the
    // bare braces after it convert to that type.
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{"-v"}, {"-v", "--overwrite"}, {"--skip-existing"}, {}}) {
        SCOPED_TRACE(options.empty() ? "no option" : options.back());
        std::map<std::string, std::string> first_tree;
        CliRun first{};
        // One worker has to come first, as the other counts are compared with its result.
        for (const unsigned workers : {1u, 2u, 4u}) {
            SCOPED_TRACE(workers);
            const fs::path out = dir / ("out" + std::to_string(workers));
            fs::remove_all(out);
            plant(out);
            std::vector<std::string> args{"extract", archive, out.string()};
            args.insert(args.end(), options.begin(), options.end());
            Console console;
            console.processors = workers;
            CliRun r = run_cli(args, console);
            // The folder's name is the one difference.
            for (std::string* text : {&r.out, &r.err}) {
                // Replaces every occurrence. The loop ends because OUT does not contain the path
                // searched for.
                for (std::size_t at; (at = text->find(out.string())) != std::string::npos;) {
                    text->replace(at, out.string().size(), "OUT");
                }
            }
            std::map<std::string, std::string> t = tree(out);
            auto has = [&](std::string_view option) { return std::ranges::find(options, option) != options.end(); };
            const bool kept = !has("--overwrite");
            const bool reported = kept && !has("--skip-existing");
            // 900 also shows that the planted leftover is gone, as it would make 901. The size is
            // checked before the lookups below, because operator[] on a map inserts a missing key.
            EXPECT_EQ(t.size(), files.size());
            EXPECT_EQ(t["Prefix0A/0x0A0001C2.bin"],
                      kept ? "old" : std::string(files[450].bytes.begin(), files[450].bytes.end()));
            EXPECT_EQ(t["Prefix02/0x02000383.bin"], std::string(files[899].bytes.begin(), files[899].bytes.end()));
            if (workers == 1) {
                first = r;
                first_tree = std::move(t);
                EXPECT_EQ(r.status, reported ? 1 : 0);
                EXPECT_EQ(r.err, reported ? "kestrune-dat extract: 0x0A0001C2: Prefix0A/0x0A0001C2.bin exists; "
                                            "kept (--overwrite replaces it)\n"
                                          : "");
                continue;
            }
            EXPECT_EQ(r.status, first.status);
            EXPECT_EQ(r.out, first.out);
            EXPECT_EQ(r.err, first.err);
            EXPECT_EQ(t, first_tree);
        }
    }
}

}  // namespace
}  // namespace kestrune_dat_tool
