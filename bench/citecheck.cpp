// Checking a reply's citations on the demo data: a project of 100 sources made from the bundled
// courses' own texts (the syllabi, pages, announcements and assignment descriptions, dealt round),
// and a reply of about 2,000 characters with 20 markers, its sentences taken from the sources
// themselves: most cite the source they came from, every fourth cites the next source instead
// (so the search for a better source runs), one names a source the project does not have.
//
//   CheckReply20Markers   check() of the reply with the project's index built once beforehand, as
//                         every turn after the project's first finds it. Median and 99th
//                         percentile (goal: under 5 ms).
//   KeptIndexLookUp       what a turn pays to find that index: project_index() on a kept one.
//   BuildIndex100Sources  building the index, once per project (and after an upload), for scale.

#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/html_text.hpp"
#include "core/text.hpp"
#include "projects/citecheck.hpp"
#include "support/server_program.hpp"
#include "support/testkit.hpp"

namespace {

using namespace std::chrono;
using Json = nlohmann::json;
using tw::test::percentile;
namespace cc = tw::citecheck;

constexpr int SOURCES = 100;
constexpr int MARKERS = 20;

Json fixture(const std::string& name) {
    std::ifstream in(tw::test::source_dir() / "fixtures" / "canvas" / name);
    return Json::parse(in, nullptr, false);
}

// A member's text; absent, null or not text reads as empty.
std::string text_of(const Json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// The demo courses' texts as 100 numbered source rows.
std::vector<tw::projects::SourceRow> demo_sources() {
    std::vector<tw::projects::SourceRow> texts;
    auto add = [&](std::string kind, std::string title, const std::string& html) {
        std::string text = tw::html_text::html_text(html);
        if (text.empty()) return;
        tw::projects::SourceRow r;
        r.kind = std::move(kind);
        r.title = std::move(title);
        r.content_text = std::move(text);
        texts.push_back(std::move(r));
    };
    for (int course = 41021; course <= 41025; ++course) {
        const std::string id = std::to_string(course);
        add("syllabus", "Syllabus", text_of(fixture("course_" + id + "_syllabus.json"), "syllabus_body"));
        for (const auto& p : fixture("course_" + id + "_pages.json"))
            add("module_item", text_of(p, "title"), text_of(p, "body"));
        for (const auto& a : fixture("course_" + id + "_announcements.json"))
            add("announcement", text_of(a, "title"), text_of(a, "message"));
        for (const auto& a : fixture("course_" + id + "_assignments.json"))
            add("module_item", text_of(a, "name"), text_of(a, "description"));
    }
    std::vector<tw::projects::SourceRow> out;
    for (std::size_t i = 0; out.size() < SOURCES; ++i) {
        out.push_back(texts[i % texts.size()]);
        out.back().n = static_cast<std::int64_t>(out.size());
    }
    return out;
}

// About 100 characters of a source's opening words, cut at a word and ended as a sentence.
std::string sentence_from(const std::string& text) {
    std::string_view cut = tw::text::first_chars(text, 100);
    if (const auto space = cut.rfind(' '); space != std::string_view::npos && space > 40) cut = cut.substr(0, space);
    std::string s(cut);
    while (!s.empty() && (s.back() == '.' || s.back() == ',' || s.back() == ':' || s.back() == ' ')) s.pop_back();
    return s;
}

std::string demo_reply(const std::vector<tw::projects::SourceRow>& sources) {
    // Sources with a full sentence's worth of text, so the reply comes to about 2,000 characters.
    std::vector<const tw::projects::SourceRow*> long_ones;
    for (const auto& s : sources)
        if (tw::text::char_count(*s.content_text) >= 110) long_ones.push_back(&s);
    std::string reply;
    for (int i = 0; i < MARKERS; ++i) {
        const auto& s = *long_ones[static_cast<std::size_t>(i * 7) % long_ones.size()];
        std::int64_t cited = s.n;
        if (i % 4 == 3) cited = s.n % SOURCES + 1;  // the next source's number
        if (i == 10) cited = SOURCES + 5;           // no such source
        reply += sentence_from(*s.content_text) + " [" + std::to_string(cited) + "]. ";
    }
    return reply;
}

struct Rig {
    std::vector<tw::projects::SourceRow> sources = demo_sources();
    std::string reply = demo_reply(sources);
    std::shared_ptr<const cc::Index> index = cc::project_index(1, sources);
};

Rig& rig() {
    static Rig r;
    return r;
}

void report(benchmark::State& state, std::vector<double> us) {
    if (us.empty()) return;
    state.counters["median_us"] = percentile(us, 0.5);
    state.counters["p99_us"] = percentile(us, 0.99);
}

void CheckReply20Markers(benchmark::State& state) {
    auto& r = rig();
    std::vector<double> us;
    std::size_t citations = 0, flagged = 0;
    for (auto _ : state) {
        const auto start = steady_clock::now();
        auto got = cc::check(r.reply, *r.index);
        const double took = duration<double>(steady_clock::now() - start).count();
        state.SetIterationTime(took);
        us.push_back(took * 1e6);
        citations = got.size();
        flagged = 0;
        for (const auto& c : got) flagged += c.verdict == cc::Verdict::Supported ? 0 : 1;
        benchmark::DoNotOptimize(got);
    }
    report(state, std::move(us));
    state.counters["reply_chars"] = static_cast<double>(tw::text::char_count(r.reply));
    state.counters["citations"] = static_cast<double>(citations);
    state.counters["not_supported"] = static_cast<double>(flagged);
}
BENCHMARK(CheckReply20Markers)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(500)->Repetitions(3);

void KeptIndexLookUp(benchmark::State& state) {
    auto& r = rig();
    for (auto _ : state) benchmark::DoNotOptimize(cc::project_index(1, r.sources));
}
BENCHMARK(KeptIndexLookUp)->Unit(benchmark::kMicrosecond);

void BuildIndex100Sources(benchmark::State& state) {
    auto& r = rig();
    std::vector<cc::Document> docs;
    for (const auto& s : r.sources) docs.push_back({s.n, *s.title, *s.content_text});
    for (auto _ : state) {
        cc::Index index(docs);
        benchmark::DoNotOptimize(index);
    }
}
BENCHMARK(BuildIndex100Sources)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
