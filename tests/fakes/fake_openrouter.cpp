/*
 * Answers chat-completion requests with scripted replies, whole or streamed as server-sent events,
 * so a client can be tested against success, refusal, stalls and broken connections. Builders such
 * as reply, error and stream turn a description into a ChatAnswer; handle picks one per request
 * and turns it into a FakeReply, whose stream callback later writes the parts. FakeOpenRouter puts
 * a key check in front through the gate and adds a key-lookup route. Test threads and request
 * threads share the script under one mutex, and mount must run before requests can arrive or be
 * read back.
 */
#include "fakes/fake_openrouter.hpp"

#include <atomic>
#include <deque>
#include <regex>

namespace tw::test {

namespace {

using Json = nlohmann::json;

// Fixed so that answers are identical between runs. The generation ids below repeat the same
// digits as text, so a change here needs the same change there.
constexpr long long CREATED = 1735689600;

Json chunk_base(const std::string& model) {
    return Json{{"id", "gen-1735689600-fake"},
                {"provider", "OpenAI"},
                {"model", model},
                {"object", "chat.completion.chunk"},
                {"created", CREATED}};
}

// `finish` is null while the answer is still running and a string such as "stop" or "error" on the
// choice that ends it.
Json choice(Json delta, const Json& finish) {
    return Json{{"index", 0},
                {"delta", std::move(delta)},
                {"finish_reason", finish},
                {"native_finish_reason", finish},
                {"logprobs", nullptr}};
}

// The blank line is what ends a server-sent event; without it a client keeps buffering and never
// dispatches the data.
std::string event(const std::string& line) {
    return line + "\n\n";
}

}  // namespace

struct FakeChat::Impl {
    mutable std::mutex mu;
    std::deque<ChatAnswer> queue;
    std::function<ChatAnswer(const Request&)> handler;
    std::function<std::optional<ChatAnswer>(const Request&)> gate;
    // Not owned. Stays null until mount, which requests() checks for.
    const FakeService* host = nullptr;
    std::string path;
    std::atomic<std::size_t> abandoned{0};
    std::atomic<std::size_t> finished{0};
    mutable std::condition_variable abandoned_changed;  // with `mu`

    // The counter is atomic, yet it is raised under `mu` so that await_abandoned cannot test the
    // old count and then go to sleep just after the notification went out.
    void note_abandoned() {
        {
            std::lock_guard lock(mu);
            ++abandoned;
        }
        abandoned_changed.notify_all();
    }

    // Order of choice: gate, queued answer, handler, built-in greeting. A request the gate refuses
    // leaves the queue untouched, so a pushed answer still waits for the next accepted request.
    ChatAnswer answer_for(const Request& req) {
        std::function<std::optional<ChatAnswer>(const Request&)> g;
        std::function<ChatAnswer(const Request&)> h;
        {
            // The callbacks are copied here and called after the lock is released, so a gate or
            // handler may itself call push, respond or requests without deadlocking on `mu`.
            std::lock_guard lock(mu);
            g = gate;
            h = handler;
        }
        if (g) {
            if (auto refused = g(req)) return *refused;
        }
        {
            // The emptiness check and the pop share one lock, so two requests served at once
            // cannot take the same answer.
            std::lock_guard lock(mu);
            if (!queue.empty()) {
                ChatAnswer a = std::move(queue.front());
                queue.pop_front();
                return a;
            }
        }
        if (h) return h(req);
        // A body that is not an object, or a model that is missing or not a string, falls back to
        // the default model instead of throwing.
        std::string model = req.json.is_object() && req.json.value("model", Json()).is_string()
                                ? req.json["model"].get<std::string>()
                                : DEFAULT_MODEL;
        bool streamed = req.json.is_object() && req.json.value("stream", false);
        if (streamed)
            return stream({"Hello", " from", " the", " fake", " model."}, [&](StreamShape& s) { s.model = model; });
        return reply("Hello from the fake model.", model);
    }

