// tw_fakes: the loopback fakes for tests that run in another process (the browser tests). It
// starts the fake Canvas on the bundled account (and, when asked, the fake OpenRouter and the
// fake account service, the fake YouTube, the fake ratings service), each on a port of its own, plus a control service
// through which the tests flip the fakes' switches and read what they were sent. One JSON line on stdout says where
// everything is; the program ends when its stdin closes (so it never outlives the test run that
// started it) or on SIGTERM/SIGINT.
//
//   tw_fakes [--fixtures DIR] [--token TOKEN] [--openrouter] [--account] [--youtube] [--rmp]
//   {"canvas":{"url":"http://127.0.0.1:40211","token":"fake-token"},"control":"http://127.0.0.1:40212"}
//
// Control routes, for each started fake NAME (canvas, openrouter, account, youtube, rmp); bodies are JSON:
//   GET  /NAME/requests            what it was sent: [{"method","path","query","body"}]
//   DELETE /NAME/requests          forget it
//   POST /NAME/answer  {path, status, body?, content_type?}   a canned answer ("*": every path)
//   POST /NAME/delay   {path, ms}  answer late
//   POST /NAME/stall   {path}      hold answers until released
//   POST /NAME/release {path}
//   GET  /NAME/held                {"held": n}, answers being held now
//   POST /NAME/clear               drop every switch
//   POST /canvas/fail  {path, status, body?}   Canvas's own error answer
//   POST /canvas/token {token}     the accepted token (null: none)
//   POST /canvas/page_size {items}
//   POST /openrouter/push, /account/push  the next chat answer: {content} (a completion, for the
//                                  next request that does not stream), {tokens: [...]} (a stream,
//                                  for the next that does) or {status, message, stream?} (an error,
//                                  for a streamed request unless stream is false); a
//                                  stream may add gap_ms, stall_after, error_after, error_message,
//                                  cut_after, keepalive_every_ms, stall_ms, model and stamped (more
//                                  tokens, each " @" and the microsecond it is written)
//   GET  /openrouter/streams, /account/streams  {"abandoned": n, "finished": m}: streams the
//                                  client hung up on, and streams whose writing is over
//   POST /account/accounts {email, password, tester?}  a signed-in account: {"token"}
//   POST /youtube/video {id, title?, lines?, format?, generated?, language?, on_page?, trouble?,
//                        oembed_status?}   a video; lines make one caption track (format "xml",
//                        "srv3", "json3" or "vtt"); trouble as FakeYouTube::trouble_named reads it
//   GET  /youtube/hits             [{"kind": "page"|"player"|"track"|"oembed", "id", "via_proxy"}]
//   POST /rmp/trouble {search: "schools"|"teachers", trouble: "none"|"forbidden"|"server_error"|
//                      "graphql_errors"|"not_json"}   how that search of the ratings service fails

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_account.hpp"
#include "fakes/fake_canvas.hpp"
#include "fakes/fake_openrouter.hpp"
#include "fakes/fake_rmp.hpp"
#include "fakes/fake_service.hpp"
#include "fakes/fake_youtube.hpp"

