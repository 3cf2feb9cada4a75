// The run loop over check lists of its own: every outcome, counter and
// console report path.
#include "context.hpp"
#include "runner_fixture.hpp"

#include <check_runner/bench.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <test_support/temp_dir.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <thread>

namespace {

using namespace check_runner;
using runner_fixture::run_checks;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kFile = "crates/check-runner/tests/runner_test.cpp";

CheckOutcome passes() { return {}; }
CheckOutcome writes_output() {
    // Through the streams and without them, to the same place in order.
    out() << "to ";
    write_out("stdout\n");
    err() << "to ";
    write_err("stderr\n");
    return {};
}
// Holds the line of the assert_eq call, two below this one, for the expected failure location.
// Keep the distance when editing: a line added in between makes the expected text wrong.
constexpr int kEqLine = __LINE__ + 2;
CheckOutcome fails_equality() {
    assert_eq(std::uint32_t{7}, std::uint32_t{8}, "ids differ");
    return {};
}
// Fails by returning an error instead of throwing, which the report shows as a `note:` and not as
// a failure with a location.
CheckOutcome returns_message() { return kestrune::unexpected(std::string("went wrong")); }
CheckOutcome throws_std() { throw std::runtime_error("bad thing"); }
// fail does not return, so no outcome follows it.
CheckOutcome fails_plain() { fail("plain failure"); }
// 300 ms is long enough for a quick check on another worker to finish first, and is well past the
// 100 ms critical time set in the timing test.
CheckOutcome sleeps_short() {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return {};
}
// 1300 ms outlasts the one-second limit that the long-running test sets, with some margin, but
// ends before a second such period.
CheckOutcome sleeps_long() {
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    return {};
}
CheckOutcome spawns_writer() {
    auto t = spawn([] { out() << "from a spawned thread\n"; });
    // Joining before the failure puts the thread's text ahead of the failure text in the capture,
    // which makes the expected order certain.
    t.join();
    fail("after spawn");
}
CheckOutcome bench_fn(Bencher& b) {
    b.iter([] { return 1 + 1; });
    return {};
}

// The name comes in as a view, so tests that build names at run time keep the strings alive for as
// long as the descriptors are used.
Descriptor check(std::string_view name, CheckFn fn) {
    return Descriptor{.name = name, .source_file = kFile, .kind = CheckKind::Integration, .run = fn};
}

// The output of a failing check is kept and shown in the failures section;
// the other checks still run and the status is 101.
TEST(Runner, FailingCheckShowsItsFailureTextAndOthersStillRun) {
    // The backtrace note is shown for the first failure only, and that state outlasts a run.
    // Without the reset, an earlier test in the same process could have used the note up and the
    // exact text below would not match.
    detail::reset_backtrace_note();
    const std::array checks{check("a::fails", fails_equality), check("b::passes", passes),
                            check("c::writes", writes_output)};
    auto r = run_checks({}, checks);
    EXPECT_EQ(r.status, 101);
    // Compilers differ on the column of a call; the line is what matters here.
    r.out = std::regex_replace(r.out, std::regex(R"((runner_test\.cpp:\d+):\d+:)"), "$1:C:");
    const std::string expected =
        "\nrunning 3 tests\n"
        "test a::fails ... FAILED\n"
        "test b::passes ... ok\n"
        "test c::writes ... ok\n"
        "\nfailures:\n\n"
        "---- a::fails stdout ----\n"
        "\nthread 'a::fails' (TID) failed at crates/check-runner/tests/runner_test.cpp:" +
        std::to_string(kEqLine) +
        ":C:\n"
        "assertion `left == right` failed: ids differ\n"
        "  left: 7\n"
        " right: 8\n"
        "note: run with `KESTRUNE_BACKTRACE=1` environment variable to display a backtrace\n"
        "\n"
        "\nfailures:\n"
        "    a::fails\n"
        "\ntest result: FAILED. 2 passed; 1 failed; 0 ignored; 0 measured; 0 filtered out; "
        "finished in T\n\n";
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "");
}

