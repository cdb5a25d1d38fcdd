#pragma once
// Grade arithmetic over what Canvas reports: the overall grade, the class page's grade panel,
// the impact of each piece of open work, the projection of floor, ceiling and per-letter needs,
// and the course score worked out from the groups and rows the way Canvas works it out (drop
// rules, weights scaled up to 100, the class's letter scale), which also answers what-if scores.
// No input or output; the overall percentage the panel shows is always Canvas's own.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "canvas/assignment.hpp"

namespace tw::grades {

using canvas::Assignment;

inline constexpr std::array<std::pair<std::string_view, int>, 4> LETTER_CUTOFFS = {
    {{"A", 90}, {"B", 80}, {"C", 70}, {"D", 60}}};

inline constexpr std::string_view ASSUME_CUTOFFS =
    "letter cutoffs of 90/80/70/60 — this class's syllabus may set different ones";
// {}: the scale's title in quotes and a space, or nothing; then its entries ("A 93, A- 90, …").
inline constexpr std::string_view ASSUME_CANVAS_SCALE = "the letter scale this class uses in Canvas {}({})";
inline constexpr std::string_view ASSUME_STUDENT_SCALE = "the letter scale you set for this class ({})";
inline constexpr std::string_view ASSUME_WEIGHTS = "the category weights Canvas currently reports";
// {W}: the whole-number sum of the weights that take part.
inline constexpr std::string_view ASSUME_SCALED =
    "categories that carry weight total {}%, not 100% — the math scales them to 100 the way Canvas does";
// Canvas scales weights that total less than 100 up to 100, and leaves a larger total alone.
inline constexpr std::string_view ASSUME_OVER =
    "categories that carry weight total {}%, more than 100% — Canvas does not scale them down, so the grade can pass "
    "100%";
inline constexpr std::string_view ASSUME_POINTS = "total points, since this class weights no categories";
// {}: the category's name, then what its rule drops ("the lowest score", "the 2 lowest scores and the highest
// score"), then ", never …" when it names work it keeps.
inline constexpr std::string_view ASSUME_DROPS = "{}: Canvas drops {}{}";
inline constexpr std::string_view ASSUME_NO_DROPS = "no dropped scores — no category of this class drops any";
inline constexpr std::string_view ASSUME_NOT_MODELLED =
    "no curve, and no extra credit beyond the points Canvas lists — Canvas exposes neither";

// A group's `rules`: how many of its lowest and highest scores Canvas leaves out, and the work it
// never leaves out.
struct DropRules {
    std::int64_t drop_lowest = 0;
    std::int64_t drop_highest = 0;
    std::vector<std::int64_t> never_drop;  // assignment ids
    [[nodiscard]] bool drops() const { return drop_lowest > 0 || drop_highest > 0; }
};

struct GroupInfo {
    std::string name;     // empty when Canvas gives none
    double weight = 0.0;  // 0 when absent
    DropRules rules;
};
using GroupIndex = std::map<std::int64_t, GroupInfo>;

struct OverallGrade {
    canvas::Number score;  // Canvas's value, unchanged
    std::optional<std::string> letter;
};

struct BreakdownEntry {
    std::string cat;
    std::int64_t weight = 0;
    std::optional<std::int64_t> score;
};

struct MissingEntry {
    std::string title;
    std::string due;
};

struct ImpactEntry {
    std::string title;
    std::string note;
};

struct GradePanel {
    std::string overall;  // "85%" or an em dash
    std::string letter;
    std::vector<BreakdownEntry> breakdown;
    std::vector<MissingEntry> missing;
    std::vector<ImpactEntry> impact;
};

struct RemainingWork {
    std::string title;
    std::optional<std::string> category;
    canvas::Number points;
    std::string due_display;
    double share = 0.0;
};

struct Target {
    std::string letter;
    canvas::Number overall;  // the letter's cut-off, a percentage
    std::optional<double> need;
    bool reachable = false;
};

struct Projection {
    std::string scheme;  // "weighted" or "points"
    std::optional<std::int64_t> current;
    double floor = 0.0;
    double swing = 0.0;
    double ceiling = 0.0;
    std::vector<RemainingWork> remaining;
    std::vector<Target> targets;
    std::vector<std::string> assumptions;
};

// ---- the class's letter scale ----------------------------------------------------------------------

// One letter and the lowest percentage that earns it.
struct ScaleEntry {
    std::string name;
    double value = 0.0;
};
enum class ScaleSource {
    Fixed,    // LETTER_CUTOFFS, with F below: the class names none
    Canvas,   // the course's grading standard
    Student,  // one the student typed for the class
};
struct LetterScale {
    ScaleSource source = ScaleSource::Fixed;
    std::string title;
    std::vector<ScaleEntry> entries;  // highest first; the last one reaches down to 0
};
[[nodiscard]] const LetterScale& fixed_scale();
// A Canvas grading standard (`grading_scheme`: {name, value} with value a fraction, 0.93); absent
// when it holds no usable entry.
[[nodiscard]] std::optional<LetterScale> scale_from_standard(const nlohmann::json& standard);
// The standard with this id in a list of grading standards.
[[nodiscard]] std::optional<LetterScale> find_standard(const nlohmann::json& standards, std::int64_t id);
// A scale the student typed: a list of {name, value} with value a percentage from 0 to 100. The
// reason in words when it is not a usable scale.
[[nodiscard]] std::expected<LetterScale, std::string> student_scale(const nlohmann::json& entries);
// The letter of a percentage: the first entry the score (to two places, as Canvas keeps it)
// reaches, else the last one.
[[nodiscard]] std::string letter_for(const LetterScale& scale, double score);
[[nodiscard]] std::string_view to_string(ScaleSource source);

// ---- drop rules ------------------------------------------------------------------------------------

// One counted score of a group.
struct Scored {
    double score = 0.0;
    double possible = 0.0;
    bool never_drop = false;
};
// Which of a group's counted scores the rules keep, position by position.
[[nodiscard]] std::vector<bool> keep_after_drops(const std::vector<Scored>& items, const DropRules& rules);

// ---- the score worked out from the rows ----------------------------------------------------------------

// Hypothetical scores counted in place of the rows' own: assignment id -> score.
using Scores = std::map<std::int64_t, double>;

// One row of the grade as the page lists it for what-if scores.
struct GradeRow {
    std::int64_t id = 0;
    std::string title;
    std::optional<std::string> category;
    std::optional<canvas::Number> points;
    std::optional<canvas::Number> score;  // Canvas's
    std::optional<double> whatif;         // the hypothetical counted instead
    bool excused = false;
    bool dropped = false;  // left out by its group's drop rules
};

class Gradebook {
public:
    // The course's groups and rows with the hypothetical scores in place; rows are read, not kept
    // beyond the rows' own lifetime.
    Gradebook(const nlohmann::json& course, const nlohmann::json& groups, const std::vector<Assignment>& rows,
              const Scores& whatif = {});
    ~Gradebook();
    Gradebook(Gradebook&&) noexcept;
    Gradebook& operator=(Gradebook&&) noexcept;

