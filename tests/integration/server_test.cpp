// The server engine under hostile and ordinary load: deadlines, caps, limits, malformed requests,
// streams and shutdown. Raw sockets say exactly what a client sends; deadlines are made small.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "shell/server.hpp"
#include "support/http_client.hpp"

namespace tw {
namespace {

using namespace std::chrono_literals;
using http::Json;
using Clock = std::chrono::steady_clock;

// One TCP connection to the server, spoken to byte by byte.
class Raw {
public:
    // The source address is chosen by binding before connect, so a test can pose as a second
    // client with 127.0.0.2. The local port stays zero, which lets the kernel pick a free one.
    explicit Raw(int port, const char* from = "127.0.0.1") {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, from, &local.sin_addr);
        (void)::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
        // A failed connect is recorded, not asserted, because the shutdown test expects one once
        // nothing listens.
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~Raw() {
        if (fd_ >= 0) ::close(fd_);
    }
    Raw(const Raw&) = delete;
    Raw& operator=(const Raw&) = delete;

    [[nodiscard]] bool connected() const { return connected_; }
    // True when the kernel took all the bytes in one call. MSG_NOSIGNAL turns a write to a closed
    // connection into a false result; without it SIGPIPE would end the whole test process.
    bool send(std::string_view bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }

    // Reads until `done(received)` holds, the server closes, or the deadline passes.
    template <typename Done>
    bool read_until(Done done, std::chrono::milliseconds deadline = 5s) {
        // The end point is fixed once, so bytes that keep trickling in cannot stretch the
        // deadline.
        auto until = Clock::now() + deadline;
        // The predicate is asked before any read, so bytes left over from an earlier call can
        // satisfy it without touching the socket.
        while (!done(received)) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            // A timeout or an interrupted poll goes back to the top, where the remaining time is
            // worked out again and ends the loop if it is used up.
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char buf[16384];
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            // Zero is an orderly close and a negative value an error such as a reset; both count
            // as closed. The predicate is asked once more because it may depend on `closed`
            // itself, as in closed_within.
            if (n <= 0) {
                closed = true;
                return done(received);
            }
            received.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }
    bool read_contains(std::string_view text, std::chrono::milliseconds deadline = 5s) {
        return read_until([&](const std::string& r) { return r.find(text) != std::string::npos; }, deadline);
    }
    // True when the server closes the connection within the deadline.
    bool closed_within(std::chrono::milliseconds deadline) {
        // The predicate ignores the bytes and watches the flag that read_until sets. Whatever
        // arrives meanwhile stays in `received`, so a test can wait for the close first and then
        // inspect the full answer.
        read_until([&](const std::string&) { return closed; }, deadline);
        return closed;
    }
    // One whole answer with a Content-Length body; removes it from `received`.
    std::optional<std::string> answer(std::chrono::milliseconds deadline = 5s) {
        // An answer is complete once the blank line and the declared number of body bytes are in.
        // For {"pong":true} that is the position of the blank line, plus 4, plus 13.
        auto complete = [](const std::string& r) {
            auto end = r.find("\r\n\r\n");
            if (end == std::string::npos) return false;
            auto at = r.find("Content-Length: ");
            // A missing header gives npos, which is never below `end`, so the length becomes 0; a
            // match inside the body is ignored the same way. The 16 skips the header name, colon
            // and space.
            std::size_t length = at < end ? std::stoul(r.substr(at + 16)) : 0;
            return r.size() >= end + 4 + length;
        };
        // A close or timeout before the answer is whole gives nullopt and leaves the partial bytes
        // in `received` for the failure message.
        if (!read_until(complete, deadline)) return std::nullopt;
        auto end = received.find("\r\n\r\n");
        auto at = received.find("Content-Length: ");
        std::size_t length = at < end ? std::stoul(received.substr(at + 16)) : 0;
        std::string one = received.substr(0, end + 4 + length);
        // Only this answer is cut off, so a pipelined second answer stays in place for the next
        // call.
        received.erase(0, one.size());
        return one;
    }

