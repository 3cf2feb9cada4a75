// What a check sees of the runner: its descriptor, the ways it can fail, its
// output streams, and the process entry that hands a static list to the runner.
#pragma once

#include <kestrune/compat.hpp>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>

namespace check_runner {

// Selects the time thresholds and the JUnit class name of a check.
enum class CheckKind : std::uint8_t { Unit, Integration, DocExample, Unknown };

// How the outcome of a check is judged.
struct ExpectedFailure {
    enum class Mode : std::uint8_t { None, Fail, FailContaining };
    Mode mode = Mode::None;
    std::string_view contains{};  // FailContaining: text the failure message must hold
};

// A check returns nothing on success or a failure message; it may also raise
// a CheckFailure (see fail / assert_eq / expect_ok below).
using CheckOutcome = kestrune::expected<void, std::string>;
using CheckFn = CheckOutcome (*)();

class Bencher;  // check_runner/bench.hpp
using BenchFn = CheckOutcome (*)(Bencher&);

// One registered check; built at compile time, never changed.
struct Descriptor {
    std::string_view name{};
    bool ignored = false;
    std::optional<std::string_view> ignore_message{};
    std::string_view source_file{};  // relative to the repository root
    std::size_t start_line = 0;      // span of the function's name, 1-based,
    std::size_t start_col = 0;       // end column one past the last character
    std::size_t end_line = 0;
    std::size_t end_col = 0;
    ExpectedFailure expected_failure{};
    bool compile_fail = false;
    bool no_run = false;
    CheckKind kind = CheckKind::Unknown;
    CheckFn run = nullptr;    // a check ...
    BenchFn bench = nullptr;  // ... or a benchmark: exactly one is set
};

// Where a check function is defined, as CHECK_RUNNER_CHECK_OUTCOME records it.
struct CheckSite {
    std::string_view function{};  // the function's name
    std::string_view file{};      // as the compiler names it: relative to the repository root
    std::size_t line = 0;         // of the definition
    CheckFn run = nullptr;
};

// `CHECK_RUNNER_CHECK_OUTCOME(name) { body }` defines the check function
// `CheckOutcome name()` and beside it `name_site`, its CheckSite, in the
// current namespace. Written at the start of its line, in place of
// `check_runner::CheckOutcome name() {`, it keeps the name in the same column,
// and the span follows from the line the macro stands on: it cannot drift
// from the definition.
//
//   CHECK_RUNNER_CHECK_OUTCOME(lookup_known_commands) {
//       ...
//   }
#define CHECK_RUNNER_CHECK_OUTCOME(name)                                                     \
    CHECK_RUNNER_DECLARE_CHECK(name);                                                        \
    constinit const ::check_runner::CheckSite name##_site{#name, __FILE__, __LINE__, &name}; \
    ::check_runner::CheckOutcome name()

// Declares, in a header, a check that CHECK_RUNNER_CHECK_OUTCOME defines.
#define CHECK_RUNNER_DECLARE_CHECK(name) \
    ::check_runner::CheckOutcome name(); \
    extern constinit const ::check_runner::CheckSite name##_site

// The column of the check's name in the line of its definition, from 1:
// just past "CHECK_RUNNER_CHECK_OUTCOME(" at the start of the line.
inline constexpr std::size_t kCheckNameColumn = std::string_view("CHECK_RUNNER_CHECK_OUTCOME(").size() + 1;

// The descriptor of the check defined at `site`: its full name (which ends
// with the function's), its kind, the span of the function's name; not
// ignored, no expected failure.
constexpr Descriptor describe_check(std::string_view name, const CheckSite& site, CheckKind kind) {
    return Descriptor{
        .name = name,
        .ignored = false,
        .ignore_message = std::nullopt,
        .source_file = site.file,
        .start_line = site.line,
        .start_col = kCheckNameColumn,
        .end_line = site.line,
        .end_col = kCheckNameColumn + site.function.size(),
        .expected_failure = {},
        .compile_fail = false,
        .no_run = false,
        .kind = kind,
        .run = site.run,
        .bench = nullptr,
    };
}

// The abnormal stop of a check. The runner catches it on the check's thread.
class CheckFailure {
public:
    CheckFailure(std::string message, kestrune::source_location where);
    const std::string& message() const noexcept { return message_; }
    const kestrune::source_location& where() const noexcept { return where_; }
    // Stack backtrace taken where the failure was raised, when KESTRUNE_BACKTRACE=1.
    const std::string& backtrace() const noexcept { return backtrace_; }

private:
    std::string message_;
    kestrune::source_location where_;
    std::string backtrace_;
};

[[noreturn]] void fail(std::string message, kestrune::source_location where = kestrune::source_location::current());

// Diagnostic form of a value, as assertion messages show it: unsigned and
// signed integers in decimal, texts quoted, optionals as None / Some(...),
// types with a diagnostic() member or an ADL diagnostic(x) by that.
std::string quoted(std::string_view text);

template <class T>
std::string diagnostic_form(const T& value);

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
}  // namespace detail

template <class T>
std::string diagnostic_form(const T& value) {
    if constexpr (requires {
                      { value.diagnostic() } -> std::convertible_to<std::string>;
                  }) {
        return value.diagnostic();
    } else if constexpr (std::is_same_v<T, bool>) {
        return value ? "true" : "false";
    } else if constexpr (std::is_integral_v<T>) {
        return std::to_string(value);
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return quoted(std::string_view(value));
    } else if constexpr (detail::is_optional<T>::value) {
        return value ? "Some(" + diagnostic_form(*value) + ")" : std::string("None");
    } else {
        return diagnostic(value);  // found by argument-dependent lookup
    }
}

// "assertion `left == right` failed\n  left: L\n right: R"
[[noreturn]] void fail_equality(const std::string& left, const std::string& right,
                                std::optional<std::string_view> message, kestrune::source_location where);

template <class L, class R>
void assert_eq(const L& left, const R& right, kestrune::source_location where = kestrune::source_location::current()) {
    if (!(left == right)) fail_equality(diagnostic_form(left), diagnostic_form(right), std::nullopt, where);
}

// "assertion `left == right` failed: MESSAGE\n  left: L\n right: R"
template <class L, class R>
void assert_eq(const L& left, const R& right, std::string_view message,
               kestrune::source_location where = kestrune::source_location::current()) {
    if (!(left == right)) fail_equality(diagnostic_form(left), diagnostic_form(right), message, where);
}

// The value of a result, or a failure "CONTEXT: <diagnostic form of the error>".
template <class T, class E>
T expect_ok(kestrune::expected<T, E> result, std::string_view context,
            kestrune::source_location where = kestrune::source_location::current()) {
    if (!result.has_value()) fail(std::string(context) + ": " + diagnostic_form(result.error()), where);
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// The current check's standard output and error. Captured per check unless
// capture is off; outside a check they are the process's own streams.
std::ostream& out();
std::ostream& err();

// Writes text where out() and err() write, in order with them, without a
// stream: the first stream a process makes sets up its locales, which costs
// a short check more than its own work.
void write_out(std::string_view text);
void write_err(std::string_view text);

// A thread that shares the starting check's capture.
std::thread spawn(std::function<void()> body);

// The runtime start-up: records the arguments, ignores SIGPIPE, calls main and
// returns 0 when it returns.
int start(void (*main)(), int argc, char** argv);

// The runner's entry for a static list of checks. Returns only when the run
// succeeded, after help or after listing; every failure ends the process.
void run_static(std::span<const Descriptor> checks);

}  // namespace check_runner
