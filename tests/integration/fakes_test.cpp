// The fake-service base every loopback fake stands on, and tw_fakes, the program that serves the
// fakes to the browser tests, as a real process.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_service.hpp"
#include "support/http_client.hpp"

namespace tw::test {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// The timeouts are in seconds and keep a broken fake from hanging the run: a request that is never
// answered ends as an empty result after 10 seconds without data. Each call makes a separate
// client, so threads need not share one.
std::unique_ptr<httplib::Client> client_of(const std::string& base_url) {
    auto c = std::make_unique<httplib::Client>(base_url);
    c->set_connection_timeout(5);
    c->set_read_timeout(10);
    return c;
}

// The vector holds the capture groups without the whole match, so "/items/3" against
// "/items/(\d+)" gives c.at(0) == "3" and the id comes back as a string. A pattern used with this
// handler needs at least one group, or at() throws.
std::optional<FakeReply> echo_id(const FakeRequest&, const std::vector<std::string>& c) {
    return FakeReply::json({{"id", c.at(0)}});
}

// Routes are tried from the last registered to the first. GET /items/7 is passed by the newest and
// answered by the "*" route; GET /items/3 is passed too, does not match "/items/7", and ends at
// echo_id.
TEST(FakeServiceBase, LogsEveryRequestAndAnswersFromTheNewestMatchingRoute) {
    FakeService svc;
    svc.route("GET", "/items/(\\d+)", echo_id);
    svc.route("*", "/items/7", [](const FakeRequest&, const auto&) -> std::optional<FakeReply> {
        return FakeReply::text(200, "seven");
    });
    // A route may pass: the one under it answers.
    svc.route("GET", "/items/(\\d+)", [](const FakeRequest& r, const auto&) -> std::optional<FakeReply> {
        // An empty optional means that this route declines and the search goes on; it is not an
        // empty answer.
        if (r.query_values("pass").empty()) return std::nullopt;
        return FakeReply::text(200, "passed on");
    });
    auto http = client_of(svc.base_url());

    auto three = http->Get("/items/3");
    ASSERT_TRUE(three);
    EXPECT_EQ(three->status, 200);
    EXPECT_EQ(three->body, R"({"id":"3"})");
    EXPECT_EQ(three->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(http->Get("/items/7")->body, "seven");
    EXPECT_EQ(http->Post("/items/7", "", "text/plain")->body, "seven");  // "*" takes any method
    EXPECT_EQ(http->Get("/items/3?pass=1")->body, "passed on");
    // Otherwise the client could encode the query again, and the checks on the raw query and its
    // decoding would no longer see these exact bytes.
    http->set_url_encode(false);  // the query goes as written
    auto unknown =
        http->Post("/items/3?a=1&tag=x%20y&tag=b+c&tag=1%2B1", {{"X-Trace", "t-1"}}, R"({"n":2})", "application/json");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 404);  // no POST route matches

    // This is a copy, so references into it stay valid after clear_requests(). The fifth entry is
    // the POST that got 404: requests are logged even when no route takes them.
    auto log = svc.requests();
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log[0].method, "GET");
    EXPECT_EQ(log[0].path, "/items/3");
    const auto& post = log[4];
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.path, "/items/3");
    EXPECT_EQ(post.query, "a=1&tag=x%20y&tag=b+c&tag=1%2B1");
    // Repeated names keep their order, and both %20 and "+" decode to a space while %2B decodes to
    // a plus sign: "b+c" becomes "b c" and "1%2B1" becomes "1+1".
    EXPECT_EQ(post.query_values("tag"), (std::vector<std::string>{"x y", "b c", "1+1"}));
    // The letter b occurs only inside a value, so it must not be found as a name.
    EXPECT_TRUE(post.query_values("b").empty());
    // Header names are stored in lower case, so lookups in the log must use lower case whatever
    // the client sent.
    EXPECT_EQ(post.headers.at("x-trace"), "t-1");
    EXPECT_EQ(post.content_type, "application/json");
    EXPECT_EQ(post.body, R"({"n":2})");
    EXPECT_EQ(post.json, Json({{"n", 2}}));
    EXPECT_EQ(svc.requests_to("/items/7").size(), 2u);
    svc.clear_requests();
    EXPECT_TRUE(svc.requests().empty());
}

