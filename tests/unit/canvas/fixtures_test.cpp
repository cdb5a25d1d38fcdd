// The bundled demo account is the first thing a new user sees: every file must read through the
// same loaders the app uses, in the shape the readers expect, and read the same way live.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "canvas/courses.hpp"
#include "core/dates.hpp"
#include "fakes/fake_canvas.hpp"
#include "support/testkit.hpp"

namespace tw::canvas {
namespace {

using test::FakeCanvas;

// The checks climb from raw JSON to the readers. Small predicates judge one key of one object,
// check_course uses them on a course's files and follows the ids between those files, and the last
// test reads each resource through an offline and a live context and compares the answers. The
// Fixtures class carries the shared helpers. Most checks are EXPECTs, so one run reports many
// faults, while the ASSERTs guard what later lines go on to use.
bool is_text_or_null(const Json& o, const char* key) {
    return o.contains(key) && (o[key].is_null() || o[key].is_string());
}
// An absent key fails and an explicit null passes. A string passes only if dates::parse_date can
// read it.
bool is_date_or_null(const Json& o, const char* key) {
    if (!is_text_or_null(o, key)) return false;
    return o[key].is_null() || dates::parse_date(o[key].get<std::string>()).has_value();
}
// The JSON type decides, not the value: 3 passes, while 3.0 is held as a float and fails.
bool is_int(const Json& o, const char* key) {
    return o.contains(key) && o[key].is_number_integer();
}
bool is_text(const Json& o, const char* key) {
    return o.contains(key) && o[key].is_string();
}

// Entries without an integer under the key are skipped and duplicates collapse, so the result
// serves for membership tests and not for counting.
std::set<std::int64_t> ids_of(const Json& list, const char* key = "id") {
    std::set<std::int64_t> out;
    for (const auto& item : list)
        if (is_int(item, key)) out.insert(item[key].get<std::int64_t>());
    return out;
}

// The steps build on each other: every write replaces content that was just read, so an outdated
// parse would show up as the previous value.
TEST(FixtureFile, AKeptParseIsDroppedWhenTheFileChanges) {
    test::TempDir dir;
    const auto file = dir.path() / "course.json";
    // The stream is a temporary that closes at the end of the statement, so the text is on disk
    // before the next read.
    auto write = [&](std::string_view text) { std::ofstream(file, std::ios::trunc) << text; };
    write(R"([{"id": 1}])");
    EXPECT_EQ(*share_fixture_file(file, "course.json").value(), Json::parse(R"([{"id": 1}])"));
    EXPECT_EQ(*share_fixture_file(file, "course.json").value(), Json::parse(R"([{"id": 1}])"));

    // One digit more makes the file 12 bytes instead of 11, so the size alone gives the change
    // away.
    write(R"([{"id": 22}])");  // a new size
    EXPECT_EQ(*share_fixture_file(file, "course.json").value(), Json::parse(R"([{"id": 22}])"));

    write(R"([{"id": 33}])");  // the same size, a later time
    // Both texts are 12 bytes, and two quick writes may get the same timestamp. Moving the time
    // five seconds on makes sure there is a difference to notice.
    std::filesystem::last_write_time(file, std::filesystem::last_write_time(file) + std::chrono::seconds(5));
    EXPECT_EQ(*share_fixture_file(file, "course.json").value(), Json::parse(R"([{"id": 33}])"));

    // Cut-off JSON must come back as an error, not as the last good parse.
    write("[{");
    EXPECT_EQ(share_fixture_file(file, "course.json").error().kind, FailureKind::BadData);
    std::filesystem::remove(file);
    // The good and bad reads before this must not hide that the file is gone. The message gives
    // the bare name without its directory.
    auto missing = share_fixture_file(file, "course.json");
    EXPECT_EQ(missing.error().kind, FailureKind::MissingFixture);
    EXPECT_EQ(missing.error().message, "fixture course.json is missing");
}

class Fixtures : public test::SandboxedTest {
protected:
    // A failed load is recorded but does not stop the test: the caller gets a null Json, which its
    // own shape checks then meet. The double dereference goes through the result and the pointer
    // in it, and the return hands out a copy.
    Json file(const std::string& name) {
        auto parsed = share_fixture(name);
        EXPECT_TRUE(parsed.has_value()) << name << ": " << (parsed ? "" : parsed.error().message);
        return parsed ? **parsed : Json();
    }

