#include "canvas/grades.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace tw::grades {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

struct RowSpec {
    std::string title;
    std::optional<std::int64_t> group;
    std::optional<double> points;
    std::optional<double> score = std::nullopt;
    std::string state = "upcoming";
    std::string tag = "unsubmitted";
    double weight = 0.0;
    std::string due_display = "Sep 20";
};

Assignment make(const RowSpec& shape) {
    Assignment row;
    row.course_id = 101;
    row.title = shape.title;
    row.assignment_group_id = shape.group;
    row.points = shape.points;
    row.score = shape.score;
    row.state = shape.state;
    row.tag = shape.tag;
    row.weight = shape.weight;
    row.due_display = shape.due_display;
    return row;
}

std::vector<Assignment> rows_of(const std::vector<RowSpec>& shapes) {
    std::vector<Assignment> rows;
    for (const auto& shape : shapes) rows.push_back(make(shape));
    return rows;
}

json course_with(std::optional<double> score, std::optional<std::string> letter = std::nullopt) {
    json enrollment = json::object();
    if (score) enrollment["computed_current_score"] = *score;
    if (letter) enrollment["computed_current_letter_grade"] = *letter;
    return {{"id", 101}, {"enrollments", json::array({enrollment})}};
}

const json HOMEWORK_EXAMS = json::parse(R"([
    {"id": 1, "name": "Homework", "group_weight": 40.0},
    {"id": 2, "name": "Exams", "group_weight": 60.0}])");

// Two graded homeworks (9/10, 8/10), one open homework and an open midterm.
std::vector<Assignment> worked_rows() {
    return rows_of({
        {"HW 1", 1, 10.0, 9.0, "done", "graded", 40.0},
        {"HW 2", 1, 10.0, 8.0, "done", "graded", 40.0},
        {"HW 3", 1, 10.0, std::nullopt, "upcoming", "unsubmitted", 40.0, "Sep 24"},
        {"Midterm", 2, 100.0, std::nullopt, "upcoming", "unsubmitted", 60.0, "Oct 8"},
    });
}

TEST(RoundHalfEven, RoundsTheExactDouble) {
    struct Case {
        double value;
        int places;
        double want;
    };
    const std::vector<Case> cases = {
        {86.5, 0, 86.0},
        {87.5, 0, 88.0},
        {0.5, 0, 0.0},
        {2.5, 0, 2.0},
        {0.125, 2, 0.12},
        {0.375, 2, 0.38},
        {2.675, 2, 2.67},
        {13.3333333, 2, 13.33},
        {22.65, 1, 22.6},
        {73.35, 1, 73.3},
        {-10.000000000000114, 1, -10.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.value << " @" << c.places);
        EXPECT_EQ(round_half_even(c.value, c.places), c.want);
    }
    // 22.65 and 73.35 lie below their ties as doubles; 0.125 and 0.375 are exact ties.
    EXPECT_EQ(pct(173, 200), 86);  // 86.5
    EXPECT_EQ(pct(175, 200), 88);  // 87.5
    EXPECT_EQ(pct(1, 0), std::nullopt);
}

TEST(GroupIndex, ReadsGroupsForgivingly) {
    const auto index = group_index(json::parse(R"([
        {"id": 1, "name": "Homework", "group_weight": 40},
        {"id": 2, "name": null, "group_weight": null},
        {"name": "No id", "group_weight": 10},
        {"id": "3", "name": "String id"},
        {"id": 4, "name": "Labs", "group_weight": "25"}])"));
    EXPECT_EQ(to_json(index).dump(), R"({"1":{"name":"Homework","weight":40.0},"2":{"name":"","weight":0.0},)"
                                     R"("4":{"name":"Labs","weight":0.0}})");
    EXPECT_TRUE(group_index(json()).empty());
    EXPECT_TRUE(group_index(json::parse(R"({"id": 1})")).empty());
}

