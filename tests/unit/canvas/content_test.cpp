// Course content against the fake Canvas and the bundled demo account: the syllabus of record
// with its fallbacks and the student's copy, the syllabus link, file texts, announcements and
// the outline, and what they log.

#include "canvas/content.hpp"

#include <gtest/gtest.h>

#include "core/config.hpp"
#include "core/fetch.hpp"
#include "core/log.hpp"
#include "fakes/fake_canvas.hpp"
#include "records/overrides.hpp"
#include "support/testkit.hpp"

namespace tw::canvas {
namespace {

using test::FakeCanvas;

// A plain text of exactly n characters (no blank at either end), wrapped in a paragraph.
std::string text_of(std::size_t n) {
    // The sentence is 72 ASCII characters with its closing blank, so in the text built here bytes
    // and characters are the same count. That lets the tests compare size() with a length in
    // characters.
    const std::string words = "Office hours are Tuesday afternoons; late work loses ten percent a day. ";
    std::string out;
    while (out.size() < n) out += words;
    out.resize(n);
    // A cut can fall on a blank: n = 72 ends on the blank after "day.", and n = 7 on the one after
    // "Office". Trimming would then make the text one character short and move the cases that sit
    // at 199 and 200, so the blank becomes a full stop. back() needs a non-empty string, so n must
    // be at least 1.
    if (out.back() == ' ') out.back() = '.';
    return out;
}
std::string html_of(std::size_t n) {
    return "<p>" + text_of(n) + "</p>";
}

// Builds the course object a live syllabus read receives. An absent body is sent as an explicit
// JSON null with the key still present, which differs from an empty string and from a missing key.
Json course_with_body(std::int64_t id, const std::optional<std::string>& body) {
    return Json{{"id", id}, {"name", "Course"}, {"syllabus_body", body ? Json(*body) : Json(nullptr)}};
}

// Shared fixture for the tests that need a sandbox, a connection or the stored syllabus rows. A
// live test creates a FakeCanvas, calls connect() with it, and then reads through
// request_context(DataSource::Live). Rows in the overrides store are looked up under uid(), which
// reads the settings afresh at each call.
class Content : public test::SandboxedTest {
protected:
    // The fake Canvas serves downloads from loopback, which stands in for the school's public host.
    void SetUp() override {
        SandboxedTest::SetUp();
        fetch::set_default_guard({{}, [](const fetch::Address& a) { return a.to_string() == "127.0.0.1"; }});
    }
    void TearDown() override {
        // Undone in reverse order of SetUp: the guard first, then the sandbox. Without this the
        // loopback exception would carry over into whichever test runs next in the same process.
        fetch::set_default_guard({});
        SandboxedTest::TearDown();
    }
    void connect(const FakeCanvas& canvas) { config::connect_canvas(canvas.base_url(), canvas.token()); }
    static std::int64_t uid() { return config::settings().user_id; }
    static std::string front_page(std::int64_t id) { return "/api/v1/courses/" + std::to_string(id) + "/front_page"; }
    static std::string course(std::int64_t id) { return "/api/v1/courses/" + std::to_string(id); }

