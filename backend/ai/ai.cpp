/*
 * Sends chat messages to a model over whichever route is open and turns the reply into either one
 * whole answer or a sequence of events. Both forms of ask_ai start with choose_route and
 * build_request and phrase refusals through rejection; they part at the transport, where the plain
 * form fetches a complete body and the streamed form moves an open net::Stream into Events::Impl.
 * From then on the caller's next() drives the reading. The token source is the state shared
 * between calls, and it must be set before the proxy route can be chosen.
 */
#include "ai/ai.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "ai/chunk.hpp"
#include "core/config.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/net.hpp"
#include "core/text.hpp"

namespace tw::ai {

namespace {

auto logger() {
    return log::get("ai");
}

// Atomic because it may be set while another thread is choosing a route. The function stored here
// runs on the thread that makes the AI call, so it must be callable from any of them.
std::atomic<TokenSource> account_token_source{nullptr};

// The most an answer may hold at once: a whole plain reply, one stream line, an error body.
constexpr std::size_t MAX_ANSWER = 16u * 1024 * 1024;
// Caps how much of a raw body or a bad chunk is quoted in a reason, and so in the log.
constexpr std::size_t MESSAGE_CHARS = 200;

struct Route {
    std::string_view label;
    std::string url;
    std::string credential;
};

// The user's own key wins even when a token is held. The proxy needs three things: a server
// address, a registered source and a non-empty token from it. The credential is copied into the
// Route, so a sign-out during a call does not affect that call.
std::optional<Route> choose_route() {
    const auto& s = config::settings();
    if (auto key = config::openrouter_key(); key && !key->empty())
        return Route{OPENROUTER_LABEL, s.openrouter_url + std::string(OPENROUTER_PATH), std::move(*key)};
    if (s.server_url.empty()) return std::nullopt;
    auto source = account_token_source.load();
    if (!source) return std::nullopt;
    auto token = source();
    if (!token || token->empty()) return std::nullopt;
    return Route{PROXY_LABEL, s.server_url + std::string(PROXY_PATH), std::move(*token)};
}

net::Request build_request(const Route& route, const Json& messages, const std::optional<std::string>& model,
                           bool stream, const Limits& limits, std::stop_token stop = {}) {
    // The doubled braces matter: {{"include", true}} makes an object with one key, while single
    // braces would make an array of two items.
    Json body = {{"model", model.value_or(config::settings().ai_default_model)},
                 {"messages", messages},
                 {"usage", {{"include", true}}}};
    if (stream) body["stream"] = true;
    // A zero or negative limit is raised to 1 ms before it reaches the builder.
    constexpr std::chrono::milliseconds AT_LEAST{1};
    return net::RequestBuilder(route.url)
        .method("POST")
        .bearer(route.credential)
        .json(body)
        .connect_timeout(std::max(AT_LEAST, limits.connect))
        .idle_timeout(std::max(AT_LEAST, limits.read))
        .timing(net::Timing::Exact)
        .max_body(MAX_ANSWER)
        .stop(std::move(stop))
        .build();
}

// "OpenRouter 402: <message>": the provider's error.message, else the start of the raw body.
std::string rejection(const Route& route, long status, const std::string& body) {
    std::string message;
    // With exceptions switched off a body that is not JSON comes back as a discarded value. An
    // HTML page sent with status 502 over the proxy therefore reads "AI proxy 502: " and its first
    // 200 characters.
    auto parsed = Json::parse(body, nullptr, false);
    const Json* error = parsed.is_discarded() ? nullptr : json::field(parsed, "error");
    if (auto text = error ? json::text(*error, "message") : std::nullopt)
        message = *text;
    else
        message = text::first_chars(body, MESSAGE_CHARS);
    return std::string(route.label) + " " + std::to_string(status) + ": " + message;
}

Usage read_usage(const Json& object) {
    // Each figure is read by itself, so a provider that reports tokens but no cost still gives the
    // tokens.
    return Usage{json::integer(object, "prompt_tokens"), json::integer(object, "completion_tokens"),
                 json::number(object, "cost")};
}

template <typename T>
Answer<T> failure(std::string reason) {
    return Answer<T>{false, std::move(reason), std::nullopt};
}

}  // namespace

nlohmann::ordered_json to_json(const Usage& usage) {
    // The three keys are present in every result; a figure the provider did not report is written
    // as null, not left out and not as 0.
    return {{"tokens_in", json::or_null(usage.tokens_in)},
            {"tokens_out", json::or_null(usage.tokens_out)},
            {"cost", json::or_null(usage.cost)}};
}

nlohmann::ordered_json to_json(const StreamEvent& event) {
    switch (event.type) {
        case StreamEvent::Type::Token:
            return {{"type", "token"}, {"text", event.text}};
        case StreamEvent::Type::Usage:
            return {{"type", "usage"}, {"usage", to_json(event.usage)}, {"model", json::or_null(event.model)}};
        case StreamEvent::Type::Error:
            return {{"type", "error"}, {"reason", event.text}};
    }
    // Reached only by a value outside the enum, and gives JSON null.
    return {};
}

// The reading state behind Events. `model` and `usage` gather what the chunks report until
// finish() hands them over, and `ended` is set once by finish() or fail(), after which next()
// never touches the stream again.
struct Events::Impl {
    explicit Impl(net::Stream s) : stream(std::move(s)) {}