TEST(Runner, BacktraceNoteOnlyOnFirstFailureAndBacktraceWhenAsked) {
    detail::reset_backtrace_note();
    const std::array checks{check("a", fails_plain), check("b", fails_plain)};
    auto r = run_checks({}, checks);
    // Equal first and last positions mean at most one occurrence. They are also equal when there
    // is none, because both are then npos, so the next line is needed to show that the note is
    // there at all.
    EXPECT_EQ(r.out.find("note: run with"), r.out.rfind("note: run with"));
    EXPECT_NE(r.out.find("note: run with"), std::string::npos);

    auto env = runner_fixture::quiet_env();
    env.variables["KESTRUNE_BACKTRACE"] = "1";
    // Reset again so that the missing note in the second run is due to the variable and not to the
    // note having been shown already.
    detail::reset_backtrace_note();
    r = run_checks({}, checks, env);
    EXPECT_THAT(r.out, HasSubstr("plain failure\nstack backtrace:\n"));
    EXPECT_THAT(r.out, Not(HasSubstr("note: run with")));
}

TEST(Runner, OutcomesAndCounters) {
    using Mode = ExpectedFailure::Mode;
    // Covers both ways an expected failure can go wrong: the check passes after all, or it fails
    // with a message that lacks the wanted substring. The two matching cases count as passes
    // although their functions fail.
    const std::array checks{
        check("f_message", returns_message),
        check("f_throws", throws_std),
        Descriptor{.name = "ign_plain", .ignored = true, .run = passes},
        Descriptor{.name = "ign_reason", .ignored = true, .ignore_message = "needs data", .run = passes},
        Descriptor{.name = "xfail_fails", .expected_failure = {Mode::Fail}, .run = fails_plain},
        Descriptor{.name = "xfail_passes", .expected_failure = {Mode::Fail}, .run = passes},
        Descriptor{.name = "xfail_text_ok", .expected_failure = {Mode::FailContaining, "plain"}, .run = fails_plain},
        Descriptor{.name = "xfail_text_bad", .expected_failure = {Mode::FailContaining, "other"}, .run = fails_plain},
        Descriptor{.name = "z_bench", .bench = bench_fn},
    };
    auto r = run_checks({}, checks);
    EXPECT_EQ(r.status, 101);
    for (std::string_view line :
         {"test f_message ... FAILED\n", "test f_throws ... FAILED\n", "test ign_plain ... ignored\n",
          "test ign_reason ... ignored, needs data\n", "test xfail_fails - should fail ... ok\n",
          "test xfail_passes - should fail ... FAILED\n", "test xfail_text_ok - should fail ... ok\n",
          "test xfail_text_bad - should fail ... FAILED\n",
          // without --bench a benchmark runs once, as a check
          "test z_bench ... ok\n"})
        EXPECT_THAT(r.out, HasSubstr(std::string(line)));
    // A returned message is appended to the output as a note, without a line end.
    EXPECT_THAT(r.out, HasSubstr("---- f_message stdout ----\nnote: went wrong\n"));
    EXPECT_THAT(r.out, HasSubstr("uncaught exception: bad thing"));
    EXPECT_THAT(r.out, HasSubstr("note: check did not fail as expected"));
    EXPECT_THAT(r.out, HasSubstr("failure message did not contain expected string\n"
                                 "      failure message: \"plain failure\",\n"
                                 " expected substring: \"other\""));
    EXPECT_THAT(r.out, HasSubstr("\nfailures:\n    f_message\n    f_throws\n    xfail_passes\n"
                                 "    xfail_text_bad\n"));
    // The three passes are xfail_fails, xfail_text_ok and z_bench; the four failures are
    // f_message, f_throws, xfail_passes and xfail_text_bad. z_bench counts as passed, not
    // measured, because it ran as a check.
    EXPECT_THAT(r.out, HasSubstr("test result: FAILED. 3 passed; 4 failed; 2 ignored; 0 measured; "
                                 "0 filtered out"));
}

TEST(Runner, BenchModeMeasuresBenchmarksAndIgnoresChecks) {
    const std::array checks{check("a_check", passes), Descriptor{.name = "b_bench", .bench = bench_fn}};
    auto r = run_checks({"--bench"}, checks);
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.out, HasSubstr("test a_check ... ignored\n"));
    // The timings differ from run to run, so only the shape of the figures is matched, including
    // the commas that group digits.
    EXPECT_THAT(r.out, testing::ContainsRegex("test b_bench \\.\\.\\. bench: [0-9,]+ ns/iter \\(\\+/- [0-9,]+\\)\n"));
    EXPECT_THAT(r.out, HasSubstr("ok. 0 passed; 0 failed; 1 ignored; 1 measured; 0 filtered out"));

    // `--test` beside `--bench` brings the ordinary checks back: a_check moves from ignored to
    // passed while b_bench is still measured.
    r = run_checks({"--bench", "--test"}, checks);
    EXPECT_THAT(r.out, HasSubstr("test a_check ... ok\n"));
    EXPECT_THAT(r.out, HasSubstr("1 passed; 0 failed; 0 ignored; 1 measured"));
}

