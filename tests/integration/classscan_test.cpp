// The class scan through the real server and the scan workers, with Canvas (the demo account),
// OpenRouter and the ratings service as fakes on loopback: the first read of a deck starting one
// scan (and only one when reads race), the cards a reply writes and the ones the code refuses, a
// rescan that leaves the student's cards, pins and dismissals alone, the reasons a scan closes with,
// the penalty the syllabus sets, abandoned rows, and a server killed in the middle of a scan.

#include <signal.h>

#include <condition_variable>
#include <deque>
#include <latch>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "classes/classmem.hpp"
#include "classes/classscan.hpp"
#include "classes/instructor.hpp"
#include "core/config.hpp"
#include "core/dates.hpp"
#include "core/log.hpp"
#include "fakes/fake_canvas.hpp"
#include "fakes/fake_openrouter.hpp"
#include "fakes/fake_rmp.hpp"
#include "records/db.hpp"
#include "records/overrides.hpp"
#include "shell/launcher.hpp"
#include "support/http_client.hpp"
#include "support/http_json.hpp"

// Its own namespace: the names below would meet other files' in the same unity batch.
namespace tw::classscan_test {
namespace {

using nlohmann::json;
using test::ChatAnswer;
using test::FakeCanvas;
using test::FakeChat;
using test::FakeOpenRouter;
using test::FakeRmp;

constexpr std::int64_t BIO = 41021;  // syllabus, three announcements, feedback on graded work; Maya Okafor
constexpr std::int64_t HON = 41024;  // no syllabus text, one announcement, no late penalty anywhere
constexpr const char* RCC = "Ridgefield Community College";
constexpr double CALL_COST = 0.00042;  // what every fake completion reports
constexpr const char* MODEL = FakeChat::DEFAULT_MODEL;

json card(std::string kind, std::string title, std::string content) {
    return {{"kind", std::move(kind)}, {"title", std::move(title)}, {"content", std::move(content)}};
}
std::string reply_of(const json& cards) {
    return json{{"cards", cards}}.dump();
}

class ClassScan : public test::ServerTest {
protected:
    void configure(test::ScopedEnv& env) override {
        env.set("CANVAS_BASE_URL", canvas.base_url());
        env.set("CANVAS_TOKEN", canvas.token());
        env.set("CANVAS_SOURCE", "live");
        env.set("TW_OPENROUTER_URL", router.base_url());
        env.set("OPENROUTER_API_KEY", router.key());
        env.set("TW_SERVER_URL", "");
        env.set("TW_RMP_URL", rmp.base_url());
        env.set("AI_SCAN_MODEL", "scan/model");
        env.set("TIMEZONE", "America/Chicago");
    }

    void SetUp() override {
        ServerTest::SetUp();
        // The school is known, so the instructor step asks the model nothing for a teacher nobody
        // has rated: every call the model gets is the scan's own.
        (void)overrides::set_setting(1, overrides::keys::SCHOOL, RCC);
        router.chat().respond([this](const FakeChat::Request& req) {
            if (req.json["messages"][0]["content"] != classscan::INSTRUCTIONS)
                return FakeChat::error(400, "a task the test did not expect");
            std::lock_guard lock(mu);
            if (replies.empty()) return FakeChat::reply(R"({"cards": []})");
            auto next = std::move(replies.front());
            replies.pop_front();
            return next;
        });
    }

    void TearDown() override {
        router.clear_switches();  // a test that stopped early may have left the model held
        drain();
        ServerTest::TearDown();
    }

