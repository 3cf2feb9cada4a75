// The deprecated --logfile: one plain line per result or listed check,
// written straight to the file as it happens.
#include "formatter.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <cstdio>

namespace check_runner::detail {
namespace {

// Owns the descriptor and closes it on destruction; sink_ only borrows the same number for
// writing. Copying is disabled because two copies would close one descriptor twice.
class FileLog final : public LogWriter {
public:
    explicit FileLog(int fd) : fd_(fd), sink_(fd) {}
    ~FileLog() override { ::close(fd_); }
    FileLog(const FileLog&) = delete;
    FileLog& operator=(const FileLog&) = delete;

    // Builds the whole line before handing it to the sink: outcome, name, then the time if it was
    // measured, as in "ok a::b <0.123s>". A benchmark's outcome is its measurement text.
    kestrune::expected<void, IoError> check_result(const CheckResult& result) override {
        const Descriptor& check = *result.descriptor;
        std::string line;
        switch (result.kind) {
            case OutcomeKind::Passed: line = "ok"; break;
            case OutcomeKind::Failed: line = "failed"; break;
            case OutcomeKind::FailedWithMessage: line = "failed: " + result.message; break;
            case OutcomeKind::Ignored:
                line = check.ignore_message ? "ignored: " + std::string(*check.ignore_message) : std::string("ignored");
                break;
            case OutcomeKind::TimeLimitFailure: line = "failed (time limit exceeded)"; break;
            case OutcomeKind::Bench: line = result.bench.text; break;
        }
        line.push_back(' ');
        line.append(check.name);
        if (result.exec_time) {
            std::array<char, 64> secs{};
            std::snprintf(secs.data(), secs.size(), " <%.3fs>", *result.exec_time);
            line.append(secs.data());
        }
        line.push_back('\n');
        return sink_.write(line);
    }

    // Benchmarks get the "test " prefix too, since the kind of check is not examined.
    kestrune::expected<void, IoError> list_check(const Descriptor& check) override {
        return sink_.write("test " + std::string(check.name) + "\n");
    }

private:
    int fd_;
    FdSink sink_;
};

}  // namespace

kestrune::expected<std::unique_ptr<LogWriter>, IoError> open_log(const std::string& path) {
    // O_TRUNC empties an existing file, and O_CLOEXEC keeps the descriptor out of programs started
    // through exec. The process's umask can narrow the 0644 mode.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return kestrune::unexpected(IoError::from_os(errno));
    // From here the FileLog is responsible for closing fd.
    return std::unique_ptr<LogWriter>(new FileLog(fd));
}

}  // namespace check_runner::detail
