// The command line: every parser reason and every check after parsing, with
// what reaches standard output, standard error and the exit status.
#include "options.hpp"
#include "runner_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <sstream>

namespace {

using namespace check_runner;
using runner_fixture::run_checks;
using ::testing::HasSubstr;
using ::testing::Not;

// An empty outcome is a success, so a non-zero status in these tests comes from the command line
// and not from a check.
CheckOutcome passes() { return {}; }

// Two passing checks whose names share no filter text: a filter or --skip on one name leaves
// exactly one check, which makes the effect visible in the "running N tests" line.
const std::array kChecks{Descriptor{.name = "alpha", .kind = CheckKind::Integration, .run = passes},
                         Descriptor{.name = "beta", .kind = CheckKind::Integration, .run = passes}};

// One rejected command line. The text in err leaves out the "error: " prefix and the final
// newline, which the test adds before comparing.
struct Case {
    std::vector<std::string> args;
    bool experimental_env;  // KESTRUNE_EXPERIMENTAL set
    std::string err;        // exact standard error; standard output stays empty
};

// Rows with two faults fix which one is reported. A bad shuffle seed comes before the --ignored
// and --include-ignored conflict, that conflict comes before a zero --test-threads, and a bad
// --color comes before a bad --format. Reordering the checks in the option code breaks these rows.
// Short and long spellings count as one option, so -q with --quiet is a repeat.
const Case kErrors[] = {
    {{"--bogus"}, false, "Unrecognized option: 'bogus'"},
    {{"-x"}, false, "Unrecognized option: 'x'"},
    {{"-qx"}, false, "Unrecognized option: 'x'"},
    {{"--bogus=1"}, false, "Unrecognized option: 'bogus'"},
    {{"--Help"}, false, "Unrecognized option: 'Help'"},
    {{"--logfile"}, false, "Argument to option 'logfile' missing"},
    {{"--skip"}, false, "Argument to option 'skip' missing"},
    {{"-Z"}, true, "Argument to option 'Z' missing"},
    {{"--list=yes"}, false, "Option 'list' does not take an argument"},
    {{"--help=1"}, false, "Option 'help' does not take an argument"},
    {{"--exact", "--exact"}, false, "Option 'exact' given more than once"},
    {{"-q", "--quiet"}, false, "Option 'quiet' given more than once"},
    {{"--test-threads=1", "--test-threads", "2"}, false, "Option 'test-threads' given more than once"},
    {{"--nocapture", "--nocapture"}, false, "Option 'nocapture' given more than once"},
    // parser errors come before --help
    {{"--help", "--bogus"}, false, "Unrecognized option: 'bogus'"},
    {{"-Z", "unstable-options"}, false, "the option `Z` is only accepted on the experimental channel"},
    {{"-Z", "stable"}, true, "Unrecognized option to `Z`"},
    {{"-Zother"}, true, "Unrecognized option to `Z`"},
    {{"--force-run-in-process"},
     false,
     "The \"force-run-in-process\" flag is only accepted on the experimental channel with -Z unstable-options"},
    {{"--exclude-expected-failures"},
     true,
     "The \"exclude-expected-failures\" flag is only accepted on the experimental channel with -Z unstable-options"},
    {{"--shuffle", "--fail-fast"},
     false,
     "The \"fail-fast\" flag is only accepted on the experimental channel with -Z unstable-options"},
    {{"--shuffle", "--report-time"},
     false,
     "The \"report-time\" flag is only accepted on the experimental channel with -Z unstable-options"},
    {{"--shuffle", "--ensure-time"},
     false,
     "The \"ensure-time\" flag is only accepted on the experimental channel with -Z unstable-options"},
    {{"--shuffle-seed=1", "--shuffle"},
     false,
     "The \"shuffle\" flag is only accepted on the experimental channel with -Z unstable-options"},
    {{"--shuffle-seed=x"},
     false,
     "The \"shuffle-seed\" flag is only accepted on the experimental channel with -Z unstable-options"},
    {{"-Zunstable-options", "--shuffle-seed=x"},
     true,
     "argument for --shuffle-seed must be a number (error: invalid digit found in string)"},
    {{"-Zunstable-options", "--shuffle-seed="},
     true,
     "argument for --shuffle-seed must be a number (error: cannot parse integer from empty string)"},
    {{"-Zunstable-options", "--shuffle-seed", "18446744073709551616"},
     true,
     "argument for --shuffle-seed must be a number (error: number too large to fit in target type)"},
    {{"-Zunstable-options", "--shuffle-seed", "-1", "--ignored", "--include-ignored"},
     true,
     "argument for --shuffle-seed must be a number (error: invalid digit found in string)"},
    {{"--ignored", "--include-ignored", "--test-threads=0"},
     false,
     "the options --include-ignored and --ignored are mutually exclusive"},
    {{"--test-threads", "0"}, false, "argument for --test-threads must not be 0"},
    {{"--test-threads=000"}, false, "argument for --test-threads must not be 0"},
    {{"--test-threads=+2"},
     false,
     "argument for --test-threads must be a number > 0 (error: invalid digit found in string)"},
    {{"--test-threads= 2"},
     false,
     "argument for --test-threads must be a number > 0 (error: invalid digit found in string)"},
    {{"--test-threads="},
     false,
     "argument for --test-threads must be a number > 0 (error: cannot parse integer from empty string)"},
    {{"--test-threads=99999999999999999999"},
     false,
     "argument for --test-threads must be a number > 0 (error: number too large to fit in target type)"},
    {{"--test-threads=2", "--color=sometimes"},
     false,
     "argument for --color must be auto, always, or never (was sometimes)"},
    {{"--color", "", "--format=xml"}, false, "argument for --color must be auto, always, or never (was )"},
    {{"--format", "json"},
     false,
     "The \"json\" format is only accepted on the experimental channel with -Z unstable-options"},
    {{"--format=junit"},
     true,
     "The \"junit\" format is only accepted on the experimental channel with -Z unstable-options"},
    {{"--format=xml"}, false, "argument for --format must be pretty, terse, json or junit (was xml)"},
    {{"-Zunstable-options", "--format=JSON"},
     true,
     "argument for --format must be pretty, terse, json or junit (was JSON)"},
};

// Compares both streams in full: a rejected command line leaves standard output empty, without
// even the "running N tests" line, and puts one line on standard error. Status 101 is expected for
// parser errors and for failed value checks alike.
TEST(CommandLine, InvalidCommandLinesFailBeforeAnythingRuns) {
    for (const Case& c : kErrors) {
        auto env = runner_fixture::quiet_env();
        // The variable is set to an empty value on purpose: its presence is what opens the
        // experimental channel, not its content.
        if (c.experimental_env) env.variables["KESTRUNE_EXPERIMENTAL"] = "";
        auto r = run_checks(c.args, kChecks, env);
        // All rows share the same expectations, so the trace adds the arguments to a failure
        // message; without it the failing row could not be told.
        SCOPED_TRACE(::testing::PrintToString(c.args));
        EXPECT_EQ(r.status, 101);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "error: " + c.err + "\n");
    }
}