// Checks the order in which a request is judged: switches first, then the gate, then the routes. A
// switch can therefore answer a request that the gate would have refused.
TEST(FakeServiceBase, SwitchesAnswerForTheirPathOrEveryPathBeforeTheGate) {
    FakeService svc;
    svc.route("GET", "/(a|b)", echo_id);
    // An empty optional lets the request through to the routes; a reply ends it here.
    svc.set_gate([](const FakeRequest& r) -> std::optional<FakeReply> {
        if (r.authorization == "Bearer ok") return std::nullopt;
        return FakeReply::text(401, "who are you");
    });
    auto http = client_of(svc.base_url());
    // Folds status and body into one string, so that one comparison covers both, and a lost
    // connection shows up as "no answer" instead of dereferencing an empty result.
    auto get = [&](const std::string& path) {
        auto res = http->Get(path, {{"Authorization", "Bearer ok"}});
        return res ? std::to_string(res->status) + " " + res->body : std::string("no answer");
    };
    EXPECT_EQ(get("/a"), R"(200 {"id":"a"})");
    EXPECT_EQ(http->Get("/a")->status, 401);

    svc.answer("*", 503, "down");
    FakeReply moved = FakeReply::text(302, "");
    moved.headers.emplace_back("Location", "/b");
    // The path now has its own switch beside the "*" one, and its own is used: /a answers 302
    // while /b still gets 503.
    svc.answer("/a", moved);
    EXPECT_EQ(get("/b"), "503 down");
    auto a = http->Get("/a");  // no token: the switch answers before the gate
    ASSERT_TRUE(a);
    // The client does not follow redirects by default, so the 302 itself is visible here.
    EXPECT_EQ(a->status, 302);
    EXPECT_EQ(a->get_header_value("Location"), "/b");

    svc.clear_switches();
    // With the switches gone the request passes the gate and reaches echo_id again.
    EXPECT_EQ(get("/b"), R"(200 {"id":"b"})");
}

TEST(FakeServiceBase, AStallHoldsItsPathsAnswersUntilReleased) {
    FakeService svc;
    svc.route("GET", "/(\\w+)", echo_id);
    svc.stall("/slow");
    // The request blocks until the stall is released, so it needs its own thread. Without
    // launch::async the call could be deferred until get(), and await_held would have nothing to
    // wait for.
    auto held = std::async(std::launch::async, [&] { return client_of(svc.base_url())->Get("/slow"); });
    // The result is kept and asserted only after the release. Leaving the test here would make the
    // future's destructor wait for a request that is still held, until its read timeout.
    const bool in = svc.await_held(1);
    // Other paths are answered meanwhile.
    auto fast = client_of(svc.base_url())->Get("/fast");
    // A zero wait only polls: timeout means that the request is still running after /fast was
    // answered.
    const bool still_held = held.wait_for(0s) == std::future_status::timeout;
    // The held answer is whatever the switches say when it is let go.
    svc.answer("/slow", 504, "gave up");
    svc.release("/slow");
    auto slow = held.get();

    ASSERT_TRUE(in);
    EXPECT_TRUE(still_held);
    ASSERT_TRUE(fast);
    EXPECT_EQ(fast->body, R"({"id":"fast"})");
    ASSERT_TRUE(slow);
    EXPECT_EQ(slow->status, 504);
    EXPECT_EQ(slow->body, "gave up");
    EXPECT_EQ(svc.held(), 0u);
    // Released for good: the next request is answered at once.
    EXPECT_EQ(client_of(svc.base_url())->Get("/slow")->status, 504);
}

