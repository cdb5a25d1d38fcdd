// The connect screen, settings, preferences, class name and instructor pick, and the course
// list, through the real server with a fake Canvas on loopback.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "canvas/courses.hpp"
#include "core/config.hpp"
#include "core/log.hpp"
#include "fakes/fake_canvas.hpp"
#include "records/overrides.hpp"
#include "shell/settings_routes.hpp"
#include "support/http_client.hpp"
#include "support/http_json.hpp"

// Its own namespace: these tests read answers as plain JSON, which other files in the same
// unity batch name differently.
namespace tw::settings_routes_test {
namespace {

using nlohmann::json;
using test::FakeCanvas;

class Routes : public test::ServerTest {
protected:
    using Answer = test::JsonAnswer<json>;
    Answer get(const std::string& path) { return test::call_json<json>(http(), "GET", path); }
    // Takes the body as raw text, so tests can send what is not JSON; put() goes through it with a
    // dumped value.
    Answer put_text(const std::string& path, const std::string& body) {
        return test::call_json<json>(http(), "PUT", path, body);
    }
    Answer put(const std::string& path, const json& body) { return put_text(path, body.dump()); }
    std::int64_t uid() const { return config::settings().user_id; }
};

TEST_F(Routes, ConnectWithABrokenStoreKeepsThePreviousPairAndSaysWhy) {
    FakeCanvas canvas;
    // The old pair is set straight through config while the database is still readable; only then
    // is the database replaced with garbage.
    config::connect_canvas("https://old.instructure.com", "old-token");
    test::replace_database_with_garbage();
    log::Capture logs;
    // The settings store cannot be read: the connection state degrades to no name, not a 500.
    auto state = get("/api/connection");
    ASSERT_EQ(state.status, 200);
    EXPECT_EQ(state.body["name"], nullptr);
    EXPECT_EQ(state.body["base_url"], "https://old.instructure.com");

    // The token checks out, but the name cannot be stored: nothing changes, and the reason says so.
    auto saved = put("/api/connection", json{{"base_url", canvas.base_url()}, {"token", canvas.token()}});
    // A refused save is still a 200: the outcome is in `saved` and `reason`, not in the status.
    ASSERT_EQ(saved.status, 200);
    EXPECT_EQ(saved.body["saved"], false);
    EXPECT_EQ(saved.body["reason"], std::string(app::REASON_NOT_SAVED));
    EXPECT_EQ(saved.body["base_url"], "https://old.instructure.com");
    // The pair in use must be untouched as well, or the server would talk to the new address while
    // reporting the old one.
    EXPECT_EQ(config::canvas_pair().token, "old-token");
    EXPECT_TRUE(logs.contains("error settings: connection not saved:")) << testing::PrintToString(logs.lines());
}

TEST_F(Routes, ConnectValidatesThenStoresAndSwitchesToLive) {
    FakeCanvas canvas;
    auto before = get("/api/connection");
    // With nothing configured the name is null but the address is an empty string, and data comes
    // from the fixtures.
    EXPECT_EQ(before.body, json({{"configured", false}, {"base_url", ""}, {"name", nullptr}, {"source", "fixtures"}}));

    // A deep link with a query, and a token with blanks around it.
    auto saved = put("/api/connection", json{{"base_url", " " + canvas.base_url() + "/courses/41021?module_item_id=5 "},
                                             {"token", "  " + canvas.token() + "\n"}});
    ASSERT_EQ(saved.status, 200);
    // The address is cut down to its base: the blanks, the /courses/41021 path and the query are
    // gone. The name was not in the request; it comes from the account the token belongs to.
    EXPECT_EQ(saved.body, json({{"configured", true},
                                {"base_url", canvas.base_url()},
                                {"name", "Alex Rivera"},
                                {"source", "live"},
                                {"saved", true}}));
    // Both the leading blanks and the trailing newline are stripped before the token is kept.
    EXPECT_EQ(config::canvas_pair().token, canvas.token());

    // The running server reads Canvas with the new pair at once.
    auto courses = get("/api/courses");
    EXPECT_EQ(courses.body["source"], "live");
    EXPECT_EQ(courses.body["connected"], true);
    EXPECT_EQ(courses.body["courses"].size(), 5u);
    EXPECT_EQ(courses.body["courses"][0]["html_url"], canvas.base_url() + "/courses/41021");
    // One list request was made, by the GET above, and it carried the trimmed token.
    auto sent = canvas.requests_to("/api/v1/courses");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].authorization, "Bearer " + canvas.token());
}

