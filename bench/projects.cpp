// Start project against a fake Canvas that sleeps 30 ms before every answer, next to the floor its
// reads set, and the store's write of a snapshot.
//
//   StartProject   POST /api/projects on the real server for a course that grounds into 40 sources
//                  (the description, the syllabus, 5 announcements, 20 pages, 13 files) whose pages
//                  link 60 other course pages. The floor is the chain of reads that depend on each
//                  other, with the fan-outs as wide as their pools let them be:
//                    1 hop   the assignments, the syllabus, the tabs, the files listing, the modules
//                            and the announcements, side by side
//                    4 hops  the 13 file texts (file object, then download) on 8 workers, beside the
//                            20 page bodies (3 hops on 8 workers)
//                   15 hops  the 60 linked pages on link enrichment's 4 workers
//                  20 hops, 600 ms. Goal: measured within 1.2x of it. Back to back, the same 112 reads
//                  would take 3,360 ms.
//   SnapshotWrite  the store's one transaction for a project of 100 sources of 2 KB of text each,
//                  its first thread and the read back. Goal: under 5 ms. The median is the write's
//                  own figure; the mean also carries the WAL checkpoints (every twenty or so
//                  snapshots of this size) and whatever else the disk is doing.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "canvas/source.hpp"
#include "core/config.hpp"
#include "core/fetch.hpp"
#include "core/log.hpp"
#include "fakes/fake_canvas.hpp"
#include "projects/projects.hpp"
#include "records/db.hpp"
#include "support/http_client.hpp"
#include "support/testkit.hpp"