    std::string received;
    bool closed = false;

private:
    int fd_ = -1;
    bool connected_ = false;
};

// `extra` must be made of whole header lines, each with its own CRLF, since the last CRLF added
// here ends the header block.
std::string get(std::string_view path, std::string_view extra = "") {
    return "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(extra) + "\r\n";
}

class ServerEngineTest : public test::SandboxedTest {
protected:
    // Each test sets its limits first and then calls this once. The handlers keep a pointer to the
    // fixture, so the server must be gone before the fixture's members are.
    void start(app::ServerLimits limits = {}) {
        http::Router r;
        r.get("/api/ping", [](const http::Req&) { return http::ok(Json{{"pong", true}}); });
        r.get("/api/slow", [this](const http::Req&) {
            // Set before the sleep, so a test that sees it has about 300 ms in which the answer is
            // still in progress.
            slow_started = true;
            std::this_thread::sleep_for(300ms);
            return http::ok(Json{{"slow", true}});
        });
        r.get("/api/echo/{name}", [](const http::Req& req) {
            return http::ok(Json{{"name", req.path_text("name")}, {"x", req.query_value("x").value_or("")}});
        });
        // The last argument is this route's own body limit, 1024 bytes, which the 413 cases below
        // exceed.
        r.post(
            "/api/small",
            [](const http::Req& req) {
                return http::ok(Json{{"size", req.body.size()}});
            },
            1024);
        r.post(
            "/api/upload",
            [](const http::Req& req) {
                return http::ok(Json{{"files", req.files.size()}});
            },
            http::UPLOAD_BODY_LIMIT);
        // Holds a worker until release() is called. Waiting gives the mutex back, so release() and
        // further blocked handlers can get in; the 10 s bound keeps a failed test from hanging.
        // `unblocked` goes up on either way out.
        r.get("/api/block", [this](const http::Req&) {
            std::unique_lock lock(mutex);
            ++blocked;
            changed.notify_all();
            changed.wait_for(lock, 10s, [&] { return released; });
            ++unblocked;
            return http::ok(Json::object());
        });
        // The stream runs until the sink reports that an event could not be delivered. `stopped`
        // is set after that loop, so it proves the handler came to its end.
        r.get("/api/forever", [this](const http::Req&) {
            return http::event_stream([this](http::EventSink& sink) {
                while (sink.event("tick", Json::object())) std::this_thread::sleep_for(10ms);
                stopped = true;
            });
        });
        server = std::make_unique<test::LiveServer>(app::Frame(r, test::source_dir() / "site"), limits);
    }
    void TearDown() override {
        // Blocked handlers are let go first, or they would sit out their 10 s. The server is then
        // destroyed by hand: as the first of these members it would otherwise outlive the mutex
        // and condition variable its handlers use.
        release();
        server.reset();
    }
    void release() {
        std::lock_guard lock(mutex);
        // Changed under the mutex, so a handler between testing the flag and going to sleep cannot
        // miss the wake-up.
        released = true;
        changed.notify_all();
    }
    bool wait_blocked(int n) {
        std::unique_lock lock(mutex);
        // The count is tested before waiting, so a handler that arrived earlier is noticed too.
        return changed.wait_for(lock, 5s, [&] { return blocked >= n; });
    }

