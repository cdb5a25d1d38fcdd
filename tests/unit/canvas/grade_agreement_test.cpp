// The score worked out from a course's groups and rows must be the one Canvas reports
// (`computed_current_score`, to 0.01): on every course of the demo account, and on courses drawn at
// random (weighted and by points, drop rules with never-drop work, excused, unposted and
// ungraded work, zero-point rows, empty groups) whose score a brute-force reference works out by
// trying every set of scores the drop rules could keep.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "canvas/assignments.hpp"
#include "canvas/grades.hpp"
#include "support/testkit.hpp"

namespace tw::canvas {
namespace {

using grades::Gradebook;

// ---- the reference ------------------------------------------------------------------------------

struct Item {
    double score = 0.0;
    double possible = 0.0;
    bool never = false;
};

struct Kept {
    double score = 0.0;
    double possible = 0.0;
};

// Every way to choose k of the positions in `from`.
void each_subset(const std::vector<std::size_t>& from, std::size_t k,
                 const std::function<void(const std::vector<std::size_t>&)>& visit) {
    std::vector<std::size_t> chosen;
    std::function<void(std::size_t)> walk = [&](std::size_t start) {
        if (chosen.size() == k) {
            visit(chosen);
            return;
        }
        for (std::size_t i = start; i < from.size(); ++i) {
            chosen.push_back(from[i]);
            walk(i + 1);
            chosen.pop_back();
        }
    };
    walk(0);
}

// The sets of `pool` of size `keep` whose percentage (the never-dropped scores counted in) is the
// best (highest, or lowest when `lowest`). A set without points possible has no percentage; only
// when no set has any do the summed scores decide.
std::vector<std::vector<std::size_t>> best_sets(const std::vector<Item>& items, const Kept& fixed,
                                                const std::vector<std::size_t>& pool, std::size_t keep, bool lowest) {
    struct Candidate {
        std::vector<std::size_t> set;
        Kept sum;
    };
    std::vector<Candidate> all;
    each_subset(pool, keep, [&](const std::vector<std::size_t>& set) {
        Kept sum = fixed;
        for (auto i : set) {
            sum.score += items[i].score;
            sum.possible += items[i].possible;
        }
        all.push_back({set, sum});
    });
    const bool any_pointed = std::any_of(all.begin(), all.end(), [](const auto& c) { return c.sum.possible > 0; });
    auto value = [&](const Candidate& c) { return any_pointed ? c.sum.score / c.sum.possible : c.sum.score; };
    std::optional<double> best;
    for (const auto& c : all) {
        if (any_pointed && !(c.sum.possible > 0)) continue;
        const double v = value(c);
        if (!best || (lowest ? v < *best : v > *best)) best = v;
    }
    std::vector<std::vector<std::size_t>> out;
    for (const auto& c : all) {
        if (any_pointed && !(c.sum.possible > 0)) continue;
        if (std::abs(value(c) - *best) <= 1e-12 * std::max(1.0, std::abs(*best))) out.push_back(c.set);
    }
    return out;
}

// A group's kept totals under its rules, or none when sets that tie for best lead to different
// totals (Canvas's choice between them is its own).
std::optional<Kept> reference_group(const std::vector<Item>& items, const grades::DropRules& rules) {
    Kept fixed;
    std::vector<std::size_t> droppable;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i].never) {
            fixed.score += items[i].score;
            fixed.possible += items[i].possible;
        } else {
            droppable.push_back(i);
        }
    }
    const auto n = static_cast<std::int64_t>(droppable.size());
    if (!rules.drops() || n == 0) {
        Kept all = fixed;
        for (auto i : droppable) {
            all.score += items[i].score;
            all.possible += items[i].possible;
        }
        return all;
    }
    const std::int64_t lowest = std::min(rules.drop_lowest, n - 1);
    const std::int64_t highest = lowest + rules.drop_highest >= n ? 0 : rules.drop_highest;
    std::optional<Kept> result;
    for (const auto& kept : best_sets(items, fixed, droppable, static_cast<std::size_t>(n - lowest), false)) {
        for (const auto& last : best_sets(items, fixed, kept, static_cast<std::size_t>(n - lowest - highest), true)) {
            Kept sum = fixed;
            for (auto i : last) {
                sum.score += items[i].score;
                sum.possible += items[i].possible;
            }
            if (!result) {
                result = sum;
            } else if (std::abs(result->score - sum.score) > 1e-9 || std::abs(result->possible - sum.possible) > 1e-9) {
                return std::nullopt;
            }
        }
    }
    return result;
}

struct DrawnGroup {
    std::int64_t id = 0;
    double weight = 0.0;
    grades::DropRules rules;
    std::vector<Item> counted;  // graded, not excused
};

