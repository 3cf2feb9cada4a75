// Command line and environment settings into Options.
#include "options.hpp"

#include "context.hpp"

#include <kestrune/parse_uint.hpp>
#include <kestrune/text.hpp>

#include <array>
#include <utility>

namespace check_runner::detail {
namespace {

// One row of the option table. scan uses the names and flags to read arguments, and usage_text
// uses the same rows for the help, so an option added here is accepted and, unless hidden,
// documented; parse_options still has to act on it.
struct OptSpec {
    std::string_view long_name;  // empty for a letter-only option
    char letter;                 // 0 when none
    bool takes_arg;
    // When false, scan rejects a second occurrence.
    bool repeatable;
    bool hidden;  // accepted but left out of the usage text
    std::string_view hint;
    std::string_view description;
};

// usage_text reflows this text, so the empty lines vanish and the other line breaks only start a
// new row.
constexpr std::string_view kReportTimeHelp =
    "Show execution time of each test.\n"
    "\n"
    "The warn and critical times that colour the times shown are read from the environment "
    "settings `KESTRUNE_TEST_TIME_UNIT`, `KESTRUNE_TEST_TIME_INTEGRATION` and "
    "`KESTRUNE_TEST_TIME_DOCTEST`.\n"
    "\n"
    "Each holds `WARN_TIME,CRITICAL_TIME` in milliseconds: `500,2000` means a warn time of 0.5 "
    "seconds and a critical time of 2 seconds.\n"
    "\n"
    "Not available for --format=terse";

constexpr std::string_view kEnsureTimeHelp =
    "Treat excess of the test execution time limit as error.\n"
    "\n"
    "The limits are read from the environment settings `KESTRUNE_TEST_TIME_UNIT`, "
    "`KESTRUNE_TEST_TIME_INTEGRATION` and `KESTRUNE_TEST_TIME_DOCTEST`.\n"
    "\n"
    "Each holds `WARN_TIME,CRITICAL_TIME` in milliseconds.\n"
    "\n"
    "`CRITICAL_TIME` is the limit that a test's run time must not reach.";

// In the order of the usage text.
constexpr std::array<OptSpec, 24> kOptions{{
    {"include-ignored", 0, false, false, false, "", "Run ignored and not ignored tests"},
    {"ignored", 0, false, false, false, "", "Run only ignored tests"},
    {"force-run-in-process", 0, false, false, false, "",
     "Run every test inside this process, even in builds that would otherwise start a "
     "separate process for each test"},
    {"exclude-expected-failures", 0, false, false, false, "", "Leave out the tests that are expected to fail"},
    {"test", 0, false, false, false, "", "Run tests and not benchmarks"},
    {"bench", 0, false, false, false, "", "Run benchmarks instead of tests"},
    {"list", 0, false, false, false, "", "List all tests and benchmarks"},
    {"fail-fast", 0, false, false, false, "", "Don't start new tests after the first failure"},
    {"help", 'h', false, false, false, "", "Display this message"},
    {"logfile", 0, true, false, false, "PATH", "Write logs to the specified file (deprecated)"},
    {"no-capture", 0, false, false, false, "", "don't capture stdout/stderr of each task, allow printing directly"},
    {"nocapture", 0, false, false, true, "", ""},
    {"test-threads", 0, true, false, false, "n_threads", "Number of threads used for running tests in parallel"},
    {"skip", 0, true, true, false, "FILTER",
     "Skip tests whose names contain FILTER (this flag can be used multiple times)"},
    {"quiet", 'q', false, false, false, "",
     "Display one character per test instead of one line. Alias to --format=terse"},
    {"exact", 0, false, false, false, "", "Exactly match filters rather than by substring"},
    {"color", 0, true, false, false, "auto|always|never",
     "Configure coloring of output:\n"
     "            auto   = colorize if stdout is a tty and tests are run on serially (default);\n"
     "            always = always colorize output;\n"
     "            never  = never colorize output;"},
    {"format", 0, true, false, false, "pretty|terse|json|junit",
     "Configure formatting of output:\n"
     "            pretty = Print verbose output;\n"
     "            terse  = Display one character per test;\n"
     "            json   = Output a json document;\n"
     "            junit  = Output a JUnit document"},
    {"show-output", 0, false, false, false, "", "Show captured stdout of successful tests"},
    {"", 'Z', true, false, false, "unstable-options",
     "Enable experimental flags:\n"
     "            unstable-options = Allow use of experimental features"},
    {"report-time", 0, false, false, false, "", kReportTimeHelp},
    {"ensure-time", 0, false, false, false, "", kEnsureTimeHelp},
    {"shuffle", 0, false, false, false, "", "Run tests in random order"},
    {"shuffle-seed", 0, true, false, false, "SEED",
     "Run tests in random order; seed the random number generator with SEED"},
}};

// Appended to the usage text unchanged, unlike the option descriptions, so its lines have to be
// broken by hand.
constexpr std::string_view kParagraphs =
    "Each FILTER is compared with the name of every test, and only the tests whose\n"
    "names contain a filter are run. Several filters may be given: a test runs when\n"
    "its name matches any of them.\n"
    "\n"
    "Tests run in parallel by default. To run them one at a time, pass\n"
    "--test-threads with the value 1.\n"
    "\n"
    "Tests run in alphabetical order by default. --shuffle runs them in random order\n"
    "and prints the seed it used; passing that seed to --shuffle-seed runs them in\n"
    "the same order again. Neither option changes whether tests run in parallel.\n"
    "\n"
    "The standard output and standard error of every test are captured by default;\n"
    "--no-capture turns this off. Logging is not captured.\n"
    "\n"
    "Test Attributes:\n"
    "\n"
    "    A test is a Descriptor in the static list that the program hands to\n"
    "    check_runner::run_static. Its fields say what the function is:\n"
    "\n"
    "    .run = FUNCTION     - Marks FUNCTION as a test. It takes no arguments and\n"
    "                          returns success or a failure message.\n"
    "    .bench = FUNCTION   - Marks FUNCTION as a benchmark. It takes a Bencher and\n"
    "                          hands it the code to time; without --bench it runs\n"
    "                          once, as a test.\n"
    "    .expected_failure = {ExpectedFailure::Mode::Fail}\n"
    "                        - The test passes only when it fails.\n"
    "    .expected_failure = {ExpectedFailure::Mode::FailContaining, \"TEXT\"}\n"
    "                        - The test passes only when it fails with a message\n"
    "                          that contains TEXT.\n"
    "    .ignored = true     - The test is not run unless --ignored or\n"
    "                          --include-ignored is given; .ignore_message = \"WHY\"\n"
    "                          gives the reason shown beside it.\n";

// Result of scanning: the values found for each option, stored at the option's position in
// kOptions, and the words that belong to no option.
struct Matches {
    // A flag without an argument stores an empty string per occurrence, so presence is read from
    // the number of entries and not from their content.
    std::array<std::vector<std::string>, kOptions.size()> values;  // one entry per occurrence
    std::vector<std::string> free;

