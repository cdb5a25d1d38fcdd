/*
 * Drives the class memory routes over HTTP and checks their answers against the card store, which
 * the tests also call directly. Cards are seeded or read back through classmem as user 1, the user
 * the requests act for, so a card posted to a route can be counted in the store and a seeded one
 * can be patched by its id. Refusals come in two forms: a well-formed request that can't be
 * carried out gets a 200 with saved or found set to false, while malformed input gets a 422 with a
 * detail list.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "classes/classmem.hpp"
#include "records/db.hpp"
#include "support/http_client.hpp"
#include "support/http_json.hpp"
#include "support/testkit.hpp"

namespace tw {
namespace {

using json = nlohmann::ordered_json;  // answers are compared with their key order

// Compared word for word with the reason given by both POST and PATCH, so a change to the route's
// wording has to be made here too.
constexpr const char* DUPLICATE = "This class already has a card with that name.";

class ClassmemRoutesTest : public test::ServerTest {
protected:
    // The default of 200 also covers duplicates, blank cards and unknown ids, which are told apart
    // by the body and not by the status.
    json send(const std::string& method, const std::string& path, const std::string& body, int expected_status = 200) {
        return test::send_json(http(), method, path, body, expected_status);
    }
};

TEST_F(ClassmemRoutesTest, PostWritesAStudentCard) {
    // The title is sent with spaces around it and no kind is given; the card comes back trimmed to
    // "Office hours" and filed as a rule.
    auto card = send("POST", "/api/classes/101/memory", R"({"title": "  Office hours ", "content": "Tuesdays."})");
    ASSERT_TRUE(card.is_object());
    const auto created = card["created_at"].get<std::string>();
    // Comparing the dumped text pins the key order as well as the values. The id and timestamp
    // can't be known beforehand, so they are copied from the answer; reusing created for
    // updated_at also requires the two to be equal on a new card.
    EXPECT_EQ(card.dump(), R"({"id":)" + std::to_string(card["id"].get<std::int64_t>()) +
                               R"(,"user_id":1,"course_id":101,"kind":"rule","title":"Office hours",)"
                               R"("content":"Tuesdays.","origin":"student","pinned":0,"dismissed":0,)"
                               R"("source_ref":null,"value_key":null,"value_num":null,"occurred_at":null,)"
                               R"("created_at":")" +
                               created + R"(","updated_at":")" + created + R"(","saved":true})");

    // An unknown kind given as text falls back to rule, whereas a null kind is malformed and gets
    // a 422.
    EXPECT_EQ(send("POST", "/api/classes/101/memory", R"({"kind": "gossip", "title": "T", "content": "c"})")["kind"],
              "rule");
    // The title "T" is already taken by a rule, yet this card is saved: titles clash only within
    // one kind.
    EXPECT_EQ(send("POST", "/api/classes/101/memory", R"({"kind": "struggle", "title": "T", "content": "c"})")["kind"],
              "struggle");
    EXPECT_EQ(send("POST", "/api/classes/101/memory", R"({"title": "Office hours", "content": "again"})"),
              json({{"saved", false}, {"reason", DUPLICATE}}));
    // In the raw string, \n and \t are JSON escapes, so the server receives a real newline and tab
    // and must count them as blank.
    for (const char* blank : {R"({"title": " ", "content": "c"})", R"({"title": "t", "content": "\n\t"})"}) {
        SCOPED_TRACE(blank);
        EXPECT_EQ(send("POST", "/api/classes/101/memory", blank),
                  json({{"saved", false}, {"reason", "A card needs a name and a note."}}));
    }
    // Office hours, the rule T and the struggle T; the duplicate and the two blank posts stored
    // nothing.
    EXPECT_EQ(classmem::get_cards(1, 101).size(), 3u);
}

TEST_F(ClassmemRoutesTest, PatchEditsPinsAndAnswersConflictsAndStrangers) {
    (void)classmem::upsert_scanned(1, 101,
                                   {{"rule", "APA", "7th edition", "syllabus", {}, {}, {}},
                                    {"rule", "Late work", "5% a day", "syllabus", "late_penalty_rate", 0.05, {}}});
    // Late work was passed second but is expected first. The assertion below guards that order,
    // because every later PATCH uses this card's id.
    auto late = classmem::get_cards(1, 101)[0];
    ASSERT_EQ(late.title, "Late work");
    const std::string path = "/api/memory/" + std::to_string(late.id);

    auto pinned = send("PATCH", path, R"({"pinned": true})");
    EXPECT_EQ(pinned["pinned"], 1);
    EXPECT_EQ(pinned["origin"], "scanned");
    // Pinning alone leaves the scanned origin and the parsed rate in place, unlike the content
    // edit further down.
    EXPECT_EQ(pinned["value_num"], 0.05);
    EXPECT_EQ(pinned["saved"], true);
    EXPECT_FALSE(pinned.contains("occurred_display"));

    // A blank title with a pin changes nothing and still answers the stored card as saved.
    auto unchanged = send("PATCH", path, R"({"title": "   ", "pinned": false})");
    // Whole answers are compared, so the ignored request may not unpin the card or alter its
    // updated_at.
    EXPECT_EQ(unchanged, pinned);

    EXPECT_EQ(send("PATCH", path, R"({"title": "APA", "dismissed": true})"),
              json({{"found", true}, {"saved", false}, {"reason", DUPLICATE}}));
    EXPECT_EQ(send("PATCH", "/api/memory/999999", R"({"pinned": true})"), json({{"found", false}}));
    auto theirs = classmem::add_card(2, 101, "rule", "Theirs", "x");
    ASSERT_TRUE(theirs && *theirs);
    // Another user's card gets the same answer as an id that doesn't exist.
    EXPECT_EQ(send("PATCH", "/api/memory/" + std::to_string((*theirs)->id), R"({"title": "Mine"})"),
              json({{"found", false}}));

    // Rewriting the content makes the card the student's and drops its value_key, since the stored
    // 0.05 came with the old "5% a day" text. The unknown key "extra" is ignored, and the pin set
    // earlier survives.
    auto edited = send("PATCH", path, R"({"content": "10% a day", "dismissed": true, "extra": 1})");
    EXPECT_EQ(edited["content"], "10% a day");
    EXPECT_EQ(edited["origin"], "student");
    EXPECT_EQ(edited["value_key"], nullptr);
    EXPECT_EQ(edited["dismissed"], 1);
    EXPECT_EQ(edited["pinned"], 1);
    EXPECT_EQ(edited["title"], "Late work");
    EXPECT_EQ(edited["saved"], true);
}

TEST_F(ClassmemRoutesTest, TheDeckSaysWhenTheClassWasLastReadAndListsDismissedCardsWhenAsked) {
    // A scan that finished: the read starts no other and names its end in the student's zone.
    auto scan = classmem::start_scan(1, 101);
    (void)classmem::finish_scan(scan.id, classmem::ScanStatus::Ok);
    // A fixed end time makes the display text predictable: 21:04 UTC is expected as 9:04 PM, so
    // the student's zone in this test has no offset from UTC.
    db::Connection().run("UPDATE class_scan SET finished_at = ? WHERE id = ?", {"2026-12-18T21:04:00Z", scan.id});
    (void)classmem::upsert_scanned(1, 101,
                                   {{"rule", "APA", "7th edition", "syllabus", {}, {}, {}},
                                    {"rule", "Late work", "5% a day", "syllabus", {}, {}, {}}});
    auto late = classmem::get_cards(1, 101)[0];
    ASSERT_EQ(late.title, "Late work");
    (void)send("PATCH", "/api/memory/" + std::to_string(late.id), R"({"dismissed": true})");

    auto titles = [](const json& cards) {
        std::vector<std::string> out;
        for (const auto& c : cards) out.push_back(c["title"]);
        return out;
    };
    auto plain = send("GET", "/api/classes/101/memory", "");
    EXPECT_EQ(titles(plain["cards"]), std::vector<std::string>{"APA"});
    EXPECT_EQ(plain["scan"]["id"], scan.id);
    EXPECT_EQ(plain["last_read_display"], "Dec 18, 9:04 PM");
    // Without the query flag the key is absent, not an empty list.
    EXPECT_FALSE(plain.contains("dismissed"));

    auto asked = send("GET", "/api/classes/101/memory?dismissed=1", "");
    EXPECT_EQ(titles(asked["cards"]), std::vector<std::string>{"APA"});
    EXPECT_EQ(titles(asked["dismissed"]), std::vector<std::string>{"Late work"});
    EXPECT_EQ(asked["dismissed"][0]["dismissed"], 1);

    // A scan that failed, or runs, has not read the class.
    auto failed = classmem::start_scan(1, 101);
    (void)classmem::finish_scan(failed.id, classmem::ScanStatus::Error, "scan failed: no route");
    // The earlier successful scan is still stored, but the latest one decides, so its failure
    // leaves no last-read time.
    EXPECT_EQ(send("GET", "/api/classes/101/memory", "")["last_read_display"], nullptr);
}

TEST_F(ClassmemRoutesTest, MalformedInputIsRefusedWith422) {
    struct Case {
        const char* name;
        const char* method;
        const char* path;
        const char* body;
    };
    const Case cases[] = {
        {"post without title", "POST", "/api/classes/101/memory", R"({"content": "c"})"},
        {"post without content", "POST", "/api/classes/101/memory", R"({"title": "t"})"},
        {"post title as number", "POST", "/api/classes/101/memory", R"({"title": 5, "content": "c"})"},
        {"post kind null", "POST", "/api/classes/101/memory", R"({"kind": null, "title": "t", "content": "c"})"},
        {"post body not json", "POST", "/api/classes/101/memory", "title=t&content=c"},
        {"post course not an integer", "POST", "/api/classes/abc/memory", R"({"title": "t", "content": "c"})"},
        {"patch pinned as text", "PATCH", "/api/memory/1", R"({"pinned": "yes"})"},
        {"patch title as list", "PATCH", "/api/memory/1", R"({"title": ["t"]})"},
        {"patch body a list", "PATCH", "/api/memory/1", "[]"},
        {"patch id not an integer", "PATCH", "/api/memory/1.5", R"({"pinned": true})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The PATCH cases name card 1 although this test creates no card, so a 422 instead of
        // found false shows that input is checked before the card is looked up.
        auto answer = send(c.method, c.path, c.body, 422);
        EXPECT_TRUE(answer.contains("detail"));
    }
    // Both missing fields are reported in one answer, title before content.
    EXPECT_EQ(send("POST", "/api/classes/101/memory", "{}", 422).dump(),
              R"({"detail":[{"loc":["body","title"],"msg":"field required","type":"value_error.missing"},)"
              R"({"loc":["body","content"],"msg":"field required","type":"value_error.missing"}]})");
    EXPECT_TRUE(classmem::get_cards(1, 101).empty());
    // PATCH is the only method of the card path.
    auto res = http().Get("/api/memory/1");
    // The result is empty when no response arrived, so it must be checked before status is read.
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 405);
}

}  // namespace
}  // namespace tw
