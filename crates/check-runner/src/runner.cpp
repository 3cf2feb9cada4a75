// The run loop: options, selection, workers and the report events.
#include "colour.hpp"
#include "context.hpp"
#include "execution.hpp"
#include "options.hpp"
#include "selection.hpp"

#include <check_runner/runner.hpp>
#include <kestrune/text.hpp>

#include <sched.h>
#include <unistd.h>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>

// Unix programs declare this array themselves; Environment::from_process walks it up to its null
// end.
extern char** environ;

namespace check_runner {
namespace detail {
namespace {

// Written by start and read by run_static, which takes no argument list of its own. Without an
// earlier call to start the list is empty, and the usage text then shows "..." as the program
// name.
std::vector<std::string>& process_args() {
    static std::vector<std::string> args;
    return args;
}

// The report's side of a run's output: goes through the same lock as the
// output of checks that run uncaptured.
class ReportSink final : public Sink {
public:
    ReportSink(std::shared_ptr<DirectOutput> direct, bool to_err) : direct_(std::move(direct)), to_err_(to_err) {}
    kestrune::expected<void, IoError> write(std::string_view bytes) override {
        return direct_->write_checked(to_err_, bytes);
    }

private:
    std::shared_ptr<DirectOutput> direct_;
    bool to_err_;
};

struct RunFailure {};  // the runner stopped; its text is written already

// Holds one run from option parsing to exit status. args, checks and env are kept as views or a
// reference, so the caller's objects must outlive the Run. execute returns 0 for success and 101
// for a failed check as well as for a runner that had to stop.
class Run {
public:
    Run(std::span<const std::string> args, std::span<const Descriptor> checks, const Environment& env,
        std::shared_ptr<Sink> out, std::shared_ptr<Sink> err)
        : args_(args),
          checks_(checks),
          env_(env),
          direct_(std::make_shared<DirectOutput>(std::move(out), std::move(err))),
          out_(direct_, false),
          err_(direct_, true) {}

    int execute();
    // Filled when run_checks returns with checks still on their threads. Whoever calls execute
    // must join or detach each handle afterwards, as run_and_settle does.
    std::vector<pthread_t> leftover_threads;

private:
    // The result is dropped because a failed write to the error stream leaves no other place to
    // report it.
    void write_err(std::string_view text) { (void)err_.write(text); }
    int runner_failure(std::string_view message, std::string_view location) {
        write_err(failure_text("main", message, location, backtrace_enabled() ? capture_backtrace() : std::string()));
        return 101;
    }
    int io_failure(const IoError& e) {
        write_err("error: io error when listing tests: " + e.diagnostic() + "\n");
        return 101;
    }

    int list(const Options& o, const Selection& selection);
    int run_checks(const Options& o, Selection selection);