namespace {

using Json = nlohmann::json;
using tw::test::FakeReply;
using tw::test::FakeRequest;
using tw::test::FakeService;

using Captures = std::vector<std::string>;
using Act = std::function<FakeReply(const Json& body)>;

const FakeReply DONE = FakeReply::json({{"ok", true}});

FakeReply bad(const std::string& why) {
    return FakeReply::json({{"error", why}}, 400);
}

std::optional<std::string> text_of(const Json& body, const char* key) {
    if (body.is_object() && body.contains(key) && body[key].is_string()) return body[key].get<std::string>();
    return std::nullopt;
}

std::optional<long long> number_of(const Json& body, const char* key) {
    if (body.is_object() && body.contains(key) && body[key].is_number_integer()) return body[key].get<long long>();
    return std::nullopt;
}

std::string escape(const std::string& literal) {
    std::string out;
    for (char c : literal) {
        if (std::strchr(".^$|()[]{}*+?\\", c)) out += '\\';
        out += c;
    }
    return out;
}

std::int64_t epoch_us() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// A pushed stream with the shape its body asks for: gap_ms between chunks, stall_after,
// error_after (with error_message), cut_after, keepalive_every_ms while stalled, stall_ms, model;
// and `stamped` more tokens after the given ones, each " @" and the microsecond (since 1970) at
// which the fake writes it, for timing the way to the page.
tw::test::ChatAnswer stream_of(const std::vector<std::string>& tokens, const Json& b) {
    using tw::test::FakeChat;
    FakeChat::StreamShape shape;
    auto count = [&](const char* key) -> std::optional<std::size_t> {
        auto n = number_of(b, key);
        if (!n || *n < 0) return std::nullopt;
        return static_cast<std::size_t>(*n);
    };
    if (auto ms = number_of(b, "gap_ms")) shape.gap = std::chrono::milliseconds(*ms);
    shape.stall_after = count("stall_after");
    shape.error_after = count("error_after");
    shape.cut_after = count("cut_after");
    if (auto why = text_of(b, "error_message")) shape.error_message = *why;
    if (auto ms = number_of(b, "keepalive_every_ms")) shape.keepalive_every = std::chrono::milliseconds(*ms);
    if (auto ms = number_of(b, "stall_ms")) shape.stall = std::chrono::milliseconds(*ms);
    if (auto model = text_of(b, "model")) shape.model = *model;
    tw::test::ChatAnswer a = FakeChat::stream(tokens, shape);
    const std::size_t stamped = count("stamped").value_or(0);
    if (stamped == 0 || a.end != tw::test::ChatAnswer::End::Complete || shape.error_after) return a;
    // The stamped tokens go after the given ones and before the stream's closing chunks (finish,
    // usage, [DONE]), which ride on the last of them.
    const std::size_t closing_count = 1 + (shape.usage ? 1 : 0) + (shape.done ? 1 : 0);
    const auto closing_from = static_cast<std::ptrdiff_t>(a.parts.size() - closing_count);
    std::vector<std::string> closing(a.parts.begin() + closing_from, a.parts.end());
    a.parts.erase(a.parts.begin() + closing_from, a.parts.end());
    const std::string model = shape.model;
    a.generated = stamped;
    a.generate = [closing, stamped, model](std::size_t i) {
        std::string chunk = FakeChat::data(FakeChat::content_chunk(" @" + std::to_string(epoch_us()), model)) + "\n\n";
        if (i + 1 == stamped)
            for (const auto& part : closing) chunk += part;
        return chunk;
    };
    return a;
}

// The pushed answers of one chat endpoint, a queue for streamed requests and one for the others.
class Queues {
public:
    void put(bool streamed, tw::test::ChatAnswer answer) {
        std::lock_guard lock(mu_);
        (streamed ? streamed_ : plain_).push_back(std::move(answer));
    }
    std::optional<tw::test::ChatAnswer> take(bool streamed) {
        std::lock_guard lock(mu_);
        auto& queue = streamed ? streamed_ : plain_;
        if (queue.empty()) return std::nullopt;
        tw::test::ChatAnswer next = std::move(queue.front());
        queue.pop_front();
        return next;
    }

private:
    std::mutex mu_;
    std::deque<tw::test::ChatAnswer> streamed_;
    std::deque<tw::test::ChatAnswer> plain_;
};

class Control {
public:
    // A control route for one fake; `act` gets the request's JSON body.
    void on(const std::string& method, const std::string& name, const std::string& what, Act act) {
        service_.route(method, escape("/" + name + "/" + what),
                       [act = std::move(act)](const FakeRequest& req, const Captures&) -> std::optional<FakeReply> {
                           return act(req.json);
                       });
    }