// The course score as Canvas works it out, or none; `ambiguous` when a group's drop is a tie.
std::optional<double> reference_score(const std::vector<DrawnGroup>& groups, bool weighted, bool& ambiguous) {
    double sum = 0.0;
    double full = 0.0;
    double earned = 0.0;
    double possible = 0.0;
    for (const auto& g : groups) {
        const auto kept = reference_group(g.counted, g.rules);
        if (!kept) {
            ambiguous = true;
            return std::nullopt;
        }
        earned += kept->score;
        possible += kept->possible;
        if (kept->possible > 0) {
            sum += kept->score / kept->possible * g.weight;
            full += g.weight;
        }
    }
    if (!weighted) return possible > 0 ? std::optional(earned / possible * 100) : std::nullopt;
    if (full == 0) return std::nullopt;
    return full < 100 ? sum * 100 / full : sum;
}

// ---- the generator ------------------------------------------------------------------------------

struct DrawnCourse {
    Json course;
    Json groups = Json::array();
    Json assignments = Json::array();
    bool weighted = false;
    bool drops = false;  // some rule left a score out
};

class Generator {
public:
    explicit Generator(std::uint64_t seed) : rng_(seed) {}

    // A course whose drops are not ties, with Canvas's score worked out by the reference.
    DrawnCourse course(std::int64_t id) {
        for (;;) {
            bool ambiguous = false;
            auto drawn = draw(id, ambiguous);
            if (!ambiguous) return drawn;
        }
    }

private:
    int between(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }

    DrawnCourse draw(std::int64_t id, bool& ambiguous) {
        static const std::vector<double> POINTS = {0, 5, 10, 10, 10, 20, 24, 25, 50, 100};
        static const std::vector<double> WEIGHTS = {0, 5, 10, 15, 20, 25, 30, 40, 50};
        DrawnCourse out;
        out.weighted = chance(0.6);
        std::vector<DrawnGroup> groups;
        std::int64_t next_assignment = id * 1000;
        const int group_count = between(1, 5);
        for (int g = 0; g < group_count; ++g) {
            DrawnGroup group;
            group.id = id * 100 + g;
            group.weight = WEIGHTS[static_cast<std::size_t>(between(0, static_cast<int>(WEIGHTS.size()) - 1))];
            Json rules = Json::object();
            if (chance(0.45)) {
                group.rules.drop_lowest = between(0, 3);
                if (chance(0.3)) group.rules.drop_highest = between(1, 2);
                rules["drop_lowest"] = group.rules.drop_lowest;
                rules["drop_highest"] = group.rules.drop_highest;
            }
            // Some groups are empty.
            const int count = chance(0.1) ? 0 : between(1, 8);
            std::vector<std::int64_t> ids;
            for (int a = 0; a < count; ++a) {
                const std::int64_t aid = ++next_assignment;
                ids.push_back(aid);
                const double points = POINTS[static_cast<std::size_t>(between(0, static_cast<int>(POINTS.size()) - 1))];
                Json submission = {{"assignment_id", aid}, {"missing", false}, {"late", false},    {"excused", false},
                                   {"score", nullptr},     {"grade", nullptr}, {"seconds_late", 0}};
                const int kind = between(0, 9);
                std::optional<double> score;
                if (kind <= 5) {  // graded, now and then past full marks
                    const double top = points == 0 ? 5 : points * (chance(0.1) ? 1.2 : 1.0);
                    score = std::round(std::uniform_real_distribution<double>(0, top)(rng_) * 2) / 2;
                    submission["score"] = *score;
                    submission["workflow_state"] = "graded";
                    submission["posted_at"] = "2026-10-01T12:00:00Z";
                } else if (kind == 6) {  // excused
                    submission["excused"] = true;
                    submission["workflow_state"] = "graded";
                } else if (kind == 7) {  // graded but not posted: the student sees no score
                    submission["workflow_state"] = "graded";
                    submission["posted_at"] = nullptr;
                } else {  // not graded yet
                    submission["workflow_state"] = kind == 8 ? "submitted" : "unsubmitted";
                }
                out.assignments.push_back({{"id", aid},
                                           {"course_id", id},
                                           {"name", "Work " + std::to_string(aid)},
                                           {"assignment_group_id", group.id},
                                           {"points_possible", points},
                                           {"published", true},
                                           {"due_at", nullptr},
                                           {"submission_types", {"online_upload"}},
                                           {"submission", submission}});
                if (score && kind != 6) group.counted.push_back({*score, points, false});
            }
            if (!ids.empty() && chance(0.3)) {
                // Never drop one of them.
                const auto pick = static_cast<std::size_t>(between(0, static_cast<int>(ids.size()) - 1));
                group.rules.never_drop.push_back(ids[pick]);
                rules["never_drop"] = {ids[pick]};
                std::size_t seen = 0;
                for (std::size_t a = 0; a < ids.size(); ++a) {
                    const auto& sub = out.assignments[out.assignments.size() - ids.size() + a]["submission"];
                    if (sub["score"].is_null()) continue;
                    if (a == pick) group.counted[seen].never = true;
                    ++seen;
                }
            }
            out.groups.push_back({{"id", group.id},
                                  {"name", "Group " + std::to_string(g)},
                                  {"group_weight", group.weight},
                                  {"rules", rules}});
            groups.push_back(std::move(group));
        }
        const auto score = reference_score(groups, out.weighted, ambiguous);
        for (const auto& g : groups) {
            const auto kept = reference_group(g.counted, g.rules);
            double all = 0;
            for (const auto& item : g.counted) all += item.possible + item.score;
            if (kept && kept->possible + kept->score != all) out.drops = true;
        }
        Json enrollment = {{"type", "student"}};
        // Canvas keeps two places, rounding halves up.
        enrollment["computed_current_score"] = score ? Json(std::round(*score * 100) / 100) : Json(nullptr);
        out.course = {{"id", id},
                      {"name", "Course " + std::to_string(id)},
                      {"apply_assignment_group_weights", out.weighted},
                      {"enrollments", {enrollment}}};
        return out;
    }