    // Nothing a read logs may carry the token or a download link's credential.
    static void expect_clean(const log::Capture& logs, const std::string& token) {
        // Looks for the token by value, but for a download credential by its parameter name, so a
        // logged link fails here whatever its verifier is. Tests that plant a known verifier value
        // also search for that value themselves.
        for (const auto& line : logs.lines()) {
            EXPECT_EQ(line.find(token), std::string::npos) << line;
            EXPECT_EQ(line.find("verifier"), std::string::npos) << line;
        }
    }
};

// ---- the syllabus of record ------------------------------------------------------------------------

TEST(SyllabusStub, CountsCharactersOfTheTrimmedText) {
    struct Case {
        const char* name;
        std::optional<std::string> text;
        bool stub;
    };
    // Each é takes two bytes in UTF-8, so 199 of them are 398 bytes. A check that counted bytes
    // would see more than 200 and wrongly call this text a full syllabus.
    std::string accented;
    for (int i = 0; i < 199; ++i) accented += "é";
    // The limit is 200 characters after trimming: 199 is a stub, 200 is not. The padded 199 case
    // is 205 characters before trimming, so it comes out as a stub only if the blanks are dropped
    // before counting. An absent text counts as a stub just like an empty one.
    const Case cases[] = {
        {"absent", std::nullopt, true},
        {"empty", "", true},
        {"199 characters", text_of(199), true},
        {"200 characters", text_of(200), false},
        {"200 characters inside blanks", "  \n" + text_of(200) + " \u00a0", false},
        {"199 characters inside blanks", "   " + text_of(199) + "   ", true},
        {"199 two-byte characters (398 bytes)", accented, true},
        {"200 two-byte characters", accented + "é", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_syllabus_stub(c.text), c.stub);
    }
}

TEST_F(Content, StubBodiesFallBackToALongerFrontPageOnly) {
    FakeCanvas canvas;
    connect(canvas);
    // One row per combination of body and front page length, with the result expected from it. A
    // body of 0 stands for a null syllabus_body, not for an empty paragraph. front_read says
    // whether the front page may be requested at all, which is checked apart from whether it wins.
    struct Case {
        const char* name;
        std::size_t body;
        std::optional<std::size_t> front;  // none: the course has no front page (404)
        bool front_read;
        std::size_t chars;
        SyllabusOrigin origin;
        std::string_view title;
    };
    // Two rules meet here. The front page is asked for only when the body is under 200 characters,
    // so 199 reads it and 200 does not, even with 2000 characters waiting there. Once read, it
    // must be strictly longer to win: 150 against 150 keeps the body, while 90 against an empty
    // body takes the front page.
    const Case cases[] = {
        {"stub body, long front page", 150, 2000, true, 2000, SyllabusOrigin::FrontPage, SYLLABUS_TITLE_FRONT_PAGE},
        {"stub body, shorter front page", 150, 100, true, 150, SyllabusOrigin::Syllabus, SYLLABUS_TITLE},
        {"stub body, equal front page", 150, 150, true, 150, SyllabusOrigin::Syllabus, SYLLABUS_TITLE},
        {"stub body, no front page", 150, std::nullopt, true, 150, SyllabusOrigin::Syllabus, SYLLABUS_TITLE},
        {"empty body, short front page", 0, 90, true, 90, SyllabusOrigin::FrontPage, SYLLABUS_TITLE_FRONT_PAGE},
        {"199 characters", 199, 2000, true, 2000, SyllabusOrigin::FrontPage, SYLLABUS_TITLE_FRONT_PAGE},
        {"200 characters", 200, 2000, false, 200, SyllabusOrigin::Syllabus, SYLLABUS_TITLE},
        {"full body", 250, 2000, false, 250, SyllabusOrigin::Syllabus, SYLLABUS_TITLE},
    };
    std::int64_t id = 41021;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        canvas.clear_switches();
        // The request count checked at the end of the loop has to cover this case alone, so
        // earlier requests are dropped first.
        canvas.clear_requests();
        // A length of 0 is turned into an absent body before html_of is called, because text_of
        // cannot build an empty text.
        canvas.serve(course(id), course_with_body(id, c.body ? std::optional(html_of(c.body)) : std::nullopt));
        if (c.front)
            canvas.serve(front_page(id), Json{{"url", "home"}, {"front_page", true}, {"body", html_of(*c.front)}});
        else
            canvas.fail(front_page(id), 404);

        auto record = syllabus_of_record(request_context(DataSource::Live), id);
        ASSERT_TRUE(record.has_value());
        // size() counts bytes, which equals the character count here because the generated text is
        // plain ASCII. It also shows that the paragraph tags are gone from the text: 150
        // characters of content give 150, not 157.
        EXPECT_EQ(record->content_text.size(), c.chars);
        EXPECT_EQ(record->canvas_origin, c.origin);
        EXPECT_EQ(record->title, c.title);
        EXPECT_EQ(record->record_source, overrides::SyllabusSource::Canvas);
        EXPECT_EQ(canvas.requests_to(front_page(id)).size(), c.front_read ? 1u : 0u);
        ++id;  // a fresh class each time: the mirror row of one case must not serve the next
    }
}

TEST_F(Content, DemoAccountSyllabiFromFixtures) {
    FakeCanvas canvas;  // connected, but every read here comes from the fixture files
    connect(canvas);
    const std::string demo(DEMO_CANVAS_URL);  // where the demo account's links lead

    auto bio = syllabus_of_record(request_context(DataSource::Fixtures), 41021);
    ASSERT_TRUE(bio);
    EXPECT_EQ(bio->canvas_origin, SyllabusOrigin::Syllabus);
    EXPECT_EQ(bio->title, "Syllabus");
    EXPECT_TRUE(bio->content_text.starts_with("BIO 201: Cell Biology"));
    // Links in fixture mode are built on the demo account's address even though a different Canvas
    // is connected, so they lead to where the demo course lives.
    EXPECT_EQ(bio->canvas_url, demo + "/courses/41021/assignments/syllabus");

    // A one-line link to the home page: the home page is the syllabus.
    auto engl = syllabus_of_record(request_context(DataSource::Fixtures), 41022);
    ASSERT_TRUE(engl);
    EXPECT_EQ(engl->canvas_origin, SyllabusOrigin::FrontPage);
    EXPECT_EQ(engl->title, "Syllabus (from the course home page)");

    // No syllabus body at all, the native tab hidden, an outside tool in its place.
    auto seminar = syllabus_of_record(request_context(DataSource::Fixtures), 41024);
    ASSERT_TRUE(seminar);
    EXPECT_EQ(seminar->canvas_origin, SyllabusOrigin::FrontPage);
    EXPECT_EQ(seminar->canvas_url, demo + "/courses/41024/external_tools/2291");
    EXPECT_TRUE(canvas.requests().empty());

    // Reading from fixtures writes the mirror row too. The row holds the text that won, here the
    // home page's, and not the one-line body it replaced, so a later read from the store gives the
    // same syllabus.
    auto stored = overrides::get_syllabus(uid(), 41022);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->source, "canvas");
    EXPECT_EQ(stored->text, engl->content_text);
    // The record takes its timestamp from the stored row, so the JSON and the store must agree
    // exactly.
    EXPECT_EQ(to_json(*engl)["updated_at"], stored->updated_at);
    EXPECT_EQ(to_json(*engl)["canvas_origin"], "front_page");
}

