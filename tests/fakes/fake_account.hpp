#pragma once
// An in-process account service on 127.0.0.1: sign-up, sign-in, sign-out, account deletion,
// devices, password change, identity, the record mirror (/v1/sync), files, and the AI proxy
// (/v1/ai/chat, the chat-completions dialect of FakeChat). Answers use the service's envelope:
// {"ok": true, …} or {"ok": false, "reason": …}; an unknown or missing device token is a 401.
// Per-path switches make it answer any refusal shape or stall.
//
//   FakeAccount account;
//   auto token = account.add_account("sam@example.edu", "hunter22");   // signed in, one device
//   account.answer("/v1/devices", 200, R"({"ok":false})");             // a bare refusal
//   account.proxy().push(FakeChat::error(402, "out of credit"));
//   ... point TW_SERVER_URL at account.base_url() ...

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_openrouter.hpp"

namespace tw::test {

class FakeAccount {
public:
    using Json = nlohmann::json;

    struct Request {
        std::string method;
        std::string path;
        std::string query;          // raw, without "?"
        std::string authorization;  // empty when absent
        std::string content_type;
        std::string body;
        Json json;  // the body parsed, null when it is not JSON
    };

    FakeAccount();
    ~FakeAccount();
    FakeAccount(const FakeAccount&) = delete;
    FakeAccount& operator=(const FakeAccount&) = delete;

    [[nodiscard]] std::string base_url() const;  // for TW_SERVER_URL
    [[nodiscard]] int port() const { return port_; }

    // An account with one signed-in device; returns that device's token.
    std::string add_account(const std::string& email, const std::string& password, bool tester = false);
    [[nodiscard]] bool token_valid(const std::string& token) const;
    [[nodiscard]] std::optional<std::string> password_of(const std::string& email) const;
    [[nodiscard]] std::map<std::string, std::string> files() const;  // sha -> bytes

    // Per-path switches ("*" for every path but the AI proxy): a canned answer, or a delay first.
    void answer(const std::string& path, int status, std::string body, std::string content_type = "application/json");
    void stall(const std::string& path, std::chrono::milliseconds delay);
    void clear_switches();

    [[nodiscard]] std::vector<Request> requests() const;
    [[nodiscard]] std::vector<Request> requests_to(const std::string& path) const;
    void clear_requests();

    // The AI proxy: accepts any device token this service issued.
    [[nodiscard]] FakeChat& proxy() { return proxy_; }

    static constexpr const char* SIGNED_OUT_REASON = "Device signed out.";

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    FakeChat proxy_;
    int port_ = 0;
};

}  // namespace tw::test
