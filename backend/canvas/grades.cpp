// Grade arithmetic. The score worked out from the rows follows Canvas's own rules for it, as its
// guides describe them:
//
// - Drop rules ("How do I create rules for an assignment group?", Canvas Instructor Guide,
//   community.canvaslms.com): dropping the lowest scores removes the scores whose removal gives
//   the best possible percentage for the group, which is not always the lowest raw score when
//   points possible differ (100% of 50, 65% of 100 and 50% of 24 drop the 65%); dropping the
//   highest removes those that leave the lowest percentage; with both, the lowest go first and
//   the highest are taken from what is left. Work marked never-drop always counts and is never
//   dropped, and at least one droppable score always stays.
// - Weighted groups ("How do I weight the final course grade based on assignment groups?"): a
//   group counts only when it has points possible; weights that total less than 100% are scaled
//   up to 100%, a larger total is left as it is. Excused and ungraded work is not counted.
// - Letter grades ("How do I use grading schemes in a course?" and the Grading Standards API):
//   each entry's value is the lowest score that earns it, and the last entry reaches down to 0.
//
// The set a drop rule keeps is found as a best ratio: for a trial percentage q, the best k scores
// are the k largest score − q × possible; the percentage of that set is a better q, and repeating
// ends in a few rounds at the set with the best percentage (Dinkelbach's method for fractional
// programs, the same idea as the one Kane and Kane describe for dropping grades).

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

// A percentage as a number of the answer: whole when it is whole (93, not 93.0).
canvas::Number percent_number(double value) {
    const double whole_value = std::round(value);
    if (whole_value == value && std::abs(value) < 1e15) return canvas::Number(static_cast<std::int64_t>(whole_value));
    return canvas::Number(value);
}

std::string percent_text(double value) {
    return fmt::format("{:g}", value);
}

DropRules read_rules(const json& group) {
    DropRules rules;
    const json* raw = field(group, "rules");
    if (!raw || !raw->is_object()) return rules;
    rules.drop_lowest = std::max<std::int64_t>(0, id_field(*raw, "drop_lowest").value_or(0));
    rules.drop_highest = std::max<std::int64_t>(0, id_field(*raw, "drop_highest").value_or(0));
    if (const json* never = field(*raw, "never_drop"); never && never->is_array()) {
        for (const auto& id : *never) {
            if (id.is_number_integer()) {
                rules.never_drop.push_back(id.get<std::int64_t>());
            } else if (id.is_string()) {
                // Canvas writes ids as strings for a client that asks it to.
                const auto& text = id.get_ref<const std::string&>();
                std::int64_t value = 0;
                auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
                if (ec == std::errc() && end == text.data() + text.size()) rules.never_drop.push_back(value);
            }
        }
    }
    return rules;
}

using tw::json::or_null;

template <typename T>
ojson list(const std::vector<T>& items) {
    auto out = ojson::array();
    for (const auto& item : items) out.push_back(to_json(item));
    return out;
}

// ---- drop rules ----

// Picks `keep` of the positions in `pool`: the set whose percentage, with the never-dropped
// scores (`fixed_score` of `fixed_possible`) counted too, is highest (`best`) or lowest. Its
// buffers are reused from one choice to the next: the projection makes thousands of them.
class Chooser {
public:
    void reset(const std::vector<Scored>& items, double fixed_score, double fixed_possible) {
        items_ = &items;
        fixed_score_ = fixed_score;
        fixed_possible_ = fixed_possible;
    }

