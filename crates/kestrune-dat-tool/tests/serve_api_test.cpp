// serve's API as a client meets it: the token, the Host check, strict
// parameters, ranges and limits, against a running server on loopback.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <test_support/process.hpp>
#include <test_support/temp_dir.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Launches the tool's serve command as a child process and checks what it answers over loopback
// HTTP. start_server reads the port and token out of the URL the child prints, and stop_server
// ends the child and judges its exit. The ServeApi tests share one archive and one server, started
// before the first test and stopped after the last, so no test may leave the server unable to
// answer the next. Ordinary requests go through httplib; RawConnection writes bytes to a socket
// where framing and timing matter. The ServeStart tests make their own directories and run the
// tool themselves.
extern char** environ;

namespace {

using nlohmann::json;
using test_support::run_process;

const std::string kTool = KESTRUNE_DAT_EXE;

// A running serve: its process, port and token.
struct Server {
    pid_t pid = -1;
    // Stays 0 until the printed URL has been parsed, which is how callers learn that no server
    // announced itself.
    int port = 0;
    std::string token;
    // The first line the child printed, kept even when it is no URL so that a failed assertion can
    // show it.
    std::string url;
};

// Starts serve with the arguments after "serve" and reads the address it prints.
Server start_server(std::vector<std::string> args) {
    Server s;
    int out[2];
    if (::pipe(out) != 0) return s;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only stdout goes to the pipe; stderr stays the test's own, so the server's messages appear
    // in the test output.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // Must come before the pointers are taken below: inserting into args later could move the
    // strings and leave argv dangling.
    args.insert(args.begin(), {kTool, "serve"});
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawn returns the error number itself, 0 for success, and takes kTool as a path
    // without searching PATH.
    const int spawned = ::posix_spawn(&s.pid, kTool.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // Reading byte by byte stops exactly at the newline and blocks until the child prints a line
    // or its stdout ends. The parent's write end has to be closed first, or a child that died
    // silently would never bring the end of file.
    char c;
    while (spawned == 0 && ::read(out[0], &c, 1) == 1 && c != '\n') s.url += c;
    ::close(out[0]);
    // http://HOST:PORT/?token=TOKEN
    const auto eq = s.url.find("/?token=");
    if (eq == std::string::npos) return s;
    s.port = std::stoi(s.url.substr(s.url.rfind(':', eq) + 1));
    // 8 is the length of "/?token="; the token is the rest of the line.
    s.token = s.url.substr(eq + 8);
    return s;
}

// Stops it; true when it stopped as SIGTERM asks (status 0).
bool stop_server(const Server& s) {
    ::kill(s.pid, SIGTERM);
    int status = 0;
    ::waitpid(s.pid, &status, 0);
    // A process that the signal itself killed fails WIFEXITED, so true needs a server that handled
    // SIGTERM and then exited with 0.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A connection that sends what a hostile client would, byte for byte.
class RawConnection {
public:
    // Connects at once to 127.0.0.1. A failure is not thrown but kept in connected_, and send then
    // returns false without trying.
    explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<std::uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    }
    ~RawConnection() { ::close(fd_); }
    // The object owns the descriptor and closes it when destroyed, so a copy would close the same
    // number twice.
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    // False once the server no longer takes what is sent.
    bool send(std::string_view data) {
        // A send may take only part of the data, so the accepted part is cut from the front and
        // the rest tried again: of 8012 bytes with 5000 taken, 3012 remain.
        while (connected_ && !data.empty()) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
            // SIGPIPE.
            const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return connected_;
    }
    // What the server sends within the time; closed() says whether it hung up.
    std::string receive(std::chrono::milliseconds within) {
        std::string got;
        // The deadline is fixed once, so data that keeps trickling in does not extend the wait.
        const auto until = std::chrono::steady_clock::now() + within;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            // Running out of time returns what has come so far and leaves closed_ unset. On a
            // connection the server keeps open this is the normal way out, so the call then lasts
            // the whole time given.
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return got;
            char buffer[65536];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            // 0 is an orderly close and a negative result an error such as a reset; both count as
            // hung up, and the bytes read before are still returned.
            if (n <= 0) {
                closed_ = true;
                return got;
            }
            got.append(buffer, static_cast<std::size_t>(n));
        }
    }
    // Only receive sets this, so a hang-up goes unnoticed until something is read.
    bool closed() const { return closed_; }

private:
    int fd_;
    bool connected_ = false;
    bool closed_ = false;
};

// The status lines in what a server sent.
std::vector<int> statuses(const std::string& received) {
    std::vector<int> out;
    // Bodies are searched as well as headers, so this suits answers whose bodies do not contain
    // the marker. The marker is 9 characters long: "HTTP/1.1 200 OK" gives 200.
    for (std::size_t at = received.find("HTTP/1.1 "); at != std::string::npos;
         at = received.find("HTTP/1.1 ", at + 1)) {
        out.push_back(std::stoi(received.substr(at + 9, 3)));
    }
    return out;
}

// A server on a fresh archive for the whole suite.
class ServeApi : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // A client writing to a server that hung up gets an error, not a signal.
        ::signal(SIGPIPE, SIG_IGN);
        dir_ = new test_support::TempDir();
        archive_ = (dir_->path() / "a.dat").string();
        const auto made = run_process(kTool, {"synth", "--files", "120", "--language-strings", "12", archive_});
        // The archive has to exist before serve is started on it, so a failed synth ends the setup
        // here with the tool's own message.
        ASSERT_EQ(made.status, 0) << made.err;
        server_ = start_server({archive_});
        ASSERT_GT(server_.port, 0) << server_.url;
        port_ = server_.port;
        token_ = server_.token;
        // With 0 as its start position rfind can match only at the beginning, which makes this a
        // prefix test.
        EXPECT_EQ(server_.url.rfind("http://127.0.0.1:", 0), 0u) << server_.url;
        EXPECT_EQ(token_.size(), 64u);
    }

    static void TearDownTestSuite() {
        EXPECT_TRUE(stop_server(server_));
        // Deleted only after the server process has been waited for, because the archive it serves
        // lies in this directory.
        delete dir_;
    }

    // Each call uses a new client and so a new connection: a refusal that closes its connection
    // cannot disturb the next request. A transport failure comes back as an empty Result, not as a
    // status.
    static httplib::Result get(const std::string& path, httplib::Headers headers = {}) {
        httplib::Client client("127.0.0.1", port_);
        return client.Get(path, headers);
    }
    // "/api/info" gets "?token=" and "/api/entries?limit=1" gets "&token=". A path that already
    // has a token gets a second one, which the duplicate cases rely on.
    static std::string with_token(const std::string& path) {
        return path + (path.find('?') == std::string::npos ? "?" : "&") + "token=" + token_;
    }
    static std::string host() { return "127.0.0.1:" + std::to_string(port_); }

    // Static because gtest builds a new fixture object for each test, while the suite's setup runs
    // once and has no object.
    static inline test_support::TempDir* dir_ = nullptr;
    static inline std::string archive_;
    static inline Server server_;
    static inline int port_ = 0;
    static inline std::string token_;
};

