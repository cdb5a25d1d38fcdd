#pragma once
// The calendar export written with libical: one VEVENT per piece of work, its start in the
// student's zone under that zone's plain IANA name, with the zone's VTIMEZONE. libical's header
// stays in ical.cpp.

#include <optional>
#include <string>
#include <vector>

#include "core/dates.hpp"

namespace tw::ical {

struct Event {
    std::string uid;  // stable, so a calendar that imports the file again updates the event
    std::string summary;
    std::string description;
    std::optional<std::string> url;
    dates::Instant start;
};

// A VCALENDAR holding the events. `zone` is an IANA name ("America/Chicago"); "UTC", or a name
// libical does not know, writes the times in UTC. `stamp` is every event's DTSTAMP.
[[nodiscard]] std::string calendar(const std::vector<Event>& events, const std::string& zone, dates::Instant stamp);

}  // namespace tw::ical
