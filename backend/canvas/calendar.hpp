#pragma once
// The open work as a calendar file: one event per open dated row, overdue or upcoming, at its due
// instant in the student's zone.

#include <string>
#include <string_view>
#include <vector>

#include "canvas/assignment.hpp"
#include "core/dates.hpp"

namespace tw::canvas {

// The name the download is saved under.
inline constexpr std::string_view CALENDAR_FILE_NAME = "tallyworth-work.ics";

// The event's UID of an assignment: the same on every export, so a calendar updates the event.
[[nodiscard]] std::string calendar_uid(std::int64_t assignment_id);
[[nodiscard]] std::string work_calendar(const std::vector<Assignment>& rows, dates::Instant stamp);

}  // namespace tw::canvas
