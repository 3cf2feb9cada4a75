// What the build writes beside the tool for a shell: the bash completion
// script, loaded and driven in bash, and the manual pages, rendered by man.
#include <unistd.h>

#include <gtest/gtest.h>
#include <test_support/process.hpp>
#include <test_support/temp_dir.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace kestrune_dat_tool {
namespace {

namespace fs = std::filesystem;
using test_support::run_process;
using test_support::TempDir;

// Looks through PATH as a shell would, for a file this process may execute. An unset PATH counts
// as empty and gives false. Empty entries, which a shell takes as the current folder, are skipped.
bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        if (!dir.empty() && ::access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
    }
    return false;
}

// Sorting makes the comparison independent of the order in which bash offers its replies. Empty
// output gives an empty vector, which matches a case with no replies.
std::vector<std::string> lines_sorted(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

TEST(Completion, LoadsInBashAndRegistersTheTool) {
    // After -c and the script, bash assigns the next argument to $0, so the second "bash" is a
    // placeholder and the completion file becomes $1. complete -p fails when nothing is registered
    // for the name.
    const auto r =
        run_process("bash", {"-c", "source \"$1\" && complete -p kestrune-dat", "bash", KESTRUNE_DAT_COMPLETION});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "complete -F _kestrune_dat kestrune-dat\n");
}

TEST(Completion, CompletesCommandsOptionsTypeNamesAndFiles) {
    TempDir dir;
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // bash lists the folder. Both names start with p and the folder out does not, which is what
    // the case completing "p" relies on.
    std::ofstream(dir / "portal.dat") << "p";
    std::ofstream(dir / "patch.dat") << "p";
    fs::create_directory(dir / "out");
    // In the folder: the script, then COMP_WORDS and COMP_CWORD as bash sets
    // them, then the completion function; one reply a line.
    const std::string driver =
        "cd \"$2\" && source \"$1\" && COMP_CWORD=$3 && COMP_WORDS=(\"${@:4}\") && _kestrune_dat &&"
        " for w in \"${COMPREPLY[@]}\"; do printf '%s\\n' \"$w\"; done";
    struct Case {
        std::vector<std::string> words;  // the last is the one completed
        std::vector<std::string> replies;
    };
    const Case cases[] = {
        {{"ve"}, {"verify"}},
        {{"di"}, {"diff"}},
        {{"--he"}, {"--help"}},
        {{"diff", "--st"}, {"--stored"}},
        {{"diff", "--json", "p"}, {"patch.dat", "portal.dat"}},
        {{"ls", "--type", "Lang"}, {"LanguageString"}},
        {{"ls", "--type", "lang"}, {"LanguageString"}},
        // Bash splits "--type=Lang" at '=' unless COMP_WORDBREAKS lacks it.
        {{"ls", "--type", "=", "Lang"}, {"LanguageString"}},
        {{"ls", "--type=Lang"}, {"--type=LanguageString"}},
        {{"extract", "portal.dat", "out", "--type", "Cell"}, {"CellFFFE", "CellFFFF", "CellNumbered"}},
        {{"verify", "--jobs", ""}, {}},
    };
    for (const Case& c : cases) {
        // These become $0 to $3 and then the words from $4 on. COMP_CWORD is an index that counts
        // the program name as word 0, so the number of words after it points at the last one: for
        // diff --st the array is kestrune-dat, diff, --st and the index is 2.
        std::vector<std::string> args{
            "-c",          driver, "bash", KESTRUNE_DAT_COMPLETION, dir.path().string(), std::to_string(c.words.size()),
            "kestrune-dat"};
        args.insert(args.end(), c.words.begin(), c.words.end());
        const auto r = run_process("bash", args);
        std::vector<std::string> expected = c.replies;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(r.status, 0) << c.words.back();
        EXPECT_EQ(r.err, "") << c.words.back();
        EXPECT_EQ(lines_sorted(r.out), expected) << c.words.back();
    }
}

// The pages exist only when the build could make them, so a missing main page or a missing man
// skips the test. Once the main page is there, a missing command page is a failure.
TEST(ManualPages, OnePerCommandRenderWithoutWarnings) {
    const fs::path pages = KESTRUNE_DAT_MAN_DIR;
    if (!fs::exists(pages / "kestrune-dat.1")) GTEST_SKIP() << "no manual pages (help2man was not found)";
    if (!on_path("man")) GTEST_SKIP() << "man is not installed";
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(pages)) {
        if (entry.path().extension() != ".1") continue;
        names.insert(entry.path().filename().string());
        // -l renders the given file and does not search the installed manual. Formatting warnings
        // go to standard error, so that must be empty. MANWIDTH fixes the line width, which would
        // otherwise depend on the terminal.
        const auto r = run_process("man", {"-l", "--warnings=w", entry.path().string()}, {.env = {{"MANWIDTH", "80"}}});
        EXPECT_EQ(r.status, 0) << entry.path();
        EXPECT_EQ(r.err, "") << entry.path();
        EXPECT_NE(r.out.find("SEE ALSO"), std::string::npos) << entry.path();
    }
    for (const char* command : {"info", "ls", "cat", "extract", "strings", "verify", "diff", "synth"}) {
        EXPECT_TRUE(names.contains("kestrune-dat-" + std::string(command) + ".1")) << command;
    }
    EXPECT_TRUE(names.contains("kestrune-dat.1"));
    // The hidden completion command has no page.
    EXPECT_FALSE(names.contains("kestrune-dat-completion.1"));
}

}  // namespace
}  // namespace kestrune_dat_tool