TEST_F(Content, TheStudentsCopyWinsOverLaterCanvasChanges) {
    FakeCanvas canvas;
    connect(canvas);
    const std::int64_t id = 41023;
    // The first live read puts a "canvas" row in the store. The paste that follows therefore has
    // to replace an existing mirror row, not just fill an empty place.
    canvas.serve(course(id), course_with_body(id, html_of(300)));
    ASSERT_EQ(syllabus_of_record(request_context(DataSource::Live), id)->record_source,
              overrides::SyllabusSource::Canvas);

    // With no source argument the text is stored as pasted, as the record_source check below
    // shows. The returned row is kept so that its updated_at can be compared after later reads.
    auto pasted = overrides::set_syllabus(uid(), id, "My own notes on the syllabus.");
    ASSERT_TRUE(pasted);
    canvas.serve(course(id), course_with_body(id, html_of(900)));  // the teacher rewrites it
    // Reading twice matters: if the first read mirrored the teacher's new text over the student's
    // row, only the second would show it. The unchanged updated_at proves that reading does not
    // rewrite the row either.
    for (int read = 0; read < 2; ++read) {
        auto record = syllabus_of_record(request_context(DataSource::Live), id);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->content_text, "My own notes on the syllabus.");
        EXPECT_EQ(record->record_source, overrides::SyllabusSource::Pasted);
        EXPECT_EQ(record->title, "Syllabus (edited by you)");
        EXPECT_EQ(record->updated_at, pasted->updated_at);
    }
    EXPECT_EQ(overrides::get_syllabus(uid(), id)->source, "pasted");

    (void)overrides::set_syllabus(uid(), id, "Fetched from the department site.", overrides::SyllabusSource::Url);
    EXPECT_EQ(syllabus_of_record(request_context(DataSource::Live), id)->title, "Syllabus (fetched from your link)");

    // Clearing hands the class back to Canvas, which is mirrored again.
    (void)overrides::set_syllabus(uid(), id, "  ");
    auto back = syllabus_of_record(request_context(DataSource::Live), id);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->content_text.size(), 900u);
    EXPECT_EQ(overrides::get_syllabus(uid(), id)->source, "canvas");
}

TEST_F(Content, UnreachableCanvasServesTheMirrorOrNothing) {
    // Keeps the fake's address beyond its lifetime, since the links expected below are still built
    // on it after the server has gone.
    std::string gone;
    {
        // The inner scope ends the fake while the settings still point at its address, so the live
        // reads after it fail to connect. The one read inside the scope is what leaves a stored
        // copy of 41021 to fall back on.
        FakeCanvas canvas;
        connect(canvas);
        gone = canvas.base_url();
        ASSERT_TRUE(syllabus_of_record(request_context(DataSource::Live), 41021));  // stores the mirror
    }
    log::Capture logs;
    auto view = syllabus_view(request_context(DataSource::Live), 41021);
    ASSERT_TRUE(view.record);
    EXPECT_EQ(view.record->record_source, overrides::SyllabusSource::Canvas);
    EXPECT_TRUE(view.record->content_text.starts_with("BIO 201: Cell Biology"));
    // A timestamp is present because the record comes from the stored row. Compare the unreadable
    // store test below, where the text comes straight from Canvas data and the field is empty.
    EXPECT_TRUE(view.record->updated_at.has_value());
    EXPECT_EQ(view.record->canvas_url, gone + "/courses/41021/assignments/syllabus");
    EXPECT_TRUE(logs.contains("syllabus fetch failed (course 41021); serving the stored copy, if any."))
        << testing::PrintToString(logs.lines());

    // Without a stored row there is no syllabus, only the link.
    auto none = syllabus_view(request_context(DataSource::Live), 41025);
    EXPECT_FALSE(none.record);
    EXPECT_EQ(none.link, gone + "/courses/41025/assignments/syllabus");
    // A failed read must not leave an empty row behind, or a later read would find a stored copy
    // with nothing in it.
    EXPECT_FALSE(overrides::get_syllabus(uid(), 41025));
    // The token is written out because the fake that could supply it was destroyed at the end of
    // the inner scope.
    expect_clean(logs, "fake-token");

    // No token at all reads the same way.
    config::disconnect_canvas();
    // Disconnecting leaves the stored rows in place: 41021 is still answered from its mirror, and
    // 41025, which was never stored, still has nothing.
    EXPECT_TRUE(syllabus_of_record(request_context(DataSource::Live), 41021));
    EXPECT_FALSE(syllabus_of_record(request_context(DataSource::Live), 41025));
}

TEST_F(Content, AStoreThatCannotBeReadServesCanvasText) {
    // The store is damaged before the first read, so both looking up an override and mirroring the
    // text have nothing usable to work with. The read must still return a syllabus, because the
    // text itself comes from the fixture files.
    test::replace_database_with_garbage();
    log::Capture logs;
    auto record = syllabus_of_record(request_context(DataSource::Fixtures), 41021);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->record_source, overrides::SyllabusSource::Canvas);
    // With no stored row there is no time to report, so the field stays empty and no made-up time
    // is given.
    EXPECT_FALSE(record->updated_at);
    EXPECT_TRUE(logs.contains("error canvas: syllabus store read failed; serving Canvas's copy with no override."))
        << testing::PrintToString(logs.lines());
}

