#include "fakes/fake_account.hpp"

#include <condition_variable>
#include <regex>
#include <stdexcept>

#include "support/testkit.hpp"

namespace tw::test {

namespace {

using Json = nlohmann::json;

struct Answer {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
};

Answer ok(Json fields = Json::object()) {
    fields["ok"] = true;
    return {200, fields.dump()};
}

Answer no(const std::string& reason) {
    return {200, Json{{"ok", false}, {"reason", reason}}.dump()};
}

Answer signed_out() {
    return {401, Json{{"ok", false}, {"reason", FakeAccount::SIGNED_OUT_REASON}}.dump()};
}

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
    struct Switch {
        std::optional<Answer> answer;
        std::chrono::milliseconds stall{0};
    };

    httplib::Server server;
    std::thread thread;
    mutable std::mutex mu;
    std::condition_variable wake;
    bool stopping = false;

    std::map<std::string, Account> accounts;  // by email
    std::map<std::string, Device> tokens;     // by token
    std::map<std::string, Switch> switches;
    std::vector<Request> log;
    long long next_id = 1001;
    int next_token = 1;
    long long epoch = 0;
    Json tables = Json::object();
    std::map<std::string, std::string> files;     // sha -> bytes
    std::map<std::string, std::string> relpaths;  // sha -> relative path

    void nap(std::chrono::milliseconds d) {
        if (d.count() <= 0) return;
        std::unique_lock lock(mu);
        wake.wait_for(lock, d, [this] { return stopping; });
    }

    // Caller holds the lock.
    std::string issue(const std::string& email, const std::string& device) {
        std::string token = "dev-token-" + std::to_string(next_token);
        tokens[token] = Device{"device-" + std::to_string(next_token), email, device.empty() ? "unnamed" : device};
        ++next_token;
        return token;
    }

    Json session(const std::string& email, const std::string& token) {
        const auto& a = accounts.at(email);
        return Json{
            {"token", token}, {"email", email}, {"account_id", a.id}, {"tester", a.tester}, {"sync_epoch", epoch}};
    }

    const Device* device_of(const Request& req) {
        if (!req.authorization.starts_with("Bearer ")) return nullptr;
        auto it = tokens.find(req.authorization.substr(7));
        return it == tokens.end() ? nullptr : &it->second;
    }

    Answer dispatch(const Request& req) {
        Switch sw;
        {
            std::lock_guard lock(mu);
            log.push_back(req);
            if (auto it = switches.find("*"); it != switches.end()) sw = it->second;
            if (auto it = switches.find(req.path); it != switches.end()) sw = it->second;
        }
        nap(sw.stall);
        if (sw.answer) return *sw.answer;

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
            if (it == accounts.end() || it->second.password != text_of(body, "password"))
                return no("Wrong email or password.");
            return ok(session(email, issue(email, text_of(body, "device"))));
        }

        const Device* device = device_of(req);
        if (!device) return signed_out();
        Device me = *device;
        std::string token = req.authorization.substr(7);

        if (m == "POST" && p == "/v1/signout") {
            tokens.erase(token);
            return ok();
        }
        if (m == "DELETE" && p == "/v1/account") {
            accounts.erase(me.email);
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
                std::string rel;
                httplib::Params params;
                httplib::detail::parse_query_text(req.query, params);
                if (auto it = params.find("path"); it != params.end()) rel = it->second;
                files[sha] = req.body;
                relpaths[sha] = rel;
                return ok();
            }
            if (m == "GET") {
                auto it = files.find(sha);
                if (it == files.end()) return {404, R"({"ok":false,"reason":"No such file."})"};
                return {200, it->second, "application/octet-stream"};
            }
        }
        return {404, R"({"ok":false,"reason":"Not found."})"};
    }
};

FakeAccount::FakeAccount() : impl_(std::make_unique<Impl>()) {
    proxy_.set_gate([this](const FakeChat::Request& req) -> std::optional<ChatAnswer> {
        if (req.authorization.starts_with("Bearer ") && token_valid(req.authorization.substr(7))) return std::nullopt;
        return FakeChat::error(401, "Sign in to use the AI proxy.");
    });
    // The proxy first: the catch-all below would take its path otherwise.
    proxy_.mount(impl_->server, "/v1/ai/chat");
    auto handle = [this](const httplib::Request& r, httplib::Response& res) {
        Request req;
        req.method = r.method;
        req.path = r.path;
        if (auto q = r.target.find('?'); q != std::string::npos) req.query = r.target.substr(q + 1);
        req.authorization = r.get_header_value("Authorization");
        req.content_type = r.get_header_value("Content-Type");
        req.body = r.body;
        req.json = Json::parse(r.body, nullptr, false);
        if (req.json.is_discarded()) req.json = nullptr;
        Answer a = impl_->dispatch(req);
        res.status = a.status;
        res.set_content(a.body, a.content_type);
    };
    auto& svr = impl_->server;
    svr.set_tcp_nodelay(true);
    svr.Get(".*", handle);
    svr.Post(".*", handle);
    svr.Put(".*", handle);
    svr.Delete(".*", handle);
    port_ = svr.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("fake account service could not bind a loopback port");
    impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
    if (!eventually([this] { return impl_->server.is_running(); }))
        throw std::runtime_error("fake account service did not start");
}

FakeAccount::~FakeAccount() {
    {
        std::lock_guard lock(impl_->mu);
        impl_->stopping = true;
    }
    impl_->wake.notify_all();
    proxy_.shut_down();
    impl_->server.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeAccount::base_url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

std::string FakeAccount::add_account(const std::string& email, const std::string& password, bool tester) {
    std::lock_guard lock(impl_->mu);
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

void FakeAccount::answer(const std::string& path, int status, std::string body, std::string content_type) {
    std::lock_guard lock(impl_->mu);
    impl_->switches[path].answer = Answer{status, std::move(body), std::move(content_type)};
}

void FakeAccount::stall(const std::string& path, std::chrono::milliseconds delay) {
    std::lock_guard lock(impl_->mu);
    impl_->switches[path].stall = delay;
}

void FakeAccount::clear_switches() {
    std::lock_guard lock(impl_->mu);
    impl_->switches.clear();
}

std::vector<FakeAccount::Request> FakeAccount::requests() const {
    std::lock_guard lock(impl_->mu);
    return impl_->log;
}

std::vector<FakeAccount::Request> FakeAccount::requests_to(const std::string& path) const {
    std::lock_guard lock(impl_->mu);
    std::vector<Request> out;
    for (const auto& r : impl_->log)
        if (r.path == path) out.push_back(r);
    return out;
}

void FakeAccount::clear_requests() {
    std::lock_guard lock(impl_->mu);
    impl_->log.clear();
}

}  // namespace tw::test
