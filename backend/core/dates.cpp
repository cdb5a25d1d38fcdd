/*
 * Reads ISO-style date texts into UTC instants and writes instants back as labels, day keys,
 * countdowns and timestamps. Text goes through parse, which gives a microsecond instant or
 * nothing; the display functions then shift it with to_local, split it into day and time of day
 * with civil, and word it in labels. Storage timestamps take civil_utc instead, so the configured
 * zone never touches them. The zone comes from config::settings() on each use, so the settings
 * must be loaded before anything local is asked for. The one piece of changing state here is the
 * set of zone names that failed, kept under its mutex.
 */
#include "core/dates.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <exception>
#include <mutex>
#include <set>

#include <date/tz.h>

#include "core/config.hpp"
#include "core/log.hpp"

namespace tw::dates {

namespace {

using std::chrono::microseconds;

// Names already reported as unknown: each bad name is logged once per process.
std::mutex warned_mutex;
std::set<std::string, std::less<>> warned_names;

// An empty name counts as UTC, and so does "utc" in any mix of cases. The casts matter because
// std::tolower is undefined for a negative char.
bool is_utc_name(std::string_view name) {
    if (name.empty()) return true;
    if (name.size() != 3) return false;
    return std::tolower(static_cast<unsigned char>(name[0])) == 'u' &&
           std::tolower(static_cast<unsigned char>(name[1])) == 't' &&
           std::tolower(static_cast<unsigned char>(name[2])) == 'c';
}

// The zone named by TIMEZONE, read afresh on every call so that a changed setting applies at
// once; nullptr stands for UTC. The tz database itself keeps its zones loaded, so the lookup
// is a search in memory.
const date::time_zone* output_tz() {
    const std::string& name = config::settings().timezone;
    if (is_utc_name(name)) return nullptr;
    {
        // The lock covers the set alone and is released before the database lookup, so threads
        // with a good zone name do not wait for each other's search.
        std::lock_guard lock(warned_mutex);
        // A name that failed once fails again: the database does not change while we run.
        if (warned_names.contains(name)) return nullptr;
    }
    try {
        return date::locate_zone(name);
    } catch (const std::exception&) {
        bool first = false;
        {
            std::lock_guard lock(warned_mutex);
            // Two threads can both fail on the same new name; insert reports true to just one of
            // them, which keeps the warning single. Logging happens after the lock is released.
            first = warned_names.insert(name).second;
        }
        if (first)
            log::get("dates")->warn(
                "Unknown TIMEZONE '{}'; falling back to UTC. On Windows, install the 'tzdata' package.", name);
        return nullptr;
    }
}

// Reads exactly `width` decimal digits at `pos`.
bool digits(std::string_view s, std::size_t pos, std::size_t width, int& out) {
    if (pos + width > s.size()) return false;
    // The digit check comes first because from_chars alone would take a minus sign: "-5" would
    // pass as a two-character number.
    for (std::size_t i = pos; i < pos + width; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    auto [ptr, ec] = std::from_chars(s.data() + pos, s.data() + pos + width, out);
    return ec == std::errc{} && ptr == s.data() + pos + width;
}

// "Z", "+HH:MM" or "-HH:MM" filling the rest of the text.
bool parse_offset(std::string_view s, std::chrono::minutes& offset) {
    // Offsets are minutes east of UTC: "+05:30" gives 330 and "-05:00" gives -300. Forms without
    // the colon, such as "+0530", are refused by the length test.
    if (s == "Z") {
        offset = std::chrono::minutes{0};
        return true;
    }
    if (s.size() != 6 || (s[0] != '+' && s[0] != '-') || s[3] != ':') return false;
    int hh = 0, mm = 0;
    if (!digits(s, 1, 2, hh) || !digits(s, 4, 2, mm) || hh > 23 || mm > 59) return false;
    offset = std::chrono::hours{hh} + std::chrono::minutes{mm};
    if (s[0] == '-') offset = -offset;
    return true;
}

// Strict reader behind every text form: any leftover or out-of-range part makes the whole text
// invalid instead of being ignored. A text without an offset is taken as UTC.
std::optional<Instant> parse(std::string_view s) {
    // Date: YYYY-MM-DD.
    int y = 0, mo = 0, d = 0;
    if (s.size() < 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
    if (!digits(s, 0, 4, y) || !digits(s, 5, 2, mo) || !digits(s, 8, 2, d)) return std::nullopt;
    if (y < 1) return std::nullopt;
    const date::year_month_day ymd{date::year{y}, date::month{static_cast<unsigned>(mo)},
                                   date::day{static_cast<unsigned>(d)}};
    // The single fields may look fine while the date does not exist; this refuses month 13 and
    // February 30.
    if (!ymd.ok()) return std::nullopt;
    const Instant day{date::sys_days{ymd}};
    if (s.size() == 10) return day;

    // One joiner character of any kind, then HH[:MM[:SS[.fraction]]].
    std::size_t pos = 11;
    int hh = 0, mi = 0, ss = 0;
    long long frac_us = 0;
    if (!digits(s, pos, 2, hh) || hh > 23) return std::nullopt;
    pos += 2;
    if (pos < s.size() && s[pos] == ':') {
        if (!digits(s, pos + 1, 2, mi) || mi > 59) return std::nullopt;
        // Each step of 3 passes the colon and the two digits just read, leaving pos on the next
        // separator, the offset or the end.
        pos += 3;
        if (pos < s.size() && s[pos] == ':') {
            if (!digits(s, pos + 1, 2, ss) || ss > 59) return std::nullopt;
            pos += 3;
            if (pos < s.size() && s[pos] == '.') {
                ++pos;
                // The digits are scaled to exactly six places, with zeros filling the missing
                // ones: ".5" becomes 500000 and ".1234567" becomes 123456. A dot with no digit
                // after it is refused.
                const std::size_t start = pos;
                while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
                if (pos == start) return std::nullopt;
                // Finer digits than microseconds are dropped.
                for (std::size_t i = 0; i < 6; ++i) frac_us = frac_us * 10 + (start + i < pos ? s[start + i] - '0' : 0);
            }
        }
    }

    std::chrono::minutes offset{0};
    if (pos < s.size() && !parse_offset(s.substr(pos), offset)) return std::nullopt;

    // The offset is subtracted because the text gives local time: 01:00+02:00 on March 4 is 23:00
    // UTC on March 3.
    return day + std::chrono::hours{hh} + std::chrono::minutes{mi} + std::chrono::seconds{ss} + microseconds{frac_us} -
           offset;
}

struct Civil {
    date::year_month_day ymd;
    date::hh_mm_ss<microseconds> time;
};

// Flooring, not truncating, keeps times before 1970 on the right day: one microsecond before the
// epoch is 23:59:59.999999 on December 31, 1969, and the time of day is never negative.
Civil civil(date::local_time<microseconds> local) {
    const auto day = date::floor<date::days>(local);
    return {date::year_month_day{day}, date::hh_mm_ss<microseconds>{local - day}};
}

Civil civil_utc(Instant instant) {
    const auto day = date::floor<date::days>(instant);
    return {date::year_month_day{day}, date::hh_mm_ss<microseconds>{instant - day}};
}

// The width is a minimum: 7 at width 2 gives "07", while a longer number is written whole.
void append_padded(std::string& out, long value, int width) {
    std::array<char, 24> buf{};
    auto [ptr, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value);
    (void)ec;
    for (auto n = static_cast<int>(ptr - buf.data()); n < width; ++n) out.push_back('0');
    out.append(buf.data(), ptr);
}

// Zero padding gives four-digit years a fixed layout, so comparing two keys as text orders them by
// date.
std::string date_key(const date::year_month_day& ymd) {
    std::string out;
    out.reserve(10);
    append_padded(out, static_cast<int>(ymd.year()), 4);
    out.push_back('-');
    append_padded(out, static_cast<unsigned>(ymd.month()), 2);
    out.push_back('-');
    append_padded(out, static_cast<unsigned>(ymd.day()), 2);
    return out;
}

constexpr std::array<std::string_view, 12> MONTHS = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

std::optional<Instant> parse_date(OptText text) {
    if (!text || text->empty()) return std::nullopt;
    return parse(*text);
}

// The length test is what turns away texts with a time. For "2026-03-04" the midnight count from
// parse is reread as a wall-clock reading in the zone, so New York gives 05:00 UTC. When midnight
// occurs twice, the earlier one is taken; if the zone cannot be used, midnight UTC stands.
std::optional<Instant> local_day_start(OptText text) {
    if (!text || text->size() != 10) return std::nullopt;
    const auto midnight_utc = parse(*text);
    if (!midnight_utc) return std::nullopt;
    if (const auto* tz = output_tz()) {
        try {
            // A day that starts inside a clock change starts when the change ends.
            return tz->to_sys(date::local_time<microseconds>{midnight_utc->time_since_epoch()}, date::choose::earliest);
        } catch (const std::exception&) {
        }
    }
    return midnight_utc;
}

date::local_time<microseconds> to_local(Instant instant) {
    if (const auto* tz = output_tz()) {
        // The zone's file is read on first use; an unreadable one behaves like UTC.
        try {
            return tz->to_local(instant);
        } catch (const std::exception&) {
        }
    }
    return date::local_time<microseconds>{instant.time_since_epoch()};
}

// Absent, empty and unreadable texts all give the same "No due date"; time_display answers them
// with an empty string and local_date_key with no value.
std::string short_display(OptText text) {
    const auto instant = parse_date(text);
    return instant ? labels(*instant).day : std::string(NO_DUE_DATE);
}

std::string time_display(OptText text) {
    const auto instant = parse_date(text);
    return instant ? labels(*instant).time : std::string{};
}

std::optional<std::string> local_date_key(OptText text) {
    const auto instant = parse_date(text);
    if (!instant) return std::nullopt;
    return labels(*instant).date_key;
}

Labels labels(Instant instant) {
    const auto c = civil(to_local(instant));
    Labels out;
    out.day = MONTHS[static_cast<unsigned>(c.ymd.month()) - 1];
    out.day.push_back(' ');
    append_padded(out.day, static_cast<unsigned>(c.ymd.day()), 1);
    const long hour = c.time.hours().count();
    // Twelve-hour clock: hour 0 is written 12 AM, 12 is 12 PM and 13 is 1 PM.
    append_padded(out.time, hour % 12 == 0 ? 12 : hour % 12, 1);
    out.time.push_back(':');
    append_padded(out.time, c.time.minutes().count(), 2);
    out.time.append(hour < 12 ? " AM" : " PM");
    out.date_key = date_key(c.ymd);
    return out;
}

std::string today_key(std::optional<Instant> at) {
    return date_key(civil(to_local(at.value_or(now()))).ymd);
}

// The fraction is left out when zero and otherwise has six digits, so 5000 microseconds give
// ".005000". parse_date reads the result back to the same instant.
std::string now_iso(std::optional<Instant> at) {
    const auto c = civil_utc(at.value_or(now()));
    std::string out = date_key(c.ymd);
    out.push_back('T');
    append_padded(out, c.time.hours().count(), 2);
    out.push_back(':');
    append_padded(out, c.time.minutes().count(), 2);
    out.push_back(':');
    append_padded(out, c.time.seconds().count(), 2);
    if (const auto us = c.time.subseconds().count(); us != 0) {
        out.push_back('.');
        append_padded(out, static_cast<long>(us), 6);
    }
    out.append("+00:00");
    return out;
}

std::optional<std::int64_t> seconds_until(OptText text, std::optional<Instant> at) {
    const auto instant = parse_date(text);
    if (!instant) return std::nullopt;
    return seconds_until(*instant, at);
}

std::optional<std::int64_t> seconds_until(Instant due, std::optional<Instant> at) {
    // duration_cast truncates towards zero, as a countdown should.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(due - at.value_or(now()));
    // Less than one whole second left truncates to 0 and counts as already reached, so a returned
    // value is at least 1.
    if (secs.count() <= 0) return std::nullopt;
    return secs.count();
}

// 30 seconds gives "in 1 min", 172799 gives "in 47 h" and 172800 gives "in 2 days". Days begin at
// two, so the plural is right every time.
std::string countdown(std::int64_t seconds) {
    constexpr std::int64_t HOUR = 3600;
    constexpr std::int64_t DAY = 24 * HOUR;
    if (seconds < HOUR) return "in " + std::to_string(std::max<std::int64_t>(1, seconds / 60)) + " min";
    if (seconds < 2 * DAY) return "in " + std::to_string(seconds / HOUR) + " h";
    return "in " + std::to_string(seconds / DAY) + " days";
}

std::string assignment_state(bool done, OptText due, std::optional<Instant> at) {
    return assignment_state(done, parse_date(due), at);
}

// The order decides: a finished assignment is "done" even when late or undated. One due exactly
// now is still "upcoming".
std::string assignment_state(bool done, std::optional<Instant> due, std::optional<Instant> at) {
    if (done) return std::string(STATE_DONE);
    if (!due) return std::string(STATE_UNDATED);
    if (*due < at.value_or(now())) return std::string(STATE_OVERDUE);
    return std::string(STATE_UPCOMING);
}

std::string zone_name() {
    const auto* tz = output_tz();
    return tz != nullptr ? std::string(tz->name()) : "UTC";
}

Instant now() {
    // The system clock may tick finer than a microsecond, and the finer part must be dropped
    // explicitly to fit an Instant.
    return std::chrono::floor<microseconds>(std::chrono::system_clock::now());
}

}  // namespace tw::dates
