// What the class chat reads of one class, the syllabus of record and the outline, against a fake
// Canvas that sleeps 30 ms before every answer, next to the floors those reads set.
//
// A class whose syllabus is whole costs three reads: the course with its syllabus body, the
// navigation tabs (for the syllabus link) and the modules. Back to back that is 90 ms. The tabs
// do not depend on the syllabus, so syllabus_of_record reads them while it reads the course; the
// outline does not depend on either, so a caller may run it beside the syllabus. The chain that
// nothing can cut is then one round trip. A class whose syllabus is a stub adds the front page,
// which depends on the body: four reads, 120 ms back to back, a chain of two.
//
// Arguments: course id; 0 = syllabus_of_record, then get_outline; 1 = both at once.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <future>

#include "canvas/content.hpp"
#include "core/config.hpp"
#include "core/keychain.hpp"
#include "fakes/fake_canvas.hpp"
#include "support/testkit.hpp"

namespace {

using namespace std::chrono;
using tw::test::FakeCanvas;

constexpr milliseconds LATENCY{30};

using Sandbox = tw::test::Sandbox;

void BM_SyllabusAndOutline(benchmark::State& state) {
    const std::int64_t course = state.range(0);
    const bool together = state.range(1) == 1;
    const bool stub = course == 41022;  // its syllabus body is a one-line link to the home page
    Sandbox sandbox;
    FakeCanvas canvas;
    canvas.set_latency(LATENCY);
    tw::config::connect_canvas(canvas.base_url(), canvas.token());

    // The first read creates the database and stores the mirror; time the reads after it.
    (void)tw::canvas::syllabus_of_record(tw::canvas::request_context(tw::DataSource::Live), course);
    canvas.clear_requests();

    nanoseconds total{0};
    for (auto _ : state) {
        auto start = steady_clock::now();
        std::optional<tw::canvas::SyllabusRecord> syllabus;
        tw::canvas::Outline outline;
        if (together) {
            auto units = std::async(std::launch::async, [course] {
                return tw::canvas::get_outline(tw::canvas::request_context(tw::DataSource::Live), course);
            });
            syllabus = tw::canvas::syllabus_of_record(tw::canvas::request_context(tw::DataSource::Live), course);
            outline = units.get();
        } else {
            syllabus = tw::canvas::syllabus_of_record(tw::canvas::request_context(tw::DataSource::Live), course);
            outline = tw::canvas::get_outline(tw::canvas::request_context(tw::DataSource::Live), course);
        }
        total += steady_clock::now() - start;
        if (!syllabus || !outline.connected || outline.units.empty()) state.SkipWithError("a read failed");
        benchmark::DoNotOptimize(syllabus);
        benchmark::DoNotOptimize(outline);
    }
    const double reads = static_cast<double>(canvas.requests().size()) / static_cast<double>(state.iterations());
    const double hop = duration<double, std::milli>(LATENCY).count();
    // Back to back: every read waits for the one before. The chain: only what depends on an
    // earlier answer waits (the front page on the body), and the outline runs beside the syllabus
    // only when the caller asks for both at once.
    const double sequential_ms = hop * (stub ? 4 : 3);
    const double chain_ms = hop * (together ? (stub ? 2 : 1) : (stub ? 3 : 2));
    const double measured_ms = duration<double, std::milli>(total).count() / static_cast<double>(state.iterations());
    state.counters["reads"] = reads;
    state.counters["sequential_floor_ms"] = sequential_ms;
    state.counters["chain_floor_ms"] = chain_ms;
    state.counters["measured_ms"] = measured_ms;
    state.counters["vs_chain"] = measured_ms / chain_ms;
}
BENCHMARK(BM_SyllabusAndOutline)
    ->Args({41021, 0})
    ->Args({41021, 1})
    ->Args({41022, 0})
    ->Args({41022, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