TEST(Runner, Selection) {
    // Five checks, so in each case below the passed, ignored and filtered counts add up to five.
    // beta::slow is ignored unless asked for, and gamma::xfail passes by failing.
    const std::array checks{
        check("alpha::one", passes),
        check("alpha::two", passes),
        check("beta::one", passes),
        Descriptor{.name = "beta::slow", .ignored = true, .run = passes},
        Descriptor{.name = "gamma::xfail", .expected_failure = {ExpectedFailure::Mode::Fail}, .run = fails_plain},
    };
    struct Case {
        std::vector<std::string> args;
        // Where one check is selected the text includes the line end, so that `running 1 test`
        // cannot match a wrong plural.
        std::string start;
        std::string counters;
    };
    // Several filters are joined by "or": `one` and `two` together pick alpha::one, alpha::two and
    // beta::one. Skipping alpha and gamma leaves the two beta checks, of which beta::slow counts
    // as ignored. Matching is case sensitive, and a lone `-` or anything after `--` is a filter,
    // so `--list` there selects nothing instead of listing.
    const Case cases[] = {
        {{"alpha"}, "running 2 tests", "2 passed; 0 failed; 0 ignored; 0 measured; 3 filtered out"},
        {{"one", "two"}, "running 3 tests", "3 passed; 0 failed; 0 ignored; 0 measured; 2 filtered out"},
        {{"alpha", "--exact"}, "running 0 tests", "0 passed; 0 failed; 0 ignored; 0 measured; 5 filtered out"},
        {{"--exact", "beta::one"}, "running 1 test\n", "1 passed; 0 failed; 0 ignored; 0 measured; 4 filtered out"},
        {{"--skip", "alpha", "--skip", "gamma"},
         "running 2 tests",
         "1 passed; 0 failed; 1 ignored; 0 measured; 3 filtered out"},
        {{"--ignored"}, "running 1 test\n", "1 passed; 0 failed; 0 ignored; 0 measured; 4 filtered out"},
        {{"--include-ignored"}, "running 5 tests", "5 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out"},
        {{"-Z", "unstable-options", "--exclude-expected-failures"},
         "running 4 tests",
         "3 passed; 0 failed; 1 ignored; 0 measured; 1 filtered out"},
        {{"ALPHA"}, "running 0 tests", "0 passed; 0 failed; 0 ignored; 0 measured; 5 filtered out"},
        {{"-"}, "running 0 tests", "5 filtered out"},
        {{"--", "--list"}, "running 0 tests", "5 filtered out"},
    };
    auto env = runner_fixture::quiet_env();
    // The `-Z` case needs this permission. It is set for all the cases because it makes no
    // difference to the others.
    env.variables["KESTRUNE_EXPERIMENTAL"] = "1";
    for (const Case& c : cases) {
        auto r = run_checks(c.args, checks, env);
        SCOPED_TRACE(::testing::PrintToString(c.args));
        EXPECT_EQ(r.status, 0);
        EXPECT_THAT(r.out, HasSubstr(c.start));
        EXPECT_THAT(r.out, HasSubstr(c.counters));
    }
}

TEST(Runner, ListModes) {
    const std::array checks{check("a", passes), Descriptor{.name = "b", .ignored = true, .run = passes},
                            Descriptor{.name = "c", .bench = bench_fn}};
    auto r = run_checks({"--list"}, checks);
    EXPECT_EQ(r.status, 0);
    // Ignored checks are listed like the rest, and benchmarks are counted apart from tests with
    // their own singular and plural.
    EXPECT_EQ(r.out, "a: test\nb: test\nc: benchmark\n\n2 tests, 1 benchmark\n");
    r = run_checks({"--list", "-q"}, checks);
    // Quiet mode drops the summary along with the empty line before it.
    EXPECT_EQ(r.out, "a: test\nb: test\nc: benchmark\n");
    r = run_checks({"--list", "zzz"}, checks);
    // The empty line separates names from the summary, so with nothing listed it is left out.
    EXPECT_EQ(r.out, "0 tests, 0 benchmarks\n");
    r = run_checks({"--list", "a", "--exact"}, checks);
    EXPECT_EQ(r.out, "a: test\n\n1 test, 0 benchmarks\n");
}

