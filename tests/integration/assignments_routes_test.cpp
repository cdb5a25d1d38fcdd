// GET /api/assignments, GET /api/grades and GET /api/classes/{course_id}/penalty on the real
// server, reading the demo fixtures or the fake Canvas.

#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "canvas/routes.hpp"
#include "classes/classmem.hpp"
#include "core/config.hpp"
#include "core/dates.hpp"
#include "core/log.hpp"
#include "fakes/fake_canvas.hpp"
#include "records/db.hpp"
#include "records/routes.hpp"
#include "shell/app.hpp"
#include "support/http_client.hpp"
#include "support/http_json.hpp"
#include "support/testkit.hpp"

namespace tw {
namespace {

using json = nlohmann::ordered_json;
using test::FakeCanvas;

// Rows of the demo account's work list: every assignment of its five usable classes.
constexpr std::size_t DEMO_ROWS = 68;

// Answers are held as ordered_json, so the tests that compare dump() texts check the order of keys
// and the way numbers are written as well as the values.
class AssignmentsRoutes : public test::ServerTest {
protected:
    json get(const std::string& path, int expected_status = 200) {
        return test::get_json(http(), path, expected_status);
    }
};

// source=live is asked for explicitly here because, with no Canvas connected, a request without it
// reads the demo fixtures, as TheDemoAccount shows.
TEST_F(AssignmentsRoutes, NotConnectedStillAnswersToday) {
    auto answer = get("/api/assignments?source=live");
    EXPECT_EQ(
        answer.dump(),
        json({{"connected", false}, {"source", "live"}, {"today", dates::today_key()}, {"assignments", json::array()}})
            .dump());
    // 41021 is a class the demo account does have, with a grade of 84%, so the null grade also
    // shows that a live read is not filled in from the fixtures.
    EXPECT_EQ(get("/api/grades?course_id=41021&source=live").dump(),
              R"({"connected":false,"source":"live","grade":null,"projection":null,"rows":[],"scale":null})");
}

// Both a missing and an empty course_id are refused for grades, while the assignments list takes
// course_id as optional. Source names are case-sensitive: LIVE is refused where live is accepted.
TEST_F(AssignmentsRoutes, RequestValidation) {
    for (const char* path :
         {"/api/assignments?course_id=abc", "/api/assignments?course_id=1.5", "/api/assignments?source=canvas",
          "/api/grades", "/api/grades?course_id=", "/api/grades?course_id=x", "/api/grades?course_id=41021&source=LIVE",
          "/api/classes/abc/penalty", "/api/classes/41021/penalty?source=x"}) {
        SCOPED_TRACE(path);
        (void)get(path, 422);
    }
}

// Nothing is connected and no source is named, so the server answers from the demo fixtures and
// reports them as connected.
TEST_F(AssignmentsRoutes, TheDemoAccount) {
    auto answer = get("/api/assignments");
    EXPECT_EQ(answer["connected"], true);
    EXPECT_EQ(answer["source"], "fixtures");
    EXPECT_EQ(answer["today"], dates::today_key());
    const auto& rows = answer["assignments"];
    // An ASSERT rather than an EXPECT, because rows[0] is read right after it.
    ASSERT_EQ(rows.size(), DEMO_ROWS);
    std::vector<std::string> keys;
    for (const auto& [key, value] : rows[0].items()) keys.push_back(key);
    // The count must hold before keys[32] is read. Index 32 is the last of the first 33 keys, and
    // the eight names compared from index 33 on complete the 41, so a field added, dropped or
    // moved within that tail fails here.
    ASSERT_EQ(keys.size(), 41u);
    EXPECT_EQ(keys.front(), "id");
    EXPECT_EQ(keys[32], "seconds_until_due");
    EXPECT_EQ(
        std::vector<std::string>(keys.begin() + 33, keys.end()),
        (std::vector<std::string>{"canvas_due_display", "canvas_due_time_display", "canvas_due_earlier", "countdown",
                                  "marked_done_at", "marked_done_display", "urgency_rank", "impact"}));
    // Dated rows first, in due order.
    std::string last;
    // Once an undated row has been seen, a dated row after it is an error. This flag catches that,
    // since the due_at comparison below skips null dates.
    bool undated = false;
    for (const auto& row : rows) {
        if (row["due_at"].is_null()) {
            undated = true;
            continue;
        }
        EXPECT_FALSE(undated) << "a dated row after an undated one";
        // Due times are compared as text, which matches time order as long as they share one
        // format and offset. The empty starting value of last sorts before any date, and equal due
        // times are allowed.
        EXPECT_LE(last, row["due_at"].get<std::string>());
        last = row["due_at"];
    }

    auto one = get("/api/assignments?course_id=41022");
    // Without this check an empty list would pass, since the loop below would have nothing to look
    // at.
    ASSERT_FALSE(one["assignments"].empty());
    for (const auto& row : one["assignments"]) EXPECT_EQ(row["course_id"], 41022);

    // A class the account does not have is answered with status 200 and connected false, not with
    // an error, and the source still says fixtures.
    EXPECT_EQ(get("/api/grades?course_id=99999").dump(),
              R"({"connected":false,"source":"fixtures","grade":null,"projection":null,"rows":[],"scale":null})");
    auto grade = get("/api/grades?course_id=41021");
    EXPECT_EQ(grade["connected"], true);
    EXPECT_EQ(grade["grade"]["overall"], "84%");
    EXPECT_EQ(grade["grade"]["letter"], "B");
}

// A token Canvas no longer takes (the student revoked it) and a Canvas that fails outright: every
// read answers 200 with connected false and nothing in it, and the log says what Canvas answered.
TEST_F(AssignmentsRoutes, ARevokedTokenOrAFailingCanvasLeavesEveryReadNotConnected) {
    struct Case {
        const char* name;
        int status;
        const char* logged;
    };
    const Case cases[] = {
        {"revoked token", 401, "get_courses: Canvas rejected the request (HTTP 401) — Invalid access token."},
        {"Canvas fails", 500, "get_courses: Canvas rejected the request (HTTP 500) — An error occurred."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeCanvas canvas;
        // The connection is made with the token the fake accepts at this moment. The failure is
        // switched on afterwards, so the 401 case has the server holding a token that was good
        // when it was stored.
        config::connect_canvas(canvas.base_url(), canvas.token());
        if (c.status == 401)
            canvas.set_token("a-newer-token");
        else
            canvas.fail("*", c.status);
        // Capturing starts before the first read, so the lines logged by the reads below are in
        // it.
        log::Capture logs;
        // With a Canvas connected, a request without a source is a live one. It stays live when
        // Canvas refuses, so the demo fixtures never stand in for the student's own classes.
        EXPECT_EQ(get("/api/assignments").dump(), json({{"connected", false},
                                                        {"source", "live"},
                                                        {"today", dates::today_key()},
                                                        {"assignments", json::array()}})
                                                      .dump());
        EXPECT_EQ(get("/api/grades?course_id=41021").dump(),
                  R"({"connected":false,"source":"live","grade":null,"projection":null,"rows":[],"scale":null})");
        EXPECT_EQ(get("/api/courses").dump(), R"({"connected":false,"source":"live","courses":[]})");
        EXPECT_TRUE(logs.contains(c.logged)) << testing::PrintToString(logs.lines());
        // Canvas was asked each time, with the token in the header only.
        EXPECT_FALSE(canvas.requests_to("/api/v1/courses").empty());
        for (const auto& r : canvas.requests()) EXPECT_EQ(r.query.find(canvas.token()), std::string::npos) << r.path;
    }
}

// The worked example: Homework (40) and Exams (60); Canvas's current score 85.0; two graded
// homeworks (9/10, 8/10), one open homework of 10 points and an open midterm of 100.
TEST_F(AssignmentsRoutes, WorkedExampleOfTheGradePanel) {
    FakeCanvas canvas;
    using Raw = nlohmann::json;
    const Raw course = {{"id", 701},
                        {"name", "STAT 200"},
                        {"enrollments", {{{"computed_current_score", 85.0}, {"computed_current_letter_grade", "B"}}}}};
    // A null score makes an ungraded assignment. The graded ones are due in 2020 and the open ones
    // in 2099, which keeps past and future apart whenever the test is run.
    auto assignment = [](std::int64_t id, const char* name, std::int64_t group, int points, const char* due,
                         Raw score) {
        return Raw{{"id", id},
                   {"course_id", 701},
                   {"name", name},
                   {"due_at", due},
                   {"points_possible", points},
                   {"assignment_group_id", group},
                   {"submission_types", {"online_upload"}},
                   {"submission", {{"score", score}, {"missing", false}}}};
    };
    canvas.serve("/api/v1/courses", Raw::array({course}));
    canvas.serve("/api/v1/courses/701", course);
    canvas.serve("/api/v1/courses/701/assignment_groups", Raw::parse(R"([{"id":1,"name":"Homework","group_weight":40.0},
                                {"id":2,"name":"Exams","group_weight":60.0}])"));
    canvas.serve("/api/v1/courses/701/assignments",
                 Raw::array({assignment(1, "HW 1", 1, 10, "2020-09-01T05:00:00Z", 9),
                             assignment(2, "HW 2", 1, 10, "2020-09-08T05:00:00Z", 8),
                             assignment(3, "HW 3", 1, 10, "2099-09-24T05:00:00Z", nullptr),
                             assignment(4, "Midterm", 2, 100, "2099-10-08T05:00:00Z", nullptr)}));
    config::connect_canvas(canvas.base_url(), canvas.token());

    auto answer = get("/api/grades?course_id=701");
    // What each letter needs travels beside the panel, with the rows and the scale.
    auto projection = answer["projection"];
    // The projection was copied out above. It, the scale and the rows are removed in turn so that
    // what is left of the answer can be compared whole at the end.
    answer.erase("projection");
    EXPECT_EQ(answer["scale"]["source"], "fixed");
    answer.erase("scale");
    ASSERT_EQ(answer["rows"].size(), 4u);
    EXPECT_EQ(answer["rows"][0].dump(), R"({"id":1,"title":"HW 1","category":"Homework","points":10,"score":9,)"
                                        R"("whatif":null,"excused":false,"dropped":false})");
    answer.erase("rows");
    // The floor gives open work zero: Homework earns 17 of 30 points, 17/30 x 40 = 22.7, and Exams
    // nothing. The ceiling gives it full marks: 27/30 x 40 = 36, plus 60, makes 96. The swing is
    // the difference, 73.3.
    EXPECT_EQ(projection["floor"], 22.7);
    EXPECT_EQ(projection["swing"], 73.3);
    EXPECT_EQ(projection["ceiling"], 96.0);
    EXPECT_EQ(projection["current"], 85);
    std::vector<std::pair<std::string, double>> needs;
    // Each need is the average required on the open work, (cutoff - floor) / swing, taken before
    // rounding. For an A at 90 that is (90 - 22.67) / 73.33 = 91.8%, and for a D at 60 it is
    // 50.9%. All four are below 100, so all are reachable.
    for (const auto& t : projection["targets"]) {
        needs.emplace_back(t["letter"], t["need"]);
        EXPECT_EQ(t["reachable"], true);
    }
    EXPECT_EQ(needs, (std::vector<std::pair<std::string, double>>{{"A", 91.8}, {"B", 78.2}, {"C", 64.5}, {"D", 50.9}}));
    ASSERT_EQ(projection["remaining"].size(), 2u);
    EXPECT_EQ(projection["remaining"][0]["title"], "Midterm");
    // A share is the part of the final grade an item carries. The midterm is all of Exams, so 60,
    // and HW 3 is 10 of Homework's 30 points, 10/30 x 40 = 13.3. The larger share comes first.
    EXPECT_EQ(projection["remaining"][0]["share"], 60.0);
    EXPECT_EQ(projection["remaining"][1]["share"], 13.3);
    EXPECT_EQ(projection["assumptions"].size(), 4u);

    // Parsing and dumping the expected text drops its line breaks and spaces but keeps its key
    // order. Exams has no graded work, so its score is null rather than 0, while Homework's 85 is
    // 17 of 20 graded points.
    EXPECT_EQ(answer.dump(), json::parse(R"({"connected":true,"source":"live","grade":{
        "overall":"85%","letter":"B",
        "breakdown":[{"cat":"Exams","weight":60,"score":null},{"cat":"Homework","weight":40,"score":85}],
        "missing":[],
        "impact":[{"title":"Midterm","note":"60% Exams category"},{"title":"HW 3","note":"40% Homework category"}]}})")
                                 .dump());