TEST_F(Routes, ARefusedConnectStoresNothing) {
    FakeCanvas canvas;
    // A good connection is made first, so that every refusal below has something it could damage.
    ASSERT_EQ(put("/api/connection", json{{"base_url", canvas.base_url()}, {"token", canvas.token()}}).body["saved"],
              true);
    const json connected = get("/api/connection").body;

    struct Case {
        const char* name;
        json body;
        std::string reason;
    };
    const Case cases[] = {
        {"rejected token",
         {{"base_url", canvas.base_url()}, {"token", "revoked"}},
         "Canvas rejected the token (HTTP 401) — Invalid access token."},
        {"no token", {{"base_url", canvas.base_url()}, {"token", "   "}}, std::string(app::REASON_TOKEN)},
        {"no host", {{"base_url", "https://"}, {"token", "x"}}, std::string(app::REASON_ADDRESS)},
        {"not a web address",
         {{"base_url", "ftp://files.school.edu"}, {"token", "x"}},
         std::string(app::REASON_ADDRESS)},
        {"address only blanks, token given", {{"base_url", " "}, {"token", "x"}}, std::string(app::REASON_ADDRESS)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = put("/api/connection", c.body);
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body["saved"], false);
        EXPECT_EQ(answer.body["reason"], c.reason);
        // The whole state is compared with the snapshot, so a partly applied change would show in
        // any field.
        EXPECT_EQ(get("/api/connection").body, connected);
        EXPECT_EQ(config::canvas_pair().token, canvas.token());
    }
    // One call is from the good connect at the start and one from the "rejected token" case.
    EXPECT_EQ(canvas.requests_to("/api/v1/users/self").size(), 2u);  // the others never reached Canvas
}

TEST_F(Routes, BlankConnectDisconnects) {
    FakeCanvas canvas;
    ASSERT_EQ(put("/api/connection", json{{"base_url", canvas.base_url()}, {"token", canvas.token()}}).body["saved"],
              true);
    // Shows that the name was stored, so its absence after the disconnect means something.
    ASSERT_EQ(overrides::get_setting(uid(), "canvas_user"), "Alex Rivera");

    // A null token counts as blank, just as the address made of spaces does.
    auto answer = put("/api/connection", json{{"base_url", "  "}, {"token", nullptr}});
    EXPECT_EQ(
        answer.body,
        json({{"configured", false}, {"base_url", ""}, {"name", nullptr}, {"source", "fixtures"}, {"saved", true}}));
    EXPECT_EQ(overrides::get_setting(uid(), "canvas_user"), std::nullopt);
    EXPECT_FALSE(config::canvas_pair().token.has_value());
    // Missing fields count as blank too, and disconnecting when nothing is connected still reports
    // success.
    EXPECT_EQ(put_text("/api/connection", "{}").body["saved"], true);
}

TEST_F(Routes, CourseList) {
    auto fixtures = get("/api/courses");
    ASSERT_EQ(fixtures.status, 200);
    EXPECT_EQ(fixtures.body["source"], "fixtures");
    ASSERT_EQ(fixtures.body["courses"].size(), 5u);
    // nlohmann::json sorts keys; the server's order is checked on the raw text.
    auto raw = http().Get("/api/courses");
    ASSERT_TRUE(raw);
    const std::string order[] = {"\"id\"",         "\"user_id\"",  "\"title\"",    "\"code\"",  "\"term\"",
                                 "\"instructor\"", "\"teachers\"", "\"html_url\"", "\"grade\"", "\"canvas_title\""};
    std::size_t at = 0;
    for (const auto& key : order) {
        // Each search starts at the previous hit, so a key has to appear at or after the one
        // before it. The opening quote keeps "title" from matching inside "canvas_title".
        auto found = raw->body.find(key, at);
        ASSERT_NE(found, std::string::npos) << key;
        at = found;
    }

    // An unknown source is refused, not replaced by a default.
    EXPECT_EQ(get("/api/courses?source=elsewhere").status, 422);

    log::Capture logs;
    // Asking for live data without a connection is an ordinary state: the list is empty,
    // `connected` is false and nothing is logged.
    auto live = get("/api/courses?source=live");
    EXPECT_EQ(live.body, json({{"connected", false}, {"source", "live"}, {"courses", json::array()}}));
    EXPECT_TRUE(logs.lines().empty()) << testing::PrintToString(logs.lines());
}

