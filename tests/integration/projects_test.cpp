// Start project and the rest of the project routes on the real server, over a fake Canvas serving
// small courses of this file's own and a fake YouTube: the snapshot in full, each grounding mode,
// failing parts, Canvas down, the file cap, parallel presses, uploads, threads, manual projects,
// another student, and a server killed in the middle of a snapshot.

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "canvas/grounding.hpp"
#include "core/config.hpp"
#include "core/fetch.hpp"
#include "core/text.hpp"
#include "fakes/fake_canvas.hpp"
#include "fakes/fake_youtube.hpp"
#include "projects/projects.hpp"
#include "records/db.hpp"
#include "shell/launcher.hpp"
#include "support/http_client.hpp"
#include "support/http_json.hpp"
#include "support/testkit.hpp"

// Its own namespace: the names below would meet other files' in the same unity batch.
namespace tw::projects_test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;  // answers are compared with their key order
using test::FakeCanvas;
using test::FakeTrack;
using test::FakeYouTube;

// Links in the course fixtures carry this host and come back unchanged in the answers. Addresses
// the server builds itself (the syllabus, the modules page, a file's page) begin with the fake
// Canvas's own base URL instead, so expectations use page_link() for the first kind and base() for
// the second.
const std::string SCHOOL = "https://school.test";
std::string page_link(int course, const std::string& rest) {
    return SCHOOL + "/courses/" + std::to_string(course) + "/" + rest;
}
// `more` is merged last, so it adds keys or replaces one set here. Each item has position 1 and a
// link under course 0 whatever its course: position cannot tell items apart, so the tests expect
// them in array order.
nlohmann::json item(int id, const char* type, const char* title, nlohmann::json more = nlohmann::json::object()) {
    nlohmann::json i = {{"id", id},
                        {"type", type},
                        {"title", title},
                        {"position", 1},
                        {"html_url", SCHOOL + "/courses/0/modules/items/" + std::to_string(id)}};
    i.update(more);
    return i;
}

// SYLLABUS_TEXT further down is this same text with its tags gone and single spaces between the
// blocks, so a change of wording here must be made there too.
constexpr const char* SYLLABUS_HTML =
    "<h2>BIO 110</h2><p>Labs are due a week after the session, by 11:59 pm. Late labs lose ten percent a day. "
    "Reports follow the lab report guide: question, method, data, discussion. Bring goggles to every session; "
    "no goggles, no lab.</p>";
// Eleven characters, the length of a YouTube video id, so the watch link on the week-3 page reads
// as a link to a video.
constexpr const char* OSMOSIS_VIDEO = "Vid0Osmosis";
// One id ties together the week-3 module item, the course's file listing and the text the fake
// serves for the download. A snapshot has to meet all three as the same file.
constexpr std::int64_t DATA_FILE = 9001;