    // Leaves the chosen positions in `pool`, in ascending order. A `hint` (the set chosen last
    // time, for nearly the same scores) starts the search when it is a set the pool can give.
    void choose(std::vector<std::size_t>& pool, std::size_t keep, bool best,
                const std::vector<std::size_t>* hint = nullptr) {
        if (pool.size() <= keep) return;
        const auto& items = *items_;
        const bool pointed =
            std::any_of(pool.begin(), pool.end(), [&](std::size_t i) { return items[i].possible > 0.0; });
        if (!pointed && fixed_possible_ <= 0.0) {
            // No set has points possible, so none has a percentage: the scores alone decide.
            needs_points_ = false;
            take(pool, keep, best, 0.0, true, kept_);
            pool.swap(kept_);
            std::sort(pool.begin(), pool.end());
            return;
        }
        // A set needs points possible to have a percentage at all.
        needs_points_ = fixed_possible_ <= 0.0;
        const bool hinted =
            hint && hint->size() == keep && std::includes(pool.begin(), pool.end(), hint->begin(), hint->end()) &&
            (!needs_points_ ||
             std::any_of(hint->begin(), hint->end(), [&](std::size_t i) { return items[i].possible > 0.0; }));
        if (hinted)
            kept_ = *hint;
        else  // any set's percentage starts the search; the whole pool's is at hand
            take(pool, keep, best, ratio(pool), false, kept_);
        double q = ratio(kept_);
        for (int round = 0; round < 64; ++round) {
            take(pool, keep, best, q, false, next_);
            const double r = ratio(next_);
            const double tolerance = 1e-12 * std::max(1.0, std::abs(q));
            if (best ? !(r > q + tolerance) : !(r < q - tolerance)) break;
            kept_.swap(next_);
            q = r;
        }
        pool.swap(kept_);
        std::sort(pool.begin(), pool.end());
    }

private:
    double ratio(const std::vector<std::size_t>& set) const {
        double score = fixed_score_;
        double possible = fixed_possible_;
        for (std::size_t i : set) {
            score += (*items_)[i].score;
            possible += (*items_)[i].possible;
        }
        return possible > 0.0 ? score / possible : 0.0;
    }

    // Into `out`, the `keep` positions of `pool` with the largest (best) or smallest value of
    // score − q × possible (or of the score alone); ties keep the earlier position.
    void take(const std::vector<std::size_t>& pool, std::size_t keep, bool best, double q, bool scores_only,
              std::vector<std::size_t>& out) {
        const auto& items = *items_;
        order_.clear();
        for (std::size_t i : pool) {
            const double value = scores_only ? items[i].score : items[i].score - q * items[i].possible;
            order_.push_back({best ? -value : value, i});
        }
        // Values and positions together order the pool completely, so the `keep` smallest are one
        // set whichever way they are found.
        const auto end = order_.begin() + static_cast<std::ptrdiff_t>(keep);
        if (needs_points_)
            std::sort(order_.begin(), order_.end());
        else
            std::nth_element(order_.begin(), end - 1, order_.end());
        if (needs_points_) {
            const auto has_points = [&](const std::pair<double, std::size_t>& o) {
                return items[o.second].possible > 0.0;
            };
            if (std::none_of(order_.begin(), end, has_points)) {
                // The best set with points possible: the first one with points replaces the last kept.
                std::iter_swap(end - 1, std::find_if(end, order_.end(), has_points));
            }
        }
        out.clear();
        for (std::size_t k = 0; k < keep; ++k) out.push_back(order_[k].second);
    }

    const std::vector<Scored>* items_ = nullptr;
    double fixed_score_ = 0.0;
    double fixed_possible_ = 0.0;
    bool needs_points_ = false;
    std::vector<std::pair<double, std::size_t>> order_;
    std::vector<std::size_t> kept_;
    std::vector<std::size_t> next_;
};

// The rules applied with reusable buffers; `kept` gets one flag per item.
struct Dropper {
    Chooser chooser;
    std::vector<std::size_t> droppable;

    // `hints`, when given, hold the sets the two rules chose last time and get this time's.
    void apply(const std::vector<Scored>& items, const DropRules& rules, std::vector<bool>& kept,
               std::array<std::vector<std::size_t>, 2>* hints = nullptr) {
        kept.assign(items.size(), true);
        if (!rules.drops()) return;
        droppable.clear();
        double fixed_score = 0.0;
        double fixed_possible = 0.0;
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (items[i].never_drop) {
                fixed_score += items[i].score;
                fixed_possible += items[i].possible;
            } else {
                droppable.push_back(i);
            }
        }
        const auto n = static_cast<std::int64_t>(droppable.size());
        if (n == 0) return;
        // At least one droppable score stays; when both rules cannot be met, the highest stay.
        const std::int64_t lowest = std::min(rules.drop_lowest, n - 1);
        const std::int64_t highest = lowest + rules.drop_highest >= n ? 0 : rules.drop_highest;
        for (std::size_t i : droppable) kept[i] = false;
        chooser.reset(items, fixed_score, fixed_possible);
        chooser.choose(droppable, static_cast<std::size_t>(n - lowest), true, hints ? &(*hints)[0] : nullptr);
        if (hints) (*hints)[0] = droppable;
        chooser.choose(droppable, static_cast<std::size_t>(n - lowest - highest), false,
                       hints ? &(*hints)[1] : nullptr);
        if (hints) (*hints)[1] = droppable;
        for (std::size_t i : droppable) kept[i] = true;
    }
};