    bool present(std::string_view name) const { return !values[index(name)].empty(); }
    // Returns the first occurrence. For an option that is not repeatable it is the only one,
    // because scan has already refused duplicates.
    std::optional<std::string> str(std::string_view name) const {
        const auto& v = values[index(name)];
        if (v.empty()) return std::nullopt;
        return v.front();
    }
    // Finds an option by its long name; a single letter works only for options without a long
    // name. "Z" is found this way, while "q" is not and has to be asked for as "quiet".
    static std::size_t index(std::string_view name) {
        for (std::size_t i = 0; i < kOptions.size(); ++i)
            if (kOptions[i].long_name == name ||
                (kOptions[i].long_name.empty() && name.size() == 1 && kOptions[i].letter == name[0]))
                return i;
        return 0;  // not reached: every name asked for is in the table
    }
};

std::string display_name(const OptSpec& o) {
    return o.long_name.empty() ? std::string(1, o.letter) : std::string(o.long_name);
}

// For mistakes on the command line; the location stays empty.
OptionsError usage_error(std::string message) {
    return OptionsError{OptionsError::Kind::Usage, std::move(message), {}};
}

// For bad environment settings. The default argument is evaluated at each call, so the recorded
// location is the caller's and not this function's.
OptionsError env_failure(std::string message, kestrune::source_location where = kestrune::source_location::current()) {
    return OptionsError{OptionsError::Kind::Failure, std::move(message), location_text(where)};
}

// Splits the arguments into option values and free words without interpreting the values. It stops
// at the first error, and duplicates are looked for only after all words have been read, so an
// unknown option is reported before a repeated one.
kestrune::expected<Matches, std::string> scan(std::span<const std::string> args) {
    Matches m;
    // Skipping empty names keeps a word such as "--=x", whose name part is empty, from matching
    // the letter-only option.
    auto find_long = [](std::string_view name) -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < kOptions.size(); ++i)
            if (!kOptions[i].long_name.empty() && kOptions[i].long_name == name) return i;
        return std::nullopt;
    };
    auto find_letter = [](char c) -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < kOptions.size(); ++i)
            if (kOptions[i].letter == c) return i;
        return std::nullopt;
    };
    // Starts at 1 because the first argument is the program's name.
    for (std::size_t i = 1; i < args.size(); ++i) {
        std::string_view word = args[i];
        // An empty word and a lone "-" count as free words.
        if (word.size() < 2 || word[0] != '-') {
            m.free.emplace_back(word);
            continue;
        }
        if (word == "--") {
            // Everything after "--" is free, even words that begin with a dash. The inner loop
            // advances the same index, so nothing is left for the outer one.
            for (++i; i < args.size(); ++i) m.free.push_back(args[i]);
            break;
        }
        if (word.starts_with("--")) {
            std::string_view body = word.substr(2);
            std::optional<std::string_view> inline_value;
            // Only the first '=' separates name and value: "--skip=a=b" gives the value "a=b", and
            // "--skip=" gives an empty value.
            if (auto eq = body.find('='); eq != std::string_view::npos) {
                inline_value = body.substr(eq + 1);
                body = body.substr(0, eq);
            }
            auto idx = find_long(body);
            if (!idx) return kestrune::unexpected("Unrecognized option: '" + std::string(body) + "'");
            const OptSpec& o = kOptions[*idx];
            if (!o.takes_arg) {
                if (inline_value)
                    return kestrune::unexpected("Option '" + std::string(body) + "' does not take an argument");
                m.values[*idx].emplace_back();
            } else if (inline_value) {
                m.values[*idx].emplace_back(*inline_value);
            } else if (i + 1 < args.size()) {
                // The next word is taken whatever it looks like, so "--skip --list" skips names
                // containing "--list" and does not list. Advancing i keeps the word from being
                // read again.
                m.values[*idx].push_back(args[++i]);
            } else {
                return kestrune::unexpected("Argument to option '" + std::string(body) + "' missing");
            }
            continue;
        }
        // A group of letters; a letter that takes an argument takes the rest
        // of the word, or the next word.
        for (std::size_t j = 1; j < word.size(); ++j) {
            // Flags in a group are handled one after another: "-qZunstable-options" sets q, then
            // gives Z the value "unstable-options".
            auto idx = find_letter(word[j]);
            if (!idx) return kestrune::unexpected("Unrecognized option: '" + std::string(1, word[j]) + "'");
            const OptSpec& o = kOptions[*idx];
            if (!o.takes_arg) {
                m.values[*idx].emplace_back();
                continue;
            }
            if (j + 1 < word.size()) {
                m.values[*idx].emplace_back(word.substr(j + 1));
            } else if (i + 1 < args.size()) {
                m.values[*idx].push_back(args[++i]);
            } else {
                return kestrune::unexpected("Argument to option '" + std::string(1, word[j]) + "' missing");
            }
            // The argument used up the rest of this word or the next one, so no letters remain.
            break;
        }
    }
    // Spellings share a position, so "-q --quiet" is a duplicate. no-capture and nocapture are
    // separate rows and may be given together.
    for (std::size_t i = 0; i < kOptions.size(); ++i)
        if (!kOptions[i].repeatable && m.values[i].size() > 1)
            return kestrune::unexpected("Option '" + display_name(kOptions[i]) + "' given more than once");
    return m;
}

