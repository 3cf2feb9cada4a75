// Choosing files: one table of selections, run through every command that
// takes them, and the selections the tool must refuse before any output.
#include "tool_fixture.hpp"

#include <kestrune/hex_id.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <sstream>

namespace kestrune_dat_tool {
namespace {

using namespace testing;
using kestrune::hex_id;

// Reads output that holds one JSON document per line. The newline after the last document adds no
// extra entry, and empty output gives an empty vector, which is how a row that chooses nothing
// compares equal. A blank or malformed line makes parse throw, so stray text on standard output
// fails the test.
std::vector<nlohmann::json> json_lines(const std::string& text) {
    std::vector<nlohmann::json> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
}

// Builds the label for SCOPED_TRACE, so a failed check names the row it came from. The words are
// not quoted, and the empty selection gives an empty label.
std::string joined(const std::vector<std::string>& words) {
    std::string s;
    for (const std::string& w : words) s += w + " ";
    return s;
}

// The search resumes after the inserted text, so a replacement that itself contains the searched
// word is not replaced again. That matters for OUT, whose replacement is an arbitrary temporary
// path. The searched text must not be empty: find would then match at the current position each
// time and the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// GoogleTest constructs a new fixture for each test, so a test starts with its own folder and
// archive, and folders left by one cannot be found by another. The fixture keeps the source files
// beside the archive built from them, which lets a test work out expected bytes without reading
// the archive back.
class Selecting : public ::testing::Test {
protected:
    TempDir dir;
    std::vector<kestrune_dat::WriterFile> files = sample_files();
    // This initializer uses both dir and files. Members are initialized in declaration order, so
    // it has to stay below them.
    std::string archive = write_archive(dir, "sample.dat", build(files)).string();

