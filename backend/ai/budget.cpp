#include "ai/budget.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace tw::budget {
namespace {

std::int64_t chars(std::string_view text) {
    return static_cast<std::int64_t>(text::char_count(text));
}

// The integer part of a share of an amount, computed in doubles the way the figures were set.
std::int64_t share(std::int64_t amount, double fraction) {
    return static_cast<std::int64_t>(static_cast<double>(amount) * fraction);
}

std::int64_t card_cost(const Card& card) {
    return chars(card.title) + chars(card.content) + chars(card.occurred_display) + CARD_LINE_OVERHEAD;
}

// A link-only source is written as its title and its link, so the link is paid for too.
std::int64_t line_cost(const Source& source) {
    std::int64_t cost = chars(source.title.empty() ? source.kind : source.title) + SOURCE_LINE_OVERHEAD;
    if (source.text.empty()) cost += chars(source.canvas_url);
    return cost;
}

}  // namespace

Plan plan(std::span<const Card> cards, std::span<const Source> sources, std::span<const Message> messages,
          std::int64_t limit, double per_source_cap) {
    Plan out;

    // Cards: never shortened, since half a statement is a corrupted fact with no link to check it.
    const std::int64_t card_room = share(limit, CARD_SHARE) - CARD_BLOCK_OVERHEAD;
    std::int64_t card_spend = 0;
    for (std::size_t i = 0; i < cards.size(); ++i) {
        const std::int64_t cost = card_cost(cards[i]);
        if (card_spend + cost > card_room) {
            ++out.cards_dropped;
            continue;
        }
        out.cards.push_back(i);
        card_spend += cost;
    }
    if (!out.cards.empty()) card_spend += CARD_BLOCK_OVERHEAD;
    const std::int64_t reduced = limit - card_spend;

    // Sources, in citation order. Line costs are charged after the room test, so the room can
    // run below zero; then everything with text, and every link, is dropped.
    const std::int64_t source_budget = share(reduced, SOURCE_SHARE);
    const std::int64_t cap = share(source_budget, per_source_cap);
    std::int64_t spent = 0;
    out.sources.reserve(sources.size());
    for (std::size_t i = 0; i < sources.size(); ++i) {
        const Source& source = sources[i];
        const std::int64_t room = std::min(cap, source_budget - spent);
        const std::int64_t length = chars(source.text);
        KeptSource kept{i, std::nullopt};
        std::int64_t kept_length = length;
        if (length > room && room > MARKER_CHARS) {
            std::string clipped(text::first_chars(source.text, static_cast<std::size_t>(room - MARKER_CHARS)));
            clipped += MARKER;
            kept.clipped = std::move(clipped);
            kept_length = room;
            out.clipped.push_back(source.n);
        } else if (length > room) {
            out.dropped.push_back(source.n);
            continue;
        }
        spent += kept_length + line_cost(source);
        out.sources.push_back(std::move(kept));
    }

    // History: the newest message always (it is the student's question), then older ones while
    // they fit; the first that does not ends the walk, so the kept history has no gaps.
    std::int64_t left = std::max<std::int64_t>(reduced - spent, 0);
    std::size_t first = messages.size();
    for (std::size_t i = messages.size(); i-- > 0;) {
        const std::int64_t length = chars(messages[i].content);
        if (i + 1 < messages.size() && length > left) break;
        left -= length;
        first = i;
    }
    out.first_message = first;
    out.history_dropped = first;
    return out;
}

}  // namespace tw::budget