    // Waits until every job queued on the scan workers so far has run: two jobs that wait for each
    // other hold both workers at once only when nothing older is running or waiting.
    static void drain() {
        struct Meeting {
            std::mutex mu;
            std::condition_variable cv;
            int arrived = 0;
        };
        auto meeting = std::make_shared<Meeting>();
        auto meet = [meeting] {
            std::unique_lock lock(meeting->mu);
            ++meeting->arrived;
            meeting->cv.notify_all();
            meeting->cv.wait_for(lock, std::chrono::seconds(20), [&] { return meeting->arrived >= 2; });
        };
        static int round = 0;
        ++round;
        auto a = instructor::submit("scan test drain a " + std::to_string(round), meet);
        auto b = instructor::submit("scan test drain b " + std::to_string(round), meet);
        ASSERT_TRUE(a && b);
        ASSERT_EQ(a->done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        ASSERT_EQ(b->done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    }

    void answer(ChatAnswer a) {
        std::lock_guard lock(mu);
        replies.push_back(std::move(a));
    }
    void answer_cards(const json& cards) { answer(FakeChat::reply(reply_of(cards))); }

    json memory(std::int64_t course) {
        return test::get_json<json>(http(), "/api/classes/" + std::to_string(course) + "/memory");
    }
    json rescan(std::int64_t course) {
        return test::send_json<json>(http(), "POST", "/api/classes/" + std::to_string(course) + "/scan", "{}");
    }
    // The deck's answer once its scan has closed.
    json settled(std::int64_t course) {
        json answer;
        EXPECT_TRUE(test::eventually(
            [&] {
                answer = memory(course);
                return answer["scan"].is_object() && answer["scan"]["status"] != "running";
            },
            std::chrono::seconds(60)))
            << answer.dump();
        return answer;
    }

    // The scan calls the model was sent, in order.
    std::vector<json> scan_calls() {
        std::vector<json> out;
        for (const auto& r : router.chat().requests())
            if (r.json["messages"][0]["content"] == classscan::INSTRUCTIONS) out.push_back(r.json);
        return out;
    }
    static std::int64_t scan_rows(std::int64_t course) {
        (void)classmem::latest_scan(1, course);  // the store's tables, in a file no read has touched yet
        db::Connection conn;
        return conn.query_one("SELECT COUNT(*) AS n FROM class_scan WHERE course_id = ?", {course})
            ->integer("n")
            .value_or(-1);
    }
    // Every card of the class, dismissed ones included, by title.
    static std::map<std::string, classmem::Card> deck(std::int64_t course) {
        std::map<std::string, classmem::Card> out;
        for (auto& c : classmem::get_cards(1, course, classmem::Dismissed::Include, std::nullopt))
            out[c.title] = std::move(c);
        return out;
    }
    static std::vector<std::string> titles_shown(const json& answer) {
        std::vector<std::string> out;
        for (const auto& c : answer["cards"]) out.push_back(c["title"]);
        return out;
    }
    static void age(std::int64_t scan_id, std::chrono::minutes minutes) {
        db::Connection conn;
        (void)conn.run("UPDATE class_scan SET started_at = ? WHERE id = ?",
                       {dates::now_iso(dates::now() - minutes), scan_id});
    }

    FakeCanvas canvas;
    FakeOpenRouter router;
    FakeRmp rmp;
    std::mutex mu;
    std::deque<ChatAnswer> replies;
};

// Four first reads at once (the class page, the Today list's prefetch, two windows) against a model
// that has not answered yet: one scan row, one call, and every read sees that scan's row.
TEST_F(ClassScan, TheFirstReadsOfADeckStartOneScanAndItsCardsAppear) {
    router.stall(FakeOpenRouter::PATH);
    answer_cards(json::array({card("rule", "Late work", "Late labs lose 10% a day."),
                              card("descriptor", "Cell biology lab", "A lab course on cell structure.")}));
    constexpr int READS = 4;
    std::latch go(READS);
    std::vector<json> reads(READS);
    std::vector<std::thread> readers;
    for (int i = 0; i < READS; ++i)
        readers.emplace_back([&, i] {
            auto client = server().client();
            go.arrive_and_wait();
            reads[i] = test::get_json<json>(*client, "/api/classes/41021/memory");
        });
    for (auto& t : readers) t.join();
    ASSERT_TRUE(router.await_held(1));

    for (const auto& r : reads) {
        EXPECT_EQ(r["scan"]["status"], "running") << r.dump();
        EXPECT_EQ(r["scan"]["id"], reads[0]["scan"]["id"]);
        EXPECT_EQ(r["scan"]["finished_at"], nullptr);
    }
    EXPECT_EQ(scan_rows(BIO), 1);
    router.release(FakeOpenRouter::PATH);

    const json done = settled(BIO);
    EXPECT_EQ(done["scan"]["id"], reads[0]["scan"]["id"]);
    EXPECT_EQ(done["scan"]["status"], "ok");
    EXPECT_EQ(done["scan"]["error"], nullptr);
    EXPECT_EQ(done["scan"]["model"], MODEL);
    EXPECT_DOUBLE_EQ(done["scan"]["cost"].get<double>(), CALL_COST);
    EXPECT_EQ(done["has_syllabus"], true);  // the scan's read keeps the class's copy of Canvas's syllabus
    // The instructor step ran first and wrote its card beside the scan's.
    EXPECT_EQ(titles_shown(done), (std::vector<std::string>{"Late work", "Cell biology lab", "Maya Okafor"}));

    const auto calls = scan_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["model"], "scan/model");
    EXPECT_FALSE(calls[0].value("stream", false));
    const std::string asked = calls[0]["messages"][1]["content"];
    // The instructor step ran first: its card is in the deck the scan was shown.
    EXPECT_TRUE(
        asked.starts_with("COURSE: BIO 201: Cell Biology (Fall 2026) — Maya Okafor\n\nCURRENT DECK: "
                          R"({"cards":[{"kind":"instructor","title":"Maya Okafor","content":)"
                          R"("RateMyProfessors has a page for Maya Okafor but no ratings yet."}]})"))
        << asked;
    EXPECT_NE(asked.find("ANNOUNCEMENTS (3), newest first"), std::string::npos);
    EXPECT_NE(asked.find("GRADED WORK so far"), std::string::npos);

    // A closed scan is not run again by reading the deck; only the rescan route runs it.
    EXPECT_EQ(memory(BIO)["scan"]["id"], done["scan"]["id"]);
    EXPECT_EQ(scan_rows(BIO), 1);
    EXPECT_EQ(scan_calls().size(), 1u);
}

TEST_F(ClassScan, AReplyWritesEachKindWithinTheCapsAndTheCodeDropsTheRest) {
    json late = card("rule", "Late work", "Late labs lose 3% a day.");
    late["late_penalty_percent_per_day"] = 3;
    late["source_ref"] = "ratemyprofessors";
    json exam = card("announcement", "Exam moved", "Exam 2 is now on the 15th.");
    exam["occurred_at"] = "2026-03-04";
    json cards = json::array({late, card("rule", "Lab notebooks", "Bring a bound notebook."),
                              card("rule", "Late work", "A repeat of a title: dropped."),
                              card("instructor", "Maya Okafor", "Not the scan's to write."),
                              card("outcome", "Lab 1", "Nobody writes these automatically."),
                              card("expectation", "Shows work", "Dr. Okafor rewards shown reasoning."),
                              card("struggle", "Lab reports", "Lab 2 lost 2 points for lateness."),
                              card("descriptor", "Cell biology lab", "A lab course on cell structure."), exam,
                              card("announcement", "Office hours", "Office hours move to Thursdays."),
                              card("announcement", "Lab closed", "The lab is closed on Friday.")});
    for (int i = 1; i <= 3; ++i) cards.push_back(card("rule", "Extra rule " + std::to_string(i), "Fills the deck."));
    answer_cards(cards);
    (void)memory(BIO);
    const json done = settled(BIO);
    EXPECT_EQ(done["scan"]["status"], "ok");

    // Eight timeless cards of four kinds and three announcements: all within the caps. The repeat,
    // the instructor card and the outcome card were the code's to refuse.
    auto stored = deck(BIO);
    std::map<std::string, std::string> sources;
    for (const auto& [title, c] : stored)
        if (c.kind != "instructor") sources[title] = c.kind + " " + c.source_ref.value_or("null");
    EXPECT_EQ(sources, (std::map<std::string, std::string>{{"Late work", "rule syllabus"},
                                                           {"Lab notebooks", "rule syllabus"},
                                                           {"Extra rule 1", "rule syllabus"},
                                                           {"Extra rule 2", "rule syllabus"},
                                                           {"Extra rule 3", "rule syllabus"},
                                                           {"Cell biology lab", "descriptor syllabus"},
                                                           {"Shows work", "expectation syllabus"},
                                                           {"Lab reports", "struggle grades"},
                                                           {"Exam moved", "announcement announcement"},
                                                           {"Office hours", "announcement announcement"},
                                                           {"Lab closed", "announcement announcement"}}));
    EXPECT_EQ(stored["Late work"].content, "Late labs lose 3% a day.");
    EXPECT_EQ(stored["Late work"].value_key, "late_penalty_rate");
    EXPECT_EQ(stored["Late work"].value_num, 0.03);
    EXPECT_EQ(stored["Lab notebooks"].value_key, std::nullopt);
    EXPECT_EQ(stored["Maya Okafor"].origin, "scanned");  // the instructor step's card, untouched
    EXPECT_EQ(stored["Maya Okafor"].source_ref, "ratemyprofessors");

    // The model's bare date is the 4th where the student is, not the evening before.
    EXPECT_EQ(stored["Exam moved"].occurred_at, "2026-03-04T06:00:00+00:00");
    bool shown = false;
    for (const auto& c : done["cards"])
        if (c["title"] == "Exam moved") {
            EXPECT_EQ(c["occurred_display"], "Mar 4");
            shown = true;
        }
    EXPECT_TRUE(shown);
}

// The cap cuts by kind order: with nine timeless cards, the struggle card (last in kind order) goes,
// wherever the reply put it.
TEST_F(ClassScan, TheCapCutsTheKindsFurthestDownFirst) {
    json cards = json::array({card("struggle", "Lab reports", "Lab 2 lost 2 points for lateness.")});
    for (int i = 1; i <= 8; ++i) cards.push_back(card("rule", "Rule " + std::to_string(i), "A rule."));
    answer_cards(cards);
    (void)memory(BIO);
    EXPECT_EQ(settled(BIO)["scan"]["status"], "ok");
    auto stored = deck(BIO);
    EXPECT_EQ(stored.count("Lab reports"), 0u);
    EXPECT_EQ(stored.count("Rule 8"), 1u);
}

TEST_F(ClassScan, ARescanRevisesInPlaceAndLeavesTheStudentsCardsPinsAndDismissalsAlone) {
    json late = card("rule", "Late work", "Late labs lose 3% a day.");
    late["late_penalty_percent_per_day"] = 3;
    answer_cards(json::array({late, card("rule", "Citation style", "Lab reports use CSE style."),
                              card("descriptor", "Cell biology lab", "A lab course on cell structure."),
                              card("expectation", "Shows work", "Dr. Okafor rewards shown reasoning.")}));
    (void)memory(BIO);
    ASSERT_EQ(settled(BIO)["scan"]["status"], "ok");
    auto first = deck(BIO);

    auto patch = [&](std::int64_t id, const json& body) {
        auto saved = test::send_json<json>(http(), "PATCH", "/api/memory/" + std::to_string(id), body.dump());
        EXPECT_EQ(saved["saved"], true) << saved.dump();
    };
    patch(first["Citation style"].id, {{"content", "CSE style, name-year citations."}});
    patch(first["Cell biology lab"].id, {{"pinned", true}});
    patch(first["Shows work"].id, {{"dismissed", true}});
    auto mine = test::send_json<json>(http(), "POST", "/api/classes/41021/memory",
                                      R"({"kind": "rule", "title": "My reminder", "content": "Print the lab."})");
    ASSERT_EQ(mine["saved"], true);

    json revised = card("rule", "Late work", "Late labs lose 5% a day.");
    revised["late_penalty_percent_per_day"] = 5;
    answer_cards(json::array({revised, card("rule", "Citation style", "The model's new wording."),
                              card("descriptor", "Cell biology lab", "A lab course with weekly quizzes."),
                              card("expectation", "Shows work", "Reasoning, shown step by step."),
                              card("rule", "My reminder", "The model's version of the student's card."),
                              card("rule", "Lab safety", "Goggles at all times.")}));
    const auto started = rescan(BIO);
    EXPECT_EQ(started["status"], "running");
    const json done = settled(BIO);
    EXPECT_EQ(done["scan"]["id"], started["id"]);
    EXPECT_EQ(done["scan"]["status"], "ok");

    auto after = deck(BIO);
    EXPECT_EQ(after["Late work"].content, "Late labs lose 5% a day.");
    EXPECT_EQ(after["Late work"].value_num, 0.05);
    EXPECT_EQ(after["Late work"].created_at, first["Late work"].created_at);
    EXPECT_EQ(after["Citation style"].content, "CSE style, name-year citations.");
    EXPECT_EQ(after["Citation style"].origin, "student");
    EXPECT_EQ(after["Cell biology lab"].content, "A lab course with weekly quizzes.");
    EXPECT_TRUE(after["Cell biology lab"].pinned);
    EXPECT_EQ(after["Shows work"].content, "Reasoning, shown step by step.");
    EXPECT_TRUE(after["Shows work"].dismissed);
    EXPECT_EQ(after["My reminder"].content, "Print the lab.");
    EXPECT_EQ(after["Lab safety"].origin, "scanned");
    const auto shown = titles_shown(done);
    EXPECT_EQ(std::count(shown.begin(), shown.end(), "Shows work"), 0);

    // The second pass was shown the deck with the student's marks on it.
    const auto calls = scan_calls();
    ASSERT_EQ(calls.size(), 2u);
    const std::string asked = calls[1]["messages"][1]["content"];
    for (
        const char* marked :
        {R"({"kind":"rule","title":"Citation style","content":"CSE style, name-year citations.","owner":"yours"})",
         R"({"kind":"rule","title":"My reminder","content":"Print the lab.","owner":"yours"})",
         R"({"kind":"expectation","title":"Shows work","content":"Dr. Okafor rewards shown reasoning.","dismissed":true})"})
        EXPECT_NE(asked.find(marked), std::string::npos) << marked;
}

// Every way a scan ends without cards closes its row with the reason; the cost is what the scan
// spent, both attempts of a retried one included.
TEST_F(ClassScan, AScanThatFailsClosesItsRowWithTheReasonAndWhatItSpent) {
    struct Case {
        const char* name;
        std::vector<ChatAnswer> replies;
        json status, error, model, cost;
        std::size_t calls;
    };
    const std::string prose = "I read the course; nothing here looks like a rule to me.";
    const Case cases[] = {
        {"two unusable replies",
         {FakeChat::reply(prose), FakeChat::reply(prose)},
         "error",
         classscan::NOT_JSON,
         MODEL,
         2 * CALL_COST,
         2},
        {"a refused call is not retried",
         {FakeChat::error(429, "Rate limit exceeded")},
         "error",
         "OpenRouter 429: Rate limit exceeded",
         nullptr,
         nullptr,
         1},
        {"an unusable reply, then a usable one",
         {FakeChat::reply(prose), FakeChat::reply(reply_of(json::array({card("rule", "Late work", "3% a day.")})))},
         "ok",
         nullptr,
         MODEL,
         2 * CALL_COST,
         2},
        {"an empty deck is an answer", {FakeChat::reply(R"({"cards": []})")}, "ok", nullptr, MODEL, CALL_COST, 1},
    };
    std::size_t calls = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& r : c.replies) answer(r);
        (void)rescan(BIO);
        const json scan = settled(BIO)["scan"];
        EXPECT_EQ(scan["status"], c.status);
        EXPECT_EQ(scan["error"], c.error);
        EXPECT_EQ(scan["model"], c.model);
        if (c.cost.is_number())
            EXPECT_DOUBLE_EQ(scan["cost"].get<double>(), c.cost.get<double>());
        else
            EXPECT_EQ(scan["cost"], nullptr);
        EXPECT_TRUE(scan["finished_at"].is_string());
        calls += c.calls;
        EXPECT_EQ(scan_calls().size(), calls);
    }
    EXPECT_EQ(deck(BIO).count("Late work"), 1u);
}

TEST_F(ClassScan, AFailingInstructorStepDoesNotStopTheScan) {
    rmp.set_trouble(FakeRmp::Search::Schools, FakeRmp::Trouble::Forbidden);
    answer_cards(json::array({card("rule", "Late work", "Late labs lose 3% a day.")}));
    (void)memory(BIO);
    const json done = settled(BIO);
    EXPECT_EQ(done["scan"]["status"], "ok");
    EXPECT_EQ(titles_shown(done), (std::vector<std::string>{"Late work"}));
    auto instructor = test::get_json<json>(http(), "/api/classes/41021/instructor");
    EXPECT_EQ(instructor["found"], false);
    EXPECT_TRUE(instructor["reason"].get<std::string>().starts_with("couldn't reach RateMyProfessors: "))
        << instructor.dump();
}

TEST_F(ClassScan, TheSyllabusPenaltyTierAppearsAfterAScan) {
    EXPECT_EQ(test::get_json(http(), "/api/classes/41024/penalty").dump(),
              R"({"rate":null,"user":null,"calculated":null,"ai":null,"source":null})");
    json late = card("rule", "Late work", "Late essays lose 3% a day.");
    late["late_penalty_percent_per_day"] = 3;
    answer_cards(json::array({late}));
    (void)memory(HON);
    EXPECT_EQ(settled(HON)["scan"]["status"], "ok");
    EXPECT_EQ(test::get_json(http(), "/api/classes/41024/penalty").dump(),
              R"({"rate":0.03,"user":null,"calculated":null,"ai":0.03,"source":"syllabus"})");
}

// A running row nobody works on, or one that has run past the limit, is closed by the next read,
// which starts a fresh scan; a live one within the limit is answered as it is.
TEST_F(ClassScan, AbandonedRunningRowsAreClosedAndAFreshScanStarts) {
    // Left by a process that is gone: no job here works on it, whatever its age.
    const auto orphan = classmem::start_scan(1, BIO);
    const json first = memory(BIO);
    EXPECT_GT(first["scan"]["id"].get<std::int64_t>(), orphan.id);
    const auto closed = classmem::get_scan(orphan.id);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->status, "error");
    EXPECT_EQ(closed->error, classscan::STOPPED);
    EXPECT_EQ(settled(BIO)["scan"]["status"], "ok");