// Every refusal is a 4xx with a JSON body naming the error, and the server
// goes on serving.
TEST_F(ServeApi, RefusesBadRequestsWithJsonErrors) {
    struct Case {
        const char* what;
        std::string path;
        httplib::Headers headers;
        int status;
    };
    // As long as the real token, so it can be refused only for its content; the case with "abc"
    // covers the length.
    const std::string wrong(64, '0');
    // Picks an identifier that is known to exist, so that its 404 under /api/strings comes from
    // the type of the file and not from its absence.
    const json first = json::parse(get(with_token("/api/entries?limit=1"))->body)["entries"][0];
    ASSERT_NE(first["type"], "LanguageString");
    const std::string not_a_string = first["id"];
    // 401 is expected where no token is presented, 403 where a wrong one is or the Host does not
    // fit. 4294967296 is 2^32 and 18446744073709551616 is 2^64, each the first value past its
    // integer width, so a parser that wrapped around would read them as 0.
    const std::vector<Case> cases{
        {"no token", "/api/info", {}, 401},
        {"wrong token", "/api/info?token=" + wrong, {}, 403},
        {"wrong token in the cookie", "/api/info", {{"Cookie", "kestrune_token=" + wrong}}, 403},
        {"token of another length", "/api/info?token=abc", {}, 403},
        {"token given twice, the right one first", with_token("/api/info") + "&token=" + wrong, {}, 400},
        {"token given twice, the right one last", with_token("/api/info?token=" + wrong), {}, 400},
        {"foreign Host", with_token("/api/info"), {{"Host", "attacker.example:" + std::to_string(port_)}}, 403},
        {"Host with another port", with_token("/api/info"), {{"Host", "127.0.0.1:1"}}, 403},
        {"identifier not hexadecimal", with_token("/api/files/0xZZ"), {}, 400},
        {"identifier of nine digits", with_token("/api/files/0x123456789"), {}, 400},
        {"negative identifier", with_token("/api/files/-1"), {}, 400},
        {"identifier past 2^32", with_token("/api/files/4294967296"), {}, 400},
        {"no such file", with_token("/api/files/0x7FFFFFFF"), {}, 404},
        {"no such string", with_token("/api/strings/0x7FFFFFFF"), {}, 404},
        {"a file that is no language string", with_token("/api/strings/" + not_a_string), {}, 404},
        // The library refuses these ranges before routing: the token still comes first.
        {"malformed range, no token", "/api/info", {{"Range", "bytes=5-2"}}, 401},
        {"malformed range, wrong token", "/api/info?token=" + wrong, {{"Range", "bytes=x"}}, 403},
        {"malformed range", with_token("/api/files/0x31000010"), {{"Range", "bytes=5-2"}}, 416},
        {"limit 0", with_token("/api/entries?limit=0"), {}, 400},
        {"huge limit", with_token("/api/entries?limit=18446744073709551616"), {}, 400},
        {"limit over the page", with_token("/api/entries?limit=10001"), {}, 400},
        {"offset not a number", with_token("/api/entries?offset=1e3"), {}, 400},
        {"signed offset", with_token("/api/entries?offset=+1"), {}, 400},
        {"unknown sort", with_token("/api/entries?sort=name"), {}, 400},
        {"empty sort", with_token("/api/entries?sort="), {}, 400},
        {"descending nothing", with_token("/api/entries?sort=-"), {}, 400},
        {"bad selection", with_token("/api/entries?select=0x3G*"), {}, 400},
        {"unknown type", with_token("/api/entries?select=NoSuchType"), {}, 400},
        {"unknown parameter", with_token("/api/entries?debug=1"), {}, 400},
        {"parameter given twice", with_token("/api/entries?limit=1&limit=2"), {}, 400},
        {"second archive not given", with_token("/api/info?archive=b"), {}, 404},
        {"archive neither a nor b", with_token("/api/info?archive=../a.dat"), {}, 400},
        {"search without text", with_token("/api/strings"), {}, 400},
        {"block map asked two ways", with_token("/api/blocks?cells=10&slot=1"), {}, 400},
        {"block past the end", with_token("/api/blocks?slot=99999999"), {}, 404},
        {"diff of one archive", with_token("/api/diff"), {}, 404},
        {"a path of the machine", with_token("/etc/passwd"), {}, 404},
        {"a path out of the assets", with_token("/static/..%2F..%2Fetc%2Fpasswd"), {}, 404},
        {"an asset that is not there", with_token("/static/secret.js"), {}, 404},
    };
    for (const Case& c : cases) {
        const auto res = get(c.path, c.headers);
        ASSERT_TRUE(res) << c.what;
        EXPECT_EQ(res->status, c.status) << c.what << ": " << res->body;
        // With exceptions off, text that is not JSON becomes a discarded value that is no object,
        // so the expectation below fails with the case's name instead of the test throwing.
        const json body = json::parse(res->body, nullptr, false);
        EXPECT_TRUE(body.is_object() && body.contains("error")) << c.what << ": " << res->body;
        EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff") << c.what;
    }
    EXPECT_EQ(get(with_token("/api/info"))->status, 200);
    // A bad selection is said as ls says it.
    EXPECT_EQ(json::parse(get(with_token("/api/entries?select=1-0"))->body)["error"],
              "invalid selection '1-0': invalid range '1-0': 0x00000001 is above 0x00000000");
}

