/*
 * Checks the date helpers: reading ISO text into an Instant, and turning such text into labels,
 * day keys, countdown words and assignment states. The fixture sets TIMEZONE to UTC, and a test
 * that needs another zone calls zone() before it asks for a label. Several tests walk a table of
 * named cases, where nullopt stands for absent input or for a refused result. The present is
 * handed in as an argument, so expected values stay fixed; the one exception is the now_iso() call
 * without an argument, whose shape alone is checked.
 */
#include "core/dates.hpp"

#include <latch>
#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "support/testkit.hpp"

namespace tw::dates {
namespace {

using namespace std::chrono_literals;

// Gives a test a fixed instant from text. If the text does not parse, the failure is recorded with
// it and a default Instant stands in, so the test goes on instead of reading an empty optional.
Instant at(std::string_view text) {
    auto parsed = parse_date(text);
    EXPECT_TRUE(parsed) << text;
    return parsed.value_or(Instant{});
}

// Builds expected values from calendar fields, without parse_date, so the parser is not checked
// against itself. The last field counts microseconds: 250000 there means a quarter of a second.
Instant utc(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0, long us = 0) {
    return Instant{date::sys_days{date::year{y} / m / d}} + std::chrono::hours{hh} + std::chrono::minutes{mm} +
           std::chrono::seconds{ss} + std::chrono::microseconds{us};
}

// Every test starts in UTC, whatever a test before it configured.
class DatesIn : public test::SandboxedTest {
protected:
    void configure(test::ScopedEnv& env) override { env.set("TIMEZONE", "UTC"); }
    // The variable is set first and reload() comes after, so that the reload finds the new name. A
    // test may call this repeatedly; the latest zone holds.
    void zone(const std::string& name) {
        env().set("TIMEZONE", name);
        reload();
    }
};

// A bare date typed as a day (an announcement's "2026-03-04") is that day where the student is:
// midnight UTC would show as the day before west of UTC.
TEST_F(DatesIn, ABareDateStartsThatDayInTheStudentsZone) {
    struct Case {
        const char* name;
        const char* zone;
        std::optional<std::string_view> text;
        std::optional<Instant> want;
    };
    // Each expected value is the local start of day written in UTC. Chicago is six hours behind on
    // 4 March and five in July, so its days start at 06:00 and 05:00 UTC. Tokyo is nine ahead, so
    // its 4 March starts at 15:00 UTC on the 3rd. Havana's skipped midnight and the 1:00 that
    // replaces it are one instant, 05:00 UTC.
    const std::vector<Case> cases = {
        {"west of UTC", "America/Chicago", "2026-03-04", utc(2026, 3, 4, 6)},
        {"east of UTC", "Asia/Tokyo", "2026-03-04", utc(2026, 3, 3, 15)},
        {"in UTC", "UTC", "2026-03-04", utc(2026, 3, 4)},
        {"summer time", "America/Chicago", "2026-07-04", utc(2026, 7, 4, 5)},
        // Midnight never happens on the day Havana springs forward: the day starts at 1:00.
        {"a day whose midnight is skipped", "America/Havana", "2026-03-08", utc(2026, 3, 8, 5)},
        {"a date with a time is no bare date", "America/Chicago", "2026-03-04T10:00:00Z", std::nullopt},
        {"not a date", "America/Chicago", "Tuesday", std::nullopt},
        {"an impossible date", "America/Chicago", "2026-02-30", std::nullopt},
        {"absent", "America/Chicago", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zone(c.zone);
        EXPECT_EQ(local_day_start(c.text), c.want);
    }
    zone("America/Chicago");
    // A round trip: the Chicago day start is 06:00 UTC, now_iso writes it out with its offset, and
    // the label converts it back to 4 March.
    EXPECT_EQ(short_display(now_iso(*local_day_start("2026-03-04"))), "Mar 4");
    // Read directly, the bare date is midnight UTC, which is 18:00 on 3 March in Chicago.
    EXPECT_EQ(short_display("2026-03-04"), "Mar 3");  // the fault it mends
}

TEST_F(DatesIn, ParseDateAcceptsTheIsoFormsAndNothingElse) {
    struct Case {
        const char* name;
        std::optional<std::string_view> text;
        std::optional<Instant> want;
    };
    // Subtracting the offset from the written time gives UTC: 23:59 at -05:00 is 04:59 the next
    // day, and 01:30 at +02:30 is 23:00 the day before. Digits past the sixth of a fraction are
    // dropped, not rounded, so .1234567 gives 123456 microseconds and not 123457. An offset is
    // taken only after a time, and a numeric one needs its colon.
    const std::vector<Case> cases = {
        {"Canvas form", "2026-09-13T03:59:59Z", utc(2026, 9, 13, 3, 59, 59)},
        {"bare date is midnight", "2026-09-13", utc(2026, 9, 13)},
        {"hour only", "2026-09-13T03", utc(2026, 9, 13, 3)},
        {"minutes", "2026-09-13T03:59", utc(2026, 9, 13, 3, 59)},
        {"space joiner", "2026-09-13 03:59:00", utc(2026, 9, 13, 3, 59)},
        {"any single joiner", "2026-09-13x03:59:00", utc(2026, 9, 13, 3, 59)},
        {"no offset is utc", "2026-09-13T03:59:59", utc(2026, 9, 13, 3, 59, 59)},
        {"fraction", "2026-09-13T03:59:59.25Z", utc(2026, 9, 13, 3, 59, 59, 250000)},
        {"fraction beyond micros is cut", "2026-09-13T03:59:59.1234567Z", utc(2026, 9, 13, 3, 59, 59, 123456)},
        {"negative offset", "2026-09-12T23:59:00-05:00", utc(2026, 9, 13, 4, 59)},
        {"positive offset", "2026-09-13T01:30+02:30", utc(2026, 9, 12, 23)},
        {"offset on hour only", "2026-09-13T03Z", utc(2026, 9, 13, 3)},
        {"leap day", "2028-02-29", utc(2028, 2, 29)},
        {"absent", std::nullopt, std::nullopt},
        {"empty", "", std::nullopt},
        {"words", "next Friday", std::nullopt},
        {"month 13", "2026-13-01", std::nullopt},
        {"month 0", "2026-00-01", std::nullopt},
        {"day past month end", "2026-02-29", std::nullopt},
        {"day 31 of a 30-day month", "2026-09-31", std::nullopt},
        {"hour 24", "2026-09-13T24:00:00Z", std::nullopt},
        {"minute 60", "2026-09-13T03:60Z", std::nullopt},
        {"second 60", "2026-09-13T03:59:60Z", std::nullopt},
        {"year 0", "0000-01-01", std::nullopt},
        {"short year", "26-09-13", std::nullopt},
        {"slashes", "2026/09/13", std::nullopt},
        {"offset on a bare date", "2026-09-13Z", std::nullopt},
        {"dangling joiner", "2026-09-13T", std::nullopt},
        {"one-digit hour", "2026-09-13T3:59Z", std::nullopt},
        {"empty fraction", "2026-09-13T03:59:59.Z", std::nullopt},
        {"compact offset", "2026-09-13T03:59:59+0500", std::nullopt},
        {"offset hour 24", "2026-09-13T03:59:59+24:00", std::nullopt},
        {"trailing text", "2026-09-13T03:59:59Z tomorrow", std::nullopt},
        {"signs in fields", "2026-+9-13", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_date(c.text), c.want);
    }
}

TEST_F(DatesIn, ChicagoLabelsKeysAndState) {
    zone("America/Chicago");
    // Chicago is five hours behind in September, so this is 22:59 on the evening of the 12th: both
    // label and key fall on the day before the UTC date.
    const std::string_view due = "2026-09-13T03:59:00Z";
    EXPECT_EQ(short_display(due), "Sep 12");
    EXPECT_EQ(time_display(due), "10:59 PM");
    EXPECT_EQ(local_date_key(due), "2026-09-12");
    // One minute after the due time. The comparison is between instants, so the zone plays no part
    // in it.
    EXPECT_EQ(assignment_state(false, due, at("2026-09-13T04:00:00Z")), "overdue");
    // 04:00 UTC is 23:00 on the 12th in Chicago and 05:00 UTC is midnight, so the key changes at
    // local midnight and not at the UTC one.
    EXPECT_EQ(today_key(at("2026-09-13T04:00:00Z")), "2026-09-12");
    EXPECT_EQ(today_key(at("2026-09-13T05:00:00Z")), "2026-09-13");

    // A bare date is midnight UTC, which is still the evening before in Chicago.
    EXPECT_EQ(short_display("2026-09-13"), "Sep 12");
    EXPECT_EQ(local_date_key("2026-09-13"), "2026-09-12");

    // Standard time in winter: six hours behind.
    EXPECT_EQ(time_display("2026-01-05T06:00:00Z"), "12:00 AM");
}

TEST_F(DatesIn, TwoSpellingsOfOneInstantGiveTheSameLabels) {
    zone("America/Chicago");
    const std::string_view a = "2026-09-12T23:59:00-05:00";
    const std::string_view b = "2026-09-13T04:59:00Z";
    EXPECT_EQ(parse_date(a), parse_date(b));
    EXPECT_EQ(short_display(a), short_display(b));
    EXPECT_EQ(time_display(a), time_display(b));
    EXPECT_EQ(local_date_key(a), local_date_key(b));
    // Comparing the two spellings with each other would also pass if both were wrong in the same
    // way; this pins the actual label.
    EXPECT_EQ(time_display(a), "11:59 PM");
}

TEST_F(DatesIn, UtcInAnyCaseNeedsNoLookup) {
    for (const char* name : {"utc", "UTC", "uTc", ""}) {
        SCOPED_TRACE(name);
        // Opened before the zone changes, so that a warning from the reload or from either label
        // would be caught. Each name gets its own capture.
        log::Capture capture;
        zone(name);
        EXPECT_EQ(short_display("2026-09-13T03:59:00Z"), "Sep 13");
        EXPECT_EQ(time_display("2026-09-13T03:59:00Z"), "3:59 AM");
        EXPECT_TRUE(capture.lines().empty());
    }
}

TEST_F(DatesIn, UnknownZoneFallsBackToUtcAndWarnsOncePerName) {
    log::Capture capture;
    zone("Mars/Olympus");
    // The first lookups of the name race each other, released together: still one warning.
    constexpr int THREADS = 8;
    // The count has to equal the number of threads: the last arrival releases them all, and with
    // fewer arrivals they would wait forever.
    std::latch start(THREADS);
    // Sized before the threads start, because each one writes through a reference to its own
    // element. No two share an element, so no lock is needed, but the vector must not grow while
    // they run.
    std::vector<std::string> shown(THREADS);
    std::vector<std::thread> threads;
    for (auto& s : shown) {
        threads.emplace_back([&start, &s] {
            start.arrive_and_wait();
            s = short_display("2026-09-13T03:59:00Z");
        });
    }
    // The results may be read only after every writer has finished.
    for (auto& t : threads) t.join();
    EXPECT_EQ(shown, std::vector<std::string>(THREADS, "Sep 13"));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(local_date_key("2026-09-13T03:59:00Z"), "2026-09-13");
    // Compares the whole list, so a second warning from the race or from the five later lookups
    // would fail the test.
    EXPECT_EQ(capture.lines(), std::vector<std::string>{
                                   "warning dates: Unknown TIMEZONE 'Mars/Olympus'; falling back to UTC. On Windows, "
                                   "install the 'tzdata' package."});

    // A malformed name is another name: warned too, once.
    zone("../../etc/passwd");
    (void)time_display("2026-09-13T03:59:00Z");
    (void)time_display("2026-09-13T03:59:00Z");
    // The capture is still the first one: one line for the earlier name and one for this name,
    // although it was used twice.
    EXPECT_EQ(capture.lines().size(), 2u);
}

TEST_F(DatesIn, ChangedZoneTakesEffectAtOnce) {
    zone("America/Chicago");
    EXPECT_EQ(time_display("2026-09-13T03:59:00Z"), "10:59 PM");
    EXPECT_EQ(zone_name(), "America/Chicago");
    zone("Asia/Tokyo");
    // Tokyo is nine hours ahead, so 03:59 UTC becomes 12:59 in the afternoon. A zone kept from the
    // earlier calls would still give 10:59 PM.
    EXPECT_EQ(time_display("2026-09-13T03:59:00Z"), "12:59 PM");
    EXPECT_EQ(zone_name(), "Asia/Tokyo");
    // The name the page is told is the zone actually used.
    for (const char* name : {"", "utc", "Mars/Olympus"}) {
        zone(name);
        EXPECT_EQ(zone_name(), "UTC") << name;
    }
}

TEST_F(DatesIn, LabelsTwelveHourClockAndShortMonth) {
    struct Case {
        const char* name;
        std::optional<std::string_view> text;
        std::string short_label;
        std::string time_label;
    };
    // The zone is UTC here, so the hours in the text are the hours shown. Hours 0 and 12 both
    // print as 12: 00:30 is 12:30 AM and 12:00 is 12:00 PM, while 13:07 becomes 1:07 PM. Neither
    // day nor hour gets a leading zero.
    const std::vector<Case> cases = {
        {"morning", "2026-09-02T09:05:00Z", "Sep 2", "9:05 AM"},
        {"noon", "2026-01-12T12:00:00Z", "Jan 12", "12:00 PM"},
        {"after midnight", "2026-12-31T00:30:00Z", "Dec 31", "12:30 AM"},
        {"afternoon", "2026-05-01T13:07:00Z", "May 1", "1:07 PM"},
        {"unparseable", "next Friday", "No due date", ""},
        {"absent", std::nullopt, "No due date", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(short_display(c.text), c.short_label);
        EXPECT_EQ(time_display(c.text), c.time_label);
    }
    // The key has no placeholder text as the short label does: a date that cannot be read gives
    // nullopt.
    EXPECT_EQ(local_date_key("next Friday"), std::nullopt);
}

TEST_F(DatesIn, CountdownTruncatesAndNeverShowsZeroOrLess) {
    const Instant now = at("2026-09-13T04:00:00Z");
    struct Case {
        const char* name;
        std::optional<std::string_view> due;
        std::optional<std::int64_t> want;
    };
    // The difference is cut to whole seconds, and anything below one gives nullopt. Half a second
    // ahead becomes 0 and so has no countdown, while 1.5 seconds becomes 1.
    const std::vector<Case> cases = {
        {"half a second ahead", "2026-09-13T04:00:00.5Z", std::nullopt},
        {"exactly now", "2026-09-13T04:00:00Z", std::nullopt},
        {"past", "2026-09-13T03:00:00Z", std::nullopt},
        {"one and a half seconds", "2026-09-13T04:00:01.5Z", 1},
        {"a day", "2026-09-14T04:00:00Z", 86400},
        {"unparseable", "soon", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(seconds_until(c.due, now), c.want);
    }
}

TEST_F(DatesIn, CountdownWordsRoundDownInTheirUnit) {
    struct Case {
        std::int64_t seconds;
        const char* want;
    };
    // The cases sit on both sides of each change of unit. Below an hour the words use minutes,
    // with 1 as the least; below 48 hours they use hours; from there on, days. So 47 * 3600 + 3599
    // seconds is still 47 h, one second more is 2 days, and one second short of three days is also
    // 2 days.
    const std::vector<Case> cases = {
        {1, "in 1 min"},
        {59, "in 1 min"},
        {119, "in 1 min"},
        {25 * 60 + 59, "in 25 min"},
        {3599, "in 59 min"},
        {3600, "in 1 h"},
        {7 * 3600 + 3599, "in 7 h"},
        {47 * 3600 + 3599, "in 47 h"},
        {48 * 3600, "in 2 days"},
        {3 * 86400 - 1, "in 2 days"},
        {30 * 86400, "in 30 days"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(countdown(c.seconds), c.want);
    }
}

TEST_F(DatesIn, StateFirstRuleThatApplies) {
    const Instant now = at("2026-09-13T04:00:00Z");
    struct Case {
        const char* name;
        bool done;
        std::optional<std::string_view> due;
        std::string want;
    };
    // The order of the rules matters: done wins over any date, then a missing or unreadable date
    // gives undated, and only then are the instants compared. The due moment itself is still
    // upcoming. The comparison keeps fractions, so half a second ahead is upcoming although
    // seconds_until has no countdown for it.
    const std::vector<Case> cases = {
        {"done without a date", true, std::nullopt, "done"},
        {"done and overdue", true, "2026-09-01T00:00:00Z", "done"},
        {"no date", false, std::nullopt, "undated"},
        {"unparseable date", false, "next Friday", "undated"},
        {"half a second ahead", false, "2026-09-13T04:00:00.5Z", "upcoming"},
        {"exactly now", false, "2026-09-13T04:00:00Z", "upcoming"},
        {"one microsecond before", false, "2026-09-13T03:59:59.999999Z", "overdue"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(assignment_state(c.done, c.due, now), c.want);
    }
}

TEST_F(DatesIn, NowIsoMicrosecondsAndUtcOffset) {
    // The fraction is written with all six digits when there are microseconds and left out when
    // there are none, as the next case shows.
    EXPECT_EQ(now_iso(at("2026-09-12T18:04:31.250113Z")), "2026-09-12T18:04:31.250113+00:00");
    EXPECT_EQ(now_iso(at("2026-09-12T18:04:31Z")), "2026-09-12T18:04:31+00:00");
    EXPECT_EQ(now_iso(at("2026-09-12T18:04:31.000001Z")), "2026-09-12T18:04:31.000001+00:00");
    EXPECT_EQ(now_iso(at("2026-09-12T13:04:31.5-05:00")), "2026-09-12T18:04:31.500000+00:00");

    // The fraction is optional in the pattern because the live clock may land on a whole second.
    const std::regex shape(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00)");
    const std::string live = now_iso();
    EXPECT_TRUE(std::regex_match(live, shape)) << live;
    // Storage timestamps sort in time order as plain text.
    EXPECT_LT(now_iso(at("2026-09-12T18:04:31.9Z")), now_iso(at("2026-09-12T18:04:32.1Z")));
}

}  // namespace
}  // namespace tw::dates