    auto list = get("/api/assignments?course_id=701");
    std::map<std::string, json> impact;
    for (const auto& row : list["assignments"]) impact[row["title"]] = row["impact"];
    // The list gives the same weights as the projection's shares, but to two decimals: 13.33 here
    // against 13.3 there. Graded work has nothing left to move, so HW 1 has null.
    EXPECT_EQ(impact["Midterm"], 60.0);
    EXPECT_EQ(impact["HW 3"], 13.33);
    EXPECT_EQ(impact["HW 1"], nullptr);
}

// Here the rate is stored through classmem and read back by the server as it is normally wired,
// whereas PenaltyRoute below hands the routes a memory of its own.
TEST_F(AssignmentsRoutes, TheClassMemorysRateReachesThePenaltyRoute) {
    (void)classmem::upsert_scanned(config::user_id(), 41024,
                                   {{"rule", "Late work", "Late papers lose 15% a day.", std::nullopt,
                                     std::string(classmem::LATE_PENALTY_RATE), 0.15, std::nullopt}});
    EXPECT_EQ(get("/api/classes/41024/penalty").dump(),
              R"({"rate":0.15,"user":null,"calculated":null,"ai":0.15,"source":"syllabus"})");
    // The list reads the same memory for its ranks, and still holds every row of the demo account.
    auto list = get("/api/assignments");
    EXPECT_EQ(list["connected"], true);
    EXPECT_EQ(list["assignments"].size(), DEMO_ROWS);
}

// The penalty route over a route table whose class memory is a test's.
class PenaltyRoute : public test::SandboxedTest {
protected:
    // The router must be complete before it is moved into the Frame. The callback ignores its
    // argument and returns the same map for whichever id it is given.
    void SetUp() override {
        SandboxedTest::SetUp();
        http::Router router;
        records::register_routes(router);
        // Read on the server's threads while the test changes it between requests.
        canvas::register_routes(router, [this](std::int64_t) {
            // The map is copied into the return value while the lock is held, so a request works
            // on its own copy and later calls to remember() cannot change it midway.
            std::lock_guard lock(mu);
            if (memory_fails) throw db::Error(11, "database disk image is malformed");
            return memory;
        });
        server =
            std::make_unique<test::LiveServer>(app::Frame(std::move(router), config::settings().root_dir / "site"));
        client = server->client();
    }
    // The client goes before the server it talks to. The server goes while mu and memory still
    // exist, because its handler reaches them through the captured this.
    void TearDown() override {
        client.reset();
        server.reset();
    }
    json get(const std::string& path, int expected_status = 200) {
        return test::get_json(*client, path, expected_status);
    }

