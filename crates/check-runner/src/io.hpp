// Where reports go: a byte sink that reports write errors as values, with the
// operating system's reason as a kestrune::IoError.
#pragma once

#include <kestrune/compat.hpp>
#include <kestrune/io_error.hpp>

#include <ostream>
#include <string>
#include <string_view>

namespace check_runner::detail {

// A failed write or open: display "Broken pipe (os error 32)", diagnostic
// Os { code: 32, kind: BrokenPipe, message: "Broken pipe" }.
using kestrune::IoError;

class Sink {
public:
    virtual ~Sink() = default;
    virtual kestrune::expected<void, IoError> write(std::string_view bytes) = 0;
};

// Writes straight to a file descriptor, retrying short and interrupted writes.
class FdSink final : public Sink {
public:
    explicit FdSink(int fd) : fd_(fd) {}
    kestrune::expected<void, IoError> write(std::string_view bytes) override;

private:
    int fd_;
};

// Writes to a stream; a stream in a failed state reports EIO.
class StreamSink final : public Sink {
public:
    explicit StreamSink(std::ostream& os) : os_(os) {}
    kestrune::expected<void, IoError> write(std::string_view bytes) override;

private:
    std::ostream& os_;
};

}  // namespace check_runner::detail
