// A lean HTTP/1.1 client for the explorer's figures: fetches each path read
// from standard input over CONNECTIONS keep-alive connections (default 4, as
// a browser opens several a host), one request at a time on each, and throws
// the bodies away (a reply saying "Connection: close" is followed by a new
// connection). curl spends more processor time a request than the server
// does, which would measure curl; this adds little of its own.
//
//   http_fetch HOST PORT TOKEN [CONNECTIONS] < PATHS
//
// Exits 1 on any status other than 200 or a broken reply.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "http_fetch: %s\n", why.c_str());
    std::exit(1);
}

class Connection {
public:
    Connection(const char* host, int port) : host_(host), port_(port) { open(); }
    ~Connection() { close(fd_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void open() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0) fail("socket");
        const int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port_));
        if (inet_pton(AF_INET, host_, &addr.sin_addr) != 1) fail("bad address");
        if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("connect");
    }

    void send_all(std::string_view text) {
        while (!text.empty()) {
            const ssize_t n = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
            if (n <= 0) fail("send");
            text.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // One reply: returns the status; the body is read and dropped.
    int reply() {
        std::size_t header_end;
        while ((header_end = std::string_view(buf_.data(), have_).find("\r\n\r\n")) == std::string_view::npos) {
            fill();
        }
        const std::string_view head(buf_.data(), header_end);
        int status = 0;
        if (head.size() < 12) fail("short status line");
        std::from_chars(head.data() + 9, head.data() + 12, status);
        std::size_t length = 0;
        bool closing = false;
        for (std::size_t at = head.find("\r\n"); at != std::string_view::npos; at = head.find("\r\n", at + 2)) {
            const std::string_view line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
            constexpr std::string_view kLength = "Content-Length: ";
            if (line.size() > kLength.size() && strncasecmp(line.data(), kLength.data(), kLength.size()) == 0) {
                std::from_chars(line.data() + kLength.size(), line.data() + line.size(), length);
            }
            if (strncasecmp(line.data(), "Connection: close", line.size()) == 0 && line.size() == 17) closing = true;
        }
        std::size_t consumed = header_end + 4;
        const std::size_t buffered = std::min(length, have_ - consumed);
        consumed += buffered;
        length -= buffered;
        std::memmove(buf_.data(), buf_.data() + consumed, have_ - consumed);
        have_ -= consumed;
        // The rest of the body straight from the socket, dropped.
        while (length > 0) {
            const ssize_t n = ::recv(fd_, sink_.data(), std::min(length, sink_.size()), 0);
            if (n <= 0) fail("connection closed in a body");
            length -= static_cast<std::size_t>(n);
        }
        if (closing) {
            close(fd_);
            have_ = 0;
            open();
        }
        return status;
    }

private:
    void fill() {
        if (have_ == buf_.size()) fail("reply header too large");
        const ssize_t n = ::recv(fd_, buf_.data() + have_, buf_.size() - have_, 0);
        if (n <= 0) fail("connection closed");
        have_ += static_cast<std::size_t>(n);
    }

    const char* host_;
    int port_;
    int fd_ = -1;
    std::vector<char> buf_ = std::vector<char>(1 << 16);
    std::size_t have_ = 0;
    std::vector<char> sink_ = std::vector<char>(1 << 20);
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) fail("usage: http_fetch HOST PORT TOKEN [CONNECTIONS] < PATHS");
    const std::string host = argv[1];
    const int port = std::atoi(argv[2]);
    const int connections = argc == 5 ? std::atoi(argv[4]) : 4;
    if (connections < 1 || connections > 64) fail("CONNECTIONS must be 1 to 64");
    const std::string tail =
        " HTTP/1.1\r\nHost: " + host + ":" + argv[2] + "\r\nAuthorization: Bearer " + argv[3] + "\r\n\r\n";
    std::vector<std::string> paths;
    for (std::string path; std::getline(std::cin, path);) paths.push_back(std::move(path));
    // Each connection takes the next path not yet taken.
    std::atomic<std::size_t> next{0};
    std::vector<std::jthread> workers;
    for (int i = 0; i < connections; ++i) {
        workers.emplace_back([&] {
            Connection c(host.c_str(), port);
            std::string request;
            for (std::size_t at; (at = next.fetch_add(1)) < paths.size();) {
                request = "GET " + paths[at] + tail;
                c.send_all(request);
                if (const int status = c.reply(); status != 200) fail(paths[at] + ": status " + std::to_string(status));
            }
        });
    }
    return 0;
}
