// serve: a local web explorer of an archive (or two, compared), over a JSON
// API that scripts can use too. Read-only; every request is checked for the
// token and the Host before anything else looks at it.
#include "commands.hpp"
#include "selection.hpp"
#include "serve/assets.hpp"
#include "serve/block_map.hpp"

#include <httplib.h>
#include <kestrune/parse_uint.hpp>
#include <kestrune/text.hpp>
#include <kestrune_dat/version.hpp>
#include <nlohmann/json.hpp>
#include <text_encoding/decode.hpp>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

// Serves one or two opened archives over HTTP until SIGINT or SIGTERM arrives. serve_command()
// checks the options, opens the archives, binds the port, lets Explorer install its routes and
// then listens. BoundedPool hands an accepted connection to a worker, GuardedServer reads its
// requests through a GuardedStream, and the pre-routing step calls admit() before a route's
// handler runs. Handlers check their parameters with Query, pick an Archive and answer in JSON or
// raw bytes. Workers share the archives: block maps, strings and the diff are computed once under
// once flags, while sorted lists and the verify run have their own mutexes.
extern char** environ;

namespace kestrune_dat_tool {

namespace {

using kestrune_dat::DatDatabase;
using kestrune_dat::DatFileType;
using Json = nlohmann::ordered_json;

// Limits a misbehaving client meets.
constexpr std::size_t kMaxPage = 10000;                 // entries, strings or changes a response
constexpr std::size_t kMaxCells = 1 << 20;              // block map cells a response
constexpr std::size_t kMaxChainSlots = 1 << 16;         // slots of one file's chain a response
constexpr std::size_t kMaxQueryValue = 4096;            // bytes of one query value
constexpr std::size_t kWorkers = 8;                     // connections served at once
constexpr std::size_t kQueued = 64;                     // accepted connections waiting for a worker
constexpr std::size_t kMaxHead = 64 * 1024;             // bytes of one request's line, headers and body
constexpr auto kRequestTime = std::chrono::seconds(5);  // for a request to arrive, from its first byte
constexpr auto kIdleTime = std::chrono::seconds(5);     // between requests on a connection
constexpr auto kWriteTime = std::chrono::seconds(30);   // for a response, plus a second per kWriteRate bytes
constexpr std::size_t kWriteRate = 1024 * 1024;
constexpr std::size_t kCachedLists = 8;            // sorted selections kept for paging
constexpr std::size_t kReportedFailures = 100;     // verify failures listed
constexpr const char* kCookie = "kestrune_token";  // and "_PORT" after it, as the page's cookie is named

// A request that cannot be answered: its status and what to say.
struct Refusal {
    // The HTTP status to answer with. Checks return a Refusal as their error value, so they need
    // no response object; the handler turns it into an answer with send_error().
    int status;
    std::string message;
};

// The body written here is never empty, and the error handler in install() relies on that: it
// fills in only responses whose body is empty, so a handler's own message reaches the client
// unchanged.
void send_json(httplib::Response& res, const Json& j, int status = 200) {
    res.status = status;
    res.set_content(json_line(j), "application/json; charset=utf-8");
}

void send_error(httplib::Response& res, int status, const std::string& message) {
    send_json(res, Json{{"error", message}}, status);
}

// Equal strings in time that does not depend on where they differ.
bool same_secret(std::string_view a, std::string_view b) {
    // Only the length can end the comparison early, and it tells nothing: fresh_token() makes each
    // token 64 characters long.
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    // Collects the differing bits of every pair instead of returning at the first difference, so
    // the loop runs over the whole string whatever was given.
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// Draws 32 random bytes from the kernel and spells them as 64 lower-case hex digits, which need no
// escaping in a URL, a cookie or a header. On failure errno is left for the caller's message.
std::optional<std::string> fresh_token() {
    std::uint8_t bytes[32];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        // getrandom() may be interrupted by a signal or return fewer bytes than asked, so the loop
        // goes on from what it already has; any other failure gives no token rather than a partly
        // filled one.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        got += static_cast<std::size_t>(n);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string token;
    for (const std::uint8_t b : bytes) {
        // High half first: the byte 0xA7 becomes "a7".
        token += kHex[b >> 4];
        token += kHex[b & 15];
    }
    return token;
}

// The accepted connections, served by a fixed number of threads from a
// bounded queue: when it is full the server stops accepting until a worker
// is free, so a flood of connections waits in the kernel's backlog instead
// of growing memory.
class BoundedPool : public httplib::TaskQueue {
public:
    // The threads start in the constructor's body, when the mutex, the conditions and the queue
    // they use at once have all been constructed.
    BoundedPool(std::size_t threads, std::size_t queued) : max_queued_(queued) {
        for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
    }
    // Called by the thread that accepts connections. Blocking here is what stops the accepting
    // while max_queued_ jobs wait.
    void enqueue(std::function<void()> fn) override {
        std::unique_lock lock(mutex_);
        // Shutdown also ends the wait, or the accepting thread could stay here after the workers
        // have gone.
        not_full_.wait(lock, [&] { return jobs_.size() < max_queued_ || shutdown_; });
        jobs_.push_back(std::move(fn));
        not_empty_.notify_one();
    }
    // Whether accepted connections wait for a worker.
    bool waiting() {
        // Takes the lock because workers ask this while the accepting thread may be adding to the
        // queue. The answer can be out of date at once, which is enough for deciding whether to
        // give up an idle connection.
        std::lock_guard lock(mutex_);
        return !jobs_.empty();
    }
    // Must run before the pool is destroyed, since destroying a thread that was not joined ends
    // the process. The flag is set under the mutex so that no waiting thread can miss it between
    // its test and its sleep.
    void shutdown() override {
        {
            std::lock_guard lock(mutex_);
            shutdown_ = true;
        }
        not_empty_.notify_all();
        not_full_.notify_all();
        // Waits for the jobs being run and for those still queued, as work() leaves only when the
        // queue is empty.
        for (std::thread& t : threads_) t.join();
    }

private:
    void work() {
        for (;;) {
            std::function<void()> fn;
            {
                std::unique_lock lock(mutex_);
                not_empty_.wait(lock, [&] { return !jobs_.empty() || shutdown_; });
                // An empty queue after the wait means shutdown. With jobs left the worker carries
                // on, so accepted connections still get their sockets closed by their job.
                if (jobs_.empty()) return;
                fn = std::move(jobs_.front());
                jobs_.pop_front();
                not_full_.notify_one();
            }
            // Runs outside the lock: a job lasts as long as its connection, and holding the mutex
            // would keep the other workers and the accepting thread waiting.
            fn();
        }
    }

    std::size_t max_queued_;
    std::mutex mutex_;
    std::condition_variable not_empty_, not_full_;
    std::deque<std::function<void()>> jobs_;
    bool shutdown_ = false;
    std::vector<std::thread> threads_;
};

using Clock = std::chrono::steady_clock;

// A connection's socket as the library reads and writes it, with bounds the
// library's own loop lacks: it gives each read a timeout but a request no
// deadline, and takes header lines without end. Each request must arrive
// within kRequestTime of its first byte and in at most kMaxHead bytes, and
// a response must keep going at kWriteRate a second after its first
// kWriteTime, so a client dripping bytes holds a worker for seconds, not
// for ever, and one sending headers without end costs kMaxHead.
class GuardedStream : public httplib::Stream {
public:
    explicit GuardedStream(int sock) : sock_(sock) {}

    // Gives the next request its own deadline and byte budget. The buffer is left alone, since a
    // client may send requests back to back and the start of this one may have been received with
    // the previous one. The write clock is cleared and starts again at the first write.
    void begin_request() {
        read_deadline_ = Clock::now() + kRequestTime;
        read_left_ = kMaxHead;
        write_start_.reset();
        written_ = 0;
    }
    bool buffered() const { return begin_ < end_; }
    // After this response: where the next request starts is not known.
    void close_after() { close_after_ = true; }
    // GuardedServer asks this after each response and leaves its loop when it is set, which closes
    // the socket.
    bool closing() const { return close_after_; }
    // Waits up to until for the next request's first byte.
    bool wait_for_request(Clock::time_point until) const { return buffered() || wait(POLLIN, until); }

    // Buffered bytes count as readable: poll() sees only what the kernel still holds and would
    // wait for data that has already been received.
    bool is_readable() const override { return buffered() || wait(POLLIN, read_deadline_); }
    bool is_writable() const override { return wait(POLLOUT, write_deadline()); }

    // Copies out of the buffer and refills it only when it is empty. It may return fewer bytes
    // than asked, as recv() does, and gives -1 once the request's deadline or byte budget is used
    // up.
    ssize_t read(char* ptr, std::size_t size) override {
        // The budget counts bytes handed to the library, not bytes received, so data of a
        // following request lying in the buffer does not count against this one.
        if (read_left_ == 0) return -1;
        size = std::min(size, read_left_);
        if (!buffered()) {
            if (!wait(POLLIN, read_deadline_)) return -1;
            const ssize_t n = ::recv(sock_, buffer_, sizeof buffer_, 0);
            // 0 means the client closed its side, and a negative value is an error. Both go to the
            // library as they are, and the buffer stays empty.
            if (n <= 0) return n;
            begin_ = 0;
            end_ = static_cast<std::size_t>(n);
        }
        const std::size_t n = std::min(size, end_ - begin_);
        std::memcpy(ptr, buffer_ + begin_, n);
        begin_ += n;
        read_left_ -= n;
        return static_cast<ssize_t>(n);
    }
    // Sends what the socket takes now, which may be less than size; the return value tells the
    // library how much is left.
    ssize_t write(const char* ptr, std::size_t size) override {
        // The clock starts with the first byte of the response and not with the request, so a
        // handler's long computation, such as a first diff, does not use up the time for sending.
        if (!write_start_) write_start_ = Clock::now();
        if (!wait(POLLOUT, write_deadline())) return -1;
        // MSG_NOSIGNAL turns a write to a connection the client has closed into an error return;
        // SIGPIPE would by default end the whole process.
        const ssize_t n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
        if (n > 0) written_ += static_cast<std::size_t>(n);
        return n;
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override { address(::getpeername, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { address(::getsockname, ip, port); }
    socket_t socket() const override { return sock_; }

private:
    // The limit moves on as bytes go out. After 10 MiB it lies 30 + 10 = 40 seconds after the
    // first write, so a large file may take long as long as the client keeps reading. Before the
    // first write it is counted from now.
    Clock::time_point write_deadline() const {
        return write_start_.value_or(Clock::now()) + kWriteTime +
               std::chrono::seconds(static_cast<std::int64_t>(written_ / kWriteRate));
    }
    // Polls in slices of at most a second until the socket is ready or the time is up. An
    // interrupted poll() is tried again with the time left worked out anew, so signals cannot
    // stretch the wait.
    bool wait(short events, Clock::time_point until) const {
        for (;;) {
            // Whole milliseconds, rounded down: less than one left counts as expired, which keeps
            // poll() from being called with 0 in a busy loop.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0) return false;
            pollfd p{sock_, events, 0};
            const int n = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left, 1000)));
            // poll() also returns for a hang-up or an error on the socket; the recv() or send()
            // that follows then reports it.
            if (n > 0) return true;
            if (n < 0 && errno != EINTR) return false;
        }
    }
    // Shared by the peer's and the local address, which differ only in the system call passed in.
    // On failure ip and port keep the caller's values.
    void address(int (*get)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
        sockaddr_storage sa{};
        socklen_t len = sizeof sa;
        char host[NI_MAXHOST];
        char serv[NI_MAXSERV];
        // The numeric flags keep getnameinfo() from asking a name server, which could hold up the
        // worker.
        if (get(sock_, reinterpret_cast<sockaddr*>(&sa), &len) != 0 ||
            ::getnameinfo(reinterpret_cast<sockaddr*>(&sa), len, host, sizeof host, serv, sizeof serv,
                          NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
            return;
        }
        ip = host;
        port = std::atoi(serv);
    }

    int sock_;
    // Bytes from begin_ up to end_ have been received but not yet handed out; the buffer is empty
    // when the two are equal.
    char buffer_[4096];
    std::size_t begin_ = 0, end_ = 0;
    Clock::time_point read_deadline_;
    std::size_t read_left_ = kMaxHead;
    std::optional<Clock::time_point> write_start_;
    std::size_t written_ = 0;
    bool close_after_ = false;
};

// The stream of the connection the thread serves, for the handlers.
thread_local GuardedStream* current_stream = nullptr;

// Lets a route or error handler, which sees only the request and the response, end the connection
// once its answer is sent. It works because a handler runs on the worker thread that owns the
// stream, and it does nothing on a thread with no connection.
void close_connection_after() {
    if (current_stream != nullptr) current_stream->close_after();
}

// The library's server over GuardedStream. A connection that sends nothing,
// new or idle between requests, gives way within 100 ms when accepted
// connections wait for a worker: one that means to ask has asked by the
// time a worker takes it, and silent ones cannot keep the workers.
class GuardedServer : public httplib::Server {
public:
    GuardedServer() {
        // The library calls this when it starts listening and owns the pool it gets. pool_ is only
        // a second pointer to it, for asking whether connections wait.
        new_task_queue = [this] {
            pool_ = new BoundedPool(kWorkers, kQueued);
            return pool_;
        };
    }

private:
    // Runs as one pool job for the whole life of a connection: waits for a request, lets the
    // library process it over the stream, and repeats until the client is done, the connection has
    // to give way or the server stops. It closes the socket itself on the way out.
    bool process_and_close_socket(socket_t sock) override {
        GuardedStream stream(sock);
        current_stream = &stream;
        bool ok = true;
        for (std::size_t served = 0; served < keep_alive_max_count_; ++served) {
            // The first request gets kRequestTime to begin, later ones kIdleTime. Once a first
            // byte is there, begin_request() sets the separate deadline for the rest.
            const auto until = Clock::now() + (served == 0 ? kRequestTime : kIdleTime);
            bool ready = false;
            // Sleeps in slices of 100 ms so that a stopped server and waiting connections are both
            // noticed soon. The queue is looked at only after a slice, so even a busy server gives
            // each connection one full slice to speak.
            while (svr_sock_ != INVALID_SOCKET && Clock::now() < until) {
                if (stream.wait_for_request(std::min(until, Clock::now() + std::chrono::milliseconds(100)))) {
                    ready = true;
                    break;
                }
                if (pool_->waiting()) break;
            }
            if (!ready || svr_sock_ == INVALID_SOCKET) break;
            stream.begin_request();
            bool closed = false;
            // The second argument tells the library that this is the last request it will take
            // here, so that the response can announce the close.
            ok = process_request(stream, served + 1 == keep_alive_max_count_, closed, nullptr);
            if (!ok || closed || stream.closing()) break;
        }
        // The stream lives on this function's stack, so the thread's pointer to it must not
        // outlast the call.
        current_stream = nullptr;
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
        return ok;
    }

    // Set when listening starts, before any connection is handed out, and owned by the library.
    BoundedPool* pool_ = nullptr;
};

// An open archive and what the explorer learns about it, each part worked
// out on first use and kept.
struct Archive {
    // The once flags and the mutex make an Archive impossible to copy or move, so it is kept
    // behind a unique_ptr and its address stays valid for the threads that use it.
    Archive(std::string p, DatDatabase d) : path(std::move(p)), db(std::move(d)) {}
    std::string path;
    DatDatabase db;

    std::once_flag blocks_once;
    std::unique_ptr<BlockMap> blocks;
    // Filled together with blocks, so block_map() must have been called before this is read.
    Json space;  // check_archive_space()'s figures, beside the map

    std::once_flag strings_once;
    std::vector<std::pair<std::uint32_t, std::string>> strings;  // ascending identifiers
    // Runs parallel to strings: folded[i] belongs to strings[i]. An unreadable string is left out
    // of both.
    std::vector<std::string> folded;                             // the same texts, ASCII letters lowered
    std::uint64_t unreadable_strings = 0;

    std::mutex lists_mutex;
    // The key is the selection text and the sort order. The lists are constant and shared, so a
    // request can go on reading one that the cache has dropped meanwhile.
    std::list<std::pair<std::string, std::shared_ptr<const std::vector<std::uint32_t>>>> lists;  // newest first
};

// Changes only the bytes A to Z. Every byte of a multi-byte UTF-8 character lies outside that
// range, so such text passes through unharmed, but its letters are compared with their case.
std::string fold(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The first caller builds the map while others asking for the same archive wait; afterwards it is
// only read, so no lock is needed. The space check reads the archive again by its path, and if it
// fails the map is still kept, with the error in place of the figures.
const BlockMap& block_map(Archive& a) {
    std::call_once(a.blocks_once, [&] {
        a.blocks = std::make_unique<BlockMap>(BlockMap::build(a.db));
        if (auto space = kestrune_dat::check_archive_space(a.path)) {
            a.space = Json{{"used_blocks", space->used_blocks},
                           {"free_blocks", space->free_blocks},
                           {"leaked_blocks", space->leaked_blocks},
                           {"file_size_matches", space->file_size_matches},
                           {"sound", space->sound()},
                           {"free_list_problem", space->free_list_problem}};
        } else {
            a.space = Json{{"error", describe(space.error())}};
        }
    });
    return *a.blocks;
}

// Reads every language string of the archive on first use, which makes the first search slow and
// later ones a scan of memory. The identifiers come sorted, so search results do too.
void load_strings(Archive& a) {
    std::call_once(a.strings_once, [&] {
        for (const std::uint32_t id : a.db.sorted_ids()) {
            if (type_of(a.db, id) != DatFileType::LanguageString) continue;
            auto s = read_language_string(a.db, id);
            if (!s) {
                ++a.unreadable_strings;
                continue;
            }
            // Must stay ahead of the next statement, which moves the text away.
            a.folded.push_back(fold(s->record.text));
            a.strings.emplace_back(id, std::move(s->record.text));
        }
    });
}

// verify, run on demand in the background, with its progress.
class VerifyJob {
public:
    explicit VerifyJob(Archive& a) : archive_(a) {}

    // Starts a run unless one is running.
    void start(unsigned jobs) {
        std::lock_guard lock(mutex_);
        // A second start during a run is not an error: the caller gets the status of the run in
        // progress.
        if (running_) return;
        // A finished run leaves its thread to be joined. Waiting for it with the mutex held cannot
        // deadlock, because run() clears running_ under the same mutex as its last step.
        if (thread_.joinable()) thread_.join();
        running_ = true;
        done_ = 0;
        failed_ = 0;
        failures_ = Json::array();
        summary_ = Json();
        // Replaced only while no run is active; that is why the workers can read it without the
        // mutex.
        ids_ = archive_.db.sorted_ids();
        thread_ = std::jthread([this, jobs](std::stop_token stop) { run(stop, jobs); });
    }

    // A snapshot for polling clients. done_ is read before failed_, and a worker counts a failure
    // before it counts the file as done, so each failed file included in done is also included in
    // failed.
    Json status() {
        std::lock_guard lock(mutex_);
        Json j;
        // With no run going, a missing summary means that none was ever started; a finished run
        // has left one.
        j["state"] = running_ ? "running" : summary_.is_null() ? "idle" : "done";
        j["done"] = done_.load();
        j["total"] = ids_.size();
        j["failed"] = failed_.load();
        j["failures"] = failures_;
        if (!summary_.is_null()) j["summary"] = summary_;
        return j;
    }

private:
    // Checks the files on several threads, then adds up their results. It runs on thread_, and the
    // workers it starts are joined before the totals are taken.
    void run(const std::stop_token& stop, unsigned jobs) {
        std::atomic<std::size_t> next{0};
        // One tally for each worker, so counting needs no lock. There is at least one worker even
        // if the number of processors is given as 0.
        std::vector<VerifyTally> tallies(std::max(1u, jobs));
        {
            std::vector<std::jthread> workers;
            workers.reserve(tallies.size());
            for (VerifyTally& tally : tallies) {
                workers.emplace_back([&] {
                    // fetch_add() gives every index to exactly one worker, and a worker that meets
                    // a large file simply takes fewer. A stop request is seen between files, so
                    // destroying the job waits at most for the files being checked.
                    for (std::size_t i; !stop.stop_requested() && (i = next.fetch_add(1)) < ids_.size();) {
                        std::optional<std::string> failure;
                        // An exception leaving a thread's function would end the process, so it
                        // becomes that file's failure and the run goes on.
                        try {
                            failure = verify_file(archive_.db, ids_[i], tally);
                        } catch (const std::exception& e) {
                            failure = std::string("cannot check: ") + e.what();
                        }
                        if (failure) {
                            ++failed_;
                            std::lock_guard lock(mutex_);
                            // All failures are counted but only the first kReportedFailures are
                            // listed, which bounds the size of a status response. They stand in
                            // the order the workers found them, not by identifier.
                            if (failures_.size() < kReportedFailures) {
                                failures_.push_back(Json{{"id", hex_id(ids_[i])}, {"error", *failure}});
                            }
                        }
                        // Comes last, after the failure has been counted and listed.
                        ++done_;
                    }
                });
            }
        }
        Json summary;
        std::uint64_t expanded = 0, strings = 0;
        for (const VerifyTally& t : tallies) {
            expanded += t.expanded_bytes;
            strings += t.language_strings;
        }
        summary["files"] = ids_.size();
        summary["expanded_bytes"] = expanded;
        summary["language_strings"] = strings;
        summary["failed"] = failed_.load();
        // Fills archive_.space if no request has done so yet. It is called before the mutex is
        // taken, so status() keeps answering meanwhile and reports a running job even though all
        // files are done.
        block_map(archive_);
        summary["space"] = archive_.space;
        std::lock_guard lock(mutex_);
        // The summary and the end of the run change under one lock, so no status can show the job
        // as stopped with its summary still missing.
        summary_ = std::move(summary);
        running_ = false;
    }

    Archive& archive_;
    std::mutex mutex_;
    bool running_ = false;
    std::vector<std::uint32_t> ids_;
    std::atomic<std::size_t> done_{0};
    std::atomic<std::uint64_t> failed_{0};
    Json failures_ = Json::array();
    Json summary_;
    std::jthread thread_;  // last: stopped and joined before the rest goes
};

// diff of the two archives, worked out on first use.
struct DiffResult {
    Json counts;
    std::vector<std::tuple<std::uint32_t, std::string, std::string>> changes;  // id, type, change
    Json by_type = Json::object();
    // What the comparison wrote to its error stream, passed on to clients as text.
    std::string errors;
};

// Query values, checked strictly: a parameter the endpoint does not know, or
// one given twice, is refused.
class Query {
public:
    // Collects the parameters of a request, or gives the refusal for the first one that breaks a
    // rule. Handlers call it before anything else, so a misspelt parameter is reported instead of
    // being ignored.
    static kestrune::expected<Query, Refusal> check(const httplib::Request& req,
                                                    std::initializer_list<std::string_view> known) {
        // Only POST /api/verify is not a GET, and no request carries a body.
        if (!req.body.empty()) return kestrune::unexpected(Refusal{413, "requests carry no body"});
        Query q;
        for (const auto& [key, value] : req.params) {
            // The token has been dealt with by admit() before a handler runs, so it is allowed on
            // every endpoint without being listed.
            if (key == "token") continue;
            if (std::find(known.begin(), known.end(), key) == known.end()) {
                return kestrune::unexpected(Refusal{400, "unknown parameter '" + key + "'"});
            }
            if (value.size() > kMaxQueryValue) {
                return kestrune::unexpected(Refusal{400, "parameter '" + key + "' is too long"});
            }
            // req.params keeps repeated keys as separate entries; emplace() refuses the second one
            // instead of letting either win silently.
            if (!q.values_.emplace(key, value).second) {
                return kestrune::unexpected(Refusal{400, "parameter '" + key + "' is given twice"});
            }
        }
        return q;
    }
    // Null means that the parameter was not given; one given without a value is a pointer to an
    // empty string.
    const std::string* get(const std::string& key) const {
        const auto it = values_.find(key);
        return it == values_.end() ? nullptr : &it->second;
    }
    // The value as a number within low and high, both included. The fallback stands in only for a
    // missing parameter and is not checked against the range; a value that is given but bad is
    // refused.
    kestrune::expected<std::uint64_t, Refusal> number(const std::string& key, std::uint64_t fallback, std::uint64_t low,
                                                      std::uint64_t high) const {
        const std::string* v = get(key);
        if (v == nullptr) return fallback;
        const auto n = kestrune::parse_uint(*v, {.max = high});
        if (!n || *n < low) {
            return kestrune::unexpected(Refusal{400, "parameter '" + key + "' must be a decimal number from " +
                                                         std::to_string(low) + " to " + std::to_string(high)});
        }
        return *n;
    }

private:
    std::map<std::string, std::string> values_;
};

// The names a Host header may give this server: its address, compared as
// an address since browsers write IPv6 addresses their own way (lower case,
// zeros compressed), or localhost; with its port.
class HostCheck {
public:
    // An IPv6 address comes from the command line without brackets, while bytes_of() expects them,
    // as a Host header has them. So "::1" is read as "[::1]".
    HostCheck(const std::string& address, int port)
        : address_(bytes_of(address.find(':') != std::string::npos ? "[" + address + "]" : address).value_or("")),
          port_(std::to_string(port)) {}

    bool allows(std::string_view host) const {
        // The last colon starts the port: in "[::1]:8080" the earlier ones belong to the address.
        const auto colon = host.rfind(':');
        if (colon == std::string_view::npos || host.substr(colon + 1) != port_) return false;
        const std::string_view name = host.substr(0, colon);
        if (fold(name) == "localhost") return true;
        const auto bytes = bytes_of(name);
        // Comparing bytes makes spellings equal: "[0:0:0:0:0:0:0:1]" and "[::1]" give the same 16
        // bytes.
        return bytes && !address_.empty() && *bytes == address_;
    }

private:
    // A numeric IPv4 address, or an IPv6 one in brackets, as its bytes.
    static std::optional<std::string> bytes_of(std::string_view name) {
        const bool v6 = name.size() > 2 && name.front() == '[' && name.back() == ']';
        const std::string text(v6 ? name.substr(1, name.size() - 2) : name);
        in6_addr a{};
        // in6_addr has room for either family, and the family follows from the brackets. Host
        // names do not parse, so nothing here is ever looked up in the DNS.
        if (::inet_pton(v6 ? AF_INET6 : AF_INET, text.c_str(), &a) != 1) return std::nullopt;
        // An IPv4 address gives 4 bytes and an IPv6 one 16, so the two kinds never compare equal.
        return std::string(reinterpret_cast<const char*>(&a), v6 ? 16 : 4);
    }

    std::string address_;
    std::string port_;
};

class Explorer {
public:
    Explorer(const CommandIo& io, std::vector<std::unique_ptr<Archive>> archives, std::string token, HostCheck hosts,
             int port)
        : io_(io),
          archives_(std::move(archives)),
          token_(std::move(token)),
          // Cookies are not kept apart by port: each server has its own name,
          // so that two explorers open at once do not take each other's token.
          cookie_(std::string(kCookie) + "_" + std::to_string(port)),
          hosts_(std::move(hosts)),
          verify_(*archives_[0]) {}

    // Registers the handlers, which keep a pointer to this Explorer; it must stay in place until
    // the server has stopped listening.
    void install(httplib::Server& svr);

private:
    // Host and token; nullopt lets the request through.
    std::optional<Refusal> admit(const httplib::Request& req) const;
    kestrune::expected<Archive*, Refusal> archive(const Query& q) const;
    kestrune::expected<std::shared_ptr<const std::vector<std::uint32_t>>, Refusal> listing(
        Archive& a, const std::string& select, const std::string& sort) const;
    // Needs two archives; the handler of the same name checks that before it calls this.
    const DiffResult& diff();

    void info(const httplib::Request& req, httplib::Response& res);
    void entries(const httplib::Request& req, httplib::Response& res);
    void file(const httplib::Request& req, httplib::Response& res);
    void strings(const httplib::Request& req, httplib::Response& res);
    void string(const httplib::Request& req, httplib::Response& res);
    void blocks(const httplib::Request& req, httplib::Response& res);
    void diff(const httplib::Request& req, httplib::Response& res);
    void verify(const httplib::Request& req, httplib::Response& res);
    void archives(const httplib::Request& req, httplib::Response& res);

    const CommandIo& io_;
    // Holds one or two archives, "a" first. Declared before verify_, which refers to the first
    // one: members are destroyed in reverse order, so a running verification is stopped and joined
    // while its archive still exists.
    std::vector<std::unique_ptr<Archive>> archives_;
    std::string token_;
    std::string cookie_;
    HostCheck hosts_;
    VerifyJob verify_;
    std::once_flag diff_once_;
    DiffResult diff_;
};

// The value of a cookie, or empty.
std::string cookie(const httplib::Request& req, std::string_view name) {
    const std::string header = req.get_header_value("Cookie");
    std::size_t pos = 0;
    while (pos < header.size()) {
        std::size_t end = header.find(';', pos);
        if (end == std::string::npos) end = header.size();
        std::string_view part(header.data() + pos, end - pos);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        // The '=' right after the name is part of the test, since one cookie's name can begin with
        // another's: "kestrune_token" must not match "kestrune_token_8080=...".
        if (part.size() > name.size() && part.substr(0, name.size()) == name && part[name.size()] == '=') {
            return std::string(part.substr(name.size() + 1));
        }
        pos = end + 1;
    }
    return {};
}

// The pre-routing step runs this for every route, and the error handler for requests refused
// before that step. The Host is judged first, so a request under another name learns nothing about
// its token.
std::optional<Refusal> Explorer::admit(const httplib::Request& req) const {
    // DNS rebinding: a page of another site that resolves its name to this
    // address still sends its own name as Host.
    if (req.get_header_value_count("Host") != 1 || !hosts_.allows(req.get_header_value("Host"))) {
        return Refusal{403, "this server answers only requests addressed to its own address"};
    }
    // Two tokens would leave which one counts to the order of the query.
    if (req.get_param_value_count("token") > 1) return Refusal{400, "parameter 'token' is given twice"};
    std::string given;
    // The first place that holds a token decides: the query, then the Authorization header, then
    // the cookies. A wrong token in the query is therefore refused even if the browser also sends
    // a valid cookie.
    if (req.has_param("token")) {
        given = req.get_param_value("token");
    } else if (const std::string auth = req.get_header_value("Authorization"); auth.rfind("Bearer ", 0) == 0) {
        given = auth.substr(7);
    } else {
        given = cookie(req, cookie_);
        // The cookie with the port in its name comes first; the plain name is a second choice for
        // clients that set it themselves.
        if (given.empty()) given = cookie(req, kCookie);
    }
    if (given.empty()) return Refusal{401, "a token is required: open the address serve printed"};
    if (!same_secret(given, token_)) return Refusal{403, "wrong token"};
    return std::nullopt;
}

kestrune::expected<Archive*, Refusal> Explorer::archive(const Query& q) const {
    const std::string* which = q.get("archive");
    // The first archive is the default, so clients of a server with one archive need not name it.
    if (which == nullptr || *which == "a") return archives_[0].get();
    if (*which == "b") {
        if (archives_.size() < 2) return kestrune::unexpected(Refusal{404, "serve was given one archive"});
        return archives_[1].get();
    }
    return kestrune::unexpected(Refusal{400, "parameter 'archive' must be 'a' or 'b'"});
}

// Unwraps an expected value inside a handler, or sends its refusal and returns. It needs a
// response called res in scope and a void function. It expands to several statements and declares
// names, so it cannot be the unbraced body of an if, and each var can be used once in a scope.
#define KESTRUNE_TRY(var, expr)                                                     \
    auto var##_result = (expr);                                                     \
    if (!var##_result) {                                                            \
        send_error(res, var##_result.error().status, var##_result.error().message); \
        return;                                                                     \
    }                                                                               \
    auto& var = *var##_result

void Explorer::archives(const httplib::Request& req, httplib::Response& res) {
    // No parameter besides the token is known here, so the check serves only to refuse others.
    if (auto q = Query::check(req, {}); !q) return send_error(res, q.error().status, q.error().message);
    Json j;
    j["a"] = archives_[0]->path;
    // "b" is always present and is null with one archive, which tells the page whether a
    // comparison can be offered.
    j["b"] = archives_.size() > 1 ? Json(archives_[1]->path) : Json(nullptr);
    j["version"] = kestrune_dat::version();
    send_json(res, j);
}

void Explorer::info(const httplib::Request& req, httplib::Response& res) {
    KESTRUNE_TRY(q, Query::check(req, {"archive"}));
    KESTRUNE_TRY(a, archive(q));
    send_json(res, info_json(a->db, a->path));
}

// The identifiers a selection text chooses, in the order asked for. Paging calls this again for
// each page, so recent results are kept with the archive and only the first page pays for
// selecting and sorting.
kestrune::expected<std::shared_ptr<const std::vector<std::uint32_t>>, Refusal> Explorer::listing(
    Archive& a, const std::string& select_text, const std::string& sort) const {
    // The text is taken literally: "0x1,0x2" and "0x1 0x2" choose the same files but are cached as
    // two lists.
    const std::string key = select_text + '\n' + sort;
    {
        std::lock_guard lock(a.lists_mutex);
        for (auto it = a.lists.begin(); it != a.lists.end(); ++it) {
            if (it->first != key) continue;
            // Moves the entry to the front, so the list least recently used is the one dropped.
            // splice() relinks the node without copying it, and the iterator stays valid for the
            // return.
            a.lists.splice(a.lists.begin(), a.lists, it);
            return it->second;
        }
    }
    // The command line's selection: type names, identifiers, ranges and
    // patterns, separated by spaces or commas. A plain type name narrows as
    // --type does (the selector syntax would take it as one more selector).
    SelectionArgs args;
    std::string word;
    // Ends the current word and files it as a type or a selector. Empty words are skipped, so
    // repeated separators and a comma followed by a space do no harm.
    auto take = [&]() -> std::optional<Refusal> {
        if (word.empty()) return std::nullopt;
        if (DatFileType::from_name(word)) {
            args.types.push_back(word);
        } else if (parse_selector(word)) {
            args.selectors.push_back(word);
        } else {
            // Parsed a second time only to get the message for the refusal.
            const auto bad = parse_selector(word);
            return Refusal{400, "invalid selection '" + word + "': " + bad.error()};
        }
        word.clear();
        return std::nullopt;
    };
    for (const char c : select_text) {
        if (c == ' ' || c == ',') {
            if (auto r = take()) return kestrune::unexpected(*r);
        } else {
            word += c;
        }
    }
    // The last word has no separator after it and would otherwise be lost.
    if (auto r = take()) return kestrune::unexpected(*r);
    // The command-line functions report to streams. Here that text is thrown away, and a selector
    // that matches nothing just adds no files to the list.
    std::ostringstream quiet_out, quiet_err;
    const CommandIo quiet{quiet_out, quiet_err, io_.console, "serve"};
    const auto selection = Selection::parse(quiet, args);
    if (!selection) return kestrune::unexpected(Refusal{400, "invalid selection"});
    std::vector<std::uint32_t> ids = select(quiet, a.db, *selection).ids;

    const bool descending = !sort.empty() && sort[0] == '-';
    const std::string field = descending ? sort.substr(1) : sort;
    // Sorts by a computed key. Each key is worked out once for a file and not at every comparison,
    // which matters where it means reading the archive. The stable sort keeps files with equal
    // keys by ascending identifier, the order select() delivered.
    auto by = [&](auto key_of) {
        std::vector<std::pair<decltype(key_of(0u)), std::uint32_t>> keyed;
        keyed.reserve(ids.size());
        for (const std::uint32_t id : ids) keyed.emplace_back(key_of(id), id);
        std::stable_sort(keyed.begin(), keyed.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
        for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = keyed[i].second;
    };
    // Dereferenced without a test because the identifiers were selected from this same archive.
    auto entry = [&](std::uint32_t id) -> const kestrune_dat::DatFileEntry& { return *a.db.find(id); };
    if (field == "id") {
    } else if (field == "type") {
        by([&](std::uint32_t id) { return std::string(type_of(a.db, id).name()); });
    } else if (field == "size") {
        by([&](std::uint32_t id) { return entry(id).size; });
    } else if (field == "expanded_size") {
        by([&](std::uint32_t id) { return expanded_size(a.db, entry(id)).value_or(0); });
    } else if (field == "compressed") {
        by([&](std::uint32_t id) { return entry(id).is_compressed(); });
    } else if (field == "timestamp" || field == "time") {
        by([&](std::uint32_t id) { return entry(id).timestamp; });
    } else if (field == "version") {
        by([&](std::uint32_t id) { return entry(id).version; });
    } else if (field == "flags") {
        by([&](std::uint32_t id) { return entry(id).bit_flags; });
    } else {
        return kestrune::unexpected(Refusal{400,
                                            "parameter 'sort' must be one of id, type, size, expanded_size, "
                                            "compressed, timestamp, version, flags, with '-' before it "
                                            "for descending order"});
    }
    // Reverses ties as well. With sizes 5, 9, 5 for the files 1, 2, 3, "size" gives 1, 3, 2 and
    // "-size" gives 2, 3, 1.
    if (descending) std::reverse(ids.begin(), ids.end());
    auto list = std::make_shared<const std::vector<std::uint32_t>>(std::move(ids));
    // Locked again only for the insertion: selecting and sorting ran without the mutex, so
    // requests for cached lists did not have to wait for them.
    std::lock_guard lock(a.lists_mutex);
    a.lists.emplace_front(key, list);
    if (a.lists.size() > kCachedLists) a.lists.pop_back();
    return list;
}

void Explorer::entries(const httplib::Request& req, httplib::Response& res) {
    KESTRUNE_TRY(q, Query::check(req, {"archive", "offset", "limit", "sort", "select"}));
    KESTRUNE_TRY(a, archive(q));
    KESTRUNE_TRY(offset, q.number("offset", 0, 0, 0xFFFFFFFFu));
    KESTRUNE_TRY(limit, q.number("limit", 100, 1, kMaxPage));
    const std::string* select_text = q.get("select");
    const std::string* sort = q.get("sort");
    KESTRUNE_TRY(list, listing(*a, select_text ? *select_text : "", sort ? *sort : "id"));
    Json rows = Json::array();
    // With 250 files, an offset of 200 and a limit of 100, end is 250 and 50 rows follow. An
    // offset past the end gives no rows but still the total. The sum cannot overflow, as number()
    // has bounded both parts.
    const std::size_t end = std::min<std::size_t>(list->size(), offset + limit);
    for (std::size_t i = std::min<std::size_t>(offset, end); i < end; ++i) {
        const std::uint32_t id = (*list)[i];
        rows.push_back(entry_json(a->db, id, expanded_size(a->db, *a->db.find(id))));
    }
    Json j;
    j["total"] = list->size();
    j["offset"] = offset;
    j["limit"] = limit;
    j["entries"] = std::move(rows);
    send_json(res, j);
}

// The identifier in the path, strictly.
kestrune::expected<std::uint32_t, Refusal> path_id(const httplib::Request& req) {
    // The first group of the route's pattern, which accepts any text without a slash; the
    // judgement is left to parse_id().
    const std::string text = req.matches.size() > 1 ? std::string(req.matches[1]) : std::string();
    if (auto id = parse_id(text)) return *id;
    return kestrune::unexpected(Refusal{400, "invalid identifier: expected " + std::string(kIdForms)});
}

// Sends a file's content, whole or one range of it. The content is fetched and checked in full
// before the first byte goes out, so damage is answered with 422 instead of a broken download.
void Explorer::file(const httplib::Request& req, httplib::Response& res) {
    KESTRUNE_TRY(q, Query::check(req, {"archive"}));
    KESTRUNE_TRY(a, archive(q));
    KESTRUNE_TRY(id, path_id(req));
    if (a->db.find(id) == nullptr) return send_error(res, 404, "no file " + hex_id(id) + " in the archive");
    auto bytes = fetch_checked(a->db, id);
    if (!bytes) return send_error(res, 422, hex_id(id) + ": " + bytes.error());
    const std::uint64_t size = bytes->size();
    // Both ends are included, as in a Range header. For an empty file last is 0 although there is
    // no byte 0, so the length below treats that size separately.
    std::uint64_t first = 0, last = size == 0 ? 0 : size - 1;
    bool partial = false;
    // One byte range, as the pre-routing step kept it.
    if (const std::string range = req.get_header_value("X-Kestrune-Range"); !range.empty()) {
        const auto dash = range.find('-');
        // A 416 response carries the real size, from which a client can work out a valid range.
        const auto unsatisfiable = [&](const std::string& why) {
            res.set_header("Content-Range", "bytes */" + std::to_string(size));
            send_error(res, 416, why);
        };
        if (range.rfind("bytes=", 0) != 0 || dash == std::string::npos || range.find(',') != std::string::npos) {
            return unsatisfiable("only one range of bytes is served");
        }
        const std::string from = range.substr(6, dash - 6), to = range.substr(dash + 1);
        const auto a_num = kestrune::parse_uint(from), b_num = kestrune::parse_uint(to);
        if (from.empty()) {  // the last N bytes
            if (!b_num || *b_num == 0 || size == 0) return unsatisfiable("empty range");
            // "bytes=-200" of a 1000-byte file starts at 800. Asking for more than there is gives
            // the whole file, since the count is cut to the size before the subtraction.
            first = size - std::min<std::uint64_t>(*b_num, size);
        } else {
            // An end may be left out, but one that is given must be a number no smaller than the
            // start.
            if (!a_num || (!to.empty() && (!b_num || *b_num < *a_num))) return unsatisfiable("malformed range");
            if (*a_num >= size) return unsatisfiable("range starts past the end of the file");
            first = *a_num;
            // An end past the file is cut: "bytes=900-2000" of 1000 bytes gives 900 to 999, which
            // is 100 bytes.
            if (!to.empty()) last = std::min<std::uint64_t>(*b_num, size - 1);
        }
        partial = true;
    }
    res.set_header("Accept-Ranges", "bytes");
    res.set_header("Content-Disposition", "attachment; filename=\"" + hex_id(id) + ".bin\"");
    res.status = 200;
    if (partial) {
        res.status = 206;
        res.set_header("Content-Range",
                       "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size));
    }
    // Zero only for an empty file, and then never for a partial response, since both forms of
    // range have been refused for size 0.
    const std::size_t length = size == 0 ? 0 : static_cast<std::size_t>(last - first + 1);
    if (length == 0) return res.set_content(std::string(), "application/octet-stream");
    // Written to the socket from the fetched bytes: no copy into a body.
    auto held = std::make_shared<kestrune_dat::Bytes>(std::move(*bytes));
    // The library calls the lambda after this handler has returned, possibly many times, so it
    // holds a shared pointer that keeps the bytes alive. Its offset counts from the start of the
    // response, hence first is added to reach the place in the file.
    res.set_content_provider(length, "application/octet-stream",
                             [held, first = static_cast<std::size_t>(first)](std::size_t offset, std::size_t count,
                                                                             httplib::DataSink& sink) {
                                 return sink.write(reinterpret_cast<const char*>(held->data()) + first + offset, count);
                             });
}

// Finds the language strings that contain a text, ignoring the case of ASCII letters.
void Explorer::strings(const httplib::Request& req, httplib::Response& res) {
    KESTRUNE_TRY(q, Query::check(req, {"archive", "q", "offset", "limit"}));
    KESTRUNE_TRY(a, archive(q));
    KESTRUNE_TRY(offset, q.number("offset", 0, 0, 0xFFFFFFFFu));
    KESTRUNE_TRY(limit, q.number("limit", 100, 1, kMaxPage));
    const std::string* text = q.get("q");
    if (text == nullptr || text->empty()) return send_error(res, 400, "parameter 'q' is required");
    load_strings(*a);
    const std::string needle = fold(*text);
    Json results = Json::array();
    std::uint64_t total = 0;
    // Goes through all strings even after the page is full, because the total is part of the
    // answer. Matching uses the folded texts, but the result shows the original.
    for (std::size_t i = 0; i < a->strings.size(); ++i) {
        if (a->folded[i].find(needle) == std::string::npos) continue;
        if (total >= offset && results.size() < limit) {
            results.push_back(Json{{"id", hex_id(a->strings[i].first)}, {"text", a->strings[i].second}});
        }
        ++total;
    }
    Json j;
    j["total"] = total;
    j["offset"] = offset;
    j["limit"] = limit;
    // Readable strings only; those that could not be read are reported apart, so a client can tell
    // an incomplete search.
    j["searched"] = a->strings.size();
    j["unreadable"] = a->unreadable_strings;
    j["results"] = std::move(results);
    send_json(res, j);
}

void Explorer::string(const httplib::Request& req, httplib::Response& res) {
    KESTRUNE_TRY(q, Query::check(req, {"archive"}));
    KESTRUNE_TRY(a, archive(q));
    KESTRUNE_TRY(id, path_id(req));
    if (a->db.find(id) == nullptr) return send_error(res, 404, "no file " + hex_id(id) + " in the archive");
    // As strings does: other files are not read as records, whatever their bytes parse as.
    if (const DatFileType type = type_of(a->db, id); type != DatFileType::LanguageString) {
        return send_error(res, 404, hex_id(id) + " is a " + std::string(type.name()) + ", not a language string");
    }
    auto s = read_language_string(a->db, id);
    // The file exists and has the right type but its content cannot be read, hence 422 and not
    // 404.
    if (!s) return send_error(res, 422, hex_id(id) + ": " + s.error());
    send_json(res, Json{{"id", hex_id(id)},
                        {"text", s->record.text},
                        {"encoding", text_encoding::name(s->encoding)},
                        {"record_id", hex_id(s->record.id)}});
}

// Answers one of three questions about the block map: the slots of a file with 'id', the use of
// one block with 'slot', or otherwise the whole map shrunk to a number of cells.
void Explorer::blocks(const httplib::Request& req, httplib::Response& res) {
    KESTRUNE_TRY(q, Query::check(req, {"archive", "cells", "slot", "id"}));
    KESTRUNE_TRY(a, archive(q));
    const int asked = int(q.get("cells") != nullptr) + int(q.get("slot") != nullptr) + int(q.get("id") != nullptr);
    if (asked > 1) return send_error(res, 400, "give one of 'cells', 'slot' and 'id'");
    const BlockMap& map = block_map(*a);
    const std::vector<std::string> names = BlockMap::class_names();
    if (const std::string* text = q.get("id")) {
        const auto id = parse_id(*text);
        if (!id) return send_error(res, 400, "parameter 'id' must be an identifier");
        const kestrune_dat::DatFileEntry* e = a->db.find(*id);
        if (e == nullptr) return send_error(res, 404, "no file " + hex_id(*id) + " in the archive");
        // Asks for one slot more than will be sent: getting it shows that the chain goes on, which
        // is then reported as truncated.
        const std::vector<std::uint64_t> slots = map.chain_of(*e, *id, kMaxChainSlots + 1);
        Json j;
        j["id"] = hex_id(*id);
        j["truncated"] = slots.size() > kMaxChainSlots;
        j["slots"] = std::vector<std::uint64_t>(
            slots.begin(), slots.begin() + static_cast<std::ptrdiff_t>(std::min(slots.size(), kMaxChainSlots)));
        return send_json(res, j);
    }
    if (q.get("slot") != nullptr) {
        KESTRUNE_TRY(slot, q.number("slot", 0, 0, 0xFFFFFFFFFFull));
        if (slot >= map.slots())
            return send_error(res, 404, "the archive has " + std::to_string(map.slots()) + " blocks");
        const std::uint8_t c = map.class_of(slot);
        Json j;
        j["slot"] = slot;
        // With a grid starting at 1024 and blocks of 1024 bytes, slot 3 lies at 1024 + 3 * 1024 =
        // 4096.
        j["offset"] = map.grid_start() + slot * map.block_size();
        j["class"] = names[c];
        // The owner means different things by class: for file classes it is a file identifier, for
        // the directory it is the offset of the node. Other classes have no owner to show.
        if (c >= BlockMap::kFirstType) j["id"] = hex_id(map.owner(slot));
        if (c == BlockMap::kDirectory) j["node"] = hex_id(map.owner(slot));
        return send_json(res, j);
    }
    KESTRUNE_TRY(cells, q.number("cells", 16384, 1, kMaxCells));
    // Rounded up, so there are never more cells than asked for: 100000 slots in 16384 cells make 7
    // slots a cell and 14286 cells. An archive with fewer slots than cells gets one cell for each
    // slot.
    const std::uint64_t per_cell = std::max<std::uint64_t>(1, (map.slots() + cells - 1) / cells);
    // Each cell shows what most of its blocks hold.
    std::vector<std::uint8_t> shown;
    shown.reserve(map.slots() / per_cell + 1);
    std::vector<std::uint32_t> counts(names.size());
    for (std::uint64_t s = 0; s < map.slots(); s += per_cell) {
        std::fill(counts.begin(), counts.end(), 0);
        const std::uint64_t end = std::min(map.slots(), s + per_cell);
        for (std::uint64_t t = s; t < end; ++t) ++counts[map.class_of(t)];
        // The index of the largest count is the class itself. max_element() returns the first of
        // equals, so a tie goes to the lower class number: one unused block beside one file block
        // shows as unused.
        shown.push_back(static_cast<std::uint8_t>(std::max_element(counts.begin(), counts.end()) - counts.begin()));
    }
    const BlockMap::Figures& f = map.figures();
    Json j;
    j["block_size"] = map.block_size();
    j["grid_start"] = map.grid_start();
    j["slots"] = map.slots();
    j["per_cell"] = per_cell;
    j["classes"] = names;
    j["cells"] = shown;
    j["figures"] = Json{{"file_blocks", f.file_blocks},           {"directory_blocks", f.directory_blocks},
                        {"free_blocks", f.free_blocks},           {"unused_blocks", f.unused_blocks},
                        {"past_end_blocks", f.past_end_blocks},   {"multi_block_files", f.multi_block_files},
                        {"fragmented_files", f.fragmented_files}, {"extra_fragments", f.extra_fragments},
                        {"shared_blocks", f.shared_blocks},       {"off_grid_blocks", f.off_grid_blocks}};
    // Filled by the block_map() call above.
    j["space"] = a->space;
    // A map that could not be built has no slots, so cells is an empty array and this text gives
    // the reason.
    if (!map.problem().empty()) j["problem"] = map.problem();
    send_json(res, j);
}

// Compares the two archives once and keeps every change, since both are only read. Requests that
// arrive during the comparison wait for it.
const DiffResult& Explorer::diff() {
    std::call_once(diff_once_, [&] {
        std::ostringstream out, err;
        const CommandIo quiet{out, err, io_.console, "serve"};
        const DiffCounts n =
            diff_archives(quiet, {archives_[0]->db, archives_[0]->path}, {archives_[1]->db, archives_[1]->path}, false,
                          [&](std::string_view change, std::uint32_t id, DatFileType type) {
                              diff_.changes.emplace_back(id, std::string(type.name()), std::string(change));
                              Json& t = diff_.by_type[std::string(type.name())];
                              // A type's counters are created at its first change, so by_type
                              // lists only types that differ. The keys must be the change names
                              // the callback receives, because the next statement reads a counter
                              // before raising it.
                              if (t.is_null()) t = Json{{"added", 0}, {"removed", 0}, {"changed", 0}};
                              t[std::string(change)] = t[std::string(change)].get<std::uint64_t>() + 1;
                          });
        diff_.counts = Json{{"added", n.added},
                            {"removed", n.removed},
                            {"changed", n.changed},
                            {"unchanged", n.unchanged},
                            {"unreadable", n.unreadable}};
        diff_.errors = err.str();
    });
    return diff_;
}

void Explorer::diff(const httplib::Request& req, httplib::Response& res) {
    KESTRUNE_TRY(q, Query::check(req, {"offset", "limit", "type"}));
    if (archives_.size() < 2) return send_error(res, 404, "serve was given one archive: nothing to compare");
    KESTRUNE_TRY(offset, q.number("offset", 0, 0, 0xFFFFFFFFu));
    KESTRUNE_TRY(limit, q.number("limit", 1000, 1, kMaxPage));
    const std::string* type = q.get("type");
    if (type != nullptr && !DatFileType::from_name(*type)) return send_error(res, 400, "unknown file type");
    const DiffResult& d = diff();
    Json changes = Json::array();
    std::uint64_t total = 0;
    for (const auto& [id, type_name, change] : d.changes) {
        // Type names are compared without regard to case. The total then counts only the changes
        // of that type, while counts and by_type always describe the whole comparison.
        if (type != nullptr && fold(type_name) != fold(*type)) continue;
        if (total >= offset && changes.size() < limit) {
            changes.push_back(Json{{"id", hex_id(id)}, {"type", type_name}, {"change", change}});
        }
        ++total;
    }
    Json j;
    j["a"] = archives_[0]->path;
    j["b"] = archives_[1]->path;
    j["counts"] = d.counts;
    j["by_type"] = d.by_type;
    j["total"] = total;
    j["changes"] = std::move(changes);
    if (!d.errors.empty()) j["errors"] = d.errors;
    send_json(res, j);
}

// One handler for both methods: POST starts a run and GET reports on it. The answer to a POST is
// 202 because the work goes on after the response.
void Explorer::verify(const httplib::Request& req, httplib::Response& res) {
    if (auto q = Query::check(req, {}); !q) return send_error(res, q.error().status, q.error().message);
    if (req.method == "POST") {
        verify_.start(io_.console.processors);
        return send_json(res, verify_.status(), 202);
    }
    send_json(res, verify_.status());
}

#undef KESTRUNE_TRY

void Explorer::install(httplib::Server& svr) {
    // Sent with every response. The content policy allows scripts and styles only from this server
    // and none inline, so whatever the page needs has to be a file under /static/. The referrer
    // policy keeps an address with a token in it from being passed on to other pages.
    svr.set_default_headers({
        {"Content-Security-Policy",
         "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
         "base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
        {"X-Content-Type-Options", "nosniff"},
        {"X-Frame-Options", "DENY"},
        {"Referrer-Policy", "no-referrer"},
        {"Cross-Origin-Opener-Policy", "same-origin"},
        {"Cross-Origin-Resource-Policy", "same-origin"},
        {"Cache-Control", "no-store"},
    });
    // Runs before any route is looked up. Returning Handled sends the response as it stands;
    // Unhandled lets the route run. Since admit() is called here, no route needs a token check of
    // its own, including those for the page and its assets.
    svr.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        // The library would cut every response to a Range; only files take
        // one, and their handler checks it (kept under a private name).
        auto& mutable_req = const_cast<httplib::Request&>(req);
        if (!req.ranges.empty()) {
            // Copied before the ranges are cleared, for file() to read. Other handlers ignore it
            // and answer in full.
            mutable_req.headers.emplace("X-Kestrune-Range", req.get_header_value("Range"));
            mutable_req.ranges.clear();
        }
        if (req.method != "GET" && req.method != "HEAD" && req.method != "POST") {
            send_error(res, 405, "method not allowed");
            return httplib::Server::HandlerResponse::Handled;
        }
        // The library reads no body of a GET or HEAD: it would be taken
        // for the next request.
        if ((req.method == "GET" || req.method == "HEAD") &&
            (req.has_header("Transfer-Encoding") ||
             (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0"))) {
            // The body is left unread in the stream, so the connection cannot be used for another
            // request.
            close_connection_after();
            send_error(res, 413, "requests carry no body");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (req.method == "POST" && req.path != "/api/verify") {
            send_error(res, 405, "method not allowed");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (auto refusal = admit(req)) {
            send_error(res, refusal->status, refusal->message);
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // Turns an exception from a handler into a JSON answer with status 500, so one bad request
    // does not end the worker.
    svr.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "internal error";
        try {
            // Rethrowing is the way to get at the exception behind an exception_ptr.
            if (ep) std::rethrow_exception(ep);
        } catch (const std::exception& e) {
            what += std::string(": ") + e.what();
        } catch (...) {}
        send_error(res, 500, what);
    });
    // The library calls this for every error response, including those the handlers wrote; a body
    // already there marks them, and they are left alone.
    svr.set_error_handler([this](const httplib::Request& req, httplib::Response& res) {
        // The library refuses a Range it cannot parse before the pre-routing
        // step runs: the Host and the token come first there too.
        if (res.status == 416 && res.body.empty()) {
            if (auto refusal = admit(req)) return send_error(res, refusal->status, refusal->message);
            return send_error(res, 416, "malformed range");
        }
        if (res.body.empty()) {
            // What the library refuses it has not read to its end.
            if (res.status == 400 || res.status == 413 || res.status == 414) close_connection_after();
            // Gives the library's own errors, such as a path without a route, the same JSON form
            // as the rest.
            send_error(res, res.status,
                       res.status == 404 ? "not found" : "request refused (" + std::to_string(res.status) + ")");
        }
    });

    // The address serve prints leads here with the token. The first visit stores it as a cookie
    // and redirects to the plain address; the second visit is admitted by that cookie and gets the
    // page.
    svr.Get("/", [this](const httplib::Request& req, httplib::Response& res) {
        if (auto q = Query::check(req, {}); !q) return send_error(res, q.error().status, q.error().message);
        if (req.has_param("token")) {
            // The token moves into a cookie the page's scripts cannot read,
            // and out of the address bar.
            res.set_header("Set-Cookie", cookie_ + "=" + token_ + "; HttpOnly; SameSite=Strict; Path=/");
            // 303 makes the browser fetch the new address with GET.
            res.set_redirect("/", 303);
            return;
        }
        // The result is used without a test, so index.html has to be among the embedded files.
        const Asset* page = find_asset("index.html");
        res.set_content(reinterpret_cast<const char*>(page->data), page->size, page->content_type);
    });
    // The pattern takes a single name with exactly one dot and an extension of lower-case letters.
    // A new asset called "app.min.js" or "font.woff2" would not match and would need the pattern
    // widened.
    svr.Get(R"(/static/([A-Za-z0-9_-]+\.[a-z]+))", [](const httplib::Request& req, httplib::Response& res) {
        if (auto q = Query::check(req, {}); !q) return send_error(res, q.error().status, q.error().message);
        const Asset* asset = find_asset(std::string(req.matches[1]));
        if (asset == nullptr) return send_error(res, 404, "not found");
        res.set_content(reinterpret_cast<const char*>(asset->data), asset->size, asset->content_type);
    });
    // Wraps a member function as a library handler. The parameter's type also picks the right one
    // of the two functions called diff.
    auto route = [this](void (Explorer::*handler)(const httplib::Request&, httplib::Response&)) {
        return [this, handler](const httplib::Request& req, httplib::Response& res) { (this->*handler)(req, res); };
    };
    svr.Get("/api/archives", route(&Explorer::archives));
    svr.Get("/api/info", route(&Explorer::info));
    svr.Get("/api/entries", route(&Explorer::entries));
    // Accepts even text that is no identifier, so a mistyped one gets the explanation from
    // path_id() and not a plain 404.
    svr.Get(R"(/api/files/([^/]*))", route(&Explorer::file));
    svr.Get("/api/strings", route(&Explorer::strings));
    svr.Get(R"(/api/strings/([^/]*))", route(&Explorer::string));
    svr.Get("/api/blocks", route(&Explorer::blocks));
    svr.Get("/api/diff", route(&Explorer::diff));
    svr.Get("/api/verify", route(&Explorer::verify));
    svr.Post("/api/verify", route(&Explorer::verify));
}

// The address as it appears in a URL and a Host header.
std::string url_host(const std::string& address) {
    return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

// What bind() says about the address and port, for the message when the
// server cannot listen there.
std::string bind_error(const std::string& address, int port) {
    const bool v6 = address.find(':') != std::string::npos;
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::strerror(errno);
    // The server's listening socket has this option too, so the second try meets the same
    // conditions.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int rc;
    if (v6) {
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        sa.sin6_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET6, address.c_str(), &sa.sin6_addr);
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    } else {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
    // Saved before close(), which may change errno.
    const int error = errno;
    ::close(fd);
    return rc == 0 ? std::string("cannot listen") : std::string(std::strerror(error));
}

// Starts the desktop's browser on the address, when there is a desktop.
void open_browser(const CommandIo& io, const std::string& url) {
    if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) {
        io.warning("no desktop to open a browser on; open the address above yourself");
        return;
    }
    pid_t pid;
    std::string program = "xdg-open";
    // posix_spawnp() wants pointers to writable characters, hence the string for the program's
    // name and the cast for the URL.
    char* argv[] = {program.data(), const_cast<char*>(url.c_str()), nullptr};
    // Returns an error number directly instead of setting errno.
    if (::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) != 0) {
        io.warning("cannot start xdg-open; open the address above yourself");
    }
}

}  // namespace

// Runs until a signal stops it and then returns kExitOk; problems with the options, an archive or
// the port are reported before any request is served.
int serve_command(const CommandIo& io, const ServeOptions& o) {
    in6_addr probe{};
    const bool v6 = o.bind.find(':') != std::string::npos;
    // The parsed address is not kept; this only tests the form. Host names are refused, and
    // HostCheck depends on that, as it compares addresses by their bytes.
    if (::inet_pton(v6 ? AF_INET6 : AF_INET, o.bind.c_str(), &probe) != 1) {
        return io.usage_error("invalid address '" + kestrune::escape_for_terminal(o.bind) +
                              "' for --bind: expected a numeric IPv4 or IPv6 address");
    }
    // 0 is allowed and means that the system picks a free port.
    const auto port = kestrune::parse_uint(o.port, {.max = 65535});
    if (!port) {
        return io.usage_error("invalid value '" + kestrune::escape_for_terminal(o.port) +
                              "' for --port: expected a number from 0 to 65535");
    }
    std::vector<std::unique_ptr<Archive>> archives;
    // The second pointer is null when only one archive was given and is skipped, so the order in
    // the vector is always a, then b.
    for (const std::string* path : {&o.archive, o.archive_b ? &*o.archive_b : nullptr}) {
        if (path == nullptr) continue;
        if (*path == "-") return io.usage_error("serve reads archives from files, not from standard input");
        auto db = open_archive(io, *path);
        if (!db) return kExitUsage;
        archives.push_back(std::make_unique<Archive>(*path, std::move(*db)));
    }
    const auto token = fresh_token();
    if (!token) return io.usage_error("cannot draw a random token: " + std::string(std::strerror(errno)));

    // The signals wait for the watcher below, in every thread the server starts.
    sigset_t stop_signals, previous;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // New threads inherit the mask of the thread that starts them, so this has to come before the
    // pool and the watcher exist. A thread with the signals unblocked could be ended by one before
    // the watcher sees it.
    pthread_sigmask(SIG_BLOCK, &stop_signals, &previous);

    GuardedServer svr;
    // No endpoint takes a body, so a small limit is enough. A larger body is refused by the
    // library, a smaller one by Query::check().
    svr.set_payload_max_length(4096);
    svr.set_keep_alive_max_count(10000);
    svr.set_tcp_nodelay(true);
    // SO_REUSEADDR only: the library's default SO_REUSEPORT would let a
    // second server, or anyone's, share the port.
    svr.set_socket_options([](int sock) {
        int one = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    });
    svr.set_address_family(v6 ? AF_INET6 : AF_INET);
    int bound = static_cast<int>(*port);
    // For port 0 the library returns the port it got, which replaces the 0 in bound; a result that
    // is not positive means failure.
    const bool ok = bound == 0 ? (bound = svr.bind_to_any_port(o.bind)) > 0 : svr.bind_to_port(o.bind, bound);
    if (!ok) {
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        return io.usage_error("cannot listen on " + url_host(o.bind) + ":" + std::to_string(*port) + ": " +
                              bind_error(o.bind, static_cast<int>(*port)));
    }
    const std::string where = url_host(o.bind) + ":" + std::to_string(bound);
    // Created after binding because the Host check and the cookie's name both need the real port,
    // and before listening so that no request finds the routes missing.
    Explorer explorer(io, std::move(archives), *token, HostCheck(o.bind, bound), bound);
    explorer.install(svr);

    const std::string url = "http://" + where + "/?token=" + *token;
    // std::endl flushes, so a script reading the address through a pipe gets it at once and not
    // when the server ends.
    io.out << url << std::endl;
    if (o.bind != "127.0.0.1" && o.bind != "::1") {
        io.warning("listening on " + url_host(o.bind) + ", which other machines may reach");
    }
    if (o.open) open_browser(io, url);

    // Ends the watcher when listening stops for a reason other than a signal; without it the join
    // below would wait for a signal.
    std::atomic<bool> finished{false};
    std::thread watcher([&] {
        const timespec tick{0, 100'000'000};
        while (!finished.load()) {
            // Waits 100 ms for a signal and then returns -1, after which the loop looks at
            // finished again.
            if (::sigtimedwait(&stop_signals, nullptr, &tick) > 0) {
                // Connections that a client keeps open must not hold the
                // process past a second; nothing is written, so nothing is lost.
                std::thread([] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(700));
                    // Ends the process without running destructors, which could wait for a busy
                    // worker. If the normal way out is faster, the process is gone before the 700
                    // ms are over and this never runs.
                    std::_Exit(kExitOk);
                }).detach();
                // Closes the listening socket. Workers waiting on idle connections see that within
                // one 100 ms slice and leave.
                svr.stop();
                return;
            }
        }
    });
    // Blocks until stop(). The library shuts the pool down before it returns, so no handler is
    // running when the Explorer and its archives are destroyed.
    svr.listen_after_bind();
    finished = true;
    watcher.join();
    // Gives the calling thread back the signal handling it had, now that the watcher no longer
    // needs the signals blocked.
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return kExitOk;
}

}  // namespace kestrune_dat_tool