std::string experimental_flag(std::string_view name) {
    return "The \"" + std::string(name) +
           "\" flag is only accepted on the experimental channel with -Z unstable-options";
}

// Reads a "WARN,CRITICAL" pair in milliseconds. An unset variable yields the fallback, while a
// malformed one is an error and does not fall back. "500,2000" becomes {500, 2000}.
kestrune::expected<TimeThreshold, OptionsError> threshold_from_env(const Environment& env, std::string_view name,
                                                                   TimeThreshold fallback) {
    auto value = env.get(name);
    if (!value) return fallback;
    // Splits at the first comma only. For "1,2,3" the second part is "2,3", which goes to
    // parse_decimal as a whole.
    auto comma = value->find(',');
    if (comma == std::string_view::npos)
        return kestrune::unexpected(env_failure("Duration variable " + std::string(name) +
                                                " expected to have 2 numbers separated by comma, but got " +
                                                kestrune::escape_for_terminal(*value)));
    std::uint64_t parts[2];
    std::string_view texts[2] = {value->substr(0, comma), value->substr(comma + 1)};
    for (int k = 0; k < 2; ++k) {
        auto n = parse_decimal(texts[k]);
        if (!n)
            return kestrune::unexpected(env_failure("Duration value in variable " + std::string(name) +
                                                    " is expected to be a number, but got " +
                                                    kestrune::escape_for_terminal(texts[k])));
        parts[k] = *n;
    }
    // Equal values are accepted; the warn range is then empty.
    if (parts[0] > parts[1])
        return kestrune::unexpected(
            env_failure("Test execution warn time should be less or equal to the critical time"));
    return TimeThreshold{parts[0], parts[1]};
}

}  // namespace

