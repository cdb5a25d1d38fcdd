// The gate and sign-in over real HTTP.
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/config.hpp"
#include "core/release.hpp"
#include "support/http_client.hpp"

// Its own namespace: these tests read answers as plain JSON, which other files in the same
// unity batch name differently.
namespace tw::gate_test {
namespace {

using nlohmann::json;

// Adds no setting of its own, unlike GateOnTest, which sets APP_PASSWORD. The config test below
// sees this state as gate false.
class GateOffTest : public test::ServerTest {};

TEST_F(GateOffTest, CrossSiteApiRequestsAreRefused) {
    // Each entry is sent as a separate request, so one foreign header is enough for the 401, even
    // with no password in force.
    const httplib::Headers cases_refused[] = {
        {{"Origin", "https://evil.example"}},
        {{"Sec-Fetch-Site", "cross-site"}},
        {{"Origin", "http://127.0.0.1:1"}},  // another port is another origin
    };
    for (const auto& headers : cases_refused) {
        auto res = http().Post("/api/config", headers, "{}", "application/json");
        // An httplib result is empty when no response came back, so this has to stop the test
        // before the result is dereferenced.
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 401);
        // Compares the whole object, so an extra key in the refusal fails the test too.
        EXPECT_EQ(json::parse(res->body), (json{{"authed", false}, {"reason", "Sign in first."}}));
        EXPECT_FALSE(res->has_header("Cache-Control"));
    }
    const std::string own = server().url();
    // The empty entry stands for a client that sends neither header, which must still be served.
    // An Origin with a trailing slash counts as the server's own.
    const httplib::Headers cases_served[] = {
        {},
        {{"Origin", own}},
        {{"Origin", own + "/"}},
        {{"Sec-Fetch-Site", "same-origin"}},
        {{"Sec-Fetch-Site", "none"}},
    };
    for (const auto& headers : cases_served) {
        auto res = http().Get("/api/config", headers);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->get_header_value("Cache-Control"), "no-cache");
    }
}

TEST_F(GateOffTest, SignInIsMeaninglessWithoutAPassword) {
    auto get = http().Get("/login");
    ASSERT_TRUE(get);
    EXPECT_EQ(get->status, 303);
    EXPECT_EQ(get->get_header_value("Location"), "/");
    auto post = http().Post("/login", "password=anything", "application/x-www-form-urlencoded");
    ASSERT_TRUE(post);
    // A failed sign-in is an ordinary page with status 200 and the error note in it, not a 401.
    // With no password set, even an arbitrary one ends here.
    EXPECT_EQ(post->status, 200);
    EXPECT_NE(post->body.find("<p class=\"soon-note login__error\">Wrong password.</p>"), std::string::npos);
}

TEST_F(GateOffTest, ConfigIsPublicAndHoldsNoSecrets) {
    // Changes the configuration inside the test process; the running server must show the new
    // address on the next request, without a restart.
    config::connect_canvas("https://school.instructure.com", "canvas-secret-token");
    auto res = http().Get("/api/config");
    ASSERT_TRUE(res);
    auto body = json::parse(res->body);
    EXPECT_EQ(body["canvas_base_url"], "https://school.instructure.com");
    EXPECT_EQ(body["gate"], false);
    EXPECT_EQ(body["server_url"], "");
    EXPECT_EQ(body["version"], std::string(release::VERSION));
    EXPECT_EQ(body["contact"], std::string(release::CONTACT_EMAIL));
    // Searches the raw text rather than one key, so the token is caught wherever it turns up in
    // the answer.
    EXPECT_EQ(res->body.find("canvas-secret-token"), std::string::npos);
}

class GateOnTest : public test::ServerTest {
protected:
    // The space is deliberate: a form body carries it as "+", so "correct+horse" signs in only if
    // the server decodes the form before comparing.
    void configure(test::ScopedEnv& env) override { env.set("APP_PASSWORD", "correct horse"); }

    // Returns the bare "session=..." pair, ready to send as a Cookie header. The checks are EXPECT
    // because gtest's ASSERT macros return without a value and so don't compile in a function that
    // returns a string.
    std::string sign_in() {
        auto res = http().Post("/login", "password=correct+horse", "application/x-www-form-urlencoded");
        EXPECT_TRUE(res);
        EXPECT_EQ(res->status, 303);
        auto cookie = res->get_header_value("Set-Cookie");
        // Keeps what stands before the first semicolon: "session=abc; Path=/" becomes
        // "session=abc". The attributes are meant for the browser and are not sent back.
        return cookie.substr(0, cookie.find(';'));
    }
};

TEST_F(GateOnTest, UnsignedRequestsAreTurnedAway) {
    // Without a cookie an API path gets a 401 with a JSON reason, while a page is redirected to
    // the sign-in form.
    auto api = http().Get("/api/courses");
    ASSERT_TRUE(api);
    EXPECT_EQ(api->status, 401);
    EXPECT_EQ(json::parse(api->body)["reason"], "Sign in first.");

    auto page = http().Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 303);
    EXPECT_EQ(page->get_header_value("Location"), "/login");
    EXPECT_FALSE(page->has_header("Cache-Control"));

    auto logout = http().Post("/logout");
    ASSERT_TRUE(logout);
    EXPECT_EQ(logout->status, 303);
    EXPECT_EQ(logout->get_header_value("Location"), "/login");

    auto css = http().Get("/static/css/main.css");
    ASSERT_TRUE(css);
    EXPECT_EQ(css->status, 200);

    auto login = http().Get("/login");
    ASSERT_TRUE(login);
    EXPECT_EQ(login->status, 200);
    EXPECT_NE(login->body.find("<title>Sign in — Tallyworth</title>"), std::string::npos);
    // The marker is still in the page while there is no error to show; after a wrong password it
    // is gone and the note is there instead.
    EXPECT_NE(login->body.find("<!--ERR-->"), std::string::npos);
    EXPECT_NE(login->body.find("name=\"password\""), std::string::npos);
}