// Each row must succeed, leave standard error empty and show one telling piece of output. The
// experimental variable is set for all rows, though only the shuffle row needs it.
TEST(CommandLine, AcceptedForms) {
    auto env = runner_fixture::quiet_env();
    env.variables["KESTRUNE_EXPERIMENTAL"] = "";
    struct Ok {
        std::vector<std::string> args;
        std::string out_contains;
    };
    // The expected text shows how the arguments were read. In the first row "2" is taken as the
    // value of --test-threads, so "alpha" is the single filter and one test runs; had "2" become a
    // filter too, the row could not show that. Two filters select the union, so alpha and beta
    // give 2 tests. An explicit --format pretty wins over -q, while -q alone gives one dot for
    // each check.
    const Ok cases[] = {
        {{"--test-threads", "2", "alpha"}, "running 1 test\n"},
        {{"alpha", "--test-threads=1", "beta"}, "running 2 tests\n"},
        {{"--skip=alpha"}, "running 1 test\n"},
        {{"-q", "--format", "pretty"}, "test alpha ... ok\n"},
        {{"-q"}, "running 2 tests\n..\n"},
        {{"--format=terse"}, "running 2 tests\n..\n"},
        {{"-Z", "unstable-options", "--shuffle", "--shuffle-seed", "3"}, "(shuffle seed: 3)"},
        {{"--color=always"}, "test alpha ... ok\n"},  // no TERM: no terminal description
    };
    // The same env serves every row, so a row must not depend on a variable that another one would
    // need unset.
    for (const Ok& c : cases) {
        auto r = run_checks(c.args, kChecks, env);
        SCOPED_TRACE(::testing::PrintToString(c.args));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_THAT(r.out, HasSubstr(c.out_contains));
    }
    // An option given twice is an error even when both say the same.
    EXPECT_EQ(run_checks({"--color=never", "--color=never"}, kChecks, env).status, 101);
}