TEST_F(ServeApi, RefusesMethodsBodiesAndOversizedRequests) {
    httplib::Client client("127.0.0.1", port_);
    EXPECT_EQ(client.Put(with_token("/api/info"), "x", "text/plain")->status, 405);
    EXPECT_EQ(client.Delete(with_token("/api/info"))->status, 405);
    // The body is empty so that the answer can only concern the method; a body is what the 413
    // cases below are about.
    EXPECT_EQ(client.Post(with_token("/api/info"), "", "text/plain")->status, 405);
    EXPECT_EQ(client.Post(with_token("/api/verify"), std::string(100, 'x'), "text/plain")->status, 413);
    const auto big = client.Post(with_token("/api/verify"), std::string(1 << 20, 'x'), "text/plain");
    // The server may answer and hang up while the client is still writing, and the client may then
    // see a broken connection instead of the status. Either counts as refused, here and for the
    // long header and URI below.
    EXPECT_TRUE(!big || big->status == 413);
    const auto long_header = get(with_token("/api/info"), {{"X-Filler", std::string(16384, 'a')}});
    EXPECT_TRUE(!long_header || long_header->status >= 400);
    const auto long_uri = get(with_token("/api/entries?select=" + std::string(20000, '1')));
    EXPECT_TRUE(!long_uri || long_uri->status >= 400);
    EXPECT_EQ(get(with_token("/api/info"))->status, 200);
}

