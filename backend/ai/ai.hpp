#pragma once
// The one way to a model. Every AI feature calls ask_ai; nothing else opens a connection to a
// provider. One dialect (OpenRouter's chat completions) over one of two routes: the student's own
// OpenRouter key, or the account service's AI proxy with the device token. The route is chosen
// anew on every call, so signing in or out takes effect on the next one. Failures are values.
//
//   auto answer = ai::ask_ai(messages, model, ai::STREAMED);
//   if (!answer.ok) return sink.event(error(answer.reason));
//   while (auto event = answer.reply->next()) relay(*event);  // one event per draw, nothing kept

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tw::ai {

using Json = nlohmann::json;

inline constexpr std::string_view OPENROUTER_LABEL = "OpenRouter";
inline constexpr std::string_view PROXY_LABEL = "AI proxy";
inline constexpr std::string_view OPENROUTER_PATH = "/api/v1/chat/completions";
inline constexpr std::string_view PROXY_PATH = "/v1/ai/chat";

inline constexpr std::string_view NO_ROUTE = "no AI route — set OPENROUTER_API_KEY or sign in to Tallyworth";
inline constexpr std::string_view REQUEST_FAILED = "AI request failed: ";
inline constexpr std::string_view STREAM_FAILED = "AI stream failed: ";

// The visible usage line of one call; each figure is absent when the provider did not report it.
struct Usage {
    std::optional<std::int64_t> tokens_in;
    std::optional<std::int64_t> tokens_out;
    std::optional<double> cost;
};
[[nodiscard]] nlohmann::ordered_json to_json(const Usage& usage);

// The answer of a plain call.
struct Reply {
    std::string content;  // empty when the provider sent null or nothing
    std::string model;    // the provider's, else the one requested
    Usage usage;
};

// One item of a streamed answer: tokens, then either one usage event or one error event.
struct StreamEvent {
    enum class Type { Token, Usage, Error };
    Type type = Type::Token;
    std::string text;                  // Token: the text (never empty); Error: the reason
    Usage usage;                       // Usage only
    std::optional<std::string> model;  // Usage only
};
// {"type":"token","text":…}, {"type":"usage","usage":{…},"model":…} or {"type":"error","reason":…}
[[nodiscard]] nlohmann::ordered_json to_json(const StreamEvent& event);

// The events of one streamed answer, produced as they are drawn: each next() reads only as far
// as the next event. It owns the open response; the connection is closed when the sequence ends
// and when the sequence is dropped early. Drawn by one thread at a time.
class Events {
public:
    Events(Events&&) noexcept;
    Events& operator=(Events&&) noexcept;
    ~Events();

    // The next event, or nothing once the sequence has ended (after its usage or error event).
    [[nodiscard]] std::optional<StreamEvent> next();

    struct Impl;  // made only by ask_ai
    explicit Events(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

// ask_ai's triple: ok, the reason ("ok" on success) and the reply (absent on failure).
template <typename T>
struct Answer {
    bool ok = false;
    std::string reason;
    std::optional<T> reply;
};

// Time-outs of one call: on connecting, and on each read and write. Tests shorten them.
struct Limits {
    std::chrono::milliseconds connect = std::chrono::seconds(120);
    std::chrono::milliseconds read = std::chrono::seconds(120);
};

struct Streamed {};
inline constexpr Streamed STREAMED{};

// A plain call. `messages` is the list of chat messages, sent unchanged; no model means
// AI_DEFAULT_MODEL.
[[nodiscard]] Answer<Reply> ask_ai(const Json& messages, const std::optional<std::string>& model = std::nullopt,
                                   const Limits& limits = {});
// A streamed call. It returns after the status line: a refusal is a failed Answer, never a
// sequence; only trouble after the first byte arrives as an error event. A stop requested on
// `stop` (the reader went away) drops the provider's connection at once, even mid-wait; the
// sequence then ends with an error event.
[[nodiscard]] Answer<Events> ask_ai(const Json& messages, const std::optional<std::string>& model, Streamed,
                                    const Limits& limits = {}, std::stop_token stop = {});

// The label of the route a call would take now ("OpenRouter" or "AI proxy"), or nothing.
[[nodiscard]] std::optional<std::string> route_label();

// The `ai` object of /api/config: ready, route, default_model, vision_models. Never a credential.
[[nodiscard]] nlohmann::ordered_json status();

// Whether OpenRouter knows `key` (GET /api/v1/key, 20 seconds at most): nothing, or the reason in
// words for the settings screen. The key itself is never logged.
[[nodiscard]] std::optional<std::string> check_openrouter_key(const std::string& key);
inline constexpr std::string_view KEY_REJECTED =
    "OpenRouter doesn't accept this key — check that you copied all of it.";
inline constexpr std::string_view KEY_UNREACHABLE = "Couldn't reach OpenRouter — check your internet connection.";
inline constexpr std::string_view KEY_TIMED_OUT = "OpenRouter didn't answer within 20 seconds — try again.";
inline constexpr std::string_view KEY_PATH = "/api/v1/key";

// Where the device token of the account service comes from. The account client sits above this
// module, so it hands its reader down at start; until then there is no proxy route.
using TokenSource = std::optional<std::string> (*)();
void set_account_token_source(TokenSource source);

}  // namespace tw::ai