// ---- the gradebook ----

// Earned and possible points of one group after its drop rules.
struct Totals {
    double earned = 0.0;
    double possible = 0.0;
    double filled = 0.0;  // points of the open work counted at the fill (the grade's slope in it)
};

// One row in its group: the score that counts (a hypothetical one, or the row's own).
struct Line {
    const Assignment* row = nullptr;
    double points = 0.0;
    std::optional<double> score;
    std::optional<double> whatif;
    bool excused = false;
    bool never_drop = false;
    bool dropped = false;
    [[nodiscard]] bool open() const { return !score && !excused && points > 0.0; }
};

struct Category {
    std::optional<std::int64_t> group_id;
    std::string name;
    double weight = 0.0;
    DropRules rules;
    std::vector<Line> lines;
};

}  // namespace

// Its scratch buffers make one sheet a single thread's.
struct Gradebook::Sheet {
    bool weighted = false;
    std::vector<Category> cats;  // in the order their first row was met
    std::vector<Totals> current;
    mutable std::vector<Scored> buffer;
    mutable std::vector<const Line*> counted;
    mutable std::vector<bool> kept;
    mutable std::vector<bool> filled;
    mutable Dropper dropper;
    mutable std::vector<std::array<std::vector<std::size_t>, 2>> hints;

    // A group's totals. With `fill`, open work counts as that share of its points (the
    // projection), except `zeroed`, which counts as nothing; without, only graded work counts.
    // `dropped` collects the lines the rules left out.
    // `hinted` starts the drop rules from the sets they chose for this group last time: for the
    // many nearby fills of the search for a letter's need.
    Totals totals(const Category& cat, std::optional<double> fill, const Line* zeroed = nullptr,
                  std::vector<const Line*>* dropped = nullptr, bool hinted = false) const {
        buffer.clear();
        counted.clear();
        filled.clear();
        for (const auto& line : cat.lines) {
            double score = 0.0;
            bool at_fill = false;
            if (line.excused) continue;
            if (line.score) {
                score = *line.score;
            } else if (fill && line.points > 0.0) {
                at_fill = &line != zeroed;
                score = at_fill ? *fill * line.points : 0.0;
            } else {
                continue;
            }
            buffer.push_back({score, line.points, line.never_drop});
            counted.push_back(&line);
            filled.push_back(at_fill);
        }
        Totals out;
        const bool drops = cat.rules.drops();
        if (drops) {
            if (hinted && hints.size() != cats.size()) hints.resize(cats.size());
            dropper.apply(buffer, cat.rules, kept,
                          hinted ? &hints[static_cast<std::size_t>(&cat - cats.data())] : nullptr);
        }
        for (std::size_t i = 0; i < buffer.size(); ++i) {
            if (drops && !kept[i]) {
                if (dropped) dropped->push_back(counted[i]);
                continue;
            }
            out.earned += buffer[i].score;
            out.possible += buffer[i].possible;
            if (filled[i]) out.filled += buffer[i].possible;
        }
        return out;
    }

    // The course score from each group's totals: weighted groups that have points possible, their
    // weights scaled up when they total less than 100; or all points together.
    std::optional<double> combine(const std::vector<Totals>& totals) const {
        if (weighted) {
            double sum = 0.0;
            double full = 0.0;
            for (std::size_t i = 0; i < cats.size(); ++i) {
                if (!(totals[i].possible > 0.0)) continue;
                sum += totals[i].earned / totals[i].possible * cats[i].weight;
                full += cats[i].weight;
            }
            if (full == 0.0) return std::nullopt;
            return full < 100.0 ? sum * 100.0 / full : sum;
        }
        double earned = 0.0;
        double possible = 0.0;
        for (const auto& t : totals) {
            earned += t.earned;
            possible += t.possible;
        }
        if (!(possible > 0.0)) return std::nullopt;
        return earned / possible * 100.0;
    }

