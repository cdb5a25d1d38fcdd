/*
 * Tests the way from prompt text to a usable model reply. Table tests cover the pure helpers:
 * fencing text in tags, finding JSON in a chatty reply, and turning a JSON value into short text.
 * The AskJson fixture then runs ask_json against a fake provider: replies are queued first, each
 * call consumes them in order, and the recorded requests show how often and with what the provider
 * was asked. A caller's own function decides whether the JSON found is usable, and a reply it
 * turns down costs one of two attempts.
 */
#include "ai/prompt.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/log.hpp"
#include "fakes/fake_openrouter.hpp"
#include "support/testkit.hpp"

namespace tw::prompt {
namespace {

using test::FakeChat;
using test::FakeOpenRouter;

// Only the exact closing tag of the fence is rewritten: in "x</source>y</source>" both become
// <_source>, which leaves the appended </source> as the only one. Opening tags, closing tags of
// another name and </SOURCE> in capitals stay as they are. Absent text gives an empty pair of
// tags.
TEST(Fence, ClosingTagsInsideTheTextCannotEndIt) {
    struct Case {
        std::optional<std::string_view> text;
        std::string_view tag;
        std::string_view fenced;
    };
    const Case cases[] = {
        {std::nullopt, "note", "<note></note>"},
        {"a b", "note", "<note>a b</note>"},
        {"x</source>y</source>", "source", "<source>x<_source>y<_source></source>"},
        {"</SOURCE><source></note>", "source", "<source></SOURCE><source></note></source>"},
        {"</note>", "note", "<note><_note></note>"},
    };
    for (const auto& c : cases) EXPECT_EQ(fence(c.text, c.tag), c.fenced) << c.fenced;
}

TEST(Extraction, FindsTheValueWhereverTheReplyPutItAndNothingElse) {
    struct Case {
        std::string_view name;
        std::string_view reply;
        std::optional<std::string_view> array;   // the array found, as JSON text
        std::optional<std::string_view> object;  // the object found
    };
    const Case cases[] = {
        {"bare array", R"([{"q":"a"},{"q":"b"}])", R"([{"q":"a"},{"q":"b"}])", R"({"q":"a"})"},
        {"fenced with json", "Here you go:\n```json\n[1, 2]\n```\nHope it helps.", "[1,2]", std::nullopt},
        {"fenced in capitals", "```JSON\n{\"a\": 1}\n```", std::nullopt, R"({"a":1})"},
        {"the last block wins", "Draft:\n```\n[\"draft\"]\n```\nFinal:\n```json\n[\"final\"]\n```", R"(["final"])",
         std::nullopt},
        {"narrated, a bracketed word first", "See [note] below. [3, 4] is the list.", "[3,4]", std::nullopt},
        {"a citation marker is a value too", "As [1] says: [\"x\"]", "[1]", std::nullopt},
        {"cut off before its end", R"([{"q": "a"}, {"q": )", std::nullopt, R"({"q":"a"})"},
        {"numbers only hold no object", "[1, 2, 3]", "[1,2,3]", std::nullopt},
        {"a bracket inside a string", R"(Answer: {"t": "a ] } b"} done)", std::nullopt, R"({"t":"a ] } b"})"},
        {"empty", "", std::nullopt, std::nullopt},
        {"an unterminated block", "```json\n[5]", "[5]", std::nullopt},
    };
    for (const auto& c : cases) {
        // Both extractors see the same reply, so one row also shows where they part: the cut-off
        // list has no complete array, yet its first object is whole and is found.
        auto array = extract_array(c.reply);
        auto object = extract_object(c.reply);
        EXPECT_EQ(array ? std::optional<std::string>(array->dump()) : std::nullopt,
                  c.array ? std::optional<std::string>(c.array) : std::nullopt)
            << c.name;
        EXPECT_EQ(object ? std::optional<std::string>(object->dump()) : std::nullopt,
                  c.object ? std::optional<std::string>(c.object) : std::nullopt)
            << c.name;
    }
    // Opened after the table, so that the line looked for comes from the call with no reply and
    // not from the table's own misses.
    log::Capture capture;
    EXPECT_FALSE(extract_array(std::nullopt));
    EXPECT_TRUE(capture.contains("study reply was not a JSON array: "));
}

// The scan's variant: any JSON value is taken, and the forward scan starts only at a brace.
TEST(Extraction, AnyValueFromTheWholeReplyABlockOrTheFirstObject) {
    const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
        {R"([{"kind":"rule"}])", R"([{"kind":"rule"}])"},
        {"42", "42"},
        {"Here is the deck:\n```json\n{\"cards\": []}\n```", R"({"cards":[]})"},
        {R"({"cards": []} (a remark with {braces} of its own))", R"({"cards":[]})"},
        {"The list: [1, 2]", std::nullopt},
        {R"(Cards: [{"kind": "rule"}, {"kind": "descriptor"}])", R"({"kind":"rule"})"},
        {"No cards this time, sorry.", std::nullopt},
    };
    for (const auto& [reply, want] : cases) {
        // A list inside prose is not taken as a whole: "Cards: [{...}, {...}]" yields its first
        // object alone, and the second is lost.
        auto found = extract_value(reply);
        EXPECT_EQ(found ? std::optional<std::string>(found->dump()) : std::nullopt,
                  want ? std::optional<std::string>(want) : std::nullopt)
            << reply;
    }
}