// Where one request ends and the next begins on a connection: pipelined
// requests are each answered, and after a request whose end is not known
// (a body on a GET, a line the library cannot parse) the connection closes.
TEST_F(ServeApi, KeepsRequestsApartOnAConnection) {
    // The blank line that ends the headers is left off, so a case can add headers of its own
    // before it.
    const std::string request = "GET " + with_token("/api/archives") + " HTTP/1.1\r\nHost: " + host() + "\r\n";
    struct Case {
        const char* what;
        std::string sent;
        std::vector<int> answered;
        bool closed;
    };
    // The Content-Length is request.size() + 2, exactly the second request with its blank line, so
    // those bytes are body and must not be answered. In the chunked case "0" ends the body, and
    // the well-formed request after it must still go unanswered. A second status in the list would
    // show that the server read on.
    const std::vector<Case> cases{
        {"three pipelined", request + "\r\n" + request + "\r\n" + request + "\r\n", {200, 200, 200}, false},
        {"a body on a GET",
         request + "Content-Length: " + std::to_string(request.size() + 2) + "\r\n\r\n" + request + "\r\n",
         {413},
         true},
        {"a chunked GET", request + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + request + "\r\n", {413}, true},
        {"a line that is no request", "hello there\r\n\r\n" + request + "\r\n", {400}, true},
        {"a method the library does not know", "BREW /api/archives HTTP/1.1\r\n\r\n" + request + "\r\n", {400}, true},
    };
    for (const Case& c : cases) {
        RawConnection conn(port_);
        ASSERT_TRUE(conn.send(c.sent)) << c.what;
        // A connection that stays open uses up the whole 1500 ms; one the server closes returns as
        // soon as the close is seen.
        const std::string got = conn.receive(std::chrono::milliseconds(1500));
        EXPECT_EQ(statuses(got), c.answered) << c.what << ": " << got;
        EXPECT_EQ(conn.closed(), c.closed) << c.what;
    }
}

