// serve's API as a client meets it: the token, the Host check, strict
// parameters, ranges and limits, against a running server on loopback.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <test_support/process.hpp>
#include <test_support/temp_dir.hpp>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

// POSIX leaves the declaration of this variable to the program. It must stay at global scope:
// inside the unnamed namespace below it would name a different variable that nothing defines.
extern char** environ;

namespace {

using nlohmann::json;
using test_support::run_process;

const std::string kTool = KESTRUNE_DAT_EXE;

// A server on a fresh archive for the whole suite.
class ServeApi : public testing::Test {
protected:
    // Creates the archive, starts the server as a child process and reads the address it prints.
    // That first line is also the signal that it is ready, so no delay or retry is needed. Port
    // and token come from the line, which is why the tests can share one server without a fixed
    // port.
    static void SetUpTestSuite() {
        dir_ = new test_support::TempDir();
        archive_ = (dir_->path() / "a.dat").string();
        const auto made = run_process(kTool, {"synth", "--files", "120", "--language-strings", "12", archive_});
        ASSERT_EQ(made.status, 0) << made.err;
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child's standard output becomes the write end of the pipe, and its copy of the read
        // end is closed. The parent closes its own write end after the spawn; otherwise the read
        // loop would not see end of file if the server exited without printing a line.
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::vector<std::string> args{kTool, "serve", archive_};
        // posix_spawn wants an array of mutable strings that ends with a null pointer. The entries
        // point into the strings of args, so args must stay alive and unchanged until the call
        // returns.
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // posix_spawn returns the error number itself and does not report through errno, so the
        // result is compared with 0.
        ASSERT_EQ(::posix_spawn(&pid_, kTool.c_str(), &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        // Reading byte by byte stops exactly at the first newline. The loop also ends at end of
        // file, so a server that dies early leaves a line without a token, and the assertion on eq
        // prints what there was.
        std::string line;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        // http://127.0.0.1:PORT/?token=TOKEN
        const auto colon = line.rfind(':');
        const auto slash = line.find('/', colon);
        const auto eq = line.find("?token=");
        ASSERT_NE(eq, std::string::npos) << line;
        port_ = std::stoi(line.substr(colon + 1, slash - colon - 1));
        token_ = line.substr(eq + 7);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test: the server must announce the loopback address.
        EXPECT_EQ(line.rfind("http://127.0.0.1:", 0), 0u) << line;
        EXPECT_EQ(token_.size(), 64u);
    }

    // The server has to handle SIGTERM and exit with 0. If the signal's default action ended it,
    // WIFEXITED would be false and the check would fail. Waiting also reaps the child.
    static void TearDownTestSuite() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        // The folder goes last, once the server has exited, because the archive it serves lies
        // inside.
        delete dir_;
    }

    // Opens a new client for each request, so no connection or header carries over from one case
    // to the next. The result converts to false when no response arrived, and it must not be
    // dereferenced then.
    static httplib::Result get(const std::string& path, httplib::Headers headers = {}) {
        httplib::Client client("127.0.0.1", port_);
        return client.Get(path, headers);
    }
    // Joins the token with & when the path already has a query and with ? when it has none:
    // /api/entries?limit=0 becomes /api/entries?limit=0&token=... A second ? would make the token
    // part of the previous value.
    static std::string with_token(const std::string& path) {
        return path + (path.find('?') == std::string::npos ? "?" : "&") + "token=" + token_;
    }
    static std::string host() { return "127.0.0.1:" + std::to_string(port_); }

    // This state belongs to the suite, not to a test: GoogleTest makes a new fixture object for
    // each test, and static members outlive those objects. The folder is held by pointer so that
    // it can be created in set-up and removed in tear-down.
    static inline test_support::TempDir* dir_ = nullptr;
    static inline std::string archive_;
    static inline pid_t pid_ = -1;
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
    // It has the 64 characters that set-up expects of the real token, so these cases differ from
    // it in content and not in length. Another case covers the length.
    const std::string wrong(64, '0');
    // No token at all gives 401, and a token that does not match gives 403. The remaining cases
    // carry the good token, so their status comes from the check they name. The numbers lie just
    // past a limit: 4294967296 is 2^32, 18446744073709551616 is 2^64 and so does not fit in 64
    // bits, and 10001 is one over the page. The server was given one archive, so b is a valid name
    // with nothing behind it, 404, while any other name is a bad parameter, 400.
    const std::vector<Case> cases{
        {"no token", "/api/info", {}, 401},
        {"wrong token", "/api/info?token=" + wrong, {}, 403},
        {"wrong token in the cookie", "/api/info", {{"Cookie", "kestrune_token=" + wrong}}, 403},
        {"token of another length", "/api/info?token=abc", {}, 403},
        {"foreign Host", with_token("/api/info"), {{"Host", "attacker.example:" + std::to_string(port_)}}, 403},
        {"Host with another port", with_token("/api/info"), {{"Host", "127.0.0.1:1"}}, 403},
        {"identifier not hexadecimal", with_token("/api/files/0xZZ"), {}, 400},
        {"identifier of nine digits", with_token("/api/files/0x123456789"), {}, 400},
        {"negative identifier", with_token("/api/files/-1"), {}, 400},
        {"identifier past 2^32", with_token("/api/files/4294967296"), {}, 400},
        {"no such file", with_token("/api/files/0x7FFFFFFF"), {}, 404},
        {"no such string", with_token("/api/strings/0x7FFFFFFF"), {}, 404},
        {"limit 0", with_token("/api/entries?limit=0"), {}, 400},
        {"huge limit", with_token("/api/entries?limit=18446744073709551616"), {}, 400},
        {"limit over the page", with_token("/api/entries?limit=10001"), {}, 400},
        {"offset not a number", with_token("/api/entries?offset=1e3"), {}, 400},
        {"signed offset", with_token("/api/entries?offset=+1"), {}, 400},
        {"unknown sort", with_token("/api/entries?sort=name"), {}, 400},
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
        // With the last argument false, parse returns a discarded value on bad input instead of
        // throwing. That value is not an object, so a body that is not JSON fails the next check
        // with the body in the message.
        const json body = json::parse(res->body, nullptr, false);
        EXPECT_TRUE(body.is_object() && body.contains("error")) << c.what << ": " << res->body;
        EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff") << c.what;
    }
    EXPECT_EQ(get(with_token("/api/info"))->status, 200);
}

TEST_F(ServeApi, RefusesMethodsBodiesAndOversizedRequests) {
    httplib::Client client("127.0.0.1", port_);
    EXPECT_EQ(client.Put(with_token("/api/info"), "x", "text/plain")->status, 405);
    EXPECT_EQ(client.Delete(with_token("/api/info"))->status, 405);
    EXPECT_EQ(client.Post(with_token("/api/info"), "", "text/plain")->status, 405);
    // Here the method is allowed and the body is what gets refused, so the status is 413 where the
    // requests above get 405. A hundred bytes are already too many.
    EXPECT_EQ(client.Post(with_token("/api/verify"), std::string(100, 'x'), "text/plain")->status, 413);
    // For a body of 1 MiB the server may close the connection while the client is still sending.
    // The client then sees a failed request and not the 413, so either outcome passes. The same
    // holds for the long header and the long address below.
    const auto big = client.Post(with_token("/api/verify"), std::string(1 << 20, 'x'), "text/plain");
    EXPECT_TRUE(!big || big->status == 413);
    const auto long_header = get(with_token("/api/info"), {{"X-Filler", std::string(16384, 'a')}});
    EXPECT_TRUE(!long_header || long_header->status >= 400);
    const auto long_uri = get(with_token("/api/entries?select=" + std::string(20000, '1')));
    EXPECT_TRUE(!long_uri || long_uri->status >= 400);
    // Some of the requests above may have ended in a dropped connection, so a normal request has
    // to show that the server itself is still running.
    EXPECT_EQ(get(with_token("/api/info"))->status, 200);
}

TEST_F(ServeApi, TokenMovesIntoAStrictCookie) {
    // The client does not follow redirects by default, so the 303 and its headers can be examined.
    // Redirecting to / drops the token from the address, and the cookie carries it from then on.
    const auto res = get("/?token=" + token_);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 303);
    EXPECT_EQ(res->get_header_value("Location"), "/");
    const std::string cookie = res->get_header_value("Set-Cookie");
    EXPECT_NE(cookie.find("kestrune_token=" + token_), std::string::npos) << cookie;
    EXPECT_NE(cookie.find("HttpOnly"), std::string::npos) << cookie;
    EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos) << cookie;
    // The token's cookie comes second, so the server has to find it among several and not just
    // compare the whole header. This request has no token in its address, so the cookie alone must
    // open the page.
    const auto page = get("/", {{"Cookie", "other=1; kestrune_token=" + token_}});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->get_header_value("Content-Type").find("text/html"), std::string::npos);
    const std::string csp = page->get_header_value("Content-Security-Policy");
    EXPECT_NE(csp.find("default-src 'none'"), std::string::npos) << csp;
    EXPECT_NE(csp.find("script-src 'self'"), std::string::npos) << csp;
    EXPECT_EQ(csp.find("unsafe-inline"), std::string::npos) << csp;
    // A bearer header is the third way to present the token, beside the query and the cookie.
    EXPECT_EQ(get("/api/info", {{"Authorization", "Bearer " + token_}})->status, 200);
    // The name localhost is accepted as Host along with the address, provided the port is the
    // server's own. The table of refusals has the opposite cases: another name with this port, and
    // this address with another port.
    EXPECT_EQ(get(with_token("/api/info"), {{"Host", "localhost:" + std::to_string(port_)}})->status, 200);
}

