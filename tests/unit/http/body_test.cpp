// What a JSON body must be before any handler reads it, and each route's body limit.
#include <string>

#include <gtest/gtest.h>

#include "http/http.hpp"
#include "http/router.hpp"

namespace tw::http {
namespace {

Req json_request(std::string body, std::string content_type = "application/json") {
    Req req;
    req.method = "POST";
    req.body = std::move(body);
    if (!content_type.empty()) req.headers.emplace("Content-Type", std::move(content_type));
    return req;
}

std::string nested(int depth) {
    return "{\"a\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

TEST(JsonBody, OnlyDeclaredJsonIsRead) {
    struct Case {
        const char* content_type;
        int status;  // 0: accepted
    };
    const Case cases[] = {
        {"application/json", 0},
        {"application/json; charset=utf-8", 0},
        {"Application/JSON", 0},
        {"text/plain", 415},  // what a page on another origin may send without asking first
        {"application/x-www-form-urlencoded", 415},
        {"application/jsonp", 415},
        {"", 415},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content_type);
        auto obj = body::object(json_request(R"({"a": 1})", c.content_type));
        EXPECT_EQ(obj ? 0 : obj.error().status, c.status);
    }
}

TEST(JsonBody, NestingBeyondTheLimitIsA422BeforeParsing) {
    EXPECT_TRUE(body::object(json_request(nested(body::MAX_JSON_DEPTH))));
    auto deep = body::object(json_request(nested(body::MAX_JSON_DEPTH + 1)));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().status, 422);
    // A hundred thousand levels would exhaust the stack wherever the value is walked.
    auto hostile = body::object(json_request(std::string(100000, '[') + std::string(100000, ']')));
    ASSERT_FALSE(hostile);
    EXPECT_EQ(hostile.error().status, 422);
    // Brackets inside strings are text, escaped quotes included.
    EXPECT_TRUE(body::object(
        json_request(R"({"a": "\"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["})")));
}

TEST(JsonBody, IntegersBeyond64BitsAreRefusedOnBothSides) {
    struct Case {
        const char* value;
        bool accepted;
    };
    const Case cases[] = {
        {"9223372036854775807", true},
        {"-9223372036854775808", true},
        {"9223372036854775808", false},
        {"-9223372036854775809", false},
        {"-1e19", false},
        {"3.0", true},
        {"3.5", false},
        {"true", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        auto obj = body::object(json_request(std::string(R"({"n": )") + c.value + "}"));
        ASSERT_TRUE(obj);
        body::Reader reader(*obj);
        (void)reader.required_int("n");
        EXPECT_EQ(reader.errors().empty(), c.accepted);
    }
}

TEST(RouterLimits, EachRouteDeclaresItsBodyLimit) {
    Router r;
    auto none = [](const Req&) { return ok(Json::object()); };
    r.post("/api/small", none);
    r.put("/api/drafts/{id:int}", none, 8 * 1024 * 1024);
    r.post("/api/uploads/{id:int}", none, UPLOAD_BODY_LIMIT);
    EXPECT_EQ(r.body_limit("POST", "/api/small"), JSON_BODY_LIMIT);
    EXPECT_EQ(r.body_limit("PUT", "/api/drafts/5"), 8u * 1024 * 1024);
    EXPECT_EQ(r.body_limit("POST", "/api/uploads/5"), UPLOAD_BODY_LIMIT);
    EXPECT_EQ(r.find("POST", "/api/uploads/5").body_limit, UPLOAD_BODY_LIMIT);
    // No route, another method: the small default.
    EXPECT_EQ(r.body_limit("POST", "/api/drafts/5"), JSON_BODY_LIMIT);
    EXPECT_EQ(r.body_limit("PUT", "/nowhere"), JSON_BODY_LIMIT);
    // Merged tables keep their limits.
    Router all;
    all.merge(r);
    EXPECT_EQ(all.body_limit("POST", "/api/uploads/1"), UPLOAD_BODY_LIMIT);
    // The upload limit leaves room above the 15 MiB file itself for the multipart framing.
    EXPECT_GT(UPLOAD_BODY_LIMIT, 15u * 1024 * 1024);
}

}  // namespace
}  // namespace tw::http