// A client that sends headers without end, or drips them, or keeps
// connections idle holds neither memory nor the workers.
TEST_F(ServeApi, HoldsNoWorkerForSlowOrEndlessClients) {
    // Unfinished on purpose: the first two blocks never send the blank line, and the idle
    // connections add it to complete their request.
    const std::string head = "GET " + with_token("/api/archives") + " HTTP/1.1\r\nHost: " + host() + "\r\n";
    // The time is compared only after the request has ended, so the limit does not itself cut off
    // a request that hangs.
    const auto answered_within = [&](std::chrono::milliseconds limit) {
        const auto start = std::chrono::steady_clock::now();
        const auto res = get(with_token("/api/archives"));
        return res && res->status == 200 && std::chrono::steady_clock::now() - start < limit;
    };
    {
        // Headers of 8 KiB each, without end: cut at the request's bound.
        RawConnection endless(port_);
        ASSERT_TRUE(endless.send(head));
        const std::string line = "X-Filler: " + std::string(8000, 'a') + "\r\n";
        std::size_t sent = 0;
        while (sent < (64u << 20) && endless.send(line)) sent += line.size();
        // The loop's own cap of 64 MiB only keeps the test finite. The bound here is loose because
        // socket buffers go on accepting bytes for a while after the server has stopped reading.
        EXPECT_LT(sent, 16u << 20);
        const std::string got = endless.receive(std::chrono::seconds(2));
        EXPECT_EQ(statuses(got), std::vector<int>{400}) << got.substr(0, 200);
    }
    {
        // More dripping clients than workers: each request has 5 s to arrive.
        std::vector<std::unique_ptr<RawConnection>> slow;
        for (int i = 0; i < 12; ++i) {
            slow.push_back(std::make_unique<RawConnection>(port_));
            // The header value is opened but never ended, so each later "a" prolongs the same line
            // and the request never becomes complete.
            ASSERT_TRUE(slow.back()->send(head + "X-Slow: "));
        }
        std::atomic<bool> dripping{true};
        std::thread drip([&] {
            // 40 rounds of 250 ms last about 10 s, longer than the 8 s allowed below, so the
            // clients are still dripping while the other request waits. Bytes arriving this often
            // also keep a timeout on silence alone from ending them.
            for (int i = 0; i < 40 && dripping; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
                // The result is ignored because the server is expected to hang up on these clients
                // while they drip.
                for (auto& c : slow) c->send("a");
            }
        });
        // Must not be an ASSERT: returning before the join would destroy a running thread object
        // and terminate the whole test program.
        EXPECT_TRUE(answered_within(std::chrono::seconds(8)));
        dripping = false;
        // The join comes before the reads below, so that no other thread is still using the
        // connections.
        drip.join();
        for (auto& c : slow) {
            // 7 s leaves room beyond the 5 s a request has to arrive, and the call returns early
            // once the close is seen.
            c->receive(std::chrono::seconds(7));
            EXPECT_TRUE(c->closed());
        }
    }
    {
        // Idle connections kept alive give way to one that waits.
        std::vector<std::unique_ptr<RawConnection>> idle;
        for (int i = 0; i < 12; ++i) {
            idle.push_back(std::make_unique<RawConnection>(port_));
            ASSERT_TRUE(idle.back()->send(head + "\r\n"));
        }
        // HTTP/1.1 keeps a connection open unless told otherwise, so these stay idle after their
        // answer. Only the status is checked, not closed(), since the server may drop any of them
        // to make room.
        for (auto& c : idle) EXPECT_EQ(statuses(c->receive(std::chrono::milliseconds(300))), std::vector<int>{200});
        EXPECT_TRUE(answered_within(std::chrono::seconds(2)));
    }
    {
        // Connections that never send a byte, five times the workers.
        std::vector<std::unique_ptr<RawConnection>> silent;
        for (int i = 0; i < 40; ++i) silent.push_back(std::make_unique<RawConnection>(port_));
        // Gives the server time to accept the silent connections, so that the request below really
        // comes after them.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_TRUE(answered_within(std::chrono::seconds(3)));
    }
}