TEST(Runner, ShowOutputAddsSuccessesSection) {
    const std::array checks{check("a", writes_output), check("b", passes)};
    auto r = run_checks({"--show-output"}, checks);
    // Check b wrote nothing, so it gets no output block but still appears in the list of names.
    EXPECT_THAT(r.out, HasSubstr("\nsuccesses:\n\n---- a stdout ----\nto stdout\nto stderr\n\n"
                                 "\nsuccesses:\n    a\n    b\n\ntest result: ok."));
    r = run_checks({}, checks);
    EXPECT_THAT(r.out, Not(HasSubstr("successes")));
}

TEST(Runner, WithoutCaptureOutputAppearsBetweenReportLines) {
    detail::reset_backtrace_note();
    const std::array checks{check("a", writes_output), check("b", fails_plain)};
    for (auto args : {std::vector<std::string>{"--no-capture"}, std::vector<std::string>{"--nocapture"}}) {
        auto r = run_checks(args, checks);
        // The name is printed before the check runs, so the check's own text continues that line,
        // and `ok` lands on the next one because the text ended in a newline. b writes only to the
        // error stream, so its result stays beside its name.
        EXPECT_THAT(r.out, HasSubstr("test a ... to stdout\nok\ntest b ... FAILED\n"));
        EXPECT_THAT(r.err, HasSubstr("to stderr\n"));
        EXPECT_THAT(r.err, HasSubstr("\nthread 'b' (TID) failed at"));
        // Nothing captured, so the failures section lists only the name.
        EXPECT_THAT(r.out, HasSubstr("\nfailures:\n\nfailures:\n    b\n"));
    }
    auto env = runner_fixture::quiet_env();
    env.variables["KESTRUNE_TEST_NOCAPTURE"] = "1";
    EXPECT_THAT(run_checks({}, checks, env).out, HasSubstr("test a ... to stdout\nok\n"));
    // The value matters, not just the presence of the variable: `0` leaves capturing on.
    env.variables["KESTRUNE_TEST_NOCAPTURE"] = "0";
    EXPECT_THAT(run_checks({}, checks, env).out, HasSubstr("test a ... ok\n"));
}

TEST(Runner, SpawnedThreadsShareTheCheckCapture) {
    const std::array checks{check("a", spawns_writer)};
    auto r = run_checks({}, checks);
    // The empty line after the thread's text belongs to the failure message, which starts with a
    // newline of its own.
    EXPECT_THAT(r.out, HasSubstr("---- a stdout ----\nfrom a spawned thread\n\nthread 'a'"));
}

TEST(Runner, ParallelResultsComeInCompletionOrder) {
    const std::array checks{check("a_slow", sleeps_short), check("b_fast", passes)};
    auto r = run_checks({"--test-threads", "2"}, checks);
    // a_slow starts first but is reported last, since a line is written when a check ends and not
    // in list order.
    EXPECT_THAT(r.out, HasSubstr("running 2 tests\ntest b_fast ... ok\ntest a_slow ... ok\n"));
    // The worker count setting and the processors count give the same.
    auto env = runner_fixture::quiet_env();
    // quiet_env offers one processor, so b_fast can overtake only if this setting takes precedence
    // over the processor count.
    env.variables["KESTRUNE_TEST_THREADS"] = "2";
    EXPECT_THAT(run_checks({}, checks, env).out, HasSubstr("test b_fast ... ok\ntest a_slow ... ok\n"));
    env = runner_fixture::quiet_env();
    env.available_processors = 4;
    EXPECT_THAT(run_checks({}, checks, env).out, HasSubstr("test b_fast ... ok\ntest a_slow ... ok\n"));
}