    // The switches and the log every fake has.
    void add(const std::string& name, FakeService& fake) {
        on("GET", name, "requests", [&fake](const Json&) {
            Json list = Json::array();
            for (const auto& r : fake.requests()) {
                list.push_back({{"method", r.method}, {"path", r.path}, {"query", r.query}, {"body", r.body}});
            }
            return FakeReply::json(list);
        });
        on("DELETE", name, "requests", [&fake](const Json&) {
            fake.clear_requests();
            return DONE;
        });
        on("POST", name, "answer", [&fake](const Json& b) {
            auto path = text_of(b, "path");
            auto status = number_of(b, "status");
            if (!path || !status) return bad("answer needs a path and a status");
            fake.answer(*path, static_cast<int>(*status), text_of(b, "body").value_or(""),
                        text_of(b, "content_type").value_or("application/json"));
            return DONE;
        });
        on("POST", name, "delay", [&fake](const Json& b) {
            auto path = text_of(b, "path");
            auto ms = number_of(b, "ms");
            if (!path || !ms) return bad("delay needs a path and ms");
            fake.delay(*path, std::chrono::milliseconds(*ms));
            return DONE;
        });
        on("POST", name, "stall", [&fake](const Json& b) {
            auto path = text_of(b, "path");
            if (!path) return bad("stall needs a path");
            fake.stall(*path);
            return DONE;
        });
        on("POST", name, "release", [&fake](const Json& b) {
            auto path = text_of(b, "path");
            if (!path) return bad("release needs a path");
            fake.release(*path);
            return DONE;
        });
        on("GET", name, "held", [&fake](const Json&) { return FakeReply::json({{"held", fake.held()}}); });
        on("POST", name, "clear", [&fake](const Json&) {
            fake.clear_switches();
            return DONE;
        });
    }

    // A pushed answer waits for a request of its kind: a stream for the next request that asks
    // for one, a completion for the next that does not. So a background call (a thread's summary,
    // a scan) never takes the stream a test pushed for a chat turn, whichever comes first.
    void add_chat(const std::string& name, tw::test::FakeChat& chat) {
        using tw::test::FakeChat;
        auto queues = std::make_shared<Queues>();
        chat.respond([queues](const FakeChat::Request& req) {
            const bool streamed = req.json.is_object() && req.json.value("stream", false);
            if (auto next = queues->take(streamed)) return std::move(*next);
            std::string model = req.json.is_object() && req.json.value("model", Json()).is_string()
                                    ? req.json["model"].get<std::string>()
                                    : FakeChat::DEFAULT_MODEL;
            if (streamed)
                return FakeChat::stream({"Hello", " from", " the", " fake", " model."},
                                        [&](FakeChat::StreamShape& shape) { shape.model = model; });
            return FakeChat::reply("Hello from the fake model.", model);
        });
        on("POST", name, "push", [queues](const Json& b) {
            if (auto content = text_of(b, "content")) {
                queues->put(false, FakeChat::reply(*content));
            } else if (b.is_object() && b.contains("tokens") && b["tokens"].is_array()) {
                std::vector<std::string> tokens;
                for (const auto& t : b["tokens"])
                    if (t.is_string()) tokens.push_back(t.get<std::string>());
                queues->put(true, stream_of(tokens, b));
            } else if (auto status = number_of(b, "status")) {
                const bool streamed = !b.is_object() || b.value("stream", true);
                queues->put(streamed, FakeChat::error(static_cast<int>(*status), text_of(b, "message").value_or("")));
            } else {
                return bad("push needs content, tokens or a status");
            }
            return DONE;
        });
        on("GET", name, "streams", [&chat](const Json&) {
            return FakeReply::json({{"abandoned", chat.abandoned()}, {"finished", chat.streams_finished()}});
        });
    }

