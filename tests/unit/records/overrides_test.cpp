/*
 * Checks the records kept per user for due dates, class names and penalties, settings, instructor
 * picks and syllabi. Tests write through the set and mirror calls, read back through the getters,
 * and drop to SQL to count rows or to build an older table. Clearing differs by kind: a due date
 * or class override keeps its row with a null in it, while a blank setting leaves no row. Calls
 * within a test build on the rows left by earlier ones, so their order matters.
 */
#include "records/overrides.hpp"

#include <gtest/gtest.h>

#include "records/db.hpp"
#include "support/testkit.hpp"

namespace tw::overrides {
namespace {

class OverridesTest : public test::SandboxedTest {};

// Takes the number of rows returned, not a value in them, so callers select a constant 1; a
// COUNT(*) query would give 1 whatever the total.
size_t count(std::string_view sql) {
    db::Connection conn;
    return conn.query(sql).size();
}

TEST_F(OverridesTest, ClearedDueDateKeepsItsRowButIsNeverListed) {
    auto set = set_due_override(1, 10, "2026-09-14");
    // Comparing the dumped text pins field order as well as values. The time stamp depends on the
    // clock, so it is copied from the result.
    EXPECT_EQ(to_json(set).dump(),
              R"({"user_id":1,"assignment_id":10,"due_at":"2026-09-14","updated_at":")" + set.updated_at + "\"}");
    (void)set_due_override(1, -1, "2026-09-20T23:59:00-04:00");
    auto cleared = set_due_override(1, 10, std::nullopt);
    EXPECT_EQ(to_json(cleared)["due_at"], nullptr);
    // Negative assignment ids are accepted, and a due date comes back as the text given, offset
    // included.
    EXPECT_EQ(get_due_overrides(1), (std::map<std::int64_t, std::string>{{-1, "2026-09-20T23:59:00-04:00"}}));
    EXPECT_EQ(count("SELECT 1 FROM assignment_override"), 2u);
    EXPECT_TRUE(get_due_overrides(2).empty());
}

TEST_F(OverridesTest, ClassNameAndPenaltyShareOneRowIndependently) {
    auto named = set_name_override(1, 7, "  Organic Chemistry \u00a0");
    EXPECT_EQ(named.name, "Organic Chemistry");
    auto rate = set_penalty_override(1, 7, 0.1);
    EXPECT_EQ(to_json(rate).dump(),
              R"({"user_id":1,"course_id":7,"penalty_rate":0.1,"updated_at":")" + rate.updated_at + "\"}");
    EXPECT_EQ(get_name_overrides(1), (std::map<std::int64_t, std::string>{{7, "Organic Chemistry"}}));
    EXPECT_EQ(get_penalty_overrides(1), (std::map<std::int64_t, double>{{7, 0.1}}));

    (void)set_penalty_override(1, 7, std::nullopt);
    EXPECT_TRUE(get_penalty_overrides(1).empty());
    EXPECT_EQ(get_name_overrides(1).at(7), "Organic Chemistry");

    // A rate on a class with no row yet leaves its name to Canvas; a blank name clears it.
    (void)set_penalty_override(1, 8, 2.5);  // no range check
    EXPECT_FALSE(get_name_overrides(1).contains(8));
    auto blank = set_name_override(1, 7, "   ");
    EXPECT_EQ(to_json(blank)["name"], nullptr);
    EXPECT_TRUE(get_name_overrides(1).empty());
    // Class 7 has neither name nor rate by now, yet its row stays beside the one for class 8.
    EXPECT_EQ(count("SELECT 1 FROM class_override"), 2u);
}

TEST_F(OverridesTest, OlderDatabaseWithoutNameColumnGainsIt) {
    {
        // This has to come before any overrides call, so that the store meets an existing
        // four-column table. The inner scope closes the connection before the store is used.
        db::Connection old;
        old.exec(R"sql(CREATE TABLE class_override (user_id INTEGER NOT NULL, course_id INTEGER NOT NULL,
            penalty_rate REAL, updated_at TEXT NOT NULL, PRIMARY KEY (user_id, course_id));)sql");
        old.run("INSERT INTO class_override VALUES (1, 3, 0.05, 'then')");
    }
    (void)set_name_override(1, 3, "Ethics");
    EXPECT_EQ(get_name_overrides(1).at(3), "Ethics");
    EXPECT_EQ(get_penalty_overrides(1).at(3), 0.05);
}

TEST_F(OverridesTest, SettingsAreTrimmedAndABlankOneLeavesNoRow) {
    auto saved = set_setting(1, "school", "  State University\n");
    ASSERT_TRUE(saved);
    EXPECT_EQ(to_json(*saved).dump(),
              R"({"user_id":1,"key":"school","value":"State University","updated_at":")" + saved->updated_at + "\"}");
    EXPECT_EQ(get_setting(1, "school"), "State University");
    EXPECT_EQ(get_setting(2, "school"), std::nullopt);

    // Whitespace, empty text and no value all count as blank. Storing x at the start of each round
    // gives the blank call a row to delete; without it the later rounds would pass on an already
    // empty table.
    for (std::optional<std::string> blank :
         {std::optional<std::string>(" \t\n"), std::optional<std::string>(""), std::optional<std::string>()}) {
        (void)set_setting(1, "school", "x");
        EXPECT_EQ(set_setting(1, "school", blank), std::nullopt);
        EXPECT_EQ(get_setting(1, "school"), std::nullopt);
        EXPECT_EQ(count("SELECT 1 FROM user_setting"), 0u);
    }
}