TEST(Runner, LongRunningNoticeOnceWithSeveralWorkers) {
    const std::array checks{check("a_long", sleeps_long), check("b", passes)};
    auto env = runner_fixture::quiet_env();
    // Shortens the limit so that a 1.3 second check crosses it once. The expected text is one
    // unbroken piece, so a second notice before the result would fail the match.
    env.long_running_after = std::chrono::seconds(1);
    auto r = run_checks({"--test-threads=2"}, checks, env);
    EXPECT_THAT(r.out, HasSubstr("test b ... ok\ntest a_long has been running for over 1 seconds\n"
                                 "test a_long ... ok\n"));
    // With one worker there is no notice.
    r = run_checks({"--test-threads=1", "a_long"}, checks, env);
    EXPECT_THAT(r.out, Not(HasSubstr("running for over")));
}

TEST(Runner, FailFastStopsStartingChecks) {
    const std::array checks{check("a", fails_plain), check("b", passes), check("c", passes)};
    auto env = runner_fixture::quiet_env();
    env.variables["KESTRUNE_EXPERIMENTAL"] = "1";
    auto r = run_checks({"-Zunstable-options", "--fail-fast"}, checks, env);
    EXPECT_EQ(r.status, 101);
    // With one worker, a fails before b has started, so b and c never run. They are not counted
    // anywhere either: the counters add up to one, with nothing filtered out.
    EXPECT_THAT(r.out, Not(HasSubstr("test b")));
    EXPECT_THAT(r.out, HasSubstr("FAILED. 0 passed; 1 failed; 0 ignored; 0 measured; 0 filtered out"));

    // With several workers the run ends at the failure while another check runs on.
    const std::array parallel{check("a_slow", sleeps_short), check("b_fails", fails_plain), check("c", passes)};
    r = run_checks({"-Zunstable-options", "--fail-fast", "--test-threads=2"}, parallel, env);
    EXPECT_EQ(r.status, 101);
    // a_slow holds one worker for 300 ms while b_fails ends at once on the other. The failures
    // section has to follow directly, which shows that neither a_slow nor c was waited for or
    // reported.
    EXPECT_THAT(r.out, HasSubstr("running 3 tests\ntest b_fails ... FAILED\n\nfailures:"));
    EXPECT_THAT(r.out, Not(HasSubstr("test a_slow")));
}

TEST(Runner, TimesReportedAndEnforced) {
    const std::array checks{check("a", sleeps_short),
                            Descriptor{.name = "u", .kind = CheckKind::Unknown, .run = sleeps_short}};
    auto env = runner_fixture::quiet_env();
    env.variables["KESTRUNE_EXPERIMENTAL"] = "1";
    auto r = run_checks({"-Z", "unstable-options", "--report-time"}, checks, env);
    EXPECT_EQ(r.status, 0);
    // `<T>` is the fixture's replacement for the measured seconds, so this checks that a time is
    // there but not its value.
    EXPECT_THAT(r.out, HasSubstr("test a ... ok <T>\n"));

    // 300 ms is past a critical time of 100 ms: a run-time failure. An unknown
    // kind has no thresholds.
    env.variables["KESTRUNE_TEST_TIME_INTEGRATION"] = "10,100";
    r = run_checks({"-Z", "unstable-options", "--ensure-time"}, checks, env);
    EXPECT_EQ(r.status, 101);
    EXPECT_THAT(r.out, HasSubstr("test a ... FAILED (time limit exceeded) <T>\n"));
    EXPECT_THAT(r.out, HasSubstr("test u ... ok <T>\n"));
    // The heading appears twice, first for captured output and then for names. The check wrote
    // nothing, so the first section is empty.
    EXPECT_THAT(r.out, HasSubstr("\nfailures (time limit exceeded):\n\nfailures (time limit exceeded):\n    a\n"));
    // A check that is only too slow must not open the ordinary failures section as well.
    EXPECT_THAT(r.out, Not(HasSubstr("\nfailures:\n")));
    EXPECT_THAT(r.out, HasSubstr("FAILED. 1 passed; 1 failed;"));
}

