// Grounding's pieces that need no Canvas: what anchors an assignment, the outline's one sentence
// per unit, the announcements' dated titles and the source of each kind of module item.
#include "canvas/grounding.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/testkit.hpp"

namespace tw::canvas {
namespace {

// Host shared by the context and the expected links. It has no trailing slash, because the
// expectations append paths that start with one.
const std::string BASE = "https://school.test";

// Sets the source and the base address and leaves the token unset. The outline and item tests
// compare links built from this address, so the context and BASE must stay the same.
Context context() {
    Context ctx;
    ctx.source = DataSource::Live;
    ctx.canvas.base_url = BASE;
    return ctx;
}

// The course and the assignment stay at 77 and 501 while the text and the quiz id vary. An id has
// to match in full: 5012 starts with 501 and 177 ends with 77, yet neither is an anchor. What may
// follow the id is the end of the text, a closing bracket or a query.
TEST(GroundingAnchor, LinksTheAssignmentOrItsQuizOnly) {
    struct Case {
        const char* name;
        std::string text;
        // Quiz id of the assignment under test. With none given, a quiz link in the right course
        // does not anchor, even the same link that does when 8801 is passed.
        std::optional<std::int64_t> quiz;
        bool anchors;
    };
    const Case cases[] = {
        {"the assignment", "Due (https://school.test/courses/77/assignments/501) .", std::nullopt, true},
        {"at the end of the text", "https://school.test/courses/77/assignments/501", std::nullopt, true},
        {"with a query", "(https://school.test/courses/77/assignments/501?module_item_id=3)", std::nullopt, true},
        {"its quiz", "Take (https://school.test/courses/77/quizzes/8801) .", 8801, true},
        {"a quiz when the assignment has none", "(https://school.test/courses/77/quizzes/8801)", std::nullopt, false},
        {"an id that goes on", "(https://school.test/courses/77/assignments/5012)", std::nullopt, false},
        {"a quiz id that goes on", "(https://school.test/courses/77/quizzes/88012)", 8801, false},
        {"another course", "(https://school.test/courses/78/assignments/501)", std::nullopt, false},
        {"a course id that ends the same", "(https://school.test/courses/177/assignments/501)", std::nullopt, false},
        {"another assignment", "(https://school.test/courses/77/assignments/502)", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(links_assignment(c.text, 77, 501, c.quiz), c.anchors);
    }
    // This looser check takes a course and no assignment, so quiz 9 and assignment 1 both count
    // although neither is known to the test. A page link, or an assignment link in course 78, does
    // not.
    EXPECT_TRUE(links_any_assignment("(https://school.test/courses/77/quizzes/9)", 77));
    EXPECT_TRUE(links_any_assignment("(https://school.test/courses/77/assignments/1)", 77));
    EXPECT_FALSE(links_any_assignment("(https://school.test/courses/77/pages/week-1)", 77));
    EXPECT_FALSE(links_any_assignment("(https://school.test/courses/78/assignments/1)", 77));
}

// Fills just the fields that the outline expectations turn on. The module id is separate from the
// module name, so a unit can be nameless and still be its own group.
ModuleItem unit_item(std::int64_t module_id, std::optional<std::string> module, std::optional<std::string> title,
                     std::string type = "Page") {
    ModuleItem i;
    i.module_id = module_id;
    i.module = std::move(module);
    i.title = std::move(title);
    i.type = std::move(type);
    return i;
}

// The last row belongs to module 1 but comes after modules 2 and 3. Its title must join the first
// sentence instead of opening a second "Week 1".
TEST(GroundingOutline, OneSentencePerUnitInOrderOfFirstAppearance) {
    const std::vector<ModuleItem> items = {
        unit_item(1, "Week 1", "Intro", "SubHeader"),
        unit_item(1, "Week 1", "Reading 1"),
        unit_item(2, "Week 2", ""),
        unit_item(3, "", "Lab"),
        unit_item(1, "Week 1", "Quiz 1", "Quiz"),
    };
    auto outline = outline_source(context(), 77, items);
    ASSERT_TRUE(outline);
    EXPECT_EQ(outline->kind, "outline");
    EXPECT_EQ(outline->title, "Course outline — all units");
    EXPECT_EQ(outline->canvas_url, BASE + "/courses/77/modules");
    // Module 1 collects Intro, Reading 1 and Quiz 1, the sub-header's title included. Module 2 has
    // one item with an empty title, so just its name remains. Module 3 has an empty name and is
    // called "Unit".
    EXPECT_EQ(outline->content_text, "Week 1: Intro, Reading 1, Quiz 1. Week 2. Unit: Lab.");
    EXPECT_FALSE(outline->media_path);
    // A course without items yields no source at all, not one with empty text.
    EXPECT_FALSE(outline_source(context(), 77, {}));
}

// The titles carry a local date, so the zone is pinned here. Without it the expected days would
// hang on whatever zone is in force.
class GroundingAnnouncements : public test::SandboxedTest {
    void configure(test::ScopedEnv& env) override { env.set("TIMEZONE", "America/Chicago"); }
};

// Twelve give ten, in the order given (newest first), each dated in the student's zone.
TEST_F(GroundingAnnouncements, TenDatedInTheirTitles) {
    std::vector<Announcement> all;
    // Counting down puts the newest first, so index i holds Note 12 - i. The index checks below
    // rely on that.
    for (int day = 12; day >= 1; --day) {
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "2026-09-%02dT03:00:00Z", day);
        all.push_back({"Note " + std::to_string(day), day == 12 ? "" : "Text.", std::string(stamp),
                       BASE + "/courses/77/discussion_topics/" + std::to_string(day)});
    }
    // Index 1 is Note 11. An unreadable date costs it the bracketed date in its title, but it
    // keeps its place and its text.
    all[1].posted_at = "not a date";
    auto sources = announcement_sources(all);
    // Asserted before indexing, since the checks below reach sources[9]. Notes 2 and 1 are the
    // ones cut.
    ASSERT_EQ(sources.size(), GROUNDED_ANNOUNCEMENTS);
    // Three in the morning in UTC is the evening before in Chicago.
    EXPECT_EQ(sources[0].title, "Announcement (Sep 11) — Note 12");
    EXPECT_FALSE(sources[0].content_text);  // an empty message is a link only
    EXPECT_EQ(sources[1].title, "Announcement — Note 11");
    EXPECT_EQ(sources[1].content_text, "Text.");
    // Index 9 is Note 3, stamped 03:00 UTC on Sep 3. Chicago is five hours behind in September,
    // which makes it 22:00 on Sep 2.
    EXPECT_EQ(sources[9].title, "Announcement (Sep 2) — Note 3");
    EXPECT_EQ(sources[9].canvas_url, BASE + "/courses/77/discussion_topics/3");
    for (const auto& s : sources) EXPECT_EQ(s.kind, "announcement");
}

TEST(GroundingItemSource, EachKindOfItem) {
    auto make = [](std::string type, std::optional<std::int64_t> content_id = std::nullopt,
                   std::optional<std::string> page_url = std::nullopt,
                   std::optional<std::string> external = std::nullopt) {
        ModuleItem i;
        i.id = 9;
        // The title has to be built before the next line moves the type away.
        i.title = type + " item";
        i.type = std::move(type);
        i.canvas_url = BASE + "/courses/77/modules/items/9";
        i.content_id = content_id;
        i.page_url = std::move(page_url);
        i.external_url = std::move(external);
        return i;
    };
    // Page texts by URL name. "blank" was read and is empty, while "week-9" in the table below has
    // no entry, so the two outcomes can be told apart.
    const std::map<std::string, std::string> pages = {{"week-1", "Read chapter 1."}, {"blank", ""}};
    struct Case {
        const char* name;
        ModuleItem item;
        // The assignment being grounded. Its own row (501 against 501) gives no source, but with
        // no assignment set the same row becomes an ordinary module item.
        std::optional<std::int64_t> assignment;
        std::optional<std::string> kind;  // none: no source
        std::optional<std::string> url;
        std::optional<std::string> text;
    };
    const std::string item_page = BASE + "/courses/77/modules/items/9";
    // Links depend on the type: a file with an id points at /files/9001, a file without one falls
    // back to the item's page, and an outside link keeps its own address.
    const Case cases[] = {
        {"a sub-header", make("SubHeader"), std::nullopt, std::nullopt, {}, {}},
        {"the assignment itself", make("Assignment", 501), 501, std::nullopt, {}, {}},
        {"the assignment picked by hand", make("Assignment", 501), std::nullopt, "module_item", item_page, {}},
        {"another assignment", make("Assignment", 502), 501, "module_item", item_page, {}},
        {"a file", make("File", 9001), 501, "file", BASE + "/courses/77/files/9001", {}},
        {"a file without its id", make("File"), 501, "file", item_page, {}},
        {"a page", make("Page", 4, "week-1"), 501, "module_item", item_page, "Read chapter 1."},
        {"an empty page", make("Page", 5, "blank"), 501, "module_item", item_page, ""},
        {"a page that was not read", make("Page", 6, "week-9"), 501, "module_item", item_page, {}},
        {"an outside link",
         make("ExternalUrl", 0, std::nullopt, "https://sim.test/x"),
         501,
         "module_item",
         "https://sim.test/x",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = item_source(context(), 77, c.item, pages, c.assignment);
        ASSERT_EQ(s.has_value(), c.kind.has_value());
        // Rows that expect no source end here. The lines below dereference both optionals, which
        // needs a value in each.
        if (!s) continue;
        EXPECT_EQ(s->kind, *c.kind);
        EXPECT_EQ(s->title, c.item.title);
        EXPECT_EQ(s->canvas_url, c.url);
        // Compared as optionals, so the empty text of a page that was read differs from the unset
        // text of one that was not.
        EXPECT_EQ(s->content_text, c.text);
        EXPECT_FALSE(s->media_path);
    }
}

TEST(GroundingModes, NamesRoundTrip) {
    for (auto mode : {GroundingMode::Broad, GroundingMode::Anchored, GroundingMode::Spine, GroundingMode::Picked})
        EXPECT_EQ(parse_grounding_mode(to_string(mode)), mode);
    EXPECT_EQ(to_string(GroundingMode::Spine), "spine");
    // Parsing is case-sensitive: a capitalised name is refused instead of being matched to a mode.
    EXPECT_FALSE(parse_grounding_mode("Broad"));
}

}  // namespace
}  // namespace tw::canvas