    void remember(std::int64_t course_id, double rate) {
        std::lock_guard lock(mu);
        memory[course_id] = rate;
    }
    void fail_memory(bool fails) {
        std::lock_guard lock(mu);
        memory_fails = fails;
    }

    // These are declared ahead of server, so they are destroyed after it, even if TearDown has not
    // reset it. The route callback depends on that.
    std::mutex mu;
    std::map<std::int64_t, double> memory;
    bool memory_fails = false;
    std::unique_ptr<test::LiveServer> server;
    std::unique_ptr<httplib::Client> client;
};

// The tiers are tried in the order user, calculated, ai, and the first that has a rate gives rate
// and source. The ai tier is reported under the source name syllabus.
TEST_F(PenaltyRoute, AnswersEveryTierAndTheOneThatApplies) {
    // Nothing anywhere: the demo honors seminar has had no late penalty applied.
    auto none = get("/api/classes/41024/penalty");
    EXPECT_EQ(none.dump(), R"({"rate":null,"user":null,"calculated":null,"ai":null,"source":null})");

    remember(41024, 0.15);
    EXPECT_EQ(get("/api/classes/41024/penalty").dump(),
              R"({"rate":0.15,"user":null,"calculated":null,"ai":0.15,"source":"syllabus"})");

    (void)test::send_json(*client, "POST", "/api/overrides/penalty", R"({"course_id":41024,"penalty_rate":0})");
    // A rate of 0 set by the student is a real choice and not a missing one: it wins over the 0.15
    // from memory, and rate is 0.0 rather than null.
    EXPECT_EQ(get("/api/classes/41024/penalty").dump(),
              R"({"rate":0.0,"user":0.0,"calculated":null,"ai":0.15,"source":"user"})");
}

// One store is broken at a time. A failing store turns its own tier to null while the request
// still succeeds, and the choice falls to the remaining tiers.
TEST_F(PenaltyRoute, AStoreThatFailsLeavesItsTierOut) {
    remember(41021, 0.2);
    auto set = client->Post("/api/overrides/penalty", R"({"course_id":41021,"penalty_rate":0.05})", "application/json");
    ASSERT_TRUE(set);
    ASSERT_EQ(set->status, 200);
    fail_memory(true);
    // The demo class has a calculated rate of 0.1, and the student's 0.05 still comes before it.
    // The memory's 0.2 is missing because reading it threw.
    EXPECT_EQ(get("/api/classes/41021/penalty").dump(),
              R"({"rate":0.05,"user":0.05,"calculated":0.1,"ai":null,"source":"user"})");
    // The memory works again before the database is ruined, so the next answer lacks just the user
    // tier: ai is back at 0.2, and calculated, which comes before it, now decides with 0.1.
    fail_memory(false);
    test::replace_database_with_garbage();
    EXPECT_EQ(get("/api/classes/41021/penalty").dump(),
              R"({"rate":0.1,"user":null,"calculated":0.1,"ai":0.2,"source":"calculated"})");
    // The list degrades the same way: every row, without the student's records.
    auto list = get("/api/assignments");
    EXPECT_EQ(list["connected"], true);
    EXPECT_EQ(list["assignments"].size(), DEMO_ROWS);
}

}  // namespace
}  // namespace tw