// The API's documents are what the commands print.
TEST_F(ServeApi, AnswersAsTheCommandsPrint) {
    const auto info = run_process(kTool, {"info", "--json", archive_});
    ASSERT_EQ(info.status, 0);
    // Comparing parsed documents ignores white space and the order of keys, so the two outputs
    // need to agree in content and not byte for byte.
    EXPECT_EQ(json::parse(get(with_token("/api/info"))->body), json::parse(info.out));

    const auto ls = run_process(kTool, {"ls", "--json", archive_});
    ASSERT_EQ(ls.status, 0);
    json lines = json::array();
    std::istringstream in(ls.out);
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    json paged = json::array();
    // Pages are fetched until one is empty. With 120 entries, offsets 0, 50 and 100 give 50, 50
    // and 20, and offset 150 ends the loop. An offset past the end must therefore answer with an
    // empty list and not an error, and total must give the size of the whole listing on each page,
    // the empty one included.
    for (std::size_t offset = 0;; offset += 50) {
        const json page = json::parse(get(with_token("/api/entries?limit=50&offset=" + std::to_string(offset)))->body);
        EXPECT_EQ(page["total"], lines.size());
        if (page["entries"].empty()) break;
        for (const json& e : page["entries"]) paged.push_back(e);
    }
    // Arrays compare in order, so an entry repeated, lost or moved at a page boundary fails here.
    EXPECT_EQ(paged, lines);

    const auto strings = run_process(kTool, {"strings", "--json", archive_, "0x31000010"});
    ASSERT_EQ(strings.status, 0);
    const json s = json::parse(get(with_token("/api/strings/0x31000010"))->body);
    EXPECT_EQ(s["text"], json::parse(strings.out)["text"]);
    EXPECT_EQ(s["encoding"], "windows-1252");
}

