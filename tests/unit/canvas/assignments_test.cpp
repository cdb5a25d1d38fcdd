// The assignment list and the course-scoped reads, against the fake Canvas over HTTP (and the
// demo fixtures), with the student's stores in a real SQLite file.

#include "canvas/assignments.hpp"

#include <future>
#include <set>

#include <gtest/gtest.h>

#include "core/config.hpp"
#include "core/log.hpp"
#include "fakes/fake_canvas.hpp"
#include "records/db.hpp"
#include "records/manual.hpp"
#include "records/marks.hpp"
#include "records/overrides.hpp"
#include "support/testkit.hpp"

namespace tw::canvas {
namespace {

using test::FakeCanvas;

// The live list takes no clock from these tests, so a state that depends on "now" needs dates
// decades away on either side. The normalisation tests pass a fixed time of their own instead.
constexpr const char* PAST = "2020-03-02T05:59:00Z";    // overdue whenever the tests run
constexpr const char* FUTURE = "2099-05-01T04:59:00Z";  // upcoming whenever the tests run

// A raw Canvas assignment with the student's submission; `extra` is merged over it, and a
// `submission` in it is merged over the embedded one.
Json raw_assignment(std::int64_t id, std::int64_t course_id, const std::string& name, Json extra = Json::object()) {
    // The defaults describe open, undated, published work worth 10 points. The group id follows
    // the same rule as groups_of(): course 501 gives 5011, its "Homework" group, so a row has a
    // category and weight unless a test changes the id.
    Json a = {
        {"id", id},
        {"course_id", course_id},
        {"name", name},
        {"published", true},
        {"due_at", nullptr},
        {"lock_at", nullptr},
        {"points_possible", 10},
        {"assignment_group_id", course_id * 10 + 1},
        {"submission_types", {"online_upload"}},
        {"html_url", "https://canvas.test/courses/" + std::to_string(course_id) + "/assignments/" + std::to_string(id)},
        {"submission",
         {{"submitted_at", nullptr},
          {"missing", false},
          {"late", false},
          {"excused", false},
          {"score", nullptr},
          {"graded_at", nullptr},
          {"points_deducted", nullptr},
          {"seconds_late", 0}}}};
    // Only `submission` is merged key by key, so {"submission", {{"score", 8}}} leaves
    // submitted_at, late and the rest at their defaults. For other keys the value replaces the
    // default whole, including a null, which is how a test sends "published": null.
    for (auto& [key, value] : extra.items()) {
        if (key == "submission" && value.is_object())
            for (auto& [k, v] : value.items()) a["submission"][k] = v;
        else
            a[key] = value;
    }
    return a;
}

Json raw_course(std::int64_t id, const std::string& name, Json extra = Json::object()) {
    // The enrolment carries Canvas's own score of 85 and a B. The panel tests rely on that figure
    // being different from what the assignment rows work out to.
    Json c = {{"id", id},
              {"name", name},
              {"course_code", "C-" + std::to_string(id)},
              {"enrollments",
               {{{"type", "student"}, {"computed_current_score", 85.0}, {"computed_current_letter_grade", "B"}}}}};
    // Replaces or adds top-level keys only. An `enrollments` passed here would replace the whole
    // list rather than merge into it.
    for (auto& [key, value] : extra.items()) c[key] = value;
    return c;
}

// The ids must stay in step with raw_assignment(): course 501 gets 5011 for Homework and 5012 for
// Exams. With the default weights an ordinary row therefore counts in a group worth 40.
Json groups_of(std::int64_t course_id, double weight_a = 40.0, double weight_b = 60.0) {
    return Json::array({{{"id", course_id * 10 + 1}, {"name", "Homework"}, {"group_weight", weight_a}},
                        {{"id", course_id * 10 + 2}, {"name", "Exams"}, {"group_weight", weight_b}}});
}

// The path of one course on the fake. The course's sub-resources are served, failed and stalled by
// appending to it, and the text has to match the served path exactly for a switch to take effect.
std::string base(std::int64_t course_id) {
    return "/api/v1/courses/" + std::to_string(course_id);
}

// Each test gets a fresh fixture from gtest, so served paths, failure switches and request counts
// start anew. Tests store rows under uid() before or after connect() and find them either way, so
// connecting does not change the user id. What must come before a live read is connect() itself.
class Assignments : public test::SandboxedTest {
protected:
    // Points the configuration at the fake's address with its token. Until this runs a live
    // context has no token, which is the state NoTokenIsNotConnectedAndLogsNothing checks.
    void connect() { config::connect_canvas(canvas.base_url(), canvas.token()); }

    // Serves the courses with their assignments and groups.
    void serve_account(const std::vector<Json>& courses, const std::map<std::int64_t, Json>& assignments) {
        // The list's order matters: rows that tie on due date, and undated rows, are expected in
        // the order the courses are given here.
        canvas.serve("/api/v1/courses", Json(courses));
        for (const auto& course : courses) {
            const auto id = course["id"].get<std::int64_t>();
            canvas.serve(base(id), course);
            canvas.serve(base(id) + "/assignment_groups", groups_of(id));
            // A course with no entry in the map is served an empty array, so its read succeeds
            // with no rows. That keeps "no assignments" distinct from a read that fails.
            auto it = assignments.find(id);
            canvas.serve(base(id) + "/assignments", it == assignments.end() ? Json::array() : it->second);
        }
    }

    static std::vector<std::string> titles(const std::vector<Assignment>& rows) {
        std::vector<std::string> out;
        for (const auto& r : rows) out.push_back(r.title);
        return out;
    }
    // The reference points into `rows`, so the list must outlive it. The first match is returned,
    // so titles need to be unique within a test, and an absent title throws so that the test fails
    // with its name.
    static const Assignment& row(const std::vector<Assignment>& rows, const std::string& title) {
        for (const auto& r : rows)
            if (r.title == title) return r;
        throw std::runtime_error("no row " + title);
    }
    std::int64_t uid() const { return config::user_id(); }

