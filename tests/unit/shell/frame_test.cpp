// The middleware chain and the request models, without a socket.
#include "shell/app.hpp"

#include <atomic>
#include <fstream>
#include <latch>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "shell/auth.hpp"
#include "support/testkit.hpp"

namespace tw::app {
namespace {

using http::Json;

// A request as the server hands it to the frame: from 127.0.0.1:8000 unless the headers say
// otherwise, with at most one query parameter in the target.
http::Res dispatch(const Frame& frame, std::string method, std::string target, std::string body,
                   std::vector<std::pair<std::string, std::string>> headers) {
    http::Req req;
    req.method = std::move(method);
    auto q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) {
        std::string query = target.substr(q + 1);
        auto eq = query.find('=');
        req.query.emplace(query.substr(0, eq), query.substr(eq + 1));
    }
    req.body = std::move(body);
    req.headers.emplace("Host", "127.0.0.1:8000");
    for (auto& [k, v] : headers) {
        // The default Host has to go before a caller's own is added, because emplace does not
        // overwrite. With a repeated name the last value given wins.
        req.headers.erase(k);
        req.headers.emplace(k, v);
    }
    return frame.dispatch(std::move(req));
}

// Body model for the POST route, with one field for each way of reading used here: required
// integer, required flag, optional text, and text with a default.
struct Probe {
    std::int64_t id;
    bool flag;
    std::optional<std::string> note;
    std::string text;
};

// Runs requests through a Frame built over a few small routes and the real site folder. The item
// handlers count their runs in hits, so a test can tell a request refused before its route from
// one the handler itself refused.
class FrameTest : public test::SandboxedTest {
protected:
    void SetUp() override {
        SandboxedTest::SetUp();
        http::Router r;
        r.get("/api/items/{item_id:int}", [this](const http::Req& req) {
            ++hits;
            // Two layers: the outer one fails on a bad value, the inner optional is empty when the
            // parameter is absent. Hence the double dereference below.
            auto source = http::source_param(req);
            if (!source) return source.error();
            return http::ok(
                Json{{"id", req.path_int("item_id")}, {"source", *source ? Json(to_string(**source)) : Json(nullptr)}});
        });
        r.post("/api/items", [this](const http::Req& req) {
            ++hits;
            // The reader notes a bad field and carries on, so one answer can list several. Braced
            // initialization runs left to right, which makes the errors follow the order of the
            // fields.
            auto in = http::body::parse<Probe>(req, [](http::body::Reader& b) {
                return Probe{b.required_int("id"), b.required_bool("flag"), b.optional_text("note"),
                             b.text_or("text", "")};
            });
            if (!in) return in.error();
            return http::ok(
                Json{{"id", in->id}, {"flag", in->flag}, {"note", in->note.value_or("-")}, {"text", in->text}});
        });
        r.get("/api/cached", [](const http::Req&) {
            auto res = http::ok(Json::object());
            res.headers.emplace_back("Cache-Control", "max-age=60");
            return res;
        });
        // The return type must be spelled out, since a lambda that just throws would deduce void.
        r.get("/api/boom", [](const http::Req&) -> http::Res { throw std::runtime_error("kaput"); });
        frame = std::make_unique<Frame>(r, test::source_dir() / "site");
    }

    http::Res send(std::string method, std::string target, std::string body = "",
                   std::vector<std::pair<std::string, std::string>> headers = {}) {
        return dispatch(*frame, std::move(method), std::move(target), std::move(body), std::move(headers));
    }

