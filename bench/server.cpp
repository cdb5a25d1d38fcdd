// The headless server: time from exec to the first 200 of /api/config, and resident memory
// when idle and after a burst of requests.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <string>

#include <httplib.h>

#include "shell/launcher.hpp"
#include "support/testkit.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::map<std::string, std::string> server_env(const std::filesystem::path& data) {
    return {
        {"TW_DATA_DIR", data.string()}, {"CANVAS_TOKEN", ""}, {"DBUS_SESSION_BUS_ADDRESS", ""}, {"APP_PASSWORD", ""}};
}

// Walks the status file word by word until the VmRSS key, whose figure is in kB: 20480 gives 20.0.
// Returns 0 when the file can't be opened or has no such line, as once the process is gone.
double rss_mb(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            double kb = 0;
            status >> kb;
            return kb / 1024.0;
        }
        // Drops the rest of the line, so the next word read is a key and not a value.
        status.ignore(4096, '\n');
    }
    return 0;
}

// Every iteration starts a new server on the same data folder, so only the first can find it
// empty.
void StartupToFirstConfig(benchmark::State& state) {
    tw::test::TempDir tmp;
    for (auto _ : state) {
        auto port = tw::launcher::free_loopback_port();
        // Taken before the process is made, so that starting the program counts.
        auto start = Clock::now();
        tw::test::Process server({TW_SERVER_BIN, "--port", std::to_string(*port)}, server_env(tmp.path()));
        httplib::Client client("127.0.0.1", *port);
        client.set_connection_timeout(0, 200000);
        bool ok = false;
        while (!ok && Clock::now() - start < std::chrono::seconds(10)) {
            auto res = client.Get("/api/config");
            ok = res && res->status == 200;
            // A short pause keeps the polling from adding much more than half a millisecond to the
            // figure.
            if (!ok) std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        // Read before the shutdown, which therefore stays out of the reported time.
        auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        if (!ok) state.SkipWithError("server never answered");
        state.SetIterationTime(elapsed);
        // The server is waited for before the next one opens the same folder.
        server.signal(SIGTERM);
        (void)server.wait();
    }
}
BENCHMARK(StartupToFirstConfig)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

void MemoryIdleAndAfterRequests(benchmark::State& state) {
    tw::test::TempDir tmp;
    auto port = tw::launcher::free_loopback_port();
    tw::test::Process server({TW_SERVER_BIN, "--port", std::to_string(*port)}, server_env(tmp.path()));
    httplib::Client client("127.0.0.1", *port);
    // The burst reuses one connection where it can, so growth reflects requests rather than
    // connections.
    client.set_keep_alive(true);
    if (!tw::test::eventually([&] {
            auto r = client.Get("/api/config");
            return r && r->status == 200;
        })) {
        state.SkipWithError("server never answered");
        return;
    }
    // Lets start-up work settle before the idle reading.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    double idle = rss_mb(server.pid());
    const int requests = static_cast<int>(state.range(0));
    for (auto _ : state) {
        for (int i = 0; i < requests; ++i) {
            auto res = client.Get("/api/config");
            if (!res || res->status != 200) {
                state.SkipWithError("request failed");
                // Leaves only the inner loop; the last reading and the shutdown still run.
                break;
            }
        }
    }
    // Must come before the signal, while the process still has a status file.
    double after = rss_mb(server.pid());
    state.counters["idle_rss_MB"] = idle;
    state.counters["after_rss_MB"] = after;
    state.counters["growth_MB"] = after - idle;
    server.signal(SIGTERM);
    (void)server.wait();
}
// One iteration, so growth covers a single burst of 10000 requests.
BENCHMARK(MemoryIdleAndAfterRequests)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
