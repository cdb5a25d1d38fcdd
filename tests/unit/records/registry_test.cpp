// The registry of tables sync walks, checked against the tables the stores really create. It
// spans the floors (the class memory deck sits above records), so it includes every store.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "classes/classchat.hpp"
#include "classes/classmem.hpp"
#include "projects/projects.hpp"
#include "projects/videos.hpp"
#include "records/db.hpp"
#include "records/draft.hpp"
#include "records/manual.hpp"
#include "records/marks.hpp"
#include "records/materials.hpp"
#include "records/overrides.hpp"
#include "records/scenarios.hpp"
#include "support/testkit.hpp"

namespace tw::db {
namespace {

class RegistryTest : public test::SandboxedTest {};

TEST_F(RegistryTest, ListsEveryTableTheStoresCreateUnderItsStore) {
    // One operation of each store prepares its tables in the fresh file.
    (void)marks::get_marks(1);
    (void)draft::get_draft(1, 1);
    (void)overrides::get_due_overrides(1);
    (void)manual::list_rows(1, std::nullopt);
    (void)materials::list_materials(1, 1);
    (void)classmem::get_cards(1, 1);
    (void)classchat::get_messages(1, 1);
    (void)videos::get("abcdefghijk");
    (void)scenarios::list(1, 1);
    (void)projects::get_project(1, 1);

    std::vector<std::string> listed;
    for (const Table& t : registered_tables())
        listed.push_back(std::string(t.name) + " " + std::string(t.store) + " " + std::string(t.database));
    EXPECT_EQ(listed, (std::vector<std::string>{
                          "assignment_draft draft app",
                          "assignment_mark marks app",
                          "assignment_override overrides app",
                          "class_chat classchat app",
                          "class_instructor classmem app",
                          "class_material materials app",
                          "class_memory classmem app",
                          "class_memory_flag classmem app",
                          "class_override overrides app",
                          "class_scan classmem app",
                          "class_syllabus overrides app",
                          "grade_scenario scenarios app",
                          "manual_assignment manual app",
                          "message projects app",
                          "project projects app",
                          "source projects app",
                          "thread projects app",
                          "user_setting overrides app",
                          "video videos app",
                      }));

    // SQLite's own tables (sqlite_sequence, for AUTOINCREMENT) belong to no store.
    std::vector<std::string> created;
    Connection conn;
    for (const Row& row :
         conn.query("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' "
                    "ESCAPE '\\' ORDER BY name"))
        created.push_back(row.text("name").value_or(""));
    std::vector<std::string> names;
    for (const Table& t : registered_tables()) names.emplace_back(t.name);
    EXPECT_EQ(created, names);
}

}  // namespace
}  // namespace tw::db