    // A live scan held at the model. Both passes below get the same reply, whichever is answered
    // first.
    log::Capture logs;
    answer_cards(json::array({card("rule", "Late work", "Written once.")}));
    answer_cards(json::array({card("rule", "Late work", "Written once.")}));
    router.stall(FakeOpenRouter::PATH);
    const auto live = rescan(BIO)["id"].get<std::int64_t>();
    ASSERT_TRUE(router.await_held(1));
    age(live, std::chrono::minutes(14));
    EXPECT_EQ(memory(BIO)["scan"]["id"], live);
    EXPECT_EQ(rescan(BIO)["id"], live);  // never a second one
    age(live, std::chrono::minutes(16));
    const json fresh = memory(BIO);
    EXPECT_EQ(fresh["scan"]["status"], "running");
    EXPECT_GT(fresh["scan"]["id"].get<std::int64_t>(), live);
    ASSERT_TRUE(router.await_held(2));

    // Both passes answer; only the fresh one's row takes cards, and the old verdict stands.
    router.release(FakeOpenRouter::PATH);
    const json done = settled(BIO);
    EXPECT_EQ(done["scan"]["id"], fresh["scan"]["id"]);
    EXPECT_EQ(done["scan"]["status"], "ok");
    drain();
    const auto old = classmem::get_scan(live);
    ASSERT_TRUE(old);
    EXPECT_EQ(old->status, "error");
    EXPECT_EQ(old->error, classscan::STOPPED);
    EXPECT_EQ(old->model, std::nullopt);
    EXPECT_TRUE(logs.contains("was closed before it finished"));
    EXPECT_EQ(deck(BIO)["Late work"].content, "Written once.");
}