TEST_F(Content, SyllabusLinkFollowsTheVisibleNavigation) {
    FakeCanvas canvas;
    connect(canvas);
    const std::string base = canvas.base_url();
    const std::string tabs = "/api/v1/courses/41021/tabs";
    const std::string canonical = base + "/courses/41021/assignments/syllabus";
    // Leaves html_url and hidden out entirely unless they are asked for, so the cases also cover
    // tabs that lack those keys.
    auto tab = [](const char* id, const char* label, std::optional<std::string> url, bool hidden = false) {
        Json t{{"id", id}, {"label", label}, {"type", "internal"}};
        if (url) t["html_url"] = *url;
        if (hidden) t["hidden"] = true;
        return t;
    };
    struct Case {
        const char* name;
        Json tabs;
        std::string want;
    };
    // A tab matches by its id "syllabus" or by a label containing that word in any letter case,
    // and a hidden tab is skipped. In the first case tool 9 matches but is hidden, so tool 7 is
    // used and its relative path is put after the base address. When no visible match has a link,
    // the result is the course's standard syllabus page.
    const Case cases[] = {
        {"hidden Course Syllabus passed over for a visible relative one",
         Json::array({tab("context_external_tool_9", "Course Syllabus", "/courses/41021/external_tools/9", true),
                      tab("context_external_tool_7", "Simple SYLLABUS", "/courses/41021/external_tools/7")}),
         base + "/courses/41021/external_tools/7"},
        {"absolute link kept", Json::array({tab("syllabus", "Outline", "https://syllabi.example.edu/bio201")}),
         "https://syllabi.example.edu/bio201"},
        {"native tab matched by id",
         Json::array({tab("home", "Home", "/courses/41021"),
                      tab("syllabus", "Course info", "/courses/41021/assignments/syllabus")}),
         canonical},
        {"matching tab without a link", Json::array({tab("syllabus", "Syllabus", std::nullopt)}), canonical},
        {"only hidden tabs", Json::array({tab("syllabus", "Syllabus", "/x", true)}), canonical},
        {"no syllabus tab", Json::array({tab("home", "Home", "/courses/41021")}), canonical},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        canvas.serve(tabs, c.tabs);
        EXPECT_EQ(syllabus_link(request_context(DataSource::Live), 41021), c.want);
    }
    // A failed tabs read gives the same answer as a course without a syllabus tab, so the caller
    // always has a link to show.
    canvas.clear_switches();
    canvas.fail(tabs, 500);
    EXPECT_EQ(syllabus_link(request_context(DataSource::Live), 41021), canonical);
    EXPECT_EQ(syllabus_link(request_context(DataSource::Fixtures), 41024),
              std::string(DEMO_CANVAS_URL) + "/courses/41024/external_tools/2291");
}

// ---- downloads: the linked-file arm and file_text -----------------------------------------------
// These fetch file bodies from the fake Canvas on 127.0.0.1 through the link fetch.

class Downloads : public Content {};

TEST_F(Downloads, LinkedFileArmInBothAnchorForms) {
    FakeCanvas canvas;
    connect(canvas);
    const std::string notes = text_of(1200);
    canvas.serve_download(5520005, notes, "text/plain; charset=utf-8");
    canvas.serve_download(5540002, "# Reading questions\n\n" + text_of(800), "text/markdown");
    struct Case {
        const char* name;
        std::int64_t course;
        std::string body;
        std::string starts;
        std::string listing;  // the files listing read, or empty when it must not be
    };
    // The first anchor carries the file id in its path, so the file can be read directly; the text
    // still comes from the connected fake, not from the host named in the href. The second has a
    // file name but no id, so the course's files listing must be searched. Its capital tag and
    // attribute names, the padded title and the changed letter case show that matching ignores all
    // of these.
    const Case cases[] = {
        {"anchor naming the course file", 41022,
         "<p>The full syllabus: <a class=\"instructure_file_link instructure_scribd_file\" "
         "title=\"peer-review-notes.txt\" "
         "href=\"https://northbrook.instructure.com/courses/41022/files/5520005?wrap=1\">notes</a></p>",
         "Office hours are Tuesday", ""},
        {"anchor naming the file only", 41024,
         "<p>See <A HREF=\"/courses/41024/file_contents/course%20files/reading-questions-unit4.md\" "
         "class=\"instructure_file_link\" TITLE=\" READING-questions-unit4.md \">the questions</A>.</p>",
         "# Reading questions", "/api/v1/courses/41024/files"},
    };
    log::Capture logs;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        canvas.clear_requests();
        canvas.serve(course(c.course), course_with_body(c.course, c.body));
        // Without a front page, a longer home page cannot win over the short body, which leaves
        // the linked file as the source.
        canvas.fail(front_page(c.course), 404);
        auto record = syllabus_of_record(request_context(DataSource::Live), c.course);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->canvas_origin, SyllabusOrigin::LinkedFile);
        EXPECT_EQ(record->title, "Syllabus (from the linked file)");
        EXPECT_TRUE(record->content_text.starts_with(c.starts)) << record->content_text.substr(0, 60);
        if (!c.listing.empty()) {
            EXPECT_EQ(canvas.requests_to(c.listing).size(), 1u);
        }

        // Fixture mode never downloads: the stub stands.
        canvas.clear_requests();
        // Passes the body straight in, so the row stored by the live read above cannot answer. The
        // check rules out LinkedFile without naming the expected origin, because in the fixtures
        // these courses have home pages that can replace a stub.
        auto offline = canvas_syllabus_text(request_context(DataSource::Fixtures), c.course, c.body);
        EXPECT_NE(offline.origin, SyllabusOrigin::LinkedFile);
        EXPECT_TRUE(canvas.requests().empty());
    }
    expect_clean(logs, canvas.token());
}

