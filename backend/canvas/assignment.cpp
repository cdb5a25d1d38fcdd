/*
 * Turns a finished Assignment into JSON by two routes: to_json builds an ordered_json tree, while
 * write_json sends the same keys in the same order straight to a json::Writer. Nothing ties the
 * two key lists together, so a key added, moved or made conditional in one needs the same change
 * in the other. Ordinary keys are written on every row, with null for an unset optional; the
 * urgency rank, the impact and the feedback can be left out altogether. The local put overloads
 * handle Number values and the optional string lists.
 */
#include "canvas/assignment.hpp"
#include "core/json.hpp"

namespace tw::canvas {

using json::or_null;

nlohmann::ordered_json to_json(const RubricCriterion& criterion) {
    return {{"description", criterion.description}, {"points", or_null(criterion.points)}};
}

nlohmann::ordered_json to_json(const Assignment& row) {
    // ordered_json keeps insertion order, so the order of these assignments is the key order in
    // the output.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = row.id;
    j["course_id"] = or_null(row.course_id);
    j["user_id"] = row.user_id;
    j["title"] = row.title;
    j["course"] = or_null(row.course);
    j["due_at"] = or_null(row.due_at);
    j["canvas_due_at"] = or_null(row.canvas_due_at);
    j["due_override"] = or_null(row.due_override);
    j["due_conflict"] = row.due_conflict;
    j["due_display"] = row.due_display;
    j["due_time_display"] = row.due_time_display;
    j["due_local_date"] = or_null(row.due_local_date);
    j["lock_at"] = or_null(row.lock_at);
    j["points"] = or_null(row.points);
    j["assignment_group_id"] = or_null(row.assignment_group_id);
    j["category"] = or_null(row.category);
    j["weight"] = row.weight;
    j["submission"] = row.submission;
    j["submission_types"] = or_null(row.submission_types);
    j["submitted_at"] = or_null(row.submitted_at);
    j["missing"] = or_null(row.missing);
    j["late"] = or_null(row.late);
    j["excused"] = or_null(row.excused);
    j["score"] = or_null(row.score);
    j["graded_at"] = or_null(row.graded_at);
    j["points_deducted"] = or_null(row.points_deducted);
    j["seconds_late"] = or_null(row.seconds_late);
    j["html_url"] = or_null(row.html_url);
    // Starting from an explicit array makes a row without criteria give [] rather than null.
    auto rubric = nlohmann::ordered_json::array();
    for (const auto& criterion : row.rubric) rubric.push_back(to_json(criterion));
    j["rubric"] = std::move(rubric);
    j["manual"] = row.manual;
    j["tag"] = row.tag;
    j["state"] = row.state;
    j["seconds_until_due"] = or_null(row.seconds_until_due);
    j["canvas_due_display"] = or_null(row.canvas_due_display);
    j["canvas_due_time_display"] = or_null(row.canvas_due_time_display);
    j["canvas_due_earlier"] = or_null(row.canvas_due_earlier);
    j["countdown"] = or_null(row.countdown);
    j["marked_done_at"] = or_null(row.marked_done_at);
    j["marked_done_display"] = or_null(row.marked_done_display);
    // The flag or the value is enough to write the key. A row that was ranked but got no rank
    // gives "urgency_rank": null, and a row never ranked has no such key.
    if (row.ranked || row.urgency_rank) j["urgency_rank"] = or_null(row.urgency_rank);
    if (row.impact_stamped || row.impact) j["impact"] = or_null(row.impact);
    // Feedback has no separate flag: a set but empty list is written as [], an unset one drops the
    // key.
    if (row.feedback) j["feedback"] = *row.feedback;
    return j;
}

// This is the overload nlohmann finds by argument-dependent lookup when an Assignment is converted
// to JSON. The call inside takes one argument, so it picks the tree-building overload and does not
// recurse.
void to_json(nlohmann::ordered_json& out, const Assignment& row) {
    out = to_json(row);
}

namespace {

// Chooses the Writer overload by is_integer, as Number's own to_json does for the tree: 10 goes
// out as an integer, 9.5 as a double.
void put(json::Writer& w, const Number& n) {
    if (n.is_integer())
        w.value(static_cast<std::int64_t>(n));
    else
        w.value(static_cast<double>(n));
}

void put(json::Writer& w, const std::optional<Number>& n) {
    if (n)
        put(w, *n);
    else
        w.null();
}

// Keeps an unset list (null) distinct from a set but empty one ([]).
void put(json::Writer& w, const std::optional<std::vector<std::string>>& list) {
    if (!list) {
        w.null();
        return;
    }
    w.begin_array();
    for (const auto& item : *list) w.value(item);
    w.end_array();
}

}  // namespace

void write_json(json::Writer& w, const Assignment& row) {
    w.begin_object();
    w.member("id", row.id);
    w.member("course_id", row.course_id);
    w.member("user_id", row.user_id);
    w.member("title", row.title);
    w.member("course", row.course);
    w.member("due_at", row.due_at);
    w.member("canvas_due_at", row.canvas_due_at);
    w.member("due_override", row.due_override);
    w.member("due_conflict", row.due_conflict);
    w.member("due_display", row.due_display);
    w.member("due_time_display", row.due_time_display);
    w.member("due_local_date", row.due_local_date);
    w.member("lock_at", row.lock_at);
    // The comma operator runs the key before put, which the Writer needs because the value must
    // directly follow its key.
    w.key("points"), put(w, row.points);
    w.member("assignment_group_id", row.assignment_group_id);
    w.member("category", row.category);
    w.member("weight", row.weight);
    w.member("submission", row.submission);
    w.key("submission_types"), put(w, row.submission_types);
    w.member("submitted_at", row.submitted_at);
    w.member("missing", row.missing);
    w.member("late", row.late);
    w.member("excused", row.excused);
    w.key("score"), put(w, row.score);
    w.member("graded_at", row.graded_at);
    w.key("points_deducted"), put(w, row.points_deducted);
    w.key("seconds_late"), put(w, row.seconds_late);
    w.member("html_url", row.html_url);
    w.key("rubric").begin_array();
    for (const auto& criterion : row.rubric) {
        w.begin_object().member("description", criterion.description);
        w.key("points"), put(w, criterion.points);
        w.end_object();
    }
    w.end_array();
    w.member("manual", row.manual);
    w.member("tag", row.tag);
    w.member("state", row.state);
    w.member("seconds_until_due", row.seconds_until_due);
    w.member("canvas_due_display", row.canvas_due_display);
    w.member("canvas_due_time_display", row.canvas_due_time_display);
    w.member("canvas_due_earlier", row.canvas_due_earlier);
    w.member("countdown", row.countdown);
    w.member("marked_done_at", row.marked_done_at);
    w.member("marked_done_display", row.marked_done_display);
    // These three conditions must stay the same as the ones at the end of to_json.
    if (row.ranked || row.urgency_rank) w.member("urgency_rank", row.urgency_rank);
    if (row.impact_stamped || row.impact) w.member("impact", row.impact);
    if (row.feedback) w.key("feedback"), put(w, row.feedback);
    w.end_object();
}

}  // namespace tw::canvas
