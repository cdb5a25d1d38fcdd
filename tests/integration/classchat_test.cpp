// The class chat on the real server, read as the raw event stream the page receives, against the
// fake OpenRouter and a fake Canvas serving a class of this file's own (the weighted course of the
// grade math's worked example): the wire format and what is stored when, the class picture in the
// prompt with the app's own grade projection, the two-minute picture against the deck read fresh
// every turn, the soft cap that never blocks, and the budget dropping the oldest history.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "classes/classchat.hpp"
#include "core/config.hpp"
#include "fakes/fake_canvas.hpp"
#include "fakes/fake_openrouter.hpp"
#include "support/http_client.hpp"
#include "support/http_json.hpp"
#include "support/testkit.hpp"

// Its own namespace: the names below would meet other files' in the same unity batch.
namespace tw::classchat_test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::FakeCanvas;
using test::FakeChat;
using test::FakeOpenRouter;

// The id is also spelled out by hand in the fixture file names, the html_url values and the
// request paths as 701, so changing it here alone would leave the course without its data.
constexpr std::int64_t STAT = 701;
// Kept apart from the fixture because the prompt test expects this same text back word for word,
// without the paragraph tags that write_course puts round it.
const std::string SYLLABUS_TEXT =
    "STAT 200 meets Mondays and Wednesdays. Homework is due Fridays at noon and counts for forty percent of the "
    "grade; the midterm counts for sixty. Late homework is not accepted. Calculators are allowed on the midterm but "
    "phones are not. Office hours are Tuesdays at three in Room 204.";

// Homework (40) and Exams (60); Canvas's current score 85.0; two graded homeworks (9/10, 8/10), one
// open homework of 10 points and an open midterm of 100.
void write_course(const fs::path& dir) {
    // The stream is a temporary, so each file is flushed and closed at the end of its own
    // statement and is complete before a fake Canvas can serve it.
    auto put = [&](const std::string& name, const json& body) { std::ofstream(dir / name) << body.dump(2); };
    // The current score agrees with the graded homework alone: 9 + 8 of 20 points is 85%. Exams
    // have no score yet, so their 60% weight does not pull it down.
    put("courses.json", json::array({{{"id", STAT},
                                      {"name", "STAT 200"},
                                      {"course_code", "STAT-200-01"},
                                      {"apply_assignment_group_weights", true},
                                      {"term", {{"id", 185}, {"name", "Fall 2026"}}},
                                      {"teachers", json::array({{{"id", 9001}, {"display_name", "Dana Whitfield"}}})},
                                      {"enrollments", json::array({{{"type", "student"},
                                                                    {"enrollment_state", "active"},
                                                                    {"computed_current_score", 85.0},
                                                                    {"computed_current_letter_grade", "B"}}})}}}));
    put("course_701_syllabus.json",
        {{"id", STAT}, {"name", "STAT 200"}, {"syllabus_body", "<p>" + SYLLABUS_TEXT + "</p>"}});
    // A null score marks work as still open, a number marks it as graded. The graded work is due
    // in 2020 and the open work in 2099, so which is past and which is upcoming does not depend on
    // the day the tests run.
    auto assignment = [](std::int64_t id, const char* name, std::int64_t group, int points, const char* due,
                         json score) {
        return json{{"id", id},
                    {"course_id", STAT},
                    {"name", name},
                    {"due_at", due},
                    {"points_possible", points},
                    {"assignment_group_id", group},
                    {"submission_types", {"online_upload"}},
                    {"html_url", "https://canvas.test/courses/701/assignments/" + std::to_string(id)},
                    {"submission", {{"score", score}, {"missing", false}}}};
    };
    put("course_701_assignments.json",
        json::array({assignment(1, "HW 1", 1, 10, "2020-09-01T05:00:00Z", 9),
                     assignment(2, "HW 2", 1, 10, "2020-09-08T05:00:00Z", 8),
                     assignment(3, "HW 3", 1, 10, "2099-09-24T05:00:00Z", nullptr),
                     assignment(4, "Midterm", 2, 100, "2099-10-08T05:00:00Z", nullptr)}));
    // The ids 1 and 2 are what the third argument of assignment() refers to. With weights applied,
    // the 10-point HW 3 is a third of the 30 homework points and so worth 40 / 3 = 13.3 points of
    // the final grade, while the midterm alone carries 60.
    put("course_701_assignment_groups.json", json::array({{{"id", 1}, {"name", "Homework"}, {"group_weight", 40.0}},
                                                          {{"id", 2}, {"name", "Exams"}, {"group_weight", 60.0}}}));
    // Newest first, which is also the order the tests expect in the numbered sources: the midterm
    // room before the welcome.
    put("course_701_announcements.json",
        json::array({{{"id", 51},
                      {"title", "Midterm room"},
                      {"message", "<p>The midterm is in Room 12.</p>"},
                      {"posted_at", "2026-09-20T15:00:00Z"},
                      {"html_url", "https://canvas.test/courses/701/discussion_topics/51"}},
                     {{"id", 50},
                      {"title", "Welcome"},
                      {"message", "<p>Welcome to STAT 200.</p>"},
                      {"posted_at", "2026-08-24T15:00:00Z"},
                      {"html_url", "https://canvas.test/courses/701/discussion_topics/50"}}}));
    // The outline is expected as one line, the module name followed by its item titles: "Week 1:
    // Intro slides, HW 1".
    put("course_701_modules.json",
        json::array({{{"id", 61},
                      {"name", "Week 1"},
                      {"position", 1},
                      {"items", json::array({{{"id", 611}, {"title", "Intro slides"}, {"type", "File"}},
                                             {{"id", 612}, {"title", "HW 1"}, {"type", "Assignment"}}})}}}));
}