TEST_F(Downloads, LinkedFileArmMovesPastAnchorsThatGiveNothing) {
    FakeCanvas canvas;
    connect(canvas);
    // The anchors in the body are tried in order and each of the first three fails in its own way:
    // the file object answers 404, the type is not one that is read, and the name is not in the
    // course's listing. The fourth has an empty title and is found by its id alone.
    canvas.fail("/api/v1/courses/41022/files/5520003", 404);
    const std::string body =
        "<p>Policies: <a class=\"instructure_file_link\" title=\"MLA9-Quick-Guide.pdf\" "
        "href=\"/courses/41022/files/5520003/download?verifier=s3cr3t\">guide</a>, "
        "<a class=\"instructure_file_link\" title=\"Essay3-Assignment-Sheet.docx\" "
        "href=\"/courses/41022/files/5520004\">sheet</a>, "
        "<a class=\"instructure_file_link\" title=\"handout.pdf\" href=\"/files/handout.pdf\">not in the course</a>, "
        "<a class=\"instructure_file_link\" title=\"\" "
        "href=\"/courses/41022/files/5520005?verifier=s3cr3t\">notes</a></p>";
    log::Capture logs;
    auto text = syllabus_file_text(request_context(DataSource::Live), 41022, body);
    ASSERT_TRUE(text);
    // No download body was set for this file, and the fake's own body starts with the file's name.
    // The text therefore tells which anchor was finally used.
    EXPECT_TRUE(text->starts_with("peer-review-notes.txt"));
    EXPECT_TRUE(logs.contains("syllabus linked-file read failed (course 41022, 'MLA9-Quick-Guide.pdf')."))
        << testing::PrintToString(logs.lines());
    // The .docx has no text for us: nothing downloaded, nothing logged about it.
    EXPECT_TRUE(canvas.requests_to(FakeCanvas::download_path(5520004)).empty());
    EXPECT_FALSE(logs.contains("Essay3"));
    // Two of the links carry this verifier value, one in the anchor whose failure is logged. The
    // log line names the file by its title, so the value must not turn up anywhere.
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
}

TEST_F(Downloads, FileTextReadsTheObjectFirstAndDownloadsOnlyWhatItCanRead) {
    FakeCanvas canvas;
    connect(canvas);
    const std::string base = canvas.base_url();
    auto file_link = [&](std::int64_t course_id, std::int64_t file_id) {
        return base + "/courses/" + std::to_string(course_id) + "/files/" + std::to_string(file_id);
    };
    // Copies the real fixture object and changes just its size, so the case differs from a
    // readable PDF in that one respect.
    Json big = canvas.fixture("course_41021_files.json")[2];  // Sample-Lab-Report.pdf
    // 20 * 1024 * 1024 is 20971520 bytes. The size stated in the file object is enough to refuse
    // the file before any of it is downloaded.
    big["size"] = 20 * 1024 * 1024;
    canvas.serve("/api/v1/courses/41021/files/5510003", big);
    canvas.fail("/api/v1/courses/41021/files/5510005", 404);
    canvas.fail(FakeCanvas::download_path(5520003), 503);

    // There are three outcomes. Text means the file was read; an error means a read failed;
    // neither means the file is of a kind or size that is passed over, which is not a failure.
    // downloaded is checked separately because a failed download and a failed object read both end
    // in an error.
    struct Case {
        const char* name;
        std::string title;
        std::string link;
        std::optional<std::string> starts;  // the text's beginning
        std::optional<std::string> error;
        std::int64_t download;  // the file whose download is (or is not) asked for
        bool downloaded;
    };
    // A direct download link as a page might carry it, with the file's own verifier.
    const std::string listed = canvas.fixture("course_41024_files.json")[1]["url"];
    // Takes everything from "verifier=" onward in the fixture's link and puts it on the fake's
    // download address. The fixture link must contain that parameter, since substr throws when
    // find returns npos.
    const std::string signed_link =
        base + FakeCanvas::download_path(5540002) + "?download_frd=1&" + listed.substr(listed.find("verifier="));
    // An error is labelled "file:" plus the title, or plus the link when the title is empty. The
    // link loses its query first, so "/courses/41021/files/5510005?verifier=s3cr3t" is reported as
    // "file:/courses/41021/files/5510005". The last two cases share one direct link and differ
    // only in title: the .md name is downloaded and the .docx name is not, so there the title's
    // extension decides.
    const Case cases[] = {
        {"text file", "peer-review-notes.txt", file_link(41022, 5520005), "peer-review-notes.txt", std::nullopt,
         5520005, true},
        {"image", "onion-root-tip-400x.png", file_link(41021, 5510004), std::nullopt, std::nullopt, 5510004, false},
        {"video", "Lab Safety Video.mp4", file_link(41021, 5510006), std::nullopt, std::nullopt, 5510006, false},
        {"20 MB PDF", "Sample-Lab-Report.pdf", file_link(41021, 5510003), std::nullopt, std::nullopt, 5510003, false},
        {"the demo's 23 MB course reader", "ENGL110-Course-Reader-Fall2026.pdf", file_link(41022, 5520006),
         std::nullopt, std::nullopt, 5520006, false},
        {"file object read fails", "Final-Review-Questions.pdf", file_link(41021, 5510005), std::nullopt,
         "file:Final-Review-Questions.pdf", 5510005, false},
        {"object read fails, no title", "", "/courses/41021/files/5510005?verifier=s3cr3t", std::nullopt,
         "file:/courses/41021/files/5510005", 5510005, false},
        {"download fails", "MLA9-Quick-Guide.pdf", file_link(41022, 5520003), std::nullopt, "file:MLA9-Quick-Guide.pdf",
         5520003, true},
        {"direct link to a text file", "reading-questions-unit4.md", signed_link, "reading-questions-unit4.md",
         std::nullopt, 5540002, true},
        {"direct link to another type", "reading-questions.docx", signed_link, std::nullopt, std::nullopt, 5540002,
         false},
    };
    log::Capture logs;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        canvas.clear_requests();
        Source s;
        s.kind = "file";
        s.title = c.title;
        s.canvas_url = c.link;
        FileText got = file_text(request_context(), s);
        if (c.starts) {
            ASSERT_TRUE(got.text);
            EXPECT_TRUE(got.text->starts_with(*c.starts)) << *got.text;
        } else {
            EXPECT_FALSE(got.text);
        }
        EXPECT_EQ(got.error, c.error);
        // Counts requests for the content itself, not for the file object. In the 503 case the
        // count is one, so a failed download is not tried again.
        EXPECT_EQ(canvas.requests_to(FakeCanvas::download_path(c.download)).size(), c.downloaded ? 1u : 0u);
    }
    expect_clean(logs, canvas.token());
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
}