// An unknown kind has no thresholds, and the caller gets an empty optional to tell it apart from a
// limit of zero.
std::optional<TimeThreshold> Options::threshold(CheckKind kind) const noexcept {
    switch (kind) {
        case CheckKind::Unit: return unit;
        case CheckKind::Integration: return integration;
        case CheckKind::DocExample: return doctest;
        case CheckKind::Unknown: break;
    }
    return std::nullopt;
}

// Turns the parser's error codes into text that callers can put in their own messages, as
// parse_options does for --shuffle-seed and --test-threads.
kestrune::expected<std::uint64_t, std::string> parse_decimal(std::string_view text) {
    const auto value = kestrune::parse_uint(text);
    if (value) return *value;
    switch (value.error()) {
        case kestrune::ParseUintError::Empty:
            return kestrune::unexpected(std::string("cannot parse integer from empty string"));
        case kestrune::ParseUintError::InvalidDigit:
            return kestrune::unexpected(std::string("invalid digit found in string"));
        case kestrune::ParseUintError::TooLarge: break;
    }
    // Reached for TooLarge; keeping it after the switch also gives every path a return value.
    return kestrune::unexpected(std::string("number too large to fit in target type"));
}

// Builds Options in steps that stop at the first error, so the order of the checks decides which
// message a command line with several mistakes gets. Command line problems are Usage errors;
// malformed environment values are Failure errors. Environment settings are read late, after the
// flags that can override them or make them irrelevant.
kestrune::expected<Options, OptionsError> parse_options(std::span<const std::string> args, const Environment& env) {
    auto scanned = scan(args);
    if (!scanned) return kestrune::unexpected(usage_error(scanned.error()));
    const Matches& m = *scanned;

    Options o;
    // Help returns before any value or environment setting is checked, so a bad --format does not
    // hide it. Errors found by scan still come first.
    if (m.present("help")) {
        o.help = true;
        return o;
    }

    bool allow_experimental = false;
    // Has to be settled before the checks below, which all depend on allow_experimental.
    if (auto z = m.str("Z")) {
        // Only the presence of the variable counts here, not its value.
        if (!env.get("KESTRUNE_EXPERIMENTAL"))
            return kestrune::unexpected(usage_error("the option `Z` is only accepted on the experimental channel"));
        if (*z != "unstable-options") return kestrune::unexpected(usage_error("Unrecognized option to `Z`"));
        allow_experimental = true;
    }

    // With several of these flags present, the message names the first in this list, not the first
    // on the command line.
    for (std::string_view flag : {"force-run-in-process", "exclude-expected-failures", "fail-fast", "report-time",
                                  "ensure-time", "shuffle", "shuffle-seed"})
        if (m.present(flag) && !allow_experimental) return kestrune::unexpected(usage_error(experimental_flag(flag)));
    o.force_run_in_process = m.present("force-run-in-process");
    o.exclude_expected_failures = m.present("exclude-expected-failures");
    o.fail_fast = m.present("fail-fast");
    o.report_time = m.present("report-time");
    o.ensure_time = m.present("ensure-time");
    o.shuffle = m.present("shuffle");

    // A seed is stored without setting o.shuffle, so the two fields have to be read separately.
    if (auto seed = m.str("shuffle-seed")) {
        auto n = parse_decimal(*seed);
        if (!n)
            return kestrune::unexpected(
                usage_error("argument for --shuffle-seed must be a number (error: " + n.error() + ")"));
        o.shuffle_seed = *n;
    }

    const bool include_ignored = m.present("include-ignored");
    if (include_ignored && m.present("ignored"))
        return kestrune::unexpected(usage_error("the options --include-ignored and --ignored are mutually exclusive"));
    o.run_ignored = include_ignored ? RunIgnored::Yes : m.present("ignored") ? RunIgnored::Only : RunIgnored::No;

    if (auto threads = m.str("test-threads")) {
        auto n = parse_decimal(*threads);
        // Zero parses correctly and needs its own message; text that does not parse is reported by
        // the next test with the parser's reason.
        if (n && *n == 0) return kestrune::unexpected(usage_error("argument for --test-threads must not be 0"));
        if (!n)
            return kestrune::unexpected(
                usage_error("argument for --test-threads must be a number > 0 (error: " + n.error() + ")"));
        o.test_threads = static_cast<std::size_t>(*n);
    }

    if (auto colour = m.str("color")) {
        if (*colour == "auto")
            o.colour = ColourChoice::Auto;
        else if (*colour == "always")
            o.colour = ColourChoice::Always;
        else if (*colour == "never")
            o.colour = ColourChoice::Never;
        else
            return kestrune::unexpected(
                usage_error("argument for --color must be auto, always, or never (was " + *colour + ")"));
    }

    const bool quiet = m.present("quiet");
    // An explicit --format wins over --quiet in either order: "--quiet --format=pretty" gives the
    // pretty format.
    if (auto format = m.str("format")) {
        if (*format == "pretty")
            o.format = OutputFormat::Pretty;
        else if (*format == "terse")
            o.format = OutputFormat::Terse;
        else if (*format == "json" || *format == "junit") {
            if (!allow_experimental)
                return kestrune::unexpected(
                    usage_error("The \"" + *format +
                                "\" format is only accepted on the experimental channel with -Z unstable-options"));
            o.format = *format == "json" ? OutputFormat::Json : OutputFormat::Junit;
        } else {
            return kestrune::unexpected(
                usage_error("argument for --format must be pretty, terse, json or junit (was " + *format + ")"));
        }
    } else if (quiet) {
        o.format = OutputFormat::Terse;
    }

    o.filters = m.free;
    o.exact = m.present("exact");
    // All occurrences are wanted here, so the list is taken directly and not through str(), which
    // returns just the first.
    o.skip = m.values[Matches::index("skip")];
    o.list = m.present("list");
    o.bench_benchmarks = m.present("bench");
    // Tests are the default. --bench alone turns them off, and --bench with --test selects both.
    o.run_tests = !o.bench_benchmarks || m.present("test");
    o.logfile = m.str("logfile");
    o.show_output = m.present("show-output");

    // Either spelling decides the matter, and the environment is consulted only when neither was
    // given. There "0" leaves capture on, while another value, even an empty one, turns it off.
    o.nocapture = m.present("no-capture") || m.present("nocapture");
    if (!o.nocapture)
        if (auto v = env.get("KESTRUNE_TEST_NOCAPTURE")) o.nocapture = *v != "0";

    // Without -Z these two variables are ignored silently, whereas the matching flags are refused
    // with an error.
    if (allow_experimental) {
        if (!o.shuffle)
            if (auto v = env.get("KESTRUNE_TEST_SHUFFLE")) o.shuffle = *v != "0";
        // A seed from the command line wins, and the variable is then not parsed, so a malformed
        // one does no harm.
        if (!o.shuffle_seed) {
            if (auto v = env.get("KESTRUNE_TEST_SHUFFLE_SEED")) {
                auto n = parse_decimal(*v);
                if (!n)
                    return kestrune::unexpected(env_failure("KESTRUNE_TEST_SHUFFLE_SEED is `" +
                                                            kestrune::escape_for_terminal(*v) +
                                                            "`, should be a number."));
                o.shuffle_seed = *n;
            }
        }
    }

    // The limits are read only when times are measured, so a malformed limit does not stop an
    // ordinary run.
    if (o.times_measured()) {
        for (auto [name, slot] : {std::pair{"KESTRUNE_TEST_TIME_UNIT", &o.unit},
                                  std::pair{"KESTRUNE_TEST_TIME_INTEGRATION", &o.integration},
                                  std::pair{"KESTRUNE_TEST_TIME_DOCTEST", &o.doctest}}) {
            // The slot's present value serves as the fallback, so an unset variable leaves the
            // default of that kind in place.
            auto t = threshold_from_env(env, name, *slot);
            if (!t) return kestrune::unexpected(t.error());
            *slot = *t;
        }
    }
    return o;
}

