// What the student writes through the record routes is what the lists read back: a mark, a due
// date of their own and a class name, each sent over HTTP and then seen in GET /api/assignments
// or GET /api/courses. The class lives on the fake Canvas with work due long ago and far ahead,
// so no state here depends on the day the tests run.

#include <cstdint>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/config.hpp"
#include "fakes/fake_canvas.hpp"
#include "support/http_client.hpp"
#include "support/http_json.hpp"
#include "support/testkit.hpp"

namespace tw {
namespace {

using json = nlohmann::ordered_json;
using test::FakeCanvas;

constexpr std::int64_t COURSE = 801;
constexpr std::int64_t LAB_1 = 80101;  // due in 2020, never handed in: overdue
constexpr std::int64_t LAB_2 = 80102;  // due in 2099: upcoming

class WritesReachTheLists : public test::ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        using Raw = nlohmann::json;
        const Raw course = {{"id", COURSE}, {"name", "CHEM 101: General Chemistry"}, {"course_code", "CHEM-101-01"}};
        auto lab = [](std::int64_t id, const char* name, const char* due) {
            return Raw{{"id", id},
                       {"course_id", COURSE},
                       {"name", name},
                       {"due_at", due},
                       {"points_possible", 20},
                       {"assignment_group_id", 1},
                       {"submission_types", {"online_upload"}},
                       {"submission", {{"score", nullptr}, {"missing", false}}}};
        };
        canvas.serve("/api/v1/courses", Raw::array({course}));
        canvas.serve("/api/v1/courses/801", course);
        canvas.serve("/api/v1/courses/801/assignment_groups",
                     Raw::parse(R"([{"id": 1, "name": "Labs", "group_weight": 100.0}])"));
        canvas.serve("/api/v1/courses/801/assignments",
                     Raw::array({lab(LAB_1, "Lab 1: Titration", "2020-09-01T17:00:00Z"),
                                 lab(LAB_2, "Lab 2: Calorimetry", "2099-05-01T17:00:00Z")}));
        config::connect_canvas(canvas.base_url(), canvas.token());
    }

    json send(const std::string& path, const std::string& body) { return test::send_json(http(), "POST", path, body); }

    // The list's row for one assignment, as GET /api/assignments answers it.
    json row(std::int64_t id) {
        auto list = test::get_json(http(), "/api/assignments");
        EXPECT_EQ(list["connected"], true);
        for (const auto& r : list["assignments"])
            if (r["id"] == id) return r;
        ADD_FAILURE() << "no row " << id << " in " << list.dump();
        return json::object();
    }

    FakeCanvas canvas;
};

TEST_F(WritesReachTheLists, AMarkIsSeenInTheList) {
    EXPECT_EQ(row(LAB_1)["state"], "overdue");
    EXPECT_EQ(row(LAB_1)["urgency_rank"], 0);

    EXPECT_EQ(send("/api/marks", R"({"assignment_id": 80101, "complete": true})")["complete"], true);
    auto marked = row(LAB_1);
    EXPECT_EQ(marked["state"], "done");
    EXPECT_EQ(marked["urgency_rank"], nullptr);
    EXPECT_EQ(row(LAB_2)["state"], "upcoming");  // only the marked row changed

    // The mark outlives the server that stored it.
    restart();
    EXPECT_EQ(row(LAB_1)["state"], "done");

    (void)send("/api/marks", R"({"assignment_id": 80101, "complete": false})");
    EXPECT_EQ(row(LAB_1)["state"], "overdue");
    EXPECT_EQ(row(LAB_1)["urgency_rank"], 0);
}

TEST_F(WritesReachTheLists, MyDueDateIsTheOneTheListUses) {
    (void)send("/api/overrides/due", R"({"assignment_id": 80101, "due_at": "2099-06-15T12:00:00Z"})");
    auto moved = row(LAB_1);
    EXPECT_EQ(moved["due_at"], "2099-06-15T12:00:00Z");
    EXPECT_EQ(moved["canvas_due_at"], "2020-09-01T17:00:00Z");
    EXPECT_EQ(moved["due_override"], "2099-06-15T12:00:00Z");
    EXPECT_EQ(moved["due_conflict"], true);
    EXPECT_EQ(moved["due_display"], "Jun 15");
    EXPECT_EQ(moved["due_local_date"], "2099-06-15");
    // No longer late by the student's own date: upcoming, out of the overdue ranking.
    EXPECT_EQ(moved["state"], "upcoming");
    EXPECT_EQ(moved["urgency_rank"], nullptr);

    (void)send("/api/overrides/due", R"({"assignment_id": 80101, "due_at": null})");
    auto back = row(LAB_1);
    EXPECT_EQ(back["due_at"], "2020-09-01T17:00:00Z");
    EXPECT_EQ(back["due_override"], nullptr);
    EXPECT_EQ(back["due_conflict"], false);
    EXPECT_EQ(back["state"], "overdue");
}

TEST_F(WritesReachTheLists, MyClassNameIsTheOneTheListsShow) {
    (void)send("/api/overrides/class-name", R"({"course_id": 801, "name": "Chemistry"})");
    auto courses = test::get_json(http(), "/api/courses");
    ASSERT_EQ(courses["courses"].size(), 1u);
    EXPECT_EQ(courses["courses"][0]["title"], "Chemistry");
    EXPECT_EQ(courses["courses"][0]["canvas_title"], "CHEM 101: General Chemistry");
    EXPECT_EQ(row(LAB_2)["course"], "Chemistry");

    (void)send("/api/overrides/class-name", R"({"course_id": 801, "name": null})");
    EXPECT_EQ(test::get_json(http(), "/api/courses")["courses"][0]["title"], "CHEM 101: General Chemistry");
    EXPECT_EQ(row(LAB_2)["course"], "CHEM 101: General Chemistry");
}

}  // namespace
}  // namespace tw