TEST(Overall, FirstEnrollmentOnly) {
    struct Case {
        const char* name;
        json course;
        std::optional<std::string> want;  // to_json dump
    };
    const std::vector<Case> cases = {
        {"score and letter", course_with(85.0, "B"), R"({"score":85.0,"letter":"B"})"},
        {"score only", course_with(91.25), R"({"score":91.25,"letter":null})"},
        {"integer score unchanged",
         json::parse(R"({"enrollments": [{"computed_current_score": 85, "computed_current_letter_grade": "B"}]})"),
         R"({"score":85,"letter":"B"})"},
        {"text score", json::parse(R"({"enrollments": [{"computed_current_score": "85"}]})"), std::nullopt},
        {"no score", course_with(std::nullopt, "B"), std::nullopt},
        {"no enrollments", json::parse(R"({"id": 1})"), std::nullopt},
        {"empty enrollments", json::parse(R"({"enrollments": []})"), std::nullopt},
        {"second enrollment ignored", json::parse(R"({"enrollments": [{}, {"computed_current_score": 70}]})"),
         std::nullopt},
        {"not an object", json("course"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = overall(c.course);
        EXPECT_EQ(got ? std::optional(to_json(*got).dump()) : std::nullopt, c.want);
    }
}

TEST(Projection, WorkedExample) {
    const auto got = projection(course_with(85.0, "B"), HOMEWORK_EXAMS, worked_rows());
    ASSERT_TRUE(got);
    const auto want = ojson::parse(R"({
        "scheme": "weighted", "current": 85, "floor": 22.7, "swing": 73.3, "ceiling": 96.0,
        "remaining": [
            {"title": "Midterm", "category": "Exams", "points": 100.0, "due_display": "Oct 8", "share": 60.0},
            {"title": "HW 3", "category": "Homework", "points": 10.0, "due_display": "Sep 24", "share": 13.3}],
        "targets": [
            {"letter": "A", "overall": 90, "need": 91.8, "reachable": true},
            {"letter": "B", "overall": 80, "need": 78.2, "reachable": true},
            {"letter": "C", "overall": 70, "need": 64.5, "reachable": true},
            {"letter": "D", "overall": 60, "need": 50.9, "reachable": true}],
        "assumptions": [
            "letter cutoffs of 90/80/70/60 — this class's syllabus may set different ones",
            "the category weights Canvas currently reports",
            "no dropped scores, curves, or extra credit, none of which Canvas exposes"]})");
    EXPECT_EQ(to_json(*got).dump(2), want.dump(2));
}

TEST(Projection, RemainingWorkKeepsCanvasPoints) {
    auto rows = worked_rows();
    rows[2].points = canvas::Number::read(json::parse("10"));
    rows[3].points = canvas::Number::read(json::parse("100"));
    const auto got = projection(course_with(85.0, "B"), HOMEWORK_EXAMS, rows);
    ASSERT_TRUE(got);
    const auto remaining = to_json(*got)["remaining"];
    EXPECT_EQ(remaining[0]["points"].dump(), "100");
    EXPECT_EQ(remaining[1]["points"].dump(), "10");
    EXPECT_EQ(got->floor, 22.7);  // the worked example's figures, whatever the points' kind
}

TEST(GradePanel, WorkedExample) {
    auto rows = worked_rows();
    for (auto& row : rows) row.weight = 0.0;  // the panel takes weights from the index
    const auto panel = grade_detail(course_with(85.0, "B"), HOMEWORK_EXAMS, rows);
    const auto want = ojson::parse(R"({
        "overall": "85%", "letter": "B",
        "breakdown": [{"cat": "Exams", "weight": 60, "score": null},
                      {"cat": "Homework", "weight": 40, "score": 85}],
        "missing": [],
        "impact": [{"title": "Midterm", "note": "60% Exams category"},
                   {"title": "HW 3", "note": "40% Homework category"}]})");
    EXPECT_EQ(to_json(panel).dump(2), want.dump(2));
    EXPECT_EQ(rows[3].impact, 60.0);
    EXPECT_EQ(rows[2].impact, 13.33);
    EXPECT_EQ(rows[0].impact, std::nullopt);
    EXPECT_TRUE(rows[0].impact_stamped);
    EXPECT_EQ(rows[2].weight, 40.0);
}

