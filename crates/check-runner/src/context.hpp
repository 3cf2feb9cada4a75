// Per-thread state behind out() / err(): which check a thread runs for and
// where its output goes (the check's capture buffer or the direct streams).
#pragma once

#include "io.hpp"

#include <check_runner/check.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace check_runner::detail {

// Shared by a check's thread and every thread it spawns.
class Capture {
public:
    void append(std::string_view bytes);
    std::vector<std::uint8_t> take();

private:
    std::mutex mutex_;
    std::vector<std::uint8_t> bytes_;
};

// Uncaptured output: the run's standard output and error, one writer at a time.
class DirectOutput {
public:
    DirectOutput(std::shared_ptr<Sink> out, std::shared_ptr<Sink> err) : out_(std::move(out)), err_(std::move(err)) {}
    void write(bool to_err, std::string_view bytes);
    // The report's writes, under the same lock, with their errors.
    kestrune::expected<void, IoError> write_checked(bool to_err, std::string_view bytes);

private:
    std::mutex mutex_;
    std::shared_ptr<Sink> out_;
    std::shared_ptr<Sink> err_;
};

struct ThreadContext {
    std::string name;                      // thread name shown in failure texts
    std::shared_ptr<Capture> capture;      // null: write directly
    std::shared_ptr<DirectOutput> direct;  // null: the process's fds 1 and 2
};

ThreadContext& current_context();

// Installs a context for the calling thread and restores the old one on exit.
class ContextScope {
public:
    explicit ContextScope(ThreadContext context);
    ~ContextScope();
    ContextScope(const ContextScope&) = delete;
    ContextScope& operator=(const ContextScope&) = delete;

private:
    ThreadContext saved_;
};

// "\nthread 'NAME' (TID) failed at FILE:LINE:COL:\nMESSAGE\n" followed by the
// backtrace, or by the backtrace note the first time in the process.
std::string failure_text(std::string_view thread_name, std::string_view message, std::string_view location,
                         const std::string& backtrace);
// Writes the failure text of a caught failure to the calling thread's err().
void report_failure(const CheckFailure& failure);
void report_failure(std::string_view message, std::string_view location);

// Whether a failure records a backtrace; the run sets it from its environment.
void set_backtrace_enabled(bool on);
bool backtrace_enabled();
// Lets the next failure text carry the note again (tests only).
void reset_backtrace_note();

std::string capture_backtrace();
std::string location_text(const kestrune::source_location& where);
std::uint64_t os_thread_id();

}  // namespace check_runner::detail
