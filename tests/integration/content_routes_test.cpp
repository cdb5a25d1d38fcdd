// The class page's syllabus and outline routes on the real server, with the fake Canvas behind.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/config.hpp"
#include "core/fetch.hpp"
#include "fakes/fake_canvas.hpp"
#include "records/overrides.hpp"
#include "support/http_client.hpp"
#include "support/http_json.hpp"
#include "support/testkit.hpp"

namespace tw {
namespace {

using json = nlohmann::ordered_json;  // answers are compared with their key order
using test::FakeCanvas;

// Tests run against the server that ServerTest starts, while each one creates its own FakeCanvas
// and connects to it before the first request. The link guard set here is a process-wide default,
// so the fixture changes it for one test at a time and puts it back afterwards.
class ContentRoutes : public test::ServerTest {
protected:
    // The fake Canvas serves downloads from loopback, which stands in for the school's public host.
    void SetUp() override {
        ServerTest::SetUp();
        fetch::set_default_guard({{}, [](const fetch::Address& a) { return a.to_string() == "127.0.0.1"; }});
    }
    void TearDown() override {
        // Restored before the base class tears down, in reverse order of SetUp, so the loopback
        // allowance does not carry over into later tests of the same process.
        fetch::set_default_guard({});
        ServerTest::TearDown();
    }
    // The calls that expect 422 drop the body, so the status passed here is all that they check.
    json get(const std::string& path, int expected_status = 200) {
        return test::get_json(http(), path, expected_status);
    }
    // No status can be given here, so tests read the outcome from the body: a link that could not
    // be fetched still comes back as JSON, with saved set to false.
    json put(const std::string& path, const json& body) { return test::send_json(http(), "PUT", path, body.dump()); }
    // Relies on the ordered json alias: items() then walks the keys as the server wrote them,
    // whereas plain nlohmann::json would sort them and hide a changed order.
    static std::vector<std::string> keys(const json& object) {
        std::vector<std::string> out;
        for (const auto& [k, v] : object.items()) out.push_back(k);
        return out;
    }
    // The overrides calls need the user the server acts for, so that the tests read and write the
    // same rows as the routes.
    static std::int64_t uid() { return config::settings().user_id; }
};

TEST_F(ContentRoutes, SyllabusFoundAndNotFound) {
    FakeCanvas canvas;
    config::connect_canvas(canvas.base_url(), canvas.token());

    auto found = get("/api/classes/41021/syllabus?source=fixtures");
    EXPECT_EQ(keys(found),
              (std::vector<std::string>{"found", "text", "record_source", "canvas_url", "updated_at", "display_text"}));
    EXPECT_EQ(found["found"], true);
    EXPECT_EQ(found["record_source"], "canvas");
    // The demo account's own site, whatever connection is set up.
    EXPECT_EQ(found["canvas_url"], "https://northbrook.instructure.com/courses/41021/assignments/syllabus");
    EXPECT_TRUE(found["display_text"].get<std::string>().starts_with("BIO 201: Cell Biology"));
    EXPECT_TRUE(found["updated_at"].is_string());  // opening the tab stored the mirror
    EXPECT_TRUE(found["text"].get<std::string>().starts_with("BIO 201: Cell Biology"));

    // Canvas has nothing and nothing is stored: the page offers the link instead.
    canvas.serve("/api/v1/courses/41024", json{{"id", 41024}, {"syllabus_body", nullptr}});
    // The course has a null syllabus_body, so the front page must be missing too before the route
    // reports that nothing was found.
    canvas.fail("/api/v1/courses/41024/front_page", 404);
    // Comparing the whole object also proves that the empty fields are sent as null rather than
    // left out. The link is built on the connection's address here, since the source is live.
    EXPECT_EQ(get("/api/classes/41024/syllabus?source=live"),
              json({{"found", false},
                    {"text", nullptr},
                    {"record_source", nullptr},
                    {"canvas_url", canvas.base_url() + "/courses/41024/external_tools/2291"},
                    {"updated_at", nullptr},
                    {"display_text", nullptr}}));

    (void)get("/api/classes/41021/syllabus?source=elsewhere", 422);
    (void)get("/api/classes/bio/syllabus", 422);
}

TEST_F(ContentRoutes, PutPastedTextThenBlankHandsBackToCanvas) {
    FakeCanvas canvas;
    config::connect_canvas(canvas.base_url(), canvas.token());

    auto saved = put("/api/classes/41023/syllabus?source=fixtures", json{{"text", "  Exams are open-book.  "}});
    EXPECT_EQ(keys(saved), (std::vector<std::string>{"found", "text", "record_source", "canvas_url", "updated_at",
                                                     "display_text", "saved"}));
    EXPECT_EQ(saved["saved"], true);
    EXPECT_EQ(saved["record_source"], "pasted");
    EXPECT_EQ(saved["text"], "  Exams are open-book.  ");  // the student's text is kept as typed
    // A second request shows that the paste was stored, not merely echoed in the answer to the
    // PUT.
    EXPECT_EQ(get("/api/classes/41023/syllabus?source=fixtures")["record_source"], "pasted");

    // Text made only of whitespace counts as blank. It removes the paste and the same answer
    // already carries the Canvas text again.
    auto cleared = put("/api/classes/41023/syllabus?source=fixtures", json{{"text", " \n "}});
    EXPECT_EQ(cleared["saved"], true);
    EXPECT_EQ(cleared["record_source"], "canvas");
    EXPECT_TRUE(cleared["text"].get<std::string>().starts_with("MATH 221"));
    // Clearing leaves a stored record whose source is canvas, so the lookup still yields a value
    // to dereference.
    EXPECT_EQ(overrides::get_syllabus(uid(), 41023)->source, "canvas");

    // Neither text nor url: the default null text clears as well.
    (void)put("/api/classes/41023/syllabus?source=fixtures", json{{"text", "x"}});
    // The paste of "x" just before gives this empty body something to clear; without it the record
    // would already say canvas and the check would prove nothing.
    EXPECT_EQ(put("/api/classes/41023/syllabus?source=fixtures", json::object())["record_source"], "canvas");
}

TEST_F(ContentRoutes, PutUrlThatFailsChangesNothing) {
    FakeCanvas canvas;
    config::connect_canvas(canvas.base_url(), canvas.token());
    canvas.fail("/shared/syllabus", 403);
    (void)overrides::set_syllabus(uid(), 41021, "My copy.");
    const std::string url = canvas.base_url() + "/shared/syllabus";

    // When both fields are sent the url wins, and the text is not used even as a fallback when the
    // fetch fails. The spaces around the link are trimmed, as the 403 from the fake shows that the
    // request got there.
    auto answer =
        put("/api/classes/41021/syllabus?source=fixtures", json{{"text", "ignored"}, {"url", "  " + url + " "}});
    // A failed save has the seven keys of a successful one plus reason at the end, and the other
    // fields still describe the syllabus that was stored before.
    EXPECT_EQ(keys(answer), (std::vector<std::string>{"found", "text", "record_source", "canvas_url", "updated_at",
                                                      "display_text", "saved", "reason"}));
    EXPECT_EQ(answer["saved"], false);
    EXPECT_EQ(answer["reason"], "That link answered HTTP 403 — is it shared publicly?");
    EXPECT_EQ(answer["text"], "My copy.");
    EXPECT_EQ(answer["record_source"], "pasted");

    // Without an http prefix the value is turned down for its form, so the reason names no HTTP
    // status.
    auto bad = put("/api/classes/41021/syllabus?source=fixtures", json{{"url", "syllabus.pdf"}});
    EXPECT_EQ(bad["reason"], "That doesn't look like a link — it should start with http.");
    EXPECT_EQ(overrides::get_syllabus(uid(), 41021)->text, "My copy.");
}

// Fetches a public file link from the fake on 127.0.0.1 through the link fetch.
TEST_F(ContentRoutes, PutUrlStoresTheFetchedText) {
    FakeCanvas canvas;
    config::connect_canvas(canvas.base_url(), canvas.token());
    canvas.serve_download(5510001, "<html><body><h1>BIO 201</h1><p>Labs are weekly.</p></body></html>",
                          "text/html; charset=utf-8");
    // The fixture's link names another host, so only its query from "verifier=" onwards is kept:
    // "?a=1&verifier=xyz" would give "verifier=xyz". If the fixture lost that parameter, substr
    // would throw out_of_range.
    const std::string listed = canvas.fixture("course_41021_files.json")[0]["url"];
    const std::string link =
        canvas.base_url() + FakeCanvas::download_path(5510001) + "?" + listed.substr(listed.find("verifier="));
    auto answer = put("/api/classes/41021/syllabus?source=fixtures", json{{"url", link}});
    EXPECT_EQ(answer["saved"], true);
    EXPECT_EQ(answer["record_source"], "url");
    // Tags are dropped, and the heading and the paragraph are joined by one space instead of
    // running together.
    EXPECT_EQ(answer["text"], "BIO 201 Labs are weekly.");
    auto stored = overrides::get_syllabus(uid(), 41021);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->source, "url");
}

TEST_F(ContentRoutes, Outline) {
    FakeCanvas canvas;
    config::connect_canvas(canvas.base_url(), canvas.token());
    const std::string modules_url = canvas.base_url() + "/courses/41022/modules";

    auto outline = get("/api/classes/41022/outline?source=fixtures");
    // The demo account's pages are on its own site; the live ones on the connection's.
    EXPECT_EQ(outline["modules_url"], "https://northbrook.instructure.com/courses/41022/modules");
    EXPECT_EQ(get("/api/classes/41022/outline?source=live")["modules_url"], modules_url);
    EXPECT_EQ(keys(outline), (std::vector<std::string>{"connected", "source", "units", "modules_url"}));
    EXPECT_EQ(outline["connected"], true);
    EXPECT_EQ(outline["source"], "fixtures");
    // Must stop the test on a mismatch, because the checks below index into the first unit.
    ASSERT_EQ(outline["units"].size(), 3u);
    EXPECT_EQ(keys(outline["units"][0]), (std::vector<std::string>{"title", "items", "entries"}));
    EXPECT_EQ(outline["units"][0]["title"], "Course Information");
    EXPECT_EQ(outline["units"][0]["items"].size(), 3u);
    // The live read goes through the fake Canvas and has to produce the same units as the fixtures
    // source.
    EXPECT_EQ(get("/api/classes/41022/outline?source=live")["units"], outline["units"]);

    // A hidden Modules tab: Canvas refuses the read.
    canvas.fail("/api/v1/courses/41022/modules", 403);
    // The refusal does not become an error status: get() still expects 200, and the page receives
    // connected false, an empty list and a usable modules link.
    EXPECT_EQ(get("/api/classes/41022/outline?source=live"),
              json({{"connected", false}, {"source", "live"}, {"units", json::array()}, {"modules_url", modules_url}}));
}

}  // namespace
}  // namespace tw
