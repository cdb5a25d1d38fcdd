#pragma once
// The assignment list, the course-scoped course work, and the class page's grade panel. Canvas
// has no "all my assignments" read, so the list is assembled here: the usable courses are read
// side by side, the student's own layers (marks, manual due dates, penalty rates, manual
// assignments, the class memory's penalty rates) are merged in, and every row is normalised,
// sorted, ranked and stamped. None of the public reads throws to its caller.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "canvas/assignment.hpp"
#include "canvas/courses.hpp"
#include "canvas/grades.hpp"
#include "canvas/read.hpp"
#include "core/dates.hpp"

namespace tw::canvas {

// Course id -> the class memory's late-penalty rate, for one user. The class memory lives on a
// floor above this one, so its read is handed in by whoever can see it. It may throw (a store
// failure); an empty function means there is no such tier.
using PenaltyValues = std::function<std::map<std::int64_t, double>(std::int64_t user_id)>;

// At most this many course reads at once.
inline constexpr std::size_t MAX_COURSE_READS = 8;

struct AssignmentList {
    bool connected = false;
    DataSource source = DataSource::Fixtures;
    std::vector<Assignment> assignments;  // empty when not connected
};

// The student's assignments across every usable course (or the one given), manual ones
// included, sorted by due date with the undated last, overdue rows ranked and impacts stamped.
// A given course is read directly even when the course list cannot be had.
[[nodiscard]] AssignmentList get_assignments(const Context& ctx, std::optional<std::int64_t> course_id = std::nullopt,
                                             const PenaltyValues& penalty_values = {});

// One course's rows in Canvas order, without marks, manual dates or course title: the graded
// ones (a score and non-zero points, each with the instructor's comments) and the rest. All
// three lists are empty when the assignments cannot be read.
struct CourseWork {
    std::vector<Assignment> graded;
    std::vector<Assignment> pending;
    std::vector<Assignment> all;
};
[[nodiscard]] CourseWork get_course_work(const Context& ctx, std::int64_t course_id);

// The class's letter scale from each source, and the one in force: the student's, else the
// course's grading standard in Canvas, else the fixed cut-offs.
struct ScaleView {
    grades::LetterScale in_force = grades::fixed_scale();
    std::optional<grades::LetterScale> yours;
    std::optional<grades::LetterScale> canvas;
};
// The course's grading standard (`grading_standard_id`) from the course's standards, or from its
// account's when the course's list lacks it. Absent when the course names none; a failed read is
// logged and counts as none.
[[nodiscard]] std::optional<grades::LetterScale> canvas_scale(const Context& ctx, const Json& course);
// Both sources for one class; a failing store leaves the student's out.
[[nodiscard]] ScaleView class_scale(const Context& ctx, std::int64_t course_id, const Json& course);

// The raw course (with its enrollment grade), its raw assignment groups and the letter scale in
// force: the inputs of the grade panel and the projection.
struct GradeInputs {
    std::optional<Json> course;  // absent: no such course, or the read failed
    Json groups = Json::array();
    grades::LetterScale scale = grades::fixed_scale();
};
// Any failure gives an absent course and no groups, with a warning.
[[nodiscard]] GradeInputs grade_inputs(const Context& ctx, std::int64_t course_id);

struct GradeDetail {
    bool connected = false;
    DataSource source = DataSource::Fixtures;
    std::optional<grades::GradePanel> grade;  // absent when not connected
    // What each letter needs over the open work, from the same inputs and rows as the panel
    // (the figures the class chat quotes); absent with no panel or nothing to project.
    std::optional<grades::Projection> projection;
    // The graded and open rows with what the drop rules left out, and the scale the letters use.
    std::vector<grades::GradeRow> rows;
    grades::LetterScale scale = grades::fixed_scale();
};
// The panel shows Canvas's overall; where the score worked out from the rows differs from it by
// more than 0.01, the difference is logged.
[[nodiscard]] GradeDetail get_grade_detail(const Context& ctx, std::int64_t course_id);
// The same panel with hypothetical scores counted, its overall and letter worked out from the
// rows; with no scores, the score worked out from graded work.
[[nodiscard]] GradeDetail get_whatif(const Context& ctx, std::int64_t course_id, const grades::Scores& scores);

// A class's late-penalty rate from each tier and the one that applies. The two store reads (the
// student's rate, the class memory's) are not guarded: their failure is the caller's.
struct PenaltyTiers {
    std::optional<double> rate;  // absent when no tier applies
    std::optional<double> user;
    std::optional<double> calculated;  // a recovered 0.0 counts as none
    std::optional<double> ai;
    std::optional<std::string_view> tier;  // "user", "calculated", "syllabus"
};
[[nodiscard]] PenaltyTiers get_penalty(const Context& ctx, std::int64_t course_id, const PenaltyValues& penalty_values);
[[nodiscard]] nlohmann::ordered_json to_json(const PenaltyTiers& tiers);

// ---- pieces ------------------------------------------------------------------------------------

// A non-empty name, and `published` absent or true: unpublished and nameless assignments are
// dropped everywhere.
[[nodiscard]] bool is_usable_assignment(const Json& raw);

// What normalisation takes besides the raw assignment.
struct RowContext {
    std::optional<std::string> course_title;
    std::optional<bool> mark;                    // the student's word on done-ness
    const grades::GroupIndex* groups = nullptr;  // absent for manual rows
    std::optional<std::string> manual_due;
    std::optional<dates::Instant> now;  // one instant for a whole list
    std::int64_t user_id = 0;
    std::optional<std::string> marked_at = std::nullopt;  // when the student gave their word on done-ness
};
// The record of one raw assignment (Canvas's, or a manual one shaped like it), without the keys
// added later. A missing embedded `submission` counts as an empty one.
[[nodiscard]] Assignment normalize_assignment(const Json& raw, const RowContext& context);

// Assignment id -> the non-empty comment texts of its submission, in order; a later submission of
// the same assignment replaces an earlier one.
using FeedbackIndex = std::map<std::int64_t, std::vector<std::string>>;
[[nodiscard]] FeedbackIndex feedback_index(const Json& submissions);

// The feedback of one course's submissions; an absent submissions fixture means no feedback.
[[nodiscard]] Result<FeedbackIndex> read_feedback(const Context& ctx, std::int64_t course_id);

}  // namespace tw::canvas