// Writes the course while it is being constructed, so that a fixture holding it as a member has
// the files on disk before the next member is initialised.
struct CourseFolder {
    CourseFolder() { write_course(dir.path()); }
    test::TempDir dir;
};

// One turn as the page reads it.
struct Turn {
    // Stays 0 when the request got no answer at all, which no real HTTP status can be mistaken
    // for.
    int status = 0;
    std::string content_type;
    std::vector<json> events;
};

// Puts the real server between two fakes: Canvas supplies the class, OpenRouter the replies. A
// test speaks through say(), which reads the event stream, then checks what was stored through
// chat() and what the model was sent through calls() and system_prompt(). GoogleTest builds a new
// fixture for each test, so the request logs of both fakes start empty and call 0 is the test's
// own first turn.
class ClassChat : public test::ServerTest {
protected:
    ClassChat() : canvas(FakeCanvas::Options{.fixtures_dir = folder.dir.path()}) {}

    void configure(test::ScopedEnv& env) override {
        // The addresses are only known once the fakes exist, so they are taken from the members
        // here and not written as constants.
        env.set("CANVAS_BASE_URL", canvas.base_url());
        env.set("CANVAS_TOKEN", canvas.token());
        env.set("CANVAS_SOURCE", "live");
        env.set("TW_OPENROUTER_URL", router.base_url());
        env.set("OPENROUTER_API_KEY", router.key());
        env.set("TW_SERVER_URL", "");
        // The turns sent by say() name no model, so this is the one the provider should be asked
        // for.
        env.set("AI_DEFAULT_MODEL", "default/model-1");
    }
    void SetUp() override {
        ServerTest::SetUp();
        // The class picture outlives a single test and every test here uses class 701. Without
        // this, a test could be answered from an earlier test's picture and make no Canvas reads,
        // which would upset the read counts and the failed modules request.
        classchat::clear_cache();
        // The standing reply for every turn: two pieces, so that two token events are expected and
        // the stored answer has to be joined from them as "Hello there.". A test wanting another
        // reply pushes it first.
        router.chat().respond([](const FakeChat::Request&) { return FakeChat::stream({"Hello", " there."}); });
    }

    // The query is appended as it stands, so it must bring its own question mark, as in
    // "?source=fixtures". Without an answer the test is marked as failed and an empty turn comes
    // back, which callers must allow for before indexing its events.
    Turn say(const std::string& content, const std::string& query = "") {
        Turn turn;
        auto res = http().Post("/api/classes/701/chat" + query, json{{"content", content}}.dump(), "application/json");
        if (!res) {
            ADD_FAILURE() << "no answer to the turn";
            return turn;
        }
        turn.status = res->status;
        turn.content_type = res->get_header_value("Content-Type");
        // Each event is "data: " and one line of JSON, then an empty line.
        for (std::size_t at = 0; at < res->body.size();) {
            // The search starts at the current event and then steps over both newlines. For a
            // 13-character line, end is 13 and the next event starts at 15. A body that stops
            // without the empty line is reported and the rest is left unread.
            auto end = res->body.find("\n\n", at);
            if (end == std::string::npos) {
                ADD_FAILURE() << "an event without its empty line";
                break;
            }
            const std::string line = res->body.substr(at, end - at);
            EXPECT_TRUE(line.starts_with("data: ")) << line;
            // Parsing with exceptions off yields a discarded value for bad JSON, so the failure
            // shows up in the checks on the event and not as a throw in this loop.
            turn.events.push_back(json::parse(line.substr(6), nullptr, false));
            at = end + 2;
        }
        return turn;
    }
    // Reduces a turn to its event order, so a test can pin the whole sequence at once, including
    // that nothing extra was sent.
    static std::vector<std::string> types(const Turn& turn) {
        std::vector<std::string> out;
        for (const auto& e : turn.events) out.push_back(e.value("type", "?"));
        return out;
    }
    json chat() { return test::get_json<json>(http(), "/api/classes/701/chat"); }