TEST(Runner, ShuffleIsDeterministicForASeed) {
    std::deque<std::string> names;
    std::vector<Descriptor> checks;
    // Starting at 10 keeps the numbers at two digits, c10 to c21, so that order as text and order
    // by number agree.
    for (int i = 0; i < 12; ++i) names.push_back("c" + std::to_string(10 + i));
    // Each descriptor is built from a string held in names, which is complete by now and outlives
    // all the runs below.
    for (const auto& n : names) checks.push_back(check(n, passes));
    auto env = runner_fixture::quiet_env();
    env.variables["KESTRUNE_EXPERIMENTAL"] = "1";
    auto first = run_checks({"-Zunstable-options", "--shuffle-seed", "7"}, checks, env);
    auto again = run_checks({"-Zunstable-options", "--shuffle-seed=7"}, checks, env);
    auto other = run_checks({"-Zunstable-options", "--shuffle-seed=8"}, checks, env);
    auto plain = run_checks({}, checks, env);
    EXPECT_THAT(first.out, HasSubstr("running 12 tests (shuffle seed: 7)\n"));
    EXPECT_EQ(first.out, again.out);
    EXPECT_NE(first.out.substr(0, 300), other.out.substr(0, 300));
    // Cutting both texts at the first `test c` drops the header, which differs anyway because it
    // names the seed, so that it is the order of the checks that is compared.
    EXPECT_NE(first.out.substr(first.out.find("test c")), plain.out.substr(plain.out.find("test c")));

    env.variables["KESTRUNE_TEST_SHUFFLE_SEED"] = "7";
    // Comparing the whole output shows that the variable gives the same header and the same order
    // as the option with that seed.
    EXPECT_EQ(run_checks({"-Zunstable-options"}, checks, env).out, first.out);
    // Read only with experimental permission.
    EXPECT_THAT(run_checks({}, checks, env).out, HasSubstr("running 12 tests\n"));
    env.variables.erase("KESTRUNE_TEST_SHUFFLE_SEED");
    env.variables["KESTRUNE_TEST_SHUFFLE"] = "1";
    // No seed is given, so the runner picks one. Any number is accepted, but it has to be printed,
    // because a run can be repeated only with its seed.
    EXPECT_THAT(run_checks({"-Zunstable-options"}, checks, env).out,
                testing::ContainsRegex("running 12 tests \\(shuffle seed: [0-9]+\\)\n"));
}

TEST(Runner, TerseWrapsAndPutsFailuresOnTheirOwnLines) {
    std::deque<std::string> names;
    std::vector<Descriptor> checks;
    for (int i = 0; i < 100; ++i) names.push_back("t" + std::to_string(100 + i));
    // Names run from t100 to t199, so index 90 is t190, the 91st check.
    for (std::size_t i = 0; i < names.size(); ++i) checks.push_back(check(names[i], i == 90 ? fails_plain : passes));
    checks[5].ignored = true;
    auto r = run_checks({"-q"}, checks);
    // Five passes, the ignored sixth check and 81 more passes make 87 marks, which is where the
    // line wraps and the count is printed.
    const std::string row = std::string(5, '.') + "i" + std::string(81, '.');
    // Three more passes bring the count to 90. The failure then breaks the line, showing the
    // progress so far before its own line, and the nine checks after it start a new row: 87 + 3 +
    // 1 + 9 = 100.
    EXPECT_THAT(r.out, HasSubstr("\nrunning 100 tests\n" + row + " 87/100\n... 90/100\nt190 --- FAILED\n" +
                                 std::string(9, '.') + "\nfailures:\n"));
    EXPECT_THAT(r.out, HasSubstr("FAILED. 98 passed; 1 failed; 1 ignored;"));
    EXPECT_EQ(r.status, 101);
}

TEST(Runner, TerseNamesTheOneIgnoredCheck) {
    const std::array checks{Descriptor{.name = "only", .ignored = true, .ignore_message = "slow", .run = passes}};
    auto r = run_checks({"--format=terse"}, checks);
    // A lone `i` does not say which check was left out, so its name and reason follow the summary.
    EXPECT_EQ(r.out,
              "\nrunning 1 test\ni\ntest result: ok. 0 passed; 0 failed; 1 ignored; 0 measured; "
              "0 filtered out; finished in T\n\ntest: only, ignore_message: slow\n\n");
}