// The courses, written as Canvas's raw JSON into a folder the fake Canvas serves.
//   77: pages that anchor assignments 501 (week 3), 502 (week 2) and quiz 8801 of assignment 503
//       (week 4); assignment 50 is linked by none of them ("/assignments/501" is not 50).
//   78: pages that link no assignment (broad); one page cannot be read.
//   79: twenty-five text files and nothing else.
void write_courses(const fs::path& dir) {
    // The stream is a temporary, closed and flushed at the end of the statement, so each file is
    // complete on disk before the next is written.
    auto put = [&](const std::string& name, const nlohmann::json& body) { std::ofstream(dir / name) << body.dump(2); };
    put("courses.json", nlohmann::json::array({{{"id", 77}, {"name", "Biology Lab"}, {"course_code", "BIO 110"}},
                                               {{"id", 78}, {"name", "Physiology"}, {"course_code", "BIO 120"}},
                                               {{"id", 79}, {"name", "Archive"}, {"course_code", "ARC 100"}}}));

    // Assignment 503 carries quiz_id 8801, its only tie to the week-4 page, which links the quiz
    // and not the assignment. Assignment 50 has an empty description, so its snapshot begins with
    // the syllabus and has no description source.
    put("course_77_assignments.json", nlohmann::json::array({{{"id", 501},
                                                              {"name", "Lab 3 report"},
                                                              {"description", "<p>Write up the osmosis lab.</p>"},
                                                              {"html_url", page_link(77, "assignments/501")}},
                                                             {{"id", 502},
                                                              {"name", "Lab 4 report"},
                                                              {"description", "<p>Enzymes and heat.</p>"},
                                                              {"html_url", page_link(77, "assignments/502")}},
                                                             {{"id", 503},
                                                              {"name", "Quiz 2"},
                                                              {"description", "<p>Ten questions.</p>"},
                                                              {"quiz_id", 8801},
                                                              {"html_url", page_link(77, "assignments/503")}},
                                                             {{"id", 50},
                                                              {"name", "Reading log"},
                                                              {"description", ""},
                                                              {"html_url", page_link(77, "assignments/50")}}}));
    // Only course 77 gets a syllabus and announcements. For 78 and 79 those files are not written,
    // and the tests expect neither a source nor an error for them: a part a course does not have
    // is not a failed part.
    put("course_77_syllabus.json", {{"syllabus_body", SYLLABUS_HTML}});
    // The sub-header "Lab" appears in the outline text but is not offered as a choice or taken as
    // a source. A quiz item's content_id is the quiz's own id, 8801, and not that of its
    // assignment, 503.
    put("course_77_modules.json",
        nlohmann::json::array(
            {{{"id", 11},
              {"name", "Week 1"},
              {"items", {item(111, "Page", "Week 1: Cells", {{"page_url", "week-1"}})}}},
             {{"id", 12},
              {"name", "Week 2"},
              {"items", {item(121, "Page", "Week 2: Enzymes", {{"page_url", "week-2"}})}}},
             {{"id", 13},
              {"name", "Week 3"},
              {"items",
               {item(131, "SubHeader", "Lab"), item(132, "Page", "Week 3: Osmosis", {{"page_url", "week-3"}}),
                item(133, "Assignment", "Lab 3 report", {{"content_id", 501}}),
                item(134, "File", "osmosis-data.txt", {{"content_id", DATA_FILE}})}}},
             {{"id", 14},
              {"name", "Week 4"},
              {"items",
               {item(141, "Page", "Week 4: Review", {{"page_url", "week-4"}}),
                item(142, "Quiz", "Quiz 2", {{"content_id", 8801}})}}}}));
    // Week 1 links nothing, weeks 2 and 3 link an assignment each and week 4 links a quiz. Week 3
    // also links the video, which makes it the page that shows how a link leads to a further
    // source.
    put("course_77_pages.json",
        nlohmann::json::array(
            {{{"url", "week-1"}, {"title", "Week 1: Cells"}, {"body", "<p>Read chapter 1.</p>"}},
             {{"url", "week-2"},
              {"title", "Week 2: Enzymes"},
              {"body", "<p>Lab 4 is <a href=\"" + page_link(77, "assignments/502") + "\">here</a>.</p>"}},
             {{"url", "week-3"},
              {"title", "Week 3: Osmosis"},
              {"body", "<p>This week: <a href=\"" + page_link(77, "assignments/501") +
                           "\">Lab 3</a>. Watch <a href=\"https://www.youtube.com/watch?v=" + OSMOSIS_VIDEO +
                           "\">the demo</a>.</p>"}},
             {{"url", "week-4"},
              {"title", "Week 4: Review"},
              {"body", "<p>Take <a href=\"" + page_link(77, "quizzes/8801") + "\">Quiz 2</a>.</p>"}}}));
    // The second announcement has neither a date nor a message: its title then goes without the
    // bracketed day, and its text is null rather than an empty string.
    put("course_77_announcements.json",
        nlohmann::json::array({{{"id", 701},
                                {"title", "Lab moved"},
                                {"message", "<p>Lab is in room 104 this week.</p>"},
                                {"posted_at", "2026-09-14T15:00:00Z"},
                                {"html_url", page_link(77, "discussion_topics/701")}},
                               {{"id", 702},
                                {"title", "Goggles"},
                                {"message", ""},
                                {"html_url", page_link(77, "discussion_topics/702")}}}));
    put("course_77_files.json", nlohmann::json::array({{{"id", DATA_FILE},
                                                        {"display_name", "osmosis-data.txt"},
                                                        {"content-type", "text/plain"},
                                                        {"size", 30},
                                                        {"url", SCHOOL + "/files/9001/download?verifier=v9001"}}}));

    put("course_78_assignments.json", nlohmann::json::array({{{"id", 601},
                                                              {"name", "Lab 1"},
                                                              {"description", "<p>Diffusion lab.</p>"},
                                                              {"html_url", page_link(78, "assignments/601")}}}));
    // rubric.txt is both a module item here and an entry in the course's file listing below, so a
    // broad snapshot holds it as two sources. That is what lets a test check that its text is
    // downloaded once.
    put("course_78_modules.json",
        nlohmann::json::array(
            {{{"id", 21},
              {"name", "Week 1"},
              {"items",
               {item(211, "Page", "Intro", {{"page_url", "intro"}}), item(212, "SubHeader", "Extra"),
                item(213, "ExternalUrl", "Simulator", {{"external_url", "https://sim.test/osmosis"}})}}},
             {{"id", 22},
              {"name", "Week 2"},
              {"items",
               {item(221, "Page", "Diffusion", {{"page_url", "diffusion"}}),
                item(222, "Assignment", "Lab 1", {{"content_id", 601}}),
                item(223, "File", "rubric.txt", {{"content_id", 9101}})}}}}));
    // Only "intro" is written. The modules also name the page "diffusion", and since it has no
    // body here, reading it fails: this is the unreadable page the broad tests expect to find in
    // the errors.
    put("course_78_pages.json",
        nlohmann::json::array({{{"url", "intro"}, {"title", "Intro"}, {"body", "<p>Welcome.</p>"}}}));
    put("course_78_files.json", nlohmann::json::array({{{"id", 9101},
                                                        {"display_name", "rubric.txt"},
                                                        {"content-type", "text/plain"},
                                                        {"size", 20},
                                                        {"url", SCHOOL + "/files/9101/download?verifier=v9101"}}}));

    // Ids run from 9301 to 9325 in the order of the names, so notes-21 to notes-25, the ones past
    // the cap, are files 9321 to 9325.
    nlohmann::json files = nlohmann::json::array();
    for (int i = 1; i <= 25; ++i)
        files.push_back(
            {{"id", 9300 + i},
             {"display_name", "notes-" + std::to_string(i) + ".txt"},
             {"content-type", "text/plain"},
             {"size", 10},
             {"url", SCHOOL + "/files/" + std::to_string(9300 + i) + "/download?verifier=w" + std::to_string(i)}});
    // With no modules, pages, syllabus or announcements, this course's snapshot is the description
    // followed by the 25 files. File i is therefore at index i of the sources, which the cap test
    // relies on.
    put("course_79_assignments.json",
        nlohmann::json::array({{{"id", 701}, {"name", "Archive essay"}, {"description", "<p>Use the notes.</p>"}}}));
    put("course_79_modules.json", nlohmann::json::array());
    put("course_79_files.json", files);
}

// A folder written once, before the fake that serves it is made.
struct CourseFolder {
    // Members are built before the constructor's body runs, so the temporary folder already exists
    // when the courses are written into it.
    CourseFolder() { write_courses(dir.path()); }
    test::TempDir dir;
};

// Both fakes are listening from the constructor on, before SetUp starts the server, so configure()
// can hand their real addresses to it. Tests then steer the fakes (stall, fail, clear the request
// log) while the server under test reads from them.
class Projects : public test::ServerTest {
protected:
    // Reads `folder`, which is already filled by now because it is declared before `canvas`.
    Projects() : canvas(FakeCanvas::Options{.fixtures_dir = folder.dir.path()}) {
        yt.add(OSMOSIS_VIDEO,
               {.title = "Osmosis demo", .tracks = {FakeTrack::of({"Water moves in.", "Cells swell."})}});
        // These two texts are what the tests expect as content_text of the file sources. The 25
        // files of course 79 get no text of their own here, so the cap test asks only whether a
        // text is there.
        canvas.serve_download(DATA_FILE, "Core A: 2.1 g to 1.8 g", "text/plain");
        canvas.serve_download(9101, "Method 4, data 6.", "text/plain");
    }
    void configure(test::ScopedEnv& env) override {
        env.set("CANVAS_BASE_URL", canvas.base_url());
        env.set("CANVAS_TOKEN", canvas.token());
        env.set("CANVAS_SOURCE", "live");
        env.set("TW_YOUTUBE_URL", yt.base_url());
    }
    // The fake Canvas serves downloads from loopback, which stands in for the school's host.
    void SetUp() override {
        ServerTest::SetUp();
        fetch::set_default_guard({{}, [](const fetch::Address& a) { return a.to_string() == "127.0.0.1"; }});
    }
    void TearDown() override {
        fetch::set_default_guard({});
        ServerTest::TearDown();
    }

