#pragma once
// Grade arithmetic over what Canvas reports: the overall grade, the class page's grade panel,
// the impact of each piece of open work, and the projection of floor, ceiling and per-letter
// needs. No input or output; the overall percentage is always Canvas's own.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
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
inline constexpr std::string_view ASSUME_WEIGHTS = "the category weights Canvas currently reports";
// {W}: the whole-number sum of the weights that take part.
inline constexpr std::string_view ASSUME_SCALED =
    "categories that carry weight total {}%, not 100% — the math scales them to 100 the way Canvas does";
inline constexpr std::string_view ASSUME_POINTS = "total points, since this class weights no categories";
inline constexpr std::string_view ASSUME_NO_EXTRAS =
    "no dropped scores, curves, or extra credit, none of which Canvas exposes";

struct GroupInfo {
    std::string name;     // empty when Canvas gives none
    double weight = 0.0;  // 0 when absent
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
    int overall = 0;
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
// Also sets `weight` from the group index and `impact` on the rows.
[[nodiscard]] GradePanel grade_detail(const nlohmann::json& course, const nlohmann::json& groups,
                                      std::vector<Assignment>& rows);
[[nodiscard]] std::optional<Projection> projection(const nlohmann::json& course, const nlohmann::json& groups,
                                                   const std::vector<Assignment>& rows);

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

}  // namespace tw::grades
