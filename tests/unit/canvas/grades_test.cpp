/*
 * Exercises the grade calculations on small hand-built gradebooks: rounding, reading Canvas groups
 * and letter scales, dropping scores, projecting the final grade, and filling the grade panel and
 * the what-if view. Tests write short row specs, turn them into assignments with ids 1, 2, 3, and
 * pass them with course and group JSON to the function under test. Results are mostly compared as
 * dumped JSON text, which pins field order and number format as well as values. Larger tests share
 * two courses, one without drop rules and one with them, so the same figures return at several
 * levels.
 */
#include "canvas/grades.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace tw::grades {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Tests fill this with positional brace lists, so the field order is part of the test data:
// inserting or moving a field shifts later values, and neighbours of the same type would still
// compile. Whatever follows points may be left out and then describes open, unsubmitted work.
struct RowSpec {
    std::string title;
    std::optional<std::int64_t> group;
    std::optional<double> points;
    // Giving a score changes neither state nor tag. Several projection and gradebook cases rely on
    // that: a row with 9 of 10 and the default "unsubmitted" tag still counts as graded there,
    // because the score decides. The impact tests set state and tag explicitly, since those decide
    // which work is open.
    std::optional<double> score = std::nullopt;
    std::string state = "upcoming";
    std::string tag = "unsubmitted";
    double weight = 0.0;
    std::string due_display = "Sep 20";
};

// Puts each row in course 101 and leaves id, category and excused at their defaults. Tests that
// need another course, a category or an excused row change the assignment afterwards.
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

// Rows numbered 1, 2, 3... in order.
std::vector<Assignment> rows_of(const std::vector<RowSpec>& shapes) {
    std::vector<Assignment> rows;
    for (const auto& shape : shapes) {
        rows.push_back(make(shape));
        // The size is read after the push, so it is the 1-based position: the row at index 2 gets
        // id 3. Never-drop lists, hypothetical scores and the excused lists refer to rows by these
        // ids, so reordering a fixture changes what they point at.
        rows.back().id = static_cast<std::int64_t>(rows.size());
    }
    return rows;
}

template <typename T>
std::string dump_all(const std::vector<T>& items) {
    // An ordered array keeps fields in insertion order, so comparing the dumped text also catches
    // a reordered field or a 10.0 that became 10.
    ojson out = ojson::array();
    for (const auto& item : items) out.push_back(to_json(item));
    return out.dump();
}

// Builds a course with one enrollment. An absent argument leaves its key out instead of writing
// null, so tests can tell a course without a score from one whose score is 0.
json course_with(std::optional<double> score, std::optional<std::string> letter = std::nullopt) {
    json enrollment = json::object();
    if (score) enrollment["computed_current_score"] = *score;
    if (letter) enrollment["computed_current_letter_grade"] = *letter;
    // The explicit array call matters: braces around a single JSON value can be taken as a copy of
    // that value, and enrollments would then be an object instead of a one-element list.
    return {{"id", 101}, {"enrollments", json::array({enrollment})}};
}

// Parsed during static initialization, so a malformed literal would stop the program before a test
// runs. The weights add up to 100 and there are no drop rules, which keeps scaling and dropping
// out of the worked examples.
const json HOMEWORK_EXAMS = json::parse(R"([
    {"id": 1, "name": "Homework", "group_weight": 40.0},
    {"id": 2, "name": "Exams", "group_weight": 60.0}])");

// Two graded homeworks (9/10, 8/10), one open homework and an open midterm.
std::vector<Assignment> worked_rows() {
    // Homework stands at 17 of 20, or 85%, and Exams has nothing graded. Tests change rows by
    // position: index 2 is HW 3 and index 3 is the Midterm.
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
    // The comparison is exact, without a tolerance, so the result must be the very double that the
    // literal denotes.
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
    // One bad field does not cost the whole group: a null name becomes an empty one, and a null or
    // text weight becomes 0. The id is stricter. Without a numeric id the group is skipped, so the
    // text id "3" leaves no entry, because rows could not be matched to it.
    const auto index = group_index(json::parse(R"([
        {"id": 1, "name": "Homework", "group_weight": 40},
        {"id": 2, "name": null, "group_weight": null},
        {"name": "No id", "group_weight": 10},
        {"id": "3", "name": "String id"},
        {"id": 4, "name": "Labs", "group_weight": "25"}])"));
    EXPECT_EQ(to_json(index).dump(), R"({"1":{"name":"Homework","weight":40.0},"2":{"name":"","weight":0.0},)"
                                     R"("4":{"name":"Labs","weight":0.0}})");
    // Input that is not an array, whether null or a lone object, gives an empty index instead of
    // an error.
    EXPECT_TRUE(group_index(json()).empty());
    EXPECT_TRUE(group_index(json::parse(R"({"id": 1})")).empty());
}

