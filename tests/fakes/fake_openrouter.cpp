#include "fakes/fake_openrouter.hpp"

#include <condition_variable>
#include <deque>
#include <stdexcept>

#include "support/testkit.hpp"

namespace tw::test {

namespace {

using Json = nlohmann::json;

constexpr long long CREATED = 1735689600;

std::string lower(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

Json chunk_base(const std::string& model) {
    return Json{{"id", "gen-1735689600-fake"},
                {"provider", "OpenAI"},
                {"model", model},
                {"object", "chat.completion.chunk"},
                {"created", CREATED}};
}

Json choice(Json delta, const Json& finish) {
    return Json{{"index", 0},
                {"delta", std::move(delta)},
                {"finish_reason", finish},
                {"native_finish_reason", finish},
                {"logprobs", nullptr}};
}

std::string event(const std::string& line) {
    return line + "\n\n";
}

}  // namespace

struct FakeChat::Impl {
    mutable std::mutex mu;
    std::condition_variable wake;
    bool stopping = false;
    std::deque<ChatAnswer> queue;
    std::function<ChatAnswer(const Request&)> handler;
    std::function<std::optional<ChatAnswer>(const Request&)> gate;
    std::vector<Request> log;
    std::atomic<std::size_t> abandoned{0};
    std::atomic<std::size_t> finished{0};

    // Sleeps unless the host is stopping; a stalled stream must not hold up its destructor.
    void nap(std::chrono::microseconds d) {
        if (d.count() <= 0) return;
        std::unique_lock lock(mu);
        wake.wait_for(lock, d, [this] { return stopping; });
    }

    ChatAnswer answer_for(const Request& req) {
        std::function<std::optional<ChatAnswer>(const Request&)> g;
        std::function<ChatAnswer(const Request&)> h;
        {
            std::lock_guard lock(mu);
            log.push_back(req);
            g = gate;
            h = handler;
        }
        if (g) {
            if (auto refused = g(req)) return *refused;
        }
        {
            std::lock_guard lock(mu);
            if (!queue.empty()) {
                ChatAnswer a = std::move(queue.front());
                queue.pop_front();
                return a;
            }
        }
        if (h) return h(req);
        std::string model = req.json.is_object() && req.json.value("model", Json()).is_string()
                                ? req.json["model"].get<std::string>()
                                : DEFAULT_MODEL;
        bool streamed = req.json.is_object() && req.json.value("stream", false);
        if (streamed)
            return stream({"Hello", " from", " the", " fake", " model."}, [&](StreamShape& s) { s.model = model; });
        return reply("Hello from the fake model.", model);
    }

    void handle(const httplib::Request& r, httplib::Response& res) {
        Request req;
        req.method = r.method;
        req.path = r.path;
        for (const auto& [k, v] : r.headers) req.headers[lower(k)] = v;
        req.authorization = r.get_header_value("Authorization");
        req.body = r.body;
        req.json = Json::parse(r.body, nullptr, false);
        if (req.json.is_discarded()) req.json = nullptr;

        auto answer = std::make_shared<ChatAnswer>(answer_for(req));
        res.status = answer->status;
        if (!answer->streamed) {
            res.set_content(answer->body, answer->content_type);
            return;
        }
        res.set_header("Cache-Control", "no-cache");
        res.set_chunked_content_provider("text/event-stream", [this, answer](size_t, httplib::DataSink& sink) {
            bool ok = write_stream(*answer, sink);
            ++finished;
            return ok;
        });
    }