TEST(Runner, InvalidEnvironmentStopsBeforeAnyOutput) {
    const std::array checks{check("a", passes)};
    struct Case {
        std::vector<std::string> args;
        const char* var;
        const char* value;
        std::string message;
    };
    // Numbers are read strictly: zero workers, a leading space and a minus sign are all refused.
    // Time settings are a warn time and a critical time, so `5,4` fails because the first exceeds
    // the second. The time and seed cases pass the options that cause their variables to be read,
    // while the thread count and stack size need none.
    const Case cases[] = {
        {{}, "KESTRUNE_TEST_THREADS", "0", "KESTRUNE_TEST_THREADS is `0`, should be a positive integer."},
        {{}, "KESTRUNE_TEST_THREADS", " 2", "KESTRUNE_TEST_THREADS is ` 2`, should be a positive integer."},
        {{"-Zunstable-options"},
         "KESTRUNE_TEST_SHUFFLE_SEED",
         "-1",
         "KESTRUNE_TEST_SHUFFLE_SEED is `-1`, should be a number."},
        {{"-Zunstable-options", "--report-time"},
         "KESTRUNE_TEST_TIME_UNIT",
         "100",
         "Duration variable KESTRUNE_TEST_TIME_UNIT expected to have 2 numbers separated by comma, but got 100"},
        {{"-Zunstable-options", "--ensure-time"},
         "KESTRUNE_TEST_TIME_DOCTEST",
         "1,x",
         "Duration value in variable KESTRUNE_TEST_TIME_DOCTEST is expected to be a number, but got x"},
        {{"-Zunstable-options", "--report-time"},
         "KESTRUNE_TEST_TIME_INTEGRATION",
         "5,4",
         "Test execution warn time should be less or equal to the critical time"},
        {{}, "KESTRUNE_MIN_STACK", "lots", "KESTRUNE_MIN_STACK is `lots`, should be a positive number of bytes."},
        // Values are echoed as a terminal can show them, never obey them.
        {{"-Zunstable-options"},
         "KESTRUNE_TEST_SHUFFLE_SEED",
         "\x1B[2J",
         "KESTRUNE_TEST_SHUFFLE_SEED is `\\u{1b}[2J`, should be a number."},
        {{"-Zunstable-options", "--report-time"},
         "KESTRUNE_TEST_TIME_UNIT",
         "\x07\u202E",
         "Duration variable KESTRUNE_TEST_TIME_UNIT expected to have 2 numbers separated by comma, but got "
         "\\u{7}\\u{202e}"},
        {{"-Zunstable-options", "--ensure-time"},
         "KESTRUNE_TEST_TIME_DOCTEST",
         "1,\x1B",
         "Duration value in variable KESTRUNE_TEST_TIME_DOCTEST is expected to be a number, but got \\u{1b}"},
    };
    for (const Case& c : cases) {
        auto env = runner_fixture::quiet_env();
        env.variables["KESTRUNE_EXPERIMENTAL"] = "1";
        env.variables[c.var] = c.value;
        auto r = run_checks(c.args, checks, env);
        SCOPED_TRACE(c.message);
        EXPECT_EQ(r.status, 101);
        // Nothing may reach the report, not even the `running` line, so the settings have to be
        // read before the run starts.
        EXPECT_EQ(r.out, "");
        // Only the source directory is matched, so code may move between lines or files there
        // without changing this test.
        EXPECT_THAT(r.err, testing::StartsWith("\nthread 'main' (TID) failed at crates/check-runner/src/"));
        EXPECT_THAT(r.err, HasSubstr(":\n" + c.message + "\n"));
    }
    // Thresholds are not read unless times are.
    auto env = runner_fixture::quiet_env();
    // This value would be refused with `--report-time`, so status 0 shows that it was not read.
    env.variables["KESTRUNE_TEST_TIME_UNIT"] = "bad";
    EXPECT_EQ(run_checks({}, checks, env).status, 0);
}

TEST(Runner, LogfileWarnsAndRuns) {
    const std::array checks{check("a", passes)};
    const test_support::TempDir dir;
    // The file does not exist yet, so the runner has to create it.
    const std::string path = (dir / "runner_log.txt").string();
    auto r = run_checks({"--logfile", path}, checks);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "warning: `--logfile` is deprecated");
    r = run_checks({"--logfile", "/nonexistent-dir/log.txt"}, checks);
    // A log that cannot be opened ends the run, although its only check would pass, and the empty
    // output below shows that no check was reported first.
    EXPECT_EQ(r.status, 101);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr("error: io error when listing tests: Os { code: 2, kind: NotFound, "
                                 "message: \"No such file or directory\" }\n"));
}

}  // namespace
