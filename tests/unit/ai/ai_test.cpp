/*
 * Checks the AI client against two fakes, an OpenRouter and an account service with an AI proxy,
 * each with scripted answers. A call picks its route first: a configured key goes to OpenRouter,
 * otherwise a held token together with a service address goes to the proxy, otherwise the call
 * fails without traffic. Plain calls return a finished reply, while streamed calls return a
 * sequence that is drawn one event at a time and ends with a usage or an error event. Tests push
 * answers before calling, then compare the result with the requests the fake recorded. Changes to
 * the environment need reload(), changes to the token do not.
 */
#include "ai/ai.hpp"

#include <gtest/gtest.h>

#include "account/cloud.hpp"
#include "core/config.hpp"
#include "core/log.hpp"
#include "fakes/fake_account.hpp"
#include "fakes/fake_openrouter.hpp"
#include "support/testkit.hpp"

namespace tw::ai {
namespace {

using test::ChatAnswer;
using test::FakeAccount;
using test::FakeChat;
using test::FakeOpenRouter;

// The array is asked for by name, because a braced list holding a single object can be taken for
// that object itself.
const Json HELLO = Json::array({Json{{"role", "user"}, {"content", "hello"}}});

// Both services on loopback; by default the student has an OpenRouter key and is signed out.
class AiTest : public test::SandboxedTest {
protected:
    void SetUp() override {
        SandboxedTest::SetUp();
        env().set("TW_OPENROUTER_URL", router.base_url());
        env().set("OPENROUTER_API_KEY", router.key());
        env().set("TW_SERVER_URL", account.base_url());
        env().set("AI_DEFAULT_MODEL", "fake/default-model");
        reload();
        cloud::load_token();
    }

    // No key: only the proxy can serve, and only once a token is held.
    void without_key() {
        env().unset("OPENROUTER_API_KEY");
        reload();
    }

    // Draws until next() has nothing more and moves each event out. This uses the sequence up, so
    // a second drain of it would come back empty.
    static std::vector<StreamEvent> drain(Events& events) {
        std::vector<StreamEvent> out;
        while (auto e = events.next()) out.push_back(std::move(*e));
        return out;
    }

    // The helper returns a value, so it cannot use ASSERT, which needs a void function. It records
    // the failure and returns no events instead, and touches the reply only when the call
    // succeeded.
    static std::vector<StreamEvent> stream_all(const Limits& limits = {}) {
        auto answer = ask_ai(HELLO, std::nullopt, STREAMED, limits);
        EXPECT_TRUE(answer.ok) << answer.reason;
        if (!answer.ok) return {};
        return drain(*answer.reply);
    }

    // Keeps the texts of the token events in order and drops the closing usage or error event,
    // which tests check separately.
    static std::vector<std::string> tokens(const std::vector<StreamEvent>& events) {
        std::vector<std::string> out;
        for (const auto& e : events)
            if (e.type == StreamEvent::Type::Token) out.push_back(e.text);
        return out;
    }