    std::span<const std::string> args_;
    std::span<const Descriptor> checks_;
    const Environment& env_;
    // Must stay declared before out_ and err_: members are initialised in declaration order, and
    // both sinks copy this pointer in the constructor.
    std::shared_ptr<DirectOutput> direct_;
    ReportSink out_;
    ReportSink err_;
};

int Run::execute() {
    // Set before the options are parsed, so that a parse failure reported through runner_failure
    // already follows the setting. Unset, empty and "0" all turn backtraces off; any other value
    // turns them on.
    if (auto v = env_.get("KESTRUNE_BACKTRACE"))
        set_backtrace_enabled(!v->empty() && *v != "0");
    else
        set_backtrace_enabled(false);

    auto parsed = parse_options(args_, env_);
    if (!parsed) {
        const OptionsError& e = parsed.error();
        // A usage error prints just its message, while any other kind goes through runner_failure
        // and gets a location and perhaps a backtrace. Both end with 101.
        if (e.kind == OptionsError::Kind::Usage) {
            write_err("error: " + e.message + "\n");
            return 101;
        }
        return runner_failure(e.message, e.location);
    }
    const Options& o = *parsed;
    if (o.help) {
        auto written = out_.write(usage_text(args_.empty() ? std::string_view("...") : args_[0]));
        return written ? 0 : io_failure(written.error());
    }
    if (o.logfile) write_err("warning: `--logfile` is deprecated");

    Selection selection = select_checks(checks_, o);
    if (o.list) return list(o, selection);
    return run_checks(o, std::move(selection));
}

// Prints the selected checks without running them. The stream is flushed after each entry, so an
// output error ends the listing at once with 101 instead of surfacing after the whole list has
// been formatted.
int Run::list(const Options& o, const Selection& selection) {
    std::unique_ptr<LogWriter> log;
    if (o.logfile) {
        auto opened = open_log(*o.logfile);
        if (!opened) return io_failure(opened.error());
        log = std::move(*opened);
    }
    ReportStream stream(out_, Palette{});
    auto formatter = make_formatter(stream, FormatterOptions{o.format, o.show_output, false, 1});
    ListCounts counts;
    formatter->list_start();
    if (auto r = stream.flush(); !r) return io_failure(r.error());
    for (const Selected& s : selection.checks) {
        formatter->list_check(*s.descriptor);
        if (auto r = stream.flush(); !r) return io_failure(r.error());
        if (log)
            if (auto r = log->list_check(*s.descriptor); !r) return io_failure(r.error());
        (is_bench(*s.descriptor) ? counts.benchmarks : counts.tests) += 1;
        // Counts on top of the kind, not instead of it: an ignored test adds one to tests and one
        // to ignored. The descriptor's own flag is used, so the check counts as ignored even when
        // the options would have it run.
        if (s.descriptor->ignored) ++counts.ignored;
    }
    formatter->list_end(counts);
    if (auto r = stream.flush(); !r) return io_failure(r.error());
    return 0;
}

// Settles workers, stack size, colours, log and order first, then runs the tests group and after
// it the benches group. Spawned checks send their results through one channel, and this thread
// alone updates the summary, the log and the formatter, so those need no lock here.
int Run::run_checks(const Options& o, Selection selection) {
    using clock = std::chrono::steady_clock;

    // The option wins over KESTRUNE_TEST_THREADS, which wins over the processor count. A variable
    // that is not a positive number stops the run with 101 instead of falling through to the
    // processor count; an unknown processor count gives one worker.
    std::size_t workers = 1;
    if (o.test_threads) {
        workers = *o.test_threads;
    } else if (auto v = env_.get("KESTRUNE_TEST_THREADS")) {
        auto n = parse_decimal(*v);
        if (!n || *n == 0)
            return runner_failure(
                "KESTRUNE_TEST_THREADS is `" + kestrune::escape_for_terminal(*v) + "`, should be a positive integer.",
                location_text(kestrune::source_location::current()));
        workers = static_cast<std::size_t>(*n);
    } else {
        workers = std::max<std::size_t>(1, env_.available_processors.value_or(1));
    }

    std::size_t stack_size = 2 * 1024 * 1024;
    if (auto v = env_.get("KESTRUNE_MIN_STACK")) {
        auto n = parse_decimal(*v);
        if (!n || *n == 0)
            return runner_failure("KESTRUNE_MIN_STACK is `" + kestrune::escape_for_terminal(*v) +
                                      "`, should be a positive number of bytes.",
                                  location_text(kestrune::source_location::current()));
        stack_size = static_cast<std::size_t>(*n);
    }

    Palette palette;
    // Auto needs a terminal and captured output, while Always skips both tests. In either case the
    // palette comes from TERM, so with TERM unset the default palette stays.
    const bool colour =
        o.colour == ColourChoice::Always || (o.colour == ColourChoice::Auto && !o.nocapture && env_.stdout_is_terminal);
    if (colour)
        if (auto term = env_.get("TERM")) palette = terminal_palette(*term);

    std::unique_ptr<LogWriter> log;
    if (o.logfile) {
        auto opened = open_log(*o.logfile);
        if (!opened) return io_failure(opened.error());
        log = std::move(*opened);
    }

    ReportStream stream(out_, std::move(palette));
    auto formatter = make_formatter(stream, FormatterOptions{o.format, o.show_output, o.times_measured(), workers});

    // An explicit seed shuffles even without the shuffle flag. With the flag alone the clock
    // supplies one, and the seed is handed to run_start below so that the report can name it.
    std::optional<std::uint64_t> seed = o.shuffle_seed;
    if (!seed && o.shuffle)
        seed = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
    if (seed) shuffle_checks(selection.checks, *seed);

    // Benchmarks that are measured run after the checks, one at a time.
    std::vector<Selected> benches;
    // Split after the shuffle, so each group keeps the shuffled order among its own checks.
    // Benchmarks that are not to be measured land here and run like tests, with bench_mode false.
    std::vector<Selected> tests;
    for (const Selected& s : selection.checks)
        (o.bench_benchmarks && is_bench(*s.descriptor) ? benches : tests).push_back(s);

    const auto run_started = clock::now();
    formatter->run_start(RunStart{selection.checks.size(), seed});
    if (auto r = stream.flush(); !r) return io_failure(r.error());

    ExecSettings settings;
    settings.capture = !o.nocapture;
    settings.measure_time = o.times_measured();
    settings.ensure_time = o.ensure_time;
    settings.direct = direct_;
    // A shared copy, so the options stay alive for as long as anything holds these settings, even
    // after run_checks has returned.
    settings.options = std::make_shared<const Options>(o);

    auto channel = std::make_shared<Channel>();
    RunSummary summary;
    summary.total = selection.checks.size();
    summary.filtered_out = selection.filtered_out;

    // One entry per check on its own thread, keyed by its index in the current group. noticed
    // keeps the long-running message from being printed twice for the same check.
    struct Running {
        const Descriptor* check;
        clock::time_point started;
        bool noticed = false;
        std::optional<pthread_t> thread;
    };
    std::map<std::size_t, Running> running;
    // Threads still running when the run ends early (--fail-fast, an output
    // error) are handed to the caller, which joins or abandons them.
    struct Leftovers {
        std::map<std::size_t, Running>& running;
        std::vector<pthread_t>& out;
        ~Leftovers() {
            for (auto& [id, r] : running)
                if (r.thread) out.push_back(*r.thread);
        }
    } leftovers{running, leftover_threads};

    bool stop = false;
    // Every result passes through here, whether it came from a thread, from an inline run or from
    // an ignored check. Each adds to exactly one counter, and kinds without a case of their own
    // count as failed. The stop flag is set before any output, so it holds even if a write then
    // fails.
    auto report = [&](CheckResult result) -> kestrune::expected<void, IoError> {
        switch (result.kind) {
            case OutcomeKind::Passed: ++summary.passed; break;
            case OutcomeKind::Ignored: ++summary.ignored; break;
            case OutcomeKind::Bench: ++summary.measured; break;
            default: ++summary.failed; break;
        }
        if (o.fail_fast && result.failed()) stop = true;
        if (log)
            if (auto r = log->check_result(result); !r) return r;
        formatter->check_result(result);
        return stream.flush();
    };
    auto ignored_result = [](const Descriptor& d) {
        CheckResult r;
        r.descriptor = &d;
        r.kind = OutcomeKind::Ignored;
        return r;
    };

    // Runs one group with up to width checks at a time. An empty return means carry on; a value is
    // the exit status of a run that must end now. Ids restart at 0 for each group, which cannot
    // clash: the second group starts only if stop is unset, and then the first has drained
    // running.
    auto run_group = [&](const std::vector<Selected>& group, std::size_t width, bool run_them,
                         bool bench_mode) -> std::optional<int> {
        settings.bench_mode = bench_mode;
        std::size_t next = 0;
        while (!stop && (next < group.size() || !running.empty())) {
            // Refills the free slots. Ignored and inline checks take no slot, so a single pass can
            // report many of them; stop is tested each time because any of those reports may set
            // it.
            while (!stop && running.size() < width && next < group.size()) {
                const std::size_t id = next;
                const Selected& s = group[next++];
                formatter->check_start(*s.descriptor);
                if (auto r = stream.flush(); !r) return io_failure(r.error());
                if (s.ignore || !run_them) {
                    if (auto r = report(ignored_result(*s.descriptor)); !r) return io_failure(r.error());
                    continue;
                }
                // Three outcomes: an error ends the run, an empty optional means no thread was to
                // be had, and a handle means the check is running.
                auto spawned = spawn_check(id, *s.descriptor, settings, channel, stack_size);
                if (!spawned)
                    return runner_failure("failed to spawn thread to run test: " + spawned.error().reason,
                                          location_text(kestrune::source_location::current()));
                if (!*spawned) {
                    // At the thread limit: run it here.
                    if (auto r = report(detail::execute(*s.descriptor, settings)); !r) return io_failure(r.error());
                    continue;
                }
                // The check may already have finished by now, but its result stays in the channel
                // until this same thread receives it below, so the entry is in place by then.
                running.emplace(id, Running{s.descriptor, clock::now(), false, **spawned});
            }
            // Everything started in this pass was reported on the spot, so no message is due;
            // waiting on the channel here could block forever.
            if (running.empty()) continue;

            // The earliest moment at which a check not yet noticed becomes long-running. With a
            // limit of 60 s and checks started at 10 s and 25 s, it is 70 s; once the first is
            // noticed, the next wait ends at 85 s. With one worker it stays empty and no notice is
            // given.
            std::optional<clock::time_point> deadline;
            if (width > 1)
                for (const auto& [id, r] : running)
                    if (!r.noticed) {
                        auto due = r.started + env_.long_running_after;
                        if (!deadline || due < *deadline) deadline = due;
                    }
            auto completed = channel->receive(deadline);
            // The deadline passed without a result. Checks over the limit are announced but not
            // stopped: they keep their slot and report as usual when they finish.
            if (!completed) {
                const auto now = clock::now();
                const auto secs = static_cast<std::uint64_t>(
                    std::chrono::duration_cast<std::chrono::seconds>(env_.long_running_after).count());
                for (auto& [id, r] : running)
                    if (!r.noticed && now >= r.started + env_.long_running_after) {
                        r.noticed = true;
                        formatter->check_timeout(*r.check, secs);
                        if (log) {}  // the log records results only
                    }
                if (auto r = stream.flush(); !r) return io_failure(r.error());
                continue;
            }
            auto it = running.find(completed->id);
            if (it != running.end()) {
                // Join before erasing: an entry left in running would be handed to
                // leftover_threads by Leftovers, and the thread joined a second time.
                if (it->second.thread) pthread_join(*it->second.thread, nullptr);
                running.erase(it);
            }
            if (auto r = report(std::move(completed->result)); !r) return io_failure(r.error());
        }
        return std::nullopt;
    };

    if (auto status = run_group(tests, workers, o.run_tests, false)) return *status;
    if (!stop && !benches.empty())
        if (auto status = run_group(benches, 1, true, true)) return *status;

    summary.exec_time = std::chrono::duration<double>(clock::now() - run_started).count();
    formatter->run_end(summary);
    if (auto r = stream.flush(); !r) return io_failure(r.error());
    return summary.success() ? 0 : 101;
}

// Prefers the affinity mask, which counts the processors this process may use: pinned to 2 of 8,
// it yields 2. The count of processors online is the fallback, and nothing is returned if both
// fail.
std::optional<std::size_t> processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<std::size_t>(n);
    }
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    if (n > 0) return static_cast<std::size_t>(n);
    return std::nullopt;
}

}  // namespace
}  // namespace detail

