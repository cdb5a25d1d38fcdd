#include "canvas/assignment.hpp"
#include "core/json.hpp"

namespace tw::canvas {

using json::or_null;

nlohmann::ordered_json to_json(const RubricCriterion& criterion) {
    return {{"description", criterion.description}, {"points", or_null(criterion.points)}};
}

nlohmann::ordered_json to_json(const Assignment& row) {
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
    auto rubric = nlohmann::ordered_json::array();
    for (const auto& criterion : row.rubric) rubric.push_back(to_json(criterion));
    j["rubric"] = std::move(rubric);
    j["manual"] = row.manual;
    j["tag"] = row.tag;
    j["state"] = row.state;
    j["seconds_until_due"] = or_null(row.seconds_until_due);
    if (row.ranked || row.urgency_rank) j["urgency_rank"] = or_null(row.urgency_rank);
    if (row.impact_stamped || row.impact) j["impact"] = or_null(row.impact);
    if (row.feedback) j["feedback"] = *row.feedback;
    return j;
}

void to_json(nlohmann::ordered_json& out, const Assignment& row) {
    out = to_json(row);
}

}  // namespace tw::canvas