namespace {

// Words of one description line, joined by single blanks into rows of at
// most `limit` characters; a longer word stands alone.
void reflow(std::string_view line, std::size_t limit, std::vector<std::string>& rows) {
    // The row being filled; it moves to rows once the next word no longer fits.
    std::string row;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        // No word was found, which happens when only blanks were left at the end of the line.
        if (start == i) break;
        std::string_view word = line.substr(start, i - start);
        // Counts the joining blank only when the row has text: a row of 50 and a word of 3 make
        // 54, which still fits a limit of 54.
        std::size_t width = row.size() + word.size() + (row.empty() ? 0 : 1);
        if (width <= limit) {
            if (!row.empty()) row += ' ';
            row += word;
            continue;
        }
        // A word over the limit lands here too. It starts its own row, and the following word then
        // pushes it out because the width is already too large. exchange hands over the old row
        // and leaves an empty one.
        if (!row.empty()) rows.push_back(std::exchange(row, {}));
        row = word;
    }
    if (!row.empty()) rows.push_back(row);
}

}  // namespace

// Lays each option out in two columns: names in the first 24 characters, description rows of up to
// 54 after them. Blanks within a description line are collapsed by reflow, so the alignment in the
// --color and --format descriptions is not kept.
std::string usage_text(std::string_view program) {
    const std::string indent(24, ' ');
    std::string text = "Usage: ";
    text += program;
    text += " [OPTIONS] [FILTERS...]\n\nOptions:\n";
    for (const OptSpec& o : kOptions) {
        if (o.hidden) continue;
        std::string row = "    ";
        if (o.letter) {
            row += '-';
            row += o.letter;
            row += o.long_name.empty() ? " " : ", ";
        } else {
            // Takes the place of "-h, ", so long names line up whether or not the option has a
            // letter.
            row += "    ";
        }
        if (!o.long_name.empty()) {
            row += "--";
            row += o.long_name;
            row += ' ';
        }
        if (o.takes_arg) row += o.hint;
        // A name part of 24 or more characters moves the description to the next line. "    -Z
        // unstable-options" has 23 and is padded by one blank; "        --test-threads n_threads"
        // has 32 and wraps.
        if (row.size() < 24)
            row.append(24 - row.size(), ' ');
        else
            row += "\n" + indent;

        std::vector<std::string> rows;
        std::string_view desc = o.description;
        // Each source line is reflowed separately, so a line break in a description forces a new
        // row. An empty line adds no row.
        while (!desc.empty()) {
            auto nl = desc.find('\n');
            reflow(desc.substr(0, nl), 54, rows);
            if (nl == std::string_view::npos) break;
            desc.remove_prefix(nl + 1);
        }
        for (std::size_t k = 0; k < rows.size(); ++k) {
            // Rows after the first need the indent themselves; the first continues the line
            // already padded above.
            if (k) row += "\n" + indent;
            row += rows[k];
        }
        text += row;
        text += '\n';
    }
    text += "\n\n";
    text += kParagraphs;
    return text;
}

}  // namespace check_runner::detail