// One request is held by a stall and another sits in an hour-long pause, so only stop() can end
// both within the five-second limits.
TEST(FakeServiceBase, StoppingLetsHeldAnswersAndPausedStreamsGo) {
    auto svc = std::make_unique<FakeService>();
    svc->route("GET", "/stream", [](const FakeRequest&, const auto&) -> std::optional<FakeReply> {
        FakeReply r;
        r.stream = [](StreamSink& sink) {
            (void)sink.write("first");
            sink.pause(std::chrono::hours(1));
            return FakeReply::End::Complete;
        };
        return r;
    });
    svc->stall("/held");
    // Copied before the threads start, so that they use their own string and never touch the
    // service object while it is being stopped.
    const std::string base = svc->base_url();
    auto held = std::async(std::launch::async, [&] { return client_of(base)->Get("/held"); });
    std::promise<void> first_chunk;
    auto streaming = std::async(std::launch::async, [&] {
        bool told = false;
        return client_of(base)->Get("/stream", [&](const char*, size_t) {
            // The receiver may run more than once, and a second set_value on the same promise
            // would throw.
            if (!told) first_chunk.set_value();
            told = true;
            return true;
        });
    });
    ASSERT_TRUE(svc->await_held(1));
    // Together with await_held this proves that both requests are in place before stop() is
    // called; otherwise it might stop an idle service and prove nothing.
    ASSERT_EQ(first_chunk.get_future().wait_for(5s), std::future_status::ready);

    // Runs on its own thread so that the test can put a time limit on it and report a stop that
    // waits for its clients.
    auto stopping = std::async(std::launch::async, [&] { svc->stop(); });
    EXPECT_EQ(stopping.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(held.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(streaming.wait_for(5s), std::future_status::ready);
}

TEST(FakeServiceBase, AStreamLeavesChunkByChunkAndMayBeCut) {
    FakeService svc;
    std::promise<void> seen_first;
    // A plain future can only be moved, while a shared one can be copied into the stream lambda
    // below.
    auto seen = seen_first.get_future().share();
    svc.route("GET", "/events", [&](const FakeRequest&, const auto&) -> std::optional<FakeReply> {
        FakeReply r;
        r.content_type = "text/event-stream";
        // The wait tells real streaming from buffering. If the service collected the whole reply
        // first, the client could not signal the first chunk, the wait would run out after five
        // seconds, and the client would read "late" instead of "two".
        r.stream = [seen](StreamSink& sink) {
            if (!sink.write("data: one\n\n")) return FakeReply::End::Cut;
            // The second chunk waits until the client has the first in hand.
            bool in_hand = seen.wait_for(5s) == std::future_status::ready;
            (void)sink.write(in_hand ? "data: two\n\n" : "data: late\n\n");
            return FakeReply::End::Complete;
        };
        return r;
    });
    svc.route("GET", "/cut", [](const FakeRequest&, const auto&) -> std::optional<FakeReply> {
        FakeReply r;
        r.stream = [](StreamSink& sink) {
            (void)sink.write("data: {\"half");
            return FakeReply::End::Cut;
        };
        return r;
    });
    auto http = client_of(svc.base_url());

    std::string got;
    auto events = http->Get("/events", [&](const char* data, size_t n) {
        // got is empty only on the first call, because data is appended right after; this keeps
        // set_value to a single call.
        if (got.empty()) seen_first.set_value();
        got.append(data, n);
        return true;
    });
    ASSERT_TRUE(events);
    EXPECT_EQ(events->status, 200);
    EXPECT_EQ(events->get_header_value("Content-Type"), "text/event-stream");
    EXPECT_EQ(got, "data: one\n\ndata: two\n\n");

    std::string partial;
    auto cut = http->Get("/cut", [&](const char* data, size_t n) {
        partial.append(data, n);
        return true;
    });
    EXPECT_FALSE(cut);  // the stream never ended
    // The bytes sent before the cut still reach the receiver, although the request as a whole
    // counts as failed.
    EXPECT_EQ(partial, "data: {\"half");
}

// ---- tw_fakes as a process ----------------------------------------------------------------------

// The program with a pipe on its stdin (its lifeline) and one on its stdout.
class FakesProgram {
public:
    // Starts the program with two pipes and returns without waiting for it to be ready;
    // first_line() serves for that. The arguments are taken by value because the child puts the
    // program's path in front of them.
    explicit FakesProgram(std::vector<std::string> args) {
        int in[2];
        int out[2];
        // Close-on-exec matters for the lifeline: a child that inherited the write end of its own
        // stdin pipe would never see it close. The copies that dup2 makes as 0 and 1 do not carry
        // the flag, so those two survive the exec.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            args.insert(args.begin(), TW_FAKES_BIN);
            std::vector<char*> argv;
            // argv points into the strings of args, so args must not change between here and
            // execv.
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // Reached only if execv fails. _exit skips the exit handlers and buffered output
            // copied from the test process, and wait() then reports 127.
            _exit(127);
        }
        // The parent must drop the child's ends. While it held the write end of stdout,
        // first_line() would not see end of file when the program dies early.
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
    }
    // Closing stdin asks the program to end, but a test that leaves early does not wait for that:
    // unless wait() has already collected the exit, the program is killed and then reaped so that
    // no zombie remains. After a collected exit the pid may belong to another process, so it must
    // not be signalled.
    ~FakesProgram() {
        close_stdin();
        if (stdout_ >= 0) close(stdout_);
        if (!status_) {
            kill(pid_, SIGKILL);
            (void)wait(5s);
        }
    }
    // A copy would close the same descriptors and kill the same process a second time.
    FakesProgram(const FakesProgram&) = delete;
    FakesProgram& operator=(const FakesProgram&) = delete;

    // The first line on stdout, read within the deadline.
    [[nodiscard]] std::string first_line(std::chrono::milliseconds deadline = 10s) {
        std::string line;
        auto until = std::chrono::steady_clock::now() + deadline;
        char c;
        while (std::chrono::steady_clock::now() < until) {
            pollfd p{stdout_, POLLIN, 0};
            // Polling in slices of 50 ms brings the loop back to the deadline even when the
            // program prints nothing.
            if (poll(&p, 1, 50) <= 0) continue;
            // Reading one byte at a time leaves everything after the newline in the pipe. End of
            // file or an error ends the loop, and the caller gets what came so far, possibly an
            // empty string.
            if (read(stdout_, &c, 1) != 1) break;
            if (c == '\n') return line;
            line += c;
        }
        return line;
    }
    void close_stdin() {
        if (stdin_ >= 0) close(stdin_);
        // Marks the descriptor as closed, so the destructor's second call does not close a number
        // that may have been reused since.
        stdin_ = -1;
    }
    // Call it only before wait() has returned a code, since the pid is no longer ours after that.
    void signal(int sig) { kill(pid_, sig); }
    // The exit code (or 128 + signal), or nothing when it did not end within the deadline.
    [[nodiscard]] std::optional<int> wait(std::chrono::milliseconds deadline) {
        auto until = std::chrono::steady_clock::now() + deadline;
        // The body runs before the deadline is checked, so even a zero deadline looks once.
        do {
            int raw = 0;
            if (waitpid(pid_, &raw, WNOHANG) == pid_) {
                // An exit code is passed on as it is, and a signal is moved above 128: SIGKILL
                // gives 128 + 9 = 137.
                status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
                return status_;
            }
            std::this_thread::sleep_for(10ms);
        } while (std::chrono::steady_clock::now() < until);
        return std::nullopt;
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    // Empty until wait() has reaped the process, which is how the destructor knows whether there
    // is still something to kill.
    std::optional<int> status_;
};

// Puts the HTTP status into the parsed body under "status", so a refusal reads as {"error": ...,
// "status": 400} and one value serves both checks. Without an answer there is no status, and a
// comparison with 200 fails.
Json post_json(httplib::Client& http, const std::string& path, const Json& body) {
    auto res = http.Post(path, body.dump(), "application/json");
    if (!res) return Json{{"error", "no answer"}};
    Json out = Json::parse(res->body, nullptr, false);
    out["status"] = res->status;
    return out;
}

TEST(FakesProgramTest, AnnouncesItsFakesTakesSwitchesAndEndsWhenStdinCloses) {
    FakesProgram program({"--fixtures", (source_dir() / "fixtures" / "canvas").string(), "--account"});
    // Parsing without exceptions turns a missing or broken line into a discarded value, which the
    // is_object check then reports as an ordinary failure.
    Json where = Json::parse(program.first_line(), nullptr, false);
    ASSERT_TRUE(where.is_object()) << where;
    ASSERT_TRUE(where["canvas"]["url"].is_string());
    EXPECT_EQ(where["canvas"]["token"], "fake-token");
    ASSERT_TRUE(where["account"]["url"].is_string());
    EXPECT_FALSE(where.contains("openrouter"));  // not asked for
    auto canvas = client_of(where["canvas"]["url"].get<std::string>());
    // The control address is separate from the fakes, so commands sent to it do not appear in the
    // fakes' own request logs.
    auto control = client_of(where["control"].get<std::string>());
    const httplib::Headers token = {{"Authorization", "Bearer fake-token"}};

    auto me = canvas->Get("/api/v1/users/self", token);
    ASSERT_TRUE(me);
    EXPECT_EQ(me->status, 200);
    EXPECT_EQ(Json::parse(me->body)["name"], "Alex Rivera");

    EXPECT_EQ(post_json(*control, "/canvas/fail", {{"path", "*"}, {"status", 503}})["status"], 200);
    EXPECT_EQ(canvas->Get("/api/v1/courses", token)->status, 503);
    EXPECT_EQ(post_json(*control, "/canvas/clear", Json::object())["status"], 200);
    EXPECT_EQ(canvas->Get("/api/v1/courses", token)->status, 200);
    auto log = Json::parse(control->Get("/canvas/requests")->body);
    // The three are users/self and the two course reads; entry 1 is the one answered 503, so a
    // request is logged even when a switch fails it.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[1], (Json{{"method", "GET"}, {"path", "/api/v1/courses"}, {"query", ""}, {"body", ""}}));

    auto refused = post_json(*control, "/canvas/answer", {{"status", 500}});
    EXPECT_EQ(refused["status"], 400);
    EXPECT_EQ(refused["error"], "answer needs a path and a status");

    // The account is made through the control address, and the token it returns must then be
    // accepted by the account service itself.
    auto signed_in = post_json(*control, "/account/accounts", {{"email", "sam@example.edu"}, {"password", "pw"}});
    ASSERT_TRUE(signed_in["token"].is_string()) << signed_in;
    auto account = client_of(where["account"]["url"].get<std::string>());
    auto who = account->Get("/v1/me", {{"Authorization", "Bearer " + signed_in["token"].get<std::string>()}});
    ASSERT_TRUE(who);
    EXPECT_EQ(Json::parse(who->body)["email"], "sam@example.edu");

    program.close_stdin();
    // Zero shows that the program ended by itself once its stdin closed, as no signal was sent.
    EXPECT_EQ(program.wait(5s), 0);
}

TEST(FakesProgramTest, ServesAYouTubeWhoseVideosTheTestsDescribe) {
    FakesProgram program({"--fixtures", (source_dir() / "fixtures" / "canvas").string(), "--youtube"});
    Json where = Json::parse(program.first_line(), nullptr, false);
    ASSERT_TRUE(where.is_object()) << where;
    ASSERT_TRUE(where["youtube"]["url"].is_string());
    auto youtube = client_of(where["youtube"]["url"].get<std::string>());
    auto control = client_of(where["control"].get<std::string>());

    EXPECT_EQ(post_json(*control, "/youtube/video",
                        {{"id", "Vid9Browser"},
                         {"title", "Enzymes"},
                         {"lines", {"Enzymes speed reactions."}},
                         {"format", "json3"}})["status"],
              200);
    EXPECT_EQ(post_json(*control, "/youtube/video", {{"id", "Vid9Blocked"}, {"trouble", "page_too_many"}})["status"],
              200);
    // A misspelt trouble is refused by name, so a browser test cannot go on believing that it set
    // up a failure.
    auto unknown = post_json(*control, "/youtube/video", {{"id", "Vid9Unknown"}, {"trouble", "gremlins"}});
    EXPECT_EQ(unknown["status"], 400);
    EXPECT_EQ(unknown["error"], "no such trouble: gremlins");

    // The inner address is percent-encoded so that its own "?" and "=" stay inside the url
    // parameter.
    auto title = youtube->Get("/oembed?url=https%3A%2F%2Fwww.youtube.com%2Fwatch%3Fv%3DVid9Browser&format=json");
    ASSERT_TRUE(title);
    EXPECT_EQ(Json::parse(title->body)["title"], "Enzymes");
    auto page = youtube->Get("/watch?v=Vid9Browser");
    ASSERT_TRUE(page);
    EXPECT_NE(page->body.find("var ytInitialPlayerResponse = {"), std::string::npos);
    EXPECT_EQ(youtube->Get("/watch?v=Vid9Blocked")->status, 429);
    // Hits are listed in the order of arrival and include the page that was answered 429, while
    // the control calls that described the videos leave no entry.
    EXPECT_EQ(Json::parse(control->Get("/youtube/hits")->body),
              (Json{{{"kind", "oembed"}, {"id", "Vid9Browser"}, {"via_proxy", false}},
                    {{"kind", "page"}, {"id", "Vid9Browser"}, {"via_proxy", false}},
                    {{"kind", "page"}, {"id", "Vid9Blocked"}, {"via_proxy", false}}}));

    program.close_stdin();
    EXPECT_EQ(program.wait(5s), 0);
}

TEST(FakesProgramTest, ServesARatingsServiceThatFailsAsTold) {
    FakesProgram program({"--fixtures", (source_dir() / "fixtures" / "canvas").string(), "--rmp"});
    Json where = Json::parse(program.first_line(), nullptr, false);
    ASSERT_TRUE(where.is_object()) << where;
    ASSERT_TRUE(where["rmp"]["url"].is_string());
    auto rmp = client_of(where["rmp"]["url"].get<std::string>());
    auto control = client_of(where["control"].get<std::string>());
    const httplib::Headers web_client = {{"Authorization", "Basic Yk1xUjR3ZTlw"}};
    // One body serves all the searches, so the different answers below can come only from the
    // missing header or the trouble that was set.
    const std::string search =
        Json{{"query",
              "query ($text: String!) { newSearch { schools(query: {text: $text}) { edges { node { id name } } } } }"},
             {"variables", {{"text", "harbor valley"}}}}
            .dump();

    auto found = rmp->Post("/graphql", web_client, search, "application/json");
    ASSERT_TRUE(found);
    EXPECT_EQ(Json::parse(found->body)["data"]["newSearch"]["schools"]["edges"][0]["node"],
              (Json{{"__typename", "School"}, {"id", "U2Nob29sLTc3MzA="}, {"name", "Harbor Valley University"}}));
    // The same search without the Authorization header is turned away, so the header is what made
    // the first one succeed.
    EXPECT_EQ(rmp->Post("/graphql", search, "application/json")->status, 401);

    EXPECT_EQ(post_json(*control, "/rmp/trouble", {{"search", "schools"}, {"trouble", "server_error"}})["status"], 200);
    EXPECT_EQ(rmp->Post("/graphql", web_client, search, "application/json")->status, 502);
    auto unknown = post_json(*control, "/rmp/trouble", {{"search", "classes"}, {"trouble", "none"}});
    EXPECT_EQ(unknown["status"], 400);

    program.close_stdin();
    EXPECT_EQ(program.wait(5s), 0);
}

TEST(FakesProgramTest, EndsOnSigtermEvenWithAnAnswerHeld) {
    FakesProgram program({"--fixtures", (source_dir() / "fixtures" / "canvas").string()});
    Json where = Json::parse(program.first_line(), nullptr, false);
    ASSERT_TRUE(where.is_object()) << where;
    auto control = client_of(where["control"].get<std::string>());
    ASSERT_EQ(post_json(*control, "/canvas/stall", {{"path", "*"}})["status"], 200);
    const std::string canvas_url = where["canvas"]["url"];
    auto held = std::async(std::launch::async, [&] { return client_of(canvas_url)->Get("/api/v1/users/self"); });
    // The request runs on another thread and may not have arrived yet. Signalling before the count
    // reaches 1 would end an idle program and leave the held case untested.
    EXPECT_TRUE(eventually([&] { return Json::parse(control->Get("/canvas/held")->body)["held"] == 1; }));

    program.signal(SIGTERM);
    // Zero means that the program handled the signal and exited normally; being killed by it would
    // show as 128 + 15 = 143.
    EXPECT_EQ(program.wait(5s), 0);
    EXPECT_EQ(held.wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace tw::test