    // How fast the score rises with the fill while every group keeps the same scores: the grade is
    // straight between the fills where a drop rule changes its mind.
    double slope(const std::vector<Totals>& totals) const {
        if (weighted) {
            double sum = 0.0;
            double full = 0.0;
            for (std::size_t i = 0; i < cats.size(); ++i) {
                if (!(totals[i].possible > 0.0)) continue;
                sum += totals[i].filled / totals[i].possible * cats[i].weight;
                full += cats[i].weight;
            }
            if (full == 0.0) return 0.0;
            return full < 100.0 ? sum * 100.0 / full : sum;
        }
        double filled = 0.0;
        double possible = 0.0;
        for (const auto& t : totals) {
            filled += t.filled;
            possible += t.possible;
        }
        return possible > 0.0 ? filled / possible * 100.0 : 0.0;
    }

    // The weights that count when every group is filled: the sum the projection scales by.
    double full_weight(const std::vector<Totals>& totals) const {
        double full = 0.0;
        for (std::size_t i = 0; i < cats.size(); ++i)
            if (totals[i].possible > 0.0) full += cats[i].weight;
        return full;
    }

    bool takes_part(std::size_t i, const std::vector<Totals>& top) const {
        return top[i].possible > 0.0 && (!weighted || cats[i].weight != 0.0);
    }
};

double round_half_even(double value, int places) {
    if (!std::isfinite(value)) return value;
    // Away from a tie, the scaled value rounds the same way the exact one does, and an integer
    // over a power of ten divides to the nearest double of that decimal: no text needed.
    static constexpr std::array<double, 7> TENS = {1, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6};
    if (places >= 0 && places < static_cast<int>(TENS.size())) {
        const double scaled = value * TENS[static_cast<std::size_t>(places)];
        if (std::abs(scaled) < 1e12) {
            const double below = std::floor(scaled);
            if (std::abs(scaled - below - 0.5) > 1e-6)
                return std::nearbyint(scaled) / TENS[static_cast<std::size_t>(places)];
        }
    }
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
        index[*id] =
            GroupInfo{text_field(group, "name").value_or(""),
                      points_only ? 0.0 : number_field(group, "group_weight").value_or(0.0), read_rules(group)};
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

// ---- letter scales ----------------------------------------------------------------------------------

const LetterScale& fixed_scale() {
    static const LetterScale scale = [] {
        LetterScale s;
        for (const auto& [letter, cutoff] : LETTER_CUTOFFS)
            s.entries.push_back({std::string(letter), static_cast<double>(cutoff)});
        s.entries.push_back({"F", 0.0});
        return s;
    }();
    return scale;
}

namespace {

void order_entries(std::vector<ScaleEntry>& entries) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const ScaleEntry& a, const ScaleEntry& b) { return a.value > b.value; });
}

}  // namespace

std::optional<LetterScale> scale_from_standard(const json& standard) {
    const json* scheme = field(standard, "grading_scheme");
    if (!scheme || !scheme->is_array()) return std::nullopt;
    LetterScale scale;
    scale.source = ScaleSource::Canvas;
    scale.title = text_field(standard, "title").value_or("");
    for (const auto& entry : *scheme) {
        auto name = text_field(entry, "name");
        auto value = number_field(entry, "value");
        if (!name || name->empty() || !value || !std::isfinite(*value)) continue;
        // A fraction; 0.545 × 100 is 54.50000000000001 as a double, so the percentage is cut to
        // the precision Canvas keeps.
        scale.entries.push_back({std::move(*name), round_half_even(*value * 100.0, 4)});
    }
    if (scale.entries.empty()) return std::nullopt;
    order_entries(scale.entries);
    return scale;
}

std::optional<LetterScale> find_standard(const json& standards, std::int64_t id) {
    if (!standards.is_array()) return std::nullopt;
    for (const auto& standard : standards)
        if (id_field(standard, "id") == id) return scale_from_standard(standard);
    return std::nullopt;
}