// ---- files and module items -------------------------------------------------------------------------

TEST_F(Content, FileStubsNeverCarryThePreSignedLink) {
    FakeCanvas canvas;
    connect(canvas);
    auto raw = read(resources::FILES, request_context(DataSource::Fixtures), 41021);
    ASSERT_TRUE(raw);
    // The link is built from the connection's address, the course and the file id, not copied from
    // the raw object's url, which is a download link.
    FileStub stub = normalize_file(request_context(), (*raw)[0], 41021);
    EXPECT_EQ(to_json(stub), nlohmann::ordered_json::parse(R"({"kind":"file","id":5510001,
        "title":"BIO201-Syllabus-Fall2026.pdf","canvas_url":")" +
                                                           canvas.base_url() +
                                                           R"(/courses/41021/files/5510001",
        "content_type":"application/pdf","size":184233})"));
    EXPECT_EQ(to_json(stub.to_source())["canvas_url"], stub.canvas_url);

    // Without an id no course link can be built, so the raw url is used with its query cut off.
    // That removes both download_frd and the verifier and leaves the bare path.
    FileStub no_id = normalize_file(
        request_context(),
        Json{{"display_name", "x.pdf"}, {"url", "https://school.edu/files/9/download?download_frd=1&verifier=abc"}},
        41021);
    EXPECT_EQ(no_id.canvas_url, "https://school.edu/files/9/download");
    EXPECT_FALSE(no_id.id);
}

TEST_F(Content, ModuleItemsFlattenWithEveryKey) {
    auto modules = read(resources::MODULES, request_context(DataSource::Fixtures), 41021);
    ASSERT_TRUE(modules);
    const Json& start = (*modules)[0];
    auto page = to_json(normalize_module_item(start, start["items"][1]));
    EXPECT_EQ(page["kind"], "module_item");
    EXPECT_EQ(page["module"], "Start Here");
    EXPECT_EQ(page["module_id"], 660101);
    EXPECT_EQ(page.size(), 11u);

    // Values missing from the input are written as null and their keys are kept, so a reader of
    // the JSON can rely on the same eleven keys for each item.
    auto bare = to_json(
        normalize_module_item(Json{{"name", "Week 1"}}, Json{{"title", "Read chapter 1"}, {"type", "SubHeader"}}));
    EXPECT_EQ(bare, nlohmann::ordered_json::parse(R"({"kind":"module_item","id":null,"module":"Week 1","module_id":null,
        "title":"Read chapter 1","type":"SubHeader","canvas_url":null,"external_url":null,"content_id":null,
        "page_url":null,"position":null})"));
}

// ---- announcements -----------------------------------------------------------------------------------

TEST_F(Content, AnnouncementsNewestFirstUndatedLast) {
    auto demo = get_announcements(request_context(DataSource::Fixtures), 41021);
    ASSERT_EQ(demo.size(), 3u);
    EXPECT_EQ(demo[0].title, "Final exam room and review session");
    EXPECT_EQ(demo[2].posted_at, "2026-08-21T13:00:00Z");  // no posted_at: created_at stands in

    FakeCanvas canvas;
    connect(canvas);
    auto topic = [](const char* title, std::optional<std::string> posted, std::optional<std::string> created) {
        return Json{{"id", 1},
                    {"title", title},
                    {"message", "<p>Body of <b>" + std::string(title) + "</b></p>"},
                    {"posted_at", posted ? Json(*posted) : Json(nullptr)},
                    {"created_at", created ? Json(*created) : Json(nullptr)},
                    {"html_url", "https://x/t"}};
    };
    // Six topics at two a page need three pages, so the order can be right only if the pages are
    // joined before sorting.
    canvas.set_page_size(2);
    canvas.serve(
        "/api/v1/courses/41021/discussion_topics",
        Json::array({topic("undated", std::nullopt, std::nullopt), topic("older", "2026-09-01T10:00:00Z", std::nullopt),
                     topic("same day first", "2026-10-01T10:00:00Z", std::nullopt),
                     topic("created only", std::nullopt, "2026-11-01T10:00:00Z"),
                     topic("", "2026-10-01T10:00:00Z", std::nullopt),
                     topic("undated too", std::nullopt, std::nullopt)}));
    auto got = get_announcements(request_context(DataSource::Live), 41021);
    std::vector<std::string> titles;
    for (const auto& a : got) titles.push_back(a.title);
    // Topics sort by posted_at, or by created_at when that is null, which puts "created only"
    // (November) ahead of the October pair. Equal dates and the two undated topics keep the order
    // Canvas sent. An empty title is shown as "Announcement". All six topics share id 1 and all
    // six come out, so the id is not used to drop duplicates.
    EXPECT_EQ(titles, (std::vector<std::string>{"created only", "same day first", "Announcement", "older", "undated",
                                                "undated too"}));
    EXPECT_EQ(got[0].text, "Body of created only");
    EXPECT_FALSE(got[4].posted_at);
    EXPECT_NE(canvas.requests()[0].query.find("only_announcements=true"), std::string::npos);

    // A hidden Announcements tab answers 403: no announcements, a log line, no failure.
    canvas.clear_switches();
    canvas.fail("/api/v1/courses/41025/discussion_topics", 403);
    log::Capture logs;
    EXPECT_TRUE(get_announcements(request_context(DataSource::Live), 41025).empty());
    EXPECT_TRUE(logs.contains("announcements fetch failed (course 41025); scanning without them."));
    expect_clean(logs, canvas.token());
}

