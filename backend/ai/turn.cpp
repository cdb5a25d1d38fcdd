#include "ai/turn.hpp"

namespace tw::turn {

OJson error_event(std::string_view reason) {
    return {{"type", "error"}, {"reason", reason}};
}

std::optional<OJson> context_event(const budget::Plan& plan) {
    if (plan.dropped.empty() && plan.clipped.empty() && plan.cards_dropped == 0 && plan.history_dropped == 0)
        return std::nullopt;
    return OJson{{"type", "context"},
                 {"dropped", plan.dropped},
                 {"clipped", plan.clipped},
                 {"cards_dropped", plan.cards_dropped},
                 {"history_dropped", plan.history_dropped}};
}

std::vector<budget::Card> card_sizes(std::span<const prompt::MemoryCard> cards) {
    std::vector<budget::Card> sizes;
    sizes.reserve(cards.size());
    for (const auto& c : cards)
        sizes.push_back(
            {c.title, c.content, c.occurred_display ? std::string_view(*c.occurred_display) : std::string_view{}});
    return sizes;
}

void relay(const nlohmann::json& messages, const std::optional<std::string>& model, http::EventSink& sink,
           const OnComplete& on_complete) {
    // The page's hang-up drops the provider's connection at once, even while it is silent.
    auto answer = ai::ask_ai(messages, model, ai::STREAMED, {}, sink.hung_up());
    if (!answer.ok) {
        (void)sink.data(error_event(answer.reason));
        return;
    }
    Completed reply;
    // One event per draw, written before the next is read. A failed write means the page went
    // away: leaving drops the sequence, and with it the provider's connection.
    while (auto event = answer.reply->next()) {
        switch (event->type) {
            case ai::StreamEvent::Type::Token:
                reply.text += event->text;
                if (!sink.data(ai::to_json(*event))) return;
                break;
            case ai::StreamEvent::Type::Error:
                (void)sink.data(ai::to_json(*event));
                return;
            case ai::StreamEvent::Type::Usage: {
                if (!sink.data(ai::to_json(*event))) return;
                reply.model = event->model ? event->model : model;
                reply.usage = event->usage;
                (void)sink.data(on_complete(reply));
                return;
            }
        }
    }
}

}  // namespace tw::turn