std::expected<LetterScale, std::string> student_scale(const json& entries) {
    constexpr std::size_t MAX_ENTRIES = 20;
    constexpr std::size_t MAX_NAME = 10;
    if (!entries.is_array() || entries.empty())
        return std::unexpected("Enter at least one letter and the lowest percentage that earns it.");
    if (entries.size() > MAX_ENTRIES)
        return std::unexpected(fmt::format("A scale holds at most {} letters.", MAX_ENTRIES));
    LetterScale scale;
    scale.source = ScaleSource::Student;
    for (const auto& entry : entries) {
        auto name = text_field(entry, "name");
        if (name) {
            const auto first = name->find_first_not_of(" \t");
            const auto last = name->find_last_not_of(" \t");
            *name = first == std::string::npos ? "" : name->substr(first, last - first + 1);
        }
        if (!name || name->empty()) return std::unexpected("Each letter needs a name, such as A or B+.");
        if (name->size() > MAX_NAME)
            return std::unexpected(fmt::format("A letter’s name is at most {} characters.", MAX_NAME));
        const auto value = number_field(entry, "value");
        if (!value || !std::isfinite(*value) || *value < 0.0 || *value > 100.0)
            return std::unexpected("Each letter’s lowest percentage is a number from 0 to 100.");
        for (const auto& seen : scale.entries)
            if (seen.name == *name || seen.value == round_half_even(*value, 2))
                return std::unexpected("Each letter and each percentage may appear only once.");
        scale.entries.push_back({std::move(*name), round_half_even(*value, 2)});
    }
    order_entries(scale.entries);
    return scale;
}

std::string letter_for(const LetterScale& scale, double score) {
    if (scale.entries.empty()) return "";
    const double kept = round_half_even(score, 2);
    for (const auto& entry : scale.entries)
        if (kept >= entry.value) return entry.name;
    return scale.entries.back().name;
}

std::string_view to_string(ScaleSource source) {
    switch (source) {
        case ScaleSource::Canvas:
            return "canvas";
        case ScaleSource::Student:
            return "yours";
        case ScaleSource::Fixed:
            break;
    }
    return "fixed";
}

// ---- drop rules -----------------------------------------------------------------------------------

std::vector<bool> keep_after_drops(const std::vector<Scored>& items, const DropRules& rules) {
    Dropper dropper;
    std::vector<bool> kept;
    dropper.apply(items, rules, kept);
    return kept;
}

// ---- the gradebook ----------------------------------------------------------------------------------

Gradebook::Gradebook(const json& course, const json& groups, const std::vector<Assignment>& rows, const Scores& whatif)
    : sheet_(std::make_unique<Sheet>()) {
    Sheet& sheet = *sheet_;
    const auto apply_weights = applies_group_weights(course);
    const auto index = group_index(groups, apply_weights);
    // A course that weights its groups is weighted even when every weight is 0 (Canvas then has
    // no score for it); one that does not say is weighted when some group carries weight.
    sheet.weighted = apply_weights.value_or(
        std::any_of(index.begin(), index.end(), [](const auto& entry) { return entry.second.weight != 0.0; }));

    std::map<std::optional<std::int64_t>, std::size_t> position;
    for (const auto& row : rows) {
        const auto gid = row.assignment_group_id;
        // In a weighted course work outside the groups counts nowhere; by points, everywhere.
        if (sheet.weighted && !gid) continue;
        auto [it, created] = position.try_emplace(gid, sheet.cats.size());
        if (created) {
            Category cat;
            cat.group_id = gid;
            const auto in_index = gid ? index.find(*gid) : index.end();
            if (in_index != index.end()) {
                cat.name = in_index->second.name;
                cat.weight = in_index->second.weight;
                cat.rules = in_index->second.rules;
            } else if (gid) {
                cat.name = row.category.value_or("");
                cat.weight = row.weight;
            }
            sheet.cats.push_back(std::move(cat));
        }
        Category& cat = sheet.cats[it->second];
        Line line;
        line.row = &row;
        line.points = row.points ? static_cast<double>(*row.points) : 0.0;
        if (row.score) line.score = static_cast<double>(*row.score);
        line.excused = row.excused.value_or(false);
        line.never_drop =
            std::find(cat.rules.never_drop.begin(), cat.rules.never_drop.end(), row.id) != cat.rules.never_drop.end();
        // Excused work is out of the grade, hypothetical scores or not; the student's own rows are
        // never in Canvas's.
        if (!line.excused && !row.manual)
            if (auto w = whatif.find(row.id); w != whatif.end()) line.score = line.whatif = w->second;
        cat.lines.push_back(line);
    }

    std::vector<const Line*> dropped;
    for (const auto& cat : sheet.cats) sheet.current.push_back(sheet.totals(cat, std::nullopt, nullptr, &dropped));
    for (auto& cat : sheet.cats)
        for (auto& line : cat.lines) line.dropped = std::find(dropped.begin(), dropped.end(), &line) != dropped.end();
}