// The score decides whether there is a result at all. A letter alone gives nothing, while a score
// without a letter gives a null letter.
TEST(Overall, FirstEnrollmentOnly) {
    struct Case {
        const char* name;
        json course;
        std::optional<std::string> want;  // to_json dump
    };
    // The number kind survives as well: 85 read as an integer is dumped as 85, while 85.0 keeps
    // its decimal. A score given as text is not converted.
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
        // Both sides are optionals, so one comparison checks whether a result exists and what it
        // contains.
        EXPECT_EQ(got ? std::optional(to_json(*got).dump()) : std::nullopt, c.want);
    }
}

TEST(Projection, WorkedExample) {
    // With open work at zero, Homework is 17 of 30, worth 22.67 of its 40 points, and Exams gives
    // 0, so the floor is 22.7. Full marks add 40 x 10 / 30 = 13.33 and 60, a swing of 73.3. An A
    // then needs (90 - 22.67) / 73.33 = 91.8% on what remains. The current 85 is the course's own
    // score and takes no part in that sum.
    const auto got = projection(course_with(85.0, "B"), HOMEWORK_EXAMS, worked_rows());
    ASSERT_TRUE(got);
    // Remaining work is listed by share, largest first, so the Midterm comes before HW 3 although
    // it is the later row.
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
            "no dropped scores — no category of this class drops any",
            "no curve, and no extra credit beyond the points Canvas lists — Canvas exposes neither"]})");
    EXPECT_EQ(to_json(*got).dump(2), want.dump(2));
}

TEST(Projection, RemainingWorkKeepsCanvasPoints) {
    auto rows = worked_rows();
    // Points read from JSON integers must come out as integers. The fixture's doubles would print
    // as 10.0, so these two rows are replaced before the call.
    rows[2].points = canvas::Number::read(json::parse("10"));
    rows[3].points = canvas::Number::read(json::parse("100"));
    const auto got = projection(course_with(85.0, "B"), HOMEWORK_EXAMS, rows);
    ASSERT_TRUE(got);
    // Index 0 is the Midterm and index 1 is HW 3, because the list follows share and not row
    // order.
    const auto remaining = to_json(*got)["remaining"];
    EXPECT_EQ(remaining[0]["points"].dump(), "100");
    EXPECT_EQ(remaining[1]["points"].dump(), "10");
    EXPECT_EQ(got->floor, 22.7);  // the worked example's figures, whatever the points' kind
}

TEST(GradePanel, WorkedExample) {
    auto rows = worked_rows();
    // Zeroing the weights shows that the call writes them back into the rows. The check that HW 3
    // ends with 40.0 depends on this step.
    for (auto& row : rows) row.weight = 0.0;  // the panel takes weights from the index
    const auto panel = grade_detail(course_with(85.0, "B"), HOMEWORK_EXAMS, rows);
    // Categories are listed by weight, largest first, and one with nothing graded has a null
    // score, not 0. The impact notes quote the category's weight, so HW 3 reads 40% although its
    // own impact is 13.33.
    const auto want = ojson::parse(R"({
        "overall": "85%", "letter": "B",
        "breakdown": [{"cat": "Exams", "weight": 60, "score": null},
                      {"cat": "Homework", "weight": 40, "score": 85}],
        "missing": [],
        "impact": [{"title": "Midterm", "note": "60% Exams category"},
                   {"title": "HW 3", "note": "40% Homework category"}]})");
    EXPECT_EQ(to_json(panel).dump(2), want.dump(2));
    EXPECT_EQ(rows[3].impact, 60.0);
    // 40 x 10 / (20 graded + 10 open) = 13.33. The stamp is kept to two places, whereas the
    // projection shows the same share as 13.3.
    EXPECT_EQ(rows[2].impact, 13.33);
    EXPECT_EQ(rows[0].impact, std::nullopt);
    // A graded row has no impact but is still marked as stamped, so a reader can tell "worked out,
    // and none" from "not worked out yet".
    EXPECT_TRUE(rows[0].impact_stamped);
    EXPECT_EQ(rows[2].weight, 40.0);
}

