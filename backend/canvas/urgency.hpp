#pragma once
// A class's late-penalty rate from its three sources, and the ranking of overdue work as a
// cascade of keys, so that the page sorts by one integer and never compares dates itself.

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "canvas/assignment.hpp"
#include "core/dates.hpp"

namespace tw::urgency {

inline constexpr std::string_view TIER_USER = "user";
inline constexpr std::string_view TIER_CALCULATED = "calculated";
inline constexpr std::string_view TIER_SYLLABUS = "syllabus";

// A rate is the fraction of the points lost per day (or part of a day) late: 0.10 is 10% a day.
struct Penalty {
    double rate = 0.0;
    std::optional<std::string_view> tier;  // absent when no source gave a rate
};

// Course id -> resolved penalty rate.
using RateMap = std::map<std::int64_t, double>;

[[nodiscard]] Penalty resolve_penalty(std::optional<double> user, std::optional<double> calculated,
                                      std::optional<double> ai);
// The rate Canvas already applied to one course's rows; 0.0 when none can be recovered.
[[nodiscard]] double penalty_rate(const std::vector<canvas::Assignment>& rows);
// How soon the submission window closes: 0 within a day, 1 within a week, 2 later,
// 3 unknown or already closed.
[[nodiscard]] int closes_in(dates::OptText lock_at, dates::Instant now);
// Sets `urgency_rank` on every row: 0, 1, 2 ... on the overdue rows, absent elsewhere.
void rank_overdue(std::vector<canvas::Assignment>& rows, const RateMap& rates,
                  std::optional<dates::Instant> now = std::nullopt);

}  // namespace tw::urgency