namespace {

using namespace std::chrono;
using tw::test::FakeCanvas;
using Json = nlohmann::json;

constexpr milliseconds LATENCY{30};
constexpr int COURSE = 90;
constexpr int ASSIGNMENT = 900;
constexpr int PAGES = 20;
constexpr int LINKS_PER_PAGE = 3;
constexpr int FILES = 13;
constexpr int ANNOUNCEMENTS = 5;

std::string course_link(const std::string& rest) {
    return "https://school.test/courses/" + std::to_string(COURSE) + "/" + rest;
}

std::string words(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "Osmosis moves water across a membrane. ";
    return out;
}

void write_course(const std::filesystem::path& dir) {
    auto put = [&](const std::string& name, const Json& body) { std::ofstream(dir / name) << body.dump(); };
    const std::string c = "course_" + std::to_string(COURSE) + "_";
    put("courses.json", Json::array({{{"id", COURSE}, {"name", "Biology"}, {"course_code", "BIO 110"}}}));
    put(c + "assignments.json", Json::array({{{"id", ASSIGNMENT},
                                              {"name", "Lab report"},
                                              {"description", "<p>" + words(20) + "</p>"},
                                              {"html_url", course_link("assignments/900")}}}));
    put(c + "syllabus.json", {{"syllabus_body", "<p>" + words(40) + "</p>"}});
    Json news = Json::array();
    for (int i = 1; i <= ANNOUNCEMENTS; ++i)
        news.push_back({{"id", 700 + i},
                        {"title", "Note " + std::to_string(i)},
                        {"message", "<p>" + words(5) + "</p>"},
                        {"posted_at", "2026-09-1" + std::to_string(i) + "T15:00:00Z"},
                        {"html_url", course_link("discussion_topics/" + std::to_string(700 + i))}});
    put(c + "announcements.json", news);

    Json items = Json::array();
    Json pages = Json::array();
    int extra = 0;
    for (int p = 1; p <= PAGES; ++p) {
        const std::string slug = "week-" + std::to_string(p);
        items.push_back({{"id", 1000 + p},
                         {"type", "Page"},
                         {"title", "Week " + std::to_string(p)},
                         {"page_url", slug},
                         {"html_url", course_link("modules/items/" + std::to_string(1000 + p))}});
        std::string body = "<p>" + words(30) + "</p><ul>";
        for (int l = 0; l < LINKS_PER_PAGE; ++l) {
            const std::string target = "reading-" + std::to_string(++extra);
            body += "<li><a href=\"" + course_link("pages/" + target) + "\">" + target + "</a></li>";
            pages.push_back({{"url", target}, {"title", target}, {"body", "<p>" + words(10) + "</p>"}});
        }
        pages.push_back({{"url", slug}, {"title", "Week " + std::to_string(p)}, {"body", body + "</ul>"}});
    }
    put(c + "modules.json", Json::array({{{"id", 1}, {"name", "Unit 1"}, {"items", items}}}));
    put(c + "pages.json", pages);
    Json files = Json::array();
    for (int f = 1; f <= FILES; ++f)
        files.push_back({{"id", 9000 + f},
                         {"display_name", "notes-" + std::to_string(f) + ".txt"},
                         {"content-type", "text/plain"},
                         {"size", 200},
                         {"url", "https://school.test/files/" + std::to_string(9000 + f) + "/download?verifier=v"}});
    put(c + "files.json", files);
}

// The configuration over a fresh data folder; live against `canvas_url` when one is given.
std::unique_ptr<tw::test::Sandbox> sandbox(const std::string& canvas_url = "", const std::string& token = "") {
    auto box = std::make_unique<tw::test::Sandbox>();
    if (!canvas_url.empty()) {
        box->env().set("CANVAS_BASE_URL", canvas_url);
        box->env().set("CANVAS_TOKEN", token);
        box->env().set("CANVAS_SOURCE", "live");
        box->reload();
    }
    tw::log::set_level(spdlog::level::err);
    return box;
}

void forget_projects() {
    tw::db::Connection conn;
    conn.exec("DELETE FROM project; DELETE FROM source; DELETE FROM thread;");
}

void BM_StartProject(benchmark::State& state) {
    const milliseconds latency{state.range(0)};
    tw::test::TempDir fixtures;
    write_course(fixtures.path());
    FakeCanvas canvas(FakeCanvas::Options{.fixtures_dir = fixtures.path()});
    auto box = sandbox(canvas.base_url(), canvas.token());
    // The file downloads come from the fake on loopback, standing in for the school's host.
    tw::fetch::set_default_guard({{}, [](const tw::fetch::Address& a) { return a.to_string() == "127.0.0.1"; }});
    tw::test::LiveServer server;
    auto client = server.client();
    client->set_read_timeout(30);
    const std::string body = R"({"assignment_id": 900, "course_id": 90})";

    // The first start creates the database and stores the syllabus mirror; time the ones after it.
    (void)client->Post("/api/projects", body, "application/json");
    forget_projects();
    canvas.set_latency(latency);
    canvas.clear_requests();

    nanoseconds total{0};
    std::size_t sources = 0;
    for (auto _ : state) {
        auto start = steady_clock::now();
        auto res = client->Post("/api/projects", body, "application/json");
        total += steady_clock::now() - start;
        state.PauseTiming();
        auto answer = res ? Json::parse(res->body, nullptr, false) : Json();
        if (!answer.is_object() || answer.value("created", false) != true) {
            state.SkipWithError("the start failed");
            break;
        }
        sources = answer["sources"].size();
        forget_projects();
        state.ResumeTiming();
    }
    tw::fetch::set_default_guard({});
    const double iterations = static_cast<double>(state.iterations());
    const double hop = duration<double, std::milli>(latency).count();
    const double floor_ms = hop * (1 + 4 + 15);
    const double measured_ms = duration<double, std::milli>(total).count() / iterations;
    state.counters["sources"] = static_cast<double>(sources);
    state.counters["reads"] = static_cast<double>(canvas.requests().size()) / iterations;
    state.counters["sequential_ms"] = hop * static_cast<double>(canvas.requests().size()) / iterations;
    state.counters["floor_ms"] = floor_ms;
    state.counters["measured_ms"] = measured_ms;
    if (floor_ms > 0) state.counters["vs_floor"] = measured_ms / floor_ms;
}
BENCHMARK(BM_StartProject)->Arg(LATENCY.count())->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_SnapshotWrite(benchmark::State& state) {
    auto box = sandbox();
    std::vector<tw::canvas::Source> list;
    for (int i = 1; i <= 100; ++i) {
        tw::canvas::Source s;
        s.kind = i == 1 ? "description" : "module_item";
        s.title = "Source " + std::to_string(i);
        s.canvas_url = course_link("pages/source-" + std::to_string(i));
        s.content_text = words(52);  // about 2 KB
        list.push_back(std::move(s));
    }
    std::int64_t assignment = 1;
    (void)tw::projects::snapshot_project(1, assignment++, COURSE, list, tw::canvas::GroundingMode::Broad);
    std::vector<double> times;
    for (auto _ : state) {
        auto start = steady_clock::now();
        auto snap = tw::projects::snapshot_project(1, assignment++, COURSE, list, tw::canvas::GroundingMode::Broad);
        times.push_back(duration<double, std::milli>(steady_clock::now() - start).count());
        if (snap.payload.sources.size() != list.size()) state.SkipWithError("the snapshot lost sources");
        benchmark::DoNotOptimize(snap);
    }
    std::sort(times.begin(), times.end());
    state.counters["sources"] = static_cast<double>(list.size());
    state.counters["median_ms"] = times[times.size() / 2];
    state.counters["p90_ms"] = times[times.size() * 9 / 10];
}
BENCHMARK(BM_SnapshotWrite)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
