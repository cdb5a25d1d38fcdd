#include "canvas/grades.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include <fmt/core.h>

#include "canvas/tags.hpp"
#include "core/dates.hpp"
#include "core/json.hpp"

namespace tw::grades {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

using tw::json::field;
std::optional<double> number_field(const json& object, std::string_view key) {
    return tw::json::number(object, key);
}
std::optional<std::int64_t> id_field(const json& object, std::string_view key) {
    return tw::json::integer(object, key);
}
std::optional<std::string> text_field(const json& object, std::string_view key) {
    return tw::json::text(object, key);
}

// Canvas's numbers are outside input: a value beyond the integer range saturates instead of
// overflowing the conversion.
std::int64_t whole(double value) {
    const double rounded = round_half_even(value, 0);
    if (std::isnan(rounded)) return 0;
    if (rounded >= 0x1p63) return std::numeric_limits<std::int64_t>::max();
    if (rounded < -0x1p63) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(rounded);
}

bool nonzero(const std::optional<canvas::Number>& value) {
    return value && *value != 0.0;
}

using tw::json::or_null;

template <typename T>
ojson list(const std::vector<T>& items) {
    auto out = ojson::array();
    for (const auto& item : items) out.push_back(to_json(item));
    return out;
}

// One category of the grade panel, in the order its first row was met.
struct PanelCategory {
    std::int64_t group_id = 0;
    std::string name;
    std::int64_t weight = 0;
    double earned = 0.0;
    double possible = 0.0;
};

// One category of the projection: graded points earned (g) and possible (p), open points (r).
struct ProjectionCategory {
    std::string name;
    double w = 0.0;
    double g = 0.0;
    double p = 0.0;
    double r = 0.0;
    std::vector<const Assignment*> open;
};

}  // namespace

double round_half_even(double value, int places) {
    if (!std::isfinite(value)) return value;
    // glibc's conversion rounds the exact binary value, so 2.675 (stored just below) gives 2.67
    // and true ties go to the even digit.
    std::array<char, 400> buf{};
    const int n = std::snprintf(buf.data(), buf.size(), "%.*f", places, value);
    if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return value;
    double out = value;
    std::from_chars(buf.data(), buf.data() + n, out);
    return out;
}

GroupIndex group_index(const json& groups, std::optional<bool> apply_weights) {
    GroupIndex index;
    if (!groups.is_array()) return index;
    const bool points_only = apply_weights == false;
    for (const auto& group : groups) {
        const auto id = id_field(group, "id");
        if (!id) continue;
        index[*id] = GroupInfo{text_field(group, "name").value_or(""),
                               points_only ? 0.0 : number_field(group, "group_weight").value_or(0.0)};
    }
    return index;
}

std::optional<bool> applies_group_weights(const json& course) {
    return tw::json::boolean(course, "apply_assignment_group_weights");
}

std::optional<OverallGrade> overall(const json& course) {
    const json* enrollments = field(course, "enrollments");
    if (!enrollments || !enrollments->is_array() || enrollments->empty()) return std::nullopt;
    const json& first = enrollments->front();
    const json* raw_score = field(first, "computed_current_score");
    const auto score = raw_score ? canvas::Number::read(*raw_score) : std::nullopt;
    if (!score) return std::nullopt;
    return OverallGrade{*score, text_field(first, "computed_current_letter_grade")};
}

std::optional<std::int64_t> pct(double earned, double possible) {
    if (possible == 0.0) return std::nullopt;
    return whole(earned / possible * 100);
}

void stamp_impact(std::vector<Assignment>& rows) {
    using Key = std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>>;
    std::map<Key, double> graded_possible;
    for (const auto& row : rows)
        if (row.score && nonzero(row.points)) graded_possible[{row.course_id, row.assignment_group_id}] += *row.points;

    for (auto& row : rows) {
        row.impact_stamped = true;
        row.impact.reset();
        const bool open = row.state == dates::STATE_OVERDUE || row.state == dates::STATE_UPCOMING;
        const bool outstanding = row.tag == tags::MISSING || row.tag == tags::UNSUBMITTED;
        if (!open || !outstanding) continue;
        if (row.weight == 0.0 || !nonzero(row.points)) continue;
        const auto it = graded_possible.find({row.course_id, row.assignment_group_id});
        const double possible = it == graded_possible.end() ? 0.0 : it->second;
        row.impact = round_half_even(row.weight * *row.points / (possible + *row.points), 2);
    }
}