// The deck's read decides under the class's flight: a scan that closed between the read's first
// look (still running, its job just gone) and its decision is answered, never followed by another.
TEST_F(ClassScan, AReadThatMeetsAScanJustClosedStartsNoOther) {
    (void)memory(BIO);
    const json done = settled(BIO);
    const auto ctx = canvas::request_context();
    const auto seen = classscan::first_scan(ctx, BIO);
    EXPECT_EQ(seen.id, done["scan"]["id"]);
    EXPECT_EQ(seen.status, "ok");
    EXPECT_EQ(scan_rows(BIO), 1);
    // A rescan is what runs a closed class again.
    const auto again = classscan::kick(ctx, BIO);
    EXPECT_GT(again.id, seen.id);
    EXPECT_EQ(settled(BIO)["scan"]["status"], "ok");
    EXPECT_EQ(scan_rows(BIO), 2);
}

TEST_F(ClassScan, BadRequestsAre422) {
    for (const char* path : {"/api/classes/41021/memory?source=elsewhere", "/api/classes/abc/memory"})
        EXPECT_EQ(test::call_json<json>(http(), "GET", path).status, 422) << path;
    EXPECT_EQ(test::call_json<json>(http(), "POST", "/api/classes/41021/scan?source=elsewhere", "{}").status, 422);
    EXPECT_EQ(scan_rows(BIO), 0);
}

