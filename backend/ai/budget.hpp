#pragma once
// What fits into a chat turn. A chat prompt has three claimants: class-memory cards, numbered
// sources and the thread's history. `plan` decides, before the AI is called, which of each are
// sent and how far a source is shortened, and reports what it cut so the chat can say so. It is a
// pure function over rows already built: no storage, no network, no clock.
//
// Sizes are characters (code points), not tokens, so no tokenizer is needed. The order of each
// claimant's rows is its priority: cards in the deck's order, sources in citation order (whose
// tail is the least important), messages oldest first. A source that is cut leaves a hole in the
// numbering: [3] never silently becomes another document.
//
//   std::vector<budget::Source> rows = ...;  // views over the caller's own records
//   auto fit = budget::plan(cards, rows, history, config.prompt_char_budget);
//   for (const auto& kept : fit.sources) write(records[kept.index], kept.text(rows));

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tw::budget {

inline constexpr double CARD_SHARE = 0.1;                 // of the limit, for cards
inline constexpr std::int64_t CARD_BLOCK_OVERHEAD = 260;  // the memory block's heading, once
inline constexpr std::int64_t CARD_LINE_OVERHEAD = 45;    // per card
inline constexpr double SOURCE_SHARE = 0.7;               // of what cards leave, for sources
inline constexpr double PER_SOURCE_CAP = 0.25;            // of the source budget, for any one source
inline constexpr std::int64_t SOURCE_LINE_OVERHEAD = 40;  // per source: its number and framing
// Appended to a clipped source: an ellipsis (one character), a blank and "[truncated]".
inline constexpr std::string_view MARKER = "… [truncated]";
inline constexpr std::int64_t MARKER_CHARS = 13;

// A card as the budget sees it: absent fields are empty.
struct Card {
    std::string_view title;
    std::string_view content;
    std::string_view occurred_display;
};

// A source as the budget sees it. `text` is empty for a link-only or image source.
struct Source {
    std::int64_t n = 0;
    std::string_view title;
    std::string_view kind;
    std::string_view canvas_url;
    std::string_view text;
};

// A message of the thread; only its length counts.
struct Message {
    std::string_view content;
};

// A source that goes into the prompt: which input row, and its text when it was shortened.
struct KeptSource {
    std::size_t index = 0;
    std::optional<std::string> clipped;  // absent: the row's text, whole (or its null, as it was)
};

struct Plan {
    std::vector<std::size_t> cards;     // indices of the kept cards, in input order
    std::vector<KeptSource> sources;    // the kept sources, in input order
    std::size_t first_message = 0;      // the kept history is messages[first_message..]
    std::vector<std::int64_t> dropped;  // the `n` of each source left out, in citation order
    std::vector<std::int64_t> clipped;  // the `n` of each source shortened
    std::size_t cards_dropped = 0;
    std::size_t history_dropped = 0;
};

// Fits the three claimants into `limit` characters. Cards and sources are walked best-fit (an
// item that does not fit is skipped and the walk goes on); a card is never shortened; a source
// longer than its room is clipped to exactly the room with MARKER at its end, or dropped when the
// room is no longer than the marker; the history is the longest tail that fits after the newest
// message, which is always kept. An item that exactly fills the room fits.
[[nodiscard]] Plan plan(std::span<const Card> cards, std::span<const Source> sources, std::span<const Message> messages,
                        std::int64_t limit, double per_source_cap = PER_SOURCE_CAP);

}  // namespace tw::budget