    std::unique_ptr<test::LiveServer> server;
    std::mutex mutex;
    std::condition_variable changed;
    int blocked = 0;
    bool released = false;
    // Handler threads write these three and tests read them without the mutex, hence the atomics;
    // `blocked` and `released` are touched under the mutex.
    std::atomic<int> unblocked{0};
    std::atomic<bool> stopped{false};
    std::atomic<bool> slow_started{false};
};

TEST_F(ServerEngineTest, SlowAndIdleClientsHoldNoWorker) {
    app::ServerLimits limits;
    // Two workers and one I/O thread face eighty open connections, so a single one tied to a
    // connection would soon show.
    limits.workers = 2;
    limits.io_threads = 1;
    start(limits);
    // Twenty clients stalled in the middle of their headers and sixty that never send a byte:
    // with a thread per connection they would take every worker.
    std::vector<std::unique_ptr<Raw>> hostile;
    for (int i = 0; i < 20; ++i) {
        hostile.push_back(std::make_unique<Raw>(server->port()));
        ASSERT_TRUE(hostile.back()->send("GET /api/ping HTTP/1.1\r\nHo"));
    }
    // The silent clients use a second address, so they do not add to the stalled ones in the count
    // kept per client address.
    for (int i = 0; i < 60; ++i) hostile.push_back(std::make_unique<Raw>(server->port(), "127.0.0.2"));
    auto client = server->client();
    // A starved request fails after two seconds instead of stalling the test.
    client->set_read_timeout(2);
    for (int i = 0; i < 20; ++i) {
        auto res = client->Get("/api/ping");
        ASSERT_TRUE(res) << "request " << i;
        EXPECT_EQ(res->status, 200);
    }
}

TEST_F(ServerEngineTest, HeaderDeadlineCoversTheWholeBlockNotEachByte) {
    app::ServerLimits limits;
    limits.header_timeout = 400ms;
    start(limits);
    Raw trickle(server->port());
    // The request is 96 bytes long, so at 50 ms a byte it would take about 4.8 s, twelve times the
    // 400 ms deadline.
    const std::string request = get("/api/ping", "X-Padding: " + std::string(40, 'x') + "\r\n");
    // One byte every 50 ms keeps bytes flowing for over two seconds; the deadline still holds.
    std::size_t sent = 0;
    while (sent < request.size() && trickle.send(request.substr(sent, 1))) {
        ++sent;
        // Waiting for the close doubles as the 50 ms pause between bytes.
        if (trickle.closed_within(50ms)) break;
    }
    EXPECT_TRUE(trickle.closed);
    // Bytes left unsent show that the cut came before the request was complete.
    EXPECT_LT(sent, request.size());
    EXPECT_EQ(trickle.received, "");  // a time-out is not answered
}

TEST_F(ServerEngineTest, KeptAliveConnectionServesAnyNumberOfRequestsThenIdlesOut) {
    app::ServerLimits limits;
    limits.idle_timeout = 300ms;
    start(limits);
    Raw conn(server->port());
    // Each answer is taken off before the next request goes out, so every round starts with an
    // empty buffer on the same connection.
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(conn.send(get("/api/ping")));
        auto answer = conn.answer();
        ASSERT_TRUE(answer) << "request " << i;
        EXPECT_TRUE(answer->starts_with("HTTP/1.1 200 OK")) << *answer;
        EXPECT_EQ(answer->find("Connection: close"), std::string::npos);
    }
    // Two requests in one write (pipelined) are both answered, in order.
    ASSERT_TRUE(conn.send(get("/api/echo/one") + get("/api/echo/two")));
    // The declarators are initialised from left to right, so `one` is the answer that arrived
    // first.
    auto one = conn.answer(), two = conn.answer();
    ASSERT_TRUE(one && two);
    EXPECT_NE(one->find("\"one\""), std::string::npos);
    EXPECT_NE(two->find("\"two\""), std::string::npos);
    // Nothing more is sent after the pipelined pair, so the 300 ms idle timeout is what ends the
    // connection.
    EXPECT_TRUE(conn.closed_within(3s));
    EXPECT_TRUE(test::eventually([&] { return server->engine().connections() == 0; }));
}

TEST_F(ServerEngineTest, BodyDeadlineCoversTheWholeBody) {
    app::ServerLimits limits;
    limits.body_timeout = 300ms;
    start(limits);
    Raw conn(server->port());
    // Ten of the hundred declared bytes are sent and no more, so the body can never become
    // complete.
    ASSERT_TRUE(
        conn.send("POST /api/small HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n"
                  "Content-Length: 100\r\n\r\n0123456789"));
    EXPECT_TRUE(conn.closed_within(3s));
}

TEST_F(ServerEngineTest, ConnectionsPerClientAddressAreCapped) {
    app::ServerLimits limits;
    limits.max_connections_per_client = 3;
    start(limits);
    std::vector<std::unique_ptr<Raw>> mine;
    for (int i = 0; i < 3; ++i) mine.push_back(std::make_unique<Raw>(server->port()));
    // A connect succeeds as soon as the kernel queues it. Waiting for the engine to count all
    // three makes sure the next connection is the one over the cap.
    ASSERT_TRUE(test::eventually([&] { return server->engine().connections() == 3; }));
    Raw over(server->port());
    // The refusal comes without a request: `over` sends nothing and still reads a 503.
    EXPECT_TRUE(over.closed_within(3s));
    EXPECT_TRUE(over.received.starts_with("HTTP/1.1 503")) << over.received;
    // Another address is not affected, and a freed place is taken again.
    Raw other(server->port(), "127.0.0.2");
    ASSERT_TRUE(other.send(get("/api/ping")));
    auto answer = other.answer();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->starts_with("HTTP/1.1 200"));
    mine.pop_back();
    // The three are now the two left in `mine` and `other`. Waiting for that count makes sure the
    // freed place has been given back before it is tried.
    ASSERT_TRUE(test::eventually([&] { return server->engine().connections() == 3; }));
    Raw again(server->port());
    ASSERT_TRUE(again.send(get("/api/ping")));
    auto later = again.answer();
    ASSERT_TRUE(later);
    EXPECT_TRUE(later->starts_with("HTTP/1.1 200"));
}