// ---- a server killed in the middle of a scan ------------------------------------------------------

// The headless server as a process of its own over this test's data folder and the fakes.
class KilledMidScan : public ClassScan {
protected:
    std::unique_ptr<test::Process> serve() {
        auto port = launcher::free_loopback_port();
        if (!port) return nullptr;
        port_ = *port;
        auto process = std::make_unique<test::Process>(
            std::vector<std::string>{TW_SERVER_BIN, "--port", std::to_string(port_)},
            std::map<std::string, std::string>{{"TW_DATA_DIR", config::settings().data_dir.string()},
                                               {"CANVAS_BASE_URL", canvas.base_url()},
                                               {"CANVAS_TOKEN", canvas.token()},
                                               {"CANVAS_SOURCE", "live"},
                                               {"TW_OPENROUTER_URL", router.base_url()},
                                               {"OPENROUTER_API_KEY", router.key()},
                                               {"TW_SERVER_URL", ""},
                                               {"TW_RMP_URL", rmp.base_url()},
                                               {"AI_SCAN_MODEL", "scan/model"},
                                               {"TIMEZONE", "America/Chicago"},
                                               {"DB_PATH", ""},
                                               {"UPLOADS_DIR", ""},
                                               {"USER_ID", ""},
                                               {"APP_PASSWORD", ""},
                                               {"DBUS_SESSION_BUS_ADDRESS", ""}});
        httplib::Client probe("127.0.0.1", port_);
        if (!test::eventually([&] { return static_cast<bool>(probe.Get("/api/config")); }, std::chrono::seconds(60)))
            return nullptr;
        return process;
    }
    json get(const std::string& path) {
        httplib::Client c("127.0.0.1", port_);
        c.set_read_timeout(20);
        return test::get_json<json>(c, path);
    }
    json settled_there(std::int64_t course) {
        json answer;
        EXPECT_TRUE(test::eventually(
            [&] {
                answer = get("/api/classes/" + std::to_string(course) + "/memory");
                return answer["scan"].is_object() && answer["scan"]["status"] != "running";
            },
            std::chrono::seconds(60)))
            << answer.dump();
        return answer;
    }
    static std::map<std::string, std::string> contents(std::int64_t course) {
        std::map<std::string, std::string> out;
        for (const auto& [title, c] : deck(course))
            if (c.kind != "instructor") out[title] = c.content;
        return out;
    }