GradePanel grade_detail(const json& course, const json& groups, std::vector<Assignment>& rows) {
    const auto grade = overall(course);
    const auto index = group_index(groups, applies_group_weights(course));

    std::vector<PanelCategory> categories;
    std::map<std::int64_t, std::size_t> position;
    for (const auto& row : rows) {
        if (!row.assignment_group_id) continue;
        const std::int64_t gid = *row.assignment_group_id;
        auto [it, created] = position.try_emplace(gid, categories.size());
        if (created) {
            const auto in_index = index.find(gid);
            const bool known = in_index != index.end();
            categories.push_back({gid, known ? in_index->second.name : row.category.value_or(""),
                                  whole(known ? in_index->second.weight : row.weight), 0.0, 0.0});
        }
        auto& cat = categories[it->second];
        if (row.score && nonzero(row.points)) {
            cat.earned += *row.score;
            cat.possible += *row.points;
        }
    }

    GradePanel panel;
    std::stable_sort(categories.begin(), categories.end(),
                     [](const PanelCategory& a, const PanelCategory& b) { return a.weight > b.weight; });
    for (const auto& cat : categories) {
        if (cat.weight == 0 && cat.possible == 0.0) continue;
        panel.breakdown.push_back({cat.name, cat.weight, pct(cat.earned, cat.possible)});
    }

    for (const auto& row : rows) {
        if (row.tag != tags::MISSING) continue;
        const bool dated = !row.due_display.empty() && row.due_display != dates::NO_DUE_DATE;
        panel.missing.push_back({row.title, dated ? "was due " + row.due_display : "no due date"});
    }

    for (auto& row : rows)
        if (row.assignment_group_id)
            if (auto it = index.find(*row.assignment_group_id); it != index.end()) row.weight = it->second.weight;
    stamp_impact(rows);

    std::vector<const Assignment*> with_impact;
    for (const auto& row : rows)
        if (row.impact) with_impact.push_back(&row);
    std::stable_sort(with_impact.begin(), with_impact.end(),
                     [](const Assignment* a, const Assignment* b) { return *a->impact > *b->impact; });
    if (with_impact.size() > 3) with_impact.resize(3);
    for (const auto* row : with_impact) {
        GroupInfo group{"grade", 0.0};
        if (row->assignment_group_id)
            if (auto it = index.find(*row->assignment_group_id); it != index.end()) group = it->second;
        panel.impact.push_back({row->title, fmt::format("{}% {} category", whole(group.weight), group.name)});
    }

    panel.overall = grade ? fmt::format("{}%", whole(grade->score)) : "—";
    panel.letter = grade && grade->letter ? *grade->letter : "";
    return panel;
}

