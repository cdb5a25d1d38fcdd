// The per-list pipeline after normalisation: submission class, tag and state of every row,
// each course's recovered penalty rate, the overdue ranking and the impact stamp.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "canvas/assignment.hpp"
#include "canvas/grades.hpp"
#include "canvas/submissions.hpp"
#include "canvas/tags.hpp"
#include "canvas/urgency.hpp"

namespace {

using tw::canvas::Assignment;
using json = nlohmann::json;

// The two JSON inputs of the submission class, kept apart from the row; raw[i] is filled for
// rows[i], so both vectors must have the same length.
struct Raw {
    json types;
    json submission;
};

void BM_ClassifyRankStamp(benchmark::State& state) {
    constexpr std::size_t rows_count = 2000;
    constexpr std::int64_t courses = 8;
    // A fixed clock keeps states and ranking the same from run to run; the due dates below run
    // from September to November, so they fall on both sides of it.
    const auto now = *tw::dates::parse_date("2026-10-01T12:00:00Z");

    std::vector<Assignment> rows(rows_count);
    std::vector<Raw> raw(rows_count);
    for (std::size_t i = 0; i < rows_count; ++i) {
        auto& row = rows[i];
        row.id = static_cast<std::int64_t>(i);
        row.course_id = static_cast<std::int64_t>(i) % courses;
        // Group and weight both come from i % 5, so a group has one weight throughout: group 3
        // weighs 30, group 0 weighs nothing.
        row.assignment_group_id = static_cast<std::int64_t>(i % 5);
        row.weight = 10.0 * static_cast<double>(i % 5);
        row.points = 10.0 + static_cast<double>(i % 7);
        char due[32];
        std::snprintf(due, sizeof due, "2026-%02zu-%02zuT05:59:59Z", 9 + i % 3, 1 + i % 28);
        row.due_at = due;
        // The single digit after the "0" holds because i % 9 + 1 stays below 10; with i a multiple
        // of 3, the days are 1, 4 and 7.
        if (i % 3 == 0) row.lock_at = "2026-10-0" + std::to_string(1 + i % 9) + "T05:59:59Z";
        if (i % 4 == 0) row.score = static_cast<double>(i % 11);
        if (i % 13 == 0) row.missing = true;
        // 17 shares no factor with the 8 courses, so each course gets 14 or 15 late rows to
        // recover a rate from; 90000 seconds is 25 hours.
        if (i % 17 == 0) {
            row.points_deducted = 2.0;
            row.seconds_late = 90000;
        }
        raw[i].types = i % 10 == 0 ? json::array({"on_paper"}) : json::array({"online_upload"});
        raw[i].submission = i % 2 == 0 ? json{{"submitted_at", "2026-09-20T00:00:00Z"}} : json::object();
    }

    // The list is merged from per-course lists, which exist before the merge.
    std::vector<std::vector<Assignment>> by_course(courses);
    // These are copies taken before the timed loop, so what the loop writes to rows doesn't reach
    // them.
    for (const auto& row : rows) by_course[static_cast<std::size_t>(*row.course_id)].push_back(row);

    for (auto _ : state) {
        for (std::size_t i = 0; i < rows_count; ++i) {
            auto& row = rows[i];
            row.submission = tw::submissions::classify(raw[i].types, raw[i].submission);
            row.tag = tw::tags::classify(row);
            // The state needs to know whether the tag counts as done, so the tag must be set
            // first.
            row.state = tw::dates::assignment_state(tw::tags::is_done(row.tag), row.due_at, now);
        }
        tw::urgency::RateMap rates;
        for (std::int64_t c = 0; c < courses; ++c)
            rates[c] =
                tw::urgency::resolve_penalty(
                    std::nullopt, tw::urgency::penalty_rate(by_course[static_cast<std::size_t>(c)]), std::nullopt)
                    .rate;
        tw::urgency::rank_overdue(rows, rates, now);
        tw::grades::stamp_impact(rows);
        benchmark::DoNotOptimize(rows.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(rows_count));
}
BENCHMARK(BM_ClassifyRankStamp)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