TEST(GradePanel, NoOverallMissingRowsAndUnknownGroups) {
    // Groups 9 and 7 are missing from the index below. The labs carry their own weight of 15,
    // Reading has none, and Essay's 0 is replaced by the 25 of group 1.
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
    // With group 9 not in the index, the breakdown takes the name Labs from the row itself.
    rows[0].category = "Labs";
    const auto panel = grade_detail(course_with(std::nullopt), groups, rows);
    // A graded zero shows as 0, while Labs, with nothing graded, shows null. The weightless group
    // without rows is left out. A missing overall score becomes a dash. Lab 2 is missing but
    // undated, so it appears under missing and not under impact. Essay, at 16.67, sorts ahead of
    // Lab 1 at 15. Lab 1's note falls back to 0% and "grade" because it describes the index entry,
    // which does not exist.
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
    // Converting a double beyond the 64-bit range to an integer is undefined in C++, so these
    // values have to be clamped first. The score, the weight and the category percentage each
    // reach a limit here, and -1e300 checks the lower end.
    auto rows = rows_of({{"HW", 1, 1.0, 1e300, "done", "graded"}, {"Open", 1, 10.0}});
    const json groups = json::parse(R"([{"id": 1, "name": "Homework", "group_weight": 1e300}])");
    const auto panel = grade_detail(course_with(-1e300), groups, rows);
    EXPECT_EQ(panel.overall, "-9223372036854775808%");
    ASSERT_EQ(panel.breakdown.size(), 1u);
    EXPECT_EQ(panel.breakdown[0].weight, std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(panel.breakdown[0].score, std::numeric_limits<std::int64_t>::max());
    // The projection rounds its current score separately from the panel, so the upper limit is
    // checked there too.
    const auto got = projection(course_with(1e300), groups, rows);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->current, std::numeric_limits<std::int64_t>::max());
}

TEST(GradePanel, ImpactListKeepsTheThreeLargest) {
    // With 10 points graded and weight 50, an open row's impact is 50 x p / (10 + p): a 25, b and
    // d 37.5, c 33.33, e 16.67. The three largest are b, d and c.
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

// A row gets an impact when it is upcoming or overdue, is tagged unsubmitted or missing, and has
// points and weight above zero. The negative cases break one of these conditions at a time. The
// weight comes from the row, since this function is given no group index.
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
        // The two graded rows put 20 points in group 1, so an open row of 10 in that group gets 40
        // x 10 / (20 + 10) = 13.33. The row under test goes last and is therefore index 2.
        auto rows = rows_of(
            {{"g1", 1, 10.0, 9.0, "done", "graded", 40.0}, {"g2", 1, 10.0, 8.0, "done", "graded", 40.0}, c.open});
        // Rows can be stamped again after their state changes. Without clearing, a row that has
        // since been graded would keep its old impact.
        rows[0].impact = 99.0;  // a stale value is cleared
        stamp_impact(rows);
        EXPECT_EQ(rows[2].impact, c.want);
        EXPECT_EQ(rows[0].impact, std::nullopt);
    }

    // Courses are kept apart: the same group id in another course has no graded points.
    auto rows = rows_of(
        {{"g", 1, 10.0, 9.0, "done", "graded", 40.0}, {"x", 1, 10.0, std::nullopt, "upcoming", "unsubmitted", 40.0}});
    // If courses were mixed, the other course's 10 graded points would halve the result: 40 x 10 /
    // (10 + 10) = 20.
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
    // Reduces a projection to one line of text. Assumptions are only counted, since another test
    // checks their wording; a count of 5 instead of 4 in these cases means the line about scaled
    // weights was added.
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
    // A projection exists only if some row that counts has points. No rows, rows without points
    // and a single excused row all give nothing. A weighted course also ignores rows without a
    // group, so Loose and its 50 points change no figure, whereas a course graded by points counts
    // them. In that last case only Homework has points, so its 40 is scaled to 100: 5 of 20 gives
    // the floor of 25, and an A would need (90 - 25) / 50 = 130%, out of reach.
    const std::vector<Case> cases = {
        {"no enrollment score: current absent",
         course_with(std::nullopt),
         HOMEWORK_EXAMS,
         {{"HW", 1, 10.0, 9.0}, {"Mid", 2, 100.0}},
         R"({"scheme":"weighted","current":null,"floor":36.0,"swing":60.0,"ceiling":96.0,)"
         R"("needs":[[90.0,true],[73.3,true],[56.7,true],[40.0,true]],)"
         R"("shares":[["Mid","Exams",60.0]],"assumptions":4})"},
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
         R"("shares":[["Mid","Exams",60.0],["HW 3","Homework",13.3]],"assumptions":5})"},
        {"swing zero: no needs",
         course_with(85.0),
         HOMEWORK_EXAMS,
         {{"HW", 1, 10.0, 9.0}, {"Mid", 2, 100.0, 80.0}},
         R"({"scheme":"weighted","current":85,"floor":84.0,"swing":0.0,"ceiling":84.0,)"
         R"("needs":[[null,false],[null,false],[null,false],[null,false]],"shares":[],"assumptions":4})"},
        {"floor above a cutoff: negative need, reachable",
         course_with(95.0),
         json::array(),
         {{"Tests", std::nullopt, 100.0, 95.0}, {"Bonus", std::nullopt, 5.0}},
         R"({"scheme":"points","current":95,"floor":90.5,"swing":4.8,"ceiling":95.2,)"
         R"("needs":[[-10.0,true],[-220.0,true],[-430.0,true],[-640.0,true]],)"
         R"("shares":[["Bonus",null,4.8]],"assumptions":4})"},
        {"weighted course skips rows without a group",
         course_with(85.0),
         HOMEWORK_EXAMS,
         {{"Loose", std::nullopt, 50.0}, {"HW", 1, 10.0, 5.0}, {"HW 2", 1, 10.0}},
         R"({"scheme":"weighted","current":85,"floor":25.0,"swing":50.0,"ceiling":75.0,)"
         R"("needs":[[130.0,false],[110.0,false],[90.0,true],[70.0,true]],)"
         R"("shares":[["HW 2","Homework",50.0]],"assumptions":5})"},
    };
    // When swing is zero there is nothing left to divide by, so the needs are null and
    // unreachable, even for a C that the grade of 84 already passes. With work left, a target
    // below the floor gives a negative need and counts as reachable: 95 of 105 is 90.48, so an A
    // needs (90 - 90.48) / 4.76 = -10%.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto rows = rows_of(c.rows);
        // Applied to the built rows because the row spec has no excused field.
        if (c.first_excused) rows[0].excused = true;
        const auto got = projection(c.course, c.groups, rows);
        EXPECT_EQ(got ? std::optional(summary(*got)) : std::nullopt, c.want);
    }
}

