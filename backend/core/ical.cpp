#include "core/ical.hpp"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <memory>

#include <libical/ical.h>

namespace tw::ical {

namespace {

icaltimezone* zone_named(const std::string& name) {
    if (name.empty() || name == "UTC" || name == "Etc/UTC") return nullptr;
    return icaltimezone_get_builtin_timezone(name.c_str());
}

std::time_t seconds_of(dates::Instant instant) {
    return static_cast<std::time_t>(
        std::chrono::duration_cast<std::chrono::seconds>(instant.time_since_epoch()).count());
}

struct ComponentFree {
    void operator()(icalcomponent* c) const { icalcomponent_free(c); }
};
using Component = std::unique_ptr<icalcomponent, ComponentFree>;

}  // namespace

std::string calendar(const std::vector<Event>& events, const std::string& zone, dates::Instant stamp) {
    icaltimezone* utc = icaltimezone_get_utc_timezone();
    icaltimezone* tz = zone_named(zone);
    icalcomponent* tz_component = tz ? icaltimezone_get_component(tz) : nullptr;
    if (!tz_component) tz = nullptr;
    // libical names its zones "/<its prefix>/America/Chicago"; calendars match a zone by its
    // plain IANA name, so the copy written here and every TZID parameter use that.
    Component vtimezone(tz ? icalcomponent_new_clone(tz_component) : nullptr);
    if (vtimezone) {
        if (icalproperty* id = icalcomponent_get_first_property(vtimezone.get(), ICAL_TZID_PROPERTY))
            icalproperty_set_tzid(id, zone.c_str());
        // The zone's rules from shortly before the first event on, not its whole history.
        dates::Instant first = stamp;
        for (const auto& e : events) first = std::min(first, e.start);
        const icaltimetype from = icaltime_from_timet_with_zone(seconds_of(first) - 366 * 86400, 0, utc);
        icaltimezone_truncate_vtimezone(vtimezone.get(), from, icaltime_null_time(), 0);
    }

    Component cal(icalcomponent_new_vcalendar());
    icalcomponent_add_property(cal.get(), icalproperty_new_version("2.0"));
    icalcomponent_add_property(cal.get(), icalproperty_new_prodid("-//Tallyworth//Work list//EN"));
    icalcomponent_add_property(cal.get(), icalproperty_new_calscale("GREGORIAN"));
    icalcomponent_add_property(cal.get(), icalproperty_new_method(ICAL_METHOD_PUBLISH));
    if (vtimezone) icalcomponent_add_component(cal.get(), vtimezone.release());

    const icaltimetype dtstamp = icaltime_from_timet_with_zone(seconds_of(stamp), 0, utc);
    for (const auto& e : events) {
        icalcomponent* ev = icalcomponent_new_vevent();
        icalcomponent_add_property(ev, icalproperty_new_uid(e.uid.c_str()));
        icalcomponent_add_property(ev, icalproperty_new_dtstamp(dtstamp));
        icaltimetype when = icaltime_from_timet_with_zone(seconds_of(e.start), 0, tz ? tz : utc);
        // The zone's wall time, named by the TZID parameter rather than by the value itself.
        if (tz) when.zone = nullptr;
        icalproperty* start = icalproperty_new_dtstart(when);
        if (tz) icalproperty_add_parameter(start, icalparameter_new_tzid(zone.c_str()));
        icalcomponent_add_property(ev, start);
        icalcomponent_add_property(ev, icalproperty_new_summary(e.summary.c_str()));
        if (!e.description.empty()) icalcomponent_add_property(ev, icalproperty_new_description(e.description.c_str()));
        if (e.url && !e.url->empty()) icalcomponent_add_property(ev, icalproperty_new_url(e.url->c_str()));
        icalcomponent_add_component(cal.get(), ev);
    }
    char* text = icalcomponent_as_ical_string_r(cal.get());
    std::string out = text ? text : "";
    std::free(text);
    return out;
}

}  // namespace tw::ical