    net::Stream stream;
    std::optional<std::string> model;
    Usage usage;
    bool ended = false;
    detail::Chunk chunk;  // reused: its strings keep their room

    StreamEvent finish() {
        ended = true;
        stream.close();
        return StreamEvent{StreamEvent::Type::Usage, {}, usage, model};
    }

    StreamEvent fail(const std::string& why) {
        ended = true;
        // Decides the log level only: the caller gets an error event in both cases.
        const bool hung_up = stream.stopped();
        stream.close();
        std::string reason = std::string(STREAM_FAILED) + why;
        // A reader that went away is no fault of the provider's.
        if (hung_up)
            logger()->info("ask_ai stream stopped: the reader went away");
        else
            logger()->error("ask_ai stream failed: {}", why);
        return StreamEvent{StreamEvent::Type::Error, std::move(reason), {}, std::nullopt};
    }

    std::optional<StreamEvent> next() {
        if (ended) return std::nullopt;
        std::string_view line;
        for (;;) {
            // The `break` on a line leaves the switch, not the loop, and goes on to the parsing
            // below; the other two results end the sequence.
            switch (stream.next(line)) {
                case net::Stream::Pull::Failed:
                    return fail(stream.error());
                case net::Stream::Pull::End:
                    return finish();
                case net::Stream::Pull::Line:
                    break;
            }
            // Blank lines end an event, ":" lines are the provider's keep-alives.
            if (!line.starts_with("data:")) continue;
            // Five is the length of "data:", and the trim takes off the optional blank, so "data:
            // [DONE]" and "data:[DONE]" are treated alike.
            auto payload = text::trim(line.substr(5));
            if (payload == "[DONE]") return finish();

            if (!detail::read_chunk(payload, chunk))
                return fail("a chunk is not JSON: " + std::string(text::first_chars(payload, MESSAGE_CHARS)));
            // A failure after streaming began comes as a chunk with an error object; it ends
            // the answer, which must not then read as complete.
            if (chunk.has_error) return fail(chunk.error_message.value_or("the provider reported an error"));
            // Assigned only when the name differs, which spares a string copy on each chunk that
            // repeats it.
            if (!chunk.model.empty() && model != chunk.model) model = chunk.model;
            // A later report replaces the earlier one whole; figures are not added up. Model and
            // usage are stored before the text is returned, so a chunk carrying both loses
            // neither.
            if (chunk.usage) usage = *chunk.usage;
            // A chunk without text yields no event and the loop reads on, which is why a Token
            // event's text is never empty.
            if (!chunk.content.empty()) return StreamEvent{StreamEvent::Type::Token, std::move(chunk.content), {}, {}};
        }
    }
};

// These members are defined here, after Impl, because destroying a unique_ptr needs the complete
// type and the header only declares it.
Events::Events(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Events::Events(Events&&) noexcept = default;
Events& Events::operator=(Events&&) noexcept = default;
Events::~Events() = default;

std::optional<StreamEvent> Events::next() {
    // A moved-from Events holds no Impl and answers as an ended sequence.
    return impl_ ? impl_->next() : std::nullopt;
}

Answer<Reply> ask_ai(const Json& messages, const std::optional<std::string>& model, const Limits& limits) {
    auto route = choose_route();
    if (!route) return failure<Reply>(std::string(NO_ROUTE));
    // Kept beside the request because it is also the fallback name when the reply does not say
    // which model answered.
    auto requested = model.value_or(config::settings().ai_default_model);

    net::Reply answer = net::fetch(build_request(*route, messages, requested, false, limits));
    auto failed = [](const std::string& why) {
        logger()->error("ask_ai failed: {}", why);
        return failure<Reply>(std::string(REQUEST_FAILED) + why);
    };
    // Refusals are handled before json_reply so that the provider's own message reaches the user.
    // A call that never connected skips this and gets its reason from json_reply.
    if (answer.connected && answer.status != 200) {
        auto reason = rejection(*route, answer.status, answer.body);
        logger()->warn("ask_ai rejected: {}", reason);
        return failure<Reply>(std::move(reason));
    }
    auto parsed = net::json_reply(answer);
    if (!parsed) return failed(parsed.error().reason);
    const Json& body = *parsed;
    const Json* choices = json::field(body, "choices");
    // The emptiness test guards front() below, which is undefined on an empty array.
    if (!choices || !choices->is_array() || choices->empty()) return failed("the answer has no choices");

    Reply reply;
    // A first choice without a message, or with null content, is still a success with empty
    // content.
    if (const Json* message = json::field(choices->front(), "message"))
        reply.content = json::text(*message, "content").value_or("");
    auto named = json::text(body, "model");
    reply.model = named && !named->empty() ? *named : requested;
    if (const Json* usage = json::field(body, "usage")) reply.usage = read_usage(*usage);
    return Answer<Reply>{true, "ok", std::move(reply)};
}

Answer<Events> ask_ai(const Json& messages, const std::optional<std::string>& model, Streamed, const Limits& limits,
                      std::stop_token stop) {
    auto route = choose_route();
    if (!route) return failure<Events>(std::string(NO_ROUTE));

    net::Stream stream(build_request(*route, messages, model, true, limits, std::move(stop)));
    if (!stream.connected()) {
        logger()->error("ask_ai failed: {}", stream.error());
        return failure<Events>(std::string(REQUEST_FAILED) + stream.error());
    }
    if (stream.status() != 200) {
        // The status is known before the body is read, so the rest of the stream is drained here
        // only to find the error message.
        auto reason = rejection(*route, stream.status(), stream.rest());
        logger()->warn("ask_ai rejected: {}", reason);
        return failure<Events>(std::move(reason));
    }
    // The open connection moves into Impl, so it now lives as long as the returned Events.
    return Answer<Events>{true, "ok", Events(std::make_unique<Events::Impl>(std::move(stream)))};
}

std::optional<std::string> route_label() {
    auto route = choose_route();
    if (!route) return std::nullopt;
    return std::string(route->label);
}

nlohmann::ordered_json status() {
    const auto& s = config::settings();
    // `ready` and `route` both come from this one lookup, so they agree even if someone signs in
    // or out meanwhile.
    auto label = route_label();
    return {{"ready", label.has_value()},
            {"route", json::or_null(label)},
            {"default_model", s.ai_default_model},
            {"vision_models", s.ai_vision_models},
            {"key_origin", json::or_null(config::openrouter_key_origin())}};
}

std::optional<std::string> check_openrouter_key(const std::string& key) {
    constexpr std::chrono::seconds LIMIT{20};
    auto request = net::RequestBuilder(config::settings().openrouter_url + std::string(KEY_PATH))
                       .bearer(key)
                       .header("Accept", "application/json")
                       .timeout(LIMIT)
                       .total_timeout(LIMIT)
                       .max_body(64 * 1024)
                       .build();
    net::Reply reply = net::fetch(request);
    if (!reply.connected) {
        logger()->warn("OpenRouter key check got no answer: {}", reply.error);
        // A timeout gets its own sentence, since checking the internet connection is the advice
        // for the other failures.
        return std::string(reply.timed_out ? KEY_TIMED_OUT : KEY_UNREACHABLE);
    }
    // Only 200 counts as accepted. 401 and 403 blame the key; another status, such as 500, says
    // nothing about it and is reported by number.
    if (reply.status == 200) return std::nullopt;
    logger()->info("OpenRouter refused the key check (HTTP {})", reply.status);
    if (reply.status == 401 || reply.status == 403) return std::string(KEY_REJECTED);
    return "OpenRouter answered HTTP " + std::to_string(reply.status) + " — try again in a moment.";
}

void set_account_token_source(TokenSource source) {
    // Takes effect from the next choose_route; a null source closes the proxy route again.
    account_token_source.store(source);
}

}  // namespace tw::ai