TEST(GradePanel, NoOverallMissingRowsAndUnknownGroups) {
    auto rows = rows_of({
        {"Lab 1", 9, 10.0, std::nullopt, "overdue", "missing", 15.0, "Sep 12"},
        {"Lab 2", 9, 10.0, std::nullopt, "undated", "missing", 15.0, "No due date"},
        {"Reading", 7, 5.0, std::nullopt, "upcoming", "unsubmitted", 0.0},
        {"Quiz", 1, 10.0, 0.0, "done", "graded"},
        {"Essay", 1, 20.0, std::nullopt, "overdue", "missing", 0.0, ""},
    });
    const json groups = json::parse(R"([
        {"id": 1, "name": "Quizzes", "group_weight": 25},
        {"id": 5, "name": "Unused", "group_weight": 0}])");
    rows[0].category = "Labs";
    const auto panel = grade_detail(course_with(std::nullopt), groups, rows);
    const auto want = ojson::parse(R"({
        "overall": "—", "letter": "",
        "breakdown": [{"cat": "Quizzes", "weight": 25, "score": 0},
                      {"cat": "Labs", "weight": 15, "score": null}],
        "missing": [{"title": "Lab 1", "due": "was due Sep 12"},
                    {"title": "Lab 2", "due": "no due date"},
                    {"title": "Essay", "due": "no due date"}],
        "impact": [{"title": "Essay", "note": "25% Quizzes category"},
                   {"title": "Lab 1", "note": "0% grade category"}]})");
    EXPECT_EQ(to_json(panel).dump(2), want.dump(2));
    // Reading sits in an unknown group with no weight: no category, no impact.
    EXPECT_EQ(rows[2].impact, std::nullopt);
    // Lab 1 keeps its own weight since its group is not in the index: 15 x 10 / (0 + 10).
    EXPECT_EQ(rows[0].impact, 15.0);
    EXPECT_EQ(rows[4].impact, 16.67);  // 25 x 20 / (10 + 20), to two places
}

TEST(GradePanel, OutOfRangeCanvasNumbersSaturate) {
    auto rows = rows_of({{"HW", 1, 1.0, 1e300, "done", "graded"}, {"Open", 1, 10.0}});
    const json groups = json::parse(R"([{"id": 1, "name": "Homework", "group_weight": 1e300}])");
    const auto panel = grade_detail(course_with(-1e300), groups, rows);
    EXPECT_EQ(panel.overall, "-9223372036854775808%");
    ASSERT_EQ(panel.breakdown.size(), 1u);
    EXPECT_EQ(panel.breakdown[0].weight, std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(panel.breakdown[0].score, std::numeric_limits<std::int64_t>::max());
    const auto got = projection(course_with(1e300), groups, rows);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->current, std::numeric_limits<std::int64_t>::max());
}

TEST(GradePanel, ImpactListKeepsTheThreeLargest) {
    auto rows = rows_of({
        {"graded", 1, 10.0, 7.0, "done", "graded"},
        {"a", 1, 10.0},
        {"b", 1, 30.0},
        {"c", 1, 20.0},
        {"d", 1, 30.0},
        {"e", 1, 5.0},
    });
    const auto panel =
        grade_detail(course_with(90.0), json::parse(R"([{"id": 1, "name": "HW", "group_weight": 50}])"), rows);
    ASSERT_EQ(panel.impact.size(), 3u);
    EXPECT_EQ(panel.impact[0].title, "b");  // equal impacts keep row order
    EXPECT_EQ(panel.impact[1].title, "d");
    EXPECT_EQ(panel.impact[2].title, "c");
}