    std::unique_ptr<Frame> frame;
    std::atomic<int> hits{0};
};

TEST_F(FrameTest, PathIntegersAreTypedAndNegativeAllowed) {
    auto res = send("GET", "/api/items/-12");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(Json::parse(res.body)["id"], -12);

    // A failed integer is a 422 naming the path parameter, not a 404 for an unknown route. A lone
    // minus sign has no digits, so it fails too.
    for (const char* bad : {"/api/items/abc", "/api/items/1.5", "/api/items/-"}) {
        SCOPED_TRACE(bad);
        auto refused = send("GET", bad);
        EXPECT_EQ(refused.status, 422);
        EXPECT_EQ(Json::parse(refused.body)["detail"][0]["loc"], Json::array({"path", "item_id"}));
    }
}

TEST_F(FrameTest, SourceParameterAllowsOnlyTheTwoModes) {
    EXPECT_EQ(Json::parse(send("GET", "/api/items/1?source=live").body)["source"], "live");
    EXPECT_EQ(Json::parse(send("GET", "/api/items/1?source=fixtures").body)["source"], "fixtures");
    EXPECT_TRUE(Json::parse(send("GET", "/api/items/1").body)["source"].is_null());
    auto refused = send("GET", "/api/items/1?source=auto");
    EXPECT_EQ(refused.status, 422);
    EXPECT_EQ(Json::parse(refused.body)["detail"][0]["loc"], Json::array({"query", "source"}));
}

TEST_F(FrameTest, BodyModelsNameEveryBadField) {
    struct Case {
        const char* name;
        const char* body;
        int status;
        std::vector<std::string> bad_fields;
    };
    // Unknown keys are ignored and a null note counts as not given. The last two bodies are
    // refused as a whole, so they name no field; an integer sent as the text “3” is not converted.
    const Case cases[] = {
        {"complete", R"({"id": 3, "flag": true, "note": "n", "extra": 1})", 200, {}},
        {"defaults and null", R"({"id": 3, "flag": false, "note": null})", 200, {}},
        {"missing required", R"({"flag": true})", 422, {"id"}},
        {"wrong types", R"({"id": "3", "flag": 1, "text": 5})", 422, {"id", "flag", "text"}},
        {"not an object", R"([1, 2])", 422, {}},
        {"not json", R"({"id": )", 422, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int before = hits;
        auto res = send("POST", "/api/items", c.body, {{"Content-Type", "application/json"}});
        EXPECT_EQ(res.status, c.status);
        auto detail = Json::parse(res.body).value("detail", Json::array());
        std::vector<std::string> fields;
        // A field error has a two-part loc with the field name second; errors about the body as a
        // whole have another length and are passed over.
        for (const auto& d : detail)
            if (d["loc"].size() == 2) fields.push_back(d["loc"][1]);
        EXPECT_EQ(fields, c.bad_fields);
        // The count rises for refused bodies as well, because the body is read inside the handler,
        // after routing.
        EXPECT_EQ(hits, before + 1);
    }
}

TEST_F(FrameTest, PassedResponsesAreNotCachedUnlessTheHandlerSaysSo) {
    auto res = send("GET", "/api/items/1");
    ASSERT_TRUE(res.has_header("Cache-Control"));
    auto own = send("GET", "/api/cached");
    // Headers are a list and can repeat, so the loop counts them: the frame must not add its own
    // default beside the handler's.
    int count = 0;
    for (const auto& [k, v] : own.headers)
        if (k == "Cache-Control") {
            ++count;
            EXPECT_EQ(v, "max-age=60");
        }
    EXPECT_EQ(count, 1);
}

TEST_F(FrameTest, ForeignHostNeverReachesARoute) {
    auto res = send("GET", "/api/items/1", "", {{"Host", "evil.example:8000"}});
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(hits, 0);
}

TEST_F(FrameTest, WildcardHostEntries) {
    // The port is cut off before matching. “*.campus.edu” needs a name in front of the dot, which
    // rules out both campus.edu and evilcampus.edu, although the latter ends in the same letters.
    // A lone star matches an arbitrary name.
    const std::vector<std::string> allowed{"tw.example", "*.campus.edu"};
    EXPECT_TRUE(auth::host_allowed("tw.example:443", allowed));
    EXPECT_TRUE(auth::host_allowed("a.campus.edu", allowed));
    EXPECT_FALSE(auth::host_allowed("campus.edu", allowed));
    EXPECT_FALSE(auth::host_allowed("evilcampus.edu", allowed));
    EXPECT_TRUE(auth::host_allowed("anything", {"*"}));
    EXPECT_FALSE(auth::host_allowed("", allowed));
}

TEST_F(FrameTest, EscapedFailureIsALogged500) {
    log::Capture capture;
    auto res = send("GET", "/api/boom");
    EXPECT_EQ(res.status, 500);
    EXPECT_TRUE(capture.contains("kaput"));
}

TEST_F(FrameTest, StaticTreeServesIndexAndRefusesTraversal) {
    auto index = send("GET", "/");
    EXPECT_EQ(index.status, 200);
    EXPECT_EQ(index.content_type, "text/html; charset=utf-8");
    auto css = send("GET", "/static/css/main.css");
    EXPECT_EQ(css.status, 200);
    EXPECT_EQ(css.content_type, "text/css; charset=utf-8");
    // Two steps up from site/static is the folder holding site. The second form hides the same
    // dots behind percent escapes, which reach the frame undecoded because the test helper leaves
    // the path as it is.
    EXPECT_EQ(send("GET", "/static/../../CMakeLists.txt").status, 404);
    EXPECT_EQ(send("GET", "/static/%2e%2e/%2e%2e/CMakeLists.txt").status, 404);
    EXPECT_EQ(send("GET", "/api/nothing-here").status, 404);
    // The path exists under GET, so the wrong method is a 405, not a 404.
    EXPECT_EQ(send("DELETE", "/api/items/1").status, 405);
}

TEST_F(FrameTest, ScreenAddressesAnswerWithThePageNamingThatScreensModules) {
    // The page names the first screen's modules where its marker was, and no other screen's.
    auto preloads = [](const std::string& body) {
        std::vector<std::string> out;
        // Cuts out what lies between this prefix and the closing quote. Searching again from at +
        // 1 moves past the current match, and the results stay in page order.
        const std::string start = "<link rel=\"modulepreload\" href=\"/static/js/";
        for (auto at = body.find(start); at != std::string::npos; at = body.find(start, at + 1))
            out.push_back(body.substr(at + start.size(), body.find('"', at + start.size()) - at - start.size()));
        return out;
    };
    const std::vector<std::string> shell = {"app.js", "api.js", "render.js", "theme.js"};
    auto with_shell = [&](std::vector<std::string> screen) {
        screen.insert(screen.begin(), shell.begin(), shell.end());
        return screen;
    };
    struct Case {
        const char* path;
        std::vector<std::string> modules;
    };
    // Queries do not affect the choice, and a project id may be negative. A class address adds the
    // modules of its tab to the shared class ones, with class-grade.js when no tab is given. An
    // unknown address still gets the page, with just the shell modules.
    const std::vector<Case> cases = {
        {"/", {"screens/today.js", "parts/worklist.js", "parts/course.js", "parts/format.js", "parts/states.js"}},
        {"/classes", {"screens/classes.js", "parts/format.js", "parts/states.js"}},
        {"/classes/41021", {"screens/class-page.js", "parts/format.js", "parts/states.js", "parts/class-grade.js"}},
        {"/classes/41021/syllabus",
         {"screens/class-page.js", "parts/format.js", "parts/states.js", "parts/class-syllabus.js"}},
        {"/classes/41021/work",
         {"screens/class-page.js", "parts/format.js", "parts/states.js", "parts/class-work.js", "parts/worklist.js",
          "parts/course.js"}},
        {"/classes/41021/chat",
         {"screens/class-page.js", "parts/format.js", "parts/states.js", "parts/class-chat.js", "parts/chat.js"}},
        {"/projects/-3?course=41021",
         {"screens/project.js", "parts/chat.js", "parts/course.js", "parts/format.js", "parts/states.js"}},
        {"/connect", {"screens/connect.js", "parts/states.js"}},
        {"/settings?x=1", {"screens/settings.js", "parts/states.js"}},
        {"/nowhere", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto res = send("GET", c.path);
        EXPECT_EQ(res.status, 200);
        EXPECT_EQ(res.content_type, "text/html; charset=utf-8");
        EXPECT_EQ(preloads(res.body), with_shell(c.modules));
        EXPECT_EQ(res.body.find("<!-- the first screen's modules -->"), std::string::npos);
    }
    // Files that are not there stay missing, and the API never falls back to the page.
    for (const char* path : {"/static/js/nothing", "/static/js/nothing.js", "/api/classes"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(send("GET", path).status, 404);
    }
    EXPECT_EQ(send("POST", "/classes").status, 404);
    // Browsers ask for /favicon.ico whatever the page names: the app's icon answers.
    auto icon = send("GET", "/favicon.ico");
    EXPECT_EQ(icon.status, 200);
    EXPECT_EQ(icon.content_type, "image/svg+xml");
}

TEST_F(FrameTest, FilesNameTheirVersionAndAnUnchangedOneIsA304) {
    // A private site folder lets the test rewrite a file while the same Frame keeps serving it.
    // The router stays empty, as files are served without a route.
    const auto site = dir() / "site";
    std::filesystem::create_directories(site / "static");
    std::ofstream(site / "index.html") << "<!doctype html><p>home</p>";
    std::ofstream(site / "static" / "a.js") << "export const a = 1;";
    Frame own(http::Router{}, site);
    auto get = [&](std::string path, std::optional<std::string> if_none_match = std::nullopt) {
        http::Req req;
        req.method = "GET";
        req.path = std::move(path);
        req.headers.emplace("Host", "127.0.0.1:8000");
        if (if_none_match) req.headers.emplace("If-None-Match", *if_none_match);
        return own.dispatch(std::move(req));
    };
    auto header = [](const http::Res& res, std::string_view name) -> std::optional<std::string> {
        for (const auto& [k, v] : res.headers)
            if (k == name) return v;
        return std::nullopt;
    };

    auto first = get("/static/a.js");
    ASSERT_EQ(first.status, 200);
    const auto etag = header(first, "ETag");
    ASSERT_TRUE(etag && etag->starts_with("W/\""));
    // If-None-Match may carry a list, so a match in second place must count as well.
    for (const std::string& asked : {*etag, "\"other\", " + *etag}) {
        auto again = get("/static/a.js", asked);
        EXPECT_EQ(again.status, 304) << asked;
        EXPECT_TRUE(again.body.empty());
        EXPECT_EQ(header(again, "ETag"), etag);
        EXPECT_EQ(header(again, "Cache-Control"), "no-cache");
    }
    EXPECT_EQ(get("/static/a.js", "W/\"stale\"").status, 200);

    // The temporary stream closes at the end of the statement, so the text is written out before
    // the next request. It is one byte longer than before, so the versions differ in size even if
    // both were written within one clock tick.
    std::ofstream(site / "static" / "a.js") << "export const a = 22;";
    auto changed = get("/static/a.js", *etag);
    EXPECT_EQ(changed.status, 200);
    EXPECT_EQ(changed.body, "export const a = 22;");
    EXPECT_NE(header(changed, "ETag"), etag);

    // The home screen's page starts its list early; no other answer asks for it.
    EXPECT_EQ(header(get("/"), "Link"), "</api/assignments>; rel=preload; as=fetch; crossorigin");
    EXPECT_FALSE(header(get("/classes"), "Link"));
    EXPECT_FALSE(header(first, "Link"));
}

TEST_F(FrameTest, SessionSecretIsGeneratedOnceUnderARace) {
    constexpr int THREADS = 8;
    // Each round starts in a fresh folder with no secret, and releases every thread at once to
    // ask for one: they all find none, and all must still end up with the one that was stored.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        const auto folder = dir() / ("round-" + std::to_string(round));
        // The secret is kept beside the database, so a new DB_PATH, taken up by reload, gives each
        // round a place without one.
        env().set("DB_PATH", (folder / "tallyworth.db").string());
        reload();
        std::latch start(THREADS);
        // Sized up front, so that the element references handed to the threads stay valid and no
        // two threads write the same string.
        std::vector<std::string> tokens(THREADS);
        std::vector<std::thread> threads;
        for (auto& t : tokens) {
            threads.emplace_back([&start, &t] {
                start.arrive_and_wait();
                t = auth::session_token();
            });
        }
        for (auto& t : threads) t.join();
        for (const auto& t : tokens) EXPECT_EQ(t, tokens.front());
        // A 32-byte digest written in hex gives 64 characters; the stored secret itself is 32 raw
        // bytes.
        EXPECT_EQ(tokens.front().size(), 64u);
        EXPECT_EQ(auth::session_token(), tokens.front());
        auto secret = folder / ".session_secret";
        EXPECT_EQ(std::filesystem::file_size(secret), 32u);
        auto perms = std::filesystem::status(secret).permissions();
        // The mask drops special bits such as set-uid. What is left must be owner read and write
        // alone, with nothing for group or others.
        EXPECT_EQ(perms & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
}

TEST_F(FrameTest, AppSecretOverridesTheFile) {
    auto from_file = auth::session_token();
    env().set("APP_SECRET", "hosted-secret");
    reload();
    EXPECT_NE(auth::session_token(), from_file);
    // HMAC-SHA256 of "session-v1" under "hosted-secret", computed with the openssl tool.
    EXPECT_EQ(auth::session_token(), "d0a8541f8a666b433c7c97c5873a468541410d79354a59ef3592d2b7e9f98991");
}

}  // namespace
}  // namespace tw::app

namespace tw::app {
namespace {

// A second setup for headers and cross-origin rules: one path with a GET and a POST that echoes
// its JSON object, so the two methods can be compared on the same address.
class FrameHeadersTest : public test::SandboxedTest {
protected:
    void SetUp() override {
        SandboxedTest::SetUp();
        http::Router r;
        r.get("/api/thing", [](const http::Req&) { return http::ok(Json::object()); });
        r.post("/api/thing", [](const http::Req& req) {
            auto body = http::body::object(req);
            if (!body) return std::move(body.error());
            return http::ok(*body);
        });
        frame = std::make_unique<Frame>(r, test::source_dir() / "site");
    }

    http::Res send(std::string method, std::string path, std::vector<std::pair<std::string, std::string>> headers = {},
                   std::string body = "{}") {
        return dispatch(*frame, std::move(method), std::move(path), std::move(body), std::move(headers));
    }

    // An absent header comes back as empty text, which fails the comparisons with a fixed value
    // below.
    static std::string header(const http::Res& res, std::string_view name) {
        for (const auto& [k, v] : res.headers)
            if (k == name) return v;
        return {};
    }

    std::unique_ptr<Frame> frame;
};

TEST_F(FrameHeadersTest, EveryAnswerRefusesSniffingFramingAndReferrers) {
    // The answers come from different stages, so a header added at one of them would be missing
    // from the rest. The page must stay at index 1, where the policy check looks for it.
    const http::Res answers[] = {
        send("GET", "/api/thing"),                                      // a route
        send("GET", "/"),                                               // a page
        send("GET", "/api/thing", {{"Host", "evil.example"}}),          // the host check
        send("GET", "/api/thing", {{"Sec-Fetch-Site", "cross-site"}}),  // the gate
        send("GET", "/missing.css"),                                    // not found
    };
    for (const auto& res : answers) {
        SCOPED_TRACE(res.status);
        EXPECT_EQ(header(res, "X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(header(res, "X-Frame-Options"), "DENY");
        EXPECT_EQ(header(res, "Referrer-Policy"), "no-referrer");
    }
    EXPECT_EQ(header(answers[1], "Content-Security-Policy"), "default-src 'self'; frame-ancestors 'none'");
}

TEST_F(FrameHeadersTest, OtherOriginsCannotChangeStateEvenWithTheGateOn) {
    env().set("APP_PASSWORD", "pw");
    reload();
    // The token is taken after reload, so that it belongs to the settings the requests run under.
    const std::string cookie = "session=" + auth::session_token();
    struct Case {
        const char* name;
        const char* method;
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
    };
    // The port is part of the origin: 9999 is foreign to the Host at 8000, so the POST is refused
    // despite a valid cookie, while a GET from there passes. With neither Origin nor
    // Sec-Fetch-Site, as from a command line, the cookie decides. A matching origin does not
    // replace a session.
    const Case cases[] = {
        // Another port of this machine is "same-site" to the browser, which sends the Lax cookie.
        {"POST from another port", "POST", {{"Cookie", cookie}, {"Origin", "http://127.0.0.1:9999"}}, 401},
        {"POST marked same-site", "POST", {{"Cookie", cookie}, {"Sec-Fetch-Site", "same-site"}}, 401},
        {"POST cross-site", "POST", {{"Cookie", cookie}, {"Sec-Fetch-Site", "cross-site"}}, 401},
        {"POST from our own page", "POST", {{"Cookie", cookie}, {"Origin", "http://127.0.0.1:8000"}}, 200},
        {"POST from a command line", "POST", {{"Cookie", cookie}}, 200},
        {"POST without a session", "POST", {{"Origin", "http://127.0.0.1:8000"}}, 401},
        {"GET from another port", "GET", {{"Cookie", cookie}, {"Origin", "http://127.0.0.1:9999"}}, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy, since the cases are const. The JSON type keeps the body check out of the way, so
        // the status reflects the origin and session rules.
        auto headers = c.headers;
        headers.emplace_back("Content-Type", "application/json");
        EXPECT_EQ(send(c.method, "/api/thing", headers).status, c.status);
    }
    // The text/plain body a foreign form can send without asking first is not read as JSON.
    auto plain = send("POST", "/api/thing", {{"Cookie", cookie}, {"Content-Type", "text/plain"}}, R"({"a":1})");
    // The valid cookie and missing origin let this through the gate, so the 415 comes from reading
    // the body.
    EXPECT_EQ(plain.status, 415);
}

TEST_F(FrameHeadersTest, UnsavableSessionSecretStillSignsForTheProcess) {
    // The database folder sits under a plain file, so nothing can be created there.
    std::ofstream(dir() / "blocker") << "x";
    env().set("DB_PATH", (dir() / "blocker" / "data" / "app.db").string());
    reload();
    log::Capture capture;
    auto first = auth::session_token();
    // With nothing on disk, an equal second token shows that the secret is held in memory; making
    // a new one per call would invalidate sessions at once.
    EXPECT_EQ(auth::session_token(), first);
    EXPECT_EQ(first.size(), 64u);
    EXPECT_TRUE(capture.contains("session secret could not be saved"));
}

}  // namespace
}  // namespace tw::app