// ---- the outline and the module items it may have to read itself ---------------------------------

std::vector<std::string> unit_titles(const Outline& o) {
    // Puts each unit's title and item count into one string, such as "Finals Week (3)", so that a
    // single comparison checks order, names and counts together.
    std::vector<std::string> out;
    for (const auto& u : o.units) out.push_back(u.title + " (" + std::to_string(u.items.size()) + ")");
    return out;
}

TEST_F(Content, OutlineInCanvasOrderWithEmptyModules) {
    auto outline = get_outline(request_context(DataSource::Fixtures), 41021);
    ASSERT_TRUE(outline.connected);
    EXPECT_EQ(unit_titles(outline),
              (std::vector<std::string>{"Start Here (4)", "Unit 1: Chemistry of Life and Membranes (5)",
                                        "Unit 3: The Cell Cycle (6)", "Finals Week (3)", "Optional Enrichment (0)"}));

    FakeCanvas canvas;
    connect(canvas);
    canvas.serve(
        "/api/v1/courses/41021/modules",
        Json::array({Json{{"id", 1},
                          {"name", ""},
                          {"items", Json::array({Json{{"title", "Intro"}}, Json{{"title", ""}}, Json{{"id", 3}}})}},
                     Json{{"id", 2}, {"name", "Later"}, {"items", Json::array()}}}));
    auto live = get_outline(request_context(DataSource::Live), 41021);
    ASSERT_TRUE(live.connected);
    // The unnamed module falls back to "Unit". Of its three items just "Intro" counts, as one has
    // an empty title and one has no title at all. The module with an empty list is kept and shown
    // with zero.
    EXPECT_EQ(unit_titles(live), (std::vector<std::string>{"Unit (1)", "Later (0)"}));
    EXPECT_EQ(modules_link(request_context(), 41021), canvas.base_url() + "/courses/41021/modules");
}

TEST_F(Content, OutlineEntriesCarryTheirKindAndAbsoluteLink) {
    // The demo account's links name its own Canvas site, whatever connection is set up.
    FakeCanvas canvas;
    connect(canvas);
    auto demo = get_outline(request_context(DataSource::Fixtures), 41021);
    ASSERT_FALSE(demo.units.empty());
    const auto& start = demo.units.front();
    // entries and items describe the same module items side by side, so their lengths must match.
    // The size is asserted before entries are read by index.
    ASSERT_EQ(start.entries.size(), start.items.size());
    // Compared as dumped text, which fixes the order of the keys as well as their values. A header
    // has a null link, not a missing key.
    EXPECT_EQ(to_json(start.entries[0]).dump(), R"({"title":"Course information","kind":"header","html_url":null})");
    EXPECT_EQ(start.entries[2].kind, "file");
    EXPECT_EQ(start.entries[2].html_url, "https://northbrook.instructure.com/courses/41021/modules/items/770103");
    EXPECT_EQ(modules_link(request_context(DataSource::Fixtures), 41021),
              "https://northbrook.instructure.com/courses/41021/modules");

    // Live: a relative link lands on the connection's site; an absolute one stays as it is.
    canvas.serve(
        "/api/v1/courses/41021/modules",
        Json::array({Json{
            {"id", 1},
            {"name", "Week 1"},
            {"items", Json::array({
                          Json{{"title", "Read"}, {"type", "Page"}, {"html_url", "/courses/41021/modules/items/1"}},
                          Json{{"title", "Quiz"}, {"type", "Quiz"}, {"html_url", "https://other.edu/q"}},
                          Json{{"title", "Video"}, {"type", "ExternalUrl"}},
                          Json{{"title", "Talk"}, {"type", "Discussion"}},
                          Json{{"title", "Tool"}, {"type", "ExternalTool"}},
                          Json{{"title", "Notes"}, {"type", "SubHeader"}, {"html_url", "/x"}},
                      })}}}));
    auto live = get_outline(request_context(DataSource::Live), 41021);
    ASSERT_EQ(live.units.size(), 1u);
    std::vector<std::string> got;
    for (const auto& e : live.units[0].entries) got.push_back(e.kind + " " + e.html_url.value_or("-"));
    // Quiz and Discussion both become "assignment", and ExternalUrl and ExternalTool both become
    // "link". An item without html_url has no link, shown here as "-". The header was sent with
    // "/x" and still comes out without one, so a header's link is dropped.
    EXPECT_EQ(got, (std::vector<std::string>{"page " + canvas.base_url() + "/courses/41021/modules/items/1",
                                             "assignment https://other.edu/q", "link -", "assignment -", "link -",
                                             "header -"}));
}