TEST_F(ServeApi, TokenMovesIntoAStrictCookie) {
    // httplib does not follow redirects unless asked to, so the 303 itself is seen here.
    const auto res = get("/?token=" + token_);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 303);
    // The target has no query, so the address the browser ends up on no longer shows the token.
    EXPECT_EQ(res->get_header_value("Location"), "/");
    const std::string cookie = res->get_header_value("Set-Cookie");
    // Named for the port: browsers send the cookies of every port of the host.
    const std::string name = "kestrune_token_" + std::to_string(port_);
    // Matching through the semicolon proves that the value is the token and nothing more, with the
    // attributes after it.
    EXPECT_EQ(cookie.rfind(name + "=" + token_ + ";", 0), 0u) << cookie;
    EXPECT_NE(cookie.find("HttpOnly"), std::string::npos) << cookie;
    EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos) << cookie;
    // Stands for the cookie of a server on another port of the same host. It must be ignored on
    // either side of the right one, and alone it counts as no token, 401, and not as a wrong one,
    // 403.
    const std::string other = "kestrune_token_1=" + std::string(64, '0');
    EXPECT_EQ(get("/api/info", {{"Cookie", other + "; " + name + "=" + token_}})->status, 200);
    EXPECT_EQ(get("/api/info", {{"Cookie", name + "=" + token_ + "; " + other}})->status, 200);
    EXPECT_EQ(get("/api/info", {{"Cookie", other}})->status, 401);
    // The name without a port is accepted too, and the cookie in front of it checks that the
    // header is split into its parts.
    const auto page = get("/", {{"Cookie", "other=1; kestrune_token=" + token_}});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->get_header_value("Content-Type").find("text/html"), std::string::npos);
    const std::string csp = page->get_header_value("Content-Security-Policy");
    EXPECT_NE(csp.find("default-src 'none'"), std::string::npos) << csp;
    EXPECT_NE(csp.find("script-src 'self'"), std::string::npos) << csp;
    EXPECT_EQ(csp.find("unsafe-inline"), std::string::npos) << csp;
    EXPECT_EQ(get("/api/info", {{"Authorization", "Bearer " + token_}})->status, 200);
    EXPECT_EQ(get(with_token("/api/info"), {{"Host", "localhost:" + std::to_string(port_)}})->status, 200);
}

// The API's documents are what the commands print.
TEST_F(ServeApi, AnswersAsTheCommandsPrint) {
    const auto info = run_process(kTool, {"info", "--json", archive_});
    ASSERT_EQ(info.status, 0);
    EXPECT_EQ(json::parse(get(with_token("/api/info"))->body), json::parse(info.out));

    const auto ls = run_process(kTool, {"ls", "--json", archive_});
    ASSERT_EQ(ls.status, 0);
    // ls prints one JSON object per line, so the lines are gathered into an array that can be
    // compared with the pages.
    json lines = json::array();
    std::istringstream in(ls.out);
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    json paged = json::array();
    // The loop ends only at an empty page, so an offset past the end must give an empty list and
    // not an error. With 120 entries, offsets 0, 50 and 100 would give 50, 50 and 20, and 150
    // none.
    for (std::size_t offset = 0;; offset += 50) {
        const json page = json::parse(get(with_token("/api/entries?limit=50&offset=" + std::to_string(offset)))->body);
        // The total counts the whole listing and so stays the same on every page, the empty one
        // included.
        EXPECT_EQ(page["total"], lines.size());
        if (page["entries"].empty()) break;
        for (const json& e : page["entries"]) paged.push_back(e);
    }
    // Arrays compare in order, so an entry skipped, repeated or moved at a page boundary fails
    // here.
    EXPECT_EQ(paged, lines);

    const auto strings = run_process(kTool, {"strings", "--json", archive_, "0x31000010"});
    ASSERT_EQ(strings.status, 0);
    const json s = json::parse(get(with_token("/api/strings/0x31000010"))->body);
    EXPECT_EQ(s["text"], json::parse(strings.out)["text"]);
    EXPECT_EQ(s["encoding"], "windows-1252");
}

