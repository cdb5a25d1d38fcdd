// A streamed AI answer drawn as events: our cost per event, and how long an event takes from the
// provider writing its chunk to the consumer holding it. The fake OpenRouter runs in-process on
// loopback; its own cost (one write per chunk) is on its thread, not in the CPU figures.
//
//   StreamDraw10k       a 10,000-chunk stream drawn through ask_ai, each chunk written on its own:
//                       cpu_ns_per_event is the consumer thread's CPU time per event
//   StreamDrawBuffered10k  the same stream written in one go, so reads bring many chunks: our own
//                       cost per event with the receiving spread thin (goal: under 2 µs)
//   StreamBytesOnly10k  the first stream read as one body by the plain client, side by side: what
//                       receiving chunk by chunk costs without any of our work
//   ChunkToEvent        10,000 chunks written 100 µs apart: delay from the fake's write to the
//                       consumer's event, median and 99th percentile (goal: median under 1 ms)
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <string>
#include <vector>

#include "ai/ai.hpp"
#include "core/config.hpp"
#include "core/keychain.hpp"
#include "core/log.hpp"
#include "core/net.hpp"
#include "fakes/fake_openrouter.hpp"
#include "support/testkit.hpp"

namespace {

using tw::test::ChatAnswer;
using tw::test::FakeChat;
using tw::test::FakeOpenRouter;
using Clock = std::chrono::steady_clock;

constexpr std::size_t CHUNKS = 10000;

double thread_cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// The fake, and a configuration that points the AI seam at it.
struct Rig {
    Rig() {
        env.set("TW_DATA_DIR", (tmp.path() / "data").string());
        env.set("TW_OPENROUTER_URL", router.base_url());
        env.set("OPENROUTER_API_KEY", router.key());
        env.set("TW_SERVER_URL", "");
        tw::keychain::set_backend(std::make_shared<tw::keychain::MemoryBackend>());
        if (!tw::config::load()) throw std::runtime_error("configuration did not load");
        tw::log::set_level(spdlog::level::warn);
    }
    tw::test::TempDir tmp;
    tw::test::ScopedEnv env;
    FakeOpenRouter router;
};

Rig& rig() {
    static Rig r;
    return r;
}

const nlohmann::json MESSAGES = nlohmann::json::array({{{"role", "user"}, {"content", "Tell me a long story."}}});

// Words of a typical size, so each chunk is the size OpenRouter sends.
ChatAnswer long_story() {
    static const std::vector<std::string> words = [] {
        std::vector<std::string> w;
        const char* pool[] = {" the", " photosynthesis", " of", " leaves", ",", " and", " chlorophyll", " absorbs"};
        for (std::size_t i = 0; i < CHUNKS; ++i) w.emplace_back(pool[i % 8]);
        return w;
    }();
    static const ChatAnswer answer = FakeChat::stream(words);
    return answer;
}

void StreamDraw10k(benchmark::State& state) {
    auto& r = rig();
    double cpu = 0;
    std::size_t events = 0;
    for (auto _ : state) {
        r.router.chat().push(long_story());
        double before = thread_cpu_ns();
        auto answer = tw::ai::ask_ai(MESSAGES, std::nullopt, tw::ai::STREAMED);
        if (!answer.ok) {
            state.SkipWithError(answer.reason.c_str());
            return;
        }
        std::size_t n = 0;
        while (auto e = answer.reply->next()) {
            benchmark::DoNotOptimize(e->text.data());
            ++n;
        }
        cpu += thread_cpu_ns() - before;
        events += n;
        if (n != CHUNKS + 1) state.SkipWithError("the stream lost events");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(events));
    state.counters["cpu_ns_per_event"] = cpu / static_cast<double>(events);
}
BENCHMARK(StreamDraw10k)->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(3)->ReportAggregatesOnly(true);

// The same stream written in one go: each socket read brings dozens of chunks, so this is what
// our own line splitting, chunk reading and event making cost per event.
void StreamDrawBuffered10k(benchmark::State& state) {
    auto& r = rig();
    ChatAnswer whole = long_story();
    std::string all;
    for (const auto& p : whole.parts) all += p;
    whole.parts = {all};
    double cpu = 0;
    std::size_t events = 0;
    for (auto _ : state) {
        r.router.chat().push(whole);
        auto answer = tw::ai::ask_ai(MESSAGES, std::nullopt, tw::ai::STREAMED);
        if (!answer.ok) {
            state.SkipWithError(answer.reason.c_str());
            return;
        }
        double before = thread_cpu_ns();
        std::size_t n = 0;
        while (auto e = answer.reply->next()) {
            benchmark::DoNotOptimize(e->text.data());
            ++n;
        }
        cpu += thread_cpu_ns() - before;
        events += n;
        if (n != CHUNKS + 1) state.SkipWithError("the stream lost events");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(events));
    state.counters["cpu_ns_per_event"] = cpu / static_cast<double>(events);
}
BENCHMARK(StreamDrawBuffered10k)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

void StreamBytesOnly10k(benchmark::State& state) {
    auto& r = rig();
    double cpu = 0;
    std::size_t chunks = 0;
    for (auto _ : state) {
        r.router.chat().push(long_story());
        double before = thread_cpu_ns();
        tw::net::Request req;
        req.method = "POST";
        req.url = r.router.base_url() + FakeOpenRouter::PATH;
        req.headers = {"Authorization: Bearer " + r.router.key(), "Content-Type: application/json"};
        req.body = R"({"model":"m","messages":[],"stream":true})";
        auto reply = tw::net::fetch(req);
        cpu += thread_cpu_ns() - before;
        chunks += CHUNKS;
        if (reply.status != 200) state.SkipWithError("the stream failed");
        benchmark::DoNotOptimize(reply.body.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(chunks));
    state.counters["cpu_ns_per_chunk"] = cpu / static_cast<double>(chunks);
}
BENCHMARK(StreamBytesOnly10k)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

void ChunkToEvent(benchmark::State& state) {
    auto& r = rig();
    std::vector<double> delays;
    delays.reserve(CHUNKS);
    for (auto _ : state) {
        ChatAnswer a = FakeChat::stream({});
        // Each chunk carries the moment it is written.
        a.generated = CHUNKS;
        a.gap = std::chrono::microseconds(100);
        a.generate = [](std::size_t) {
            auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
            return FakeChat::data(FakeChat::content_chunk(std::to_string(now))) + "\n\n";
        };
        // The stream's closing chunks come after the generated ones.
        std::vector<std::string> closing(a.parts.end() - 3, a.parts.end());
        a.parts.erase(a.parts.end() - 3, a.parts.end());
        auto generate = a.generate;
        a.generate = [generate, closing](std::size_t i) {
            return i + 1 < CHUNKS ? generate(i) : generate(i) + closing[0] + closing[1] + closing[2];
        };
        r.router.chat().push(a);
        auto answer = tw::ai::ask_ai(MESSAGES, std::nullopt, tw::ai::STREAMED);
        if (!answer.ok) {
            state.SkipWithError(answer.reason.c_str());
            return;
        }
        while (auto e = answer.reply->next()) {
            if (e->type != tw::ai::StreamEvent::Type::Token) continue;
            auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
            long long sent = 0;
            std::from_chars(e->text.data(), e->text.data() + e->text.size(), sent);
            delays.push_back(static_cast<double>(now - sent) / 1000.0);
        }
    }
    if (delays.empty()) return;
    std::sort(delays.begin(), delays.end());
    state.counters["median_us"] = delays[delays.size() / 2];
    state.counters["p99_us"] = delays[delays.size() * 99 / 100];
    state.counters["max_us"] = delays.back();
    state.SetItemsProcessed(static_cast<std::int64_t>(delays.size()));
}
BENCHMARK(ChunkToEvent)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();
