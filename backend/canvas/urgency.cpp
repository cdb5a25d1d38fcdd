#include "canvas/urgency.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <tuple>

namespace tw::urgency {

using canvas::Assignment;

Penalty resolve_penalty(std::optional<double> user, std::optional<double> calculated, std::optional<double> ai) {
    // The student's zero is a real policy; a calculated zero only means nothing was observed yet.
    if (user) return {*user, TIER_USER};
    if (calculated && *calculated != 0.0) return {*calculated, TIER_CALCULATED};
    if (ai) return {*ai, TIER_SYLLABUS};
    return {0.0, std::nullopt};
}

double penalty_rate(const std::vector<Assignment>& rows) {
    // Canvas deducts points x rate x (days late, rounded up).
    for (const auto& row : rows) {
        if (!row.points_deducted || *row.points_deducted == 0.0) continue;
        if (!row.points || *row.points == 0.0) continue;
        // A negative lateness would give no day count or a negative one: no evidence of a rate.
        if (!row.seconds_late || *row.seconds_late <= 0) continue;
        const double days = std::ceil(static_cast<double>(*row.seconds_late) / 86400.0);
        return *row.points_deducted / (*row.points * days);
    }
    return 0.0;
}

int closes_in(dates::OptText lock_at, dates::Instant now) {
    using namespace std::chrono_literals;
    const auto lock = dates::parse_date(lock_at);
    if (!lock) return 3;
    const auto ahead = *lock - now;
    if (ahead < 0us) return 3;
    if (ahead <= 24h) return 0;
    if (ahead <= 168h) return 1;
    return 2;
}

void rank_overdue(std::vector<Assignment>& rows, const RateMap& rates, std::optional<dates::Instant> now) {
    const dates::Instant at = now.value_or(dates::now());

    struct Keyed {
        int bucket;
        double heaviest;  // minus the weight
        int unpunished;   // 0 when the course has a penalty rate
        std::string_view due;
        std::size_t row;
    };
    std::vector<Keyed> overdue;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        auto& row = rows[i];
        row.ranked = true;
        row.urgency_rank.reset();
        if (row.state != dates::STATE_OVERDUE) continue;
        double rate = 0.0;
        if (row.course_id)
            if (auto it = rates.find(*row.course_id); it != rates.end()) rate = it->second;
        overdue.push_back({closes_in(row.lock_at, at), -row.weight, rate > 0.0 ? 0 : 1,
                           row.due_at ? std::string_view(*row.due_at) : std::string_view(), i});
    }
    std::stable_sort(overdue.begin(), overdue.end(), [](const Keyed& a, const Keyed& b) {
        return std::tie(a.bucket, a.heaviest, a.unpunished, a.due) <
               std::tie(b.bucket, b.heaviest, b.unpunished, b.due);
    });
    for (std::size_t rank = 0; rank < overdue.size(); ++rank)
        rows[overdue[rank].row].urgency_rank = static_cast<std::int64_t>(rank);
}

}  // namespace tw::urgency
