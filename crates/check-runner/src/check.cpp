// Check failures, assertion messages and the per-thread output streams.
#include "context.hpp"

#include <kestrune/text.hpp>

#include <execinfo.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <streambuf>
#include <utility>

namespace check_runner {
namespace detail {
namespace {

// -1: not decided yet (read KESTRUNE_BACKTRACE on first use).
std::atomic<int> g_backtrace{-1};
// Set by the first failure text that has no backtrace, so the hint about the variable is printed
// once until reset_backtrace_note clears it.
std::atomic<bool> g_note_written{false};

}  // namespace

// Lists at most 64 frames, innermost first, beginning with this function's own.
std::string capture_backtrace() {
    void* frames[64];
    int n = ::backtrace(frames, 64);
    std::string out = "stack backtrace:\n";
    char** symbols = ::backtrace_symbols(frames, n);
    for (int i = 0; i < n; ++i) {
        char index[16];
        std::snprintf(index, sizeof index, "%4d: ", i);
        out += index;
        // backtrace_symbols returns null when it cannot allocate; the frames are then still
        // counted, but without names.
        out += symbols ? symbols[i] : "<unknown>";
        out += '\n';
    }
    // The strings lie in the same block as the array, so this one free releases them all and must
    // follow their last use.
    std::free(symbols);
    return out;
}

namespace {

// Each thread has its own slot, empty until a ContextScope fills it, so using it takes no lock.
ThreadContext& context_slot() {
    thread_local ThreadContext context{};
    return context;
}

// Threads without a context share this one object, so its mutex keeps their writes to descriptors
// 1 and 2 from interleaving.
std::shared_ptr<DirectOutput> process_direct() {
    static auto direct = std::make_shared<DirectOutput>(std::make_shared<FdSink>(1), std::make_shared<FdSink>(2));
    return direct;
}

// To the current thread's target, unbuffered so that output lands in order
// with the failure text and with other threads.
void emit(bool is_err, std::string_view bytes) {
    // A capture wins over a direct output, and the process's own streams come last. The capture
    // does not record is_err: output and error text share one buffer in the order they were
    // written.
    ThreadContext& ctx = context_slot();
    if (ctx.capture) {
        ctx.capture->append(bytes);
    } else if (ctx.direct) {
        ctx.direct->write(is_err, bytes);
    } else {
        process_direct()->write(is_err, bytes);
    }
}

// Has no put area, so single characters arrive through overflow and blocks through xsputn, and
// nothing waits for a flush. The target is looked up on each write, so a stream made earlier on
// the thread follows later context changes.
class ContextBuf final : public std::streambuf {
public:
    explicit ContextBuf(bool is_err) : is_err_(is_err) {}

protected:
    int_type overflow(int_type ch) override {
        // An eof argument carries no character to write; not_eof turns it into a value that
        // reports success.
        if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
        char c = traits_type::to_char_type(ch);
        emit(is_err_, std::string_view(&c, 1));
        return ch;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        if (n > 0) emit(is_err_, std::string_view(s, static_cast<std::size_t>(n)));
        return n;
    }

private:
    bool is_err_;
};

}  // namespace

void Capture::append(std::string_view bytes) {
    std::lock_guard lock(mutex_);
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
}

std::vector<std::uint8_t> Capture::take() {
    std::lock_guard lock(mutex_);
    // Leaves the buffer empty, so a second call returns just what was appended in between.
    return std::exchange(bytes_, {});
}

void DirectOutput::write(bool to_err, std::string_view bytes) {
    std::lock_guard lock(mutex_);
    // A check's own output has nowhere to report a failed write; the report's
    // next write meets the same error and ends the run.
    (void)(to_err ? err_ : out_)->write(bytes);
}

kestrune::expected<void, IoError> DirectOutput::write_checked(bool to_err, std::string_view bytes) {
    std::lock_guard lock(mutex_);
    return (to_err ? err_ : out_)->write(bytes);
}

ThreadContext& current_context() { return context_slot(); }

// Installs the context on the calling thread and keeps the previous one for the destructor. The
// scope must end on the thread that made it, since the destructor writes to the slot of whichever
// thread runs it, and nested scopes must end in reverse order.
ContextScope::ContextScope(ThreadContext context) : saved_(std::exchange(context_slot(), std::move(context))) {}

ContextScope::~ContextScope() { context_slot() = std::move(saved_); }

void set_backtrace_enabled(bool on) { g_backtrace.store(on ? 1 : 0); }

bool backtrace_enabled() {
    int mode = g_backtrace.load();
    if (mode < 0) {
        const char* value = std::getenv("KESTRUNE_BACKTRACE");
        // Unset, empty and exactly "0" mean off, and other values, even "00", mean on. The answer
        // is stored, so later changes to the variable have no effect.
        mode = value && std::string_view(value) != "0" && *value != '\0' ? 1 : 0;
        g_backtrace.store(mode);
    }
    return mode == 1;
}

void reset_backtrace_note() { g_note_written.store(false); }

std::uint64_t os_thread_id() { return static_cast<std::uint64_t>(::syscall(SYS_gettid)); }

std::string location_text(const kestrune::source_location& where) {
    return std::string(where.file_name()) + ":" + std::to_string(where.line()) + ":" + std::to_string(where.column());
}

// Builds text such as "thread 'x' (123) failed at a.cpp:3:5:" with the message on the next line.
// The number is the calling thread's id, so this must run on the thread that failed.
std::string failure_text(std::string_view thread_name, std::string_view message, std::string_view location,
                         const std::string& backtrace) {
    std::string text = "\nthread '";
    text += thread_name;
    text += "' (" + std::to_string(os_thread_id()) + ") failed at ";
    text += location;
    text += ":\n";
    text += message;
    text += '\n';
    if (!backtrace.empty()) {
        text += backtrace;
    } else if (!g_note_written.exchange(true)) {
        text += "note: run with `KESTRUNE_BACKTRACE=1` environment variable to display a backtrace\n";
    }
    return text;
}

// Uses the backtrace stored in the failure, because the stack that raised it has already unwound
// by the time it is caught.
void report_failure(const CheckFailure& failure) {
    const ThreadContext& ctx = current_context();
    err() << failure_text(ctx.name.empty() ? std::string_view("<unnamed>") : ctx.name, failure.message(),
                          location_text(failure.where()), failure.backtrace());
}

void report_failure(std::string_view message, std::string_view location) {
    const ThreadContext& ctx = current_context();
    // No stored trace comes with a plain message, so this one shows the stack of the reporting
    // call.
    std::string trace = backtrace_enabled() ? capture_backtrace() : std::string();
    err() << failure_text(ctx.name.empty() ? std::string_view("<unnamed>") : ctx.name, message, location, trace);
}

}  // namespace detail

CheckFailure::CheckFailure(std::string message, kestrune::source_location where)
    : message_(std::move(message)), where_(where) {
    // Runs while the exception is being built, before the throw unwinds the frames worth showing.
    if (detail::backtrace_enabled()) backtrace_ = detail::capture_backtrace();
}

void fail(std::string message, kestrune::source_location where) { throw CheckFailure(std::move(message), where); }

void fail_equality(const std::string& left, const std::string& right, std::optional<std::string_view> message,
                   kestrune::source_location where) {
    std::string text = "assertion `left == right` failed";
    if (message) {
        text += ": ";
        text += *message;
    }
    text += "\n  left: " + left + "\n right: " + right;
    fail(std::move(text), where);
}

std::string quoted(std::string_view text) { return kestrune::quote_debug(text); }

std::ostream& out() {
    // The buffer is declared before the stream that points to it, so at thread exit the stream is
    // destroyed first.
    thread_local detail::ContextBuf buf(false);
    thread_local std::ostream stream(&buf);
    return stream;
}

std::ostream& err() {
    thread_local detail::ContextBuf buf(true);
    thread_local std::ostream stream(&buf);
    return stream;
}

void write_out(std::string_view text) {
    if (!text.empty()) detail::emit(false, text);
}

void write_err(std::string_view text) {
    if (!text.empty()) detail::emit(true, text);
}

std::thread spawn(std::function<void()> body) {
    // Copied on the starting thread, because the new thread's own slot begins empty and its output
    // would miss the check's capture.
    detail::ThreadContext inherited = detail::current_context();
    inherited.name.clear();  // spawned threads are unnamed
    return std::thread([inherited = std::move(inherited), body = std::move(body)]() mutable {
        // Declared outside the try block so that the context is still installed when the handlers
        // report. An exception leaving the thread's function would call std::terminate, so each
        // kind is caught and written as failure text, and the thread then ends normally.
        detail::ContextScope scope(std::move(inherited));
        try {
            body();
        } catch (const CheckFailure& failure) {
            detail::report_failure(failure);
        } catch (const std::exception& e) {
            detail::report_failure(std::string("uncaught exception: ") + e.what(), "<unknown>");
        } catch (...) {
            detail::report_failure("uncaught exception of unknown type", "<unknown>");
        }
    });
}

}  // namespace check_runner
