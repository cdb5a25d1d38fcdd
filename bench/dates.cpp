// Labelling Canvas due dates in the student's zone: parse, month-day label and civil-date key,
// with the zone name resolved on every call.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/dates.hpp"
#include "core/keychain.hpp"
#include "support/testkit.hpp"

namespace {

std::vector<std::string> canvas_due_dates(std::size_t count) {
    std::vector<std::string> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        char buf[32];
        // Days stop at 28, so each month accepts every generated day. With i = 13 the text is
        // 2026-02-14T13:31:59Z: month 1 + 1, day 1 + 13, hour 13, minute 91 % 60. The pattern
        // repeats after 840 values.
        std::snprintf(buf, sizeof buf, "2026-%02zu-%02zuT%02zu:%02zu:59Z", 1 + i % 12, 1 + i % 28, i % 24,
                      (i * 7) % 60);
        out.emplace_back(buf);
    }
    return out;
}

void BM_LabelDueDates(benchmark::State& state) {
    tw::test::TempDir dir;
    tw::test::ScopedEnv env;
    // The data directory, the zone and the keychain backend are all in place before load() runs,
    // so configuration is read under them.
    env.set("TW_DATA_DIR", (dir.path() / "data").string());
    env.set("TIMEZONE", "America/Chicago");
    tw::keychain::set_backend(std::make_shared<tw::keychain::MemoryBackend>());
    if (auto loaded = tw::config::load(); !loaded) {
        state.SkipWithError(loaded.error().c_str());
        return;
    }
    // Built before the timed loop, so formatting the strings costs the measurement nothing.
    const auto dues = canvas_due_dates(10000);
    for (auto _ : state) {
        for (const auto& due : dues) {
            benchmark::DoNotOptimize(tw::dates::parse_date(due));
            benchmark::DoNotOptimize(tw::dates::short_display(due));
            benchmark::DoNotOptimize(tw::dates::local_date_key(due));
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(dues.size()));
    // kIsRate divides the number of dates by elapsed time; kInvert flips the quotient into time
    // per date.
    state.counters["ns_per_date"] = benchmark::Counter(static_cast<double>(state.iterations() * dues.size()),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LabelDueDates)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
