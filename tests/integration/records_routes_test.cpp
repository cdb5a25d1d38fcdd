/*
 * Exercises the HTTP routes for marks, drafts, overrides and class materials by sending requests
 * to a test server and checking status, body and, in places, log lines or the store itself. Most
 * requests go through two fixture helpers that take the expected status and hand back parsed JSON;
 * uploads, file downloads and oversized bodies use the raw client, because there the response
 * object itself is examined. Two kinds of failure are kept apart: malformed input gets a 4xx
 * status, while a save the database cannot take is still a 200 whose body has "saved" false and a
 * reason. Tests that change the database path or the write patience must do so before the requests
 * that depend on it.
 */
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "records/db.hpp"
#include "records/marks.hpp"
#include "support/http_client.hpp"
#include "support/http_json.hpp"

namespace tw {
namespace {

using json = nlohmann::ordered_json;  // answers are compared with their key order

class RecordsRoutesTest : public test::ServerTest {
protected:
    // The default of 200 also covers refused saves, so a caller that cares whether the data was
    // stored has to look at "saved" in the returned body.
    json send(const std::string& method, const std::string& path, const std::string& body, int expected_status = 200) {
        return test::send_json(http(), method, path, body, expected_status);
    }
    json get(const std::string& path, int expected_status = 200) {
        return test::get_json(http(), path, expected_status);
    }
};

TEST_F(RecordsRoutesTest, MarkAnswersTheStoredRecord) {
    // A negative id is valid here, and the unknown key "extra" must be ignored rather than
    // refused.
    auto mark = send("POST", "/api/marks", R"({"assignment_id": -4, "complete": false, "extra": 1})");
    EXPECT_EQ(mark["user_id"], 1);
    EXPECT_EQ(mark["assignment_id"], -4);
    EXPECT_EQ(mark["complete"], false);
    EXPECT_TRUE(mark["updated_at"].is_string());
}

TEST_F(RecordsRoutesTest, DraftRoundTripAndBlankSave) {
    // A draft that was never saved reads as empty text with a null time and status 200, not as a
    // 404.
    EXPECT_EQ(get("/api/assignments/-2/draft"), json::parse(R"({"text":"","updated_at":null})"));

    auto saved = send("PUT", "/api/assignments/-2/draft", R"({"text":"\n\nOpening line"})");
    EXPECT_EQ(saved["text"], "\n\nOpening line");
    EXPECT_EQ(saved["saved"], true);
    auto read = get("/api/assignments/-2/draft");
    EXPECT_EQ(read["text"], "\n\nOpening line");
    // Equal times show that reading returns the stamp stored by the save and does not make a new
    // one.
    EXPECT_EQ(read["updated_at"], saved["updated_at"]);

    // Text of nothing but whitespace clears the draft, so the time goes back to null though
    // "saved" is true. Leading newlines before real text, as saved above, must survive untouched.
    EXPECT_EQ(send("PUT", "/api/assignments/-2/draft", R"({"text":"   "})"),
              json::parse(R"({"text":"","updated_at":null,"saved":true})"));
    EXPECT_EQ(get("/api/assignments/-2/draft"), json::parse(R"({"text":"","updated_at":null})"));
    // The text defaults to "" and so clears as well.
    (void)send("PUT", "/api/assignments/8/draft", R"({"text":"x"})");
    EXPECT_EQ(send("PUT", "/api/assignments/8/draft", "{}")["text"], "");
}

TEST_F(RecordsRoutesTest, OverridesAnswerTheirRecords) {
    auto due = send("POST", "/api/overrides/due", R"({"assignment_id": 12, "due_at": "2026-09-14"})");
    EXPECT_EQ(due["due_at"], "2026-09-14");
    // Leaving due_at out has the same effect as clearing it: the date set just before comes back
    // as null.
    EXPECT_EQ(send("POST", "/api/overrides/due", R"({"assignment_id": 12})")["due_at"], nullptr);

    auto name = send("POST", "/api/overrides/class-name", R"({"course_id": 7, "name": "  Stats  "})");
    EXPECT_EQ(name["name"], "Stats");
    auto rate = send("POST", "/api/overrides/penalty", R"({"course_id": 7, "penalty_rate": 0.1})");
    // Exact comparison of doubles holds because 0.1 in the request and 0.1 in the test parse to
    // the same nearest double, and no arithmetic is expected in between.
    EXPECT_EQ(rate["penalty_rate"], 0.1);
    EXPECT_EQ(rate["course_id"], 7);
    EXPECT_EQ(send("POST", "/api/overrides/penalty", R"({"course_id": 7, "penalty_rate": null})")["penalty_rate"],
              nullptr);
    auto cleared = send("POST", "/api/overrides/class-name", R"({"course_id": 7, "name": "   "})");
    EXPECT_EQ(cleared["name"], nullptr);
    // Comparing the dumped string pins key order and the explicit null. The time differs on each
    // run, so it is spliced in from the answer itself.
    EXPECT_EQ(cleared.dump(), R"({"user_id":1,"course_id":7,"name":null,"updated_at":")" +
                                  cleared["updated_at"].get<std::string>() + "\"}");
}

TEST_F(RecordsRoutesTest, MalformedInputIsRefusedWith422) {
    struct Case {
        const char* name;
        const char* method;
        const char* path;
        const char* body;
    };
    const Case cases[] = {
        {"mark without id", "POST", "/api/marks", R"({"complete": true})"},
        {"mark without complete", "POST", "/api/marks", R"({"assignment_id": 3})"},
        {"mark id as text", "POST", "/api/marks", R"({"assignment_id": "3", "complete": true})"},
        {"mark id fractional", "POST", "/api/marks", R"({"assignment_id": 3.5, "complete": true})"},
        // Beyond 64 bits an id must not wrap round to another (a manual -1 or the lowest id).
        {"mark id 2^64-1", "POST", "/api/marks", R"({"assignment_id": 18446744073709551615, "complete": true})"},
        {"mark id 2^63", "POST", "/api/marks", R"({"assignment_id": 9223372036854775808, "complete": true})"},
        {"mark id huge float", "POST", "/api/marks", R"({"assignment_id": 1e300, "complete": true})"},
        {"mark complete as text", "POST", "/api/marks", R"({"assignment_id": 3, "complete": "yes"})"},
        {"mark body not json", "POST", "/api/marks", "assignment_id=3"},
        {"draft text as number", "PUT", "/api/assignments/3/draft", R"({"text": 5})"},
        {"draft path not an integer", "PUT", "/api/assignments/abc/draft", R"({"text": "x"})"},
        {"due without id", "POST", "/api/overrides/due", R"({"due_at": "2026-09-01"})"},
        {"due date as number", "POST", "/api/overrides/due", R"({"assignment_id": 3, "due_at": 20260901})"},
        {"penalty without course", "POST", "/api/overrides/penalty", R"({"penalty_rate": 0.1})"},
        {"penalty as text", "POST", "/api/overrides/penalty", R"({"course_id": 3, "penalty_rate": "10%"})"},
        {"name as list", "POST", "/api/overrides/class-name", R"({"course_id": 3, "name": ["a"]})"},
    };
    for (const auto& c : cases) {
        // Adds the case name to any failure inside send, which would otherwise point at the same
        // line for all the cases.
        SCOPED_TRACE(c.name);
        (void)send(c.method, c.path, c.body, 422);
    }
    (void)get("/api/assignments/1.5/draft", 422);
    (void)get("/api/assignments/-/draft", 422);
    // Nothing reached the stores.
    EXPECT_EQ(get("/api/assignments/3/draft")["text"], "");
    // Reads the store directly, for user 1, the user id that the routes put in their answers.
    EXPECT_TRUE(marks::get_marks(1).empty());
}

// A database that cannot be opened at all: writes say so, reads answer as if nothing were stored.
TEST_F(RecordsRoutesTest, StoreFailureIsLoggedAndAnsweredInWords) {
    { std::ofstream(dir() / "blocker") << "a file where the data folder should be"; }
    env().set("DB_PATH", (dir() / "blocker" / "app.db").string());
    reload();
    // Must be in place before the first request, since the log lines checked below come from the
    // requests that follow.
    log::Capture capture;
    EXPECT_EQ(send("POST", "/api/marks", R"({"assignment_id": 3, "complete": true})"),
              json({{"saved", false}, {"reason", "Couldn’t save — the database could not be used."}}));
    EXPECT_TRUE(capture.contains("error records: POST /api/marks not saved: database folder could not be created"))
        << testing::PrintToString(capture.lines());
    EXPECT_EQ(get("/api/assignments/3/draft"), json::parse(R"({"text":"","updated_at":null})"));
    EXPECT_EQ(get("/api/classes/7/materials"), json::parse(R"({"materials":[]})"));
    auto file = http().Get("/api/materials/1/file");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->status, 404);
    EXPECT_TRUE(capture.contains("error records: draft read failed; answering no draft. database folder could not"));
}