TEST_F(ServeApi, AnswersRanges) {
    // The expected bytes come from the cat command, so the cases below need no knowledge of the
    // file's content.
    const auto cat = run_process(kTool, {"cat", archive_, "0x31000010"});
    ASSERT_EQ(cat.status, 0);
    const std::string file = cat.out;
    const std::string size = std::to_string(file.size());
    const auto whole = get(with_token("/api/files/0x31000010"));
    EXPECT_EQ(whole->status, 200);
    EXPECT_EQ(whole->body, file);
    EXPECT_EQ(whole->get_header_value("Content-Type"), "application/octet-stream");
    EXPECT_EQ(whole->get_header_value("Content-Disposition"), "attachment; filename=\"0x31000010.bin\"");
    struct Case {
        std::string range;
        int status;
        std::string body;
        std::string content_range;
    };
    // Both ends of a range are included, so 0-3 is four bytes. In a file of 100 bytes "-5" is
    // 95-99, an end past the file is cut to 99, and a start at 100 is already outside and gives
    // 416. Two ranges at once are refused the same way. The cases need a file of at least 5 bytes
    // and fewer than 999999.
    const std::vector<Case> cases{
        {"bytes=0-3", 206, file.substr(0, 4), "bytes 0-3/" + size},
        {"bytes=2-", 206, file.substr(2), "bytes 2-" + std::to_string(file.size() - 1) + "/" + size},
        {"bytes=-5", 206, file.substr(file.size() - 5),
         "bytes " + std::to_string(file.size() - 5) + "-" + std::to_string(file.size() - 1) + "/" + size},
        {"bytes=1-999999", 206, file.substr(1), "bytes 1-" + std::to_string(file.size() - 1) + "/" + size},
        {"bytes=" + size + "-", 416, "", "bytes */" + size},
        {"bytes=999999-1000000", 416, "", "bytes */" + size},
        {"bytes=0-1,4-5", 416, "", "bytes */" + size},
    };
    for (const Case& c : cases) {
        const auto res = get(with_token("/api/files/0x31000010"), {{"Range", c.range}});
        ASSERT_TRUE(res) << c.range;
        EXPECT_EQ(res->status, c.status) << c.range;
        // A refusal may carry a body of its own, so the empty body in the 416 rows is not
        // compared.
        if (c.status == 206) {
            EXPECT_EQ(res->body, c.body) << c.range;
        }
        EXPECT_EQ(res->get_header_value("Content-Range"), c.content_range) << c.range;
    }
    // Malformed: refused, and the server answers the next request.
    for (const char* range : {"bytes=a-b", "bytes=5-2", "lines=1-2", "bytes=--1"}) {
        const auto bad = get(with_token("/api/files/0x31000010"), {{"Range", range}});
        ASSERT_TRUE(bad) << range;
        EXPECT_EQ(bad->status, 416) << range;
    }
    EXPECT_EQ(get(with_token("/api/info"))->status, 200);
}

TEST_F(ServeApi, MapsBlocksAndFindsStrings) {
    const json map = json::parse(get(with_token("/api/blocks?cells=64"))->body);
    // The number asked for is an upper limit, so fewer cells are accepted.
    EXPECT_LE(map["cells"].size(), 64u);
    EXPECT_GT(map["figures"]["file_blocks"], 0);
    EXPECT_GT(map["figures"]["directory_blocks"], 0);
    EXPECT_EQ(map["figures"]["shared_blocks"], 0);
    EXPECT_EQ(map["space"]["sound"], true);
    const json chain = json::parse(get(with_token("/api/blocks?id=0x31000010"))->body);
    // Has to stop the test when empty, because the first element is read next.
    ASSERT_FALSE(chain["slots"].empty());
    // Goes the way back: the first slot of the file's chain, asked for by number, must name the
    // same file. dump() writes the JSON number as text for the query.
    const json slot = json::parse(get(with_token("/api/blocks?slot=" + chain["slots"][0].dump()))->body);
    EXPECT_EQ(slot["id"], "0x31000010");
    EXPECT_EQ(slot["class"], "LanguageString");
    const json found = json::parse(get(with_token("/api/strings?q=CHON-PO&limit=5"))->body);
    ASSERT_GE(found["total"], 1);
    EXPECT_EQ(found["results"][0]["id"], "0x31000010");
}