TEST_F(Content, SyllabusDisplayKeepsLinesOfCanvasTextAndTheStudentsOwn) {
    auto view = syllabus_view(request_context(DataSource::Fixtures), 41022);
    ASSERT_TRUE(view.record);
    // The prompt's text stays one line; the display has the home page's paragraphs and list items.
    EXPECT_EQ(view.record->content_text.find('\n'), std::string::npos);
    EXPECT_TRUE(view.display_text.starts_with("ENGL 110: College Writing II — Fall 2026\nInstructor: "))
        << view.display_text.substr(0, 80);
    EXPECT_NE(view.display_text.find("\n• They Say / I Say, 5th ed.\n"), std::string::npos);

    (void)overrides::set_syllabus(uid(), 41022, "Week 1: cells\nWeek 2: membranes", overrides::SyllabusSource::Pasted);
    EXPECT_EQ(syllabus_view(request_context(DataSource::Fixtures), 41022).display_text,
              "Week 1: cells\nWeek 2: membranes");
}

TEST_F(Content, HiddenModulesTabIsNotConnected) {
    FakeCanvas canvas;
    connect(canvas);
    canvas.fail("/api/v1/courses/41021/modules", 403);
    log::Capture logs;
    auto outline = get_outline(request_context(DataSource::Live), 41021);
    // connected is what tells a failed read from a course with no modules, since units is empty in
    // both cases. The source still names the mode that was asked for.
    EXPECT_FALSE(outline.connected);
    EXPECT_EQ(outline.source, DataSource::Live);
    EXPECT_TRUE(outline.units.empty());
    // This call returns a plain list with no connected flag, so a failed read looks the same as a
    // course without modules.
    EXPECT_TRUE(get_module_outline(request_context(DataSource::Live), 41021).empty());
    EXPECT_TRUE(logs.contains("modules fetch failed (course 41021)."));
    expect_clean(logs, canvas.token());
}

TEST_F(Content, ModulesWithoutInlineItemsAreReadThroughTheirItemsListing) {
    FakeCanvas canvas;
    connect(canvas);
    canvas.set_inline_items_limit(4);  // Canvas leaves out the items of the bigger modules
    canvas.set_page_size(2);           // and their listings come in pages

    auto live = get_outline(request_context(DataSource::Live), 41021);
    auto fixtures = get_outline(request_context(DataSource::Fixtures), 41021);
    ASSERT_TRUE(live.connected);
    // The fixture files hold each module with its items inline, so they serve as the expected
    // result for the live outline put together from separate listings.
    EXPECT_EQ(unit_titles(live), unit_titles(fixtures));
    for (std::size_t i = 0; i < live.units.size(); ++i) EXPECT_EQ(live.units[i].items, fixtures.units[i].items);

    // Counts the item listing requests made so far for one module. The counts below are taken
    // before read_modules runs, because that call reads the modules again.
    auto items_of = [&](int module) {
        return canvas.requests_to("/api/v1/courses/41021/modules/" + std::to_string(module) + "/items");
    };
    // Five items at two a page need three requests, the last bringing a single item. Module 660103
    // has six items and also needs three.
    EXPECT_EQ(items_of(660102).size(), 3u);  // five items, two a page
    EXPECT_EQ(items_of(660103).size(), 3u);
    EXPECT_TRUE(items_of(660101).empty());  // four items came inline
    EXPECT_TRUE(items_of(660105).empty());  // an empty list inline is an empty module
    // The client asks for 100 a page but the fake sends two, so the reader has to follow the
    // further pages and cannot take the first answer as complete.
    EXPECT_NE(items_of(660102)[0].query.find("per_page=100"), std::string::npos);

    // The raw reader hands every module an items list, for the callers that read items.
    auto raw = read_modules(request_context(DataSource::Live), 41021);
    ASSERT_TRUE(raw);
    for (const auto& m : *raw) EXPECT_TRUE(m["items"].is_array());
    // Index 2 is the six-item module, whose items were left out of the modules answer. After the
    // fill they must equal the fixture's raw items in full, not just in number.
    EXPECT_EQ((*raw)[2]["items"],
              (*read(resources::MODULES, request_context(DataSource::Fixtures), 41021))[2]["items"]);
}

TEST_F(Content, AModuleWhoseItemsCannotBeReadIsKeptEmpty) {
    FakeCanvas canvas;
    connect(canvas);
    canvas.set_inline_items_limit(4);
    // Module 660103 has six items, over the inline limit of four, so its items can come only from
    // the listing that fails here. Module 660102 is also over the limit, but its listing works and
    // it keeps its five items, so one failure does not affect the other modules or the connected
    // flag.
    canvas.fail("/api/v1/courses/41021/modules/660103/items", 500);
    log::Capture logs;
    auto outline = get_outline(request_context(DataSource::Live), 41021);
    ASSERT_TRUE(outline.connected);
    EXPECT_EQ(unit_titles(outline),
              (std::vector<std::string>{"Start Here (4)", "Unit 1: Chemistry of Life and Membranes (5)",
                                        "Unit 3: The Cell Cycle (0)", "Finals Week (3)", "Optional Enrichment (0)"}));
    EXPECT_TRUE(logs.contains("module items fetch failed (course 41021, module 660103); keeping it without items."))
        << testing::PrintToString(logs.lines());
    expect_clean(logs, canvas.token());
}

}  // namespace
}  // namespace tw::canvas