TEST(Extraction, CandidatesComeBestGuessFirst) {
    std::vector<std::string> seen;
    // Returning false turns a candidate down, so the walk runs to its end and shows the full
    // order: the whole reply, the fenced blocks from last to first ([2], [1]), then each bracketed
    // span from left to right ([1], [2], [3]). Spans inside blocks therefore come up twice.
    candidates("a ```[1]``` b ```json [2]``` c [3]", '[', [&](std::string_view c) {
        seen.emplace_back(c);
        return false;
    });
    EXPECT_EQ(seen,
              (std::vector<std::string>{"a ```[1]``` b ```json [2]``` c [3]", "[2]", "[1]", "[1]", "[2]", "[3]"}));
}

TEST(Field, TextOfAStringOrANumberTrimmedAndCut) {
    EXPECT_EQ(field(Json("  hi  ")), "hi");
    EXPECT_EQ(field(Json(3)), "3");
    EXPECT_EQ(field(Json(2.5)), "2.5");
    EXPECT_EQ(field(Json(true)), "true");
    EXPECT_EQ(field(Json(nullptr)), "");
    EXPECT_EQ(field(Json::array({"a"})), "");
    EXPECT_EQ(field(Json::object({{"a", 1}})), "");
    // The limit counts characters, not bytes: three é are kept, which is six bytes of UTF-8.
    EXPECT_EQ(field(Json("ééééé"), 3), "ééé");
}

// The doctrine against a provider on loopback.
class AskJson : public test::SandboxedTest {
protected:
    void SetUp() override {
        // The base class goes first because env() belongs to its sandbox, and reload() goes last
        // so that it finds the three variables already set.
        SandboxedTest::SetUp();
        env().set("TW_OPENROUTER_URL", router.base_url());
        env().set("OPENROUTER_API_KEY", router.key());
        env().set("AI_DEFAULT_MODEL", "fake/default-model");
        reload();
    }

    static JsonCall call() {
        return {.feature = "flashcards",
                .subject = "Week 3",
                .messages = Json::array({{{"role", "user"}, {"content", "cards please"}}}),
                .model = std::nullopt,
                .shape = Shape::Array};
    }

    // Usable: an array with at least one string.
    static std::optional<std::vector<std::string>> strings(const Json& value) {
        std::vector<std::string> out;
        for (const auto& item : value)
            if (item.is_string()) out.push_back(item.get<std::string>());
        // No string at all means unusable, which is what makes ask_json try again: [1] gives
        // nullopt, while ["one", 2] gives {"one"} with the number skipped.
        if (out.empty()) return std::nullopt;
        return out;
    }

    // GoogleTest builds a new fixture for each test, so the queue and the request count start
    // afresh each time.
    FakeOpenRouter router;
};

TEST_F(AskJson, OneRetryOfTheIdenticalMessagesThenARefusal) {
    router.chat().push(FakeChat::reply("Sure! [1]"));  // a value, but nothing usable in it
    router.chat().push(FakeChat::reply("```json\n[\"one\", 2]\n```"));
    log::Capture capture;
    auto got = ask_json(call(), strings);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->value, (std::vector<std::string>{"one"}));
    EXPECT_EQ(got->model, FakeChat::DEFAULT_MODEL);
    ASSERT_EQ(router.chat().requests().size(), 2u);
    EXPECT_EQ(router.chat().requests()[0].json["messages"], router.chat().requests()[1].json["messages"]);
    EXPECT_TRUE(capture.contains("flashcards: unusable reply on attempt 1 for Week 3"));

    router.chat().push(FakeChat::reply("[\"cut off"));
    router.chat().push(FakeChat::reply("no JSON here"));
    // Bait for a third attempt: this reply is usable, so asking once more would turn the expected
    // refusal into a success.
    router.chat().push(FakeChat::reply("[\"never asked\"]"));
    auto refused = ask_json(call(), strings);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), NOT_JSON);
    // The count runs on from the first half: two requests there and two here.
    EXPECT_EQ(router.chat().requests().size(), 4u);  // no third call
    EXPECT_TRUE(capture.contains("flashcards: unusable reply on attempt 2 for Week 3"));
}

TEST_F(AskJson, AFailedCallIsRefusedWithItsOwnReasonAndNotRetried) {
    router.chat().push(FakeChat::error(429, "Rate limit exceeded"));
    auto got = ask_json(call(), strings);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().find("Rate limit exceeded"), std::string::npos) << got.error();
    // One request shows that the second attempt is for unusable replies only, not for calls that
    // failed.
    EXPECT_EQ(router.chat().requests().size(), 1u);
}

}  // namespace
}  // namespace tw::prompt