TEST_F(GateOnTest, WrongPasswordShowsTheNoteAgain) {
    // Covers a wrong value, an empty value and a body with no password field at all; the three
    // must end the same way.
    for (const char* body : {"password=nope", "password=", ""}) {
        SCOPED_TRACE(body);
        auto res = http().Post("/login", body, "application/x-www-form-urlencoded");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_NE(res->body.find("Wrong password."), std::string::npos);
        EXPECT_EQ(res->body.find("<!--ERR-->"), std::string::npos);
        EXPECT_FALSE(res->has_header("Set-Cookie"));
    }
}

TEST_F(GateOnTest, SignInSetsTheSessionCookie) {
    auto res = http().Post("/login", "password=correct+horse", "application/x-www-form-urlencoded");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 303);
    EXPECT_EQ(res->get_header_value("Location"), "/");
    auto cookie = res->get_header_value("Set-Cookie");
    EXPECT_EQ(cookie.find("session="), 0u);
    // "session=" is 8 characters long, so the value starts at index 8. With the first semicolon at
    // 72, the length is 72 - 8 = 64.
    EXPECT_EQ(cookie.substr(8, cookie.find(';') - 8).size(), 64u);
    // 2592000 seconds is 30 * 24 * 60 * 60, so the session cookie lasts 30 days.
    for (const char* attr : {"Max-Age=2592000", "Path=/", "HttpOnly", "SameSite=Lax"})
        EXPECT_NE(cookie.find(attr), std::string::npos) << attr;
    EXPECT_EQ(cookie.find("Secure"), std::string::npos);  // plain http

    httplib::Headers with_cookie{{"Cookie", cookie.substr(0, cookie.find(';'))}};
    auto config = http().Get("/api/config", with_cookie);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->status, 200);
    EXPECT_EQ(json::parse(config->body)["gate"], true);
    auto login = http().Get("/login", with_cookie);
    ASSERT_TRUE(login);
    EXPECT_EQ(login->status, 303);
    EXPECT_EQ(login->get_header_value("Location"), "/");

    auto out = http().Post("/logout", with_cookie, "", "text/plain");
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status, 303);
    // Max-Age=0 tells the browser to drop the cookie at once.
    EXPECT_NE(out->get_header_value("Set-Cookie").find("Max-Age=0"), std::string::npos);
}

TEST_F(GateOnTest, CookieSurvivesRestartAndDiesWithTheSecret) {
    httplib::Headers with_cookie{{"Cookie", sign_in()}};
    // The old cookie must still be accepted afterwards, so a session can't depend on anything held
    // only in the server's memory.
    restart();
    auto after_restart = http().Get("/api/config", with_cookie);
    ASSERT_TRUE(after_restart);
    EXPECT_EQ(after_restart->status, 200);

    // Removed while the server is running: the very next request must be refused, so a secret
    // cached since startup would fail here.
    std::filesystem::remove(dir() / "data" / ".session_secret");
    auto after_delete = http().Get("/api/config", with_cookie);
    ASSERT_TRUE(after_delete);
    EXPECT_EQ(after_delete->status, 401);
}

TEST_F(GateOnTest, SignedInPageOnAnotherPortCannotChangeState) {
    // A page served from another port of this machine is same-site to the browser: the Lax
    // session cookie goes along with its POST.
    httplib::Headers foreign{{"Cookie", sign_in()}, {"Origin", "http://127.0.0.1:1"}};
    auto post = http().Post("/api/marks", foreign, R"({"assignment_id": 3, "complete": true})", "application/json");
    ASSERT_TRUE(post);
    // The cookie is valid, so the foreign Origin alone causes this refusal.
    EXPECT_EQ(post->status, 401);
    // The classic form trick: a text/plain body that happens to be JSON.
    httplib::Headers own{{"Cookie", foreign.find("Cookie")->second}};
    // Same cookie and no Origin, so the request passes the gate and is turned down for its content
    // type: 415 rather than 401.
    auto plain = http().Post("/api/marks", own, R"({"assignment_id": 3, "complete": true})", "text/plain");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->status, 415);
    // The control case: the same cookie and body succeed as application/json, which shows that
    // neither of them caused the refusals above.
    auto ok = http().Post("/api/marks", own, R"({"assignment_id": 3, "complete": true})", "application/json");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
}

TEST_F(GateOnTest, ForgedCookieIsRefused) {
    // Has the name and the 64-character length of a real session cookie, so a check of its shape
    // alone would let it through.
    httplib::Headers forged{{"Cookie", "session=" + std::string(64, 'a')}};
    auto res = http().Get("/api/config", forged);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
}

}  // namespace
}  // namespace tw::gate_test
