// Text extraction from an uploaded PDF: a 50-page lecture handout of ordinary text, through the
// one extractor every upload and fetched link uses. The figure is pages per second.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "records/materials.hpp"
#include "support/pdf.hpp"

namespace {

constexpr int PAGES = 50;

const std::string& handout() {
    static const std::string pdf = [] {
        std::vector<std::string> pages;
        for (int p = 1; p <= PAGES; ++p) {
            std::string page;
            for (int line = 1; line <= 40; ++line)
                page += "Page " + std::to_string(p) + ", line " + std::to_string(line) +
                        ": the derivative measures how a quantity changes with another.\n";
            pages.push_back(page);
        }
        return tw::test::make_pdf(pages);
    }();
    return pdf;
}

void BM_ExtractText50PagePdf(benchmark::State& state) {
    const std::string& pdf = handout();
    for (auto _ : state) {
        auto text = tw::materials::extract_text(".pdf", pdf);
        if (!text) state.SkipWithError(text.error().c_str());
        benchmark::DoNotOptimize(text);
    }
    state.counters["pages_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * PAGES, benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * pdf.size()));
}
BENCHMARK(BM_ExtractText50PagePdf)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