TEST_F(ServeApi, AnswersRanges) {
    // The bytes that cat writes are the reference for the whole file and for the slices below.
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
    // For a file of 40 bytes, bytes=2- answers 2-39/40 and bytes=-5 means the last five, 35-39/40.
    // An end past the file is cut to the last byte, but a start at or past the size is 416.
    // Several ranges in one header are refused too. The table needs a file of at least 5 bytes,
    // since size - 5 would otherwise wrap, and of fewer than 999999.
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
        // A 416 may carry a body of its own, so the body is compared only where part of the file
        // is expected.
        if (c.status == 206) {
            EXPECT_EQ(res->body, c.body) << c.range;
        }
        EXPECT_EQ(res->get_header_value("Content-Range"), c.content_range) << c.range;
    }
    // Malformed: refused, and the server answers the next request.
    for (const char* range : {"bytes=a-b", "bytes=5-2", "lines=1-2", "bytes=--1"}) {
        // A malformed header gets 416. Were it ignored, the answer would be 200 with the whole
        // file.
        const auto bad = get(with_token("/api/files/0x31000010"), {{"Range", range}});
        ASSERT_TRUE(bad) << range;
        EXPECT_EQ(bad->status, 416) << range;
    }
    EXPECT_EQ(get(with_token("/api/info"))->status, 200);
}