TEST(ServeStart, RefusesWhatItCannotServe) {
    test_support::TempDir dir;
    const std::string missing = (dir.path() / "missing.dat").string();
    const auto none = run_process(kTool, {"serve", missing});
    EXPECT_EQ(none.status, 2);
    EXPECT_EQ(none.err, "kestrune-dat serve: error: cannot open archive " + missing +
                            ": No such file or directory (os error 2)\n");
    EXPECT_EQ(none.out, "");
    // The archive is missing here too, yet the message has to be about --bind, which takes an
    // address and not a name such as localhost.
    const auto bind = run_process(kTool, {"serve", "--bind", "localhost", missing});
    EXPECT_EQ(bind.status, 2);
    EXPECT_NE(bind.err.find("--bind"), std::string::npos);

    // A port in use: one line naming it.
    const std::string archive = (dir.path() / "a.dat").string();
    ASSERT_EQ(run_process(kTool, {"synth", "--files", "10", "--language-strings", "1", archive}).status, 0);
    // Has to stay alive until serve has run, as it is what keeps the port occupied.
    httplib::Server holder;
    const int port = holder.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    const auto busy = run_process(kTool, {"serve", "--port", std::to_string(port), archive});
    EXPECT_EQ(busy.status, 2);
    EXPECT_EQ(busy.err, "kestrune-dat serve: error: cannot listen on 127.0.0.1:" + std::to_string(port) +
                            ": Address already in use\n");
}

// Browsers write an IPv6 address in the Host header their own way (lower
// case, zeros compressed): the Host is compared as an address.
TEST(ServeStart, TakesItsAddressHoweverItIsSpelt) {
    test_support::TempDir dir;
    const std::string archive = (dir.path() / "a.dat").string();
    ASSERT_EQ(run_process(kTool, {"synth", "--files", "10", "--language-strings", "1", archive}).status, 0);
    struct Case {
        const char* bind;
        const char* connect;
        std::vector<std::string> taken;
        std::vector<std::string> refused;
    };
    const std::vector<Case> cases{
        {"0:0:0:0:0:0:0:1",
         "::1",
         {"[::1]", "[0:0:0:0:0:0:0:1]", "[0::1]", "localhost"},
         {"[::2]", "127.0.0.1", "::1"}},
        {"::FFFF:127.0.0.1", "127.0.0.1", {"[::ffff:7f00:1]", "[::FFFF:127.0.0.1]"}, {"127.0.0.1", "[::1]"}},
    };
    for (const Case& c : cases) {
        const Server server = start_server({"-q", "--bind", c.bind, archive});
        // Port 0 here is taken to mean that the machine lacks the address, for instance without
        // IPv6. The child is waited for first, and the skip leaves the whole test, later cases
        // included.
        if (server.port == 0) {
            stop_server(server);
            GTEST_SKIP() << "cannot listen on " << c.bind;
        }
        httplib::Client client(c.connect, server.port);
        const std::string path = "/api/archives?token=" + server.token;
        const std::string port = ":" + std::to_string(server.port);
        for (const std::string& name : c.taken) {
            // A Host given explicitly replaces the one httplib would write from the address it
            // connects to.
            const auto res = client.Get(path, {{"Host", name + port}});
            ASSERT_TRUE(res) << c.bind << " " << name;
            EXPECT_EQ(res->status, 200) << c.bind << " " << name;
        }
        for (const std::string& name : c.refused) {
            const auto res = client.Get(path, {{"Host", name + port}});
            ASSERT_TRUE(res) << c.bind << " " << name;
            EXPECT_EQ(res->status, 403) << c.bind << " " << name;
        }
        EXPECT_TRUE(stop_server(server)) << c.bind;
    }
}

// kestrune-dat runs kestrune-dat-serve for serve; a copy of the tool without
// it beside or installed says so in one line.
TEST(ServeStart, SaysWhenTheServerProgramIsMissing) {
    test_support::TempDir dir;
    // The copy lies in a bin directory because the expected message names a libexec directory next
    // to bin.
    const auto alone = dir.path() / "bin" / "kestrune-dat";
    std::filesystem::create_directories(alone.parent_path());
    std::filesystem::copy_file(kTool, alone);
    const std::string archive = (dir.path() / "a.dat").string();
    // Made with the tool in its usual place, so the archive is a real one and the missing program
    // is all that can stop serve.
    ASSERT_EQ(run_process(kTool, {"synth", "--files", "10", "--language-strings", "1", archive}).status, 0);
    const auto r = run_process(alone.string(), {"serve", archive});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "kestrune-dat serve: error: cannot run " +
                         (dir.path() / "libexec" / "kestrune-dat" / "kestrune-dat-serve").string() +
                         ": No such file or directory (os error 2)\n");
    EXPECT_EQ(r.out, "");
}

}  // namespace