TEST_F(RecordsRoutesTest, BusyDatabaseIsARefusalNotA500) {
    (void)send("PUT", "/api/assignments/4/draft", R"({"text":"first"})");
    // Short waits keep the test quick: the lock below is held until the requests return, so each
    // write has to run out of patience.
    db::set_write_patience({std::chrono::milliseconds(20), std::chrono::milliseconds(200)});
    {
        // Another writer holds the database for longer than a write waits.
        db::Connection holder;
        // BEGIN IMMEDIATE takes SQLite's write lock at once, without needing a write first. A
        // plain BEGIN would take no lock yet and the requests would succeed.
        holder.exec("BEGIN IMMEDIATE");
        EXPECT_EQ(send("PUT", "/api/assignments/4/draft", R"({"text":"second"})"),
                  json({{"saved", false}, {"reason", std::string(db::BUSY_REASON)}}));
        EXPECT_EQ(send("POST", "/api/marks", R"({"assignment_id": 4, "complete": true})")["saved"], false);
        // The fields are form name, content, file name and content type, in that order.
        httplib::MultipartFormDataItems items = {{"file", "Week 1 notes", "notes.txt", "text/plain"}};
        auto upload = http().Post("/api/classes/7/materials", items);
        ASSERT_TRUE(upload);
        EXPECT_EQ(upload->status, 200);
        EXPECT_EQ(json::parse(upload->body), json({{"saved", false}, {"reason", std::string(db::BUSY_REASON)}}));
        holder.exec("ROLLBACK");
    }
    // Restores the default patience, which the block above does not do on leaving; the final save
    // should run with normal waits.
    db::set_write_patience({});
    // The refused save must leave the earlier text whole, and the same save succeeds once the lock
    // is gone.
    EXPECT_EQ(get("/api/assignments/4/draft")["text"], "first");
    EXPECT_EQ(send("PUT", "/api/assignments/4/draft", R"({"text":"second"})")["saved"], true);
}