    // The request bodies in the order the provider received them. A turn makes one call and
    // loading the chat makes none, so the index of a call is the index of the turn.
    std::vector<json> calls() {
        std::vector<json> out;
        for (const auto& r : router.chat().requests()) out.push_back(r.json);
        return out;
    }
    // The system prompt is the first message of a call. An index past the recorded calls fails the
    // test and returns an empty string, so the caller's own checks still run.
    std::string system_prompt(std::size_t call) {
        auto all = calls();
        if (all.size() <= call) {
            ADD_FAILURE() << "the provider got " << all.size() << " calls";
            return {};
        }
        return all[call]["messages"][0]["content"];
    }
    // Matches whole lines only: the newlines added at both ends let the first and last line match
    // too, while a line that merely begins with the expected text does not count.
    static bool has_line(const std::string& prompt, const std::string& line) {
        return ("\n" + prompt + "\n").find("\n" + line + "\n") != std::string::npos;
    }
    // Counts all requests the fake Canvas has received, so two equal readings prove that nothing
    // in between went to Canvas.
    std::size_t canvas_reads() const { return canvas.requests().size(); }

    // Declaration order matters: members are initialised from top to bottom, and canvas is given
    // the folder's path in the constructor. Destruction runs the other way, so the folder also
    // outlives the Canvas that serves it.
    CourseFolder folder;
    FakeCanvas canvas;
    FakeOpenRouter router;
};

TEST_F(ClassChat, ATurnIsAStreamOfEventsAndTheConversationIsKeptPerClass) {
    const Turn turn = say("How am I doing?");
    EXPECT_EQ(turn.status, 200);
    EXPECT_EQ(turn.content_type, "text/event-stream");
    // No context event here: it belongs to turns where something had to be left out of the prompt.
    EXPECT_EQ(types(turn), (std::vector<std::string>{"token", "token", "usage", "done"}));
    EXPECT_EQ(turn.events[0], (json{{"type", "token"}, {"text", "Hello"}}));
    EXPECT_EQ(turn.events[2]["model"], FakeChat::DEFAULT_MODEL);
    const json done = turn.events.at(3);

    const json stored = chat();
    ASSERT_EQ(stored["messages"].size(), 2u);
    const json asked = stored["messages"][0];
    const json answered = stored["messages"][1];
    // The ids in the last event must be those of the stored rows, so the page can tie what it just
    // streamed to the conversation it loads later. One exchange is two messages.
    EXPECT_EQ(done, (json{{"type", "done"},
                          {"message_id", answered["id"]},
                          {"user_message_id", asked["id"]},
                          {"exchanges", 1},
                          {"cap", 12}}));
    EXPECT_EQ(asked["role"], "user");
    EXPECT_EQ(asked["content"], "How am I doing?");
    EXPECT_EQ(asked["course_id"], STAT);
    EXPECT_EQ(asked["model"], nullptr);
    EXPECT_EQ(answered["role"], "assistant");
    EXPECT_EQ(answered["content"], "Hello there.");
    EXPECT_EQ(answered["model"], FakeChat::DEFAULT_MODEL);
    EXPECT_EQ(answered["tokens_in"], 12);
    EXPECT_EQ(answered["tokens_out"], 7);
    EXPECT_EQ(answered["cost"], 0.00042);
    EXPECT_EQ(stored["exchanges"], 1);
    EXPECT_EQ(stored["cap"], 12);
    // The sources the next turn prompts with, so the page can link the [n] of replies it did not watch.
    auto source = [](int n, const char* kind, const char* title, const std::string& url) {
        return json{{"n", n}, {"kind", kind}, {"title", title}, {"canvas_url", url}};
    };
    // The numbering runs through all kinds in one sequence. Syllabus and outline links are built
    // on the configured Canvas address, while announcements keep the html_url they came with.
    EXPECT_EQ(stored["sources"],
              json::array({source(1, "syllabus", "Syllabus", canvas.base_url() + "/courses/701/assignments/syllabus"),
                           source(2, "outline", "Course outline", canvas.base_url() + "/courses/701/modules"),
                           source(3, "announcement", "Announcement: Midterm room (Sep 20)",
                                  "https://canvas.test/courses/701/discussion_topics/51"),
                           source(4, "announcement", "Announcement: Welcome (Aug 24)",
                                  "https://canvas.test/courses/701/discussion_topics/50")}));

    // The turn asked the default model with the system prompt and the conversation so far.
    const auto sent = calls();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["model"], "default/model-1");
    EXPECT_EQ(sent[0]["stream"], true);
    // Two messages: the system prompt and the new question, which is sent once although it is also
    // stored.
    ASSERT_EQ(sent[0]["messages"].size(), 2u);
    EXPECT_EQ(sent[0]["messages"][1], (json{{"role", "user"}, {"content", "How am I doing?"}}));

    // Another class has a conversation of its own; clearing starts over.
    EXPECT_EQ(test::get_json<json>(http(), "/api/classes/41021/chat")["messages"].size(), 0u);
    // The count is of messages and not exchanges: the question and its answer make 2. Clearing
    // again is no error and reports 0.
    EXPECT_EQ(test::send_json<json>(http(), "DELETE", "/api/classes/701/chat", ""), (json{{"cleared", 2}}));
    EXPECT_EQ(test::send_json<json>(http(), "DELETE", "/api/classes/701/chat", ""), (json{{"cleared", 0}}));
    EXPECT_EQ(chat()["exchanges"], 0);
}

