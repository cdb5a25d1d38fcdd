#include "canvas/courses.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "core/config.hpp"
#include "core/log.hpp"
#include "fakes/fake_canvas.hpp"
#include "records/overrides.hpp"
#include "support/testkit.hpp"

namespace tw::canvas {
namespace {

using test::FakeCanvas;

// ---- Link header ---------------------------------------------------------------------------

TEST(NextLink, FindsTheNextEntryWhateverTheOrderAndCase) {
    struct Case {
        const char* name;
        const char* header;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"canvas order",
         "<https://c.edu/api/v1/courses?page=1>; rel=\"current\",<https://c.edu/api/v1/courses?page=2>; rel=\"next\","
         "<https://c.edu/api/v1/courses?page=1>; rel=\"first\",<https://c.edu/api/v1/courses?page=3>; rel=\"last\"",
         "https://c.edu/api/v1/courses?page=2"},
        {"next last, blanks around",
         "<https://c.edu/a?page=1>; rel=\"first\" ,  <https://c.edu/a?page=2> ;  rel=\"next\"  ",
         "https://c.edu/a?page=2"},
        {"rel in upper case", "<https://c.edu/a?page=2>; REL=\"NEXT\"", "https://c.edu/a?page=2"},
        {"other params before rel", "<https://c.edu/a?page=2>; type=\"text/html\"; rel=\"next\"",
         "https://c.edu/a?page=2"},
        {"first next wins", "<https://c.edu/a?page=2>; rel=\"next\", <https://c.edu/a?page=9>; rel=\"next\"",
         "https://c.edu/a?page=2"},
        {"no next", "<https://c.edu/a?page=1>; rel=\"current\", <https://c.edu/a?page=1>; rel=\"last\"", std::nullopt},
        {"entry without segments", "<https://c.edu/a?page=2>", std::nullopt},
        {"unquoted rel does not count", "<https://c.edu/a?page=2>; rel=next", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(next_link(c.header), c.want);
    }
}

TEST(SafeNext, FollowsOnlyTheConnectedOrigin) {
    auto link = [](const std::string& url) { return "<" + url + ">; rel=\"next\""; };
    struct Case {
        const char* name;
        std::string base;
        std::string next;
        bool followed;
    };
    const Case cases[] = {
        {"same origin", "https://school.instructure.com", "https://school.instructure.com/api/v1/courses?page=2", true},
        {"host in another case", "https://School.Instructure.com", "https://school.INSTRUCTURE.com/x?page=2", true},
        {"default port written out", "https://school.instructure.com", "https://school.instructure.com:443/x", true},
        {"explicit port matches", "http://127.0.0.1:8123", "http://127.0.0.1:8123/x?page=2", true},
        {"another host", "https://school.instructure.com", "https://evil.example.com/api/v1/courses?page=2", false},
        {"host as a suffix", "https://school.instructure.com", "https://school.instructure.com.evil.io/x", false},
        {"credentials trick", "https://school.instructure.com", "https://school.instructure.com@evil.io/x", false},
        {"another scheme", "https://school.instructure.com", "http://school.instructure.com/x?page=2", false},
        {"another port", "http://127.0.0.1:8123", "http://127.0.0.1:8124/x?page=2", false},
        {"default port against explicit", "https://school.instructure.com", "https://school.instructure.com:8443/x",
         false},
        {"relative next", "https://school.instructure.com", "/api/v1/courses?page=2", false},
        {"scheme-relative next", "https://school.instructure.com", "//school.instructure.com/x", false},
        {"empty base URL", "", "https://school.instructure.com/x?page=2", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = safe_next(link(c.next), c.base);
        if (c.followed)
            EXPECT_EQ(got, c.next);
        else
            EXPECT_EQ(got, std::nullopt);
    }
}

TEST(CanvasReason, ReadsTheFirstErrorMessageOnly) {
    struct Case {
        const char* name;
        const char* body;
        const char* reason;
    };
    const Case cases[] = {
        {"canvas error", R"({"errors":[{"message":"Invalid access token."}]})", "Invalid access token."},
        {"blanks trimmed", R"({"errors":[{"message":"  user not authorized  "}],"status":"unauthorized"})",
         "user not authorized"},
        {"first entry without message", R"({"errors":[{"code":"x"},{"message":"second"}]})", ""},
        {"empty list", R"({"errors":[]})", ""},
        {"entry not an object", R"({"errors":["oops"]})", ""},
        {"not JSON", "<html>Bad Gateway</html>", ""},
        {"empty body", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Failure f{FailureKind::Rejected, 401, c.body, {}};
        EXPECT_EQ(canvas_reason(f), c.reason);
        EXPECT_EQ(reason_suffix(f), *c.reason ? std::string(" — ") + c.reason : std::string());
    }
}

TEST(NormalizeCanvasUrl, ReducesWhatWasPastedToItsOrigin) {
    struct Case {
        const char* name;
        std::optional<std::string> in;
        const char* want;
    };
    const Case cases[] = {
        {"deep link without scheme", "  school.instructure.com/courses/41021/assignments?",
         "https://school.instructure.com"},
        {"trailing slash", "https://school.instructure.com/", "https://school.instructure.com"},
        {"explicit http kept", "http://canvas.local/login", "http://canvas.local"},
        {"explicit port kept", "https://canvas.school.edu:8443/courses", "https://canvas.school.edu:8443"},
        {"scheme in upper case", "HTTPS://school.instructure.com", "https://school.instructure.com"},
        {"fragment dropped", "school.instructure.com#top", "https://school.instructure.com"},
        {"ftp refused", "ftp://school.instructure.com", ""},
        {"lone scheme separator", "://", ""},
        {"scheme without host", "https://", ""},
        {"scheme with only a path", "https:///courses", ""},
        {"port without a host", "https://:8443/courses", ""},
        {"user without a host", "https://student@/courses", ""},
        {"IPv6 host with a port", "http://[::1]:8443/login", "http://[::1]:8443"},
        {"credentials dropped", "https://alex:hunter2@school.instructure.com/courses",
         "https://school.instructure.com"},
        {"blank", "   ", ""},
        {"absent", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(normalize_canvas_url(c.in), c.want);
    }
}

// ---- whoami -----------------------------------------------------------------------------------

TEST(Whoami, AnswersTheProfileOrAReasonNamingTheWrongField) {
    FakeCanvas canvas;
    const std::string self = "/api/v1/users/self";

    auto profile = whoami(canvas.base_url(), canvas.token());
    ASSERT_TRUE(profile.has_value()) << profile.error();
    EXPECT_EQ(profile->name, "Alex Rivera");
    auto sent = canvas.requests_to(self);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].authorization, "Bearer " + canvas.token());
    EXPECT_EQ(sent[0].query, "");

    EXPECT_EQ(whoami(canvas.base_url(), "wrong").error(),
              "Canvas rejected the token (HTTP 401) — Invalid access token.");

    canvas.fail(self, 401, R"({"errors":[{"message":"Token expired..."}]})");
    EXPECT_EQ(whoami(canvas.base_url(), canvas.token()).error(),
              "Canvas rejected the token (HTTP 401) — Token expired.");

    canvas.fail(self, 401, "");
    EXPECT_EQ(whoami(canvas.base_url(), canvas.token()).error(), "Canvas rejected the token (HTTP 401).");

    canvas.clear_switches();
    canvas.redirect(self, canvas.base_url() + "/login/canvas");
    EXPECT_EQ(whoami(canvas.base_url(), canvas.token()).error(), REASON_NOT_CANVAS);

    canvas.clear_switches();
    canvas.garbage(self);
    EXPECT_EQ(whoami(canvas.base_url(), canvas.token()).error(), REASON_NOT_CANVAS);

    canvas.clear_switches();
    canvas.fail(self, 500);
    EXPECT_EQ(whoami(canvas.base_url(), canvas.token()).error(), REASON_NOT_CANVAS);
}

TEST(Whoami, UnreachableAddress) {
    std::string closed;
    {
        FakeCanvas gone;
        closed = gone.base_url();
    }
    EXPECT_EQ(whoami(closed, "t").error(), REASON_UNREACHABLE);
    EXPECT_EQ(whoami("http://nonexistent.invalid", "t").error(), REASON_UNREACHABLE);
}

// ---- list reads and the course list --------------------------------------------------------------

class CanvasRead : public test::SandboxedTest {
protected:
    void connect(const FakeCanvas& canvas) { config::connect_canvas(canvas.base_url(), canvas.token()); }
    static std::vector<std::int64_t> ids(const CourseList& list) {
        std::vector<std::int64_t> out;
        for (const auto& c : list.courses) out.push_back(c.id);
        return out;
    }
    const std::vector<std::int64_t> demo_ids = {41021, 41022, 41023, 41024, 41025};
};

TEST_F(CanvasRead, PaginatesWithTheTokenInTheHeaderAndTheQueryRepeated) {
    FakeCanvas canvas;
    canvas.set_page_size(2);
    connect(canvas);

    auto list = get_courses(request_context(DataSource::Live));
    ASSERT_TRUE(list.connected);
    EXPECT_EQ(ids(list), demo_ids);

    auto sent = canvas.requests_to("/api/v1/courses");
    ASSERT_EQ(sent.size(), 4u);  // seven raw courses, two a page
    EXPECT_EQ(sent[0].query,
              "enrollment_state=active&include%5B%5D=term&include%5B%5D=teachers&include%5B%5D=total_scores"
              "&per_page=100");
    for (const auto& r : sent) {
        EXPECT_EQ(r.authorization, "Bearer " + canvas.token());
        EXPECT_EQ(r.query.find(canvas.token()), std::string::npos);
    }
    EXPECT_NE(sent[3].query.find("page=4"), std::string::npos);
}

TEST_F(CanvasRead, StopsWhenTheNextPageIsOnAnotherOrigin) {
    FakeCanvas canvas;
    FakeCanvas elsewhere;
    canvas.set_page_size(2);
    canvas.set_link_origin(elsewhere.base_url());
    connect(canvas);

    auto items = paginate(config::canvas_pair(), "/api/v1/courses", {{"per_page", {"100"}}});
    ASSERT_TRUE(items.has_value());
    EXPECT_EQ(items->size(), 2u);
    EXPECT_TRUE(elsewhere.requests().empty());
}

// A Link that leads back to a page already read, or on past any sensible length, stops the read
// with what it has and a word in the log instead of going round for ever.
TEST_F(CanvasRead, PaginationStopsAtAPageAlreadyReadAndAfterAHundredPages) {
    struct Case {
        const char* name;
        std::function<std::string(int page)> next;  // the page the Link names after `page`
        std::size_t pages_read;
        const char* logged;
    };
    const Case cases[] = {
        {"back to the first page", [](int page) { return std::to_string(page % 3 + 1); }, 3, "already read"},
        {"back to itself", [](int page) { return std::to_string(page); }, 1, "already read"},
        {"endless", [](int page) { return std::to_string(page + 1); }, 100, "more than 100 pages"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeCanvas canvas;
        canvas.route("GET", "/api/v1/courses", [&](const test::FakeRequest& req, const std::vector<std::string>&) {
            auto pages = req.query_values("page");
            const int page = pages.empty() ? 1 : std::stoi(pages.front());
            auto reply = test::FakeReply::json(Json::array({Json{{"id", page}}}));
            reply.headers.emplace_back("Link", "<" + canvas.base_url() + "/api/v1/courses?per_page=100&page=" +
                                                   c.next(page) + ">; rel=\"next\"");
            return std::optional(reply);
        });
        connect(canvas);
        log::Capture capture;
        auto items = paginate(config::canvas_pair(), "/api/v1/courses", {{"per_page", {"100"}}, {"page", {"1"}}});
        ASSERT_TRUE(items.has_value());
        EXPECT_EQ(items->size(), c.pages_read);
        EXPECT_EQ(canvas.requests().size(), c.pages_read);
        EXPECT_TRUE(capture.contains(c.logged));
    }
}

TEST_F(CanvasRead, FailuresCarryWhatCanvasAnswered) {
    FakeCanvas canvas;
    connect(canvas);
    canvas.fail("/api/v1/courses/41021/tabs", 403);
    auto refused = paginate(config::canvas_pair(), "/api/v1/courses/41021/tabs");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, FailureKind::Rejected);
    EXPECT_EQ(refused.error().status, 403);
    EXPECT_EQ(canvas_reason(refused.error()), "user not authorized to perform that action");

    canvas.garbage("/api/v1/courses/41021");
    auto garbled = get_one(config::canvas_pair(), "/api/v1/courses/41021");
    ASSERT_FALSE(garbled.has_value());
    EXPECT_EQ(garbled.error().kind, FailureKind::BadData);

    auto one = get_one(config::canvas_pair(), "/api/v1/courses/41022", {{"include[]", {"syllabus_body"}}});
    ASSERT_TRUE(one.has_value());
    EXPECT_TRUE((*one)["syllabus_body"].is_string());

    config::disconnect_canvas();
    EXPECT_EQ(get_one(config::canvas_pair(), "/api/v1/courses/41022").error().kind, FailureKind::Disconnected);
}

TEST_F(CanvasRead, LiveAndFixturesGiveTheSameCourses) {
    FakeCanvas canvas;
    canvas.set_page_size(3);
    connect(canvas);
    auto live = get_courses(request_context(DataSource::Live));
    auto fixtures = get_courses(request_context(DataSource::Fixtures));
    ASSERT_TRUE(live.connected);
    ASSERT_TRUE(fixtures.connected);
    EXPECT_EQ(fixtures.source, DataSource::Fixtures);
    ASSERT_EQ(ids(fixtures), demo_ids);
    ASSERT_EQ(ids(live), demo_ids);
    for (std::size_t i = 0; i < live.courses.size(); ++i) {
        SCOPED_TRACE(live.courses[i].id);
        // The same courses, each linked on its own site: the connection's, or the demo account's.
        auto demo = to_json(fixtures.courses[i]);
        EXPECT_EQ(demo["html_url"], "https://northbrook.instructure.com/courses/" + std::to_string(live.courses[i].id));
        demo["html_url"] = canvas.base_url() + "/courses/" + std::to_string(live.courses[i].id);
        EXPECT_EQ(to_json(live.courses[i]), demo);
    }

    const auto& math = live.courses[2];
    EXPECT_EQ(to_json(math).dump(),
              nlohmann::ordered_json({{"id", 41023},
                                      {"user_id", 1},
                                      {"title", "MATH 221: Calculus II"},
                                      {"code", "MATH-221-03"},
                                      {"term", "Fall 2026"},
                                      {"instructor", "Priya Raman"},
                                      {"teachers", {"Priya Raman", "Thomas Becker"}},
                                      {"html_url", canvas.base_url() + "/courses/41023"},
                                      {"grade", {{"score", 79.12}, {"letter", "C+"}, {"display", "79%"}}},
                                      {"canvas_title", "MATH 221: Calculus II"}})
                  .dump());
    EXPECT_FALSE(fixtures.courses[4].grade.has_value());  // spring class, nothing graded yet

    config::disconnect_canvas();
    EXPECT_EQ(get_courses(request_context(DataSource::Fixtures)).courses[0].html_url,
              "https://northbrook.instructure.com/courses/41021");
}

TEST_F(CanvasRead, UsableCourses) {
    struct Case {
        const char* name;
        const char* raw;
        bool usable;
    };
    const Case cases[] = {
        {"named", R"({"id":1,"name":"Biology"})", true},
        {"restricted false", R"({"id":1,"name":"Biology","access_restricted_by_date":false})", true},
        {"bare locked course", R"({"id":1,"access_restricted_by_date":true})", false},
        {"locked with a name", R"({"id":1,"name":"Old","access_restricted_by_date":true})", false},
        {"empty name", R"({"id":1,"name":""})", false},
        {"null name", R"({"id":1,"name":null})", false},
        {"not an object", R"([1])", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_usable(Json::parse(c.raw)), c.usable);
    }
}

TEST_F(CanvasRead, NormalizeCourseToleratesMissingFields) {
    auto c = normalize_course(
        request_context(),
        Json::parse(
            R"({"id":7,"name":"Seminar","teachers":[{"display_name":""},{"display_name":"B. Teacher"},{"id":3}],
            "enrollments":[]})"));
    EXPECT_EQ(c.id, 7);
    EXPECT_EQ(c.code, std::nullopt);
    EXPECT_EQ(c.term, std::nullopt);
    EXPECT_EQ(c.teachers, std::vector<std::string>{"B. Teacher"});
    EXPECT_EQ(c.instructor, std::nullopt);  // the first-listed teacher has no name
    EXPECT_FALSE(c.grade.has_value());
}

TEST_F(CanvasRead, ClassNamesAndInstructorPicksApply) {
    const auto uid = config::settings().user_id;
    (void)overrides::set_name_override(uid, 41021, "Bio (Okafor)");
    (void)overrides::set_setting(uid, "instructor:41023", "Thomas Becker");
    (void)overrides::set_setting(uid, "instructor:41022", "Somebody Else");

    auto list = get_courses(request_context(DataSource::Fixtures));
    ASSERT_TRUE(list.connected);
    EXPECT_EQ(list.courses[0].title, "Bio (Okafor)");
    EXPECT_EQ(list.courses[0].canvas_title, "BIO 201: Cell Biology");
    EXPECT_EQ(list.courses[2].instructor, "Thomas Becker");
    EXPECT_EQ(list.courses[1].instructor, "Daniel Reyes");  // the pick is not on the roster
}

TEST_F(CanvasRead, AStoreThatCannotBeReadStillServesCanvasTitlesAndTeachers) {
    test::replace_database_with_garbage();
    log::Capture logs;
    auto list = get_courses(request_context(DataSource::Fixtures));
    ASSERT_TRUE(list.connected);
    ASSERT_EQ(ids(list), demo_ids);
    EXPECT_EQ(list.courses[0].title, "BIO 201: Cell Biology");
    EXPECT_EQ(list.courses[0].canvas_title, "BIO 201: Cell Biology");
    EXPECT_EQ(list.courses[2].instructor, "Priya Raman");
    EXPECT_TRUE(logs.contains("error canvas: name override read failed; serving Canvas titles."))
        << testing::PrintToString(logs.lines());
    EXPECT_TRUE(logs.contains("error canvas: instructor pick read failed; serving Canvas's first-listed teacher."));
}

TEST_F(CanvasRead, RejectedRequestIsLoggedWithCanvasMessage) {
    FakeCanvas canvas;
    config::connect_canvas(canvas.base_url(), "revoked");
    log::Capture logs;
    auto list = get_courses(request_context(DataSource::Live));
    EXPECT_FALSE(list.connected);
    EXPECT_TRUE(list.courses.empty());
    EXPECT_TRUE(logs.contains("get_courses: Canvas rejected the request (HTTP 401) — Invalid access token."))
        << testing::PrintToString(logs.lines());

    logs.clear();
    canvas.fail("/api/v1/courses", 401, "");
    (void)get_courses(request_context(DataSource::Live));
    EXPECT_TRUE(logs.contains("get_courses: Canvas rejected the request (HTTP 401)"));
    EXPECT_FALSE(logs.contains(" — "));

    for (const auto& line : logs.lines()) EXPECT_EQ(line.find("revoked"), std::string::npos) << line;
}

TEST_F(CanvasRead, OtherFailuresAreLoggedAsErrors) {
    FakeCanvas canvas;
    connect(canvas);
    canvas.garbage("/api/v1/courses");
    log::Capture logs;
    EXPECT_FALSE(get_courses(request_context(DataSource::Live)).connected);
    EXPECT_TRUE(logs.contains("get_courses failed (source=live); serving disconnected."));
}

TEST_F(CanvasRead, NoTokenIsNotConnectedAndLogsNothing) {
    log::Capture logs;
    auto list = get_courses(request_context(DataSource::Live));
    EXPECT_FALSE(list.connected);
    EXPECT_EQ(list.source, DataSource::Live);
    EXPECT_TRUE(list.courses.empty());
    EXPECT_TRUE(logs.lines().empty()) << testing::PrintToString(logs.lines());
}

class EnrollmentState : public test::SandboxedTest {
protected:
    void configure(test::ScopedEnv& env) override { env.set("CANVAS_ENROLLMENT_STATE", "completed"); }
};

TEST_F(EnrollmentState, SendsTheConfiguredValueUnchanged) {
    FakeCanvas canvas;
    config::connect_canvas(canvas.base_url(), canvas.token());
    (void)get_courses(request_context(DataSource::Live));
    auto sent = canvas.requests_to("/api/v1/courses");
    ASSERT_FALSE(sent.empty());
    EXPECT_TRUE(sent[0].query.starts_with("enrollment_state=completed&"));
}

}  // namespace
}  // namespace tw::canvas
