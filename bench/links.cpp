// Link enrichment of 150 links (110 course pages and 40 YouTube videos, spread over three parent
// texts) against a fake Canvas and a fake YouTube that each wait 30 ms before every answer, next to
// the floor four workers set.
//
// Every request of a link waits for the one before it (a video's watch page, then its caption
// track, then its title), so a link costs its requests times 30 ms: 30 ms for a page, 90 ms for a
// video. The links go to four workers in their interleaved order, each to the worker that is free
// first. The critical path is the busiest worker's sum under that assignment (the greedy one the
// pool makes when every link costs what it should); the wall time of a run is set against it.
// The video cache is emptied before each run, so every video is fetched every time.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <map>

#include "core/config.hpp"
#include "core/keychain.hpp"
#include "fakes/fake_canvas.hpp"
#include "fakes/fake_youtube.hpp"
#include "projects/links.hpp"
#include "projects/videos.hpp"
#include "records/db.hpp"
#include "support/testkit.hpp"

namespace {

using namespace std::chrono;
using tw::canvas::Source;
using tw::test::FakeCanvas;
using tw::test::FakeYouTube;

constexpr milliseconds LATENCY{30};
constexpr int PAGES = 110;
constexpr int VIDEOS = 40;
const std::string HOST = "https://northbrook.instructure.com";

using Sandbox = tw::test::Sandbox;

std::string video_id(int i) {
    std::string digits = std::to_string(i);
    return "Lecture" + std::string(4 - digits.size(), '0') + digits;
}

// Three parents: pages and videos dealt round, so the interleave mixes both kinds.
std::vector<Source> parents() {
    std::array<std::string, 3> texts;
    int page = 0, video = 0;
    for (int i = 0; page < PAGES || video < VIDEOS; ++i) {
        std::string& text = texts[static_cast<std::size_t>(i) % texts.size()];
        const bool take_video = video < VIDEOS && (i % 4 == 1 || page >= PAGES);
        if (take_video)
            text += "Watch (https://www.youtube.com/watch?v=" + video_id(++video) + ") . ";
        else
            text += "Read (" + HOST + "/courses/777/pages/p-" + std::to_string(++page) + ") . ";
    }
    std::vector<Source> out;
    for (auto& text : texts) {
        Source s;
        s.kind = "module_item";
        s.content_text = text;
        out.push_back(std::move(s));
    }
    return out;
}

void BM_Enrich150Links(benchmark::State& state) {
    Sandbox sandbox;
    FakeCanvas canvas;
    canvas.route(
        "GET", "/api/v1/courses/777/pages/([^/]+)",
        [](const tw::test::FakeRequest&, const std::vector<std::string>& c) -> std::optional<tw::test::FakeReply> {
            return tw::test::FakeReply::json({{"url", c.at(0)},
                                              {"title", "Page " + c.at(0)},
                                              {"html_url", HOST + "/courses/777/pages/" + c.at(0)},
                                              {"body", "<p>Notes for " + c.at(0) + ".</p>"}});
        });
    FakeYouTube yt;
    for (int i = 1; i <= VIDEOS; ++i)
        yt.add(video_id(i), {.title = "Lecture " + std::to_string(i),
                             .tracks = {tw::test::FakeTrack::of({"First line.", "Second line."})}});
    canvas.set_latency(LATENCY);
    yt.set_latency(LATENCY);
    const tw::canvas::Context ctx{tw::DataSource::Live, {canvas.base_url(), canvas.token()}, 1, "active"};
    const tw::links::YouTube tube{tw::youtube::Settings{yt.base_url(), "", "en", seconds(20)}};

    (void)tw::videos::get(video_id(1));  // makes the table the runs empty
    double wall_ms = 0, critical_ms = 0, requests = 0;
    for (auto _ : state) {
        state.PauseTiming();
        tw::db::Connection().run("DELETE FROM video");
        canvas.clear_requests();
        yt.clear_requests();
        std::vector<Source> sources = parents();
        const std::size_t before = sources.size();
        state.ResumeTiming();

        const auto start = steady_clock::now();
        auto errors = tw::links::enrich(sources, 777, ctx, tube, std::nullopt, std::nullopt);
        wall_ms += duration<double, std::milli>(steady_clock::now() - start).count();

        state.PauseTiming();
        if (!errors.empty() || sources.size() != before + PAGES + VIDEOS) state.SkipWithError("a link did not resolve");
        // What each link asked, from the fakes' logs.
        std::map<std::string, int> asked;
        for (const auto& r : canvas.requests()) asked[r.path.substr(r.path.rfind('/') + 1)] += 1;
        for (const auto& h : yt.hits()) asked[h.video_id] += 1;
        std::array<double, tw::links::WORKERS> load{};
        int total = 0;
        for (std::size_t i = before; i < sources.size(); ++i) {
            const std::string& url = *sources[i].canvas_url;
            const auto id = tw::links::youtube_id(url);
            const int n = asked[id ? *id : url.substr(url.rfind('/') + 1)];
            total += n;
            *std::min_element(load.begin(), load.end()) += n * duration<double, std::milli>(LATENCY).count();
        }
        critical_ms += *std::max_element(load.begin(), load.end());
        requests += total;
        state.ResumeTiming();
    }
    const auto runs = static_cast<double>(state.iterations());
    state.counters["wall_ms"] = wall_ms / runs;
    state.counters["critical_path_ms"] = critical_ms / runs;
    state.counters["vs_critical_path"] = wall_ms / critical_ms;
    state.counters["requests"] = requests / runs;
}
BENCHMARK(BM_Enrich150Links)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
