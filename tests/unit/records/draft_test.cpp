/*
 * Checks that a draft is stored per user and assignment exactly as typed, that saving blank text
 * removes its row, and that the first save creates the database.
 */
#include "records/draft.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "core/config.hpp"
#include "records/db.hpp"
#include "support/testkit.hpp"

namespace tw::draft {
namespace {

class DraftTest : public test::SandboxedTest {};

// Counts the rows of all users. It opens no store, so the table must already exist from an earlier
// save.
size_t stored_rows() {
    db::Connection conn;
    return conn.query("SELECT 1 FROM assignment_draft").size();
}

TEST_F(DraftTest, NoDraftIsTheEmptyRecord) {
    EXPECT_EQ(to_json(get_draft(1, 5)).dump(), R"({"text":"","updated_at":null})");
}

TEST_F(DraftTest, TextIsKeptWholeWithItsBlankLines) {
    // The outer blank lines and spaces must survive, so the text may not be trimmed before it is
    // stored.
    const std::string text = "\n\n  Intro paragraph.\n\nBody \u2014 more.  \n";
    auto saved = set_draft(1, -2, text);
    ASSERT_TRUE(saved.updated_at);
    auto read = get_draft(1, -2);
    EXPECT_EQ(read.text, text);
    EXPECT_EQ(read.updated_at, saved.updated_at);
    EXPECT_EQ(get_draft(2, -2).text, "");  // another user's assignment of the same id
}

TEST_F(DraftTest, BlankSaveDeletesTheRow) {
    (void)set_draft(1, 5, "something");
    // The last case ends in a no-break space, which also counts as blank. Later rounds find no row
    // to delete and must answer the same.
    for (const char* blank : {"   ", "", "\n\t \u00a0"}) {
        SCOPED_TRACE(testing::PrintToString(blank));
        auto answer = set_draft(1, 5, blank);
        EXPECT_EQ(to_json(answer).dump(), R"({"text":"","updated_at":null})");
        EXPECT_EQ(to_json(get_draft(1, 5)).dump(), R"({"text":"","updated_at":null})");
        EXPECT_EQ(stored_rows(), 0u);
    }
}

TEST_F(DraftTest, FirstSaveCreatesDatabaseFolderAndTable) {
    env().set("DB_PATH", (dir() / "new-home" / "data" / "app.db").string());
    reload();
    ASSERT_FALSE(std::filesystem::exists(dir() / "new-home"));
    (void)set_draft(1, 9, "first words");
    EXPECT_TRUE(std::filesystem::exists(dir() / "new-home" / "data" / "app.db"));
    EXPECT_EQ(get_draft(1, 9).text, "first words");
    EXPECT_EQ(stored_rows(), 1u);
}

}  // namespace
}  // namespace tw::draft