TEST_F(RecordsRoutesTest, DraftsTakeLongTextsWithinTheirOwnLimit) {
    const std::string essay(3 * 1024 * 1024, 'w');  // beyond the JSON default, within the draft limit
    auto saved = send("PUT", "/api/assignments/5/draft", json({{"text", essay}}).dump());
    EXPECT_EQ(saved["saved"], true);
    // Only sizes are compared, so a failure prints two numbers instead of megabytes of text.
    EXPECT_EQ(get("/api/assignments/5/draft")["text"].get<std::string>().size(), essay.size());
    auto huge = http().Put("/api/assignments/5/draft", json({{"text", std::string(9 * 1024 * 1024, 'w')}}).dump(),
                           "application/json");
    // A request that fails in transport yields an empty result, so this must stop the test before
    // the status is dereferenced.
    ASSERT_TRUE(huge);
    EXPECT_EQ(huge->status, 413);
    // Other JSON routes keep the small limit.
    auto big_mark = http().Post("/api/marks", std::string(2 * 1024 * 1024, ' ') + "{}", "application/json");
    // Leading spaces are legal JSON, so this body would parse as {} and be refused with 422 for
    // its missing fields. Getting 413 shows that size alone decided, at 2 MiB, less than the 3 MiB
    // draft accepted above.
    ASSERT_TRUE(big_mark);
    EXPECT_EQ(big_mark->status, 413);
}

}  // namespace
}  // namespace tw