TEST(StampImpact, OnlyOpenOutstandingWeightedWorkMovesTheGrade) {
    struct Case {
        const char* name;
        RowSpec open;
        std::optional<double> want;
    };
    const std::vector<Case> cases = {
        {"upcoming unsubmitted", {"x", 1, 10.0, std::nullopt, "upcoming", "unsubmitted", 40.0}, 13.33},
        {"overdue missing", {"x", 1, 10.0, std::nullopt, "overdue", "missing", 40.0}, 13.33},
        {"done", {"x", 1, 10.0, std::nullopt, "done", "unsubmitted", 40.0}, std::nullopt},
        {"undated", {"x", 1, 10.0, std::nullopt, "undated", "missing", 40.0}, std::nullopt},
        {"submitted", {"x", 1, 10.0, std::nullopt, "upcoming", "submitted", 40.0}, std::nullopt},
        {"graded", {"x", 1, 10.0, 5.0, "upcoming", "graded", 40.0}, std::nullopt},
        {"excused", {"x", 1, 10.0, std::nullopt, "upcoming", "excused", 40.0}, std::nullopt},
        {"offline", {"x", 1, 10.0, std::nullopt, "upcoming", "offline", 40.0}, std::nullopt},
        {"no points", {"x", 1, std::nullopt, std::nullopt, "upcoming", "unsubmitted", 40.0}, std::nullopt},
        {"zero points", {"x", 1, 0.0, std::nullopt, "upcoming", "unsubmitted", 40.0}, std::nullopt},
        {"weight zero", {"x", 1, 10.0, std::nullopt, "upcoming", "unsubmitted", 0.0}, std::nullopt},
        // Another group's graded points do not count: 40 x 10 / (0 + 10).
        {"own category only", {"x", 2, 10.0, std::nullopt, "upcoming", "unsubmitted", 40.0}, 40.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto rows = rows_of(
            {{"g1", 1, 10.0, 9.0, "done", "graded", 40.0}, {"g2", 1, 10.0, 8.0, "done", "graded", 40.0}, c.open});
        rows[0].impact = 99.0;  // a stale value is cleared
        stamp_impact(rows);
        EXPECT_EQ(rows[2].impact, c.want);
        EXPECT_EQ(rows[0].impact, std::nullopt);
    }

    // Courses are kept apart: the same group id in another course has no graded points.
    auto rows = rows_of(
        {{"g", 1, 10.0, 9.0, "done", "graded", 40.0}, {"x", 1, 10.0, std::nullopt, "upcoming", "unsubmitted", 40.0}});
    rows[1].course_id = 202;
    stamp_impact(rows);
    EXPECT_EQ(rows[1].impact, 40.0);
}

TEST(Projection, Edges) {
    struct Case {
        const char* name;
        json course;
        json groups;
        std::vector<RowSpec> rows;
        std::optional<std::string> want;  // compact dump of selected fields, or absent
        bool first_excused = false;
    };
    const auto summary = [](const Projection& p) {
        ojson j = to_json(p);
        ojson needs = ojson::array();
        for (const auto& t : j["targets"]) needs.push_back({t["need"], t["reachable"]});
        ojson shares = ojson::array();
        for (const auto& r : j["remaining"]) shares.push_back({r["title"], r["category"], r["share"]});
        return ojson{{"scheme", j["scheme"]},   {"current", j["current"]},
                     {"floor", j["floor"]},     {"swing", j["swing"]},
                     {"ceiling", j["ceiling"]}, {"needs", needs},
                     {"shares", shares},        {"assumptions", j["assumptions"].size()}}
            .dump();
    };
    const std::vector<Case> cases = {
        {"no enrollment score: current absent",
         course_with(std::nullopt),
         HOMEWORK_EXAMS,
         {{"HW", 1, 10.0, 9.0}, {"Mid", 2, 100.0}},
         R"({"scheme":"weighted","current":null,"floor":36.0,"swing":60.0,"ceiling":96.0,)"
         R"("needs":[[90.0,true],[73.3,true],[56.7,true],[40.0,true]],)"
         R"("shares":[["Mid","Exams",60.0]],"assumptions":3})"},
        {"no rows", course_with(85.0), HOMEWORK_EXAMS, {}, std::nullopt},
        {"no points anywhere",
         course_with(85.0),
         HOMEWORK_EXAMS,
         {{"Reading", 1, std::nullopt}, {"Poll", 2, 0.0, 0.0}},
         std::nullopt},
        {"excused work takes no part", course_with(85.0), HOMEWORK_EXAMS, {{"HW", 1, 10.0}}, std::nullopt, true},
        {"empty weighted group is left out and weights are scaled",
         course_with(85.0),
         json::parse(R"([{"id": 1, "name": "Homework", "group_weight": 33.3},
                         {"id": 2, "name": "Exams", "group_weight": 50},
                         {"id": 3, "name": "Participation", "group_weight": 16.7}])"),
         {{"HW 1", 1, 10.0, 9.0}, {"HW 2", 1, 10.0, 8.0}, {"HW 3", 1, 10.0}, {"Mid", 2, 100.0}},
         R"({"scheme":"weighted","current":85,"floor":22.7,"swing":73.3,"ceiling":96.0,)"
         R"("needs":[[91.8,true],[78.2,true],[64.5,true],[50.9,true]],)"
         R"("shares":[["Mid","Exams",60.0],["HW 3","Homework",13.3]],"assumptions":4})"},
        {"swing zero: no needs",
         course_with(85.0),
         HOMEWORK_EXAMS,
         {{"HW", 1, 10.0, 9.0}, {"Mid", 2, 100.0, 80.0}},
         R"({"scheme":"weighted","current":85,"floor":84.0,"swing":0.0,"ceiling":84.0,)"
         R"("needs":[[null,false],[null,false],[null,false],[null,false]],"shares":[],"assumptions":3})"},
        {"floor above a cutoff: negative need, reachable",
         course_with(95.0),
         json::array(),
         {{"Tests", std::nullopt, 100.0, 95.0}, {"Bonus", std::nullopt, 5.0}},
         R"({"scheme":"points","current":95,"floor":90.5,"swing":4.8,"ceiling":95.2,)"
         R"("needs":[[-10.0,true],[-220.0,true],[-430.0,true],[-640.0,true]],)"
         R"("shares":[["Bonus",null,4.8]],"assumptions":3})"},
        {"weighted course skips rows without a group",
         course_with(85.0),
         HOMEWORK_EXAMS,
         {{"Loose", std::nullopt, 50.0}, {"HW", 1, 10.0, 5.0}, {"HW 2", 1, 10.0}},
         R"({"scheme":"weighted","current":85,"floor":25.0,"swing":50.0,"ceiling":75.0,)"
         R"("needs":[[130.0,false],[110.0,false],[90.0,true],[70.0,true]],)"
         R"("shares":[["HW 2","Homework",50.0]],"assumptions":4})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto rows = rows_of(c.rows);
        if (c.first_excused) rows[0].excused = true;
        const auto got = projection(c.course, c.groups, rows);
        EXPECT_EQ(got ? std::optional(summary(*got)) : std::nullopt, c.want);
    }
}

TEST(Projection, AssumptionTexts) {
    const json scaled = json::parse(R"([{"id": 1, "name": "Homework", "group_weight": 33.3},
                                        {"id": 2, "name": "Exams", "group_weight": 50}])");
    const auto weighted = projection(course_with(80.0), scaled, rows_of({{"HW", 1, 10.0}, {"Mid", 2, 100.0}}));
    ASSERT_TRUE(weighted);
    EXPECT_EQ(weighted->assumptions,
              (std::vector<std::string>{
                  "letter cutoffs of 90/80/70/60 — this class's syllabus may set different ones",
                  "the category weights Canvas currently reports",
                  "categories that carry weight total 83%, not 100% — the math scales them to 100 the way "
                  "Canvas does",
                  "no dropped scores, curves, or extra credit, none of which Canvas exposes"}));

    // No group carries weight: one category of all points, whatever the groups.
    const json unweighted = json::parse(R"([{"id": 1, "name": "Homework", "group_weight": 0}])");
    const auto points =
        projection(course_with(80.0), unweighted, rows_of({{"HW", 1, 10.0, 8.0}, {"Loose", std::nullopt, 10.0}}));
    ASSERT_TRUE(points);
    EXPECT_EQ(points->scheme, "points");
    EXPECT_EQ(points->floor, 40.0);
    EXPECT_EQ(points->swing, 50.0);
    EXPECT_EQ(points->assumptions,
              (std::vector<std::string>{"letter cutoffs of 90/80/70/60 — this class's syllabus may set different ones",
                                        "total points, since this class weights no categories",
                                        "no dropped scores, curves, or extra credit, none of which Canvas exposes"}));
}

}  // namespace
}  // namespace tw::grades
