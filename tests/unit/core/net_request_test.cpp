// The request builder and the JSON-reply reader, without a network.
#include <gtest/gtest.h>

#include "core/net.hpp"

namespace tw::net {
namespace {

using std::chrono::milliseconds;
using Headers = std::vector<std::string>;

TEST(RequestBuilder, AddressQueryHeadersAndBody) {
    struct Case {
        const char* name;
        Request request;
        std::string method;
        std::string url;
        Headers headers;
        std::optional<std::string> body;
    };
    const Case cases[] = {
        {"path and a repeated key, escaped",
         RequestBuilder("https://canvas.test", "/api/v1/courses")
             .query("include[]", "term")
             .query("include[]", "teachers")
             .build(),
         "GET",
         "https://canvas.test/api/v1/courses?include%5B%5D=term&include%5B%5D=teachers",
         {},
         std::nullopt},
        {"after a query the address already has",
         RequestBuilder("https://canvas.test/api/v1/courses?page=2").query("q", "a b&c=d/\xC3\xA9~-._").build(),
         "GET",
         "https://canvas.test/api/v1/courses?page=2&q=a%20b%26c%3Dd%2F%C3%A9~-._",
         {},
         std::nullopt},
        {"bearer and a JSON body",
         RequestBuilder("http://127.0.0.1:9", "/v1/signin")
             .method("POST")
             .bearer("t0ken")
             .json(nlohmann::json{{"email", "a@b.edu"}})
             .build(),
         "POST",
         "http://127.0.0.1:9/v1/signin",
         {"Authorization: Bearer t0ken", "Content-Type: application/json"},
         R"({"email":"a@b.edu"})"},
        {"raw bytes with their type",
         RequestBuilder("http://127.0.0.1:9/up")
             .header("Accept", "application/json")
             .body("\x01\x02", "application/octet-stream")
             .build(),
         "GET",
         "http://127.0.0.1:9/up",
         {"Accept: application/json", "Content-Type: application/octet-stream"},
         "\x01\x02"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.request.method, c.method);
        EXPECT_EQ(c.request.url, c.url);
        EXPECT_EQ(c.request.headers, c.headers);
        EXPECT_EQ(c.request.body, c.body);
    }
}

TEST(RequestBuilder, TimeOutsInMilliseconds) {
    Request plain = RequestBuilder("http://x.test").build();
    EXPECT_EQ(plain.connect_timeout, milliseconds(20000));
    EXPECT_EQ(plain.idle_timeout, milliseconds(20000));
    EXPECT_EQ(plain.total_timeout, milliseconds(0));
    EXPECT_EQ(plain.timing, Timing::Coarse);

    Request both = RequestBuilder("http://x.test").timeout(milliseconds(1500)).timing(Timing::Exact).build();
    EXPECT_EQ(both.connect_timeout, milliseconds(1500));
    EXPECT_EQ(both.idle_timeout, milliseconds(1500));
    EXPECT_EQ(both.timing, Timing::Exact);

    Request apart = RequestBuilder("http://x.test")
                        .connect_timeout(milliseconds(250))
                        .idle_timeout(milliseconds(4000))
                        .total_timeout(milliseconds(9000))
                        .build();
    EXPECT_EQ(apart.connect_timeout, milliseconds(250));
    EXPECT_EQ(apart.idle_timeout, milliseconds(4000));
    EXPECT_EQ(apart.total_timeout, milliseconds(9000));
}

TEST(JsonReply, ParsesOrSaysWhyNot) {
    auto reply = [](bool connected, long status, std::string body) {
        Reply r;
        r.connected = connected;
        r.status = status;
        r.body = std::move(body);
        if (!connected) r.error = "Couldn't connect to server";
        return r;
    };
    using P = JsonError::Problem;
    struct Case {
        const char* name;
        Reply reply;
        Statuses statuses;
        std::optional<nlohmann::json> json;  // absent: a failure ...
        P problem;                           // ... of this kind
        std::string reason;                  // ... in these words
    };
    const Case cases[] = {
        {"a 2xx object", reply(true, 200, R"({"ok":true})"), Statuses::Success, nlohmann::json{{"ok", true}}, {}, ""},
        {"a 2xx list", reply(true, 201, "[1,2]"), Statuses::Success, nlohmann::json{1, 2}, {}, ""},
        {"no answer", reply(false, 0, ""), Statuses::Any, std::nullopt, P::NoAnswer, "Couldn't connect to server"},
        {"a refusal when only success counts", reply(true, 503, R"({"ok":false})"), Statuses::Success, std::nullopt,
         P::Status, "HTTP 503"},
        {"a refusal read when any status counts",
         reply(true, 403, R"({"ok":false})"),
         Statuses::Any,
         nlohmann::json{{"ok", false}},
         {},
         ""},
        {"an HTML page", reply(true, 200, "<html>busy</html>"), Statuses::Success, std::nullopt, P::NotJson,
         "the answer is not JSON"},
        {"an empty body", reply(true, 204, ""), Statuses::Success, std::nullopt, P::NotJson, "the answer is not JSON"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = json_reply(c.reply, c.statuses);
        if (c.json) {
            ASSERT_TRUE(got) << got.error().reason;
            EXPECT_EQ(*got, *c.json);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().problem, c.problem);
            EXPECT_EQ(got.error().reason, c.reason);
        }
    }
}

}  // namespace
}  // namespace tw::net
