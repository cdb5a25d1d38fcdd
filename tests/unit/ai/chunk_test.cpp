/*
 * Checks the chunk reader read_chunk with nlohmann::json as the yardstick. Each payload in one
 * table goes through both parsers: they must agree on whether it is JSON at all, and if it is, the
 * members read_chunk filled in must equal those that reference() picks from the parsed document.
 * Two further tests cover what this comparison does not: the reader's nesting limit, and that a
 * Chunk passed in a second time is cleared of its former content.
 */
#include "ai/chunk.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"

namespace tw::ai::detail {
namespace {

using Json = nlohmann::json;

// What the chunk says, read the slow way from a whole document.
Chunk reference(const Json& j) {
    Chunk c;
    c.model = json::text(j, "model").value_or("");
    // Only the first choice counts. The emptiness test has to come before front(), which is
    // undefined on an empty array; with no list, no choice or no delta, content keeps its default.
    if (const Json* choices = json::field(j, "choices"); choices && choices->is_array() && !choices->empty())
        if (const Json* delta = json::field(choices->front(), "delta"))
            c.content = json::text(*delta, "content").value_or("");
    // An empty usage object counts as no usage, like null or a missing member. Any one member is
    // enough to make it present, and the three figures are then looked up one by one.
    if (const Json* u = json::field(j, "usage"); u && u->is_object() && !u->empty())
        c.usage =
            Usage{json::integer(*u, "prompt_tokens"), json::integer(*u, "completion_tokens"), json::number(*u, "cost")};
    // A string under error does not set the flag. An object does, even without a message as in
    // {"error":{"code":502}}, so has_error and not error_message tells whether the chunk carries
    // an error.
    if (const Json* e = json::field(j, "error"); e && e->is_object()) {
        c.has_error = true;
        c.error_message = json::text(*e, "message");
    }
    return c;
}

TEST(ReadChunk, AcceptsWhatAStrictParserAcceptsAndReadsTheSameMembers) {
    const std::string cases[] = {
        // OpenRouter's own shapes
        R"({"id":"gen-1","provider":"OpenAI","model":"openai/gpt-4o","object":"chat.completion.chunk","created":1735689600,"choices":[{"index":0,"delta":{"role":"assistant","content":"Hel"},"finish_reason":null,"native_finish_reason":null,"logprobs":null}]})",
        R"({"id":"gen-1","model":"m","choices":[],"usage":{"prompt_tokens":12,"completion_tokens":7,"total_tokens":19,"cost":0.00042,"prompt_tokens_details":{"cached_tokens":0}}})",
        R"({"id":"gen-1","model":"m","error":{"code":"server_error","message":"Provider disconnected"},"choices":[{"index":0,"delta":{"content":""},"finish_reason":"error"}]})",
        R"({"error":{"code":502}})",
        R"({"error":"a string is not the error object"})",
        // members in odd places and of odd types
        R"({"choices":[{"delta":{"content":"second choice wins nothing"}},{"delta":{"content":"no"}}]})",
        R"({"choices":[{"delta":{"content":null}}]})",
        R"({"choices":[{"delta":{"content":["a"]}}]})",
        R"({"choices":[{"message":{"content":"not a delta"}}]})",
        R"({"choices":{"0":{"delta":{"content":"not a list"}}}})",
        R"({"choices":[["nested"]],"model":5})",
        R"({"x":{"model":"nested","usage":{"prompt_tokens":1}},"choices":[{"x":{"delta":{"content":"deep"}}}]})",
        R"({"usage":{}})",
        R"({"usage":null,"model":null})",
        R"({"usage":{"prompt_tokens":3.0,"completion_tokens":2.5,"cost":1}})",
        R"({"usage":{"prompt_tokens":-0,"completion_tokens":1e2,"cost":-1.5E-3}})",
        R"({"usage":{"prompt_tokens":9223372036854775807,"completion_tokens":9223372036854775808,"cost":"0.1"}})",
        R"({"usage":{"prompt_tokens":18446744073709551616,"completion_tokens":true}})",
        // strings
        R"({"choices":[{"delta":{"content":"esc \" \\ \/ \b \f \n \r \t \u00e9 \u20AC \ud83d\ude00 é € 😀"}}]})",
        R"({"mod\u0065l":"key with an escape"})",
        "{\"model\":\"caf\xc3\xa9\"}",
        // whitespace
        " \t\r\n{ \"model\" : \"m\" , \"choices\" : [ ] } \n",
        "[]",
        "\"just text\"",
        "42",
        "null",
        "true",
        // not JSON
        "",
        " ",
        "{",
        "}",
        "{\"a\"}",
        "{\"a\":}",
        "{\"a\":1,}",
        "[1,]",
        "[1 2]",
        "{'a':1}",
        "{\"a\":1}}",
        "{\"a\":1} x",
        "nul",
        "tru",
        "[01]",
        "[-]",
        "[1.]",
        "[.5]",
        "[1e]",
        "[+1]",
        "[0x1]",
        "[NaN]",
        "[\"tab\there\"]",
        "[\"\\x\"]",
        "[\"\\u12\"]",
        "[\"\\ud83d\"]",
        "[\"\\ude00\"]",
        "[\"\\ud83d\\u0041\"]",
        "[\"unterminated]",
        "[\"\xc3\"]",
        "[\"\xc0\xaf\"]",
        "[\"\xed\xa0\x80\"]",
        "[\"\xf4\x90\x80\x80\"]",
        "[\"\xff\"]",
        "{\"choices\":[{\"delta\":{\"content\":\"cut",
    };
    for (const auto& payload : cases) {
        SCOPED_TRACE(payload);
        Chunk got;
        bool accepted = read_chunk(payload, got);
        // Has to stop the test on a disagreement: if read_chunk took a payload that nlohmann
        // refuses, Json::parse below would throw.
        ASSERT_EQ(accepted, Json::accept(payload));
        // A refused payload ends here; what read_chunk leaves in got after returning false is not
        // compared.
        if (!accepted) continue;
        Chunk want = reference(Json::parse(payload));
        EXPECT_EQ(got.content, want.content);
        EXPECT_EQ(got.model, want.model);
        // Asserted, not just expected, because got.usage is dereferenced below on the strength of
        // want.usage alone.
        ASSERT_EQ(got.usage.has_value(), want.usage.has_value());
        if (want.usage) {
            EXPECT_EQ(got.usage->tokens_in, want.usage->tokens_in);
            EXPECT_EQ(got.usage->tokens_out, want.usage->tokens_out);
            EXPECT_EQ(got.usage->cost, want.usage->cost);
        }
        EXPECT_EQ(got.has_error, want.has_error);
        EXPECT_EQ(got.error_message, want.error_message);
    }
}