// The view points into variables, so it holds only while that entry exists and is unchanged.
std::optional<std::string_view> Environment::get(std::string_view name) const {
    auto it = variables.find(name);
    if (it == variables.end()) return std::nullopt;
    return std::string_view(it->second);
}

Environment Environment::from_process() {
    Environment env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        // Splits at the first '=', so "A=b=c" gives the name A and the value "b=c". An entry
        // without '=' is skipped.
        auto eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        env.variables.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    env.stdout_is_terminal = ::isatty(1) == 1;
    env.available_processors = detail::processors();
    return env;
}

namespace detail {
namespace {

// The caller's checks and streams must outlive their threads: wait for any
// that an early end left running, or let them go when the process ends next.
int run_and_settle(Run& run, bool wait) {
    const int status = run.execute();
    for (pthread_t t : run.leftover_threads) {
        if (wait)
            pthread_join(t, nullptr);
        else
            pthread_detach(t);
    }
    return status;
}

}  // namespace
}  // namespace detail

int run(std::span<const std::string> args, std::span<const Descriptor> checks, const Environment& env,
        std::ostream& out, std::ostream& err) {
    detail::Run run(args, checks, env, std::make_shared<detail::StreamSink>(out),
                    std::make_shared<detail::StreamSink>(err));
    return detail::run_and_settle(run, true);
}