Gradebook::~Gradebook() = default;
Gradebook::Gradebook(Gradebook&&) noexcept = default;
Gradebook& Gradebook::operator=(Gradebook&&) noexcept = default;

std::optional<double> Gradebook::score() const {
    return sheet_->combine(sheet_->current);
}

bool Gradebook::weighted() const {
    return sheet_->weighted;
}

std::vector<BreakdownEntry> Gradebook::breakdown() const {
    struct Entry {
        BreakdownEntry entry;
        double possible;
    };
    std::vector<Entry> entries;
    for (std::size_t i = 0; i < sheet_->cats.size(); ++i) {
        const Category& cat = sheet_->cats[i];
        if (!cat.group_id) continue;
        const Totals& t = sheet_->current[i];
        entries.push_back({{cat.name, whole(cat.weight), pct(t.earned, t.possible)}, t.possible});
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.entry.weight > b.entry.weight; });
    std::vector<BreakdownEntry> out;
    for (auto& e : entries)
        if (e.entry.weight != 0 || e.possible != 0.0) out.push_back(std::move(e.entry));
    return out;
}

std::vector<GradeRow> Gradebook::rows() const {
    std::vector<GradeRow> out;
    for (const auto& cat : sheet_->cats) {
        for (const auto& line : cat.lines) {
            const Assignment& row = *line.row;
            if (row.manual || (line.points == 0.0 && !line.score)) continue;
            out.push_back({row.id, row.title, cat.name.empty() ? std::nullopt : std::optional<std::string>(cat.name),
                           row.points, row.score, line.whatif, line.excused, line.dropped});
        }
    }
    return out;
}

namespace {

// "the lowest score", "the 2 lowest scores and the highest score".
std::string drop_words(const DropRules& rules) {
    auto count = [](std::int64_t n, std::string_view end) {
        return n == 1 ? fmt::format("the {} score", end) : fmt::format("the {} {} scores", n, end);
    };
    std::string words;
    if (rules.drop_lowest > 0) words = count(rules.drop_lowest, "lowest");
    if (rules.drop_highest > 0) words += (words.empty() ? "" : " and ") + count(rules.drop_highest, "highest");
    return words;
}

std::string scale_words(const LetterScale& scale) {
    std::string out;
    for (const auto& entry : scale.entries) {
        if (!out.empty()) out += ", ";
        out += entry.name + " " + percent_text(entry.value);
    }
    return out;
}

}  // namespace