    [[nodiscard]] std::string url() const { return service_.base_url(); }

private:
    // A worker per kept-alive connection: a browser test's fetch keeps several open.
    FakeService service_{16};
};

struct Args {
    std::optional<std::string> fixtures;
    std::optional<std::string> token;
    bool openrouter = false;
    bool account = false;
    bool youtube = false;
    bool rmp = false;
};

std::optional<Args> parse(int argc, char** argv) {
    Args a;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--openrouter") {
            a.openrouter = true;
        } else if (arg == "--account") {
            a.account = true;
        } else if (arg == "--youtube") {
            a.youtube = true;
        } else if (arg == "--rmp") {
            a.rmp = true;
        } else if ((arg == "--fixtures" || arg == "--token") && i + 1 < argc) {
            (arg == "--fixtures" ? a.fixtures : a.token) = argv[++i];
        } else {
            return std::nullopt;
        }
    }
    return a;
}

// Blocks until stdin reaches its end or a stop signal arrives.
void wait_for_the_end(int signals) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {signals, POLLIN, 0}};
    char buf[512];
    for (;;) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents & POLLIN) return;
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) {
            // Whatever is written to stdin is read and dropped; only its end counts.
            ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
            if (n <= 0 && !(n < 0 && errno == EINTR)) return;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    auto args = parse(argc, argv);
    if (!args) {
        std::cerr
            << "usage: tw_fakes [--fixtures DIR] [--token TOKEN] [--openrouter] [--account] [--youtube] [--rmp]\n";
        return 2;
    }
    // Stop signals are taken by signalfd below: blocked here, before any fake starts a thread,
    // so no thread of theirs gets one. A client hanging up mid-answer must not end the program.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    signal(SIGPIPE, SIG_IGN);
    int signals = signalfd(-1, &stops, SFD_CLOEXEC);
    if (signals < 0) {
        std::cerr << "tw_fakes: signalfd failed: " << std::strerror(errno) << "\n";
        return 1;
    }

    tw::test::FakeCanvas::Options options;
    if (args->fixtures) options.fixtures_dir = *args->fixtures;
    if (args->token) options.token = *args->token;
    tw::test::FakeCanvas canvas(options);
    std::unique_ptr<tw::test::FakeOpenRouter> router;
    std::unique_ptr<tw::test::FakeAccount> account;
    std::unique_ptr<tw::test::FakeYouTube> youtube;
    std::unique_ptr<tw::test::FakeRmp> rmp;
    Control control;
    Json where = {{"canvas", {{"url", canvas.base_url()}, {"token", canvas.token()}}}};

    control.add("canvas", canvas);
    control.on("POST", "canvas", "fail", [&canvas](const Json& b) {
        auto path = text_of(b, "path");
        auto status = number_of(b, "status");
        if (!path || !status) return bad("fail needs a path and a status");
        canvas.fail(*path, static_cast<int>(*status), text_of(b, "body"));
        return DONE;
    });
    control.on("POST", "canvas", "token", [&canvas](const Json& b) {
        canvas.set_token(text_of(b, "token"));
        return DONE;
    });
    control.on("POST", "canvas", "page_size", [&canvas](const Json& b) {
        auto items = number_of(b, "items");
        if (!items || *items < 1) return bad("page_size needs items above zero");
        canvas.set_page_size(static_cast<std::size_t>(*items));
        return DONE;
    });
    if (args->openrouter) {
        router = std::make_unique<tw::test::FakeOpenRouter>();
        where["openrouter"] = {{"url", router->base_url()}, {"key", router->key()}};
        control.add("openrouter", *router);
        control.add_chat("openrouter", router->chat());
    }
    if (args->account) {
        account = std::make_unique<tw::test::FakeAccount>();
        where["account"] = {{"url", account->base_url()}};
        control.add("account", *account);
        control.add_chat("account", account->proxy());
        control.on("POST", "account", "accounts", [&account](const Json& b) {
            auto email = text_of(b, "email");
            auto password = text_of(b, "password");
            if (!email || !password) return bad("an account needs an email and a password");
            bool tester = b.is_object() && b.value("tester", false);
            return FakeReply::json({{"token", account->add_account(*email, *password, tester)}});
        });
    }
    if (args->youtube) {
        using tw::test::FakeTrack;
        using tw::test::FakeYouTube;
        youtube = std::make_unique<FakeYouTube>();
        where["youtube"] = {{"url", youtube->base_url()}};
        control.add("youtube", *youtube);
        control.on("POST", "youtube", "video", [&youtube](const Json& b) {
            auto id = text_of(b, "id");
            if (!id) return bad("a video needs an id");
            tw::test::FakeVideo video;
            if (auto title = text_of(b, "title")) video.title = *title;
            if (b.contains("lines") && b["lines"].is_array()) {
                std::vector<std::string> lines;
                for (const auto& l : b["lines"])
                    if (l.is_string()) lines.push_back(l.get<std::string>());
                static const std::map<std::string, FakeTrack::Format> FORMATS = {{"xml", FakeTrack::Format::Xml},
                                                                                 {"srv3", FakeTrack::Format::Srv3},
                                                                                 {"json3", FakeTrack::Format::Json3},
                                                                                 {"vtt", FakeTrack::Format::WebVtt}};
                auto format = FORMATS.find(text_of(b, "format").value_or("xml"));
                if (format == FORMATS.end()) return bad("format is xml, srv3, json3 or vtt");
                FakeTrack track = FakeTrack::of(lines, format->second);
                track.generated = b.value("generated", false);
                if (auto language = text_of(b, "language")) track.language = *language;
                video.tracks.push_back(track);
            }
            video.tracks_on_page = b.value("on_page", true);
            if (auto name = text_of(b, "trouble")) {
                auto trouble = FakeYouTube::trouble_named(*name);
                if (!trouble) return bad("no such trouble: " + *name);
                video.trouble = *trouble;
            }
            if (auto status = number_of(b, "oembed_status")) video.oembed_status = static_cast<int>(*status);
            youtube->add(*id, std::move(video));
            return DONE;
        });
        control.on("GET", "youtube", "hits", [&youtube](const Json&) {
            static const char* KINDS[] = {"page", "player", "track", "oembed"};
            Json list = Json::array();
            for (const auto& h : youtube->hits()) {
                list.push_back(
                    {{"kind", KINDS[static_cast<int>(h.kind)]}, {"id", h.video_id}, {"via_proxy", h.via_proxy}});
            }
            return FakeReply::json(list);
        });
    }
    if (args->rmp) {
        using tw::test::FakeRmp;
        rmp = std::make_unique<FakeRmp>();
        where["rmp"] = {{"url", rmp->base_url()}};
        control.add("rmp", *rmp);
        control.on("POST", "rmp", "trouble", [&rmp](const Json& b) {
            static const std::map<std::string, FakeRmp::Search> SEARCHES = {{"schools", FakeRmp::Search::Schools},
                                                                            {"teachers", FakeRmp::Search::Teachers}};
            static const std::map<std::string, FakeRmp::Trouble> TROUBLES = {
                {"none", FakeRmp::Trouble::None},
                {"forbidden", FakeRmp::Trouble::Forbidden},
                {"server_error", FakeRmp::Trouble::ServerError},
                {"graphql_errors", FakeRmp::Trouble::GraphqlErrors},
                {"not_json", FakeRmp::Trouble::NotJson}};
            auto search = SEARCHES.find(text_of(b, "search").value_or(""));
            auto trouble = TROUBLES.find(text_of(b, "trouble").value_or(""));
            if (search == SEARCHES.end() || trouble == TROUBLES.end())
                return bad("trouble needs a search (schools, teachers) and a trouble");
            rmp->set_trouble(search->second, trouble->second);
            return DONE;
        });
    }
    where["control"] = control.url();
    std::cout << where.dump() << std::endl;

    wait_for_the_end(signals);
    // The fakes stop as they go out of scope; a held answer is let go rather than waited for.
    return 0;
}
