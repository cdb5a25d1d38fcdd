// The course list against a fake Canvas with a real round-trip delay, next to the floor that
// delay sets (3 pages x 30 ms = 90 ms), and the cost of one fixture read of courses.json.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>

#include "canvas/courses.hpp"
#include "canvas/read.hpp"
#include "core/config.hpp"
#include "core/keychain.hpp"
#include "fakes/fake_canvas.hpp"
#include "support/testkit.hpp"

namespace {

using namespace std::chrono;
using tw::test::FakeCanvas;

constexpr int PAGES = 3;

using Sandbox = tw::test::Sandbox;

// Argument: the injected latency per request in ms (30 is the goal's setting; 0 shows the
// client's own cost).
void BM_GetCoursesLive(benchmark::State& state) {
    const milliseconds latency(state.range(0));
    Sandbox sandbox;
    FakeCanvas canvas;
    // Seven raw courses at three a page: three round trips.
    canvas.set_page_size(3);
    canvas.set_latency(latency);
    tw::config::connect_canvas(canvas.base_url(), canvas.token());

    nanoseconds total{0};
    for (auto _ : state) {
        auto start = steady_clock::now();
        auto list = tw::canvas::get_courses(tw::canvas::request_context(tw::DataSource::Live));
        total += steady_clock::now() - start;
        if (!list.connected || list.courses.size() != 5) state.SkipWithError("course list failed");
        benchmark::DoNotOptimize(list);
    }
    const double floor_ms = duration<double, std::milli>(latency).count() * PAGES;
    const double measured_ms = duration<double, std::milli>(total).count() / static_cast<double>(state.iterations());
    state.counters["floor_ms"] = floor_ms;
    state.counters["measured_ms"] = measured_ms;
    if (floor_ms > 0) state.counters["vs_floor"] = measured_ms / floor_ms;  // goal: at most 1.15
    state.counters["requests"] =
        static_cast<double>(canvas.requests_to("/api/v1/courses").size()) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_GetCoursesLive)->Arg(30)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_LoadCoursesFixture(benchmark::State& state) {
    Sandbox sandbox;
    const auto ctx = tw::canvas::request_context(tw::DataSource::Fixtures);
    for (auto _ : state) {
        auto raw = tw::canvas::read(tw::canvas::resources::COURSES, ctx);
        if (!raw) state.SkipWithError("fixture read failed");
        benchmark::DoNotOptimize(raw);
    }
}
BENCHMARK(BM_LoadCoursesFixture)->Unit(benchmark::kMicrosecond);

// The whole list from fixtures: the file, the normalisation and the two store reads.
void BM_GetCoursesFixtures(benchmark::State& state) {
    Sandbox sandbox;
    for (auto _ : state) {
        auto list = tw::canvas::get_courses(tw::canvas::request_context(tw::DataSource::Fixtures));
        if (!list.connected) state.SkipWithError("course list failed");
        benchmark::DoNotOptimize(list);
    }
}
BENCHMARK(BM_GetCoursesFixtures)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
