/*
 * Plays an account service from maps held in memory. One catch-all route hands requests to
 * dispatch, which answers sign-up and sign-in first, as they need no token, then resolves the
 * bearer token to a device before going on to the other endpoints. Tokens lead back to accounts by
 * email, so the two maps have to change together. The AI proxy is mounted on its own path and asks
 * token_valid instead of going through dispatch. Synced tables, the epoch and files are held once,
 * shared by all accounts.
 */
#include "fakes/fake_account.hpp"

#include <mutex>
#include <regex>

namespace tw::test {

namespace {

using Json = nlohmann::json;

using Answer = FakeReply;

Answer ok(Json fields = Json::object()) {
    fields["ok"] = true;
    return FakeReply::json(fields);
}

// Goes out with the same default status as ok(), so a client tells this refusal from a success by
// the body's flag alone.
Answer no(const std::string& reason) {
    return FakeReply::json(Json{{"ok", false}, {"reason", reason}});
}

Answer signed_out() {
    return FakeReply::json(Json{{"ok", false}, {"reason", FakeAccount::SIGNED_OUT_REASON}}, 401);
}

Answer refusal(int status, const char* body) {
    return FakeReply::text(status, body, "application/json");
}

// A missing key, a non-string value and a body that is no object all read as "", so callers check
// for empty once. contains() has to come before the const lookup, which must not be given an
// absent key.
std::string text_of(const Json& body, const char* key) {
    return body.is_object() && body.contains(key) && body[key].is_string() ? body[key].get<std::string>() : "";
}

}  // namespace

struct FakeAccount::Impl {
    struct Account {
        std::string password;
        long long id;
        bool tester;
    };
    struct Device {
        std::string id;
        std::string email;
        std::string name;
    };
    // Guards the maps and counters below. dispatch holds it for a whole request and it is not
    // recursive, so nothing dispatch calls may use the public accessors, which lock it again.
    mutable std::mutex mu;

    std::map<std::string, Account> accounts;  // by email
    std::map<std::string, Device> tokens;     // by token
    long long next_id = 1001;
    int next_token = 1;
    long long epoch = 0;
    Json tables = Json::object();
    std::map<std::string, std::string> files;     // sha -> bytes
    std::map<std::string, std::string> relpaths;  // sha -> relative path

    // Caller holds the lock.
    std::string issue(const std::string& email, const std::string& device) {
        // With next_token at 3 this makes dev-token-3 and device-3. The token is the credential
        // and the map key; the id is what the device list shows and revoke takes.
        std::string token = "dev-token-" + std::to_string(next_token);
        tokens[token] = Device{"device-" + std::to_string(next_token), email, device.empty() ? "unnamed" : device};
        ++next_token;
        return token;
    }

    Json session(const std::string& email, const std::string& token) {
        // at() throws for an unknown email, so callers store the account before they ask for its
        // session.
        const auto& a = accounts.at(email);
        return Json{
            {"token", token}, {"email", email}, {"account_id", a.id}, {"tester", a.tester}, {"sync_epoch", epoch}};
    }

    // The pointer leads into tokens and dies with its entry. Substring 7 skips "Bearer ".
    const Device* device_of(const Request& req) {
        if (!req.authorization.starts_with("Bearer ")) return nullptr;
        auto it = tokens.find(req.authorization.substr(7));
        return it == tokens.end() ? nullptr : &it->second;
    }