TEST_F(OverridesTest, InstructorPicksPreferTheStudentsAndSkipWhatCannotBeRead) {
    // Rows 103 to 106 hold an automatic pick that is unusable: broken JSON, a list, an empty name,
    // a number. The four keys after them fail on the course id or the prefix. For 101 both kinds
    // exist, and the plain key beats the automatic one.
    const std::pair<const char*, const char*> rows[] = {
        {"instructor_auto:101", R"({"pick":"Dr. Auto","how":"ai","teachers":["Dr. Auto","Dr. Picked"]})"},
        {"instructor:101", "Dr. Picked"},
        {"instructor_auto:102", R"({"pick":"Prof. Scan","how":"syllabus","teachers":[]})"},
        {"instructor_auto:103", "not json {"},
        {"instructor_auto:104", R"(["a list"])"},
        {"instructor_auto:105", R"({"pick":"","how":"default"})"},
        {"instructor_auto:106", R"({"pick":7})"},
        {"instructor:10x", "Dr. Typo"},
        {"instructor:-5", "Dr. Negative"},
        {"instructor", "Dr. NoCourse"},
        {"instructors:107", "Dr. Plural"},
        {"instructor:108", "Dr. Manual Only"},
        {"school", "Not an instructor"},
    };
    for (const auto& [key, value] : rows) (void)set_setting(1, key, value);
    (void)set_setting(2, "instructor:101", "Someone Else's");

    EXPECT_EQ(get_instructor_picks(1), (std::map<std::int64_t, std::string>{
                                           {101, "Dr. Picked"}, {102, "Prof. Scan"}, {108, "Dr. Manual Only"}}));
}

TEST_F(OverridesTest, StudentsSyllabusIsStoredUnchangedAndClearedByBlank) {
    auto pasted = set_syllabus(1, 5, "  Week 1: intro\n");
    ASSERT_TRUE(pasted);
    // With no source argument the text counts as pasted. Its outer spaces and newline are kept,
    // whereas settings are trimmed.
    EXPECT_EQ(to_json(*pasted).dump(), R"({"user_id":1,"course_id":5,"text":"  Week 1: intro\n","source":"pasted",)"
                                       R"("updated_at":")" +
                                           pasted->updated_at + "\"}");
    (void)set_syllabus(1, 5, "From a link", SyllabusSource::Url);
    EXPECT_EQ(get_syllabus(1, 5)->source, "url");
    EXPECT_EQ(get_syllabus(1, 5)->text, "From a link");
    EXPECT_EQ(set_syllabus(1, 5, " \n "), std::nullopt);
    EXPECT_EQ(get_syllabus(1, 5), std::nullopt);
}

TEST_F(OverridesTest, MirrorNeverTouchesTheStudentsSyllabus) {
    (void)set_syllabus(1, 5, "Mine");
    for (const char* canvas : {"Canvas v1", "Canvas v2", ""}) {
        auto effective = mirror_syllabus(1, 5, canvas);
        ASSERT_TRUE(effective);
        EXPECT_EQ(effective->text, "Mine");
        EXPECT_EQ(effective->source, "pasted");
    }
    // Clearing hands the class back to the mirror at its next call.
    (void)set_syllabus(1, 5, "");
    auto mirrored = mirror_syllabus(1, 5, "  Canvas v2 \n");
    ASSERT_TRUE(mirrored);
    EXPECT_EQ(mirrored->text, "Canvas v2");
    EXPECT_EQ(mirrored->source, "canvas");
}

TEST_F(OverridesTest, MirrorFollowsCanvasButWritesNothingForTheSameText) {
    EXPECT_EQ(mirror_syllabus(1, 6, "   "), std::nullopt);
    EXPECT_EQ(mirror_syllabus(1, 6, std::nullopt), std::nullopt);
    EXPECT_EQ(count("SELECT 1 FROM class_syllabus"), 0u);

    auto first = mirror_syllabus(1, 6, "Syllabus");
    ASSERT_TRUE(first);
    // Trimming reduces this to the stored text, so the unchanged time stamp is the sign that no
    // write took place.
    auto same = mirror_syllabus(1, 6, "\n  Syllabus  \t");
    EXPECT_EQ(same->updated_at, first->updated_at);
    EXPECT_EQ(get_syllabus(1, 6)->updated_at, first->updated_at);

    // Canvas's text disappearing keeps the last mirror; a change rewrites it.
    EXPECT_EQ(mirror_syllabus(1, 6, "")->text, "Syllabus");
    auto changed = mirror_syllabus(1, 6, "Syllabus, revised");
    EXPECT_EQ(changed->text, "Syllabus, revised");
    EXPECT_EQ(get_syllabus(1, 6)->text, "Syllabus, revised");
}

}  // namespace
}  // namespace tw::overrides