TEST_F(ServerEngineTest, MalformedAndOversizedRequestsAreRefusedAtOnce) {
    app::ServerLimits limits;
    limits.header_limit = 2048;
    start(limits);
    // The header block is left open, so each case can add its own length lines and the closing
    // blank line.
    const std::string post = "POST /api/small HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n";
    struct Case {
        const char* name;
        std::string request;
        const char* status;
    };
    // Each case trips one check. The chunk size 800 is hexadecimal, 2048 bytes, which is twice the
    // route's limit; the 4096-byte header is twice the header limit set above.
    const Case cases[] = {
        {"negative length", post + "Content-Length: -1\r\n\r\n", "400"},
        {"malformed length", post + "Content-Length: 12abc\r\n\r\n", "400"},
        {"two lengths that disagree", post + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", "400"},
        {"two Host headers", "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n", "400"},
        {"not HTTP", "HELLO THERE\r\n\r\n", "400"},
        {"header block too large", get("/api/ping", "X-Big: " + std::string(4096, 'x') + "\r\n"), "431"},
        // Declared too large: answered before a byte of the body is sent.
        {"declared body too large", post + "Content-Length: 30000000\r\n\r\n", "413"},
        {"chunked body too large",
         post + "Transfer-Encoding: chunked\r\n\r\n800\r\n" + std::string(2048, 'a') + "\r\n0\r\n\r\n", "413"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every refusal closes its connection, so each case needs a new one.
        Raw conn(server->port());
        ASSERT_TRUE(conn.send(c.request));
        EXPECT_TRUE(conn.closed_within(3s));
        EXPECT_TRUE(conn.received.starts_with(std::string("HTTP/1.1 ") + c.status)) << conn.received;
        // Answers to requests that never reach a handler must carry the security headers as well.
        EXPECT_NE(conn.received.find("X-Content-Type-Options: nosniff"), std::string::npos);
    }
    // Within the limit, by length or in chunks, the body arrives whole.
    Raw ok(server->port());
    // The chunks hold 5 and 3 bytes, so the handler must see 8; counting the chunk framing would
    // give more.
    ASSERT_TRUE(ok.send(post + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n3\r\nabc\r\n0\r\n\r\n"));
    auto answer = ok.answer();
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->find("{\"size\":8}"), std::string::npos) << *answer;
}

TEST_F(ServerEngineTest, ExpectContinueIsAnsweredOnlyWithinTheLimit) {
    start();
    const std::string head = "POST /api/small HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n";
    Raw within(server->port());
    ASSERT_TRUE(within.send(head + "Content-Length: 5\r\n\r\n"));
    ASSERT_TRUE(within.read_contains("HTTP/1.1 100 Continue\r\n\r\n"));
    // The interim response has a blank line and no length, so answer() would take it for the whole
    // answer if it stayed in the buffer.
    within.received.clear();
    ASSERT_TRUE(within.send("hello"));
    auto answer = within.answer();
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->find("{\"size\":5}"), std::string::npos);

    Raw beyond(server->port());
    // 5000 bytes are over the route's 1024. The buffer must start with the 413, which shows that
    // no 100 Continue went out before it.
    ASSERT_TRUE(beyond.send(head + "Content-Length: 5000\r\n\r\n"));
    EXPECT_TRUE(beyond.closed_within(3s));
    EXPECT_TRUE(beyond.received.starts_with("HTTP/1.1 413")) << beyond.received;
}

TEST_F(ServerEngineTest, PathIsDecodedOnceAndHeadHasNoBody) {
    start();
    Raw conn(server->port());
    // Decoding once turns %2520 into %20; a second pass would make it a space. The %2F must stay
    // inside the one path segment, and %26 must not split the query.
    ASSERT_TRUE(conn.send(get("/api/echo/a%2520b%2Fc?x=1+2%26")));
    auto answer = conn.answer();
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->find(R"({"name":"a%20b/c","x":"1 2&"})"), std::string::npos) << *answer;

    ASSERT_TRUE(conn.send("HEAD /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    // answer() would wait here for 13 body bytes that a HEAD answer announces but does not carry,
    // so the test reads up to the blank line instead.
    ASSERT_TRUE(conn.read_contains("\r\n\r\n"));
    EXPECT_NE(conn.received.find("Content-Length: 13"), std::string::npos) << conn.received;
    conn.received.clear();
    // No body followed: the next answer starts right at the status line.
    ASSERT_TRUE(conn.send(get("/api/ping")));
    auto next = conn.answer();
    ASSERT_TRUE(next);
    EXPECT_TRUE(next->starts_with("HTTP/1.1 200")) << *next;
}

TEST_F(ServerEngineTest, FullQueueAnswers503) {
    app::ServerLimits limits;
    limits.workers = 1;
    limits.max_queued = 1;
    start(limits);
    // Get does not return until the handler is released, so it runs on its own thread.
    auto first = std::async(std::launch::async, [&] { return server->client()->Get("/api/block"); });
    // The only worker must be busy before anything else is sent, or the ping would be served at
    // once and the queue would stay empty.
    ASSERT_TRUE(wait_blocked(1));
    Raw queued(server->port());
    ASSERT_TRUE(queued.send(get("/api/ping")));
    // Probes repeat because the queue fills at its own pace. A probe that takes the free place
    // itself gets no answer within its second, counts as a miss, and the next one tries again.
    ASSERT_TRUE(test::eventually([&] {
        Raw probe(server->port());
        probe.send(get("/api/ping"));
        auto answer = probe.answer(1s);
        return answer && answer->starts_with("HTTP/1.1 503");
    }));
    // This has to come before first.get(), which would otherwise wait for the handler's 10 s
    // bound.
    release();
    auto res = first.get();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // The one queued place went to `queued` or to a probe that came first; either way it is
    // answered, not dropped.
    auto answer = queued.answer();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->starts_with("HTTP/1.1 200") || answer->starts_with("HTTP/1.1 503")) << *answer;
}

TEST_F(ServerEngineTest, StreamHoldsNoIoThreadAndEndsWithItsClient) {
    app::ServerLimits limits;
    limits.io_threads = 1;
    limits.workers = 2;
    start(limits);
    auto stream = std::make_unique<Raw>(server->port());
    ASSERT_TRUE(stream->send(get("/api/forever")));
    ASSERT_TRUE(stream->read_contains("event: tick\ndata: {}\n\n"));
    EXPECT_NE(stream->received.find("Transfer-Encoding: chunked"), std::string::npos);
    // The one I/O thread still serves everyone else while the stream runs.
    for (int i = 0; i < 5; ++i) {
        auto res = server->client()->Get("/api/ping");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
    }
    // Still false, so the pings above were answered while the stream was running.
    EXPECT_FALSE(stopped);
    // Destroying the Raw closes its socket; a later event then fails to go out and the handler's
    // loop ends.
    stream.reset();  // the client goes away
    EXPECT_TRUE(test::eventually([&] { return stopped.load(); }));
}

TEST_F(ServerEngineTest, StopFinishesAnswersInProgressAndClosesTheRest) {
    start();
    Raw trickle(server->port());
    ASSERT_TRUE(trickle.send("GET /api/ping HTTP/1.1\r\nHo"));
    // Sends nothing at all, so shutdown meets four kinds of connection: half a header, silence, a
    // running stream and a running handler.
    Raw idle(server->port());
    Raw stream(server->port());
    ASSERT_TRUE(stream.send(get("/api/forever")));
    ASSERT_TRUE(stream.read_contains("event: tick"));
    Raw slow(server->port());
    ASSERT_TRUE(slow.send(get("/api/slow")));
    // In progress means its handler runs; a header still on its way is not an answer in progress.
    ASSERT_TRUE(test::eventually([&] { return slow_started.load(); }));
    ASSERT_EQ(server->engine().connections(), 4u);

    auto begun = Clock::now();
    server->stop();
    // The running handler needs about 300 ms. The bound shows that stop() does not wait for the
    // stalled or silent client.
    EXPECT_LT(Clock::now() - begun, 2s);
    // The answer was sent before the connection closed, so it can still be read after stop() has
    // returned.
    auto answer = slow.answer();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->starts_with("HTTP/1.1 200")) << *answer;
    EXPECT_NE(answer->find("Connection: close"), std::string::npos);
    for (Raw* r : {&trickle, &idle, &stream, &slow}) EXPECT_TRUE(r->closed_within(1s));
    // The stream's handler has left its loop too, so it was ended and not abandoned.
    EXPECT_TRUE(stopped);
    EXPECT_EQ(trickle.received, "");
    // Nothing listens any more.
    Raw late(server->port());
    EXPECT_FALSE(late.connected());
}

TEST_F(ServerEngineTest, StopLeavesAHandlerStuckPastTheGraceRunningWithoutWaitingForIt) {
    app::ServerLimits limits;
    // Far shorter than the 10 s the blocked handler is ready to wait, so the grace period runs out
    // first.
    limits.shutdown_grace = 100ms;
    start(limits);
    Raw stuck(server->port());
    ASSERT_TRUE(stuck.send(get("/api/block")));
    ASSERT_TRUE(wait_blocked(1));
    server->stop();
    // stop() came back while the handler is still inside: it was left running, and its
    // connection closed unanswered.
    EXPECT_EQ(unblocked.load(), 0);
    EXPECT_TRUE(stuck.closed_within(1s));
    EXPECT_EQ(stuck.received, "");
    // Released late, it finishes against an engine that has stopped, harmlessly.
    release();
    EXPECT_TRUE(test::eventually([&] { return unblocked.load() == 1; }));
}

TEST_F(ServerEngineTest, MalformedMultipartIsA400AndAGoodOneIsParsed) {
    start();
    // The body never contains the boundary named in its content type, so there is no part to
    // parse.
    auto bad = server->client()->Post("/api/upload", "no parts here", "multipart/form-data; boundary=XyZ");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);
    // Given a list of items, httplib writes the boundary and the content type itself.
    httplib::MultipartFormDataItems items = {{"file", std::string(100000, 'x'), "big.txt", "text/plain"}};
    auto good = server->client()->Post("/api/upload", items);
    ASSERT_TRUE(good);
    EXPECT_EQ(good->status, 200);
    EXPECT_EQ(Json::parse(good->body)["files"], 1);
}

