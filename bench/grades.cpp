// The grade panel with drop rules, and what-if requests.
//
// BM_PanelWithProjection: the panel, its projection and its rows for one course of 12 weighted
// groups and 150 rows, 8 of the groups dropping scores (lowest, highest, never-drop work), a
// third of the rows still open, on a scale of 11 letters (goal: under 200 µs).
//
// BM_WhatIfInProcess: get_whatif on the demo biology class (its quizzes drop the lowest, its
// scale is its own), the request's work without HTTP: reading the course, its groups, its scale
// and its rows, then the grade with four hypothetical scores.
//
// BM_WhatIfRoute: POST /api/grades/whatif with those scores on the real server program, 1,000
// requests one after another on one connection; the median and p99 per request and the server's
// CPU per request (goal: under 1 ms on the server).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <httplib.h>
#include <unistd.h>

#include "canvas/assignments.hpp"
#include "canvas/grades.hpp"
#include "core/config.hpp"
#include "core/keychain.hpp"
#include "support/server_program.hpp"
#include "support/testkit.hpp"

namespace {

using namespace std::chrono;
using Json = nlohmann::json;

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

// CPU seconds (user and system) a process has used so far.
double cpu_seconds(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 1; i <= 13 && rest >> field; ++i)
        if (i >= 12) ticks += std::stod(field);
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// ---- the panel -------------------------------------------------------------------------------------

struct Course {
    Json course;
    Json groups = Json::array();
    std::vector<tw::canvas::Assignment> rows;
};

// 12 groups of 12 or 13 rows (150 in all); points vary within a group, so the drops are real
// choices; every third row is open.
Course big_course() {
    Course c;
    c.course = {{"id", 9001},
                {"apply_assignment_group_weights", true},
                {"enrollments", {{{"computed_current_score", 84.2}, {"computed_current_letter_grade", "B"}}}}};
    const double weights[12] = {10, 10, 5, 5, 15, 5, 10, 5, 10, 10, 5, 10};
    Json assignments = Json::array();
    int row = 0;
    for (int g = 0; g < 12; ++g) {
        const std::int64_t gid = 100 + g;
        Json rules = Json::object();
        if (g < 8) {
            rules["drop_lowest"] = 1 + g % 2;
            if (g % 3 == 0) rules["drop_highest"] = 1;
            if (g % 4 == 0) rules["never_drop"] = {100000 + row};
        }
        c.groups.push_back(
            {{"id", gid}, {"name", "Group " + std::to_string(g)}, {"group_weight", weights[g]}, {"rules", rules}});
        const int count = g < 6 ? 13 : 12;
        for (int i = 0; i < count; ++i, ++row) {
            const int points = 10 + (row * 7) % 31;
            Json submission = {{"score", nullptr}, {"missing", false}, {"excused", false}};
            if (row % 3 != 0) submission["score"] = points * (0.55 + 0.45 * ((row * 13) % 17) / 16.0);
            assignments.push_back({{"id", 100000 + row},
                                   {"course_id", 9001},
                                   {"name", "Work " + std::to_string(row)},
                                   {"assignment_group_id", gid},
                                   {"points_possible", points},
                                   {"due_at", "2099-01-01T05:00:00Z"},
                                   {"submission_types", {"online_upload"}},
                                   {"submission", submission}});
        }
    }
    const auto index = tw::grades::group_index(c.groups, true);
    tw::canvas::RowContext context;
    context.groups = &index;
    for (const auto& raw : assignments) c.rows.push_back(tw::canvas::normalize_assignment(raw, context));
    return c;
}

tw::grades::LetterScale eleven_letters() {
    tw::grades::LetterScale scale;
    scale.source = tw::grades::ScaleSource::Canvas;
    for (const auto& [name, value] : std::vector<std::pair<const char*, double>>{{"A", 94},
                                                                                 {"A-", 90},
                                                                                 {"B+", 87},
                                                                                 {"B", 84},
                                                                                 {"B-", 80},
                                                                                 {"C+", 77},
                                                                                 {"C", 74},
                                                                                 {"C-", 70},
                                                                                 {"D+", 67},
                                                                                 {"D", 64},
                                                                                 {"F", 0}})
        scale.entries.push_back({name, value});
    return scale;
}

void BM_PanelWithProjection(benchmark::State& state) {
    auto c = big_course();
    const auto scale = eleven_letters();
    std::size_t targets = 0;
    for (auto _ : state) {
        const tw::grades::Gradebook book(c.course, c.groups, c.rows);
        auto panel = tw::grades::grade_detail(book, c.course, c.groups, c.rows, scale);
        auto projection = book.projection(scale, tw::grades::canvas_current(c.course));
        auto rows = book.rows();
        if (!projection) state.SkipWithError("no projection");
        targets = projection->targets.size();
        benchmark::DoNotOptimize(panel);
        benchmark::DoNotOptimize(rows);
    }
    state.counters["rows"] = static_cast<double>(c.rows.size());
    state.counters["targets"] = static_cast<double>(targets);
}
BENCHMARK(BM_PanelWithProjection)->Unit(benchmark::kMicrosecond);

// ---- what-if ---------------------------------------------------------------------------------------

// Quiz 2 at 10, the final exam at 150, Labs 5 and 6 at 18.
const tw::grades::Scores SCORES = {{3301202, 10}, {3301302, 150}, {3301105, 18}, {3301106, 18}};
const char* BODY = R"({"course_id": 41021, "scores": {"3301202": 10, "3301302": 150, "3301105": 18, "3301106": 18}})";

void BM_WhatIfInProcess(benchmark::State& state) {
    tw::test::TempDir data;
    tw::test::ScopedEnv env;
    for (const char* name : {"CANVAS_BASE_URL", "CANVAS_TOKEN", "CANVAS_SOURCE", "DB_PATH", "UPLOADS_DIR"})
        env.unset(name);
    env.set("TW_DATA_DIR", (data.path() / "data").string());
    tw::keychain::set_backend(std::make_shared<tw::keychain::MemoryBackend>());
    if (!tw::config::load()) std::abort();
    const auto ctx = tw::canvas::request_context(tw::DataSource::Fixtures);
    for (auto _ : state) {
        auto detail = tw::canvas::get_whatif(ctx, 41021, SCORES);
        if (!detail.grade) state.SkipWithError("no what-if");
        benchmark::DoNotOptimize(detail);
    }
}
BENCHMARK(BM_WhatIfInProcess)->Unit(benchmark::kMicrosecond);

void BM_WhatIfRoute(benchmark::State& state) {
    auto program = tw::test::start_server_program(TW_SERVER_BIN);
    if (!program) {
        state.SkipWithError("the server never answered");
        return;
    }
    tw::test::Process& server = *program->process;
    httplib::Client client("127.0.0.1", program->port);
    client.set_keep_alive(true);
    // A request with a body goes out in two writes; without this the second waits on the
    // server's delayed acknowledgement (40 ms), which is the client's cost, not the server's.
    client.set_tcp_nodelay(true);
    // A warm-up request creates the database and its tables.
    auto first = client.Post("/api/grades/whatif", BODY, "application/json");
    if (!first || first->status != 200 || Json::parse(first->body)["grade"]["overall"] != "91%") {
        state.SkipWithError("the what-if failed");
        return;
    }
    std::vector<double> ms;
    ms.reserve(1000);
    const double cpu_before = cpu_seconds(server.pid());
    for (auto _ : state) {
        const auto start = steady_clock::now();
        auto res = client.Post("/api/grades/whatif", BODY, "application/json");
        const double elapsed = duration<double>(steady_clock::now() - start).count();
        if (!res || res->status != 200) state.SkipWithError("request failed");
        state.SetIterationTime(elapsed);
        ms.push_back(elapsed * 1000);
    }
    state.counters["median_ms"] = percentile(ms, 0.5);
    state.counters["p99_ms"] = percentile(ms, 0.99);
    state.counters["server_cpu_ms"] = (cpu_seconds(server.pid()) - cpu_before) * 1000 / static_cast<double>(ms.size());
    server.signal(SIGTERM);
    (void)server.wait();
}
BENCHMARK(BM_WhatIfRoute)->UseManualTime()->Iterations(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