std::optional<Projection> projection(const json& course, const json& groups, const std::vector<Assignment>& rows) {
    const auto grade = overall(course);
    const auto index = group_index(groups, applies_group_weights(course));
    const bool weighted =
        std::any_of(index.begin(), index.end(), [](const auto& entry) { return entry.second.weight != 0.0; });

    std::vector<ProjectionCategory> categories;
    std::map<std::int64_t, std::size_t> position;  // weighted: group id -> category
    for (const auto& row : rows) {
        if (!nonzero(row.points) || row.excused.value_or(false)) continue;
        ProjectionCategory* cat = nullptr;
        if (weighted) {
            if (!row.assignment_group_id) continue;
            const std::int64_t gid = *row.assignment_group_id;
            auto [it, created] = position.try_emplace(gid, categories.size());
            if (created) {
                const auto in_index = index.find(gid);
                if (in_index != index.end())
                    categories.push_back({in_index->second.name, in_index->second.weight, 0, 0, 0, {}});
                else
                    categories.push_back({row.category.value_or(""), row.weight, 0, 0, 0, {}});
            }
            cat = &categories[it->second];
        } else {
            if (categories.empty()) categories.push_back({"", 100.0, 0, 0, 0, {}});
            cat = &categories.front();
        }
        if (row.score) {
            cat->g += *row.score;
            cat->p += *row.points;
        } else {
            cat->r += *row.points;
            cat->open.push_back(&row);
        }
    }

    std::vector<const ProjectionCategory*> parts;
    double weight_sum = 0.0;
    for (const auto& cat : categories) {
        if (cat.p + cat.r > 0.0 && cat.w != 0.0) {
            parts.push_back(&cat);
            weight_sum += cat.w;
        }
    }
    if (parts.empty() || weight_sum == 0.0) return std::nullopt;

    double floor_sum = 0.0;
    double swing_sum = 0.0;
    for (const auto* cat : parts) {
        const double total = cat->p + cat->r;
        floor_sum += cat->w * cat->g / total;
        swing_sum += cat->w * cat->r / total;
    }
    const double floor = floor_sum / weight_sum * 100;
    const double swing = swing_sum / weight_sum * 100;

    Projection out;
    out.scheme = weighted ? "weighted" : "points";
    if (grade) out.current = whole(grade->score);
    out.floor = round_half_even(floor, 1);
    out.swing = round_half_even(swing, 1);
    out.ceiling = round_half_even(floor + swing, 1);

    for (const auto* cat : parts) {
        const double total = cat->p + cat->r;
        for (const auto* row : cat->open) {
            out.remaining.push_back(
                {row->title, cat->name.empty() ? std::nullopt : std::optional<std::string>(cat->name), *row->points,
                 row->due_display, round_half_even(cat->w * *row->points / total / weight_sum * 100, 1)});
        }
    }
    std::stable_sort(out.remaining.begin(), out.remaining.end(),
                     [](const RemainingWork& a, const RemainingWork& b) { return a.share > b.share; });

    for (const auto& [letter, cutoff] : LETTER_CUTOFFS) {
        Target target{std::string(letter), cutoff, std::nullopt, false};
        if (swing != 0.0) {
            const double need = (cutoff - floor) / swing * 100;
            target.need = round_half_even(need, 1);
            target.reachable = swing > 0.0 && need <= 100.0;
        }
        out.targets.push_back(std::move(target));
    }

    out.assumptions.emplace_back(ASSUME_CUTOFFS);
    if (weighted) {
        out.assumptions.emplace_back(ASSUME_WEIGHTS);
        if (const auto total = whole(weight_sum); total != 100)
            out.assumptions.push_back(fmt::format(fmt::runtime(ASSUME_SCALED), total));
    } else {
        out.assumptions.emplace_back(ASSUME_POINTS);
    }
    out.assumptions.emplace_back(ASSUME_NO_EXTRAS);
    return out;
}

ojson to_json(const GroupInfo& info) {
    return {{"name", info.name}, {"weight", info.weight}};
}

ojson to_json(const GroupIndex& index) {
    auto out = ojson::object();
    for (const auto& [id, info] : index) out[std::to_string(id)] = to_json(info);
    return out;
}

ojson to_json(const OverallGrade& grade) {
    return {{"score", grade.score}, {"letter", or_null(grade.letter)}};
}

ojson to_json(const BreakdownEntry& entry) {
    return {{"cat", entry.cat}, {"weight", entry.weight}, {"score", or_null(entry.score)}};
}

ojson to_json(const MissingEntry& entry) {
    return {{"title", entry.title}, {"due", entry.due}};
}

ojson to_json(const ImpactEntry& entry) {
    return {{"title", entry.title}, {"note", entry.note}};
}

ojson to_json(const GradePanel& panel) {
    return {{"overall", panel.overall},
            {"letter", panel.letter},
            {"breakdown", list(panel.breakdown)},
            {"missing", list(panel.missing)},
            {"impact", list(panel.impact)}};
}

ojson to_json(const RemainingWork& work) {
    return {{"title", work.title},
            {"category", or_null(work.category)},
            {"points", work.points},
            {"due_display", work.due_display},
            {"share", work.share}};
}

ojson to_json(const Target& target) {
    return {{"letter", target.letter},
            {"overall", target.overall},
            {"need", or_null(target.need)},
            {"reachable", target.reachable}};
}

ojson to_json(const Projection& projection) {
    auto assumptions = ojson::array();
    for (const auto& text : projection.assumptions) assumptions.push_back(text);
    return {{"scheme", projection.scheme},         {"current", or_null(projection.current)},
            {"floor", projection.floor},           {"swing", projection.swing},
            {"ceiling", projection.ceiling},       {"remaining", list(projection.remaining)},
            {"targets", list(projection.targets)}, {"assumptions", std::move(assumptions)}};
}

}  // namespace tw::grades