    FakeReply handle(const Request& req) {
        ChatAnswer answer = answer_for(req);
        if (!answer.streamed) return FakeReply::text(answer.status, std::move(answer.body), answer.content_type);
        FakeReply r;
        r.status = answer.status;
        r.content_type = "text/event-stream";
        r.headers.emplace_back("Cache-Control", "no-cache");
        // The answer is moved into the callback because it is written after handle has returned;
        // status must be read from it before this move. The callback also keeps `this`, so Impl
        // has to outlive every running stream.
        r.stream = [this, a = std::move(answer)](StreamSink& sink) {
            auto end = write_stream(a, sink);
            // Counts streams that were cut, stalled or abandoned as well as complete ones. Plain,
            // unstreamed answers are not counted.
            ++finished;
            return end;
        };
        return r;
    }

    // Writes each part as its own chunk.
    FakeReply::End write_stream(const ChatAnswer& a, StreamSink& sink) {
        std::size_t index = 0;
        // A generated part is made after the pause, right before it is written: a part that
        // carries its moment of writing must not carry the moment the pause began.
        auto put = [&](const std::function<std::string()>& part) {
            // The gap falls between parts, not before the first: three parts with a 50 ms gap take
            // two pauses. The index runs on from fixed parts into generated ones, so the gap also
            // separates those two groups.
            if (index++ > 0) sink.pause(a.gap);
            if (!sink.write(part())) {
                note_abandoned();
                return false;
            }
            return true;
        };
        for (const auto& part : a.parts)
            if (!put([&] { return part; })) return FakeReply::End::Cut;
        for (std::size_t i = 0; i < a.generated; ++i)
            if (!put([&] { return a.generate(i); })) return FakeReply::End::Cut;
        switch (a.end) {
            case ChatAnswer::End::Complete:
                return FakeReply::End::Complete;
            case ChatAnswer::End::Cut:
                return FakeReply::End::Cut;
            case ChatAnswer::End::Stall: {
                // A silent stall writes nothing, so a client that leaves during it is not counted
                // as abandoned; only a failed write reveals that.
                if (a.keepalive_every.count() <= 0) {
                    sink.pause(a.stall);
                    return FakeReply::End::Cut;
                }
                const auto until = std::chrono::steady_clock::now() + a.stall;
                // The deadline is checked only between keepalives, so a stall can overrun by up to
                // one interval: 100 ms with a keepalive every 30 ms writes at about 30, 60, 90 and
                // 120 ms, then cuts.
                while (std::chrono::steady_clock::now() < until) {
                    if (!sink.pause(a.keepalive_every)) return FakeReply::End::Cut;  // the fake stops
                    if (!sink.write(std::string(KEEPALIVE) + "\n\n")) {
                        note_abandoned();
                        return FakeReply::End::Cut;
                    }
                }
                return FakeReply::End::Cut;
            }
        }
        return FakeReply::End::Cut;
    }
};

FakeChat::FakeChat() : impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is a complete type, as unique_ptr needs in order to delete it.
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
    // Without usage the field is left out altogether rather than sent as null.
    if (usage) body["usage"] = *usage;
    return json(body);
}

ChatAnswer FakeChat::json(const Json& body, int status) {
    ChatAnswer a;
    a.status = status;
    a.body = body.dump();
    return a;
}

// The status goes out twice, as the HTTP status and as `code` inside the body.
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