// Help is answered after parsing but before values are checked. The extra arguments
// --test-threads=0 and --format=xml are both errors in kErrors, yet here the status is 0 and
// nothing reaches standard error. An unknown option still wins over --help, as the row with
// --bogus shows.
TEST(CommandLine, HelpPrintsUsageAndRunsNothing) {
    for (auto flag : {"-h", "--help"}) {
        auto r = run_checks({flag, "--test-threads=0", "--format=xml"}, kChecks);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, detail::usage_text("prog"));
    }
    // An entirely empty argument list, without even a program name, must be accepted. It goes
    // straight to run because run_checks is the helper used for lists that do hold arguments.
    std::ostringstream out, err;
    const std::vector<std::string> no_args;
    EXPECT_EQ(run(no_args, kChecks, runner_fixture::quiet_env(), out, err), 0);
    EXPECT_THAT(out.str(), HasSubstr("running 2 tests"));
}

// Descriptions start at column 24, counted from 0. An option whose text leaves no room before that
// column gets a row of its own and its description starts on the next one. "--include-ignored" is
// indented by 8 and ends at 25, so it wraps; "--ignored" ends at 17 and is padded with 7 spaces.
TEST(CommandLine, UsageTextLayout) {
    const std::string text = detail::usage_text("./prog");
    EXPECT_THAT(text, testing::StartsWith("Usage: ./prog [OPTIONS] [FILTERS...]\n\nOptions:\n"
                                          "        --include-ignored \n"
                                          "                        Run ignored and not ignored tests\n"
                                          "        --ignored       Run only ignored tests\n"));
    // Rows are matched together with their line breaks, so a changed wrap point or a changed
    // indent of a continuation row fails as well as changed wording. The last row ends in three
    // line breaks, which fixes where the option table stops.
    for (std::string row : {
             std::string("        --test          Run tests and not benchmarks\n"),
             std::string("    -h, --help          Display this message\n"),
             std::string("        --logfile PATH  Write logs to the specified file (deprecated)\n"),
             std::string("        --no-capture    don't capture stdout/stderr of each task, allow\n"
                         "                        printing directly\n"),
             std::string("        --skip FILTER   Skip tests whose names contain FILTER (this flag can\n"
                         "                        be used multiple times)\n"),
             std::string("    -q, --quiet         Display one character per test instead of one line.\n"
                         "                        Alias to --format=terse\n"),
             std::string("        --color auto|always|never\n"
                         "                        Configure coloring of output:\n"
                         "                        auto = colorize if stdout is a tty and tests are run\n"
                         "                        on serially (default);\n"
                         "                        always = always colorize output;\n"
                         "                        never = never colorize output;\n"),
             std::string("        --format pretty|terse|json|junit\n"
                         "                        Configure formatting of output:\n"
                         "                        pretty = Print verbose output;\n"),
             std::string("    -Z unstable-options Enable experimental flags:\n"
                         "                        unstable-options = Allow use of experimental features\n"),
             std::string("        --shuffle-seed SEED\n"
                         "                        Run tests in random order; seed the random number\n"
                         "                        generator with SEED\n\n\n"),
         })
        EXPECT_THAT(text, HasSubstr(row));
    // The parser takes --nocapture, since kErrors has it rejected only as a repeat, but the usage
    // text lists just the --no-capture spelling.
    EXPECT_THAT(text, Not(HasSubstr("--nocapture")));
    EXPECT_THAT(text, HasSubstr("\n\nTest Attributes:\n\n"));
    EXPECT_EQ(text.back(), '\n');
    // Blank description lines are dropped: no option row is followed by an
    // indented empty row.
    EXPECT_THAT(text, Not(HasSubstr(std::string(24, ' ') + "\n")));
    // Description rows stay within 24 + 54 columns.
    std::istringstream lines(text.substr(0, text.find("\n\n\n")));
    // The text is cut at the first run of three line breaks, so the limit of 78 covers the usage
    // line and the option table but not the prose below, which may be wider.
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 78u) << line;
}

// The whole text must be digits. Signs, spaces on either side, exponents and hex prefixes are
// refused instead of being skipped or cutting the number short, as the strtoull family would do.
TEST(CommandLine, StrictDecimal) {
    using detail::parse_decimal;
    // This is 2^64 - 1, the largest value that fits. The last entry of the bad list is one more
    // and must fail instead of wrapping round to 0.
    EXPECT_EQ(parse_decimal("18446744073709551615").value(), 18446744073709551615ULL);
    // Leading zeros are allowed and do not mean octal. This agrees with --test-threads=000 being
    // reported as a zero and not as a malformed number.
    EXPECT_EQ(parse_decimal("007").value(), 7u);
    for (auto bad : {"", "+1", "-1", " 1", "1 ", "1e3", "0x10", "18446744073709551616"})
        EXPECT_FALSE(parse_decimal(bad).has_value()) << bad;
}

}  // namespace
