#pragma once
// The single authority on time: parsing of date-time texts, the student's zone, display labels,
// civil-date keys, countdowns and storage timestamps. Every operation that reads the clock takes
// an optional "now" that replaces it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <date/date.h>

namespace tw::dates {

// A point in time (UTC-based system clock, microsecond precision).
using Instant = std::chrono::sys_time<std::chrono::microseconds>;
using OptText = std::optional<std::string_view>;

inline constexpr std::string_view NO_DUE_DATE = "No due date";

inline constexpr std::string_view STATE_DONE = "done";
inline constexpr std::string_view STATE_OVERDUE = "overdue";
inline constexpr std::string_view STATE_UPCOMING = "upcoming";
inline constexpr std::string_view STATE_UNDATED = "undated";

[[nodiscard]] std::optional<Instant> parse_date(OptText text);
// A bare calendar date ("2026-03-04") as the first instant of that day in the student's zone, so
// that it shows as that day there (parse_date reads it as midnight UTC, the day before west of
// UTC). None for any other text, a date with a time included.
[[nodiscard]] std::optional<Instant> local_day_start(OptText text);
// The same instant as a wall-clock reading in the student's zone (TIMEZONE).
[[nodiscard]] date::local_time<std::chrono::microseconds> to_local(Instant instant);
[[nodiscard]] std::string short_display(OptText text);
[[nodiscard]] std::string time_display(OptText text);
[[nodiscard]] std::optional<std::string> local_date_key(OptText text);
// The three labels of one instant in the student's zone, read once: "Dec 18", "11:59 PM" and
// "2026-12-18". The text forms above are these for a parsed date.
struct Labels {
    std::string day;
    std::string time;
    std::string date_key;
};
[[nodiscard]] Labels labels(Instant instant);
[[nodiscard]] std::string today_key(std::optional<Instant> now = std::nullopt);
[[nodiscard]] std::string now_iso(std::optional<Instant> now = std::nullopt);
[[nodiscard]] std::optional<std::int64_t> seconds_until(OptText text, std::optional<Instant> now = std::nullopt);
[[nodiscard]] std::optional<std::int64_t> seconds_until(Instant due, std::optional<Instant> now = std::nullopt);
// A countdown in words for a positive number of seconds: "in 25 min" under an hour, "in 7 h"
// under two days, else "in 2 days" (each rounded down, never below one unit).
[[nodiscard]] std::string countdown(std::int64_t seconds);
// "done", "overdue", "upcoming" or "undated".
[[nodiscard]] std::string assignment_state(bool done, OptText due, std::optional<Instant> now = std::nullopt);
[[nodiscard]] std::string assignment_state(bool done, std::optional<Instant> due,
                                           std::optional<Instant> now = std::nullopt);

// The IANA name of the zone the labels are written in: TIMEZONE, or "UTC" when that is empty,
// UTC or unknown. The page turns the student's typed wall times into instants with it.
[[nodiscard]] std::string zone_name();

[[nodiscard]] Instant now();

}  // namespace tw::dates