    // `query` is appended as it stands and brings its own question mark, as in "?source=fixtures".
    json start(std::int64_t assignment_id, std::int64_t course_id, const std::string& query = "") {
        return test::send_json(http(), "POST", "/api/projects" + query,
                               json{{"assignment_id", assignment_id}, {"course_id", course_id}}.dump());
    }
    json post(const std::string& path, const json& body) { return test::send_json(http(), "POST", path, body.dump()); }
    // Sends the bytes as the multipart field "file". When the server gives no answer the test is
    // marked failed and a null value comes back, so the caller's own checks fail in turn instead
    // of a missing response being read.
    json upload(std::int64_t assignment_id, const std::string& name, const std::string& bytes,
                const std::string& type = "text/plain") {
        httplib::MultipartFormDataItems items = {{"file", bytes, name, type}};
        auto res = http().Post("/api/projects/" + std::to_string(assignment_id) + "/uploads", items);
        if (!res) {
            ADD_FAILURE() << "no answer to the upload of " << name;
            return {};
        }
        // A refusal is a 200 as well, with "saved" false and a reason, so callers must look at the
        // body to tell it from a stored upload. A body that is not JSON becomes a discarded value
        // and fails their comparison without throwing.
        EXPECT_EQ(res->status, 200) << res->body;
        return json::parse(res->body, nullptr, false);
    }
    std::string base() const { return canvas.base_url(); }
    static std::int64_t project_rows() {
        (void)projects::get_project(0, 0);  // the tables exist, even before the first project
        // Counts in the database itself, past the routes, and for all students together, so a row
        // that no route would show is still noticed.
        db::Connection conn;
        auto row = conn.query_one("SELECT COUNT(*) AS n FROM project");
        return row ? row->integer("n").value_or(0) : 0;
    }

    // The order of these members matters: they are built from top to bottom, and the fake Canvas
    // needs the folder already written. They go in reverse, so the folder outlives the fake that
    // serves it.
    CourseFolder folder;
    FakeCanvas canvas;
    FakeYouTube yt;
};

// What a test checks of one stored source: everything but its ids and time.
struct Src {
    // The last three are JSON values and not strings because each is allowed to be null in an
    // answer, and an expectation can then say nullptr where a source has no link or no text.
    std::int64_t n;
    std::string kind;
    json title;
    json canvas_url;
    json content_text;
};
// Reading a missing key of a const JSON value is undefined in this library, so the answer must
// have "sources" and each source all five keys, with null standing for no value.
std::vector<Src> sources_of(const json& answer) {
    std::vector<Src> out;
    for (const auto& s : answer["sources"])
        out.push_back({s["n"], s["kind"], s["title"], s["canvas_url"], s["content_text"]});
    return out;
}
// The size check keeps the loop from indexing past the shorter list. An ASSERT in a helper leaves
// only the helper, so a test calling this carries on after a mismatch.
void expect_sources(const json& answer, const std::vector<Src>& want) {
    auto got = sources_of(answer);
    ASSERT_EQ(got.size(), want.size()) << answer["sources"].dump(2);
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE("source " + std::to_string(want[i].n));
        EXPECT_EQ(got[i].n, want[i].n);
        EXPECT_EQ(got[i].kind, want[i].kind);
        EXPECT_EQ(got[i].title, want[i].title);
        EXPECT_EQ(got[i].canvas_url, want[i].canvas_url);
        EXPECT_EQ(got[i].content_text, want[i].content_text);
    }
}
// Joins kind and title, as in "file rubric.txt", to compare order, kind and title in one go. A
// null title would throw here, so this suits answers whose sources are all titled.
std::vector<std::string> titles(const json& answer) {
    std::vector<std::string> out;
    for (const auto& s : answer["sources"])
        out.push_back(s["kind"].get<std::string>() + " " + s["title"].get<std::string>());
    return out;
}

const char* SYLLABUS_TEXT =
    "BIO 110 Labs are due a week after the session, by 11:59 pm. Late labs lose ten percent a day. Reports follow "
    "the lab report guide: question, method, data, discussion. Bring goggles to every session; no goggles, no lab.";
// Each module is written as its name, a colon, its item titles joined by commas, and a full stop.
// Module "Week 1" holding "Week 1: Cells" therefore gives "Week 1: Week 1: Cells.", where the
// doubled words are expected.
const char* OUTLINE_TEXT =
    "Week 1: Week 1: Cells. Week 2: Week 2: Enzymes. Week 3: Lab, Week 3: Osmosis, Lab 3 report, osmosis-data.txt. "
    "Week 4: Week 4: Review, Quiz 2.";

// The week-3 page links this assignment: description, syllabus, outline, announcements, that
// page, the listing's files, and then what the page's links led to, numbered after them.
TEST_F(Projects, AnchoredSnapshotInFull) {
    auto answer = start(501, 77);
    EXPECT_EQ(answer["connected"], true);
    EXPECT_EQ(answer["source"], "live");
    EXPECT_EQ(answer["exists"], true);
    EXPECT_EQ(answer["created"], true);
    EXPECT_EQ(answer["errors"], json::array());
    EXPECT_EQ(answer["needs_picking"], false);
    EXPECT_EQ(answer["project"]["assignment_id"], 501);
    EXPECT_EQ(answer["project"]["course_id"], 77);
    EXPECT_EQ(answer["project"]["grounding_mode"], "anchored");
    // Source 6 cites 8, which comes after it in the list, so a page's text depends on the numbers
    // of sources found through that page. Adding or moving a source shifts the numbers and with
    // them the citations inside the text.
    expect_sources(
        answer, {
                    {1, "description", "Lab 3 report", page_link(77, "assignments/501"), "Write up the osmosis lab."},
                    {2, "syllabus", "Syllabus", base() + "/courses/77/assignments/syllabus", SYLLABUS_TEXT},
                    {3, "outline", "Course outline — all units", base() + "/courses/77/modules", OUTLINE_TEXT},
                    {4, "announcement", "Announcement (Sep 14) — Lab moved", page_link(77, "discussion_topics/701"),
                     "Lab is in room 104 this week."},
                    {5, "announcement", "Announcement — Goggles", page_link(77, "discussion_topics/702"), nullptr},
                    // Its link to this assignment is the description's address, so it cites [1].
                    {6, "module_item", "Week 3: Osmosis", SCHOOL + "/courses/0/modules/items/132",
                     "This week: Lab 3 [1] . Watch the demo [8] ."},
                    {7, "file", "osmosis-data.txt", base() + "/courses/77/files/9001", "Core A: 2.1 g to 1.8 g"},
                    {8, "video", "YouTube transcript — Osmosis demo",
                     std::string("https://www.youtube.com/watch?v=") + OSMOSIS_VIDEO, "Water moves in. Cells swell."},
                });
    // A snapshot keeps texts and links and saves no file of its own. The upload test is where
    // media_path holds a path.
    for (const auto& s : answer["sources"]) EXPECT_EQ(s["media_path"], nullptr);
    ASSERT_EQ(answer["threads"].size(), 1u);
    EXPECT_EQ(answer["threads"][0]["title"], "Chat");
    EXPECT_EQ(answer["threads"][0]["summary"], nullptr);

    // The page reads the same project back.
    auto stored = test::get_json(http(), "/api/projects/501");
    EXPECT_EQ(stored["exists"], true);
    EXPECT_EQ(stored["project"], answer["project"]);
    EXPECT_EQ(stored["sources"], answer["sources"]);
    EXPECT_EQ(stored["threads"], answer["threads"]);

    // A later press reads nothing and writes nothing.
    canvas.clear_requests();
    // Both logs are emptied before the second press, so finding them empty afterwards proves that
    // the stored project answered and neither service was asked.
    yt.clear_requests();
    auto again = start(501, 77);
    EXPECT_EQ(again["created"], false);
    EXPECT_EQ(again["exists"], true);
    EXPECT_EQ(again["errors"], json::array());
    EXPECT_EQ(again["sources"], answer["sources"]);
    EXPECT_TRUE(canvas.requests().empty());
    EXPECT_TRUE(yt.requests().empty());
    EXPECT_EQ(project_rows(), 1);
}