int run_fd(std::span<const std::string> args, std::span<const Descriptor> checks, const Environment& env, int out_fd,
           int err_fd) {
    detail::Run run(args, checks, env, std::make_shared<detail::FdSink>(out_fd),
                    std::make_shared<detail::FdSink>(err_fd));
    return detail::run_and_settle(run, true);
}

// Stores the arguments before calling main, since run_static reads them from there. It returns 0
// when main returns; a failed run_static never gets that far, as it ends the process with its own
// status.
int start(void (*main)(), int argc, char** argv) {
    auto& args = detail::process_args();
    args.clear();
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
    // A closed pipe must show up as a write error, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        main();
    } catch (const std::bad_alloc&) {
        // Out of memory outside any check (a check's own is caught on its
        // thread): one line, and the status of a run that failed.
        static constexpr char kLine[] = "error: out of memory\n";
        // A direct write needs no heap memory, which has just run out. The size less one leaves
        // out the closing null byte.
        [[maybe_unused]] const ssize_t written = ::write(2, kLine, sizeof kLine - 1);
        return 101;
    }
    return 0;
}

void run_static(std::span<const Descriptor> checks) {
    const Environment env = Environment::from_process();
    detail::Run run(detail::process_args(), checks, env, std::make_shared<detail::FdSink>(1),
                    std::make_shared<detail::FdSink>(2));
    const int status = detail::run_and_settle(run, false);
    if (status != 0) {
        // _Exit does not flush stdio buffers, so text still held there would be lost without this
        // call.
        std::fflush(nullptr);
        // Check threads may still be running (--fail-fast): leave without
        // running destructors under them.
        std::_Exit(status);
    }
}

}  // namespace check_runner