    std::mt19937_64 rng_;
};

// Our score from the raw course the way the app reads it: the rows normalised, then worked out.
std::optional<double> our_score(const Json& course, const Json& groups, const Json& assignments) {
    const auto index = grades::group_index(groups, grades::applies_group_weights(course));
    RowContext context;
    context.groups = &index;
    std::vector<Assignment> rows;
    for (const auto& raw : assignments)
        if (is_usable_assignment(raw)) rows.push_back(normalize_assignment(raw, context));
    return Gradebook(course, groups, rows).score();
}

bool agrees(std::optional<double> ours, std::optional<double> canvas) {
    if (!ours || !canvas) return ours.has_value() == canvas.has_value();
    return std::abs(grades::round_half_even(*ours, 2) - *canvas) <= 0.01 + 1e-9;
}

TEST(GradeAgreement, TwoHundredDrawnCoursesMatchTheBruteForceReference) {
    Generator generator(20260829);
    int mismatches = 0;
    int weighted = 0;
    int dropped = 0;
    int graded = 0;
    for (std::int64_t id = 1; id <= 240; ++id) {
        const auto drawn = generator.course(id);
        const auto canvas = grades::overall(drawn.course);
        const auto ours = our_score(drawn.course, drawn.groups, drawn.assignments);
        weighted += drawn.weighted ? 1 : 0;
        dropped += drawn.drops ? 1 : 0;
        graded += canvas ? 1 : 0;
        if (agrees(ours, canvas ? std::optional<double>(canvas->score) : std::nullopt)) continue;
        ++mismatches;
        ADD_FAILURE() << "course " << id << ": ours " << (ours ? std::to_string(*ours) : "none") << ", Canvas's "
                      << (canvas ? std::to_string(canvas->score) : "none") << "\n"
                      << drawn.groups.dump() << "\n"
                      << drawn.assignments.dump();
    }
    EXPECT_EQ(mismatches, 0);
    // The draw covers what it is meant to: both schemes, and rules that really drop something.
    EXPECT_GT(weighted, 60);
    EXPECT_LT(weighted, 180);
    EXPECT_GT(dropped, 40);
    EXPECT_GT(graded, 200);
}

// The reference itself, on cases worked by hand, so that the agreement above means something.
TEST(GradeAgreement, TheReferenceWorksCanvasExamplesOut) {
    // 100% of 50, 65% of 100, 50% of 24 with the lowest dropped: 62 of 74.
    const auto kept = reference_group({{50, 50}, {65, 100}, {12, 24}}, {1, 0, {}});
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->score, 62);
    EXPECT_EQ(kept->possible, 74);
    // 5 of 10 and 10 of 20 tie at 50%, and by points the course total depends on which stays.
    EXPECT_EQ(reference_group({{5, 10}, {10, 20}}, {1, 0, {}}), std::nullopt);
    bool ambiguous = false;
    const auto score = reference_score({{1, 60, {}, {{9, 10}}}, {2, 20, {1, 0, {}}, {{3, 10}, {8, 10}}}}, true,
                                       ambiguous);  // (0.9 x 60 + 0.8 x 20) / 80
    ASSERT_TRUE(score);
    EXPECT_NEAR(*score, 87.5, 1e-9);
    EXPECT_FALSE(ambiguous);
}

class DemoAccount : public test::SandboxedTest {};

TEST_F(DemoAccount, EveryCourseScoresAsCanvasReports) {
    const Context ctx = request_context(DataSource::Fixtures);
    const auto courses = get_courses(ctx);
    ASSERT_TRUE(courses.connected);
    ASSERT_EQ(courses.courses.size(), 5u);
    int scored = 0;
    for (const auto& c : courses.courses) {
        SCOPED_TRACE(c.title);
        const auto inputs = grade_inputs(ctx, c.id);
        ASSERT_TRUE(inputs.course);
        const auto work = get_course_work(ctx, c.id);
        const auto ours = Gradebook(*inputs.course, inputs.groups, work.all).score();
        const auto canvas = grades::overall(*inputs.course);
        EXPECT_TRUE(agrees(ours, canvas ? std::optional<double>(canvas->score) : std::nullopt))
            << "ours " << (ours ? std::to_string(*ours) : "none") << ", Canvas's "
            << (canvas ? std::to_string(canvas->score) : "none");
        scored += canvas ? 1 : 0;
    }
    EXPECT_EQ(scored, 4);
}

}  // namespace
}  // namespace tw::canvas
