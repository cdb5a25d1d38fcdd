#pragma once
// The normalised assignment: one shape for Canvas and manual assignments, built once and then
// classified, ranked and stamped by the grade and urgency modules.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tw::canvas {

struct RubricCriterion {
    std::string description;
    std::optional<double> points;
};

struct Assignment {
    std::int64_t id = 0;  // negative for a manual assignment
    std::optional<std::int64_t> course_id;
    std::int64_t user_id = 0;
    std::string title;
    std::optional<std::string> course;
    std::optional<std::string> due_at;  // effective: the manual date when set, else Canvas's
    std::optional<std::string> canvas_due_at;
    std::optional<std::string> due_override;
    bool due_conflict = false;
    std::string due_display;
    std::string due_time_display;
    std::optional<std::string> due_local_date;
    std::optional<std::string> lock_at;
    std::optional<double> points;
    std::optional<std::int64_t> assignment_group_id;
    std::optional<std::string> category;
    double weight = 0.0;
    std::string submission;
    std::optional<std::vector<std::string>> submission_types;
    // From the student's embedded submission object.
    std::optional<std::string> submitted_at;
    std::optional<bool> missing;
    std::optional<bool> late;
    std::optional<bool> excused;
    std::optional<double> score;
    std::optional<std::string> graded_at;
    std::optional<double> points_deducted;
    std::optional<std::int64_t> seconds_late;
    std::optional<std::string> html_url;
    std::vector<RubricCriterion> rubric;
    bool manual = false;
    std::string tag;
    std::string state;
    std::optional<std::int64_t> seconds_until_due;

    // Added by later operations. `ranked` and `impact_stamped` record that the operation ran,
    // so that its key is written (possibly as null) even when it left no value.
    std::optional<std::int64_t> urgency_rank;
    std::optional<double> impact;
    std::optional<std::vector<std::string>> feedback;
    bool ranked = false;
    bool impact_stamped = false;
};

[[nodiscard]] nlohmann::ordered_json to_json(const RubricCriterion& criterion);
// Keys in record order; the three added keys appear only once their operation has run.
[[nodiscard]] nlohmann::ordered_json to_json(const Assignment& row);
void to_json(nlohmann::ordered_json& out, const Assignment& row);

}  // namespace tw::canvas
