// The class memory's penalty rates are read on every assignment list: get_values over a student's
// whole load (40 classes of 30 cards, every class carrying a rate). Beside it, the same answer
// walked class by class through get_cards (a connection and a query per class), and one deck read.

#include <benchmark/benchmark.h>

#include "classes/classmem.hpp"
#include "core/config.hpp"
#include "core/keychain.hpp"
#include "records/db.hpp"
#include "support/testkit.hpp"

namespace {

namespace cm = tw::classmem;

constexpr int CLASSES = 40;
constexpr int CARDS = 30;

struct Sandbox : tw::test::Sandbox {
    Sandbox() {
        const char* kinds[] = {"rule", "announcement", "descriptor", "announcement", "expectation", "struggle"};
        for (int course = 1; course <= CLASSES; ++course) {
            std::vector<cm::ScannedCard> deck;
            for (int i = 0; i < CARDS; ++i) {
                cm::ScannedCard c{
                    kinds[i % 6], "Card " + std::to_string(i), "One sentence about the class.", "syllabus", {}, {}, {}};
                if (c.kind == "announcement") c.occurred_at = "2026-09-" + std::to_string(10 + i % 19) + "T12:00:00Z";
                // A quarter of the classes carry their rate on the oldest rule, which the window hides.
                if (i == (course % 4 == 0 ? 0 : 24)) {
                    c.value_key = std::string(cm::LATE_PENALTY_RATE);
                    c.value_num = 0.01 * (course % 10 + 1);
                }
                deck.push_back(std::move(c));
            }
            (void)cm::upsert_scanned(1, course, deck);
        }
        tw::db::Connection conn;
        conn.run("UPDATE class_memory SET pinned = (id % 11 = 0), dismissed = (id % 13 = 0)");
    }
};

Sandbox& sandbox() {
    static Sandbox s;
    return s;
}

void BM_GetValues40x30(benchmark::State& state) {
    sandbox();
    for (auto _ : state) benchmark::DoNotOptimize(cm::get_values(1, cm::LATE_PENALTY_RATE));
}
BENCHMARK(BM_GetValues40x30)->Unit(benchmark::kMicrosecond);

void BM_GetCardsPerClass40x30(benchmark::State& state) {
    sandbox();
    for (auto _ : state) {
        std::map<std::int64_t, double> values;
        for (int course = 1; course <= CLASSES; ++course)
            for (const auto& c : cm::get_cards(1, course))
                if (c.value_key == cm::LATE_PENALTY_RATE && c.value_num) {
                    values[course] = *c.value_num;
                    break;
                }
        benchmark::DoNotOptimize(values);
    }
}
BENCHMARK(BM_GetCardsPerClass40x30)->Unit(benchmark::kMicrosecond);

void BM_GetCardsOneClass(benchmark::State& state) {
    sandbox();
    for (auto _ : state) benchmark::DoNotOptimize(cm::get_cards(1, 7));
}
BENCHMARK(BM_GetCardsOneClass)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
