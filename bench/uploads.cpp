// Memory after large uploads: the real server program takes 20 uploads of 15 MiB one after
// another (text files, each stored with its text) and the resident set is read before and after.
// Goal: the resident set ends within 30 MB of where it began.
//
// BM_LargeUploadsResident: rss_before_mb, rss_after_mb, growth_mb (after minus before), and
// peak_mb (the largest reading between uploads).

#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <string>

#include <httplib.h>

#include "records/materials.hpp"
#include "support/server_program.hpp"
#include "support/testkit.hpp"

namespace {

using namespace std::chrono;

constexpr int UPLOADS = 20;

// The resident set of a process, in megabytes.
double resident_mb(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

void BM_LargeUploadsResident(benchmark::State& state) {
    auto program = tw::test::start_server_program(TW_SERVER_BIN);
    if (!program) {
        state.SkipWithError("the server never answered");
        return;
    }
    tw::test::Process& server = *program->process;
    httplib::Client client("127.0.0.1", program->port);
    client.set_read_timeout(60, 0);
    client.set_write_timeout(60, 0);
    // The pages every student opens first, so that what stays is what uploads leave.
    for (const char* path : {"/api/assignments", "/api/courses", "/api/classes/7/materials"}) (void)client.Get(path);

    const std::string body(tw::materials::MAX_BYTES, 'w');
    for (auto _ : state) {
        const double before = resident_mb(server.pid());
        double peak = before;
        for (int i = 0; i < UPLOADS; ++i) {
            httplib::MultipartFormDataItems items = {
                {"file", body, "notes-" + std::to_string(i) + ".txt", "text/plain"}};
            auto res = client.Post("/api/classes/7/materials", items);
            if (!res || res->status != 200 || res->body.find("\"saved\":true") == std::string::npos) {
                state.SkipWithError("an upload failed");
                return;
            }
            peak = std::max(peak, resident_mb(server.pid()));
        }
        const double after = resident_mb(server.pid());
        state.counters["rss_before_mb"] = before;
        state.counters["rss_after_mb"] = after;
        state.counters["growth_mb"] = after - before;  // goal: at most 30
        state.counters["peak_mb"] = peak;
    }
    server.signal(SIGTERM);
    (void)server.wait();
}
BENCHMARK(BM_LargeUploadsResident)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