    // The current score as Canvas works it out from graded work (and the hypothetical scores):
    // unrounded, absent when nothing counts.
    [[nodiscard]] std::optional<double> score() const;
    [[nodiscard]] bool weighted() const;
    // The panel's categories, their scores after the drop rules.
    [[nodiscard]] std::vector<BreakdownEntry> breakdown() const;
    // What each letter of `scale` needs over the open work; `current` is the score it names.
    [[nodiscard]] std::optional<Projection> projection(const LetterScale& scale,
                                                       std::optional<std::int64_t> current) const;
    [[nodiscard]] std::vector<GradeRow> rows() const;

private:
    struct Sheet;
    std::unique_ptr<Sheet> sheet_;
};

// Raw Canvas inputs are read forgivingly: a missing or mistyped field counts as absent.
//
// Canvas reports every group's `group_weight` even in a course that grades by total points
// (`apply_assignment_group_weights` false) and then ignores them; such a course's index carries 0
// for every group. A course that does not say keeps the weights Canvas reports.
[[nodiscard]] GroupIndex group_index(const nlohmann::json& groups, std::optional<bool> apply_weights = std::nullopt);
// The course's `apply_assignment_group_weights`, absent when it does not say.
[[nodiscard]] std::optional<bool> applies_group_weights(const nlohmann::json& course);
[[nodiscard]] std::optional<OverallGrade> overall(const nlohmann::json& course);
// Rounded percent of earned over possible; absent when possible is zero.
[[nodiscard]] std::optional<std::int64_t> pct(double earned, double possible);
// Sets `impact` on every row (absent where open work cannot move the grade).
void stamp_impact(std::vector<Assignment>& rows);
// Also sets `weight` from the group index and `impact` on the rows. The overall is Canvas's; its
// letter comes from the class's scale when it has one, else it is Canvas's.
[[nodiscard]] GradePanel grade_detail(const nlohmann::json& course, const nlohmann::json& groups,
                                      std::vector<Assignment>& rows, const LetterScale& scale = fixed_scale());
// The same from a gradebook already built over these rows (without hypothetical scores).
[[nodiscard]] GradePanel grade_detail(const Gradebook& book, const nlohmann::json& course, const nlohmann::json& groups,
                                      std::vector<Assignment>& rows, const LetterScale& scale);
[[nodiscard]] std::optional<Projection> projection(const nlohmann::json& course, const nlohmann::json& groups,
                                                   const std::vector<Assignment>& rows,
                                                   const LetterScale& scale = fixed_scale());
// Canvas's current score to a whole number: the projection's `current`.
[[nodiscard]] std::optional<std::int64_t> canvas_current(const nlohmann::json& course);

// The panel and the projection with hypothetical scores counted: the overall and the letter are
// the score worked out from the rows, not Canvas's.
struct WhatIf {
    GradePanel grade;
    std::optional<Projection> projection;
    std::vector<GradeRow> rows;
};
[[nodiscard]] WhatIf what_if(const nlohmann::json& course, const nlohmann::json& groups, std::vector<Assignment>& rows,
                             const LetterScale& scale, const Scores& scores);

// Rounds the exact double to `places` decimals, exact ties to the even digit.
[[nodiscard]] double round_half_even(double value, int places);

[[nodiscard]] nlohmann::ordered_json to_json(const GroupInfo& info);
[[nodiscard]] nlohmann::ordered_json to_json(const GroupIndex& index);
[[nodiscard]] nlohmann::ordered_json to_json(const OverallGrade& grade);
[[nodiscard]] nlohmann::ordered_json to_json(const BreakdownEntry& entry);
[[nodiscard]] nlohmann::ordered_json to_json(const MissingEntry& entry);
[[nodiscard]] nlohmann::ordered_json to_json(const ImpactEntry& entry);
[[nodiscard]] nlohmann::ordered_json to_json(const GradePanel& panel);
[[nodiscard]] nlohmann::ordered_json to_json(const RemainingWork& work);
[[nodiscard]] nlohmann::ordered_json to_json(const Target& target);
[[nodiscard]] nlohmann::ordered_json to_json(const Projection& projection);
[[nodiscard]] nlohmann::ordered_json to_json(const LetterScale& scale);
[[nodiscard]] nlohmann::ordered_json to_json(const GradeRow& row);

}  // namespace tw::grades
