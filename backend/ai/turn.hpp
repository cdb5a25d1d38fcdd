#pragma once
// What the two chats (a project thread's and a class's) share around one streamed turn: the events
// the app adds to the provider's own, the card sizes the budget weighs, and the relay of the
// provider's stream to the page.
//
// The wire format: an HTTP 200 text/event-stream whose events are each "data: " and one record as
// one line of JSON, then an empty line, keyed by `type`:
//   context {dropped, clipped, cards_dropped, history_dropped}   what the budget cut, when anything
//   token {text}                                                 a piece of the reply
//   usage {usage, model}                                         the reply is complete
//   done {message_id, user_message_id, ...}                      the reply is stored
//   error {reason}                                               the turn failed; nothing follows
//
//   turn::relay(messages, model, sink, [&](const turn::Completed& reply) {
//       auto row = store(reply.text, reply.model, reply.usage);
//       return nlohmann::ordered_json{{"type", "done"}, {"message_id", row.id}, ...};
//   });

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/ai.hpp"
#include "ai/budget.hpp"
#include "ai/prompt.hpp"
#include "http/http.hpp"

namespace tw::turn {

using OJson = nlohmann::ordered_json;

[[nodiscard]] OJson error_event(std::string_view reason);

// What the budget cut, or nothing when it cut nothing.
[[nodiscard]] std::optional<OJson> context_event(const budget::Plan& plan);

// The cards as the budget weighs them (views into `cards`).
[[nodiscard]] std::vector<budget::Card> card_sizes(std::span<const prompt::MemoryCard> cards);

// A reply the provider finished: the collected text, the provider's model (else the one asked
// for) and its usage.
struct Completed {
    std::string text;
    std::optional<std::string> model;
    ai::Usage usage;
};
// Stores a finished reply and answers the `done` event to send after it. It may throw; the
// caller's own guard turns that into an error event.
using OnComplete = std::function<OJson(const Completed&)>;

// One streamed call relayed to `sink`: a refused call is one error event; every event of the
// provider is written as it comes, before the next is read (tokens collected); the provider's
// error event ends the turn with nothing stored; after the usage event the reply is handed to
// `on_complete` and its `done` event follows. When the page goes away (a failed write, or the
// sink's hang-up, even while the provider is silent) the provider's connection is dropped at once
// and nothing is stored.
void relay(const nlohmann::json& messages, const std::optional<std::string>& model, http::EventSink& sink,
           const OnComplete& on_complete);

}  // namespace tw::turn