TEST(Projection, AssumptionTexts) {
    // 33.3 + 50 is 83.3, which the text rounds to 83%. The scaling line appears only when the
    // weights that count do not add up to 100, and it comes right after the line about weights.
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
                  "no dropped scores — no category of this class drops any",
                  "no curve, and no extra credit beyond the points Canvas lists — Canvas exposes neither"}));

    // No group carries weight: one category of all points, whatever the groups.
    const json unweighted = json::parse(R"([{"id": 1, "name": "Homework", "group_weight": 0}])");
    // Both rows fall into one pool of 20 points, including the one without a group: 8 of 20 is the
    // floor of 40, and the open 10 add 50.
    const auto points =
        projection(course_with(80.0), unweighted, rows_of({{"HW", 1, 10.0, 8.0}, {"Loose", std::nullopt, 10.0}}));
    ASSERT_TRUE(points);
    EXPECT_EQ(points->scheme, "points");
    EXPECT_EQ(points->floor, 40.0);
    EXPECT_EQ(points->swing, 50.0);
    EXPECT_EQ(points->assumptions,
              (std::vector<std::string>{"letter cutoffs of 90/80/70/60 — this class's syllabus may set different ones",
                                        "total points, since this class weights no categories",
                                        "no dropped scores — no category of this class drops any",
                                        "no curve, and no extra credit beyond the points Canvas lists — Canvas "
                                        "exposes neither"}));
}

