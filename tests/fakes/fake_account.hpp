#pragma once
// An in-process account service on 127.0.0.1: sign-up, sign-in, sign-out, account deletion,
// devices, password change, identity, the record mirror (/v1/sync), files, and the AI proxy
// (/v1/ai/chat, the chat-completions dialect of FakeChat). Answers use the service's envelope:
// {"ok": true, …} or {"ok": false, "reason": …}; an unknown or missing device token is a 401.
// It is a FakeService: its per-path switches make it answer any refusal shape, wait or stall.
//
//   FakeAccount account;
//   auto token = account.add_account("sam@example.edu", "hunter22");   // signed in, one device
//   account.answer("/v1/devices", 200, R"({"ok":false})");             // a bare refusal
//   account.proxy().push(FakeChat::error(402, "out of credit"));
//   ... point TW_SERVER_URL at account.base_url() ...

#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "fakes/fake_openrouter.hpp"
#include "fakes/fake_service.hpp"

namespace tw::test {

// base_url() is for TW_SERVER_URL.
class FakeAccount : public FakeService {
public:
    using Json = nlohmann::json;
    using Request = FakeRequest;

    FakeAccount();
    ~FakeAccount() override;

    // An account with one signed-in device; returns that device's token.
    std::string add_account(const std::string& email, const std::string& password, bool tester = false);
    [[nodiscard]] bool token_valid(const std::string& token) const;
    [[nodiscard]] std::optional<std::string> password_of(const std::string& email) const;
    [[nodiscard]] std::map<std::string, std::string> files() const;  // sha -> bytes

    // The AI proxy: accepts any device token this service issued.
    [[nodiscard]] FakeChat& proxy() { return proxy_; }

    static constexpr const char* SIGNED_OUT_REASON = "Device signed out.";

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    FakeChat proxy_;
};

}  // namespace tw::test
