#pragma once
// JSON over HTTP to the real server, for the integration tests: a request, its status checked
// against the one the test expects (a mismatch fails the test with the answer's body, and the read
// goes on), and its body parsed. A body that is not JSON comes back discarded, so a check on it
// fails instead of throwing.
//
//   auto list = test::get_json(http(), "/api/assignments");
//   auto mark = test::send_json(http(), "POST", "/api/marks", R"({"assignment_id": 5, "complete": true})");
//
// Answers are ordered JSON by default, so a comparison sees the key order; a test that compares
// without order asks for nlohmann::json.

#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/http_client.hpp"

namespace tw::test {

// An answer as it came: its status and its body parsed.
template <typename Json = nlohmann::ordered_json>
struct JsonAnswer {
    int status = 0;
    Json body;
};

// Sends `method` (GET, POST, PUT, PATCH or DELETE) with a JSON body, and answers what came back;
// no answer at all fails the test and reads as status 0.
template <typename Json = nlohmann::ordered_json>
JsonAnswer<Json> call_json(httplib::Client& client, std::string_view method, const std::string& path,
                           const std::string& body = "") {
    auto send = [&]() -> httplib::Result {
        if (method == "POST") return client.Post(path, body, "application/json");
        if (method == "PUT") return client.Put(path, body, "application/json");
        if (method == "PATCH") return client.Patch(path, body, "application/json");
        if (method == "DELETE") return client.Delete(path, body, "application/json");
        EXPECT_EQ(method, "GET") << "a method the test kit does not send";
        return client.Get(path);
    };
    const httplib::Result res = send();
    if (!res) {
        ADD_FAILURE() << method << " " << path << ": no answer from the server";
        return {};
    }
    return {res->status, Json::parse(res->body, nullptr, false)};
}

template <typename Json = nlohmann::ordered_json>
Json send_json(httplib::Client& client, std::string_view method, const std::string& path, const std::string& body,
               int expected_status = 200) {
    auto answer = call_json<Json>(client, method, path, body);
    EXPECT_EQ(answer.status, expected_status) << method << " " << path << " " << body << " -> " << answer.body;
    return answer.body;
}

template <typename Json = nlohmann::ordered_json>
Json get_json(httplib::Client& client, const std::string& path, int expected_status = 200) {
    return send_json<Json>(client, "GET", path, "", expected_status);
}

}  // namespace tw::test