// The grade numbers in the prompt are the app's, the same as the class page's grade panel shows for
// the worked example: the model is given them to quote, never the arithmetic.
TEST_F(ClassChat, ThePromptCarriesTheClassAndTheGradePanelsOwnProjection) {
    const json panel = test::get_json<json>(http(), "/api/grades?course_id=701");
    // Floor: 17 of 30 homework points is 56.7%, times 40 gives 22.7, with nothing from the exam.
    // Ceiling: 27 of 30 is 90%, times 40 gives 36, plus the full 60 makes 96.0. The swing is the
    // difference, 73.3.
    EXPECT_EQ(panel["projection"]["floor"], 22.7);
    EXPECT_EQ(panel["projection"]["ceiling"], 96.0);
    EXPECT_EQ(panel["projection"]["swing"], 73.3);
    std::vector<json> needs;
    for (const auto& t : panel["projection"]["targets"]) needs.push_back(t["need"]);
    // From A down to D, each is the cutoff less the floor, divided by the swing. For an A that is
    // (90 - 22.67) / 73.33 = 91.8%; for a D, (60 - 22.67) / 73.33 = 50.9%.
    EXPECT_EQ(needs, (std::vector<json>{91.8, 78.2, 64.5, 50.9}));

    (void)say("What do I need on the midterm for an A?");
    const std::string prompt = system_prompt(0);
    // The lines are looked up one by one, so their order in the prompt is not checked. The open
    // work appears twice on purpose: once with its weight in the final grade, once with its due
    // date and points.
    for (const char* line : {
             "Course: STAT 200 — Dana Whitfield — Fall 2026.",
             "- Current grade (Canvas's own, over graded work only): 85% B",
             "- Category Exams: worth 60% of the grade, nothing graded yet",
             "- Category Homework: worth 40% of the grade, 85% so far",
             "- If every remaining point were missed the course grade would be 22.7%; if every remaining point were "
             "earned, 96.0%. 73.3 percentage points of the final grade are still in play.",
             "- A (90%+): needs an average of 91.8% across ALL the remaining work.",
             "- B (80%+): needs an average of 78.2% across ALL the remaining work.",
             "- C (70%+): needs an average of 64.5% across ALL the remaining work.",
             "- D (60%+): needs an average of 50.9% across ALL the remaining work.",
             "- Still open: Midterm [Exams] — worth 60.0 points of the final grade, due Oct 8",
             "- Still open: HW 3 [Homework] — worth 13.3 points of the final grade, due Sep 24",
             "- HW 3 [Homework] — due Sep 24, 10 points",
             "- Midterm [Exams] — due Oct 8, 100 points",
             "[2] Course outline — <source>Week 1: Intro slides, HW 1</source>",
             "[3] Announcement: Midterm room (Sep 20) — <source>The midterm is in Room 12.</source>",
         })
        EXPECT_TRUE(has_line(prompt, line)) << line << "\n---\n" << prompt;
    EXPECT_TRUE(has_line(prompt, "[1] Syllabus (may be partial — the official syllabus lives at its link) — <source>" +
                                     SYLLABUS_TEXT + "</source>"))
        << prompt;
    // Only the start of this sentence is pinned, so it is searched for as text after a newline and
    // not as a whole line.
    EXPECT_NE(prompt.find("\nThese assume letter cutoffs of 90/80/70/60"), std::string::npos);
    // The closing text must be the very end of the prompt, so anything added to the prompt has to
    // go before it.
    EXPECT_TRUE(prompt.ends_with(std::string(classchat::CLOSING)));
}