    // Holds the served replies, the failure and stall switches, and the log of requests. Switches
    // stay on until clear_switches(), so several failures can add up within one test.
    FakeCanvas canvas;
};

// ---- normalisation -------------------------------------------------------------------------------

TEST_F(Assignments, NormalisationAppliesTheStudentsWord) {
    // States are judged against this instant: noon UTC on 2 October 2026. A due date of 1 October
    // is overdue, while 3 and 5 October are upcoming.
    const auto now = dates::parse_date("2026-10-02T12:00:00Z");
    const grades::GroupIndex groups = {{5011, {"Homework", 40.0, {}}}};
    // `extra` changes the raw row, while `mark` and `manual_due` are the student's word. The
    // remaining fields are expectations, and a null pointer in a date field means the result must
    // hold no date.
    struct Case {
        const char* name;
        Json extra;
        std::optional<bool> mark;
        std::optional<std::string> manual_due;
        const char* due_at;
        const char* canvas_due_at;
        bool conflict;
        const char* tag;
        const char* state;
    };
    // The tag and the state answer different questions. The tag keeps what Canvas says of the
    // submission, so a graded row stays "graded" even when the student says it is not done, while
    // the state follows the mark first and falls back to Canvas when there is none.
    const Case cases[] = {
        {"manual date wins and the clash shows",
         {{"due_at", "2026-10-03T05:00:00Z"}},
         std::nullopt,
         "2026-10-01T05:00:00Z",
         "2026-10-01T05:00:00Z",
         "2026-10-03T05:00:00Z",
         true,
         "unsubmitted",
         "overdue"},
        {"manual date without a Canvas date", Json::object(), std::nullopt, "2026-10-01T05:00:00Z",
         "2026-10-01T05:00:00Z", nullptr, false, "unsubmitted", "overdue"},
        {"same text is no clash",
         {{"due_at", "2026-10-01T05:00:00Z"}},
         std::nullopt,
         "2026-10-01T05:00:00Z",
         "2026-10-01T05:00:00Z",
         "2026-10-01T05:00:00Z",
         false,
         "unsubmitted",
         "overdue"},
        {"graded but the student says not done: dated",
         {{"due_at", "2026-10-05T05:00:00Z"}, {"submission", {{"score", 8}}}},
         false,
         std::nullopt,
         "2026-10-05T05:00:00Z",
         "2026-10-05T05:00:00Z",
         false,
         "graded",
         "upcoming"},
        {"graded but the student says not done: undated",
         {{"submission", {{"score", 8}}}},
         false,
         std::nullopt,
         nullptr,
         nullptr,
         false,
         "graded",
         "undated"},
        {"graded, no mark: Canvas decides",
         {{"due_at", "2026-09-05T05:00:00Z"}, {"submission", {{"score", 8}}}},
         std::nullopt,
         std::nullopt,
         "2026-09-05T05:00:00Z",
         "2026-09-05T05:00:00Z",
         false,
         "graded",
         "done"},
        {"unsubmitted but marked done",
         {{"due_at", "2026-09-05T05:00:00Z"}},
         true,
         std::nullopt,
         "2026-09-05T05:00:00Z",
         "2026-09-05T05:00:00Z",
         false,
         "unsubmitted",
         "done"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The context holds a pointer to `groups`, so the index must live through the call. The
        // row's group id is 5011, the one key in that index.
        RowContext context{"Biology", c.mark, &groups, c.manual_due, now};
        const Assignment a = normalize_assignment(raw_assignment(7, 501, "Lab", c.extra), context);
        EXPECT_EQ(a.due_at, c.due_at ? std::optional<std::string>(c.due_at) : std::nullopt);
        // Canvas's date is kept beside the effective one even when the student's date wins, so a
        // caller can show both. In the first case due_at is 1 October and canvas_due_at is 3
        // October.
        EXPECT_EQ(a.canvas_due_at, c.canvas_due_at ? std::optional<std::string>(c.canvas_due_at) : std::nullopt);
        EXPECT_EQ(a.due_override, c.manual_due);
        // A clash needs two dates that differ. A manual date alone is none, and neither is a
        // manual date equal to Canvas's.
        EXPECT_EQ(a.due_conflict, c.conflict);
        EXPECT_EQ(a.tag, c.tag);
        EXPECT_EQ(a.state, c.state);
        EXPECT_EQ(a.course, "Biology");
        EXPECT_EQ(a.category, "Homework");
        EXPECT_EQ(a.weight, 40.0);
    }
}

TEST_F(Assignments, NormalisationReadsCanvasForgivingly) {
    const auto now = dates::parse_date("2026-10-02T12:00:00Z");
    // Each field probes one reading rule: a due time 30 seconds after `now`, a group id absent
    // from the index, and four rubric entries of which two have no usable description.
    Json raw = raw_assignment(7, 501, "Essay",
                              {{"due_at", "2026-10-02T12:00:30Z"},
                               {"points_possible", 100},
                               {"assignment_group_id", 999},
                               {"rubric",
                                {{{"description", "Thesis"}, {"points", 30}},
                                 {{"description", ""}, {"points", 5}},
                                 {{"points", 5}},
                                 {{"description", "Sources"}, {"points", 12.5}}}},
                               {"submission", {{"score", 88.5}, {"seconds_late", 90000}, {"points_deducted", 10}}}});
    const grades::GroupIndex groups = {{5011, {"Homework", 40.0, {}}}};
    const auto j = to_json(normalize_assignment(raw, {std::nullopt, std::nullopt, &groups, std::nullopt, now}));
    // The text is compared because nlohmann::json treats 100 and 100.0 as equal numbers. Only
    // dump() shows whether the integer became a double on the way through.
    EXPECT_EQ(j["points"].dump(), "100");  // Canvas's integer stays an integer
    EXPECT_EQ(j["score"].dump(), "88.5");
    EXPECT_EQ(j["category"], nullptr);  // the group is not in the index
    // An unknown group gives a null category but a weight of 0.0, not null, so callers can use the
    // weight as a number without a check.
    EXPECT_EQ(j["weight"], 0.0);
    // The entry with an empty description and the one with none are dropped, and the other two
    // keep their order. Points keep their number type here too: 30 stays whole and 12.5 stays a
    // fraction.
    EXPECT_EQ(j["rubric"].dump(), R"([{"description":"Thesis","points":30},{"description":"Sources","points":12.5}])");
    // From 12:00:00 to 12:00:30 is 30 seconds. The displayed time below is cut to the minute, so
    // the seconds show up only in this field.
    EXPECT_EQ(j["seconds_until_due"], 30);
    EXPECT_EQ(j["due_display"], "Oct 2");
    EXPECT_EQ(j["due_time_display"], "12:00 PM");
    // The local date, like the displayed time above, equals the UTC one here, so these
    // expectations depend on the time zone in force while the tests run.
    EXPECT_EQ(j["due_local_date"], "2026-10-02");
    EXPECT_EQ(j["course"], nullptr);
    EXPECT_EQ(j["manual"], false);

    // No embedded submission at all counts as an empty one.
    Json bare = {{"id", 8}, {"name", "Reading"}, {"submission_types", {"online_text_entry"}}};
    // An empty context has no course name, mark, group index or manual date. Normalisation has to
    // cope with the absent group index as well as the absent submission.
    const auto b = to_json(normalize_assignment(bare, {}));
    EXPECT_EQ(b["submission"], "unsubmitted");
    EXPECT_EQ(b["tag"], "unsubmitted");
    EXPECT_EQ(b["state"], "undated");
    EXPECT_EQ(b["due_display"], "No due date");
    // These keys must be present with a null value. `b` is const, so b[key] cannot add a null for
    // a key that is not there, as it would on a mutable object.
    for (const char* key : {"submitted_at", "missing", "late", "excused", "score", "graded_at", "points_deducted",
                            "seconds_late", "course_id", "points", "html_url"})
        EXPECT_EQ(b[key], nullptr) << key;
}

// A row is hidden only when `published` is exactly false; a null or absent flag counts as
// published. The name must be a non-empty string, so a number in its place makes the row unusable
// as well.
TEST_F(Assignments, UnpublishedAndNamelessAreNotUsable) {
    struct Case {
        const char* raw;
        bool usable;
    };
    const Case cases[] = {
        {R"({"id":1,"name":"Lab","published":true})", true},
        {R"({"id":1,"name":"Lab"})", true},
        {R"({"id":1,"name":"Lab","published":null})", true},
        {R"({"id":1,"name":"Lab","published":false})", false},
        {R"({"id":1,"name":"","published":true})", false},
        {R"({"id":1,"published":true})", false},
        {R"({"id":1,"name":7})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(is_usable_assignment(Json::parse(c.raw)), c.usable);
    }
}

// Assignment 1 keeps its two real comments in order. Assignments 2 and 3 get no entry at all,
// since an empty list would say nothing, and a submission without an assignment id is skipped. For
// 4 the later comments replace the earlier ones, but the final submission without comments does
// not erase them.
TEST(FeedbackIndex, KeepsNonEmptyCommentsAndTheLastSubmission) {
    const auto index = feedback_index(Json::parse(R"([
        {"assignment_id": 1, "submission_comments": [{"comment": "Good start"}, {"comment": ""}, {"author": 3},
                                                     {"comment": "See me"}]},
        {"assignment_id": 2, "submission_comments": [{"comment": ""}]},
        {"assignment_id": 3, "submission_comments": []},
        {"submission_comments": [{"comment": "orphan"}]},
        {"assignment_id": 4, "submission_comments": [{"comment": "first try"}]},
        {"assignment_id": 4, "submission_comments": [{"comment": "second try"}]},
        {"assignment_id": 4, "submission_comments": []}
    ])"));
    EXPECT_EQ(index, (FeedbackIndex{{1, {"Good start", "See me"}}, {4, {"second try"}}}));
}

// ---- the list, live --------------------------------------------------------------------------------

TEST_F(Assignments, OneCourseRefusedTheOthersServed) {
    // Three courses, so that one refusal leaves rows on both sides of the gap. The order of the
    // other two must survive.
    serve_account({raw_course(501, "Biology"), raw_course(502, "Writing"), raw_course(503, "Calculus")},
                  {{501, Json::array({raw_assignment(1, 501, "Lab 1")})},
                   {502, Json::array({raw_assignment(2, 502, "Essay 1")})},
                   {503, Json::array({raw_assignment(3, 503, "Quiz 1")})}});
    connect();
    // A refusal for one course is not an account-wide failure: the list stays connected as long as
    // some course could be read, and the skipped course is named in the log.
    canvas.fail(base(502) + "/assignments", 403);
    log::Capture logs;
    auto list = get_assignments(request_context(DataSource::Live));
    EXPECT_TRUE(list.connected);
    EXPECT_EQ(titles(list.assignments), (std::vector<std::string>{"Lab 1", "Quiz 1"}));
    EXPECT_TRUE(
        logs.contains("course 502: Canvas rejected the request (HTTP 403) — user not authorized to perform that "
                      "action; skipping it."))
        << testing::PrintToString(logs.lines());

    logs.clear();
    // The 403 on course 502 is still switched on from above. With 501 answering 500 and 503
    // sending an unreadable body, every course read now fails, and only then is the list reported
    // as not connected.
    canvas.fail(base(501) + "/assignments", 500);
    canvas.garbage(base(503) + "/assignments");
    list = get_assignments(request_context(DataSource::Live));
    EXPECT_FALSE(list.connected);
    EXPECT_TRUE(list.assignments.empty());
    EXPECT_TRUE(logs.contains("course 501: Canvas rejected the request (HTTP 500) — An error occurred.; skipping it."));
    // A reply that cannot be parsed is logged with its own wording, without the HTTP status that
    // the refused courses show.
    EXPECT_TRUE(logs.contains("assignments fetch failed for course 503; skipping it."));
}

TEST_F(Assignments, GroupsFailingLeaveNoCategoryWeightOrImpact) {
    // "Lab 0" is there for the arithmetic: its 10 graded points are the second 10 in the divisor
    // of the impact checked below.
    serve_account(
        {raw_course(501, "Biology")},
        {{501, Json::array({raw_assignment(1, 501, "Lab 1", {{"due_at", FUTURE}}),
                            raw_assignment(2, 501, "Lab 0", {{"due_at", PAST}, {"submission", {{"score", 9}}}})})}});
    connect();
    auto with_groups = get_assignments(request_context(DataSource::Live));
    const auto& lab = row(with_groups.assignments, "Lab 1");
    EXPECT_EQ(lab.category, "Homework");
    EXPECT_EQ(lab.weight, 40.0);
    EXPECT_EQ(lab.impact, 20.0);  // 40 x 10 / (10 + 10)

    // Only the groups read fails while the assignments read still succeeds, so the rows must come
    // through with less detail rather than be dropped with their course.
    canvas.fail(base(501) + "/assignment_groups", 500);
    log::Capture logs;
    auto list = get_assignments(request_context(DataSource::Live));
    ASSERT_TRUE(list.connected);
    for (const auto& r : list.assignments) {
        SCOPED_TRACE(r.title);
        EXPECT_EQ(r.category, std::nullopt);
        EXPECT_EQ(r.weight, 0.0);
        EXPECT_EQ(r.impact, std::nullopt);
        // The key stays in the JSON with a null value, so a reader of the output sees the same set
        // of keys whether or not the groups could be read.
        EXPECT_TRUE(to_json(r).contains("impact"));
    }
    EXPECT_TRUE(logs.contains("assignment_groups fetch failed for course 501; no category/weight."));
}

TEST_F(Assignments, SortedByDueDateWithManualRowsAfterCanvasAndUndatedLast) {
    // One instant shared by three rows, from two courses and the manual store, so that their order
    // rests on the tie rule alone.
    const std::string day = "2026-11-02T05:59:00Z";
    serve_account({raw_course(501, "Biology"), raw_course(502, "Writing")},
                  {{501, Json::array({raw_assignment(11, 501, "B undated 1"),
                                      raw_assignment(12, 501, "B same day", {{"due_at", day}}),
                                      raw_assignment(13, 501, "B early", {{"due_at", "2026-10-01T05:59:00Z"}}),
                                      raw_assignment(14, 501, "B undated 2"),
                                      raw_assignment(15, 501, "B hidden", {{"published", false}, {"due_at", day}}),
                                      raw_assignment(16, 501, "", {{"due_at", day}}),
                                      raw_assignment(17, 501, "B published null",
                                                     {{"published", nullptr}, {"due_at", "2026-12-01T05:59:00Z"}})})},
                   {502, Json::array({raw_assignment(21, 502, "W same day", {{"due_at", day}}),
                                      raw_assignment(22, 502, "W undated")})}});
    (void)manual::add(uid(), "M same day", 501, day, 20.0);
    (void)manual::add(uid(), "M undated", std::nullopt);
    (void)manual::add(uid(), "M other class", 777, "2026-10-15");
    connect();
    // The manual rows were stored before this read: one in a listed class, one without class or
    // date, and one for class 777, which the account does not list. Each tests a different part of
    // the merge.
    auto list = get_assignments(request_context(DataSource::Live));
    ASSERT_TRUE(list.connected);
    // On equal dates Canvas rows come first in course order, then manual rows: B, W, M. The
    // undated rows follow the same rule at the end. "B hidden" and the nameless row are gone,
    // while a null `published` does not hide a row.
    EXPECT_EQ(titles(list.assignments),
              (std::vector<std::string>{"B early", "M other class", "B same day", "W same day", "M same day",
                                        "B published null", "B undated 1", "B undated 2", "W undated", "M undated"}));

    const auto j = to_json(row(list.assignments, "M same day"));
    // The first manual row gets the id -1. A negative id keeps it apart from the positive ids
    // Canvas gives, so one list can hold both.
    EXPECT_EQ(j["id"], -1);
    EXPECT_EQ(j["manual"], true);
    EXPECT_EQ(j["html_url"], nullptr);
    // A manual row has no rubric, yet the field is an empty array and not null, so it can be
    // walked without a check.
    EXPECT_EQ(j["rubric"], nlohmann::ordered_json::array());
    EXPECT_EQ(j["tag"], "unsubmitted");
    // The stored row holds only the class id 501. The name comes from the account's course list,
    // which is why the class 777 row below has none.
    EXPECT_EQ(j["course"], "Biology");
    // Points typed by the student are a double and print as 20.0, unlike Canvas's whole numbers,
    // which keep their integer form.
    EXPECT_EQ(j["points"].dump(), "20.0");
    EXPECT_EQ(row(list.assignments, "M other class").course, std::nullopt);  // not a listed course

    // One class only: its Canvas rows and its own manual rows.
    auto one = get_assignments(request_context(DataSource::Live), 502);
    // The filter drops the manual rows of 501 and 777, and also the one with no class, which
    // belongs to no single course.
    EXPECT_EQ(titles(one.assignments), (std::vector<std::string>{"W same day", "W undated"}));
}

TEST_F(Assignments, TheStudentsLayersApply) {
    // One row for each layer: a graded row the student marks as not done, an open row marked as
    // done, and a row whose date the student moved by two days. The class name is overridden on
    // top of that.
    serve_account(
        {raw_course(501, "Biology")},
        {{501, Json::array({raw_assignment(1, 501, "Graded", {{"due_at", PAST}, {"submission", {{"score", 8}}}}),
                            raw_assignment(2, 501, "Open", {{"due_at", PAST}}),
                            raw_assignment(3, 501, "Moved", {{"due_at", "2099-10-03T05:00:00Z"}})})}});
    (void)marks::set_mark(uid(), 1, false);
    (void)marks::set_mark(uid(), 2, true);
    (void)overrides::set_due_override(uid(), 3, "2099-10-01T05:00:00Z");
    (void)overrides::set_name_override(uid(), 501, "Bio (Okafor)");
    connect();
    auto list = get_assignments(request_context(DataSource::Live));
    ASSERT_TRUE(list.connected);
    // A mark of false beats the score, so the row falls back to its due date, which is past. It
    // then takes part in the urgency order, and rank 0 is the first place.
    EXPECT_EQ(row(list.assignments, "Graded").state, "overdue");
    EXPECT_EQ(row(list.assignments, "Graded").urgency_rank, 0);
    EXPECT_EQ(row(list.assignments, "Open").state, "done");
    // A row that counts as done has no rank at all, however long ago it was due.
    EXPECT_EQ(row(list.assignments, "Open").urgency_rank, std::nullopt);
    const auto& moved = row(list.assignments, "Moved");
    EXPECT_EQ(moved.due_at, "2099-10-01T05:00:00Z");
    EXPECT_EQ(moved.canvas_due_at, "2099-10-03T05:00:00Z");
    // The display text is made from the student's date, not Canvas's, so the shown day agrees with
    // due_at.
    EXPECT_EQ(moved.due_display, "Oct 1");
    EXPECT_TRUE(moved.due_conflict);
    EXPECT_EQ(moved.course, "Bio (Okafor)");
}

TEST_F(Assignments, AFailingStoreNeverBlanksTheList) {
    serve_account({raw_course(501, "Biology")}, {{501, Json::array({raw_assignment(1, 501, "Lab 1")})}});
    connect();
    // The store is spoiled only after connecting, so Canvas can still be reached and each failure
    // seen from here on comes from the student's data.
    test::replace_database_with_garbage();
    log::Capture logs;
    // Records that the callback was really called. Without the flag the test would also pass if
    // the penalty values were never asked for and the throw below never happened.
    bool asked = false;
    auto list = get_assignments(request_context(DataSource::Live), std::nullopt,
                                [&](std::int64_t) -> std::map<std::int64_t, double> {
                                    // Code 11 is SQLite's SQLITE_CORRUPT, so the callback fails in
                                    // the way a damaged database would. The exception must be
                                    // caught by the list and cost it only the syllabus rates.
                                    asked = true;
                                    throw db::Error(11, "database disk image is malformed");
                                });
    EXPECT_TRUE(asked);
    ASSERT_TRUE(list.connected);
    EXPECT_EQ(titles(list.assignments), std::vector<std::string>{"Lab 1"});
    // Each store is read under its own guard and logs its own line. Four lines show that the first
    // failure did not stop the later reads, and that each lost layer is reported.
    for (const char* line : {"mark store read failed; serving Canvas truth with no marks applied.",
                             "override store read failed; serving Canvas truth with no overrides.",
                             "class memory read failed; resolving penalties without the AI tier.",
                             "manual store read failed; serving Canvas truth without manual rows."})
        EXPECT_TRUE(logs.contains(line)) << line << "\n" << testing::PrintToString(logs.lines());
}

TEST_F(Assignments, PenaltyRatesOfEveryTierRankTheOverdue) {
    // Three overdue rows alike in lock bucket and weight, in three courses: only the penalty rate
    // of their course can put them in order, then the due date.
    std::vector<Json> courses;
    // The due dates are built from the id, so 501 is due on 1 January 2020 and 504 on 4 January.
    // By date alone 501 would come first, which makes its last place below the work of the penalty
    // rate. The single "0" in the date text holds for ids up to 509.
    std::map<std::int64_t, Json> assignments;
    for (std::int64_t id : {501, 502, 503, 504}) {
        courses.push_back(raw_course(id, "Course " + std::to_string(id)));
        assignments[id] =
            Json::array({raw_assignment(id * 10, id, "Late " + std::to_string(id),
                                        {{"due_at", "2020-01-0" + std::to_string(id - 500) + "T05:00:00Z"}})});
    }
    // Course 504 has a penalty Canvas applied: 20 of 100 points for 25 hours (two started days).
    assignments[504].push_back(
        raw_assignment(5049, 504, "Penalised",
                       {{"points_possible", 100},
                        {"assignment_group_id", 5042},
                        {"due_at", "2019-01-01T05:00:00Z"},
                        {"submission", {{"score", 70}, {"points_deducted", 20}, {"seconds_late", 90000}}}}));
    serve_account(courses, assignments);
    (void)overrides::set_penalty_override(uid(), 503, 0.05);  // the student's rate
    (void)overrides::set_penalty_override(uid(), 501, 0.0);   // the student's zero outranks the AI's rate
    connect();
    // These are the syllabus rates. 501 has one as well, at 0.2, so that the student's zero has
    // something to outrank.
    auto list = get_assignments(request_context(DataSource::Live), std::nullopt, [](std::int64_t) {
        return std::map<std::int64_t, double>{{501, 0.2}, {502, 0.1}};
    });
    ASSERT_TRUE(list.connected);
    // The expected order splits courses with a rate above zero from those without, then goes by
    // date. 503 at 0.05 stands before 504 at 0.1 because it was due a day earlier, so the size of
    // a positive rate does not decide here.
    EXPECT_EQ(row(list.assignments, "Late 502").urgency_rank, 0);              // syllabus rate
    EXPECT_EQ(row(list.assignments, "Late 503").urgency_rank, 1);              // the student's rate
    EXPECT_EQ(row(list.assignments, "Late 504").urgency_rank, 2);              // calculated from Canvas's deduction
    // A zero must count as an answer, not as "not set". If it fell through to the syllabus rate of
    // 0.2, this row, with the earliest date, would move from last place to first.
    EXPECT_EQ(row(list.assignments, "Late 501").urgency_rank, 3);              // the student's zero
    EXPECT_EQ(row(list.assignments, "Penalised").urgency_rank, std::nullopt);  // graded: done
}

TEST_F(Assignments, AGivenCourseIsReadEvenWithoutTheCourseList) {
    serve_account({raw_course(501, "Biology")}, {{501, Json::array({raw_assignment(1, 501, "Lab 1")})}});
    connect();
    // Without the course list there are no ids to fan out over, so the read of all classes cannot
    // connect. A read for a given id goes straight to that course's own paths.
    canvas.fail("/api/v1/courses", 500);
    auto all = get_assignments(request_context(DataSource::Live));
    EXPECT_FALSE(all.connected);
    auto one = get_assignments(request_context(DataSource::Live), 501);
    ASSERT_TRUE(one.connected);
    ASSERT_EQ(one.assignments.size(), 1u);
    // The name comes from the course list, which failed, while the category comes from the
    // course's own groups, which did not.
    EXPECT_EQ(one.assignments[0].course, std::nullopt);
    EXPECT_EQ(one.assignments[0].category, "Homework");
}

TEST_F(Assignments, NoTokenIsNotConnectedAndLogsNothing) {
    // Having no token is an ordinary state, not an error, so the log must stay empty. The second
    // call uses an id from the demo data to show that a live read does not fall back on the
    // fixtures.
    log::Capture logs;
    EXPECT_FALSE(get_assignments(request_context(DataSource::Live)).connected);
    EXPECT_FALSE(get_assignments(request_context(DataSource::Live), 41021).connected);
    EXPECT_TRUE(logs.lines().empty()) << testing::PrintToString(logs.lines());
}

TEST_F(Assignments, FanOutReadsAtMostEightCoursesAtOnce) {
    std::vector<Json> courses;
    std::map<std::int64_t, Json> assignments;
    // Twelve courses with two reads each are more than the limit allows at once, so it is the
    // limit that stops the pile and not a shortage of work.
    for (std::int64_t id = 601; id <= 612; ++id) {
        courses.push_back(raw_course(id, "Course " + std::to_string(id)));
        assignments[id] = Json::array({raw_assignment(id * 10, id, "Work " + std::to_string(id))});
    }
    serve_account(courses, assignments);
    // Every course read is held at the fake, so the reads pile up until the client's limit.
    auto each_read = [](auto&& act) {
        for (std::int64_t id = 601; id <= 612; ++id) {
            act(base(id) + "/assignments");
            act(base(id) + "/assignment_groups");
        }
    };
    // The stalls are set before the fetch starts. Otherwise the first reads could be answered
    // before they are held, and the pile would never reach its full height.
    each_read([&](const std::string& path) { canvas.stall(path); });
    connect();
    // The fetch blocks while its reads are held, so it runs on a thread of its own and leaves this
    // one free to count and release them.
    auto pending =
        std::async(std::launch::async, [ctx = request_context(DataSource::Live)] { return get_assignments(ctx); });
    const bool filled = canvas.await_held(MAX_COURSE_READS);
    // The count is taken before the release, while nothing can finish. It would show a ninth read
    // that had already arrived, which await_held() alone does not rule out.
    const std::size_t held = canvas.held();
    // The release must come before any ASSERT. A failed ASSERT returns from the test, and the
    // destructor of a std::async future waits for its task, so with the reads still held the test
    // would hang.
    each_read([&](const std::string& path) { canvas.release(path); });
    auto list = pending.get();
    ASSERT_TRUE(filled) << canvas.held() << " reads held";
    EXPECT_EQ(held, MAX_COURSE_READS);

    ASSERT_TRUE(list.connected);
    ASSERT_EQ(list.assignments.size(), 12u);
    // Undated rows keep course order, whatever order the reads finished in.
    for (std::size_t i = 0; i < 12; ++i) EXPECT_EQ(list.assignments[i].course_id, 601 + static_cast<std::int64_t>(i));
    // The earlier count is one moment in the run. The peak covers the rest of it too, when
    // released reads make room for the next courses.
    EXPECT_EQ(canvas.peak_course_reads(), MAX_COURSE_READS);
}

// ---- weights in a course that grades by points -----------------------------------------------------

TEST_F(Assignments, GroupWeightsCountOnlyWhereTheCourseAppliesThem) {
    // Each case has the same groups, which report weights of 40 and 60. Only the course's flag
    // differs, so any change in weight or impact comes from the flag.
    struct Case {
        const char* name;
        Json flag;
        double weight;
        std::optional<double> impact;
    };
    const Case cases[] = {
        {"weights applied", true, 40.0, 20.0},
        {"graded by points", false, 0.0, std::nullopt},
        {"flag not given", nullptr, 40.0, 20.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json course = raw_course(501, "Biology");
        // A null flag leaves the key off the course altogether, which has to be read as "weights
        // apply". Treating it as false would take the weight from every course that does not send
        // the flag.
        if (!c.flag.is_null()) course["apply_assignment_group_weights"] = c.flag;
        // The same fixture runs all the cases, so serving again replaces the course left by the
        // one before.
        serve_account(
            {course},
            {{501, Json::array({raw_assignment(1, 501, "Open", {{"due_at", FUTURE}}),
                                raw_assignment(2, 501, "Done", {{"due_at", PAST}, {"submission", {{"score", 9}}}})})}});
        connect();
        auto list = get_assignments(request_context(DataSource::Live));
        ASSERT_TRUE(list.connected);
        const auto& open = row(list.assignments, "Open");
        EXPECT_EQ(open.weight, c.weight);
        EXPECT_EQ(open.impact, c.impact);
        // The category is kept even where the weight is zeroed: the group still names the kind of
        // work although its percentage does not count.
        EXPECT_EQ(open.category, "Homework");

        // The panel and the projection must follow the same rule as the list. If one of them read
        // the group weights directly, the same course would show two different schemes.
        auto panel = get_grade_detail(request_context(DataSource::Live), 501);
        ASSERT_TRUE(panel.grade);
        EXPECT_EQ(panel.grade->impact.size(), c.impact ? 1u : 0u);
        auto inputs = grade_inputs(request_context(DataSource::Live), 501);
        ASSERT_TRUE(inputs.course);
        auto projection = grades::projection(*inputs.course, inputs.groups, list.assignments);
        ASSERT_TRUE(projection);
        // The projection names the scheme it used: "points" where the weights were switched off,
        // "weighted" in the other two cases.
        EXPECT_EQ(projection->scheme, c.weight == 0.0 ? "points" : "weighted");
    }
}

TEST_F(Assignments, TheDemoWritingClassGradesByPoints) {
    // The writing class reports weights of 20/60/20 but has weighting switched off.
    auto list = get_assignments(request_context(DataSource::Fixtures));
    ASSERT_TRUE(list.connected);
    std::set<std::int64_t> courses;
    for (const auto& r : list.assignments) {
        // Rows without a class say nothing about course weighting, so they are left out of the
        // check.
        if (!r.course_id) continue;
        courses.insert(*r.course_id);
        SCOPED_TRACE(r.title);
        if (*r.course_id == 41022) {
            EXPECT_EQ(r.weight, 0.0);
            EXPECT_EQ(r.impact, std::nullopt);
        } else if (*r.course_id == 41021) {
            EXPECT_GT(r.weight, 0.0);
        }
    }
    // Confirms that all five demo courses contributed rows. Without this the loop above would pass
    // just as well on a list with no writing or biology work in it.
    EXPECT_EQ(courses, (std::set<std::int64_t>{41021, 41022, 41023, 41024, 41025}));
    auto inputs = grade_inputs(request_context(DataSource::Fixtures), 41022);
    ASSERT_TRUE(inputs.course);
    std::vector<Assignment> writing;
    for (const auto& r : list.assignments)
        if (r.course_id == 41022) writing.push_back(r);
    // The projection is for one course, so it is given that course's rows only and not the whole
    // list.
    auto projection = grades::projection(*inputs.course, inputs.groups, writing);
    ASSERT_TRUE(projection);
    EXPECT_EQ(projection->scheme, "points");
}

// ---- course work -------------------------------------------------------------------------------------

TEST_F(Assignments, CourseWorkCarriesFeedbackOnGradedRows) {
    // One row for each way to be split: graded with a comment, graded without one, open, and a
    // score on work worth no points.
    serve_account(
        {raw_course(501, "Biology")},
        {{501,
          Json::array({raw_assignment(1, 501, "Graded", {{"submission", {{"score", 8}}}}),
                       raw_assignment(2, 501, "Zero points", {{"points_possible", 0}, {"submission", {{"score", 0}}}}),
                       raw_assignment(3, 501, "Open"),
                       raw_assignment(4, 501, "Graded quietly", {{"submission", {{"score", 7}}}})})}});
    canvas.serve(base(501) + "/students/submissions",
                 Json::parse(R"([{"assignment_id":1,"submission_comments":[{"comment":"Nice work"}]},
                                 {"assignment_id":3,"submission_comments":[{"comment":"Not graded yet"}]}])"));
    connect();
    auto work = get_course_work(request_context(DataSource::Live), 501);
    EXPECT_EQ(titles(work.graded), (std::vector<std::string>{"Graded", "Graded quietly"}));
    // A score of 0 out of 0 gives no percentage, so "Zero points" is put with the pending rows
    // although Canvas has scored it.
    EXPECT_EQ(titles(work.pending), (std::vector<std::string>{"Zero points", "Open"}));
    // `all` keeps Canvas's order, with the graded and pending rows mixed as they came.
    EXPECT_EQ(titles(work.all), (std::vector<std::string>{"Graded", "Zero points", "Open", "Graded quietly"}));
    EXPECT_EQ(work.graded[0].feedback, std::vector<std::string>{"Nice work"});
    // An empty list means "graded, no comments", and no value means "not graded". The open row has
    // a comment in Canvas, yet its feedback stays unset, because only graded rows carry it.
    EXPECT_EQ(work.graded[1].feedback, std::vector<std::string>{});
    EXPECT_EQ(work.pending[1].feedback, std::nullopt);
    // Course work is read without the course's name, so the field stays empty, while the groups
    // still supply the category.
    EXPECT_EQ(work.graded[0].course, std::nullopt);
    EXPECT_EQ(work.graded[0].category, "Homework");
    auto sent = canvas.requests_to(base(501) + "/students/submissions");
    ASSERT_EQ(sent.size(), 1u);
    // Decoded, this is student_ids[]=self with include[]=submission_comments. The whole query is
    // compared, so a change in the order or the encoding of the parameters fails here as well.
    EXPECT_EQ(sent[0].query, "student_ids%5B%5D=self&include%5B%5D=submission_comments&per_page=100");

    // Comments are an extra: without them the scores are still worth showing. The graded rows keep
    // an empty list, the same as when there are no comments, and the log alone tells the two
    // apart.
    canvas.fail(base(501) + "/students/submissions", 500);
    log::Capture logs;
    work = get_course_work(request_context(DataSource::Live), 501);
    ASSERT_EQ(work.graded.size(), 2u);
    for (const auto& r : work.graded) EXPECT_EQ(r.feedback, std::vector<std::string>{});
    EXPECT_TRUE(logs.contains("feedback read failed (course 501); scanning scores without comments."));

    // The assignments are the core of the result, so without them all three lists are empty. No
    // exception reaches the caller, and the log gives the reason.
    canvas.fail(base(501) + "/assignments", 404);
    work = get_course_work(request_context(DataSource::Live), 501);
    EXPECT_TRUE(work.graded.empty() && work.pending.empty() && work.all.empty());
    EXPECT_TRUE(logs.contains("assignment read failed (course 501); scanning without grades."));
}

TEST_F(Assignments, CourseWorkFromTheFixtures) {
    auto work = get_course_work(request_context(DataSource::Fixtures), 41022);
    ASSERT_FALSE(work.graded.empty());
    // Each row goes to exactly one side, so the two parts add up to the whole.
    EXPECT_EQ(work.graded.size() + work.pending.size(), work.all.size());
    bool commented = false;
    for (const auto& r : work.graded) {
        ASSERT_TRUE(r.feedback);
        commented = commented || !r.feedback->empty();
    }
    // At least one demo row must have a comment. Otherwise the loop would be satisfied by empty
    // lists alone and would not show that the submissions file was read.
    EXPECT_TRUE(commented);
    // A course without a submissions file has no feedback, and that is no failure.
    log::Capture logs;
    EXPECT_TRUE(get_course_work(request_context(DataSource::Fixtures), 99999).all.empty());
    EXPECT_TRUE(logs.contains("assignment read failed (course 99999); scanning without grades."));
}

// ---- grade inputs and the grade panel ---------------------------------------------------------------

TEST_F(Assignments, GradeInputsReadOneCourse) {
    serve_account({raw_course(501, "Biology")}, {});
    connect();
    auto inputs = grade_inputs(request_context(DataSource::Live), 501);
    ASSERT_TRUE(inputs.course);
    EXPECT_EQ((*inputs.course)["id"], 501);
    EXPECT_EQ(inputs.groups, groups_of(501));
    // The path is matched exactly: the groups were read from a path below this one and are not
    // counted, so the size is 1 and not 2.
    auto sent = canvas.requests_to(base(501));
    ASSERT_EQ(sent.size(), 1u);
    // Decoded, include[]=total_scores. It asks Canvas to put the student's computed scores on the
    // enrolment, which is where the grade is read from.
    EXPECT_EQ(sent[0].query, "include%5B%5D=total_scores");
    EXPECT_EQ(canvas.requests_to("/api/v1/courses").size(), 0u);  // never the whole account

    // The groups could still be read, but they are of no use without their course. The result is
    // all or nothing: no course, and an empty array for the groups, which callers can walk without
    // a check.
    canvas.fail(base(501), 404);
    log::Capture logs;
    inputs = grade_inputs(request_context(DataSource::Live), 501);
    EXPECT_FALSE(inputs.course);
    EXPECT_EQ(inputs.groups, Json::array());
    EXPECT_TRUE(logs.contains("grade inputs unavailable for course 501."));

    auto fixture = grade_inputs(request_context(DataSource::Fixtures), 41021);
    ASSERT_TRUE(fixture.course);
    EXPECT_EQ(fixture.groups.size(), 4u);
    auto unknown = grade_inputs(request_context(DataSource::Fixtures), 99999);
    // An id the demo data does not hold gives the same shape as a refused live read, so callers
    // need only one check for both sources.
    EXPECT_FALSE(unknown.course);
    EXPECT_EQ(unknown.groups, Json::array());
}

TEST_F(Assignments, TheLetterScaleIsTheStudentsThenCanvasesThenTheFixedCutoffs) {
    // The demo biology class holds a standard of its own; the writing class none.
    const Context offline = request_context(DataSource::Fixtures);
    // The dump fixes the source, the title and the cut-offs as percentages from highest to lowest.
    // Each value is the lowest score that earns its letter, ending with an F at 0.
    EXPECT_EQ(grades::to_json(grade_inputs(offline, 41021).scale).dump(),
              R"({"source":"canvas","title":"BIO 201 letter grades","entries":[{"name":"A","value":93},)"
              R"({"name":"A-","value":90},{"name":"B+","value":87},{"name":"B","value":83},{"name":"B-","value":80},)"
              R"({"name":"C+","value":77},{"name":"C","value":70},{"name":"D","value":60},{"name":"F","value":0}]})");
    EXPECT_EQ(grade_inputs(offline, 41022).scale.source, grades::ScaleSource::Fixed);

    // Live, a standard the course's own list lacks is its account's.
    auto standard = [](std::int64_t id, const char* title) {
        // A grading standard in Canvas's form, where the cut-offs are fractions of one: 0.9 stands
        // for 90 percent.
        return Json{{"id", id},
                    {"title", title},
                    {"grading_scheme", {{{"name", "A"}, {"value", 0.9}}, {{"name", "F"}, {"value", 0.0}}}}};
    };
    const std::string own = base(501) + "/grading_standards";
    const std::string account = "/api/v1/accounts/12/grading_standards";
    auto serve = [&] {
        // The course names standard 77 and account 12, while its own list holds only standard 5.
        // The lookup must go by id and move on to the account, and not take whatever the course
        // list offers.
        serve_account({raw_course(501, "Biology", {{"grading_standard_id", 77}, {"account_id", 12}})},
                      {{501, Json::array({raw_assignment(1, 501, "HW", {{"submission", {{"score", 8}}}}),
                                          raw_assignment(2, 501, "HW 2")})}});
        canvas.serve(own, Json::array({standard(5, "Another class's")}));
        canvas.serve(account, Json::array({standard(77, "School scale")}));
    };
    serve();
    connect();
    const Context live = request_context(DataSource::Live);
    EXPECT_EQ(grade_inputs(live, 501).scale.title, "School scale");
    // One request to each list: the course's is tried first, and the account's only because 77 was
    // not in it.
    EXPECT_EQ(canvas.requests_to(own).size(), 1u);
    EXPECT_EQ(canvas.requests_to(account).size(), 1u);
    // One the course lists itself takes no second read.
    canvas.serve(own, Json::array({standard(77, "Course scale")}));
    EXPECT_EQ(grade_inputs(live, 501).scale.title, "Course scale");
    // The count is still 1, the request from the first lookup, so the account was not asked again.
    EXPECT_EQ(canvas.requests_to(account).size(), 1u);

    // Reads Canvas refuses leave the fixed cut-offs, and say why in the log.
    canvas.fail(own, 403);
    canvas.fail(account, 403);
    log::Capture logs;
    EXPECT_EQ(grade_inputs(live, 501).scale.source, grades::ScaleSource::Fixed);
    // The status is in the message, which tells a refusal from a course that simply has no
    // standard: both end on the fixed cut-offs.
    EXPECT_TRUE(logs.contains("grading standard read failed for course 501; using the fixed cut-offs. (HTTP 403)"));

    // The student's scale wins over Canvas's: on the panel and in the course list.
    canvas.clear_switches();
    // Clearing the switches ends the refusals, and serving again puts standard 5 back in the
    // course's own list in place of the "Course scale" set above. The "School scale" title
    // expected further down depends on this.
    serve();
    (void)overrides::set_setting(uid(), overrides::keys::letter_scale(501),
                                 R"([{"name": "P", "value": 80}, {"name": "NP", "value": 0}])");
    const auto detail = get_grade_detail(live, 501);
    EXPECT_EQ(detail.scale.source, grades::ScaleSource::Student);
    // 85 is at or above the 80 that P asks for.
    EXPECT_EQ(detail.grade->letter, "P");  // Canvas's 85 on the student's scale
    ASSERT_TRUE(detail.projection);
    // The scale has two letters, but NP starts at 0 and takes no score to reach, which leaves P as
    // the one target.
    EXPECT_EQ(detail.projection->targets.size(), 1u);
    EXPECT_EQ(get_courses(live).courses.at(0).grade->letter, "P");
    const auto view = class_scale(live, 501, *grade_inputs(live, 501).course);
    // The class view keeps both scales side by side. The student's choice hides Canvas's on the
    // panel but does not replace it, so it is still there to go back to.
    EXPECT_EQ(view.canvas->title, "School scale");
    EXPECT_EQ(view.yours->entries.size(), 2u);
}

TEST_F(Assignments, GradeDetailShowsCanvasesScoreAndLogsADifference) {
    // Homework 7 of 10: 70%, where Canvas says 85.
    serve_account({raw_course(501, "Biology")},
                  {{501, Json::array({raw_assignment(1, 501, "HW", {{"submission", {{"score", 7}}}}),
                                      raw_assignment(2, 501, "HW 2")})}});
    connect();
    log::Capture logs;
    const Context live = request_context(DataSource::Live);
    // Exams has no graded work, so the figure from the rows rests on Homework alone: 7 / 10 = 70.
    // The panel still shows Canvas's 85, and the gap is only logged.
    const auto detail = get_grade_detail(live, 501);
    ASSERT_TRUE(detail.grade);
    EXPECT_EQ(detail.grade->overall, "85%");
    EXPECT_TRUE(
        logs.contains("course 501: the score worked out from its rows (70.00) differs from Canvas's (85); "
                      "showing Canvas's."));
    ASSERT_EQ(detail.rows.size(), 2u);
    EXPECT_EQ(detail.rows[0].title, "HW");

    // The what-if answer is the rows' own figure: 70, then 80 with the open homework at 9.
    auto whatif = get_whatif(live, 501, {});
    // With no supposed scores the answer is the rows' own 70%, not Canvas's 85, so that a supposed
    // score is compared with a figure worked out in the same way.
    EXPECT_EQ(whatif.grade->overall, "70%");
    EXPECT_EQ(whatif.grade->letter, "C");
    // The key is the assignment id, here "HW 2". The result is (7 + 9) / (10 + 10) = 80%.
    whatif = get_whatif(live, 501, {{2, 9.0}});
    EXPECT_EQ(whatif.grade->overall, "80%");
    EXPECT_EQ(whatif.rows[1].whatif, 9.0);
    // Course 502 is not served, so the what-if read reports itself as not connected instead of
    // throwing.
    EXPECT_FALSE(get_whatif(live, 502, {}).connected);
}

TEST_F(Assignments, GradeDetailFailures) {
    serve_account({raw_course(501, "Biology")}, {});
    connect();
    // The course read is what the panel stands on. When Canvas refuses it, there is no grade and
    // no connection, and the log carries Canvas's own message.
    canvas.fail(base(501), 401);
    log::Capture logs;
    auto detail = get_grade_detail(request_context(DataSource::Live), 501);
    EXPECT_FALSE(detail.connected);
    EXPECT_FALSE(detail.grade);
    EXPECT_TRUE(logs.contains("get_grade_detail: Canvas rejected the request (HTTP 401) — Invalid access token."));

    // The 401 has to be lifted first. With it still on, the course read would fail again and the
    // unreadable groups reply would not be what is tested.
    canvas.clear_switches();
    serve_account({raw_course(501, "Biology")}, {});
    canvas.garbage(base(501) + "/assignment_groups");
    // The panel treats unreadable groups as a failure of the whole read, and its log line names
    // the source in place of a status.
    EXPECT_FALSE(get_grade_detail(request_context(DataSource::Live), 501).connected);
    EXPECT_TRUE(logs.contains("get_grade_detail failed (source=live); serving disconnected."));

    // The list failing leaves the panel to the course grade alone.
    canvas.clear_switches();
    serve_account({raw_course(501, "Biology")}, {});
    // Here the course and its groups are readable, so Canvas's 85 can be shown. What depends on
    // the rows, such as the breakdown, is left empty.
    canvas.fail(base(501) + "/assignments", 500);
    detail = get_grade_detail(request_context(DataSource::Live), 501);
    ASSERT_TRUE(detail.connected);
    EXPECT_EQ(detail.grade->overall, "85%");
    EXPECT_TRUE(detail.grade->breakdown.empty());
}

// ---- penalty tiers ---------------------------------------------------------------------------------

TEST_F(Assignments, PenaltyTiers) {
    // 90000 seconds is 25 hours, which counts as two started days, so the deduction works out to
    // 20 / 100 / 2 = 0.1 a day.
    const Json penalised = raw_assignment(
        1, 501, "Late lab",
        {{"points_possible", 100}, {"submission", {{"score", 70}, {"points_deducted", 20}, {"seconds_late", 90000}}}});
    // A graded row without any deduction. It gives the calculated tier nothing to go on, so that
    // tier must be null and not 0.0.
    const Json on_time = raw_assignment(1, 501, "Lab", {{"submission", {{"score", 9}}}});
    struct Case {
        const char* name;
        Json rows;
        std::optional<double> user;
        std::optional<double> ai;
        const char* want;
    };
    // The tiers are tried in the order student, calculated, syllabus, and the first that has a
    // value supplies the rate. The values of the others are still reported, so the output shows
    // what was passed over. A zero counts as a value for the student and for the syllabus.
    const Case cases[] = {
        {"nothing anywhere", Json::array({on_time}), std::nullopt, std::nullopt,
         R"({"rate":null,"user":null,"calculated":null,"ai":null,"source":null})"},
        {"the student's zero wins", Json::array({penalised}), 0.0, 0.2,
         R"({"rate":0.0,"user":0.0,"calculated":0.1,"ai":0.2,"source":"user"})"},
        {"calculated before the syllabus", Json::array({penalised}), std::nullopt, 0.2,
         R"({"rate":0.1,"user":null,"calculated":0.1,"ai":0.2,"source":"calculated"})"},
        {"a calculated zero is no evidence", Json::array({on_time}), std::nullopt, 0.0,
         R"({"rate":0.0,"user":null,"calculated":null,"ai":0.0,"source":"syllabus"})"},
    };
    connect();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the assignments are served for this course, with neither the course nor its groups,
        // because the penalty is worked out from the rows alone.
        canvas.serve(base(501) + "/assignments", c.rows);
        (void)overrides::set_penalty_override(uid(), 501, c.user);
        PenaltyValues values = [&c](std::int64_t) {
            std::map<std::int64_t, double> out;
            // Without a syllabus rate the map is left empty. An entry of 0.0 would mean "the
            // syllabus says no penalty", which the last case tests separately.
            if (c.ai) out[501] = *c.ai;
            return out;
        };
        // Comparing the text fixes the order of the keys and keeps null apart from 0.0, the
        // difference these cases turn on.
        EXPECT_EQ(to_json(get_penalty(request_context(DataSource::Live), 501, values)).dump(), c.want);
    }
    EXPECT_EQ(canvas.requests_to("/api/v1/courses").size(), 0u);  // this course only
}

}  // namespace
}  // namespace tw::canvas
