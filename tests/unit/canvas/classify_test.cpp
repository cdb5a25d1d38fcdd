// Submission classes, tags and the overdue ranking.
#include <gtest/gtest.h>

#include "canvas/submissions.hpp"
#include "canvas/tags.hpp"
#include "canvas/urgency.hpp"

namespace tw {
namespace {

using canvas::Assignment;
using json = nlohmann::json;
using namespace std::chrono_literals;

TEST(Submissions, FirstRuleThatApplies) {
    struct Case {
        const char* name;
        json types;
        json submission;
        std::string_view want;
    };
    const std::vector<Case> cases = {
        {"paper test with a teacher timestamp",
         json::array({"on_paper"}),
         {{"submitted_at", "2026-09-10T12:00:00Z"}},
         "offline"},
        {"no submission at all", json::array({"none"}), json(), "offline"},
        {"mixed types, one offline", json::array({"online_upload", "on_paper"}), json::object(), "offline"},
        {"online, empty submission", json::array({"online_upload", "online_text_entry"}), json::object(),
         "unsubmitted"},
        {"online, handed in", json::array({"online_upload"}), {{"submitted_at", "2026-09-10T12:00:00Z"}}, "submitted"},
        {"absent types, handed in", json(), {{"submitted_at", "2026-09-10T12:00:00Z"}}, "submitted"},
        {"empty submitted_at", json::array({"online_upload"}), {{"submitted_at", ""}}, "unsubmitted"},
        {"null submitted_at", json::array({"online_upload"}), {{"submitted_at", nullptr}}, "unsubmitted"},
        {"everything absent", json(), json(), "unsubmitted"},
        {"mistyped inputs", json("on_paper"), json::array(), "unsubmitted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(submissions::classify(c.types, c.submission), c.want);
        std::optional<std::vector<std::string>> typed;
        if (c.types.is_array()) typed = c.types.get<std::vector<std::string>>();
        EXPECT_EQ(submissions::classify(typed, c.submission), c.want);
    }
}

TEST(Tags, FirstRuleThatApplies) {
    struct Case {
        const char* name;
        std::optional<bool> excused;
        std::string submission;
        std::optional<double> score;
        std::optional<bool> missing;
        std::string_view want;
    };
    const std::vector<Case> cases = {
        {"excused whatever its score", true, "submitted", 9.0, true, "excused"},
        {"handed in", false, "submitted", std::nullopt, std::nullopt, "submitted"},
        {"handed in with a zero", std::nullopt, "submitted", 0.0, true, "submitted"},
        {"graded online", std::nullopt, "unsubmitted", 7.0, std::nullopt, "graded"},
        {"offline with a zero", std::nullopt, "offline", 0.0, std::nullopt, "missing"},
        {"offline with a score", std::nullopt, "offline", 7.0, std::nullopt, "graded"},
        {"offline without a score", std::nullopt, "offline", std::nullopt, true, "offline"},
        {"online zero, not flagged", std::nullopt, "unsubmitted", 0.0, false, "unsubmitted"},
        {"online zero, flagged", std::nullopt, "unsubmitted", 0.0, true, "missing"},
        {"nothing known", std::nullopt, "unsubmitted", std::nullopt, std::nullopt, "unsubmitted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Assignment row;
        row.excused = c.excused;
        row.submission = c.submission;
        row.score = c.score;
        row.missing = c.missing;
        EXPECT_EQ(tags::classify(row), c.want);
    }
    for (auto tag : {"graded", "excused", "submitted"}) EXPECT_TRUE(tags::is_done(tag)) << tag;
    for (auto tag : {"missing", "offline", "unsubmitted", ""}) EXPECT_FALSE(tags::is_done(tag)) << tag;
}

TEST(Penalty, PresenceNotTruthDecidesTheTier) {
    struct Case {
        const char* name;
        std::optional<double> user, calculated, ai;
        double rate;
        std::optional<std::string_view> tier;
    };
    const std::vector<Case> cases = {
        {"student's zero outranks everything", 0.0, 0.1, 0.2, 0.0, "user"},
        {"student's rate", 0.05, 0.1, 0.2, 0.05, "user"},
        {"calculated", std::nullopt, 0.1, 0.2, 0.1, "calculated"},
        {"calculated zero falls through to a syllabus zero", std::nullopt, 0.0, 0.0, 0.0, "syllabus"},
        {"syllabus", std::nullopt, std::nullopt, 0.15, 0.15, "syllabus"},
        {"calculated zero and nothing else", std::nullopt, 0.0, std::nullopt, 0.0, std::nullopt},
        {"nothing", std::nullopt, std::nullopt, std::nullopt, 0.0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = urgency::resolve_penalty(c.user, c.calculated, c.ai);
        EXPECT_EQ(got.rate, c.rate);
        EXPECT_EQ(got.tier, c.tier);
    }
}

Assignment late_row(std::optional<double> points, std::optional<double> deducted, std::optional<std::int64_t> late) {
    Assignment row;
    row.points = points;
    row.points_deducted = deducted;
    row.seconds_late = late;
    return row;
}

TEST(Penalty, RateRecoveredFromTheFirstPenalisedRow) {
    struct Case {
        const char* name;
        std::vector<Assignment> rows;
        double want;
    };
    const std::vector<Case> cases = {
        {"25 hours late is two started days", {late_row(100.0, 20.0, 25 * 3600)}, 0.1},
        {"exactly one day", {late_row(50.0, 5.0, 86400)}, 0.1},
        {"passes over rows without evidence",
         {late_row(100.0, 20.0, 0), late_row(100.0, 0.0, 3600), late_row(std::nullopt, 5.0, 3600),
          late_row(0.0, 5.0, 3600), late_row(100.0, std::nullopt, 3600), late_row(10.0, 1.5, 3600)},
         0.15},
        {"first qualifying row wins", {late_row(10.0, 1.0, 3600), late_row(10.0, 5.0, 3600)}, 0.1},
        {"negative lateness is no evidence", {late_row(100.0, 20.0, -3600)}, 0.0},
        {"no rows", {}, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DOUBLE_EQ(urgency::penalty_rate(c.rows), c.want);
    }
}

TEST(LockBucket, HoursUntilTheWindowCloses) {
    const dates::Instant now = *dates::parse_date("2026-09-13T04:00:00Z");
    struct Case {
        const char* name;
        std::optional<std::string_view> lock_at;
        int want;
    };
    const std::vector<Case> cases = {
        {"absent", std::nullopt, 3},
        {"unparseable", "when the TA says", 3},
        {"one second past", "2026-09-13T03:59:59Z", 3},
        {"exactly now", "2026-09-13T04:00:00Z", 0},
        {"exactly 24 hours", "2026-09-14T04:00:00Z", 0},
        {"one second past 24 hours", "2026-09-14T04:00:01Z", 1},
        {"exactly 168 hours", "2026-09-20T04:00:00Z", 1},
        {"one second past 168 hours", "2026-09-20T04:00:01Z", 2},
        {"written with an offset", "2026-09-13T23:00:00-05:00", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(urgency::closes_in(c.lock_at, now), c.want);
    }
}

struct Spec {
    std::string title;
    std::string state = "overdue";
    std::optional<std::string> lock_at = std::nullopt;
    double weight = 0.0;
    std::int64_t course = 1;
    std::optional<std::string> due_at = "2026-09-10T05:00:00Z";
};

std::vector<std::string> ranked_titles(const std::vector<Spec>& specs, const urgency::RateMap& rates) {
    std::vector<Assignment> rows;
    for (const auto& s : specs) {
        Assignment row;
        row.title = s.title;
        row.state = s.state;
        row.lock_at = s.lock_at;
        row.weight = s.weight;
        row.course_id = s.course;
        row.due_at = s.due_at;
        rows.push_back(row);
    }
    urgency::rank_overdue(rows, rates, *dates::parse_date("2026-09-13T04:00:00Z"));
    std::vector<std::string> out(rows.size());
    std::size_t ranked = 0;
    for (const auto& row : rows) {
        EXPECT_TRUE(row.ranked);
        EXPECT_EQ(row.urgency_rank.has_value(), row.state == "overdue") << row.title;
        if (!row.urgency_rank) continue;
        ++ranked;
        EXPECT_LT(*row.urgency_rank, static_cast<std::int64_t>(rows.size()));
        out[static_cast<std::size_t>(*row.urgency_rank)] = row.title;
    }
    out.resize(ranked);  // ranks run from 0 without gaps, so every slot below is filled
    return out;
}

TEST(RankOverdue, CascadeKeyByKey) {
    const urgency::RateMap rates = {{1, 0.1}, {2, 0.0}};
    struct Case {
        const char* name;
        std::vector<Spec> rows;
        std::vector<std::string> want;
    };
    const std::vector<Case> cases = {
        {"closing window first, whatever the weight",
         {{"later", "overdue", "2026-10-30T00:00:00Z", 60.0},
          {"week", "overdue", "2026-09-15T00:00:00Z", 10.0},
          {"day", "overdue", "2026-09-14T00:00:00Z", 0.0},
          {"no lock", "overdue", std::nullopt, 90.0}},
         {"day", "week", "later", "no lock"}},
        {"past lock counts as unknown",
         {{"locked", "overdue", "2026-09-12T00:00:00Z", 50.0}, {"open", "overdue", std::nullopt, 40.0}},
         {"locked", "open"}},
        {"heavier category first in one bucket",
         {{"light", "overdue", std::nullopt, 10.0}, {"heavy", "overdue", std::nullopt, 40.0}},
         {"heavy", "light"}},
        {"penalised course first at equal weight",
         {{"lenient", "overdue", std::nullopt, 20.0, 2},
          {"unknown course", "overdue", std::nullopt, 20.0, 3},
          {"strict", "overdue", std::nullopt, 20.0, 1}},
         {"strict", "lenient", "unknown course"}},
        {"longest overdue first when all else is equal",
         {{"recent", "overdue", std::nullopt, 20.0, 1, "2026-09-12T05:00:00Z"},
          {"undated text", "overdue", std::nullopt, 20.0, 1, std::nullopt},
          {"old", "overdue", std::nullopt, 20.0, 1, "2026-09-01T05:00:00Z"}},
         {"undated text", "old", "recent"}},
        {"full ties keep list order", {{"first"}, {"second"}, {"third"}}, {"first", "second", "third"}},
        {"only overdue rows are ranked",
         {{"up", "upcoming"},
          {"a", "overdue", std::nullopt, 5.0},
          {"done", "done"},
          {"undated", "undated"},
          {"b", "overdue", std::nullopt, 50.0}},
         {"b", "a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ranked_titles(c.rows, rates), c.want);
    }
}

TEST(RankOverdue, ClearsStaleRanks) {
    std::vector<Assignment> rows(2);
    rows[0].state = "upcoming";
    rows[0].urgency_rank = 4;
    rows[1].state = "overdue";
    urgency::rank_overdue(rows, {}, *dates::parse_date("2026-09-13T04:00:00Z"));
    EXPECT_EQ(rows[0].urgency_rank, std::nullopt);
    EXPECT_EQ(rows[1].urgency_rank, 0);
}

}  // namespace
}  // namespace tw