    int port_ = 0;
};

TEST_F(KilledMidScan, TheRowDoesNotStayOpenAndTheDeckIsTheOldOneOrTheNew) {
    const std::map<std::string, std::string> old_deck = {{"Late work", "Late labs lose 3% a day."},
                                                         {"Lab notebooks", "Bring a bound notebook."}};
    const std::map<std::string, std::string> new_deck = {{"Late work", "Late labs lose 5% a day."},
                                                         {"Lab notebooks", "Any notebook will do."},
                                                         {"Lab safety", "Goggles at all times."}};
    auto reply = [](const std::map<std::string, std::string>& cards) {
        json list = json::array();
        for (const auto& [title, content] : cards) list.push_back(card("rule", title, content));
        return list;
    };

    auto server = serve();
    ASSERT_TRUE(server);
    answer_cards(reply(old_deck));
    (void)get("/api/classes/41021/memory");
    ASSERT_EQ(settled_there(BIO)["scan"]["status"], "ok");
    ASSERT_EQ(contents(BIO), old_deck);

    // A rescan killed while the model thinks.
    router.count_in_flight(FakeOpenRouter::PATH);
    router.stall(FakeOpenRouter::PATH);
    httplib::Client c("127.0.0.1", port_);
    auto res = c.Post("/api/classes/41021/scan", "{}", "application/json");
    ASSERT_TRUE(res);
    const auto killed = json::parse(res->body)["id"].get<std::int64_t>();
    ASSERT_TRUE(router.await_held(1));
    server->signal(SIGKILL);
    EXPECT_TRUE(server->wait().has_value());
    // The dead server's call is answered (into a closed connection) before the next reply is queued.
    router.release(FakeOpenRouter::PATH);
    ASSERT_TRUE(test::eventually([&] { return router.in_flight() == 0; }));
    EXPECT_EQ(contents(BIO), old_deck);

    // After a restart the killed scan's row is not answered as running: the first read closes it
    // and scans afresh.
    server = serve();
    ASSERT_TRUE(server);
    answer_cards(reply(new_deck));
    const json read = get("/api/classes/41021/memory");
    EXPECT_GT(read["scan"]["id"].get<std::int64_t>(), killed);
    const auto stopped = classmem::get_scan(killed);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->status, "error");
    EXPECT_EQ(stopped->error, classscan::STOPPED);
    EXPECT_EQ(settled_there(BIO)["scan"]["status"], "ok");
    EXPECT_EQ(contents(BIO), new_deck);
}

}  // namespace
}  // namespace tw::classscan_test
