/*
 * Turns assignment rows into calendar text: open rows with a readable due date become events,
 * which `ical::calendar` renders with the configured zone and the caller's stamp.
 */
#include "canvas/calendar.hpp"

#include "core/ical.hpp"

namespace tw::canvas {

// Ids 12 and -12 give `assignment-12@tallyworth` and `manual-12@tallyworth`, so the two kinds
// can't collide.
std::string calendar_uid(std::int64_t assignment_id) {
    // A manual assignment's id is negative: it gets a name of its own rather than a minus sign.
    return assignment_id < 0 ? "manual-" + std::to_string(-assignment_id) + "@tallyworth"
                             : "assignment-" + std::to_string(assignment_id) + "@tallyworth";
}

std::string work_calendar(const std::vector<Assignment>& rows, dates::Instant stamp) {
    std::vector<ical::Event> events;
    for (const auto& row : rows) {
        if (row.state != dates::STATE_OVERDUE && row.state != dates::STATE_UPCOMING) continue;
        // A due date that doesn't parse drops only its own row, and `*due` below is then set.
        const auto due = dates::parse_date(row.due_at);
        if (!due) continue;
        ical::Event e;
        e.uid = calendar_uid(row.id);
        e.summary = row.course ? row.title + " (" + *row.course + ")" : row.title;
        e.description = row.course.value_or("");
        // The separator needs text before it: "Biology · your own due date", but just "your own
        // due date" without a course.
        if (row.due_override) e.description += (e.description.empty() ? "" : " · ") + std::string("your own due date");
        if (row.html_url && !row.html_url->empty()) {
            e.description += (e.description.empty() ? "" : "\n") + std::string("Open in Canvas: ") + *row.html_url;
            e.url = row.html_url;
        }
        e.start = *due;
        events.push_back(std::move(e));
    }
    return ical::calendar(events, dates::zone_name(), stamp);
}

}  // namespace tw::canvas