    Answer dispatch(const Request& req) {
        std::lock_guard lock(mu);
        const Json& body = req.json;
        const std::string& m = req.method;
        const std::string& p = req.path;

        if (m == "POST" && p == "/v1/signup") {
            auto email = text_of(body, "email");
            if (email.empty() || text_of(body, "password").empty()) return no("Email and password are required.");
            if (accounts.contains(email)) return no("An account with that email already exists.");
            bool tester = text_of(body, "tester_code") == "TESTER";
            accounts[email] = Account{text_of(body, "password"), next_id++, tester};
            return ok(session(email, issue(email, text_of(body, "device"))));
        }
        if (m == "POST" && p == "/v1/signin") {
            auto email = text_of(body, "email");
            auto it = accounts.find(email);
            // An unknown email and a wrong password get the same answer, so a client cannot tell
            // which it was.
            if (it == accounts.end() || it->second.password != text_of(body, "password"))
                return no("Wrong email or password.");
            return ok(session(email, issue(email, text_of(body, "device"))));
        }

        // From here on a valid token is required, even for paths that do not exist: without one
        // they answer 401, not 404.
        const Device* device = device_of(req);
        if (!device) return signed_out();
        // Copied because the branches below erase entries of tokens while their predicates still
        // read me.email.
        Device me = *device;
        std::string token = req.authorization.substr(7);

        if (m == "POST" && p == "/v1/signout") {
            tokens.erase(token);
            return ok();
        }
        if (m == "DELETE" && p == "/v1/account") {
            accounts.erase(me.email);
            // The account's tokens go with it: the at(me.email) lookups below rely on a token's
            // account still existing. Synced tables and files stay.
            std::erase_if(tokens, [&](const auto& t) { return t.second.email == me.email; });
            return ok();
        }
        if (m == "GET" && p == "/v1/devices") {
            Json list = Json::array();
            for (const auto& [t, d] : tokens) {
                if (d.email == me.email) list.push_back({{"id", d.id}, {"name", d.name}, {"current", t == token}});
            }
            return ok({{"devices", list}});
        }
        if (m == "POST" && p == "/v1/devices/revoke") {
            bool others = body.is_object() && body.value("others", false);
            auto id = text_of(body, "id");
            auto before = tokens.size();
            // With "others" set the id is ignored and the caller's own token survives. Otherwise
            // the id decides, and a caller may revoke itself. Devices of other accounts are left
            // alone, and an unknown id counts as 0 revoked.
            std::erase_if(tokens, [&](const auto& t) {
                if (t.second.email != me.email) return false;
                return others ? t.first != token : t.second.id == id;
            });
            return ok({{"revoked", before - tokens.size()}});
        }
        if (m == "POST" && p == "/v1/password") {
            auto& account = accounts.at(me.email);
            if (account.password != text_of(body, "current")) return no("Current password is wrong.");
            if (text_of(body, "new").empty()) return no("The new password is empty.");
            account.password = text_of(body, "new");
            return ok();
        }
        if (m == "GET" && p == "/v1/me") {
            return ok({{"account_id", accounts.at(me.email).id}, {"email", me.email}, {"sync_epoch", epoch}});
        }
        if (m == "PUT" && p == "/v1/sync") {
            std::size_t pushed = 0;
            if (body.is_object() && body.contains("tables") && body["tables"].is_object()) {
                // A push replaces the whole mirror and merges nothing. Tables a and b with 2 and 1
                // rows count as 3 pushed; a table that is no array counts 0. Without a "tables"
                // object the old mirror stays, but the epoch still rises.
                tables = body["tables"];
                for (const auto& [name, rows] : tables.items()) pushed += rows.is_array() ? rows.size() : 0;
            }
            ++epoch;
            return ok({{"pushed", pushed}, {"synced_at", "2025-01-01T00:00:00Z"}, {"epoch", epoch}});
        }
        if (m == "GET" && p == "/v1/sync") return ok({{"tables", tables}, {"epoch", epoch}});
        if (m == "GET" && p == "/v1/files") {
            Json list = Json::array();
            for (const auto& [sha, rel] : relpaths) list.push_back({{"relpath", rel}, {"sha", sha}});
            return ok({{"files", list}});
        }
        static const std::regex file(R"(/v1/files/([0-9A-Za-z]+))");
        std::smatch match;
        if (std::regex_match(p, match, file)) {
            std::string sha = match[1];
            if (m == "POST") {
                auto rel = req.query_values("path");
                // The key is the sha named in the path, not one computed from the body; a repeated
                // upload replaces both the bytes and the path.
                files[sha] = req.body;
                relpaths[sha] = rel.empty() ? "" : rel.front();
                return ok();
            }
            if (m == "GET") {
                auto it = files.find(sha);
                if (it == files.end()) return refusal(404, R"({"ok":false,"reason":"No such file."})");
                return FakeReply::text(200, it->second, "application/octet-stream");
            }
        }
        // Also reached by a file path with a method other than POST or GET.
        return refusal(404, R"({"ok":false,"reason":"Not found."})");
    }
};

FakeAccount::FakeAccount() : impl_(std::make_unique<Impl>()) {
    route("*", ".*",
          [this](const Request& req, const auto&) -> std::optional<FakeReply> { return impl_->dispatch(req); });
    // An empty result lets the proxy carry on with its own reply; any other result is sent in its
    // place.
    proxy_.set_gate([this](const FakeChat::Request& req) -> std::optional<ChatAnswer> {
        if (req.authorization.starts_with("Bearer ") && token_valid(req.authorization.substr(7))) return std::nullopt;
        return FakeChat::error(401, "Sign in to use the AI proxy.");
    });
    // Added after the catch-all above, so it wins on its own path.
    proxy_.mount(*this, "/v1/ai/chat");
}

FakeAccount::~FakeAccount() {
    // Handlers use impl_ and proxy_, which are destroyed before the base class, so the service has
    // to stop here.
    stop();
}

std::string FakeAccount::add_account(const std::string& email, const std::string& password, bool tester) {
    std::lock_guard lock(impl_->mu);
    // An existing email gets a new password and id here, where sign-up would refuse it; tokens
    // issued earlier keep working.
    impl_->accounts[email] = Impl::Account{password, impl_->next_id++, tester};
    return impl_->issue(email, "test-device");
}

bool FakeAccount::token_valid(const std::string& token) const {
    std::lock_guard lock(impl_->mu);
    return impl_->tokens.contains(token);
}

std::optional<std::string> FakeAccount::password_of(const std::string& email) const {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->accounts.find(email);
    if (it == impl_->accounts.end()) return std::nullopt;
    return it->second.password;
}

std::map<std::string, std::string> FakeAccount::files() const {
    std::lock_guard lock(impl_->mu);
    return impl_->files;
}

}  // namespace tw::test
