// What reading a PDF in its own jailed process costs beside reading it in this one: starting the
// reader (and loading poppler into it), its limits and system-call filter, and the pipes, per
// document. Each iteration reads the same document both ways, side by side; the counters are the
// milliseconds per document of each and the difference, which should stay under 15. On a machine
// busy with other work the wall-clock times wait for a core too, so the CPU time added (the
// reader's own, and this side's while it waits for the reader) is given beside them.

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "core/pdf_module/poppler_pages.hpp"
#include "core/pdf_text.hpp"
#include "support/pdf.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

Ms thread_cpu() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return Ms(t.tv_sec * 1e3 + t.tv_nsec / 1e6);
}

// The CPU time of every reader this process has started and reaped.
Ms readers_cpu() {
    rusage r{};
    getrusage(RUSAGE_CHILDREN, &r);
    auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
    return Ms(ms(r.ru_utime) + ms(r.ru_stime));
}

std::string handout(int pages) {
    std::vector<std::string> texts;
    for (int p = 1; p <= pages; ++p) {
        std::string page;
        for (int line = 1; line <= 40; ++line)
            page += "Page " + std::to_string(p) + ", line " + std::to_string(line) +
                    ": the derivative measures how a quantity changes with another.\n";
        texts.push_back(page);
    }
    return tw::test::make_pdf(texts);
}

void BM_JailedBesideInProcess(benchmark::State& state) {
    const std::string pdf = handout(static_cast<int>(state.range(0)));
    tw::pdf_module::warm_up(nullptr);
    Clock::duration in_process{}, jailed{};
    Ms in_process_cpu{}, jailed_cpu{};
    for (auto _ : state) {
        auto c0 = thread_cpu();
        auto t0 = Clock::now();
        auto pages = tw::pdf_module::pages(pdf);
        auto t1 = Clock::now();
        auto c1 = thread_cpu();
        auto r1 = readers_cpu();
        auto text = tw::pdf::text(pdf);
        auto t2 = Clock::now();
        auto c2 = thread_cpu();
        if (!pages || !text) state.SkipWithError(text ? "not read in-process" : text.error().c_str());
        benchmark::DoNotOptimize(pages);
        benchmark::DoNotOptimize(text);
        in_process += t1 - t0;
        jailed += t2 - t1;
        in_process_cpu += c1 - c0;
        jailed_cpu += (c2 - c1) + (readers_cpu() - r1);
    }
    auto per_doc = [&](Ms total) { return total.count() / static_cast<double>(state.iterations()); };
    state.counters["in_process_ms"] = per_doc(in_process);
    state.counters["jailed_ms"] = per_doc(jailed);
    state.counters["added_ms"] = per_doc(jailed - in_process);
    state.counters["added_cpu_ms"] = per_doc(jailed_cpu - in_process_cpu);
}
BENCHMARK(BM_JailedBesideInProcess)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
