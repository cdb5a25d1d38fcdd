/*
 * Checks the JSON form of an Assignment, which is produced in two ways: to_json builds an ordered
 * document and write_json writes text directly. The tests set fields on a row, compare the direct
 * text with the document's dump byte for byte, and then inspect the document, so what holds for
 * one holds for the other. A fixed list of keys is present on each row, in a fixed order; a few
 * more follow only when their flag or value is set. Numbers must also keep the integer or float
 * kind they were read with.
 */
#include "canvas/assignment.hpp"

#include <gtest/gtest.h>

namespace tw::canvas {
namespace {

// Relies on ordered_json keeping insertion order; comparing the result with a list therefore
// checks the order of the keys as well as their names. A plain nlohmann::json would sort them.
std::vector<std::string> keys(const nlohmann::ordered_json& j) {
    std::vector<std::string> out;
    for (const auto& [key, value] : j.items()) out.push_back(key);
    return out;
}

// The row as the list route writes it; it must be the document's dump byte for byte.
std::string written(const Assignment& row) {
    std::string out;
    json::Writer w(out);
    write_json(w, row);
    return out;
}

// Compared as a whole and in sequence, so adding, renaming or moving a key in the output means
// changing this list too.
const std::vector<std::string> ALWAYS = {"id",
                                         "course_id",
                                         "user_id",
                                         "title",
                                         "course",
                                         "due_at",
                                         "canvas_due_at",
                                         "due_override",
                                         "due_conflict",
                                         "due_display",
                                         "due_time_display",
                                         "due_local_date",
                                         "lock_at",
                                         "points",
                                         "assignment_group_id",
                                         "category",
                                         "weight",
                                         "submission",
                                         "submission_types",
                                         "submitted_at",
                                         "missing",
                                         "late",
                                         "excused",
                                         "score",
                                         "graded_at",
                                         "points_deducted",
                                         "seconds_late",
                                         "html_url",
                                         "rubric",
                                         "manual",
                                         "tag",
                                         "state",
                                         "seconds_until_due",
                                         "canvas_due_display",
                                         "canvas_due_time_display",
                                         "canvas_due_earlier",
                                         "countdown",
                                         "marked_done_at",
                                         "marked_done_display"};

TEST(AssignmentJson, BareRecordHasTheFixedKeysInOrderWithNulls) {
    Assignment row;
    row.id = -3;
    row.user_id = 1;
    row.title = "Reading log";
    row.due_display = "No due date";
    row.submission = "unsubmitted";
    row.manual = true;
    row.tag = "unsubmitted";
    row.state = "undated";
    const auto j = to_json(row);
    // Repeated in each test of this suite, since a difference between the two writers may show
    // only with certain fields set.
    EXPECT_EQ(written(row), j.dump());
    EXPECT_EQ(keys(j), ALWAYS);
    // An unset value keeps its key and is written as null, never left out.
    EXPECT_TRUE(j["course_id"].is_null());
    EXPECT_TRUE(j["submission_types"].is_null());
    EXPECT_TRUE(j["seconds_until_due"].is_null());
    // Unlike submission_types, which is null when unset, an empty rubric is an empty list.
    EXPECT_EQ(j["rubric"], nlohmann::ordered_json::array());
    EXPECT_EQ(j["weight"], 0.0);
    EXPECT_EQ(j["id"], -3);
}

TEST(AssignmentJson, AddedKeysAppearOnceTheirOperationRan) {
    // For rank and impact a separate flag decides whether the key appears, and the optional only
    // supplies its value, so a key can be present with null. Feedback has no flag: the key appears
    // when the optional holds a list.
    struct Case {
        const char* name;
        bool ranked;
        std::optional<std::int64_t> rank;
        bool stamped;
        std::optional<double> impact;
        std::optional<std::vector<std::string>> feedback;
        std::vector<std::string> added;
        std::string tail;
    };
    const std::vector<Case> cases = {
        {"nothing ran", false, {}, false, {}, {}, {}, ""},
        {"ranked without a rank", true, {}, false, {}, {}, {"urgency_rank"}, R"([null])"},
        {"ranked and stamped", true, 2, true, 13.33, {}, {"urgency_rank", "impact"}, R"([2,13.33])"},
        {"stamped without an impact", false, {}, true, {}, {}, {"impact"}, R"([null])"},
        {"feedback only",
         false,
         {},
         false,
         {},
         std::vector<std::string>{"Nice work"},
         {"feedback"},
         R"([["Nice work"]])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Assignment row;
        row.ranked = c.ranked;
        row.urgency_rank = c.rank;
        row.impact_stamped = c.stamped;
        row.impact = c.impact;
        row.feedback = c.feedback;
        const auto j = to_json(row);
        EXPECT_EQ(written(row), j.dump());
        auto want = ALWAYS;
        // The added keys come after the whole fixed list, in the order rank, impact.
        want.insert(want.end(), c.added.begin(), c.added.end());
        EXPECT_EQ(keys(j), want);
        // Gathers the values of the added keys into one array, so a single string can state them
        // all: rank 2 and impact 13.33 become [2,13.33].
        auto tail = nlohmann::ordered_json::array();
        for (const auto& key : c.added) tail.push_back(j[key]);
        // With nothing added the array would dump as "[]", while such a case leaves its tail
        // empty.
        if (!c.added.empty()) {
            EXPECT_EQ(tail.dump(), c.tail);
        }
    }
}

TEST(AssignmentJson, CanvasValuesPassThrough) {
    Assignment row;
    row.course_id = 101;
    row.points = 10.0;
    row.score = 8.5;
    row.missing = false;
    row.seconds_late = 90000;
    row.submission_types = std::vector<std::string>{"online_upload", "online_text_entry"};
    // A criterion without points stays in the list with null points instead of being dropped.
    row.rubric = {{"Thesis", 4.0}, {"Sources", std::nullopt}};
    const auto j = to_json(row);
    EXPECT_EQ(written(row), j.dump());
    EXPECT_EQ(j["course_id"], 101);
    // Compared as text because nlohmann treats 10 and 10.0 as equal; only the dump shows whether
    // the ".0" survived.
    EXPECT_EQ(j["points"].dump(), "10.0");
    EXPECT_EQ(j["score"], 8.5);
    EXPECT_EQ(j["missing"], false);
    EXPECT_EQ(j["seconds_late"], 90000);
    EXPECT_EQ(j["submission_types"].dump(), R"(["online_upload","online_text_entry"])");
    EXPECT_EQ(j["rubric"].dump(), R"([{"description":"Thesis","points":4.0},{"description":"Sources","points":null}])");
}

TEST(AssignmentJson, CanvasNumbersKeepTheirKind) {
    struct Case {
        const char* name;
        const char* raw;
        const char* want;
    };
    // The kind follows the JSON text, so 10 and 10.0 come out as they went in. An integer too
    // large for int64 falls back to a double and loses digits: 18446744073709551615 becomes
    // 1.8446744073709552e+19. Strings and booleans are not converted and end up as null.
    const std::vector<Case> cases = {
        {"integer", "10", "10"},
        {"whole float", "10.0", "10.0"},
        {"fraction", "8.5", "8.5"},
        {"negative integer", "-3", "-3"},
        {"zero", "0", "0"},
        {"unsigned beyond int64", "18446744073709551615", "1.8446744073709552e+19"},
        {"text is not a number", R"("10")", "null"},
        {"null", "null", "null"},
        {"boolean", "true", "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto raw = nlohmann::json::parse(c.raw);
        Assignment row;
        // The same reading goes into each numeric field and into a rubric entry, so a field that
        // is written by another route and loses the kind is caught.
        row.points = Number::read(raw);
        row.score = Number::read(raw);
        row.points_deducted = Number::read(raw);
        row.seconds_late = Number::read(raw);
        row.rubric = {{"Thesis", Number::read(raw)}};
        const auto j = to_json(row);
        EXPECT_EQ(written(row), j.dump());
        for (const char* key : {"points", "score", "points_deducted", "seconds_late"}) {
            SCOPED_TRACE(key);
            EXPECT_EQ(j[key].dump(), c.want);
        }
        EXPECT_EQ(j["rubric"][0]["points"].dump(), c.want);
    }

    // Arithmetic sees the plain value whatever its kind.
    const auto ten = Number::read(nlohmann::json::parse("10"));
    // Asserted because the optional is dereferenced right after.
    ASSERT_TRUE(ten);
    EXPECT_TRUE(ten->is_integer());
    // An integer kind does not bring integer arithmetic with it: 10 * 0.5 is 5.0, not 0.
    EXPECT_EQ(*ten * 0.5, 5.0);
    // The same value written with a fraction part is not an integer, so is_integer() reports how
    // the number was written and not whether it is whole.
    EXPECT_FALSE(Number::read(nlohmann::json::parse("10.0"))->is_integer());
}

}  // namespace
}  // namespace tw::canvas