// Dropping picks the kept set with the best resulting percentage for drop-lowest and the worst for
// drop-highest, rather than removing the lowest or highest single percentages. The answer is a
// list of flags in the order of the input, so callers can match it to their rows by position.
TEST(DropRules, KeepTheSetCanvasKeeps) {
    struct Case {
        const char* name;
        std::vector<Scored> items;
        DropRules rules;
        std::vector<bool> kept;
    };
    // A score is written as earned, possible and an optional never-drop flag; the rules as lowest
    // count, highest count and never-drop ids. The ids stay empty here because the flag already
    // carries that choice. At least one score survives: dropping 3 of 2 still keeps the 7. If both
    // counts together would leave nothing, as 2 + 1 of 3, drop-highest gives way.
    const std::vector<Case> cases = {
        {"equal points: the lowest goes", {{8, 10}, {6, 10}, {9, 10}}, {1, 0, {}}, {true, false, true}},
        // Canvas's own example: 100% of 50, 65% of 100, 50% of 24. Dropping the 50% leaves 76.7%,
        // dropping the 65% leaves 83.8%, so the 65% goes.
        {"the lowest percentage is not the best drop",
         {{50, 50}, {65, 100}, {12, 24}},
         {1, 0, {}},
         {true, false, true}},
        // Dropping the highest leaves the lowest percentage: without the 100% of 50, 62.1%.
        {"drop highest", {{50, 50}, {65, 100}, {12, 24}}, {0, 1, {}}, {false, true, true}},
        {"lowest first, then the highest of the rest",
         {{10, 10}, {2, 10}, {7, 10}, {5, 10}},
         {1, 1, {}},
         {false, false, true, true}},
        {"two lowest", {{4, 10}, {9, 10}, {3, 10}, {7, 10}}, {2, 0, {}}, {false, true, false, true}},
        // The never-dropped 0 of 100 counts in every set: keeping 30 of 40 gives 21.4%, keeping the
        // full 10 of 10 only 9.1%, so the perfect score is the one dropped.
        {"never-dropped work weighs on the choice",
         {{0, 100, true}, {10, 10}, {30, 40}},
         {1, 0, {}},
         {true, false, true}},
        {"never-dropped work is never dropped", {{1, 10, true}, {9, 10}, {8, 10}}, {1, 0, {}}, {true, true, false}},
        {"one score always stays", {{5, 10}, {7, 10}}, {3, 0, {}}, {false, true}},
        {"both rules cannot be met: only the lowest go", {{5, 10}, {7, 10}, {9, 10}}, {2, 1, {}}, {false, false, true}},
        {"all never dropped", {{1, 10, true}, {2, 10, true}}, {1, 0, {}}, {true, true}},
        // A zero-point score is extra credit: 5 + 8 of 10 (130%) beats 5 + 6 of 10.
        {"extra credit is kept", {{5, 0}, {8, 10}, {6, 10}}, {1, 0, {}}, {true, true, false}},
        {"no points anywhere: the scores decide", {{3, 0}, {1, 0}, {2, 0}}, {1, 0, {}}, {true, false, true}},
        // A kept set needs points possible to have a percentage at all.
        {"a set without points has no percentage", {{5, 0}, {4, 0}, {8, 10}}, {2, 0, {}}, {false, false, true}},
        {"no rules", {{1, 10}, {9, 10}}, {0, 0, {}}, {true, true}},
        {"nothing graded", {}, {1, 0, {}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(keep_after_drops(c.items, c.rules), c.kept);
    }
}

TEST(GroupIndex, ReadsDropRules) {
    // A negative count is read as 0. Never-drop ids may be numbers or numeric text, unlike group
    // ids, and "x" is skipped without losing the others. Rules that are null or an array mean that
    // nothing is dropped.
    const auto index = group_index(json::parse(R"([
        {"id": 1, "name": "Quizzes", "rules": {"drop_lowest": 1, "never_drop": [7, "8", "x"]}},
        {"id": 2, "name": "Labs", "rules": {"drop_highest": 2, "drop_lowest": -1}},
        {"id": 3, "name": "Exams", "rules": null},
        {"id": 4, "name": "Other", "rules": []}])"));
    EXPECT_EQ(index.at(1).rules.drop_lowest, 1);
    EXPECT_EQ(index.at(1).rules.never_drop, (std::vector<std::int64_t>{7, 8}));
    EXPECT_EQ(index.at(2).rules.drop_lowest, 0);
    EXPECT_EQ(index.at(2).rules.drop_highest, 2);
    EXPECT_FALSE(index.at(3).rules.drops());
    EXPECT_FALSE(index.at(4).rules.drops());
}

TEST(LetterScale, CanvasStandardsAndLetters) {
    // Canvas gives cutoffs as fractions, here out of order. They become percentages sorted from
    // highest to lowest, so 0.545 turns into 54.5, and the entry with an empty name is left out.
    // The order matters because the first cutoff a score reaches gives its letter.
    const json standards = json::parse(R"([
        {"id": 5, "title": "Other", "grading_scheme": [{"name": "P", "value": 0.7}, {"name": "NP", "value": 0}]},
        {"id": 9, "title": "BIO 201", "grading_scheme": [
            {"name": "B", "value": 0.83}, {"name": "A", "value": 0.93}, {"name": "C", "value": 0.545},
            {"name": "", "value": 0.5}, {"name": "F", "value": 0.0}]}])");
    const auto scale = find_standard(standards, 9);
    ASSERT_TRUE(scale);
    EXPECT_EQ(to_json(*scale).dump(), R"({"source":"canvas","title":"BIO 201","entries":[{"name":"A","value":93},)"
                                      R"({"name":"B","value":83},{"name":"C","value":54.5},{"name":"F","value":0}]})");
    // An unknown id and a standard without entries both give no scale, which leaves the choice of
    // a fallback to the caller.
    EXPECT_EQ(find_standard(standards, 7), std::nullopt);
    EXPECT_EQ(scale_from_standard(json::parse(R"({"grading_scheme": []})")), std::nullopt);

    struct Case {
        double score;
        std::string letter;
    };
    // The score is rounded to two places before the lookup: 92.999 becomes 93.00 and earns an A,
    // while 92.994 becomes 92.99 and stays a B. A score under the lowest cutoff still gets the
    // last letter, so -3 is an F.
    const std::vector<Case> cases = {
        {100.0, "A"},  {93.0, "A"}, {92.999, "A"},  // Canvas keeps two places: 93.00
        {92.994, "B"}, {83.0, "B"}, {54.5, "C"},   {54.49, "F"}, {-3.0, "F"}, {130.0, "A"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.score);
        EXPECT_EQ(letter_for(*scale, c.score), c.letter);
    }
    EXPECT_EQ(letter_for(fixed_scale(), 59.99), "F");
    EXPECT_EQ(letter_for(fixed_scale(), 80.0), "B");
}

TEST(LetterScale, TheStudentsScaleIsChecked) {
    // Unlike Canvas's fractions, these values are already percentages. Names are trimmed and
    // entries sorted, so " B " listed first comes out as B in second place.
    const auto scale = student_scale(json::parse(R"([{"name": " B ", "value": 83}, {"name": "A", "value": 93},
                                                      {"name": "C", "value": 72.5}, {"name": "F", "value": 0}])"));
    // The message is evaluated only if the check fails, so the error is read only when there is
    // one.
    ASSERT_TRUE(scale) << scale.error();
    EXPECT_EQ(to_json(*scale).dump(), R"({"source":"yours","title":"","entries":[{"name":"A","value":93},)"
                                      R"({"name":"B","value":83},{"name":"C","value":72.5},{"name":"F","value":0}]})");
    struct Case {
        const char* entries;
        const char* reason;
    };
    // Something that is not a list gets the same answer as an empty list. Names are trimmed before
    // they are judged, so a single space counts as no name. "Excellent!!" has 11 characters, one
    // over the limit. The number 90 written as text is refused, not converted.
    const std::vector<Case> cases = {
        {"[]", "Enter at least one letter and the lowest percentage that earns it."},
        {R"({"name": "A"})", "Enter at least one letter and the lowest percentage that earns it."},
        {R"([{"name": " ", "value": 90}])", "Each letter needs a name, such as A or B+."},
        {R"([{"value": 90}])", "Each letter needs a name, such as A or B+."},
        {R"([{"name": "Excellent!!", "value": 90}])", "A letter’s name is at most 10 characters."},
        {R"([{"name": "A", "value": 101}])", "Each letter’s lowest percentage is a number from 0 to 100."},
        {R"([{"name": "A", "value": "90"}])", "Each letter’s lowest percentage is a number from 0 to 100."},
        {R"([{"name": "A", "value": 90}, {"name": "A", "value": 80}])",
         "Each letter and each percentage may appear only once."},
        {R"([{"name": "A", "value": 90}, {"name": "B", "value": 90}])",
         "Each letter and each percentage may appear only once."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entries);
        const auto got = student_scale(json::parse(c.entries));
        // Stops the test if the scale was accepted, since there would be no error to compare.
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), c.reason);
    }
    json many = json::array();
    // The 21 names and values are distinct, short and within 0 to 100, so only the limit on the
    // number of letters can be broken.
    for (int i = 0; i < 21; ++i) many.push_back({{"name", "L" + std::to_string(i)}, {"value", i}});
    EXPECT_EQ(student_scale(many).error(), "A scale holds at most 20 letters.");
}