// The class picture is kept two minutes (a conversation does not read Canvas on every turn); the
// deck is read on every turn, so a card the student just dismissed or edited is never quoted.
TEST_F(ClassChat, ThePictureIsKeptTwoMinutesButTheDeckIsReadEveryTurn) {
    // Saves a card through the API and hands back its id, which the later edits need for their
    // path.
    auto add = [&](const char* title, const char* content) {
        auto saved = test::send_json<json>(http(), "POST", "/api/classes/701/memory",
                                           json{{"kind", "rule"}, {"title", title}, {"content", content}}.dump());
        EXPECT_EQ(saved["saved"], true);
        return saved["id"].get<std::int64_t>();
    };
    const auto hours = add("Office hours", "Tuesdays at three.");
    const auto calculators = add("Calculators", "Allowed on the midterm.");

    (void)say("When are office hours?");
    const std::size_t after_first = canvas_reads();
    // Without this check the equal counts below would also hold if Canvas had not been read at
    // all.
    EXPECT_GT(after_first, 0u);
    EXPECT_TRUE(has_line(system_prompt(0),
                         "- [rule] Office hours: <note>Tuesdays at three.</note> — the student's own "
                         "note"));

    (void)test::send_json<json>(http(), "PATCH", "/api/memory/" + std::to_string(hours), R"({"dismissed": true})");
    (void)test::send_json<json>(http(), "PATCH", "/api/memory/" + std::to_string(calculators),
                                R"({"content": "Only basic calculators."})");
    (void)say("And calculators?");
    (void)chat();
    EXPECT_EQ(canvas_reads(), after_first);  // the second turn and the page load read nothing

    const std::string second = system_prompt(1);
    // Searches for the start of the line only, so the dismissed card must be gone whatever its
    // content.
    EXPECT_EQ(second.find("- [rule] Office hours:"), std::string::npos);
    EXPECT_TRUE(
        has_line(second, "- [rule] Calculators: <note>Only basic calculators.</note> — the student's own note"));
    EXPECT_TRUE(has_line(second, "- Midterm [Exams] — due Oct 8, 100 points"));  // the kept picture still speaks

    // Another data source is another picture (the demo account has no such class, so no grades).
    (void)say("From the demo?", "?source=fixtures");
    // The fixtures source does not go through the fake Canvas, so the count stays put although
    // this picture is a new one. The page load in between made no model call, which is why this
    // turn's prompt is number 2.
    EXPECT_EQ(canvas_reads(), after_first);
    EXPECT_EQ(system_prompt(2).find("Current grade"), std::string::npos);
}

// Each part of the picture is read on its own: a class whose modules cannot be read still gets its
// syllabus, its announcements (numbered on from it, no number left for the outline) and its grades.
TEST_F(ClassChat, APartThatCannotBeReadCostsOnlyItself) {
    // Set before the first read of the class: once a picture with the modules is kept, the failure
    // would not be noticed for two minutes.
    canvas.fail("/api/v1/courses/701/modules", 500);
    const json page = chat();
    std::vector<std::string> sources;
    for (const auto& s : page["sources"])
        sources.push_back(std::to_string(s["n"].get<int>()) + " " + s["kind"].get<std::string>());
    // The announcements move up from 3 and 4 to 2 and 3, since numbers go only to the sources that
    // were read.
    EXPECT_EQ(sources, (std::vector<std::string>{"1 syllabus", "2 announcement", "3 announcement"}));
    (void)say("What is left?");
    const std::string prompt = system_prompt(0);
    EXPECT_TRUE(
        has_line(prompt, "[2] Announcement: Midterm room (Sep 20) — <source>The midterm is in Room 12.</source>"));
    EXPECT_TRUE(has_line(prompt, "- Current grade (Canvas's own, over graded work only): 85% B"));
    EXPECT_EQ(prompt.find("Course outline"), std::string::npos);
}