    FakeOpenRouter router;
    FakeAccount account;
};

// ---- route ---------------------------------------------------------------------------------

TEST_F(AiTest, TheKeyWinsOverASignedInAccount) {
    cloud::set_token(account.add_account("sam@example.edu", "pw"));
    EXPECT_EQ(route_label(), "OpenRouter");
    // A refusal from OpenRouter must not send the call on to the proxy. Both routes are open here,
    // so the single request at the router and none at the proxy show that the choice is final.
    router.chat().push(FakeChat::error(401, "User not found."));

    auto answer = ask_ai(HELLO);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.reason, "OpenRouter 401: User not found.");
    ASSERT_EQ(router.chat().requests().size(), 1u);
    EXPECT_EQ(router.chat().requests()[0].authorization, "Bearer " + router.key());
    EXPECT_TRUE(account.proxy().requests().empty());
}

TEST_F(AiTest, SigningInAndOutTakesEffectOnTheNextCall) {
    without_key();
    EXPECT_EQ(route_label(), std::nullopt);
    EXPECT_EQ(ask_ai(HELLO).reason, NO_ROUTE);

    auto token = account.add_account("sam@example.edu", "pw");
    // No reload() follows: the route is worked out anew at each call, so setting or clearing the
    // token is enough.
    cloud::set_token(token);
    EXPECT_EQ(route_label(), "AI proxy");
    // Nothing was pushed for this call, so the fake proxy answers with its standard reply.
    auto answer = ask_ai(HELLO);
    ASSERT_TRUE(answer.ok) << answer.reason;
    EXPECT_EQ(answer.reply->content, "Hello from the fake model.");
    ASSERT_EQ(account.proxy().requests().size(), 1u);
    EXPECT_EQ(account.proxy().requests()[0].path, PROXY_PATH);
    EXPECT_EQ(account.proxy().requests()[0].authorization, "Bearer " + token);

    cloud::clear_token();
    EXPECT_EQ(route_label(), std::nullopt);
    EXPECT_EQ(ask_ai(HELLO).reason, NO_ROUTE);
    EXPECT_TRUE(router.chat().requests().empty());
}

TEST_F(AiTest, ATokenWithoutAServiceAddressIsNoRoute) {
    // The reload inside without_key() picks up this change as well, so the address has to be
    // emptied before that call.
    env().set("TW_SERVER_URL", "");
    without_key();
    cloud::set_token("dev-token-kept");
    EXPECT_EQ(route_label(), std::nullopt);
}

TEST_F(AiTest, NoRouteFailsBothModesWithoutTraffic) {
    without_key();
    log::Capture logs;
    auto plain = ask_ai(HELLO);
    // Naming a model makes no difference when there is no route: the reason is the same and no
    // reply is set.
    auto streamed = ask_ai(HELLO, "some/model", STREAMED);
    EXPECT_FALSE(plain.ok);
    EXPECT_EQ(plain.reason, "no AI route — set OPENROUTER_API_KEY or sign in to Tallyworth");
    EXPECT_FALSE(plain.reply);
    EXPECT_FALSE(streamed.ok);
    EXPECT_EQ(streamed.reason, NO_ROUTE);
    EXPECT_FALSE(streamed.reply);
    EXPECT_TRUE(router.chat().requests().empty());
    EXPECT_TRUE(account.proxy().requests().empty());
    EXPECT_TRUE(logs.lines().empty());  // an expected state, not logged
}

// ---- request -------------------------------------------------------------------------------

TEST_F(AiTest, TheBodyCarriesModelMessagesUsageAndStreamOnlyWhenStreaming) {
    // The second message has a list of parts as its content instead of plain text. The client must
    // pass it on unchanged, which the comparison of the whole body below confirms.
    const Json vision = Json::array(
        {Json{{"role", "system"}, {"content", "be brief"}},
         Json{{"role", "user"},
              {"content",
               Json::array({Json{{"type", "text"}, {"text", "what is this?"}},
                            Json{{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,AAAA"}}}}})}}});
    ASSERT_TRUE(ask_ai(vision).ok);
    ASSERT_TRUE(ask_ai(HELLO, "anthropic/claude-3.5-sonnet").ok);
    auto streamed = ask_ai(HELLO, std::nullopt, STREAMED);
    ASSERT_TRUE(streamed.ok);
    (void)drain(*streamed.reply);

    auto sent = router.chat().requests();
    ASSERT_EQ(sent.size(), 3u);
    // Comparing the whole object also proves what is absent: a plain call sends no stream field at
    // all, rather than stream set to false.
    EXPECT_EQ(sent[0].json,
              (Json{{"model", "fake/default-model"}, {"messages", vision}, {"usage", {{"include", true}}}}));
    EXPECT_EQ(sent[0].headers["content-type"], "application/json");
    EXPECT_EQ(sent[0].path, OPENROUTER_PATH);
    EXPECT_EQ(sent[1].json["model"], "anthropic/claude-3.5-sonnet");
    EXPECT_FALSE(sent[1].json.contains("stream"));
    EXPECT_EQ(
        sent[2].json,
        (Json{{"model", "fake/default-model"}, {"messages", HELLO}, {"usage", {{"include", true}}}, {"stream", true}}));
}

// ---- rejections ----------------------------------------------------------------------------

TEST_F(AiTest, RejectionsNameTheRouteStatusAndMessageInBothModes) {
    // Well over 200 characters, so the expected reason shows the cut. The page is plain ASCII,
    // which lets substr count characters here.
    std::string html = "<!DOCTYPE html><html><head><title>502 Bad Gateway</title></head><body>" +
                       std::string(300, 'x') + "</body></html>";
    struct Case {
        const char* name;
        bool proxy;
        ChatAnswer answer;
        std::string want;
    };
    // The reason is built from the route's name, the status and a message. The message is
    // error.message where the body has one and otherwise the start of the raw body, so an empty
    // body leaves "OpenRouter 500: " with nothing after the space. The last case shows that a 202
    // is refused like an error.
    const Case cases[] = {
        {"proxy out of credit", true, FakeChat::error(402, "out of credit"), "AI proxy 402: out of credit"},
        {"proxy HTML page", true, FakeChat::html(502, html), "AI proxy 502: " + html.substr(0, 200)},
        {"empty body", false, FakeChat::empty(500), "OpenRouter 500: "},
        {"rate limited", false, FakeChat::error(429, "Rate limit exceeded: free-models-per-min"),
         "OpenRouter 429: Rate limit exceeded: free-models-per-min"},
        {"JSON without error.message", false, FakeChat::json(Json{{"detail", "nope"}}, 400),
         R"(OpenRouter 400: {"detail":"nope"})"},
        {"a 2xx that is not 200", false, FakeChat::json(Json{{"error", {{"message", "accepted"}}}}, 202),
         "OpenRouter 202: accepted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.proxy) {
            env().unset("OPENROUTER_API_KEY");
            // The case name goes into the address, so each proxy case gets an account of its own.
            cloud::set_token(account.add_account(std::string(c.name) + "@example.edu", "pw"));
        } else {
            // The token from the earlier proxy cases is still held, but putting the key back is
            // enough, as the key wins over it.
            env().set("OPENROUTER_API_KEY", router.key());
        }
        reload();
        FakeChat& chat = c.proxy ? account.proxy() : router.chat();
        // Pushed twice because each request uses up one answer: the first is for the plain call,
        // the second for the streamed one.
        chat.push(c.answer);
        chat.push(c.answer);
        // A fresh capture for each case, so the line looked for below cannot come from an earlier
        // one.
        log::Capture logs;
        auto plain = ask_ai(HELLO);
        auto streamed = ask_ai(HELLO, std::nullopt, STREAMED);
        EXPECT_FALSE(plain.ok);
        EXPECT_EQ(plain.reason, c.want);
        EXPECT_FALSE(plain.reply);
        EXPECT_FALSE(streamed.ok);
        EXPECT_EQ(streamed.reason, c.want);
        EXPECT_FALSE(streamed.reply);  // a refused stream never becomes a sequence
        EXPECT_TRUE(logs.contains("ask_ai rejected: " + c.want));
        for (const auto& line : logs.lines()) EXPECT_EQ(line.find(router.key()), std::string::npos) << line;
    }
}

TEST_F(AiTest, ARawBodyIsCutByCharactersNotBytes) {
    std::string page = "<p>", want = "<p>";
    for (int i = 0; i < 250; ++i) page += "é";  // two bytes each
    // The 3 characters of "<p>" and 197 of these make 200 characters but 397 bytes. A cut at 200
    // bytes would keep only 98 of them and split the next one in half.
    for (int i = 0; i < 197; ++i) want += "é";
    router.chat().push(FakeChat::html(503, page));
    EXPECT_EQ(ask_ai(HELLO).reason, "OpenRouter 503: " + want);
}

TEST_F(AiTest, TheProxyRefusesAnUnknownTokenInItsOwnName) {
    without_key();
    // The fake did not issue this token, so the refusal is the proxy's own answer, reported with
    // the proxy's name and status.
    cloud::set_token("dev-token-revoked");
    EXPECT_EQ(ask_ai(HELLO).reason, "AI proxy 401: Sign in to use the AI proxy.");
}

// ---- plain replies -------------------------------------------------------------------------

TEST_F(AiTest, APlainReplyCarriesContentModelAndUsage) {
    // The reply names another model than the one asked for below, to show that the model reported
    // is the one that answered.
    router.chat().push(FakeChat::reply("Photosynthesis turns light into sugar.", "openai/gpt-4o"));
    auto answer = ask_ai(HELLO, "openai/gpt-4o-mini");
    ASSERT_TRUE(answer.ok);
    EXPECT_EQ(answer.reason, "ok");
    EXPECT_EQ(answer.reply->content, "Photosynthesis turns light into sugar.");
    EXPECT_EQ(answer.reply->model, "openai/gpt-4o");
    EXPECT_EQ(answer.reply->usage.tokens_in, 12);
    EXPECT_EQ(answer.reply->usage.tokens_out, 7);
    EXPECT_EQ(answer.reply->usage.cost, 0.00042);
}

TEST_F(AiTest, APlainReplyFallsBackForWhatTheProviderLeftOut) {
    // The first answer has null content and neither model nor usage. The second has an empty
    // model, a choice without a message and only one of the usage counts. Both are still
    // successes: the text becomes empty and the model falls back to the one that was requested.
    router.chat().push(FakeChat::json(
        Json{{"choices", Json::array({Json{{"message", {{"role", "assistant"}, {"content", nullptr}}}}})}}));
    router.chat().push(FakeChat::json(
        Json{{"model", ""}, {"choices", Json::array({Json::object()})}, {"usage", {{"prompt_tokens", 3}}}}));
    auto nulls = ask_ai(HELLO, "asked/model");
    ASSERT_TRUE(nulls.ok) << nulls.reason;
    EXPECT_EQ(nulls.reply->content, "");
    EXPECT_EQ(nulls.reply->model, "asked/model");
    // Counts that were not given stay null rather than becoming zero, so an unknown cost cannot be
    // taken for a free call.
    EXPECT_EQ(to_json(nulls.reply->usage),
              (nlohmann::ordered_json{{"tokens_in", nullptr}, {"tokens_out", nullptr}, {"cost", nullptr}}));

    auto partial = ask_ai(HELLO);
    ASSERT_TRUE(partial.ok) << partial.reason;
    EXPECT_EQ(partial.reply->content, "");
    EXPECT_EQ(partial.reply->model, "fake/default-model");
    EXPECT_EQ(partial.reply->usage.tokens_in, 3);
    EXPECT_EQ(partial.reply->usage.tokens_out, std::nullopt);
}

TEST_F(AiTest, UnreadableAnswersAndDeadAddressesAreRequestFailures) {
    // Both answers come with status 200, so they are not refusals by the route but answers that
    // cannot be used. An empty list of choices belongs here, unlike the choice without a message
    // in the test before.
    router.chat().push(FakeChat::html(200, "<html>maintenance</html>"));
    router.chat().push(FakeChat::json(Json{{"id", "gen-1"}, {"choices", Json::array()}}));
    log::Capture logs;
    for (int i = 0; i < 2; ++i) {
        auto answer = ask_ai(HELLO);
        EXPECT_FALSE(answer.ok);
        EXPECT_TRUE(answer.reason.starts_with(REQUEST_FAILED)) << answer.reason;
    }
    EXPECT_TRUE(logs.contains("error ai: ask_ai failed"));

    int dead_port = 0;
    {
        // This fake exists just long enough to give a port number; after the block nothing listens
        // there.
        FakeOpenRouter gone;
        dead_port = gone.port();
    }
    env().set("TW_OPENROUTER_URL", "http://127.0.0.1:" + std::to_string(dead_port));
    reload();
    auto plain = ask_ai(HELLO);
    auto streamed = ask_ai(HELLO, std::nullopt, STREAMED);
    EXPECT_TRUE(plain.reason.starts_with("AI request failed: ")) << plain.reason;
    EXPECT_TRUE(streamed.reason.starts_with("AI request failed: ")) << streamed.reason;
    EXPECT_FALSE(streamed.reply);
}

// ---- streams -------------------------------------------------------------------------------

TEST_F(AiTest, ANormalStreamIsTokensThenOneUsageEvent) {
    // The three keepalives must leave no trace: four texts and one usage event make the five
    // events expected below.
    router.chat().push(FakeChat::stream({"Photo", "synthesis", " is", " neat."}, [](auto& s) {
        s.model = "openai/gpt-4o";
        s.keepalives = 3;
    }));
    auto answer = ask_ai(HELLO, std::nullopt, STREAMED);
    ASSERT_TRUE(answer.ok);
    EXPECT_EQ(answer.reason, "ok");
    auto events = drain(*answer.reply);
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(tokens(events), (std::vector<std::string>{"Photo", "synthesis", " is", " neat."}));
    EXPECT_EQ(
        to_json(events.back()),
        nlohmann::ordered_json::parse(
            R"({"type":"usage","usage":{"tokens_in":12,"tokens_out":7,"cost":0.00042},"model":"openai/gpt-4o"})"));
    EXPECT_EQ(answer.reply->next(), std::nullopt);  // the sequence stays ended
}

TEST_F(AiTest, StreamShapes) {
    auto chunk = [](const std::string& text) { return FakeChat::data(FakeChat::content_chunk(text, "m/one")); };
    // Both arguments are raw JSON, so a model's name brings its own quotes while null is passed
    // bare.
    auto usage_event = [](const char* usage, const char* model) {
        return std::string(R"({"type":"usage","usage":)") + usage + R"(,"model":)" + model + "}";
    };
    const char* NULL_USAGE = R"({"tokens_in":null,"tokens_out":null,"cost":null})";
    struct Case {
        const char* name;
        ChatAnswer answer;
        std::vector<std::string> want;  // the events as JSON
    };
    // The list "error" stands for an error event whose exact wording is left open. In the case of
    // skipped lines the model stays "m/early", because the later names are empty, and the empty
    // usage object leaves the counts 5 and 2 in place. A usage with content replaces the earlier
    // one as a whole: after a count of 9 alone, the earlier cost of 1.5 is gone.
    const Case cases[] = {
        {"only comments, blanks and DONE",
         FakeChat::sse({": OPENROUTER PROCESSING", "", ":", "", "data: [DONE]", ""}),
         {usage_event(NULL_USAGE, "null")}},
        {"no DONE still ends with usage",
         FakeChat::stream({"a", "b"}, [](auto& s) { s.done = false; }),
         {R"({"type":"token","text":"a"})", R"({"type":"token","text":"b"})",
          usage_event(R"({"tokens_in":12,"tokens_out":7,"cost":0.00042})", R"("openai/gpt-4o-mini")")}},
        {"fourth data line is not JSON",
         FakeChat::sse(
             {chunk("one"), "", chunk("two"), "", chunk("three"), "", "data: {\"choices\": [", "", chunk("four"), ""}),
         {R"({"type":"token","text":"one"})", R"({"type":"token","text":"two"})", R"({"type":"token","text":"three"})",
          "error"}},
        {"error chunk after streaming began",
         FakeChat::stream({"Par", "tial", "never"},
                          [](auto& s) {
                              // Two texts go out before the error chunk, so "never" is not seen.
                              // The error takes the place of the usage event and is the last
                              // event.
                              s.error_after = 2;
                              s.error_message = "Provider disconnected unexpectedly";
                          }),
         {R"({"type":"token","text":"Par"})", R"({"type":"token","text":"tial"})",
          R"({"type":"error","reason":"AI stream failed: Provider disconnected unexpectedly"})"}},
        {"error object without a message",
         FakeChat::sse({chunk("x"), "", R"(data: {"error":{"code":500}})", "", "data: [DONE]"}),
         {R"({"type":"token","text":"x"})",
          R"({"type":"error","reason":"AI stream failed: the provider reported an error"})"}},
        {"chunks without choices, empty texts and other lines are skipped",
         FakeChat::sse({R"(data: {"id":"gen-1","model":"m/early"})", "event: message", "id: 7", "retry: 10",
                        R"(data:{"choices":[]})", R"(data: {"choices":[{"delta":{"content":""}}]})",
                        R"(data: {"choices":[{"index":0}]})", R"(data: {"choices":[{"delta":{"content":null}}]})",
                        "data: \t " + FakeChat::content_chunk("kept", "").dump() + " \r", "",
                        R"(data: {"usage":{"prompt_tokens":5,"completion_tokens":2.0,"cost":0}})",
                        R"(data: {"usage":{}, "model":""})", "data: [DONE]"}),
         {R"({"type":"token","text":"kept"})",
          usage_event(R"({"tokens_in":5,"tokens_out":2,"cost":0.0})", R"("m/early")")}},
        {"a later usage replaces an earlier one",
         FakeChat::sse({R"(data: {"usage":{"prompt_tokens":1,"completion_tokens":1,"cost":1.5},"model":"m/a"})",
                        R"(data: {"usage":{"prompt_tokens":9},"model":"m/b"})", "data: [DONE]"}),
         {usage_event(R"({"tokens_in":9,"tokens_out":null,"cost":null})", R"("m/b")")}},
        {"lines after DONE are never read",
         FakeChat::sse({"data: [DONE]", chunk("late"), "data: not json"}),
         {usage_event(NULL_USAGE, "null")}},
        {"a last line without its line end counts",
         [&] {
             auto a = FakeChat::sse({chunk("tail")});
             // Added as a raw part with no line end after it, so the reader has to take what is
             // left when the stream closes as a line.
             a.parts.push_back("data: [DONE]");
             return a;
         }(),
         {R"({"type":"token","text":"tail"})", usage_event(NULL_USAGE, R"("m/one")")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        router.chat().push(c.answer);
        auto events = stream_all();
        // Must stop the test on a mismatch, because the loop uses the same index for both lists.
        ASSERT_EQ(events.size(), c.want.size());
        for (std::size_t i = 0; i < events.size(); ++i) {
            if (c.want[i] == "error") {
                EXPECT_EQ(events[i].type, StreamEvent::Type::Error);
                EXPECT_TRUE(events[i].text.starts_with("AI stream failed: ")) << events[i].text;
            } else {
                EXPECT_EQ(to_json(events[i]), nlohmann::ordered_json::parse(c.want[i]));
            }
        }
    }
}

TEST_F(AiTest, ABrokenConnectionEndsWithOneErrorEvent) {
    // The connection breaks after two texts. What was already received is still delivered, and a
    // single error event stands where the usage would have been.
    router.chat().push(FakeChat::stream({"one", "two", "three"}, [](auto& s) { s.cut_after = 2; }));
    log::Capture logs;
    auto events = stream_all();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(tokens(events), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(events[2].type, StreamEvent::Type::Error);
    EXPECT_TRUE(events[2].text.starts_with("AI stream failed: ")) << events[2].text;
    EXPECT_TRUE(logs.contains("error ai: ask_ai stream failed"));
}

TEST_F(AiTest, AStalledStreamEndsOnceTheReadTimeOutPasses) {
    router.chat().push(FakeChat::stream({"slow", "never"}, [](auto& s) { s.stall_after = 1; }));
    // The second limit, 300 ms, is the one that runs out: the fake sends one text and then goes
    // quiet. As the stream had already begun, the time-out arrives as an event and not as a failed
    // call.
    auto events = stream_all(Limits{std::chrono::seconds(5), std::chrono::milliseconds(300)});
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].text, "slow");
    EXPECT_EQ(events[1].type, StreamEvent::Type::Error);
    EXPECT_EQ(events[1].text, "AI stream failed: Timeout was reached");
}

TEST_F(AiTest, SilenceBeforeTheStatusLineIsARequestFailure) {
    router.stall(FakeOpenRouter::PATH);  // the answer is held back until the fake stops
    auto answer =
        ask_ai(HELLO, std::nullopt, STREAMED, Limits{std::chrono::seconds(5), std::chrono::milliseconds(200)});
    // Without a status line there is no stream yet, so the same time-out fails the call itself and
    // is worded as a failed request.
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.reason, "AI request failed: Timeout was reached");
}

TEST_F(AiTest, TheConsumerStoppingEarlyClosesTheConnection) {
    // At 500 microseconds apart, 2000 texts take about a second, so the stream is still running
    // when the consumer leaves after three.
    std::vector<std::string> many(2000, "word ");
    router.chat().push(FakeChat::stream(many, [](auto& s) { s.gap = std::chrono::microseconds(500); }));
    {
        auto answer = ask_ai(HELLO, std::nullopt, STREAMED);
        ASSERT_TRUE(answer.ok);
        for (int i = 0; i < 3; ++i) ASSERT_EQ(answer.reply->next()->text, "word ");
    }  // the consumer walks away
    // The fake notices the closed connection on its own side and some time later, so the check is
    // repeated until it holds.
    EXPECT_TRUE(test::eventually([&] { return router.chat().abandoned() == 1; }));
}

TEST_F(AiTest, EachDrawReadsOnlyAsFarAsTheNextEvent) {
    // The fake holds the rest of the stream back until the first event has been drawn.
    std::atomic<bool> drawn{false};
    auto answer_script = FakeChat::sse({FakeChat::data(FakeChat::content_chunk("first")), ""});
    answer_script.generated = 1;
    // Runs on the fake's side while the test draws. It holds back the second text and the end
    // marker until drawn is set, so a client that read ahead would be stuck waiting in next().
    answer_script.generate = [&](std::size_t) {
        (void)test::eventually([&] { return drawn.load(); });
        return FakeChat::data(FakeChat::content_chunk("second")) + "\n\ndata: [DONE]\n\n";
    };
    router.chat().push(answer_script);
    auto answer = ask_ai(HELLO, std::nullopt, STREAMED);
    ASSERT_TRUE(answer.ok);
    auto first = answer.reply->next();
    EXPECT_EQ(router.chat().streams_finished(), 0u);  // the draw did not wait for the rest
    // Set before the ASSERT below, which would leave the test at once on failure while the fake
    // was still waiting for this flag.
    drawn = true;
    ASSERT_TRUE(first);
    EXPECT_EQ(first->text, "first");
    EXPECT_EQ(tokens(drain(*answer.reply)), (std::vector<std::string>{"second"}));
}

TEST_F(AiTest, EventsAreDrawnOnAnotherThreadThanTheCall) {
    router.chat().push(FakeChat::stream({"from", " a", " pool"}));
    auto answer = ask_ai(HELLO, std::nullopt, STREAMED);
    ASSERT_TRUE(answer.ok);
    std::vector<StreamEvent> events;
    // The sequence is moved into the worker, which then owns it and closes it when done. The
    // lambda is mutable because drawing changes the sequence, and the join comes before events is
    // read.
    std::thread worker([&, seq = std::move(*answer.reply)]() mutable { events = drain(seq); });
    worker.join();
    EXPECT_EQ(tokens(events), (std::vector<std::string>{"from", " a", " pool"}));
    EXPECT_EQ(events.back().type, StreamEvent::Type::Usage);
}

// ---- status --------------------------------------------------------------------------------

TEST_F(AiTest, StatusSaysWhetherAndHowAiIsReady) {
    // Out of order and unevenly spaced on purpose: the status lists the names trimmed and sorted.
    env().set("AI_VISION_MODELS", "z/vision, a/vision,m/vision");
    reload();
    EXPECT_EQ(status(), nlohmann::ordered_json::parse(
                            R"({"ready":true,"route":"OpenRouter","default_model":"fake/default-model",
                                "vision_models":["a/vision","m/vision","z/vision"],"key_origin":"environment"})"));
    without_key();
    EXPECT_EQ(status()["ready"], false);
    EXPECT_EQ(status()["route"], nullptr);
    // Any token text will do, since the status contacts no service to name the route. The check
    // below makes sure the token itself does not show up in the output.
    cloud::set_token("dev-token-9");
    EXPECT_EQ(status()["route"], "AI proxy");
    EXPECT_EQ(status().dump().find("dev-token-9"), std::string::npos);
}

// ---- the student's own key -----------------------------------------------------------------------

TEST_F(AiTest, AKeyIsCheckedWithOpenRouterAndNeverLogged) {
    // Opened before the first check, so the loop at the end covers the lines of all four.
    log::Capture logs;
    EXPECT_EQ(check_openrouter_key(router.key()), std::nullopt);
    EXPECT_EQ(check_openrouter_key("sk-or-wrong-key"), KEY_REJECTED);
    // A good key is used with a failing service, so the answer must speak of the service's status
    // and not call the key rejected.
    router.answer(std::string(KEY_PATH), 500, R"({"error":{"code":500,"message":"down"}})");
    EXPECT_EQ(check_openrouter_key(router.key()), "OpenRouter answered HTTP 500 — try again in a moment.");
    // Takes the scripted 500 away again, so it does not outlast this check.
    router.clear_switches();

    std::string gone;
    {
        FakeOpenRouter closed;
        gone = closed.base_url();
    }
    // The address of a fake that has already stopped. No answer at all has its own reason, apart
    // from a rejected key and a failing service.
    env().set("TW_OPENROUTER_URL", gone);
    reload();
    EXPECT_EQ(check_openrouter_key(router.key()), KEY_UNREACHABLE);
    for (const auto& line : logs.lines()) {
        EXPECT_EQ(line.find("sk-or-wrong-key"), std::string::npos) << line;
        EXPECT_EQ(line.find(router.key()), std::string::npos) << line;
    }
}

TEST_F(AiTest, AKeyGivenWhileRunningTurnsAiOnAndForgettingItRestoresTheInstallsOwn) {
    without_key();
    ASSERT_EQ(status()["ready"], false);
    // Takes effect without reload(), and the key's origin becomes the keychain instead of the
    // environment.
    config::set_openrouter_key(router.key());
    EXPECT_EQ(status()["route"], "OpenRouter");
    EXPECT_EQ(status()["key_origin"], "keychain");
    EXPECT_TRUE(ask_ai(HELLO).ok);
    EXPECT_EQ(router.chat().requests().back().authorization, "Bearer " + router.key());
    EXPECT_EQ(status().dump().find(router.key()), std::string::npos);
    config::clear_openrouter_key();
    EXPECT_EQ(status()["ready"], false);
    // With no key left from either source, the origin is null and not an empty string.
    EXPECT_EQ(status()["key_origin"], nullptr);

    // An install's own key (the environment's) outlives the screen's.
    env().set("OPENROUTER_API_KEY", "sk-or-install");
    reload();
    config::set_openrouter_key(router.key());
    // Clearing removes just the key that was given while running, so the one from the environment
    // shows again, along with its origin.
    config::clear_openrouter_key();
    EXPECT_EQ(config::openrouter_key(), "sk-or-install");
    EXPECT_EQ(status()["key_origin"], "environment");
}

}  // namespace
}  // namespace tw::ai
