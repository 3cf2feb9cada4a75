// The --logfile writer. Placeholder: creates the file and writes nothing yet.
#include "formatter.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace check_runner::detail {
namespace {

class PlaceholderLog final : public LogWriter {
public:
    explicit PlaceholderLog(int fd) : fd_(fd) {}
    ~PlaceholderLog() override { ::close(fd_); }
    kestrune::expected<void, IoError> check_result(const CheckResult&) override { return {}; }
    kestrune::expected<void, IoError> list_check(const Descriptor&) override { return {}; }

private:
    int fd_;
};

}  // namespace

kestrune::expected<std::unique_ptr<LogWriter>, IoError> open_log(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return kestrune::unexpected(IoError{errno});
    return std::unique_ptr<LogWriter>(new PlaceholderLog(fd));
}

}  // namespace check_runner::detail
