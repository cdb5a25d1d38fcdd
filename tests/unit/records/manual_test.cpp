/*
 * Checks assignments that a user enters by hand. Their public id is the negated row id, which
 * keeps them apart from the positive ids of Canvas, and lookups turn it back into the row id.
 * Every call names the user, so one user's rows are never shown to another.
 */
#include "records/manual.hpp"

#include <filesystem>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>

#include "core/config.hpp"
#include "records/db.hpp"
#include "support/testkit.hpp"

namespace tw::manual {
namespace {

class ManualTest : public test::SandboxedTest {};

TEST_F(ManualTest, PublicIdsAreNegativeInCreationOrder) {
    auto first = add(1, "  Lab report  ", 101, "2026-10-01", 20.0, "Write it up.");
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->id, -1);
    EXPECT_EQ(first->title, "Lab report");
    // The title is stored trimmed, and the points keep their decimal in the JSON.
    EXPECT_EQ(to_json(*first).dump(),
              R"({"id":-1,"user_id":1,"course_id":101,"title":"Lab report","due_at":"2026-10-01","points":20.0,)"
              R"("description":"Write it up.","created_at":")" +
                  first->created_at + "\"}");

    auto second = add(1, "Reading");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->id, -2);
    // Fields that were not given appear in the JSON as null and are not left out.
    EXPECT_EQ(to_json(*second)["course_id"], nullptr);
    EXPECT_EQ(to_json(*second)["points"], nullptr);

    auto all = list_rows(1);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].id, -1);
    EXPECT_EQ(all[1].id, -2);
    auto one_class = list_rows(1, 101);  // leaves out the row attached to no class
    ASSERT_EQ(one_class.size(), 1u);
    EXPECT_EQ(one_class[0].id, -1);
    EXPECT_TRUE(list_rows(2).empty());
}

TEST_F(ManualTest, BlankTitleIsRefusedAndStoresNothing) {
    for (const char* title : {"", "   ", "\t\u00a0\n"}) {
        SCOPED_TRACE(testing::PrintToString(title));
        auto refused = add(1, title, 101);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "An assignment needs a title.");
    }
    EXPECT_TRUE(list_rows(1).empty());
}

TEST_F(ManualTest, IdsAreNeverHandedOutTwice) {
    // The table once held higher row ids, since removed (a restore, a hand edit).
    {
        ASSERT_TRUE(add(1, "one"));
        db::Connection conn;
        conn.run("INSERT INTO manual_assignment (id, user_id, title, created_at) VALUES (40, 1, 'old', 'then')");
        conn.run("DELETE FROM manual_assignment WHERE id = 40");
    }
    auto next = add(1, "two");
    ASSERT_TRUE(next);
    // Counting on from the highest row present would give 2 and so -2; the deleted row 40 still
    // counts, so the next is 41.
    EXPECT_EQ(next->id, -41);
    EXPECT_EQ(get(1, -40), std::nullopt);
}

TEST_F(ManualTest, GetByPublicIdOnlyForTheOwnerAndNeverForCanvasIds) {
    auto added = add(1, "Essay", std::nullopt, std::nullopt, std::nullopt, "Five pages.");
    ASSERT_TRUE(added);
    auto found = get(1, -1);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->description, "Five pages.");
    EXPECT_EQ(get(2, -1), std::nullopt);
    EXPECT_EQ(get(1, -9), std::nullopt);
    // The smallest 64-bit number has no positive counterpart, so it cannot be negated into a row
    // id and must simply find nothing.
    EXPECT_EQ(get(1, std::numeric_limits<std::int64_t>::min()), std::nullopt);

    // A positive id answers without reading the database, even one that cannot be opened.
    env().set("DB_PATH", (dir() / "blocker" / "app.db").string());
    reload();
    { std::ofstream(dir() / "blocker") << "a file where the folder should be"; }
    EXPECT_EQ(get(1, 1), std::nullopt);
    EXPECT_EQ(get(1, 0), std::nullopt);
    // The same broken path does fail for a negative id, which proves that the two answers above
    // never touched the database.
    EXPECT_THROW((void)get(1, -1), db::Error);
}

}  // namespace
}  // namespace tw::manual
