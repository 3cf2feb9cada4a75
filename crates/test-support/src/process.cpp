#include <test_support/process.hpp>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <string_view>

extern char** environ;

namespace test_support {

namespace {

[[noreturn]] void fail(const std::string& what, int error) {
    throw std::runtime_error(what + ": " + std::strerror(error));
}

std::vector<std::string> child_environment(const EnvChanges& changes) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::string_view name = text.substr(0, text.find('='));
        bool overridden = false;
        for (const auto& change : changes) overridden = overridden || change.first == name;
        if (!overridden) env.emplace_back(text);
    }
    for (const auto& [name, value] : changes)
        if (value) env.push_back(name + "=" + *value);
    return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (std::string& text : texts) result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

// Descriptors this side keeps; closed on every path out.
class Fds {
public:
    ~Fds() {
        for (int& fd : fds_) close(fd);
    }
    int& operator[](std::size_t i) { return fds_[i]; }
    static void close(int& fd) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

private:
    int fds_[6] = {-1, -1, -1, -1, -1, -1};
};

// The spawn's file actions and attributes, destroyed on every path out.
struct SpawnSetup {
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
};

// Feeds `input` to fds[0] and reads fds[1] and fds[2] to their end,
// whichever is ready, so that the child never waits on a full pipe. A
// descriptor of -1 takes no part; each is closed once done with.
void exchange(Fds& fds, std::string_view input, std::string& out, std::string& err) {
    if (input.empty()) Fds::close(fds[0]);
    std::string* sinks[3] = {nullptr, &out, &err};
    char buffer[65536];
    while (fds[1] >= 0 || fds[2] >= 0) {
        pollfd polled[3] = {{fds[0], POLLOUT, 0}, {fds[1], POLLIN, 0}, {fds[2], POLLIN, 0}};
        if (::poll(polled, 3, -1) < 0) {
            if (errno == EINTR) continue;
            fail("poll", errno);
        }
        for (std::size_t i = 1; i < 3; ++i) {
            if (fds[i] < 0 || polled[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i], buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                // End of file; EIO on a terminal whose other side is closed.
                Fds::close(fds[i]);
            }
        }
        if (fds[0] >= 0 && polled[0].revents != 0) {
            // MSG_NOSIGNAL: a child that stops reading ends the input, not this process.
            const ssize_t n = ::send(fds[0], input.data(), input.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) input.remove_prefix(static_cast<std::size_t>(n));
            if (input.empty() || (n < 0 && errno != EINTR && errno != EAGAIN)) Fds::close(fds[0]);
        }
    }
    // A child that closed its output before reading all of its input.
    Fds::close(fds[0]);
}

}  // namespace

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const ProcessOptions& options) {
    if (options.terminal && options.input) throw std::invalid_argument("a terminal run takes no input");

    // This side's ends: 0 input, 1 output, 2 error; the child's: 3, 4, 5.
    // Close-on-exec, so that no other child started meanwhile inherits them.
    Fds fds;
    SpawnSetup setup;
    posix_spawn_file_actions_t& actions = setup.actions;
    if (options.terminal) {
        winsize size{};
        size.ws_row = 24;
        size.ws_col = 100;
        if (::openpty(&fds[1], &fds[4], nullptr, nullptr, &size) != 0) fail("openpty", errno);
        ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
        ::fcntl(fds[4], F_SETFD, FD_CLOEXEC);
        // A session leader that opens a terminal makes it its controlling one.
        char name[128];
        if (::ptsname_r(fds[1], name, sizeof name) != 0) fail("ptsname", errno);
        posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSID);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, name, O_RDWR, 0);
        posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDERR_FILENO);
    } else {
        int out_pipe[2];
        int err_pipe[2];
        if (::pipe2(out_pipe, O_CLOEXEC) != 0) fail("pipe", errno);
        fds[1] = out_pipe[0];
        fds[4] = out_pipe[1];
        if (::pipe2(err_pipe, O_CLOEXEC) != 0) fail("pipe", errno);
        fds[2] = err_pipe[0];
        fds[5] = err_pipe[1];
        if (options.input) {
            // A socket rather than a pipe, so that writing to a child that
            // has gone raises no SIGPIPE here.
            int in_pair[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in_pair) != 0) fail("socketpair", errno);
            fds[0] = in_pair[0];
            fds[3] = in_pair[1];
            posix_spawn_file_actions_adddup2(&actions, fds[3], STDIN_FILENO);
        } else {
            posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        }
        posix_spawn_file_actions_adddup2(&actions, fds[4], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, fds[5], STDERR_FILENO);
    }
    // The child starts with SIGPIPE at its default and no signal blocked,
    // whatever this process does with them.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigset_t none;
    sigemptyset(&none);
    short flags = 0;
    posix_spawnattr_getflags(&setup.attr, &flags);
    posix_spawnattr_setflags(&setup.attr, static_cast<short>(flags | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
    posix_spawnattr_setsigdefault(&setup.attr, &defaults);
    posix_spawnattr_setsigmask(&setup.attr, &none);

    std::vector<std::string> argv_texts{program};
    argv_texts.insert(argv_texts.end(), args.begin(), args.end());
    std::vector<std::string> env_texts = child_environment(options.env);
    std::vector<char*> argv = pointers(argv_texts);
    std::vector<char*> envp = pointers(env_texts);

    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, program.c_str(), &actions, &setup.attr, argv.data(), envp.data());
    // Only the child keeps its ends: this side sees end of file once it exits.
    for (std::size_t i = 3; i < 6; ++i) Fds::close(fds[i]);
    if (spawned != 0) fail("cannot start " + program, spawned);

    ProcessResult result;
    try {
        exchange(fds, options.input.value_or(""), result.out, result.err);
    } catch (...) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
        throw;
    }
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {}
    if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) result.signal = WTERMSIG(wstatus);
    return result;
}

}  // namespace test_support