    // The ids come from get_courses, so the tests cover the courses the app would list and not
    // every entry of courses.json.
    std::vector<std::int64_t> usable_ids() {
        std::vector<std::int64_t> out;
        for (const auto& c : get_courses(request_context(DataSource::Fixtures)).courses) out.push_back(c.id);
        return out;
    }

    // Ids and slugs are collected before the lists that refer to them are walked. A failed ASSERT
    // leaves only this function, so the caller still goes on to the next course.
    void check_course(std::int64_t id) {
        const std::string p = "course_" + std::to_string(id) + "_";
        Json assignments = file(p + "assignments.json");
        Json groups = file(p + "assignment_groups.json");
        Json syllabus = file(p + "syllabus.json");
        Json pages = file(p + "pages.json");
        Json files = file(p + "files.json");
        Json modules = file(p + "modules.json");
        Json tabs = file(p + "tabs.json");
        Json announcements = file(p + "announcements.json");
        Json submissions = file(p + "submissions.json");
        // Looping over a null Json runs zero times, so without this check a file that failed to
        // load would pass the loops below. The syllabus is an object and is checked on its own.
        for (const Json* list : {&assignments, &groups, &pages, &files, &modules, &tabs, &announcements, &submissions})
            ASSERT_TRUE(list->is_array());

        for (const auto& g : groups) {
            EXPECT_TRUE(is_int(g, "id") && is_text(g, "name") && g["group_weight"].is_number()) << g.dump();
        }
        auto group_ids = ids_of(groups);
        for (const auto& a : assignments) {
            SCOPED_TRACE(a.value("name", "?"));
            EXPECT_TRUE(is_int(a, "id") && is_text(a, "name") && is_text(a, "html_url"));
            // This catches an assignment filed under the wrong course.
            EXPECT_EQ(a["course_id"], id);
            EXPECT_TRUE(a["published"].is_boolean());
            EXPECT_TRUE(is_text_or_null(a, "description"));
            EXPECT_TRUE(is_date_or_null(a, "due_at") && is_date_or_null(a, "lock_at"));
            EXPECT_TRUE(a["points_possible"].is_number() || a["points_possible"].is_null());
            EXPECT_TRUE(group_ids.contains(a["assignment_group_id"].get<std::int64_t>()));
            ASSERT_TRUE(a["submission_types"].is_array());
            for (const auto& t : a["submission_types"]) EXPECT_TRUE(t.is_string());
            // A rubric is optional, but each of its rows needs a text and a number of points.
            if (a.contains("rubric")) {
                for (const auto& r : a["rubric"]) EXPECT_TRUE(is_text(r, "description") && r["points"].is_number());
            }
            if (a.contains("quiz_id")) {
                EXPECT_TRUE(is_int(a, "quiz_id"));
            }
            const Json& s = a["submission"];
            ASSERT_TRUE(s.is_object());
            EXPECT_TRUE(is_date_or_null(s, "submitted_at") && is_date_or_null(s, "graded_at"));
            EXPECT_TRUE(s["missing"].is_boolean() && s["late"].is_boolean() && s["excused"].is_boolean());
            EXPECT_TRUE(s["score"].is_number() || s["score"].is_null());
            EXPECT_TRUE(s["points_deducted"].is_number() || s["points_deducted"].is_null());
            // Unlike the score and the deduction above, this may not be null.
            EXPECT_TRUE(s["seconds_late"].is_number_integer());
        }
        ASSERT_TRUE(syllabus.is_object());
        EXPECT_EQ(syllabus["id"], id);
        EXPECT_TRUE(is_text_or_null(syllabus, "syllabus_body"));

        std::set<std::string> slugs;
        int front_pages = 0;
        for (const auto& pg : pages) {
            EXPECT_TRUE(is_text(pg, "url") && is_text(pg, "title") && is_text(pg, "body")) << pg.dump();
            EXPECT_TRUE(pg["front_page"].is_boolean());
            front_pages += pg.value("front_page", false) ? 1 : 0;
            slugs.insert(pg.value("url", ""));
        }
        // No front page at all is allowed; the live comparison below expects a 404 for such a
        // course.
        EXPECT_LE(front_pages, 1);
        for (const auto& f : files) {
            EXPECT_TRUE(is_int(f, "id") && is_text(f, "display_name") && is_text(f, "url") &&
                        is_text(f, "content-type") && is_int(f, "size"))
                << f.dump();
        }
        auto file_ids = ids_of(files);
        const std::set<std::string> kinds = {"Page",        "File", "Assignment", "SubHeader",
                                             "ExternalUrl", "Quiz", "Discussion"};
        for (const auto& m : modules) {
            EXPECT_TRUE(is_int(m, "id") && is_text(m, "name"));
            ASSERT_TRUE(m["items"].is_array());
            for (const auto& item : m["items"]) {
                SCOPED_TRACE(item.dump());
                EXPECT_TRUE(is_int(item, "id") && is_text(item, "title") && is_int(item, "position"));
                std::string type = item.value("type", "");
                EXPECT_TRUE(kinds.contains(type));
                // A SubHeader is exempt from needing a link.
                if (type != "SubHeader") {
                    EXPECT_TRUE(is_text(item, "html_url"));
                }
                // Page items name their target by slug and File items by numeric id, so each is
                // looked up in its own set.
                if (type == "Page") {
                    EXPECT_TRUE(slugs.contains(item.value("page_url", "")));
                }
                if (type == "File") {
                    EXPECT_TRUE(file_ids.contains(item.value("content_id", 0)));
                }
                if (type == "ExternalUrl") {
                    EXPECT_TRUE(is_text(item, "external_url"));
                }
            }
        }
        for (const auto& t : tabs) {
            EXPECT_TRUE(is_text(t, "id") && is_text(t, "label") && is_text(t, "html_url")) << t.dump();
            if (t.contains("hidden")) {
                EXPECT_TRUE(t["hidden"].is_boolean());
            }
        }
        for (const auto& n : announcements) {
            EXPECT_TRUE(is_int(n, "id") && is_text(n, "title") && is_text(n, "message") && is_text(n, "html_url"));
            EXPECT_TRUE(is_date_or_null(n, "posted_at") && is_date_or_null(n, "created_at"));
        }
        // Each submission row must belong to an assignment of this same course. Its comment list
        // may be empty but must be there.
        auto assignment_ids = ids_of(assignments);
        for (const auto& s : submissions) {
            EXPECT_TRUE(assignment_ids.contains(s["assignment_id"].get<std::int64_t>()));
            ASSERT_TRUE(s["submission_comments"].is_array());
            for (const auto& c : s["submission_comments"]) EXPECT_TRUE(is_text(c, "comment"));
        }
    }
};

TEST_F(Fixtures, EveryFileIsKnownAndParses) {
    // The first group is the course number and the second the kind of file, which decides the
    // shape expected below.
    const std::regex course_file(
        R"(course_(\d+)_(assignments|assignment_groups|syllabus|pages|files|modules|tabs|announcements|submissions|grading_standards)\.json)");
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(fixtures_dir())) {
        std::string name = entry.path().filename().string();
        SCOPED_TRACE(name);
        ++count;
        Json parsed = file(name);
        std::smatch m;
        if (name == "courses.json") {
            EXPECT_TRUE(parsed.is_array());
        } else if (name == "users_self.json") {
            EXPECT_TRUE(parsed.is_object() && is_text(parsed, "name"));
        } else if (std::regex_match(name, m, course_file)) {
            // This holds both ways: a syllabus must be an object, and no other course file may be
            // one.
            EXPECT_EQ(parsed.is_object(), m[2] == "syllabus");
        } else {
            ADD_FAILURE() << "unexpected fixture file";
        }
    }
    // An empty or wrong directory would pass the loop unnoticed. Five usable courses with the nine
    // files check_course reads already make 45.
    EXPECT_GT(count, 40);
}

TEST_F(Fixtures, TheDemoAccountIsComplete) {
    Json courses = file("courses.json");
    ASSERT_EQ(courses.size(), 7u);
    auto ids = usable_ids();
    ASSERT_EQ(ids.size(), 5u) << "a locked and a nameless course are dropped";
    for (auto id : ids) {
        SCOPED_TRACE(id);
        check_course(id);
    }
}

// Every row of the read table that has a fixture answers the same from the fixture as from a
// Canvas serving that fixture, page by page.
TEST_F(Fixtures, EveryResourceReadsTheSameThroughTheFakeCanvas) {
    FakeCanvas canvas;
    // Lists longer than four entries arrive in several pages, nine entries in three, so the live
    // reader has to join them to match the file.
    canvas.set_page_size(4);
    config::connect_canvas(canvas.base_url(), canvas.token());
    const Context live = request_context(DataSource::Live);
    const Context offline = request_context(DataSource::Fixtures);
    // Canvas's pages listing carries no bodies, one course read for its scores brings no term or
    // teachers, and a course with its syllabus is compared on it.
    auto comparable = [](const Resource* r, Json value) {
        // Rows are recognised by address. The value is the lambda's own copy, and erasing an
        // absent key does nothing, so both sides can be trimmed alike.
        if (r == &resources::COURSE) {
            value.erase("term");
            value.erase("teachers");
        }
        if (r == &resources::PAGES)
            for (auto& page : value) page.erase("body");
        if (r == &resources::SYLLABUS) return Json(value["syllabus_body"]);
        if (r == &resources::ASSIGNMENT) value.erase("submission");  // asked for by the listing only
        return value;
    };
    // A row that picks one entry of a list is read for every entry the list holds.
    auto targets = [&](const Resource* r, std::int64_t id) {
        // Other rows are read once per course, with the course id alone.
        if (r->pick != FixturePick::Entry) return std::vector<Target>{Target(id)};
        std::vector<Target> out;
        auto list = share_fixture("course_" + std::to_string(id) +
                                  (r == &resources::PAGE         ? "_pages.json"
                                   : r == &resources::ASSIGNMENT ? "_assignments.json"
                                                                 : "_announcements.json"));
        // ASSERT cannot be used in a lambda that returns a value, so a failed load is recorded
        // here and yields no targets.
        EXPECT_TRUE(list.has_value());
        if (list)
            for (const auto& entry : **list) {
                const Json& key = entry[std::string(r->entry_key)];
                // dump() would put quotes around a string key, so strings are taken as they are; a
                // numeric key such as 12 becomes "12".
                out.emplace_back(id, 0, key.is_string() ? key.get<std::string>() : key.dump());
            }
        return out;
    };
    std::size_t compared = 0;
    for (auto id : usable_ids()) {
        for (const Resource* r : resources::all()) {
            if (r->pick == FixturePick::LiveOnly || r->pick == FixturePick::NoFixture) continue;
            for (const Target& target : targets(r, id)) {
                SCOPED_TRACE(std::string(r->name) + " of course " + std::to_string(id) + " " + target.ref);
                auto from_file = read(*r, offline, target);
                // A course without a front page is a valid answer, provided both sources say 404.
                // It is not counted as a comparison.
                if (!from_file && r == &resources::FRONT_PAGE) {
                    EXPECT_EQ(from_file.error().status, 404);
                    EXPECT_EQ(read(*r, live, id).error().status, 404);
                    continue;
                }
                ASSERT_TRUE(from_file.has_value()) << from_file.error().message;
                auto from_canvas = read(*r, live, target);
                ASSERT_TRUE(from_canvas.has_value()) << from_canvas.error().message;
                EXPECT_EQ(comparable(r, *from_canvas), comparable(r, *from_file));
                ++compared;
            }
        }
    }
    // Skipped rows and empty lists compare nothing, so a floor is needed: 100 over five courses is
    // 20 reads each on average.
    EXPECT_GE(compared, 100u);
}

}  // namespace
}  // namespace tw::canvas