std::optional<Projection> Gradebook::projection(const LetterScale& scale, std::optional<std::int64_t> current) const {
    const Sheet& sheet = *sheet_;
    const std::size_t n = sheet.cats.size();
    std::vector<Totals> top(n);
    std::vector<Totals> bottom(n);
    for (std::size_t i = 0; i < n; ++i) {
        top[i] = sheet.totals(sheet.cats[i], 1.0);
        bottom[i] = sheet.totals(sheet.cats[i], 0.0);
    }
    const auto ceiling = sheet.combine(top);
    if (!ceiling) return std::nullopt;
    const double floor = sheet.combine(bottom).value_or(0.0);
    const double swing = *ceiling - floor;
    const double full = sheet.full_weight(top);
    double total_possible = 0.0;
    for (const auto& t : top) total_possible += t.possible;
    // What one point of a group is worth in the course grade when its rules drop nothing.
    const double scale_up = sheet.weighted ? (full < 100.0 ? 100.0 / full : 1.0) : 0.0;

    Projection out;
    out.scheme = sheet.weighted ? "weighted" : "points";
    out.current = current;
    out.floor = round_half_even(floor, 1);
    out.swing = round_half_even(swing, 1);
    out.ceiling = round_half_even(*ceiling, 1);

    bool dropping = false;
    std::vector<Totals> without = top;
    for (std::size_t i = 0; i < n; ++i) {
        if (!sheet.takes_part(i, top)) continue;
        const Category& cat = sheet.cats[i];
        dropping = dropping || cat.rules.drops();
        for (const auto& line : cat.lines) {
            if (!line.open()) continue;
            double share = 0.0;
            if (!cat.rules.drops()) {
                share = sheet.weighted ? cat.weight * line.points / top[i].possible * scale_up
                                       : line.points / total_possible * 100.0;
            } else {
                // What losing this one piece costs from the ceiling, the rules applied again.
                without[i] = sheet.totals(cat, 1.0, &line);
                share = *ceiling - sheet.combine(without).value_or(0.0);
                without[i] = top[i];
            }
            const bool named = sheet.weighted && !cat.name.empty();
            out.remaining.push_back({line.row->title, named ? std::optional<std::string>(cat.name) : std::nullopt,
                                     *line.row->points, line.row->due_display, round_half_even(share, 1)});
        }
    }
    std::stable_sort(out.remaining.begin(), out.remaining.end(),
                     [](const RemainingWork& a, const RemainingWork& b) { return a.share > b.share; });

    // With no drop rule the grade moves in a straight line from floor to ceiling. A rule bends it
    // where it changes which scores it keeps, and between those fills the grade is straight again:
    // Newton's step from any fill lands on the answer once it is on the right piece, and a step
    // that would leave the bracket halves it instead.
    std::vector<Totals> at(n);
    auto grade_at = [&](double x, double& rise) {
        for (std::size_t i = 0; i < n; ++i) {
            if (sheet.cats[i].rules.drops())
                at[i] = sheet.totals(sheet.cats[i], x, nullptr, nullptr, true);
            else  // a group that drops nothing is a straight line from its floor to its ceiling
                at[i] = {bottom[i].earned + x * (top[i].earned - bottom[i].earned), top[i].possible, top[i].filled};
        }
        rise = sheet.slope(at);
        return sheet.combine(at).value_or(0.0);
    };
    // Each search starts from where the last one ended, a Newton step away: the letters' needs are
    // often on the same straight piece.
    double last_x = 0.0;
    double last_grade = floor;
    double last_rise = 0.0;
    auto need_for = [&](double cutoff) -> double {
        if (!dropping || cutoff <= floor || cutoff >= *ceiling) return (cutoff - floor) / swing * 100;
        double a = 0.0;
        double b = 1.0;
        double x = (cutoff - floor) / swing;
        if (last_rise > 0.0) {
            const double step = last_x + (cutoff - last_grade) / last_rise;
            if (step > a && step < b) x = step;
        }
        for (int round = 0; round < 100; ++round) {
            double rise = 0.0;
            const double grade = grade_at(x, rise);
            last_x = x;
            last_grade = grade;
            last_rise = rise;
            const double f = grade - cutoff;
            if (std::abs(f) < 1e-9) break;
            (f < 0 ? a : b) = x;
            const double step = rise > 0.0 ? x - f / rise : a - 1.0;
            x = step > a && step < b ? step : (a + b) / 2;
            if (b - a < 1e-12) break;
        }
        return x * 100;
    };
    for (const auto& entry : scale.entries) {
        if (!(entry.value > 0.0)) continue;
        Target target{entry.name, percent_number(entry.value), std::nullopt, false};
        if (swing != 0.0) {
            const double need = need_for(entry.value);
            target.need = round_half_even(need, 1);
            target.reachable = swing > 0.0 && need <= 100.0;
        }
        out.targets.push_back(std::move(target));
    }

    switch (scale.source) {
        case ScaleSource::Fixed:
            out.assumptions.emplace_back(ASSUME_CUTOFFS);
            break;
        case ScaleSource::Canvas:
            out.assumptions.push_back(fmt::format(fmt::runtime(ASSUME_CANVAS_SCALE),
                                                  scale.title.empty() ? "" : "“" + scale.title + "” ",
                                                  scale_words(scale)));
            break;
        case ScaleSource::Student:
            out.assumptions.push_back(fmt::format(fmt::runtime(ASSUME_STUDENT_SCALE), scale_words(scale)));
            break;
    }
    if (sheet.weighted) {
        out.assumptions.emplace_back(ASSUME_WEIGHTS);
        if (const auto total = whole(full); total != 100)
            out.assumptions.push_back(fmt::format(fmt::runtime(full < 100.0 ? ASSUME_SCALED : ASSUME_OVER), total));
    } else {
        out.assumptions.emplace_back(ASSUME_POINTS);
    }
    bool any_rule = false;
    for (std::size_t i = 0; i < n; ++i) {
        const Category& cat = sheet.cats[i];
        if (!sheet.takes_part(i, top) || !cat.rules.drops()) continue;
        any_rule = true;
        std::string never;
        for (const auto& line : cat.lines) {
            if (!line.never_drop) continue;
            never += (never.empty() ? ", never " : ", ") + line.row->title;
        }
        out.assumptions.push_back(fmt::format(fmt::runtime(ASSUME_DROPS), cat.name.empty() ? "a category" : cat.name,
                                              drop_words(cat.rules), never));
    }
    if (!any_rule) out.assumptions.emplace_back(ASSUME_NO_DROPS);
    out.assumptions.emplace_back(ASSUME_NOT_MODELLED);
    return out;
}