    // Writes each part as its own chunk; false drops the connection without ending the stream.
    bool write_stream(ChatAnswer& a, httplib::DataSink& sink) {
        std::size_t index = 0;
        auto put = [&](const std::string& part) {
            if (index++ > 0) nap(a.gap);
            if (!sink.write(part.data(), part.size())) {
                ++abandoned;
                return false;
            }
            return true;
        };
        for (const auto& part : a.parts)
            if (!put(part)) return false;
        for (std::size_t i = 0; i < a.generated; ++i)
            if (!put(a.generate(i))) return false;
        switch (a.end) {
            case ChatAnswer::End::Complete:
                sink.done();
                return true;
            case ChatAnswer::End::Cut:
                return false;
            case ChatAnswer::End::Stall:
                nap(a.stall);
                return false;
        }
        return false;
    }
};

FakeChat::FakeChat() : impl_(std::make_unique<Impl>()) {}
FakeChat::~FakeChat() = default;

Json FakeChat::default_usage() {
    return Json{{"prompt_tokens", 12},
                {"completion_tokens", 7},
                {"total_tokens", 19},
                {"cost", 0.00042},
                {"is_byok", false},
                {"prompt_tokens_details", {{"cached_tokens", 0}}},
                {"completion_tokens_details", {{"reasoning_tokens", 0}}}};
}

ChatAnswer FakeChat::reply(const std::string& content, const std::string& model, const std::optional<Json>& usage) {
    Json body = {
        {"id", "gen-1735689600-fake"},
        {"provider", "OpenAI"},
        {"model", model},
        {"object", "chat.completion"},
        {"created", CREATED},
        {"choices",
         Json::array({Json{{"logprobs", nullptr},
                           {"finish_reason", "stop"},
                           {"native_finish_reason", "stop"},
                           {"index", 0},
                           {"message", {{"role", "assistant"}, {"content", content}, {"refusal", nullptr}}}}})}};
    if (usage) body["usage"] = *usage;
    return json(body);
}

ChatAnswer FakeChat::json(const Json& body, int status) {
    ChatAnswer a;
    a.status = status;
    a.body = body.dump();
    return a;
}

ChatAnswer FakeChat::error(int status, const std::string& message) {
    return json(Json{{"error", {{"code", status}, {"message", message}}}}, status);
}

ChatAnswer FakeChat::html(int status, const std::string& page) {
    ChatAnswer a;
    a.status = status;
    a.content_type = "text/html; charset=utf-8";
    a.body = page;
    return a;
}

ChatAnswer FakeChat::empty(int status) {
    ChatAnswer a;
    a.status = status;
    a.content_type = "text/plain";
    return a;
}

std::string FakeChat::data(const Json& chunk) {
    return "data: " + chunk.dump();
}

Json FakeChat::content_chunk(const std::string& text, const std::string& model) {
    Json c = chunk_base(model);
    c["choices"] = Json::array({choice({{"role", "assistant"}, {"content", text}}, nullptr)});
    return c;
}

ChatAnswer FakeChat::stream(const std::vector<std::string>& tokens, const StreamShape& shape) {
    ChatAnswer a;
    a.streamed = true;
    a.gap = shape.gap;
    a.stall = shape.stall;
    for (int i = 0; i < shape.keepalives; ++i) a.parts.push_back(event(KEEPALIVE));
    if (shape.role_chunk) {
        Json c = chunk_base(shape.model);
        c["choices"] = Json::array({choice({{"role", "assistant"}, {"content", ""}}, nullptr)});
        a.parts.push_back(event(data(c)));
    }
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (shape.stall_after && i == *shape.stall_after) {
            a.end = ChatAnswer::End::Stall;
            return a;
        }
        if (shape.cut_after && i == *shape.cut_after) {
            std::string line = data(content_chunk(tokens[i], shape.model));
            a.parts.push_back(line.substr(0, line.size() / 2));
            a.end = ChatAnswer::End::Cut;
            return a;
        }
        if (shape.error_after && i == *shape.error_after) break;
        a.parts.push_back(event(data(content_chunk(tokens[i], shape.model))));
    }
    if (shape.stall_after && *shape.stall_after >= tokens.size()) {
        a.end = ChatAnswer::End::Stall;
        return a;
    }
    if (shape.error_after) {
        // How OpenRouter reports a failure once streaming has begun: an error object, and a
        // choice that finished with "error".
        Json c = chunk_base(shape.model);
        c["error"] = {{"code", "server_error"}, {"message", shape.error_message}};
        c["choices"] = Json::array({choice({{"content", ""}}, "error")});
        a.parts.push_back(event(data(c)));
    } else {
        Json finish = chunk_base(shape.model);
        finish["choices"] = Json::array({choice({{"role", "assistant"}, {"content", ""}}, "stop")});
        a.parts.push_back(event(data(finish)));
        if (shape.usage) {
            Json last = chunk_base(shape.model);
            last["choices"] = Json::array();
            last["usage"] = *shape.usage;
            a.parts.push_back(event(data(last)));
        }
    }
    if (shape.done) a.parts.push_back(event("data: [DONE]"));
    return a;
}

ChatAnswer FakeChat::stream(const std::vector<std::string>& tokens) {
    return stream(tokens, StreamShape{});
}

ChatAnswer FakeChat::stream(const std::vector<std::string>& tokens, const std::function<void(StreamShape&)>& tweak) {
    StreamShape shape;
    tweak(shape);
    return stream(tokens, shape);
}

ChatAnswer FakeChat::sse(const std::vector<std::string>& lines) {
    ChatAnswer a;
    a.streamed = true;
    for (const auto& line : lines) a.parts.push_back(line + "\n");
    return a;
}

void FakeChat::push(ChatAnswer answer) {
    std::lock_guard lock(impl_->mu);
    impl_->queue.push_back(std::move(answer));
}

void FakeChat::respond(std::function<ChatAnswer(const Request&)> handler) {
    std::lock_guard lock(impl_->mu);
    impl_->handler = std::move(handler);
}

void FakeChat::set_gate(std::function<std::optional<ChatAnswer>(const Request&)> gate) {
    std::lock_guard lock(impl_->mu);
    impl_->gate = std::move(gate);
}

std::vector<FakeChat::Request> FakeChat::requests() const {
    std::lock_guard lock(impl_->mu);
    return impl_->log;
}

void FakeChat::clear_requests() {
    std::lock_guard lock(impl_->mu);
    impl_->log.clear();
}

std::size_t FakeChat::abandoned() const {
    return impl_->abandoned.load();
}
std::size_t FakeChat::streams_finished() const {
    return impl_->finished.load();
}

void FakeChat::mount(httplib::Server& server, const std::string& path) {
    server.Post(path, [this](const httplib::Request& r, httplib::Response& res) { impl_->handle(r, res); });
}

void FakeChat::shut_down() {
    {
        std::lock_guard lock(impl_->mu);
        impl_->stopping = true;
    }
    impl_->wake.notify_all();
}

FakeOpenRouter::FakeOpenRouter() {
    chat_.set_gate([this](const FakeChat::Request& req) -> std::optional<ChatAnswer> {
        std::optional<std::string> key;
        {
            std::lock_guard lock(mu_);
            key = key_;
        }
        if (!key) return std::nullopt;
        if (req.authorization.empty()) return FakeChat::error(401, "No auth credentials found");
        if (req.authorization != "Bearer " + *key) return FakeChat::error(401, "User not found.");
        return std::nullopt;
    });
    chat_.mount(server_, PATH);
    // Chunks must leave when written, not when Nagle's algorithm lets them.
    server_.set_tcp_nodelay(true);
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("fake OpenRouter could not bind a loopback port");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    if (!eventually([this] { return server_.is_running(); })) throw std::runtime_error("fake OpenRouter did not start");
}

FakeOpenRouter::~FakeOpenRouter() {
    chat_.shut_down();
    server_.stop();
    if (thread_.joinable()) thread_.join();
}

std::string FakeOpenRouter::base_url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

std::string FakeOpenRouter::key() const {
    std::lock_guard lock(mu_);
    return key_.value_or("");
}

void FakeOpenRouter::set_key(std::optional<std::string> key) {
    std::lock_guard lock(mu_);
    key_ = std::move(key);
}

}  // namespace tw::test