// Quizzes (50%, the lowest dropped) with 8 and 6 of 10 graded and one open; Exams (50%) with 80
// of 100 graded and a final of 100 open.
const json QUIZZES_EXAMS = json::parse(R"([
    {"id": 1, "name": "Quizzes", "group_weight": 50, "rules": {"drop_lowest": 1}},
    {"id": 2, "name": "Exams", "group_weight": 50}])");
// The default state and tag on Quiz 3 and Final leave them open. The tests reach rows by position,
// so index 1 is Quiz 2, the score that gets dropped while only two quizzes are graded.
std::vector<Assignment> dropping_rows() {
    return rows_of({
        {"Quiz 1", 1, 10.0, 8.0, "done", "graded"},
        {"Quiz 2", 1, 10.0, 6.0, "done", "graded"},
        {"Quiz 3", 1, 10.0},
        {"Midterm", 2, 100.0, 80.0, "done", "graded"},
        {"Final", 2, 100.0},
    });
}

TEST(Projection, DropRulesBendTheNeeds) {
    // Quizzes with the last one at x of 10: below 6 it is the one dropped (70%), above it the 6
    // is, (8 + 10x) / 20. The grade runs 55 + 25x up to x = 0.6, then 40 + 50x.
    const auto got = projection(course_with(75.0), QUIZZES_EXAMS, dropping_rows());
    ASSERT_TRUE(got);
    // The needs follow the bent line. A B solves 40 + 50x = 80, so x is 80%; a straight line from
    // 55 to 90 would give 71.4%. A D lies on the first stretch: 55 + 25x = 60 gives 20%. Quiz 3's
    // share is 10 because a full score lifts Quizzes from 70% to 90% at a weight of 50.
    const auto want = ojson::parse(R"({
        "scheme": "weighted", "current": 75, "floor": 55.0, "swing": 35.0, "ceiling": 90.0,
        "remaining": [
            {"title": "Final", "category": "Exams", "points": 100.0, "due_display": "Sep 20", "share": 25.0},
            {"title": "Quiz 3", "category": "Quizzes", "points": 10.0, "due_display": "Sep 20", "share": 10.0}],
        "targets": [
            {"letter": "A", "overall": 90, "need": 100.0, "reachable": true},
            {"letter": "B", "overall": 80, "need": 80.0, "reachable": true},
            {"letter": "C", "overall": 70, "need": 60.0, "reachable": true},
            {"letter": "D", "overall": 60, "need": 20.0, "reachable": true}],
        "assumptions": [
            "letter cutoffs of 90/80/70/60 — this class's syllabus may set different ones",
            "the category weights Canvas currently reports",
            "Quizzes: Canvas drops the lowest score",
            "no curve, and no extra credit beyond the points Canvas lists — Canvas exposes neither"]})");
    EXPECT_EQ(to_json(*got).dump(2), want.dump(2));

    // The same course with a scale of its own and a never-dropped quiz.
    json groups = QUIZZES_EXAMS;
    // Changes a copy, so the shared course stays as it is for later tests.
    groups[0]["rules"] = {{"drop_lowest", 2}, {"drop_highest", 1}, {"never_drop", {1}}};
    const LetterScale scale{ScaleSource::Canvas, "Biology", {{"A", 93}, {"B", 83.5}, {"F", 0}}};
    const auto own = projection(course_with(75.0), groups, dropping_rows(), scale);
    ASSERT_TRUE(own);
    const auto j = to_json(*own);
    // F is not a target: its cutoff is 0, so there is nothing to reach.
    EXPECT_EQ(j["targets"].size(), 2u);
    EXPECT_EQ(j["targets"][1]["overall"].dump(), "83.5");
    EXPECT_EQ(own->assumptions.front(), "the letter scale this class uses in Canvas “Biology” (A 93, B 83.5, F 0)");
    // Index 2 holds the drop rule because these weights add up to 100 and no scaling line comes
    // before it. The never-dropped id 1 is shown by its title.
    EXPECT_EQ(own->assumptions[2], "Quizzes: Canvas drops the 2 lowest scores and the highest score, never Quiz 1");

    // The wording follows the scale's source, and with an empty title no quoted name is shown.
    LetterScale yours{ScaleSource::Student, "", {{"P", 70}, {"NP", 0}}};
    EXPECT_EQ(projection(course_with(75.0), groups, dropping_rows(), yours)->assumptions.front(),
              "the letter scale you set for this class (P 70, NP 0)");
}