// ---- the panel ----------------------------------------------------------------------------------------

namespace {

// The panel's lists from the rows; the breakdown and the headline come from the caller.
GradePanel panel_lists(const GroupIndex& index, std::vector<Assignment>& rows) {
    GradePanel panel;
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
        GroupInfo group{"grade", 0.0, {}};
        if (row->assignment_group_id)
            if (auto it = index.find(*row->assignment_group_id); it != index.end()) group = it->second;
        panel.impact.push_back({row->title, fmt::format("{}% {} category", whole(group.weight), group.name)});
    }
    return panel;
}

}  // namespace

GradePanel grade_detail(const json& course, const json& groups, std::vector<Assignment>& rows,
                        const LetterScale& scale) {
    return grade_detail(Gradebook(course, groups, rows), course, groups, rows, scale);
}

GradePanel grade_detail(const Gradebook& book, const json& course, const json& groups, std::vector<Assignment>& rows,
                        const LetterScale& scale) {
    const auto grade = overall(course);
    GradePanel panel = panel_lists(group_index(groups, applies_group_weights(course)), rows);
    panel.breakdown = book.breakdown();
    panel.overall = grade ? fmt::format("{}%", whole(grade->score)) : "—";
    if (grade && scale.source != ScaleSource::Fixed)
        panel.letter = letter_for(scale, grade->score);
    else
        panel.letter = grade && grade->letter ? *grade->letter : "";
    return panel;
}

std::optional<std::int64_t> canvas_current(const json& course) {
    const auto grade = overall(course);
    if (!grade) return std::nullopt;
    return whole(grade->score);
}

std::optional<Projection> projection(const json& course, const json& groups, const std::vector<Assignment>& rows,
                                     const LetterScale& scale) {
    return Gradebook(course, groups, rows).projection(scale, canvas_current(course));
}

WhatIf what_if(const json& course, const json& groups, std::vector<Assignment>& rows, const LetterScale& scale,
               const Scores& scores) {
    const Gradebook book(course, groups, rows, scores);
    const auto score = book.score();
    WhatIf out;
    out.grade = panel_lists(group_index(groups, applies_group_weights(course)), rows);
    out.grade.breakdown = book.breakdown();
    out.grade.overall = score ? fmt::format("{}%", whole(*score)) : "—";
    out.grade.letter = score ? letter_for(scale, *score) : "";
    out.projection = book.projection(scale, score ? std::optional<std::int64_t>(whole(*score)) : std::nullopt);
    out.rows = book.rows();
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

ojson to_json(const LetterScale& scale) {
    auto entries = ojson::array();
    for (const auto& entry : scale.entries)
        entries.push_back({{"name", entry.name}, {"value", percent_number(entry.value)}});
    return {{"source", to_string(scale.source)}, {"title", scale.title}, {"entries", std::move(entries)}};
}

ojson to_json(const GradeRow& row) {
    return {{"id", row.id},
            {"title", row.title},
            {"category", or_null(row.category)},
            {"points", or_null(row.points)},
            {"score", or_null(row.score)},
            {"whatif", or_null(row.whatif)},
            {"excused", row.excused},
            {"dropped", row.dropped}};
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