TEST(ReadChunk, NestingHasAFloorOfItsOwn) {
    // Arrays nested exactly MAX_DEPTH deep, and one level more. Both are well-formed, so only the
    // depth can tell them apart.
    std::string deep(MAX_DEPTH, '['), deeper(MAX_DEPTH + 1, '[');
    deep += std::string(MAX_DEPTH, ']');
    deeper += std::string(MAX_DEPTH + 1, ']');
    Chunk c;
    EXPECT_TRUE(read_chunk(deep, c));
    EXPECT_FALSE(read_chunk(deeper, c));
}

TEST(ReadChunk, ALaterChunkLeavesNothingOfAnEarlierOne) {
    Chunk c;
    // Fills all the members checked below; were this call to fail, finding them empty afterwards
    // would prove nothing.
    ASSERT_TRUE(read_chunk(
        R"({"model":"m","usage":{"cost":1},"error":{"message":"x"},"choices":[{"delta":{"content":"t"}}]})", c));
    ASSERT_TRUE(read_chunk("{}", c));
    EXPECT_EQ(c.content, "");
    EXPECT_EQ(c.model, "");
    EXPECT_FALSE(c.usage);
    EXPECT_FALSE(c.has_error);
    EXPECT_FALSE(c.error_message);
}

}  // namespace
}  // namespace tw::ai::detail
