#include "ai/budget.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "core/text.hpp"

namespace tw::budget {
namespace {

using N = std::vector<std::int64_t>;
using Indices = std::vector<std::size_t>;

std::string chars(std::size_t count, std::string_view one = "x") {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += one;
    return out;
}

// The texts the views point at live as long as the test.
struct Rows {
    std::deque<std::string> texts;  // never moves what it holds
    std::vector<Card> cards;
    std::vector<Source> sources;
    std::vector<Message> messages;

    std::string_view keep(std::string text) {
        texts.push_back(std::move(text));
        return texts.back();
    }
    void card(std::size_t content_chars) { cards.push_back({"", keep(chars(content_chars)), ""}); }
    void source(std::int64_t n, std::string title, std::size_t text_chars, std::string_view one = "x") {
        sources.push_back(
            {n, keep(std::move(title)), "file", "https://canvas.example/f", keep(chars(text_chars, one))});
    }
    void link(std::int64_t n, std::string title, std::size_t url_chars) {
        sources.push_back({n, keep(std::move(title)), "module_item", keep(chars(url_chars)), ""});
    }
    void message(std::size_t length) { messages.push_back({keep(chars(length))}); }

    Plan plan(std::int64_t limit, double cap = PER_SOURCE_CAP) const {
        return budget::plan(cards, sources, messages, limit, cap);
    }
};

Indices kept_sources(const Plan& p) {
    Indices out;
    for (const auto& s : p.sources) out.push_back(s.index);
    return out;
}

TEST(Budget, WorkedExampleOfALimitOf8000) {
    Rows r;
    r.card(175);  // costs 220
    r.card(730);  // costs 775: past the room of 540 after the first
    r.card(55);   // costs 100: still fits
    r.source(1, "Instructions", 1200);
    r.source(2, "Syllabus", 4000, "é");  // two bytes a character: the cut counts characters
    r.link(3, "Week 1", 60);
    r.source(4, "Week 2 reading", 3000);
    r.source(5, "Slides", 2000);
    r.source(6, "Notes", 500);
    r.message(900);
    r.message(1500);
    r.message(120);

    const Plan p = r.plan(8000);

    EXPECT_EQ(p.cards, (Indices{0, 2}));
    EXPECT_EQ(p.cards_dropped, 1u);
    EXPECT_EQ(kept_sources(p), (Indices{0, 1, 2, 3, 4}));
    EXPECT_EQ(p.clipped, (N{2, 4, 5}));
    EXPECT_EQ(p.dropped, (N{6}));
    EXPECT_EQ(p.first_message, 1u);
    EXPECT_EQ(p.history_dropped, 1u);

    ASSERT_TRUE(p.sources[1].clipped);
    EXPECT_EQ(*p.sources[1].clipped, chars(1285, "é") + "… [truncated]");
    EXPECT_EQ(text::char_count(*p.sources[1].clipped), 1298u);
    EXPECT_EQ(text::char_count(*p.sources[3].clipped), 1298u);
    EXPECT_EQ(text::char_count(*p.sources[4].clipped), 1138u);
    EXPECT_FALSE(p.sources[0].clipped);
    EXPECT_FALSE(p.sources[2].clipped);
}

TEST(Budget, EdgesOfTheCardAndSourceWalks) {
    {  // No cards: no block charge, sources get 70% of the whole limit (cap lifted to see it).
        Rows r;
        r.source(1, "", 700);
        r.source(2, "", 1);
        const Plan p = r.plan(1000, 1.0);
        EXPECT_EQ(kept_sources(p), (Indices{0}));
        EXPECT_TRUE(p.clipped.empty());  // exactly as long as its room: whole, not clipped
        EXPECT_EQ(p.dropped, (N{2}));
    }
    {  // Below 2600 the card room is negative: every card goes, even an empty one.
        Rows r;
        r.card(0);
        r.card(0);
        const Plan p = r.plan(2599);
        EXPECT_TRUE(p.cards.empty());
        EXPECT_EQ(p.cards_dropped, 2u);
    }
    {  // A room of 14 clips to one character and the marker; a room of 13 drops instead.
        Rows r;
        r.source(7, "", 20);
        const Plan fourteen = r.plan(20, 1.0);  // budget int(20 * 0.7) = 14
        ASSERT_EQ(fourteen.sources.size(), 1u);
        EXPECT_EQ(*fourteen.sources[0].clipped, "x… [truncated]");
        EXPECT_EQ(fourteen.clipped, (N{7}));
        const Plan thirteen = r.plan(19, 1.0);  // budget 13
        EXPECT_TRUE(thirteen.sources.empty());
        EXPECT_EQ(thirteen.dropped, (N{7}));
    }
    {  // A link costs its title, its URL and 40 while the room is not negative; after a drop
       // every later source with text is dropped too, in citation order, leaving holes.
        Rows r;
        r.source(1, "", 60);  // budget and cap 70: kept, spent 60 + 44 ("file" and 40)
        r.link(2, "ab", 10);  // room -34: dropped like any other
        r.source(3, "", 5);   // room -34
        Rows s;
        s.source(1, "", 10);  // spent 54
        s.link(2, "ab", 10);  // room 16: kept at 52, spent 106
        s.source(4, "", 5);   // room -36: dropped
        const Plan p = r.plan(100, 1.0);
        EXPECT_EQ(kept_sources(p), (Indices{0}));
        EXPECT_EQ(p.dropped, (N{2, 3}));
        const Plan q = s.plan(100, 1.0);
        EXPECT_EQ(kept_sources(q), (Indices{0, 1}));
        EXPECT_EQ(q.dropped, (N{4}));
    }
}

TEST(Budget, TheHistoryIsATailThatAlwaysHoldsTheNewestMessage) {
    {  // The newest alone is past the whole budget: it goes, and nothing older.
        Rows r;
        r.message(5);
        r.message(3);
        r.message(500);
        const Plan p = r.plan(100);
        EXPECT_EQ(p.first_message, 2u);
        EXPECT_EQ(p.history_dropped, 2u);
    }
    {  // An older message that does not fit ends the walk, though an older short one would fit.
        Rows r;
        r.message(1);
        r.message(80);
        r.message(10);
        const Plan p = r.plan(50);
        EXPECT_EQ(p.first_message, 2u);
        EXPECT_EQ(p.history_dropped, 2u);
    }
    {  // No history at all.
        Rows r;
        const Plan p = r.plan(50);
        EXPECT_EQ(p.first_message, 0u);
        EXPECT_EQ(p.history_dropped, 0u);
    }
}

}  // namespace
}  // namespace tw::budget