// The score is worked out from the rows, not read from Canvas: these courses report 0 or no score,
// and neither shows up in the results.
TEST(Gradebook, ScoresAsCanvasWorksThemOut) {
    struct Case {
        const char* name;
        json course;
        json groups;
        std::vector<RowSpec> rows;
        std::optional<double> want;
        std::vector<std::int64_t> excused = {};
    };
    // This flag overrides the groups: they are graded by points even though they carry weights.
    const json points_course = json::parse(R"({"apply_assignment_group_weights": false})");
    // Scaling goes upward only. Weights of 30 and 10 give (15 + 10) / 40 = 62.5%, while 80 and 40
    // are left to add up to 120. Only weights of groups with graded work enter the sum, so a
    // course whose weighted group has nothing graded yet has no score. Drop rules still apply by
    // points: counting the 6 would give 94 of 120 instead of 80%.
    const std::vector<Case> cases = {
        // Quizzes 8 of 10 after dropping the 6; Exams 80 of 100.
        {"weighted, the lowest quiz dropped", course_with(0), QUIZZES_EXAMS, {}, 80.0},
        {"weights under 100 are scaled up",
         course_with(0),
         json::parse(R"([{"id": 1, "name": "A", "group_weight": 30}, {"id": 2, "name": "B", "group_weight": 10}])"),
         {{"a", 1, 10.0, 5.0}, {"b", 2, 10.0, 10.0}},
         62.5},
        {"weights over 100 are left alone",
         course_with(0),
         json::parse(R"([{"id": 1, "name": "A", "group_weight": 80}, {"id": 2, "name": "B", "group_weight": 40}])"),
         {{"a", 1, 10.0, 10.0}, {"b", 2, 10.0, 10.0}},
         120.0},
        {"a group with nothing graded does not count",
         course_with(0),
         HOMEWORK_EXAMS,
         {{"hw", 1, 10.0, 7.0}, {"exam", 2, 100.0}},
         70.0},
        {"by points, across groups and their drop rules",
         points_course,
         QUIZZES_EXAMS,
         {{"q1", 1, 10.0, 8.0}, {"q2", 1, 10.0, 6.0}, {"mid", 2, 100.0, 80.0}},
         80.0},  // (8 + 80) / 110
        {"excused work is not counted",
         points_course,
         json::array(),
         {{"a", {}, 10.0, 2.0}, {"b", {}, 10.0, 9.0}},
         90.0,
         {1}},
        {"zero-point work is extra credit",
         points_course,
         json::array(),
         {{"a", {}, 10.0, 8.0}, {"b", {}, 0.0, 1.0}},
         90.0},
        {"nothing graded", course_with(0), HOMEWORK_EXAMS, {{"hw", 1, 10.0}}, std::nullopt},
        {"only weightless groups graded",
         course_with(0),
         json::parse(R"([{"id": 1, "name": "A", "group_weight": 0}, {"id": 2, "name": "B", "group_weight": 10}])"),
         {{"a", 1, 10.0, 5.0}, {"b", 2, 10.0}},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty row list stands for the shared dropping course, not for a course without rows.
        auto rows = c.rows.empty() ? dropping_rows() : rows_of(c.rows);
        // The lists hold ids starting at 1, so one is subtracted to reach the row's position.
        for (auto id : c.excused) rows[static_cast<std::size_t>(id) - 1].excused = true;
        const auto got = Gradebook(c.course, c.groups, rows).score();
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (got) {
            // The score is left unrounded, so it is compared with a small tolerance.
            EXPECT_NEAR(*got, *c.want, 1e-9);
        }
    }
}

TEST(GradePanel, CategoriesApplyDropRulesAndTheClassScale) {
    auto rows = dropping_rows();
    // The score of 80 falls below this scale's B at 83. The course's own letter B- shows which
    // source was used.
    const LetterScale scale{ScaleSource::Canvas, "", {{"A", 93}, {"B", 83}, {"C", 73}, {"F", 0}}};
    const auto panel = grade_detail(course_with(80.0, "B-"), QUIZZES_EXAMS, rows, scale);
    // The dropped 6 no longer counts, so Quizzes is 8 of 10; including it would give 70. The two
    // weights are equal, and the groups then keep their index order.
    EXPECT_EQ(dump_all(panel.breakdown),
              R"([{"cat":"Quizzes","weight":50,"score":80},{"cat":"Exams","weight":50,"score":80}])");
    EXPECT_EQ(panel.overall, "80%");
    EXPECT_EQ(panel.letter, "C");  // the class's scale over Canvas's score
    EXPECT_EQ(grade_detail(course_with(80.0, "B-"), QUIZZES_EXAMS, rows).letter, "B-");  // none: Canvas's
}

TEST(WhatIf, HypotheticalScoresCountAsGraded) {
    auto rows = dropping_rows();
    rows[1].excused = true;  // Quiz 2 excused: its hypothetical is ignored
    // Scores are keyed by assignment id. Id 2 is excused and -4 matches no row, so only Quiz 3
    // with 10 and Final with 70 take effect.
    const Scores scores = {{2, 10.0}, {3, 10.0}, {5, 70.0}, {-4, 3.0}};
    // The sum is exactly 87.5, and half-even rounding gives the 88 checked below. Canvas's 20 and
    // F must not show through, since the grade is worked out again from the rows.
    const auto got = what_if(course_with(20.0, "F"), QUIZZES_EXAMS, rows, fixed_scale(), scores);
    // Quizzes: 8 and 10 counted, the 8 dropped: 100%. Exams: 150 of 200, 75%. (100 + 75) / 2.
    EXPECT_EQ(got.grade.overall, "88%");
    EXPECT_EQ(got.grade.letter, "B");
    ASSERT_TRUE(got.projection);
    EXPECT_EQ(got.projection->current, 88);
    // Both open rows now have a score and Quiz 2 is excused, so no work remains.
    EXPECT_EQ(got.projection->remaining.size(), 0u);
    EXPECT_EQ(dump_all(got.grade.breakdown),
              R"([{"cat":"Quizzes","weight":50,"score":100},{"cat":"Exams","weight":50,"score":75}])");
    ASSERT_EQ(got.rows.size(), 5u);
    // The hypothetical 10 pushes out the real 8: Quiz 1 keeps its score but is marked as dropped.
    // Real and hypothetical scores have separate fields, so a view can tell them apart.
    EXPECT_EQ(to_json(got.rows[0]).dump(),
              R"({"id":1,"title":"Quiz 1","category":"Quizzes","points":10.0,"score":8.0,"whatif":null,)"
              R"("excused":false,"dropped":true})");
    EXPECT_EQ(got.rows[1].whatif, std::nullopt);  // excused
    EXPECT_EQ(got.rows[2].whatif, 10.0);
    EXPECT_FALSE(got.rows[2].dropped);

    // No hypothetical scores: the score worked out from graded work alone, Canvas's 20 aside.
    const auto plain = what_if(course_with(20.0, "F"), QUIZZES_EXAMS, rows, fixed_scale(), {});
    EXPECT_EQ(plain.grade.overall, "80%");  // quizzes 8 of 10 (nothing to drop from one), exams 80%
    EXPECT_EQ(plain.grade.letter, "B");
}

}  // namespace
}  // namespace tw::grades