// A request the gate refuses is answered as soon as its head is in: a 15 MB upload that never
// sends its body still gets its 401, and the connection closes.
void expect_refused_before_body(int port, std::string_view extra_headers) {
    Raw conn(port);
    ASSERT_TRUE(conn.connected());
    // `extra_headers` follows the same rule as in get(): whole lines with their CRLF, or nothing.
    // No body byte follows, so a server that waited for the body would leave answer() to time out.
    ASSERT_TRUE(conn.send("POST /api/upload HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(extra_headers) +
                          "Content-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: 15000000\r\n\r\n"));
    auto answer = conn.answer();
    ASSERT_TRUE(answer) << conn.received;
    EXPECT_TRUE(answer->starts_with("HTTP/1.1 401")) << *answer;
    EXPECT_NE(answer->find("X-Content-Type-Options: nosniff"), std::string::npos) << *answer;
    EXPECT_TRUE(conn.closed_within(5s));
}

TEST_F(ServerEngineTest, ACrossSiteUploadIsRefusedBeforeItsBody) {
    start();
    // No password is configured in this fixture, so the foreign Origin is what brings the 401.
    expect_refused_before_body(server->port(), "Origin: https://evil.example\r\n");
}

class GatedEngineTest : public ServerEngineTest {
protected:
    // With a password set, a request must be signed in; the test below sends neither credentials
    // nor an Origin, so the missing sign-in alone decides.
    void configure(test::ScopedEnv& env) override { env.set("APP_PASSWORD", "correct horse"); }
};

TEST_F(GatedEngineTest, AnUnsignedUploadIsRefusedBeforeItsBody) {
    start();
    expect_refused_before_body(server->port(), "");
}

}  // namespace
}  // namespace tw