TEST_F(ClassChat, TheSoftCapIsACounterThatNeverBlocks) {
    // The running server takes up a changed setting through reload(), so the two calls belong
    // together, before the first turn.
    env().set("AI_CLASS_CHAT_SOFT_CAP", "2");
    reload();
    json done;
    for (int i = 1; i <= 3; ++i) {
        const Turn turn = say("Question " + std::to_string(i));
        // The third turn is past the cap of 2 and must still give the same events as the first;
        // only the numbers in its last event tell the page that the cap is passed.
        ASSERT_EQ(types(turn), (std::vector<std::string>{"token", "token", "usage", "done"}));
        done = turn.events.back();
    }
    EXPECT_EQ(done["exchanges"], 3);
    EXPECT_EQ(done["cap"], 2);
    EXPECT_EQ(chat()["exchanges"], 3);
    EXPECT_EQ(chat()["cap"], 2);
}

TEST_F(ClassChat, TheBudgetDropsTheOldestHistoryFirstAndSaysSo) {
    // Chosen so that one question of 2500 characters fits beside the system prompt but two do not:
    // 2500 + 2500 already use up all 5000. Dropping the first question leaves room for the short
    // reply and the new one.
    env().set("AI_CLASS_PROMPT_CHAR_BUDGET", "5000");
    reload();
    const std::string first(2500, 'a');
    const std::string second(2500, 'b');
    const Turn opening = say(first);
    EXPECT_EQ(types(opening), (std::vector<std::string>{"token", "token", "usage", "done"}));
    const Turn later = say(second);
    ASSERT_FALSE(later.events.empty());
    // The notice comes before the first token. The empty lists and the zero show that the history
    // was enough to give up, with no part of the class picture or card lost.
    EXPECT_EQ(later.events[0], (json{{"type", "context"},
                                     {"dropped", json::array()},
                                     {"clipped", json::array()},
                                     {"cards_dropped", 0},
                                     {"history_dropped", 1}}));
    const json sent = calls().at(1)["messages"];
    // History is dropped by message and not by exchange: the first question is gone, but its reply
    // "Hello there." is still sent between the system prompt and the new question.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[1], (json{{"role", "assistant"}, {"content", "Hello there."}}));
    EXPECT_EQ(sent[2], (json{{"role", "user"}, {"content", second}}));
}

// A refused turn keeps the student's words and counts as an exchange; nothing is answered for it.
TEST_F(ClassChat, ARefusedTurnKeepsTheQuestionAndStoresNoReply) {
    // The pushed reply is used for the next call in place of the standing one from SetUp().
    router.chat().push(FakeChat::error(429, "Rate limit exceeded"));
    const Turn refused = say("Anything?");
    // The error is the only event: no usage and no done follow it, so a reader of the stream must
    // take it as an ending too.
    ASSERT_EQ(refused.events.size(), 1u);
    EXPECT_EQ(refused.events[0], (json{{"type", "error"}, {"reason", "OpenRouter 429: Rate limit exceeded"}}));
    const json stored = chat();
    ASSERT_EQ(stored["messages"].size(), 1u);
    EXPECT_EQ(stored["messages"][0]["role"], "user");
    // Exchanges follow the student's messages, so a question without a reply counts as one.
    EXPECT_EQ(stored["exchanges"], 1);
}

TEST_F(ClassChat, MalformedRequestsAre422) {
    // The body is valid JSON but has no content. The other requests are well formed apart from a
    // source the server does not know, which all three methods must refuse.
    EXPECT_EQ(test::call_json<json>(http(), "POST", "/api/classes/701/chat", R"({"model": "x"})").status, 422);
    EXPECT_EQ(
        test::call_json<json>(http(), "POST", "/api/classes/701/chat?source=elsewhere", R"({"content": "x"})").status,
        422);
    EXPECT_EQ(test::call_json<json>(http(), "GET", "/api/classes/701/chat?source=elsewhere").status, 422);
    EXPECT_EQ(test::call_json<json>(http(), "DELETE", "/api/classes/701/chat?source=elsewhere").status, 422);
    // The refusal has to come before any work is done: no question was stored and the model was
    // not called.
    EXPECT_EQ(chat()["messages"].size(), 0u);
    EXPECT_TRUE(calls().empty());
}

}  // namespace
}  // namespace tw::classchat_test
