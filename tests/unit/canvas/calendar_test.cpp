#include "canvas/calendar.hpp"

#include <gtest/gtest.h>

#include "support/testkit.hpp"

namespace tw::canvas {
namespace {

// The calendar's own lines, unfolded (a long line continues on the next after a space).
std::vector<std::string> lines(const std::string& ics) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < ics.size()) {
        auto end = ics.find('\n', at);
        if (end == std::string::npos) end = ics.size();
        std::string line = ics.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line.front() == ' ' && !out.empty())
            out.back() += line.substr(1);
        else
            out.push_back(line);
        at = end + 1;
    }
    return out;
}

std::vector<std::string> starting(const std::vector<std::string>& all, std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& l : all)
        if (l.starts_with(prefix)) out.push_back(l);
    return out;
}

Assignment row(std::int64_t id, std::string state, std::optional<std::string> due) {
    Assignment r;
    r.id = id;
    r.title = "Essay " + std::to_string(id);
    r.course = "ENGL 110: College Writing II";
    r.state = std::move(state);
    r.due_at = std::move(due);
    r.html_url = "https://school.test/courses/1/assignments/" + std::to_string(id);
    return r;
}

class Calendar : public test::SandboxedTest {
protected:
    void configure(test::ScopedEnv& env) override { env.set("TIMEZONE", "America/Chicago"); }
};

TEST_F(Calendar, OneEventPerOpenDatedRowInTheStudentsZone) {
    const auto stamp = *dates::parse_date("2026-12-18T08:00:00Z");
    std::vector<Assignment> rows = {
        row(1, "upcoming", "2026-12-19T05:59:00Z"),  // Fri Dec 18, 11:59 PM in Chicago
        row(2, "overdue", "2026-07-01T04:59:00Z"),   // summer time: Jun 30, 11:59 PM
        row(3, "done", "2026-12-20T05:59:00Z"),      row(4, "undated", std::nullopt),
        row(-7, "upcoming", "2027-01-05T15:00:00Z"),
    };
    rows[4].course.reset();
    const auto all = lines(work_calendar(rows, stamp));
    EXPECT_EQ(starting(all, "UID:"),
              (std::vector<std::string>{"UID:assignment-1@tallyworth", "UID:assignment-2@tallyworth",
                                        "UID:manual-7@tallyworth"}));
    EXPECT_EQ(starting(all, "DTSTART;"), (std::vector<std::string>{"DTSTART;TZID=America/Chicago:20261218T235900",
                                                                   "DTSTART;TZID=America/Chicago:20260630T235900",
                                                                   "DTSTART;TZID=America/Chicago:20270105T090000"}));
    EXPECT_EQ(starting(all, "TZID:"), (std::vector<std::string>{"TZID:America/Chicago"}));
    EXPECT_EQ(starting(all, "DTSTAMP:").front(), "DTSTAMP:20261218T080000Z");
    EXPECT_EQ(starting(all, "SUMMARY:"),
              (std::vector<std::string>{"SUMMARY:Essay 1 (ENGL 110: College Writing II)",
                                        "SUMMARY:Essay 2 (ENGL 110: College Writing II)", "SUMMARY:Essay -7"}));
    EXPECT_EQ(starting(all, "URL:").front(), "URL:https://school.test/courses/1/assignments/1");
}

TEST_F(Calendar, UtcWritesUtcTimesWithoutAZone) {
    env().set("TIMEZONE", "UTC");
    reload();
    const auto all = lines(work_calendar({row(1, "upcoming", "2026-12-19T05:59:00Z")}, dates::now()));
    EXPECT_EQ(starting(all, "DTSTART"), (std::vector<std::string>{"DTSTART:20261219T055900Z"}));
    EXPECT_TRUE(starting(all, "BEGIN:VTIMEZONE").empty());
}

}  // namespace
}  // namespace tw::canvas