// Lays out the whole stream in advance: keepalives, role chunk, one event per token, then an
// ending. The `_after` settings count tokens sent before the fault, and at the same index a stall
// wins over a cut and a cut over an error. With five tokens and stall_after 2, tokens 0 and 1 go
// out and nothing follows them, neither finish chunk nor [DONE].
ChatAnswer FakeChat::stream(const std::vector<std::string>& tokens, const StreamShape& shape) {
    ChatAnswer a;
    a.streamed = true;
    a.gap = shape.gap;
    a.stall = shape.stall;
    a.keepalive_every = shape.keepalive_every;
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
            // Half of the event's line and no newline, so the client is left holding an incomplete
            // line when the connection drops.
            a.parts.push_back(line.substr(0, line.size() / 2));
            a.end = ChatAnswer::End::Cut;
            return a;
        }
        if (shape.error_after && i == *shape.error_after) break;
        a.parts.push_back(event(data(content_chunk(tokens[i], shape.model))));
    }
    // The loop never reaches an index equal to the token count, so stalling after the last token
    // is handled here: three tokens with stall_after 3 are all sent, but the finish chunk is
    // withheld.
    if (shape.stall_after && *shape.stall_after >= tokens.size()) {
        a.end = ChatAnswer::End::Stall;
        return a;
    }
    // Reached after the early break or, when error_after is at least the token count, after all
    // tokens. The error takes the place of both the finish and usage chunks, while [DONE] still
    // follows if the shape asks for it.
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
            // Usage travels in a chunk of its own after the finish, with an empty choices array,
            // so a client must not assume that a first choice exists.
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

// Each line gets a single newline and is written as its own chunk. The caller supplies the blank
// lines that end events, which allows malformed or unusually split streams.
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
    return impl_->host ? impl_->host->requests_to(impl_->path) : std::vector<Request>{};
}

std::size_t FakeChat::abandoned() const {
    return impl_->abandoned.load();
}
// `count` is a total since construction, not a number of new departures. Returns false if the
// deadline passes first.
bool FakeChat::await_abandoned(std::size_t count, std::chrono::milliseconds deadline) const {
    std::unique_lock lock(impl_->mu);
    return impl_->abandoned_changed.wait_for(lock, deadline, [&] { return impl_->abandoned.load() >= count; });
}

std::size_t FakeChat::streams_finished() const {
    return impl_->finished.load();
}

void FakeChat::mount(FakeService& host, const std::string& path) {
    {
        std::lock_guard lock(impl_->mu);
        impl_->host = &host;
        // Kept unescaped, because requests() looks up the literal path while the route below takes
        // a pattern.
        impl_->path = path;
    }
    // Escapes regex characters so the path matches only itself: "/v1.0/chat" becomes
    // "/v1\.0/chat". The route holds `this`, so this object must stay in place for as long as the
    // host serves.
    host.route("POST", std::regex_replace(path, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)"),
               [this](const Request& req, const auto&) -> std::optional<FakeReply> { return impl_->handle(req); });
}

FakeOpenRouter::FakeOpenRouter() {
    chat_.set_gate([this](const FakeChat::Request& req) -> std::optional<ChatAnswer> {
        std::optional<std::string> key;
        {
            std::lock_guard lock(mu_);
            key = key_;
        }
        // With no key set, every request is let through, even one without an Authorization header.
        if (!key) return std::nullopt;
        if (req.authorization.empty()) return FakeChat::error(401, "No auth credentials found");
        if (req.authorization != "Bearer " + *key) return FakeChat::error(401, "User not found.");
        return std::nullopt;
    });
    chat_.mount(*this, PATH);
    // OpenRouter's own check of a key: what it knows of the key that calls.
    route("GET", R"(/api/v1/key)", [this](const FakeRequest& req, const auto&) -> std::optional<FakeReply> {
        std::optional<std::string> key;
        {
            std::lock_guard lock(mu_);
            key = key_;
        }
        // Unlike the chat gate, a missing header and a wrong key get the same message here.
        if (key && req.authorization != "Bearer " + *key)
            return FakeReply::json({{"error", {{"code", 401}, {"message", "User not found."}}}}, 401);
        return FakeReply::json(
            {{"data", {{"label", "sk-or-v1-fak...e"}, {"usage", 0}, {"limit", nullptr}, {"is_free_tier", true}}}});
    });
}

FakeOpenRouter::~FakeOpenRouter() {
    // Runs before the members are destroyed, since the gate and routes reach chat_, mu_ and key_
    // through `this`.
    stop();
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