TEST_F(ServeApi, MapsBlocksAndFindsStrings) {
    const json map = json::parse(get(with_token("/api/blocks?cells=64"))->body);
    // 64 is an upper limit: an archive with fewer blocks than cells may answer with fewer.
    EXPECT_LE(map["cells"].size(), 64u);
    EXPECT_GT(map["figures"]["file_blocks"], 0);
    EXPECT_GT(map["figures"]["directory_blocks"], 0);
    EXPECT_EQ(map["figures"]["shared_blocks"], 0);
    EXPECT_EQ(map["space"]["sound"], true);
    // Goes round in both directions: the identifier gives the slots of its blocks, and asking for
    // the first of those slots must lead back to the same identifier. dump() writes the slot as
    // JSON text, which for a number can go straight into the query.
    const json chain = json::parse(get(with_token("/api/blocks?id=0x31000010"))->body);
    ASSERT_FALSE(chain["slots"].empty());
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
    // run_process returns once the program has ended, so these cases also require serve to exit by
    // itself when it cannot start.
    const auto none = run_process(kTool, {"serve", missing});
    EXPECT_EQ(none.status, 2);
    EXPECT_EQ(none.err, "kestrune-dat serve: error: cannot open archive " + missing +
                            ": No such file or directory (os error 2)\n");
    EXPECT_EQ(none.out, "");
    // The archive is missing here as well, so finding --bind in the message shows that the option
    // is what gets reported. The value is a host name where an address is wanted.
    const auto bind = run_process(kTool, {"serve", "--bind", "localhost", missing});
    EXPECT_EQ(bind.status, 2);
    EXPECT_NE(bind.err.find("--bind"), std::string::npos);

    // A port in use: one line naming it.
    const std::string archive = (dir.path() / "a.dat").string();
    ASSERT_EQ(run_process(kTool, {"synth", "--files", "10", "--language-strings", "1", archive}).status, 0);
    // The system picks a free port and holder keeps it until the end of the test, so serve is
    // certain to find it taken. A negative result means that binding failed.
    httplib::Server holder;
    const int port = holder.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    const auto busy = run_process(kTool, {"serve", "--port", std::to_string(port), archive});
    EXPECT_EQ(busy.status, 2);
    EXPECT_EQ(busy.err, "kestrune-dat serve: error: cannot listen on 127.0.0.1:" + std::to_string(port) +
                            ": Address already in use\n");
}

// kestrune-dat runs kestrune-dat-serve for serve; a copy of the tool without
// it beside or installed says so in one line.
TEST(ServeStart, SaysWhenTheServerProgramIsMissing) {
    test_support::TempDir dir;
    // The copy stands in a bin folder because the tool looks for the server relative to its own
    // place. From bin/kestrune-dat the path it reports is
    // ../libexec/kestrune-dat/kestrune-dat-serve, so the expected message is built from the parent
    // of bin.
    const auto alone = dir.path() / "bin" / "kestrune-dat";
    std::filesystem::create_directories(alone.parent_path());
    std::filesystem::copy_file(kTool, alone);
    const std::string archive = (dir.path() / "a.dat").string();
    // The archive is made with the tool in its usual place and is valid, so the absent server
    // program is the one thing that can stop the copy.
    ASSERT_EQ(run_process(kTool, {"synth", "--files", "10", "--language-strings", "1", archive}).status, 0);
    const auto r = run_process(alone.string(), {"serve", archive});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "kestrune-dat serve: error: cannot run " +
                         (dir.path() / "libexec" / "kestrune-dat" / "kestrune-dat-serve").string() +
                         ": No such file or directory (os error 2)\n");
    EXPECT_EQ(r.out, "");
}

}  // namespace