// The cases share one server and database. Each uses a different assignment, which is why each
// press must report "created", and the stored broad project can still be read back after the loop.
TEST_F(Projects, EachModeTakesItsNeighbourhood) {
    struct Case {
        const char* name;
        std::int64_t assignment;
        std::int64_t course;
        const char* mode;
        bool needs_picking;
        std::vector<std::string> titles;
    };
    const std::string outline = "outline Course outline — all units";
    const std::string news1 = "announcement Announcement (Sep 14) — Lab moved";
    const std::string news2 = "announcement Announcement — Goggles";
    const std::string data = "file osmosis-data.txt";
    // Case by case: 502 is linked by the week-2 page; 503 is found through its quiz_id, 8801,
    // which the week-4 page links; 50 is linked nowhere while other assignments are, so the
    // student is asked to pick; in course 78 no page links an assignment at all, so the items of
    // all its modules are taken.
    const Case cases[] = {
        {"a page links the assignment",
         502,
         77,
         "anchored",
         false,
         {"description Lab 4 report", "syllabus Syllabus", outline, news1, news2, "module_item Week 2: Enzymes", data}},
        {"a page links only its quiz",
         503,
         77,
         "anchored",
         false,
         {"description Quiz 2", "syllabus Syllabus", outline, news1, news2, "module_item Week 4: Review", data}},
        // Pages link 501 and 502, which begin with 50 but are other assignments.
        {"pages link other assignments only",
         50,
         77,
         "spine",
         true,
         {"syllabus Syllabus", outline, news1, news2, data}},
        // Its own module (Week 2) first; no sub-header, no own item, no outline. The same file
        // twice (its module item and the listing) is downloaded once.
        {"no page links any assignment",
         601,
         78,
         "broad",
         false,
         {"description Lab 1", "module_item Diffusion", "file rubric.txt", "module_item Intro", "module_item Simulator",
          "file rubric.txt"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        canvas.clear_requests();
        auto answer = start(c.assignment, c.course);
        EXPECT_EQ(answer["created"], true);
        EXPECT_EQ(answer["project"]["grounding_mode"], c.mode);
        EXPECT_EQ(answer["needs_picking"], c.needs_picking);
        EXPECT_EQ(titles(answer), c.titles);
    }

    // The broad one in detail: the page that could not be read is a link without text, named in
    // the errors; both file sources carry the one download's text.
    auto broad = test::get_json(http(), "/api/projects/601");
    // Source 2 keeps its place and number although its page could not be read. Sources 3 and 6 are
    // the module item and the listing entry of one file, with the same address and text. An
    // external item links to its own address and not to a Canvas one.
    expect_sources(broad, {
                              {1, "description", "Lab 1", page_link(78, "assignments/601"), "Diffusion lab."},
                              {2, "module_item", "Diffusion", SCHOOL + "/courses/0/modules/items/221", nullptr},
                              {3, "file", "rubric.txt", base() + "/courses/78/files/9101", "Method 4, data 6."},
                              {4, "module_item", "Intro", SCHOOL + "/courses/0/modules/items/211", "Welcome."},
                              {5, "module_item", "Simulator", "https://sim.test/osmosis", nullptr},
                              {6, "file", "rubric.txt", base() + "/courses/78/files/9101", "Method 4, data 6."},
                          });
    // The request log is emptied at the start of each case, so this counts the broad case only
    // because that case is last. Put another after it and the count would be zero.
    EXPECT_EQ(canvas.requests_to(FakeCanvas::download_path(9101)).size(), 1u);
}

TEST_F(Projects, BroadErrorsNameTheUnreadablePage) {
    // The name after "page:" is the page's url part and not its title, which here would be
    // "Diffusion" with a capital.
    auto answer = start(601, 78);
    EXPECT_EQ(answer["errors"], json::array({"page:diffusion"}));
}

// A stored mode is kept: a project that was anchored never re-broadens when its page no longer
// links the assignment (the refresh grounds with the stored mode).
TEST_F(Projects, StoredAnchoredModeWithoutItsAnchorTakesNoItems) {
    // Called directly because the stored mode is an argument of ground(). Pages of course 77 link
    // other assignments but not 50, so a first press gives "spine"; passing Anchored must keep
    // that mode, and with no anchoring page there is no module_item among the kinds.
    auto g = canvas::ground(canvas::request_context(DataSource::Live), 77, 50, {}, canvas::GroundingMode::Anchored);
    ASSERT_TRUE(g.connected);
    EXPECT_EQ(g.mode, canvas::GroundingMode::Anchored);
    std::vector<std::string> kinds;
    for (const auto& s : g.sources) kinds.push_back(s.kind);
    EXPECT_EQ(kinds, (std::vector<std::string>{"syllabus", "outline", "announcement", "announcement", "file"}));
}

// The picker lists every module item but the sub-headers (the assignment's own included); a pick
// of a known and an unknown item gives the known one's source, read as the automatic choice is.
TEST_F(Projects, ChoicesAndPickedItems) {
    const auto ctx = canvas::request_context(DataSource::Live);
    // Choices come in course order, module by module. Item 131, the sub-header, is the one left
    // out, while 133, the assignment's own item, is offered.
    auto offered = canvas::choices(ctx, 77, 501);
    ASSERT_TRUE(offered.connected);
    std::vector<std::string> listed;
    for (const auto& c : offered.items)
        listed.push_back(std::to_string(c.item_id) + " " + c.type.value_or("") + " " + c.module.value_or(""));
    EXPECT_EQ(listed, (std::vector<std::string>{"111 Page Week 1", "121 Page Week 2", "132 Page Week 3",
                                                "133 Assignment Week 3", "134 File Week 3", "141 Page Week 4",
                                                "142 Quiz Week 4"}));

    canvas.clear_requests();
    // 4242 is not an item of the course. It is dropped without an error, so two sources come back
    // for three ids.
    auto picked = canvas::item_sources(ctx, 77, 501, {121, 133, 4242});
    ASSERT_TRUE(picked.connected);
    EXPECT_TRUE(picked.errors.empty());
    ASSERT_EQ(picked.sources.size(), 2u);
    EXPECT_EQ(picked.sources[0].kind, "module_item");
    EXPECT_EQ(picked.sources[0].title, "Week 2: Enzymes");
    // Assignment 502 is not among the sources here, so its link is written out as an address in
    // brackets. In the full snapshot the page's link to 501 becomes [1] because that address
    // belongs to a source.
    EXPECT_EQ(picked.sources[0].content_text, "Lab 4 is here (" + page_link(77, "assignments/502") + ") .");
    // Picked on purpose, the assignment's own item is a source too.
    EXPECT_EQ(picked.sources[1].title, "Lab 3 report");
    EXPECT_EQ(picked.sources[1].canvas_url, SCHOOL + "/courses/0/modules/items/133");
    // Only the picked page was read.
    EXPECT_EQ(canvas.requests_to("/api/v1/courses/77/pages/week-2").size(), 1u);
    // A pick fetches just the bodies it needs, unlike an automatic snapshot, which has to read the
    // course's pages to find the one that links the assignment.
    EXPECT_TRUE(canvas.requests_to("/api/v1/courses/77/pages/week-3").empty());

    // With each request failing, both calls report that Canvas is not connected, which a caller
    // can tell apart from a course with nothing to offer.
    canvas.fail("*", 503);
    EXPECT_FALSE(canvas::choices(ctx, 77, 501).connected);
    EXPECT_FALSE(canvas::item_sources(ctx, 77, 501, {121}).connected);
}

// Each path fails in its own way (403, 500, 404), and none of them stops the project from being
// made. The modules and the remaining pages still answer, so Canvas counts as connected.
TEST_F(Projects, FailingPartsAreNamedAndTheRestServed) {
    canvas.fail("/api/v1/courses/77/assignments", 403);
    canvas.fail("/api/v1/courses/77/files", 500);
    canvas.fail("/api/v1/courses/77/pages/week-1", 404);
    auto answer = start(501, 77);
    EXPECT_EQ(answer["connected"], true);
    EXPECT_EQ(answer["created"], true);
    // week-1 would not have become a source, yet its failure is named: the page might have held
    // the link being looked for. Week 3 is still matched, because the id 501 comes with the
    // request and does not need the failed assignment listing.
    EXPECT_EQ(answer["errors"], json::array({"description", "files", "page:week-1"}));
    // No description and no listing; the anchor still found its page.
    EXPECT_EQ(titles(answer),
              (std::vector<std::string>{"syllabus Syllabus", "outline Course outline — all units",
                                        "announcement Announcement (Sep 14) — Lab moved",
                                        "announcement Announcement — Goggles", "module_item Week 3: Osmosis",
                                        "video YouTube transcript — Osmosis demo"}));
}

TEST_F(Projects, CanvasDownOrNoTokenWritesNothingAndTheNextPressWorks) {
    canvas.fail("*", 503);
    auto down = start(501, 77);
    // The whole answer is compared, so a key added, dropped or moved fails here. An unreachable
    // Canvas shows as "connected" false with an empty error list; errors are for parts that failed
    // while the rest was served.
    EXPECT_EQ(down, json({{"connected", false},
                          {"source", "live"},
                          {"exists", false},
                          {"created", false},
                          {"project", nullptr},
                          {"sources", json::array()},
                          {"threads", json::array()},
                          {"errors", json::array()},
                          {"needs_picking", false}}));
    EXPECT_EQ(project_rows(), 0);
    canvas.clear_switches();

    // Without a token the press must end before any request goes out, hence the empty log below,
    // and the answer is again "not connected" with no row written.
    config::disconnect_canvas();
    canvas.clear_requests();
    auto no_token = start(501, 77);
    EXPECT_EQ(no_token["connected"], false);
    EXPECT_EQ(no_token["errors"], json::array());
    EXPECT_TRUE(canvas.requests().empty());
    EXPECT_EQ(project_rows(), 0);

    config::connect_canvas(canvas.base_url(), canvas.token());
    auto later = start(501, 77);
    EXPECT_EQ(later["connected"], true);
    EXPECT_EQ(later["created"], true);
    // The full eight sources show that the two earlier presses left nothing behind that would pass
    // for an existing project or cut this snapshot short.
    EXPECT_EQ(later["sources"].size(), 8u);
}

// Twenty of twenty-five files are read, at most eight at once, and the cap says so last.
TEST_F(Projects, FileTextsStopAtTheCapAndSaySo) {
    // Counting has to be on before the press, since the peak is taken over the whole run. The
    // pattern matches downloads only and leaves out other requests about files.
    canvas.count_in_flight("/files/\\d+/download");
    // Holding each download makes the concurrency visible: the reads pile up until the server's
    // limit stops them, where quick answers might never overlap.
    for (int i = 1; i <= 25; ++i) canvas.stall(FakeCanvas::download_path(9300 + i));
    std::optional<json> answer;
    std::thread press([&] {
        auto client = server().client();
        answer = test::send_json(*client, "POST", "/api/projects", R"({"assignment_id": 701, "course_id": 79})");
    });
    // EXPECT and not ASSERT: returning from the test here would destroy a thread that is still
    // joinable and end the whole program. The same holds for the checks made before the joins in
    // the tests below.
    EXPECT_TRUE(canvas.await_held(8));  // eight downloads are waiting at once...
    // All 25 are released and not just the eight being held, because the downloads that follow
    // would otherwise be held in their turn and the press would not finish.
    for (int i = 1; i <= 25; ++i) canvas.release(FakeCanvas::download_path(9300 + i));
    press.join();
    EXPECT_EQ(canvas.peak_in_flight(), 8u);  // ...and never more

    ASSERT_TRUE(answer.has_value());
    const json& sources = (*answer)["sources"];
    ASSERT_EQ(sources.size(), 26u);  // the description and 25 files
    for (int i = 1; i <= 25; ++i) {
        SCOPED_TRACE(i);
        const json& s = sources[static_cast<std::size_t>(i)];
        EXPECT_EQ(s["title"], "notes-" + std::to_string(i) + ".txt");
        // Index 0 is the description, so i is the file's number as well: notes-20 has text, and
        // notes-21 is kept as a link with null text.
        EXPECT_EQ(s["content_text"].is_string(), i <= 20);
    }
    // 25 files less the 20 read leaves the 5 in the message. The loop below checks that those five
    // were not even requested, so the cap saves the downloads and not only the stored text.
    EXPECT_EQ((*answer)["errors"], json::array({"files: 5 left link-only (per-project cap)"}));
    for (int i = 21; i <= 25; ++i) EXPECT_TRUE(canvas.requests_to(FakeCanvas::download_path(9300 + i)).empty());
}

// With the demo account's fixtures nothing is downloaded, so there is no cap to report.
TEST_F(Projects, FixturesReadNoFileTexts) {
    canvas.clear_requests();
    // The query overrides the live source set in configure() for this one press, even though a
    // working Canvas and token are there.
    auto answer = start(3301106, 41021, "?source=fixtures");
    EXPECT_EQ(answer["source"], "fixtures");
    EXPECT_EQ(answer["created"], true);
    for (const auto& s : answer["sources"])
        if (s["kind"] == "file") {
            EXPECT_EQ(s["content_text"], nullptr) << s["title"];
        }
    // The colon matters: the cap's message begins "files:", while a listing that failed is named
    // plain "files" and is not what this looks for.
    for (const auto& e : answer["errors"]) EXPECT_FALSE(e.get<std::string>().starts_with("files:")) << e;
    EXPECT_TRUE(canvas.requests().empty());
}

// Four presses at once: the first grounds while the other three wait for it; one project, and
// Canvas read once.
TEST_F(Projects, ParallelPressesMakeOneProjectFromOneRead) {
    const std::string modules = "/api/v1/courses/77/modules";
    canvas.stall(modules);
    // Sized before the threads start, so each writes its own element, nothing is reallocated and
    // no lock is needed. The answers are read only after the joins.
    std::vector<json> answers(4);
    std::vector<std::thread> presses;
    for (std::size_t i = 0; i < 4; ++i)
        presses.emplace_back([&, i] {
            auto client = server().client();
            answers[i] =
                test::send_json(*client, "POST", "/api/projects", R"({"assignment_id": 501, "course_id": 77})");
        });
    EXPECT_TRUE(canvas.await_held(1));
    // The release must wait until the other three are known to be waiting. A press arriving after
    // the project was stored would simply find it, and the test would pass without trying the wait
    // at all.
    EXPECT_TRUE(test::eventually([] { return projects::starts_waiting() == 3; }));
    // Still one held request with all four presses inside the server: the waiting ones have not
    // sent a read of their own.
    EXPECT_EQ(canvas.held(), 1u);
    canvas.release(modules);
    for (auto& p : presses) p.join();

    int created = 0;
    for (const auto& a : answers) {
        EXPECT_EQ(a["exists"], true);
        EXPECT_EQ(a["project"], answers[0]["project"]);
        EXPECT_EQ(a["sources"].size(), 8u);
        // Any of the four may be the one that grounds, so the test counts how many say "created"
        // and does not name which.
        created += a["created"].get<bool>() ? 1 : 0;
    }
    EXPECT_EQ(created, 1);
    EXPECT_EQ(project_rows(), 1);
    EXPECT_EQ(canvas.requests_to(modules).size(), 1u);
    EXPECT_EQ(canvas.requests_to("/api/v1/courses/77/assignments").size(), 1u);
    EXPECT_EQ(canvas.requests_to("/api/v1/courses/77/pages/week-3").size(), 1u);
    EXPECT_EQ(yt.hits(FakeYouTube::Kind::Oembed).size(), 1u);
}

TEST_F(Projects, UploadsAreNumberedAfterTheSnapshot) {
    // Before there is a project: refused after the file itself passed.
    EXPECT_EQ(upload(501, "notes.txt", "Osmosis notes."),
              json({{"saved", false}, {"reason", "No project for this assignment."}}));
    auto project = start(501, 77);
    ASSERT_EQ(project["sources"].size(), 8u);
    const auto project_id = project["project"]["id"].get<std::int64_t>();
    // The folder is named by the project's own id and not by the assignment's, which two students
    // can share.
    const fs::path folder = config::settings().uploads_dir / "projects" / std::to_string(project_id);

    // The number comes first in the stored name, "9_my notes.txt", so two uploads of the same name
    // do not overwrite each other. The text kept for reading is trimmed, while the file on disk
    // keeps the bytes exactly as sent.
    auto notes = upload(501, "my notes.txt", "  Osmosis notes.\n");
    ASSERT_EQ(notes["saved"], true) << notes;
    EXPECT_EQ(notes["source"]["n"], 9);
    EXPECT_EQ(notes["source"]["kind"], "upload");
    EXPECT_EQ(notes["source"]["title"], "my notes.txt");
    EXPECT_EQ(notes["source"]["canvas_url"], nullptr);
    EXPECT_EQ(notes["source"]["content_text"], "Osmosis notes.");
    EXPECT_EQ(fs::path(notes["source"]["media_path"].get<std::string>()),
              fs::absolute(folder / "9_my notes.txt").lexically_normal());
    EXPECT_EQ(text::read_file(folder / "9_my notes.txt"), "  Osmosis notes.\n");

    // Exactly the limit is accepted here and one byte more is refused below, which pins the bound
    // as inclusive. The capital letters of ".PNG" must be accepted too and kept in the stored
    // name.
    const std::string png(projects::IMAGE_MAX_BYTES, 'p');
    auto image = upload(501, "cells.PNG", png, "image/png");
    ASSERT_EQ(image["saved"], true) << image;
    EXPECT_EQ(image["source"]["n"], 10);
    EXPECT_EQ(image["source"]["content_text"], nullptr);
    EXPECT_EQ(fs::file_size(folder / "10_cells.PNG"), png.size());

    struct Refusal {
        const char* name;
        std::string bytes;
        const char* reason;
    };
    const Refusal refusals[] = {
        {"cells.png", png + "p", "That image is over 5 MB."},
        {"essay.docx", "PK", "Only .pdf, .txt, .md and .jpeg, .jpg, .png, .webp files for now."},
        {"empty.txt", "", "That file is empty."},
        {"blank.md", " \n\t", "That file has no text in it."},
    };
    // Each refusal has its own reason: too large, wrong kind, no bytes, and bytes that are only
    // white space. The whole answer is compared, so no source may come with it.
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(upload(501, r.name, r.bytes), json({{"saved", false}, {"reason", r.reason}}));
    }
    auto stored = test::get_json(http(), "/api/projects/501");
    ASSERT_EQ(stored["sources"].size(), 10u);
    EXPECT_EQ(stored["sources"][9]["title"], "cells.PNG");
    // Two entries, the notes and the image: refused uploads leave no file in the folder, just as
    // they leave no source.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2);
}

TEST_F(Projects, ThreadsAreNamedNumberedAndCut) {
    EXPECT_EQ(post("/api/projects/501/threads", json::object()),
              json({{"created", false}, {"reason", "No project for this assignment."}}));
    (void)start(501, 77);
    // A title that is blank or null gets a default name numbered by how many threads there would
    // be. The project already has "Chat", so this one is "Chat 2".
    auto second = post("/api/projects/501/threads", json{{"title", "   "}});
    EXPECT_EQ(second["created"], true);
    EXPECT_EQ(second["title"], "Chat 2");
    EXPECT_EQ(post("/api/projects/501/threads", json{{"title", nullptr}})["title"], "Chat 3");
    EXPECT_EQ(post("/api/projects/501/threads", json{{"title", "  Essay plan \n"}})["title"], "Essay plan");
    // 200 characters are cut to 120. Two letters show which end is kept: all 100 a's and the first
    // 20 b's.
    const std::string long_title = std::string(100, 'a') + std::string(100, 'b');
    auto cut = post("/api/projects/501/threads", json{{"title", long_title}});
    EXPECT_EQ(cut["title"], std::string(100, 'a') + std::string(20, 'b'));
    // Five threads exist by now, two of them with names of their own, so the default is "Chat 6":
    // the number counts threads and does not follow on from "Chat 3".
    EXPECT_EQ(post("/api/projects/501/threads", json::object())["title"], "Chat 6");

    const std::string path = "/api/threads/" + std::to_string(second["id"].get<std::int64_t>());
    EXPECT_EQ(test::send_json(http(), "PATCH", path, R"({"title": " \t "})"),
              json({{"saved", false}, {"reason", "A chat needs a name."}}));
    auto renamed = test::send_json(http(), "PATCH", path, R"({"title": "  Lab questions  "})");
    EXPECT_EQ(renamed["saved"], true);
    EXPECT_EQ(renamed["title"], "Lab questions");
    EXPECT_EQ(renamed["id"], second["id"]);
    // An unknown thread is "found" false, an answer of another shape than the refusal of a blank
    // name, so a caller can tell the two apart.
    EXPECT_EQ(test::send_json(http(), "PATCH", "/api/threads/9999", R"({"title": "x"})"), json({{"found", false}}));

    std::vector<std::string> names;
    const json stored = test::get_json(http(), "/api/projects/501");
    for (const auto& t : stored["threads"]) names.push_back(t["title"]);
    // Threads stay in the order they were made; renaming the second changed its name and not its
    // place.
    EXPECT_EQ(names, (std::vector<std::string>{"Chat", "Lab questions", "Chat 3", "Essay plan",
                                               std::string(100, 'a') + std::string(20, 'b'), "Chat 6"}));
}

TEST_F(Projects, ManualAssignmentsReadNothingFromCanvas) {
    canvas.clear_requests();
    auto made = post("/api/assignments",
                     json{{"title", "  Poster  "}, {"course_id", 77}, {"description", "  Make a poster.\n"}});
    EXPECT_EQ(made["created"], true);
    EXPECT_EQ(made["assignment"]["title"], "Poster");
    const auto id = made["assignment"]["id"].get<std::int64_t>();
    // Manual assignments have negative ids, which keeps them apart from the positive ids used for
    // Canvas assignments in the same field.
    EXPECT_LT(id, 0);
    const json& project = made["project"];
    EXPECT_EQ(project["connected"], true);
    EXPECT_EQ(project["created"], true);
    EXPECT_EQ(project["source"], "live");
    EXPECT_EQ(project["project"]["assignment_id"], id);
    EXPECT_EQ(project["project"]["course_id"], 77);
    EXPECT_EQ(project["project"]["grounding_mode"], "picked");
    expect_sources(project, {{1, "description", "Instructions", nullptr, "Make a poster."}});
    EXPECT_EQ(project["threads"][0]["title"], "Chat");

    auto blank = post("/api/assignments", json{{"title", "Quiz prep"}, {"course_id", 78}, {"description", "  "}});
    EXPECT_EQ(blank["project"]["created"], true);
    // A description of blanks only counts as none: the project is made with its first thread but
    // without a source holding empty text.
    EXPECT_EQ(blank["project"]["sources"], json::array());
    EXPECT_EQ(blank["project"]["threads"].size(), 1u);

    auto classless = post("/api/assignments", json{{"title", "Read ch. 4"}});
    EXPECT_EQ(classless["created"], true);
    EXPECT_EQ(classless["project"], nullptr);
    // The request names course 77, but the assignment itself has no class, and that decides. The
    // answer still says "connected", since nothing is wrong with Canvas and the reason is in the
    // errors.
    auto refused = start(classless["assignment"]["id"].get<std::int64_t>(), 77);
    EXPECT_EQ(refused["connected"], true);
    EXPECT_EQ(refused["exists"], false);
    EXPECT_EQ(refused["project"], nullptr);
    EXPECT_EQ(refused["errors"], json::array({"Give this assignment a class first."}));
    EXPECT_EQ(start(-9999, 77)["errors"], json::array({"Unknown manual assignment."}));

    EXPECT_EQ(post("/api/assignments", json{{"title", " \n "}, {"course_id", 77}}),
              json({{"created", false}, {"reason", "An assignment needs a title."}}));
    EXPECT_TRUE(canvas.requests().empty());
    EXPECT_TRUE(yt.requests().empty());
}

TEST_F(Projects, AnotherStudentSeesNothing) {
    auto mine = start(501, 77);
    const std::string thread = "/api/threads/" + std::to_string(mine["threads"][0]["id"].get<std::int64_t>());
    // The switch happens on the running server and the same database, so all that was stored for
    // the first student is still there while the second one asks.
    env().set("USER_ID", "2");
    reload();

    EXPECT_EQ(test::get_json(http(), "/api/projects/501"),
              json({{"exists", false}, {"project", nullptr}, {"sources", json::array()}, {"threads", json::array()}}));
    // Word for word the refusal given when there is no project at all, and the rename below gets
    // the answer for an unknown thread, so neither tells this student that someone else's exists.
    EXPECT_EQ(upload(501, "notes.txt", "Mine."),
              json({{"saved", false}, {"reason", "No project for this assignment."}}));
    EXPECT_EQ(post("/api/projects/501/threads", json::object())["created"], false);
    EXPECT_EQ(test::send_json(http(), "PATCH", thread, R"({"title": "Taken"})"), json({{"found", false}}));
    EXPECT_FALSE(projects::get_thread(2, mine["threads"][0]["id"].get<std::int64_t>()).has_value());

    // Their own press makes their own project.
    auto theirs = start(501, 77);
    // A project belongs to a student and an assignment together: the first student's project for
    // 501 does not count as existing here.
    EXPECT_EQ(theirs["created"], true);
    EXPECT_NE(theirs["project"]["id"], mine["project"]["id"]);
    EXPECT_EQ(theirs["project"]["user_id"], 2);
}

TEST_F(Projects, MalformedRequestsAre422) {
    struct Case {
        const char* method;
        const char* path;
        const char* body;
    };
    // These are requests of the wrong shape, unlike a blank title or an empty file, which get a
    // 200 and a reason. A number sent as a string is not converted. A null title is refused for a
    // rename though a new thread accepts it, and thread 1 does not exist, so the body is checked
    // before the lookup.
    const Case cases[] = {
        {"POST", "/api/projects", "{}"},
        {"POST", "/api/projects", R"({"assignment_id": 501})"},
        {"POST", "/api/projects", R"({"assignment_id": "501", "course_id": 77})"},
        {"POST", "/api/projects?source=elsewhere", R"({"assignment_id": 501, "course_id": 77})"},
        {"GET", "/api/projects/lab", ""},
        {"POST", "/api/projects/501/threads", R"({"title": 5})"},
        {"PATCH", "/api/threads/1", "{}"},
        {"PATCH", "/api/threads/1", R"({"title": null})"},
        {"POST", "/api/assignments", "{}"},
        {"POST", "/api/assignments", R"({"title": "Poster", "course_id": "BIO"})"},
        {"POST", "/api/assignments", R"({"title": "Poster", "points": "ten"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
        EXPECT_EQ(test::call_json(http(), c.method, c.path, c.body).status, 422);
    }
    // The form is well made but has no part called "file". There is no project either, and the
    // answer is still 422, so the missing part is noticed first.
    httplib::MultipartFormDataItems no_file = {{"note", "hello", "", "text/plain"}};
    auto res = http().Post("/api/projects/501/uploads", no_file);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 422);
    EXPECT_EQ(project_rows(), 0);
}

// ---- a server killed in the middle of a snapshot --------------------------------------------------

// The headless server as a process of its own over this test's data folder, the fake Canvas and the
// fake YouTube.
class KilledMidSnapshot : public Projects {
protected:
    // The server on a free port, picked again when the server did not come up on it (another
    // program can take a port between its pick and the server's bind).
    std::unique_ptr<test::Process> serve() {
        for (int attempt = 0; attempt < 3; ++attempt)
            if (auto process = serve_once()) return process;
        return nullptr;
    }
    // Starts one server and returns it only once it answers, or null when no port was free or it
    // stayed silent. port_ is set on the way, and client() uses it, so a server must be up before
    // client() is called.
    std::unique_ptr<test::Process> serve_once() {
        auto port = launcher::free_loopback_port();
        if (!port) return nullptr;
        port_ = *port;
        // The data folder is the one this test process is set to, so the rows read through
        // db::Connection after a kill are those of the server that died. The fetch guard set in
        // SetUp belongs to the test's own process and does not reach this one.
        auto process = std::make_unique<test::Process>(
            std::vector<std::string>{TW_SERVER_BIN, "--port", std::to_string(port_)},
            std::map<std::string, std::string>{{"TW_DATA_DIR", config::settings().data_dir.string()},
                                               {"CANVAS_BASE_URL", canvas.base_url()},
                                               {"CANVAS_TOKEN", canvas.token()},
                                               {"CANVAS_SOURCE", "live"},
                                               {"TW_YOUTUBE_URL", yt.base_url()},
                                               {"DB_PATH", ""},
                                               {"UPLOADS_DIR", ""},
                                               {"USER_ID", ""},
                                               {"APP_PASSWORD", ""},
                                               {"DBUS_SESSION_BUS_ADDRESS", ""}});
        httplib::Client probe("127.0.0.1", port_);
        // Any HTTP answer counts as being up, whatever its status. After 30 seconds without one
        // the process is killed and waited for, so that the next attempt does not start beside a
        // leftover server on the same data.
        if (!test::eventually([&] { return static_cast<bool>(probe.Get("/api/config")); }, std::chrono::seconds(30))) {
            process->signal(SIGKILL);
            (void)process->wait();
            return nullptr;
        }
        return process;
    }
    std::unique_ptr<httplib::Client> client() const {
        auto c = std::make_unique<httplib::Client>("127.0.0.1", port_);
        // A bound on how long one press can wait for its answer, so a server that hangs fails the
        // test instead of blocking it.
        c->set_read_timeout(20);
        return c;
    }

    int port_ = 0;
};

// Killed while each part of the snapshot is under way (the first reads, a page body, the file's
// text, a linked video): no project is left, or one whole, and the next press works.
TEST_F(KilledMidSnapshot, LeavesNoHalfProjectAndTheNextPressWorks) {
    // `hold` makes a fake sit on one request and `held` tells how many it is sitting on. They are
    // kept as a pair because three of the stalls are on Canvas and one on YouTube.
    struct Stall {
        const char* name;
        std::function<void()> hold;
        std::function<std::size_t()> held;
    };
    const Stall stalls[] = {
        {"the modules listing", [&] { canvas.stall("/api/v1/courses/77/modules"); }, [&] { return canvas.held(); }},
        {"a page body", [&] { canvas.stall("/api/v1/courses/77/pages/week-3"); }, [&] { return canvas.held(); }},
        {"the file's object", [&] { canvas.stall("/api/v1/courses/77/files/9001"); }, [&] { return canvas.held(); }},
        {"the video's title", [&] { yt.stall_video(OSMOSIS_VIDEO, FakeYouTube::Kind::Oembed); },
         [&] { return yt.stalled(); }},
    };
    for (const auto& stall : stalls) {
        SCOPED_TRACE(stall.name);
        // Each round starts a new server over the same data folder, so from the second round on it
        // also has to start on whatever the killed one left in the database.
        auto server = serve();
        ASSERT_TRUE(server);
        stall.hold();
        std::thread press([&] {
            auto c = client();
            (void)c->Post("/api/projects", R"({"assignment_id": 501, "course_id": 77})", "application/json");
        });
        // Once the request is held, the snapshot is known to be under way at exactly this part,
        // and the kill does not depend on timing.
        EXPECT_TRUE(test::eventually([&] { return stall.held() == 1; }));
        // SIGKILL cannot be caught, so no handler or destructor of the server gets to tidy up.
        // What the database holds afterwards is only what had been committed.
        server->signal(SIGKILL);
        // Waiting makes sure the process is gone before its database is read. Its closed
        // connection also ends the press, whose missing answer is ignored, so the join can return.
        EXPECT_TRUE(server->wait().has_value());
        press.join();
        // Both fakes are freed whichever one was stalled; a switch left on would hold the next
        // round, or the last press, at the wrong part.
        canvas.clear_switches();
        yt.release_video(OSMOSIS_VIDEO);

        // Nothing of it is in the file: no project row, no source, no thread.
        db::Connection conn;
        for (const char* table : {"project", "source", "thread"}) {
            auto rows = conn.query_one(std::string("SELECT COUNT(*) AS n FROM ") + table);
            // A count that cannot be read becomes -1 and fails, so it is not mistaken for an empty
            // table.
            EXPECT_EQ(rows ? rows->integer("n").value_or(-1) : 0, 0) << table;
        }
    }

    auto server = serve();
    ASSERT_TRUE(server);
    auto res = client()->Post("/api/projects", R"({"assignment_id": 501, "course_id": 77})", "application/json");
    ASSERT_TRUE(res);
    auto answer = json::parse(res->body);
    EXPECT_EQ(answer["created"], true);
    // The same eight as in the snapshot checked in full above. The single row below then covers
    // all the rounds: four killed presses and one finished press leave one project.
    EXPECT_EQ(answer["sources"].size(), 8u);
    EXPECT_EQ(project_rows(), 1);
}

}  // namespace
}  // namespace tw::projects_test