    // An identifier that is not among the source files gives an empty string, not a failure. A
    // mistyped identifier in a table therefore adds nothing to the expected bytes and shows up
    // only when the outputs are compared.
    std::string bytes_of_file(std::uint32_t id) const {
        for (const auto& f : files) {
            if (f.id == id) return {f.bytes.begin(), f.bytes.end()};
        }
        return {};
    }
};

// Each row goes through ls, verify, cat, extract to standard output, extract to a folder, and
// strings. The identifiers are recovered from what each command printed or wrote and compared with
// the same chosen list, so a command that reads selections differently fails on the row that shows
// it.
TEST_F(Selecting, EveryCommandChoosesTheSameFiles) {
    struct Row {
        std::vector<std::string> selection;
        std::vector<std::uint32_t> chosen;
        std::string err{};  // CMD stands for the command's name; a report means status 1
    };
    // The chosen lists must be ascending, because the outputs are compared with them in order.
    // Patterns are matched against the padded spelling: 0x0* takes 0x0A000003 because its first
    // digit is 0, and 0x?a* takes it because its second is A. Decimal 822083600 is 0x31000010, and
    // 16777217 is 0x01000001, so the row that gives both spellings of one file still expects it
    // once.
    const Row rows[] = {
        {{}, {0x01000001, 0x01000002, 0x0A000003, 0x31000010, 0x31000011, 0xFFFF0001}},
        {{"0x31000010"}, {0x31000010}},
        {{"822083600"}, {0x31000010}},
        {{"0X31000010"}, {0x31000010}},
        // Ascending and once each, whatever the order and repetitions given.
        {{"0x31000011", "0x01000001", "0x31000011", "16777217"}, {0x01000001, 0x31000011}},
        {{"0x31*"}, {0x31000010, 0x31000011}},
        {{"0x0*"}, {0x01000001, 0x01000002, 0x0A000003}},
        {{"0x*"}, {0x01000001, 0x01000002, 0x0A000003, 0x31000010, 0x31000011, 0xFFFF0001}},
        {{"0x3100001*"}, {0x31000010, 0x31000011}},
        {{"0x31000011*"}, {0x31000011}},
        // Inclusive at both ends, in either spelling, up to the last identifier.
        {{"0x01000002-0x31000010"}, {0x01000002, 0x0A000003, 0x31000010}},
        {{"16777217-16777218"}, {0x01000001, 0x01000002}},
        {{"0xFFFF0001-0xFFFFFFFF"}, {0xFFFF0001}},
        {{"0x31000010-0x31000010", "0x0A*"}, {0x0A000003, 0x31000010}},
        // * and ? anywhere over the 0xXXXXXXXX spelling, any case.
        {{"0x3100001?"}, {0x31000010, 0x31000011}},
        {{"0x*1"}, {0x01000001, 0x31000011, 0xFFFF0001}},
        {{"0x?a*", "0xffff*"}, {0x0A000003, 0xFFFF0001}},
        // File type names as selectors, and patterns over them.
        {{"LanguageString"}, {0x31000010, 0x31000011}},
        {{"prefix0?", "0x31000011"}, {0x01000001, 0x01000002, 0x0A000003, 0x31000011}},
        {{"*"}, {0x01000001, 0x01000002, 0x0A000003, 0x31000010, 0x31000011, 0xFFFF0001}},
        // Types by name in any case, repeated or comma-separated, or both.
        {{"--type", "languagestring", "--type", "PREFIX0A"}, {0x0A000003, 0x31000010, 0x31000011}},
        {{"--type", "Prefix01,IdFFFF0001"}, {0x01000001, 0x01000002, 0xFFFF0001}},
        // Types and identifiers together: both must hold, and an identifier
        // of another type is left out without a word.
        {{"--type", "Prefix01", "0x01000002", "0x0A000003"}, {0x01000002}},
        // What matches nothing is reported, and the rest still chosen.
        {{"0x7"}, {}, "kestrune-dat CMD: 0x00000007: no such file in the archive\n"},
        {{"0x31*", "0x5*"}, {0x31000010, 0x31000011}, "kestrune-dat CMD: 0x5*: no file in the archive matches\n"},
        {{"0x02000000-0x09FFFFFF"}, {}, "kestrune-dat CMD: 0x02000000-0x09FFFFFF: no file in the archive matches\n"},
        {{"--type", "Prefix02", "--type", "Prefix01"},
         {0x01000001, 0x01000002},
         "kestrune-dat CMD: --type Prefix02: no file in the archive matches\n"},
        {{"--type", "Prefix01", "0x31*"}, {}, "kestrune-dat CMD: no file in the archive matches the selection\n"},
        {{"0x?9*"}, {}, "kestrune-dat CMD: 0x?9*: no file in the archive matches\n"},
        {{"Prefix02", "0x31000010"}, {0x31000010}, "kestrune-dat CMD: Prefix02: no file in the archive matches\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(joined(row.selection));
        const int status = row.err.empty() ? 0 : 1;
        // The selection goes after the fixed arguments, so its words follow the archive, or the
        // folder in the extract call that names one. Rows that contain --type thus also check that
        // the option is accepted after positional arguments.
        auto with = [&](std::vector<std::string> args) {
            args.insert(args.end(), row.selection.begin(), row.selection.end());
            return run_cli(args);
        };
        // The expected report is the same for each command apart from the name in its prefix, so
        // one row serves them all. A row with no report gives an empty string, which also requires
        // standard error to be empty.
        auto err_of = [&](std::string_view command) { return replace_all(row.err, "CMD", command); };

        const CliRun ls = with({"ls", "--json", archive});
        EXPECT_EQ(ls.status, status);
        EXPECT_EQ(ls.err, err_of("ls"));
        std::vector<std::uint32_t> listed;
        // The identifiers are printed as hexadecimal strings. With base 16, stoul accepts the
        // leading 0x, and the list is left in printed order so that the comparison below checks
        // the order too.
        for (const auto& j : json_lines(ls.out))
            listed.push_back(std::stoul(j.at("id").get<std::string>(), nullptr, 16));
        EXPECT_EQ(listed, row.chosen);

        // Verification runs with two jobs, but the identifiers are not sorted before they are
        // compared. Results must therefore come out in ascending order whichever job finishes
        // first.
        const CliRun verified = with({"verify", "-v", "--json", "-j", "2", archive});
        EXPECT_EQ(verified.status, status);
        EXPECT_EQ(verified.err, err_of("verify"));
        std::vector<std::uint32_t> checked;
        for (const auto& j : json_lines(verified.out)) {
            // Lines without an id do not describe a single file, so they are passed over here
            // instead of making at() throw.
            if (j.contains("id")) checked.push_back(std::stoul(j.at("id").get<std::string>(), nullptr, 16));
        }
        EXPECT_EQ(checked, row.chosen);

        // Both cat and extract -O must write the chosen files end to end in ascending order, with
        // nothing between them. When nothing is chosen the expected output is empty.
        std::string expected_bytes;
        for (const std::uint32_t id : row.chosen) expected_bytes += bytes_of_file(id);
        // Without a selection cat is a usage error with status 2, which the test of refused
        // selections covers, so the first row cannot go through it.
        if (!row.selection.empty()) {
            const CliRun cat = with({"cat", archive});
            EXPECT_EQ(cat.status, status);
            EXPECT_EQ(cat.err, err_of("cat"));
            // The comparison is made inside EXPECT_TRUE so that a mismatch prints the short
            // message, where EXPECT_EQ would print both binary strings.
            EXPECT_TRUE(cat.out == expected_bytes) << "cat wrote other bytes";
        }
        const CliRun piped = with({"extract", "-O", archive});
        EXPECT_EQ(piped.status, status);
        EXPECT_EQ(piped.err, err_of("extract"));
        EXPECT_TRUE(piped.out == expected_bytes) << "extract -O wrote other bytes";

        // The subtraction gives the row's index, so each row extracts into a folder of its own and
        // finds no files from an earlier one. It works because row is a reference into the array;
        // with a copy the pointer arithmetic would be meaningless.
        const fs::path out = dir / ("out" + std::to_string(&row - rows));
        const CliRun extracted = with({"extract", "-q", archive, out.string()});
        EXPECT_EQ(extracted.status, status);
        EXPECT_EQ(extracted.err, err_of("extract"));
        std::vector<std::uint32_t> written;
        // A row that chooses nothing may leave no folder behind, and the directory iterator throws
        // on a missing path. In that case written stays empty, as the row expects.
        if (fs::exists(out)) {
            for (const auto& e : fs::recursive_directory_iterator(out)) {
                // Extracted files may lie in subfolders, hence the recursive walk. The file name
                // without its extension is the identifier in hexadecimal; a name that does not
                // start with a number would make stoul throw.
                if (e.is_regular_file()) written.push_back(std::stoul(e.path().stem().string(), nullptr, 16));
            }
        }
        // Directory iteration has no defined order, so the identifiers are sorted before they meet
        // the ascending list.
        std::sort(written.begin(), written.end());
        EXPECT_EQ(written, row.chosen);

        // strings takes the language strings among the chosen files.
        std::vector<std::uint32_t> texts;
        const CliRun strings = with({"strings", "--json", archive});
        for (const auto& j : json_lines(strings.out))
            texts.push_back(std::stoul(j.at("id").get<std::string>(), nullptr, 16));
        std::vector<std::uint32_t> chosen_texts;
        // The top byte tells the language strings of the sample apart: 0x31000010 >> 24 is 0x31,
        // while 0x0A000003 >> 24 is 0x0A. copy_if keeps the row's order, so this list is ascending
        // as well.
        std::copy_if(row.chosen.begin(), row.chosen.end(), std::back_inserter(chosen_texts),
                     [](std::uint32_t id) { return id >> 24 == 0x31; });
        EXPECT_EQ(texts, chosen_texts);
        // When the selection includes language strings, the status and report match those of the
        // other commands. When it includes none, strings exits with 1 even where they succeed:
        // 0x0* chooses three files and gives 0 elsewhere, but none of them is a language string.
        // The wording of that report is not checked here.
        if (!chosen_texts.empty()) {
            EXPECT_EQ(strings.status, status);
            EXPECT_EQ(strings.err, err_of("strings"));
        } else {
            EXPECT_EQ(strings.status, 1) << strings.err;
        }
    }
}

// Status 2 marks a command line that cannot be understood, as opposed to status 1 for a
// well-formed selection that matches nothing. Standard output must stay empty even when an earlier
// selector is good, as in the rm case that starts with 0x*.
TEST_F(Selecting, BadSelectionsAndOptionsAreRefusedBeforeAnyOutput) {
    const std::string out_dir = (dir / "x").string();
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::string id_forms = "0x and up to 8 hexadecimal digits, or a decimal number below 2^32";
    const Case cases[] = {
        {{"ls", archive, "0x10-0x1"},
         "kestrune-dat ls: error: invalid range '0x10-0x1': 0x00000010 is above 0x00000001\n"},
        {{"ls", archive, "0x123456789"},
         "kestrune-dat ls: error: invalid identifier '0x123456789': expected " + id_forms},
        {{"ls", archive, "0x000000001"}, "kestrune-dat ls: error: invalid identifier '0x000000001'"},
        {{"ls", archive, "0x123456789*"},
         "kestrune-dat ls: error: invalid pattern '0x123456789*': expected 0x and up to 8 hexadecimal digits, ? and * "
         "(8 positions when there is no *), or a file type name with ? and *\n"},
        {{"ls", archive, "0x3?"}, "kestrune-dat ls: error: invalid pattern '0x3?'"},
        {{"rm", archive, "0x*", "0x1?-2"}, "kestrune-dat rm: error: invalid pattern '0x1?-2'"},
        {{"rm", archive, "Nothing*"}, "kestrune-dat rm: error: invalid pattern 'Nothing*': no file type name matches"},
        {{"ls", archive, "Languagestrin"},
         "kestrune-dat ls: error: invalid identifier 'Languagestrin': expected " + id_forms +
             ", or a file type name\n"},
        {{"cat", archive, "4294967296"}, "kestrune-dat cat: error: invalid identifier '4294967296'"},
        {{"cat", archive, "0-4294967296"},
         "kestrune-dat cat: error: invalid range '0-4294967296': '4294967296' is not an identifier (" + id_forms +
             ")\n"},
        {{"verify", archive, "0x1-"}, "kestrune-dat verify: error: invalid range '0x1-': '' is not an identifier"},
        {{"verify", archive, "0x1-0x2-0x3"},
         "kestrune-dat verify: error: invalid range '0x1-0x2-0x3': '0x2-0x3' is not an identifier"},
        {{"strings", archive, "31*"}, "kestrune-dat strings: error: invalid pattern '31*'"},
        {{"strings", archive, "0x3G*"}, "kestrune-dat strings: error: invalid pattern '0x3G*'"},
        {{"extract", archive, out_dir, "x*"}, "kestrune-dat extract: error: invalid pattern 'x*'"},
        {{"extract", archive, out_dir, "0x\x1b[2J*"}, "kestrune-dat extract: error: invalid pattern '0x\\u{1b}[2J*'"},
        {{"extract", archive, out_dir, "0x5-0x4"}, "kestrune-dat extract: error: invalid range '0x5-0x4'"},
        {{"extract", archive, out_dir, "--type", "Prefix01,bogus"},
         "kestrune-dat extract: error: unknown file type 'bogus'"},
        {{"extract", "-O", archive, "0x1", "zz"}, "kestrune-dat extract: error: invalid identifier 'zz'"},
        {{"cat", archive}, "kestrune-dat cat: error: no file chosen: give identifiers, ranges, patterns or --type\n"},
        {{"extract", archive}, "kestrune-dat extract: error: DIR is required, or -O (--stdout)"},
        {{"extract", archive, "-"}, "kestrune-dat extract: error: the destination '-' would be a folder named '-'"},
        {{"extract", "-q", "-v", archive, out_dir}, "kestrune-dat extract: error: -q and -v cannot be used together\n"},
        {{"extract", "--overwrite", "--skip-existing", archive, out_dir},
         "kestrune-dat extract: error: --overwrite and --skip-existing cannot be used together\n"},
        {{"extract", "-O", archive, "-C", out_dir}, "kestrune-dat extract: error: -C names the folder to write into"},
        {{"extract", "-O", "--overwrite", archive},
         "kestrune-dat extract: error: --overwrite is about files in DIR; it does not go with -O\n"},
        {{"verify", "--progress", "sometimes", archive},
         "kestrune-dat verify: error: invalid value 'sometimes' for --progress: expected auto, always or never\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(joined(c.args));
        const CliRun r = run_cli(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
        // The prefix check above says nothing about what follows it. Counting newlines makes sure
        // the whole report is a single line, with no usage text after it.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    // The extract cases share this folder and nothing creates it beforehand, so one check after
    // the loop covers them together. The path "-" is relative to the working directory, where a
    // folder of that name would have been made.
    EXPECT_FALSE(fs::exists(out_dir));
    EXPECT_FALSE(fs::exists("-"));
}

// tar -xf A MEMBER -C DIR: selectors follow the archive, and a word where
// DIR would be that reads as a selector is refused, never made a folder.
TEST_F(Selecting, ExtractTellsAFolderFromASelector) {
    const std::string refused =
        "reads as a selector, not a folder: name the folder with -C DIR; selectors follow "
        "the archive (extract ARCHIVE SELECTOR... -C DIR)\n";
    struct Form {
        std::vector<std::string> args;  // after "extract ARCHIVE"; OUT is the temporary folder
        std::string folder;             // the folder written, below it
        std::vector<std::uint32_t> written;
        std::string err{};
    };
    // Forms that name a folder but no selector extract the whole archive, so they expect this
    // list.
    const std::vector<std::uint32_t> all = {0x01000001, 0x01000002, 0x0A000003, 0x31000010, 0x31000011, 0xFFFF0001};
    // The same word is read differently by position. 0x31000010 directly after the archive is
    // refused, but it is a folder when it comes with a path or after -C, and a selector when it
    // follows the archive and -C gives the folder elsewhere. A refused form leaves folder and
    // written empty because neither is looked at.
    const Form forms[] = {
        {{"OUT/0x31000010"}, "0x31000010", all},  // a path is never a selector
        {{"0x31000010"}, "", {}, "'0x31000010' " + refused},
        {{"0x31*"}, "", {}, "'0x31*' " + refused},
        {{"822083600"}, "", {}, "'822083600' " + refused},
        {{"languagestring"}, "", {}, "'languagestring' " + refused},
        {{"0x01000001-0x01000002"}, "", {}, "'0x01000001-0x01000002' " + refused},
        {{"OUT/x", "0x31*"}, "x", {0x31000010, 0x31000011}},
        {{"0x31000010", "-C", "OUT/y"}, "y", {0x31000010}},
        {{"-C", "OUT/z", "Prefix01", "0x?A*"}, "z", {0x01000001, 0x01000002, 0x0A000003}},
        {{"-C", "OUT/0x31000010"}, "0x31000010", all},
    };
    for (const Form& f : forms) {
        SCOPED_TRACE(joined(f.args));
        // The folder is only named here, not created. Its absence after a refusal therefore shows
        // that nothing was written, and a successful form shows that extract creates the missing
        // parents itself.
        const fs::path out = dir / ("forms" + std::to_string(&f - forms));
        std::vector<std::string> args = {"extract", "-q", archive};
        for (const std::string& a : f.args) args.push_back(replace_all(a, "OUT", out.string()));
        const CliRun r = run_cli(args);
        // An empty err does not end with the refusal text, so the forms that should succeed fall
        // through to the check of written files.
        const bool refusal = f.err.ends_with(refused);
        EXPECT_EQ(r.status, refusal ? 2 : 0) << r.err;
        if (refusal) {
            EXPECT_EQ(r.err, "kestrune-dat extract: error: " + f.err);
            EXPECT_FALSE(fs::exists(out));
            // In the refused forms the first argument is the selector itself. Taken as a folder it
            // would be relative to the working directory and not below out, so it needs a check of
            // its own.
            EXPECT_FALSE(fs::exists(f.args.front()));
            continue;
        }
        std::vector<std::uint32_t> written;
        const fs::path root = out / f.folder;
        if (fs::exists(root)) {
            for (const auto& e : fs::recursive_directory_iterator(root)) {
                if (e.is_regular_file()) written.push_back(std::stoul(e.path().stem().string(), nullptr, 16));
            }
        }
        std::sort(written.begin(), written.end());
        EXPECT_EQ(written, f.written);
    }
}

}  // namespace
}  // namespace kestrune_dat_tool
