// The price of the storage convention: every store operation borrows a pooled handle (after a
// check that the file is still the one it opened). Compare a bare connect with whole read and
// write operations.

#include <benchmark/benchmark.h>

#include "core/config.hpp"
#include "core/keychain.hpp"
#include "records/db.hpp"
#include "records/draft.hpp"
#include "records/marks.hpp"
#include "support/testkit.hpp"

namespace {

struct Sandbox : tw::test::Sandbox {
    Sandbox() {
        for (int i = 0; i < 200; ++i) (void)tw::marks::set_mark(1, i, i % 3 == 0);
        (void)tw::draft::set_draft(1, 5, std::string(20000, 'x'));
    }
};

Sandbox& sandbox() {
    static Sandbox s;
    return s;
}

void BM_Connect(benchmark::State& state) {
    sandbox();
    for (auto _ : state) tw::db::Connection conn;
}
BENCHMARK(BM_Connect);

void BM_GetMarks200(benchmark::State& state) {
    sandbox();
    for (auto _ : state) benchmark::DoNotOptimize(tw::marks::get_marks(1));
}
BENCHMARK(BM_GetMarks200);

void BM_GetDraft20k(benchmark::State& state) {
    sandbox();
    for (auto _ : state) benchmark::DoNotOptimize(tw::draft::get_draft(1, 5));
}
BENCHMARK(BM_GetDraft20k);

void BM_SetMark(benchmark::State& state) {
    sandbox();
    std::int64_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(tw::marks::set_mark(1, 1000 + (i++ % 50), true));
}
BENCHMARK(BM_SetMark);

}  // namespace

BENCHMARK_MAIN();