TEST_F(Routes, InstructorPickMustBeOnTheRoster) {
    const std::string path = "/api/classes/41023/instructor-setting";
    // With no pick stored, the current instructor is the first name on the roster.
    EXPECT_EQ(get(path).body, json({{"connected", true},
                                    {"source", "fixtures"},
                                    {"teachers", {"Priya Raman", "Thomas Becker"}},
                                    {"current", "Priya Raman"},
                                    {"overridden", false}}));

    const json refused = {{"detail", "that name is not on this class's teacher roster"}};
    // The comparison is exact, so a name that differs only in case is refused.
    auto case_only = put(path, json{{"name", "thomas becker"}});
    EXPECT_EQ(case_only.status, 422);
    EXPECT_EQ(case_only.body, refused);
    // A class that does not exist has an empty roster, so every name is refused with the same
    // status.
    auto unknown_class = put("/api/classes/999/instructor-setting", json{{"name", "Thomas Becker"}});
    EXPECT_EQ(unknown_class.status, 422);
    // The refused pick left nothing behind in the store.
    EXPECT_EQ(overrides::get_setting(uid(), "instructor:41023"), std::nullopt);

    // Blanks around the name are removed before it is looked up on the roster.
    auto picked = put(path, json{{"name", "  Thomas Becker "}});
    EXPECT_EQ(picked.status, 200);
    EXPECT_EQ(picked.body["current"], "Thomas Becker");
    EXPECT_EQ(picked.body["overridden"], true);

    // A blank name removes the pick, and the answer falls back to the default seen at the start.
    auto cleared = put(path, json{{"name", "  "}});
    EXPECT_EQ(cleared.body["current"], "Priya Raman");
    EXPECT_EQ(cleared.body["overridden"], false);

    EXPECT_EQ(put(path + "?source=bogus", json{{"name", "x"}}).status, 422);
    // An id that is not a number is refused, while an unknown number such as 999 gets an empty
    // roster and a null name.
    EXPECT_EQ(get("/api/classes/abc/instructor-setting").status, 422);
    auto missing = get("/api/classes/999/instructor-setting").body;
    EXPECT_EQ(missing["teachers"], json::array());
    EXPECT_EQ(missing["current"], nullptr);
}

TEST_F(Routes, ClassName) {
    // Without an override both titles are the same text.
    auto plain = get("/api/classes/41021/name").body;
    EXPECT_EQ(plain, json({{"connected", true},
                           {"source", "fixtures"},
                           {"title", "BIO 201: Cell Biology"},
                           {"canvas_title", "BIO 201: Cell Biology"},
                           {"overridden", false}}));
    (void)overrides::set_name_override(uid(), 41021, "Cell Bio");
    auto named = get("/api/classes/41021/name").body;
    EXPECT_EQ(named["title"], "Cell Bio");
    // The override replaces `title` alone, so the original name can still be shown next to it.
    EXPECT_EQ(named["canvas_title"], "BIO 201: Cell Biology");
    EXPECT_EQ(named["overridden"], true);

    // An unknown class gives null titles, not an error status or an empty string.
    auto unknown = get("/api/classes/999/name").body;
    EXPECT_EQ(unknown["title"], nullptr);
    EXPECT_EQ(unknown["canvas_title"], nullptr);
    EXPECT_EQ(unknown["overridden"], false);
}

TEST_F(Routes, SettingsAndPrefs) {
    EXPECT_EQ(get("/api/settings").body, json({{"school", ""}, {"detected", ""}}));
    EXPECT_EQ(put("/api/settings", json{{"school", "  Northbrook University "}}).body["school"],
              "Northbrook University");
    (void)overrides::set_setting(uid(), "school_auto", R"({"label":"northbrook","name":"Northbrook University"})");
    // Blanks clear the typed school, and the detected one is then reported from the `name` of the
    // stored record, not its `label`.
    auto cleared = put("/api/settings", json{{"school", "   "}}).body;
    EXPECT_EQ(cleared, json({{"school", ""}, {"detected", "Northbrook University"}}));
    // Clearing removes the row; an empty string is not kept in its place.
    EXPECT_EQ(overrides::get_setting(uid(), "school"), std::nullopt);

    EXPECT_EQ(get("/api/prefs").body, json::object());
    // A string, a number and an array must all come back unchanged, since the server stores
    // preferences without knowing their keys.
    const json prefs = {{"theme", "dark"}, {"density", 2}, {"pinned", {41021}}};
    EXPECT_EQ(put("/api/prefs", prefs).body, prefs);
    EXPECT_EQ(get("/api/prefs").body, prefs);
    // An empty object deletes the stored row, so reading it back gives the same answer as never
    // having saved.
    EXPECT_EQ(put("/api/prefs", json::object()).body, json::object());
    EXPECT_EQ(overrides::get_setting(uid(), "prefs"), std::nullopt);
    // Valid JSON that is not an object is refused just like text that does not parse.
    EXPECT_EQ(put_text("/api/prefs", "[1,2]").status, 422);
    EXPECT_EQ(put_text("/api/prefs", "not json").status, 422);

    (void)overrides::set_setting(uid(), "prefs", "{broken");
    // Stored text that no longer parses reads as no preferences, so one damaged row does not break
    // the page.
    EXPECT_EQ(get("/api/prefs").body, json::object());
}

}  // namespace
}  // namespace tw::settings_routes_test
