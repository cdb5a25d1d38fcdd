#pragma once
// An in-process OpenRouter on 127.0.0.1 that speaks the real chat-completions protocol: plain JSON
// completions, server-sent-event streams (": OPENROUTER PROCESSING" keep-alives, a role-only first
// chunk, content chunks, a last chunk with usage and cost, "data: [DONE]"), OpenRouter's JSON error
// bodies, and the broken streams a real network produces (stalled, cut mid-chunk, no [DONE], an
// error chunk after streaming began). It records every request, headers and JSON body.
//
//   FakeOpenRouter router;                          // accepts the key "sk-or-fake"
//   router.chat().push(FakeChat::stream({"Hel", "lo"}));
//   router.chat().push(FakeChat::error(429, "Rate limit exceeded"));
//   ... point TW_OPENROUTER_URL at router.base_url(), OPENROUTER_API_KEY at router.key() ...
//   EXPECT_EQ(router.chat().requests().at(0).json["stream"], true);
//
// The endpoint itself (FakeChat) is also what the fake account service serves as its AI proxy.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_service.hpp"

namespace tw::test {

// One scripted answer of the endpoint.
struct ChatAnswer {
    enum class End {
        Complete,  // the stream is closed properly
        Stall,     // the fake goes silent and keeps the connection until `stall` passes or it stops
        Cut,       // the connection drops without ending the stream
    };

    int status = 200;
    std::string content_type = "application/json";
    std::string body;  // a whole answer: a completion, an error body, an HTML page, nothing

    // A streamed answer (text/event-stream): each part is written to the wire on its own, in order.
    bool streamed = false;
    std::vector<std::string> parts;
    // Parts made at the moment they are written (after `parts`); for measuring delivery times.
    std::size_t generated = 0;
    std::function<std::string(std::size_t index)> generate;
    std::chrono::microseconds gap{0};  // pause before every part but the first
    End end = End::Complete;
    std::chrono::milliseconds stall{std::chrono::seconds(30)};
    // While stalled, a keep-alive comment this often (0: silence), as OpenRouter sends while a
    // model thinks; a write that fails is how the fake learns that the client hung up.
    std::chrono::milliseconds keepalive_every{0};
};

class FakeChat {
public:
    using Json = nlohmann::json;

    using Request = FakeRequest;

    // The shape of a scripted stream; the defaults are a normal OpenRouter stream.
    struct StreamShape {
        std::string model = DEFAULT_MODEL;
        std::optional<Json> usage = default_usage();  // rides on the last chunk; nullopt: none
        int keepalives = 1;                           // comment lines before the first chunk
        bool role_chunk = true;                       // a first chunk with the role and no text
        bool done = true;                             // "data: [DONE]" at the end
        std::optional<std::size_t> error_after;       // an error chunk after this many tokens, then the end
        std::string error_message = "Provider returned error";
        std::optional<std::size_t> cut_after;    // the connection drops inside the next chunk
        std::optional<std::size_t> stall_after;  // silence after this many tokens
        std::chrono::milliseconds stall{std::chrono::seconds(30)};
        std::chrono::milliseconds keepalive_every{0};  // keep-alives during the stall (0: none)
        std::chrono::microseconds gap{0};
    };

    static constexpr const char* DEFAULT_MODEL = "openai/gpt-4o-mini";
    static constexpr const char* KEEPALIVE = ": OPENROUTER PROCESSING";

    // Answers, built the way OpenRouter writes them.
    static ChatAnswer reply(const std::string& content, const std::string& model = DEFAULT_MODEL,
                            const std::optional<Json>& usage = default_usage());
    static ChatAnswer json(const Json& body, int status = 200);
    static ChatAnswer error(int status, const std::string& message);  // {"error":{"code":…,"message":…}}
    static ChatAnswer html(int status, const std::string& page);
    static ChatAnswer empty(int status);
    static ChatAnswer stream(const std::vector<std::string>& tokens);
    static ChatAnswer stream(const std::vector<std::string>& tokens, const StreamShape& shape);
    static ChatAnswer stream(const std::vector<std::string>& tokens, const std::function<void(StreamShape&)>& tweak);
    // A stream of these lines exactly ("\n" is added to each), for shapes the builder lacks.
    static ChatAnswer sse(const std::vector<std::string>& lines);
    static Json default_usage();  // prompt 12, completion 7, cost 0.00042
    // "data: {…}" lines (without line ends) for hand-built streams.
    static std::string data(const Json& chunk);
    static Json content_chunk(const std::string& text, const std::string& model = DEFAULT_MODEL);

    FakeChat();
    ~FakeChat();
    FakeChat(const FakeChat&) = delete;
    FakeChat& operator=(const FakeChat&) = delete;

    // The next request gets the first queued answer; with none queued, the default handler answers
    // (a short completion, or the same text streamed when the request asks for a stream).
    void push(ChatAnswer answer);
    void respond(std::function<ChatAnswer(const Request&)> handler);
    // Checks a request before any answer; an answer refuses it. Set by the host service.
    void set_gate(std::function<std::optional<ChatAnswer>(const Request&)> gate);

    // The requests the endpoint was sent (from its host's log).
    [[nodiscard]] std::vector<Request> requests() const;
    // Streams the client hung up on before the fake had written all of it, and a wait (with a
    // deadline) until at least `count` are.
    [[nodiscard]] std::size_t abandoned() const;
    [[nodiscard]] bool await_abandoned(std::size_t count,
                                       std::chrono::milliseconds deadline = std::chrono::seconds(5)) const;
    // Streams whose writing is over, whichever way it ended.
    [[nodiscard]] std::size_t streams_finished() const;

    // Serves the endpoint at `path` (POST) of a host service; once, before the host answers.
    void mount(FakeService& host, const std::string& path);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// base_url() is for TW_OPENROUTER_URL; the service's switches apply in front of the endpoint.
class FakeOpenRouter : public FakeService {
public:
    FakeOpenRouter();
    ~FakeOpenRouter() override;

    [[nodiscard]] std::string key() const;
    // The key accepted as "Authorization: Bearer <key>"; nullopt accepts any request.
    void set_key(std::optional<std::string> key);
    [[nodiscard]] FakeChat& chat() { return chat_; }

    static constexpr const char* DEFAULT_KEY = "sk-or-fake";
    static constexpr const char* PATH = "/api/v1/chat/completions";

private:
    FakeChat chat_;
    mutable std::mutex mu_;
    std::optional<std::string> key_ = DEFAULT_KEY;
};

}  // namespace tw::test
