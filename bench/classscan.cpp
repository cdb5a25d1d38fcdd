// Applying a class scan's reply: a reply of 40 cards (every kind the scan writes, repeats, a kind it
// may not write, titles the student owns or dismissed) to a class's deck of 60 cards. One pass is
// the reply's checks in code (extraction, kinds, evidence, the penalty number, dates, caps, sources)
// and the write: the protection rules against the stored deck, the upserts and the scan row closed,
// in one transaction. Opening the running row before it is left out of the timing. Goal: under 5 ms.
//
//   ApplyReply40To60   one pass; counters: the cards written, and how many the store added,
//                      revised and skipped (after the first pass every new card is a revision).

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "classes/classmem.hpp"
#include "classes/classscan.hpp"
#include "core/log.hpp"
#include "records/db.hpp"
#include "support/testkit.hpp"

namespace {

namespace cm = tw::classmem;
namespace cs = tw::classscan;
using Json = nlohmann::json;

constexpr std::int64_t USER = 1;
constexpr std::int64_t COURSE = 41021;
constexpr int DECK = 60;
constexpr int REPLY = 40;

const char* const KINDS[] = {"rule", "descriptor", "expectation", "struggle", "announcement", "instructor"};

struct Sandbox : tw::test::Sandbox {
    Sandbox() {
        std::vector<cm::ScannedCard> deck;
        for (int i = 0; i < DECK; ++i) {
            cm::ScannedCard c{KINDS[i % 6],
                              "Card " + std::to_string(i),
                              "One sentence the scan once wrote about the class, as long as a card tends to be.",
                              "syllabus",
                              {},
                              {},
                              {}};
            if (c.kind == std::string("announcement")) c.occurred_at = "2026-09-" + std::to_string(10 + i % 19);
            deck.push_back(std::move(c));
        }
        (void)cm::upsert_scanned(USER, COURSE, deck);
        // Some of the cards the reply names are the student's own, pinned or dismissed.
        tw::db::Connection conn;
        conn.run(
            "UPDATE class_memory SET origin = 'student' WHERE title IN ('Card 0', 'Card 12', 'Card 4', 'Card 40')");
        conn.run("UPDATE class_memory SET pinned = 1 WHERE title IN ('Card 18', 'Card 1', 'Card 28')");
        conn.run("UPDATE class_memory SET dismissed = 1 WHERE title IN ('Card 6', 'Card 16', 'Card 30')");
    }
};

// 40 cards: half of them titles the deck has (the student's and the dismissed among them), half new.
std::string reply() {
    Json cards = Json::array();
    for (int i = 0; i < REPLY; ++i) {
        const int n = i % 2 == 0 ? i : DECK + i;
        Json c{{"kind", KINDS[i % 6]},
               {"title", "Card " + std::to_string(n)},
               {"content", "A revised sentence about the class, with what changed since the last reading."}};
        if (c["kind"] == "rule") c["late_penalty_percent_per_day"] = 3;
        if (c["kind"] == "announcement") c["occurred_at"] = "2026-10-" + std::to_string(10 + i % 19);
        cards.push_back(std::move(c));
    }
    cards.push_back(cards[0]);  // a repeat: the first wins
    return "Here is the revised deck:\n```json\n" + Json{{"cards", cards}}.dump() + "\n```";
}

void BM_ApplyReply40To60(benchmark::State& state) {
    static Sandbox sandbox;
    tw::log::set_level(spdlog::level::err);  // the cap's warning would be written on every pass
    const std::string text = reply();
    std::size_t written = 0;
    cm::UpsertCounts counts;
    for (auto _ : state) {
        state.PauseTiming();
        const auto row = cm::start_scan(USER, COURSE);
        state.ResumeTiming();
        auto cards = cs::parse_cards(text, {true, true});
        auto result = cm::write_scan(USER, COURSE, row.id, *cards, "scan/model", 0.00042);
        benchmark::DoNotOptimize(result);
        written = cards->size();
        counts = result->counts;
    }
    state.counters["written"] = static_cast<double>(written);
    state.counters["added"] = counts.added;
    state.counters["revised"] = counts.revised;
    state.counters["skipped"] = counts.skipped;
}
BENCHMARK(BM_ApplyReply40To60)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
