// The project chat on the demo data: a project of 100 sources made from the bundled courses' own
// texts (the assignment's description, the syllabus, pages and announcements, dealt round), a class
// memory of twelve cards, three sibling threads with summaries, and a thread of ten messages.
//
//   TurnBeforeTheCall   the turn's own work before the AI is called, in process: reading the thread
//                       and its 100 sources, storing the student's message, the cards, the facts
//                       (cached, as on every turn but the first in five minutes), the siblings'
//                       summaries, fitting the budget, building the prompt and writing the request's
//                       JSON. Median and 99th percentile (goal: under 2 ms).
//   ChunkToPage10Turns  ten turns streaming at once, each chunk written by the fake 2 ms after the
//                       one before: the delay from the fake writing a chunk to the page's socket
//                       receiving its event (goal: median under 1 ms, 99th percentile under 5 ms).
//
// The fake OpenRouter and the server run in this process on loopback, so every thread competes
// for the same cores, as they would on a student's laptop.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "classes/classmem.hpp"
#include "core/config.hpp"
#include "core/html_text.hpp"
#include "core/keychain.hpp"
#include "core/log.hpp"
#include "core/pool.hpp"
#include "fakes/fake_openrouter.hpp"
#include "projects/chat.hpp"
#include "projects/projects.hpp"
#include "records/db.hpp"
#include "support/testkit.hpp"

namespace {

using namespace std::chrono;
using tw::test::ChatAnswer;
using tw::test::FakeChat;
using tw::test::FakeOpenRouter;
using Json = nlohmann::json;

constexpr std::int64_t COURSE = 41021;
constexpr std::int64_t ASSIGNMENT = 3301102;  // Lab 2: Osmosis in Potato Cores
constexpr int SOURCES = 100;
constexpr int STREAMS = 10;
constexpr std::size_t CHUNKS = 300;
constexpr microseconds CHUNK_GAP{2000};

std::int64_t now_ns() {
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

Json fixture(const std::string& name) {
    std::ifstream in(tw::test::source_dir() / "fixtures" / "canvas" / name);
    return Json::parse(in, nullptr, false);
}

tw::canvas::Source text_source(std::string kind, std::string title, std::string text) {
    tw::canvas::Source s;
    s.kind = std::move(kind);
    s.title = std::move(title);
    s.canvas_url = "https://northbrook.instructure.com/courses/41021/" + std::to_string(text.size());
    s.content_text = std::move(text);
    return s;
}

// The demo courses' texts as 100 numbered sources, in grounding order.
std::vector<tw::canvas::Source> demo_sources() {
    std::vector<tw::canvas::Source> out;
    for (const auto& a : fixture("course_41021_assignments.json"))
        if (a.value("id", 0LL) == ASSIGNMENT)
            out.push_back(
                text_source("description", a.value("name", ""), tw::html_text::html_text(a.value("description", ""))));
    auto syllabus = fixture("course_41021_syllabus.json");
    out.push_back(text_source("syllabus", "Syllabus", tw::html_text::html_text(syllabus.value("syllabus_body", ""))));
    std::vector<tw::canvas::Source> pool;
    for (int course = 41021; course <= 41025; ++course) {
        const std::string id = std::to_string(course);
        for (const auto& p : fixture("course_" + id + "_pages.json"))
            pool.push_back(
                text_source("module_item", p.value("title", ""), tw::html_text::html_text(p.value("body", ""))));
        for (const auto& a : fixture("course_" + id + "_announcements.json"))
            pool.push_back(text_source("announcement", "Announcement — " + a.value("title", ""),
                                       tw::html_text::html_text(a.value("message", ""))));
    }
    for (std::size_t i = 0; out.size() < SOURCES; ++i) out.push_back(pool[i % pool.size()]);
    return out;
}

// A stream whose every chunk carries the moment the fake wrote it, closed as OpenRouter closes it.
ChatAnswer timed_stream() {
    ChatAnswer a = FakeChat::stream({});
    std::vector<std::string> closing(a.parts.end() - 3, a.parts.end());  // finish, usage, [DONE]
    a.parts.erase(a.parts.end() - 3, a.parts.end());
    a.generated = CHUNKS;
    a.gap = CHUNK_GAP;
    a.generate = [closing](std::size_t i) {
        std::string chunk = FakeChat::data(FakeChat::content_chunk(std::to_string(now_ns()))) + "\n\n";
        if (i + 1 == CHUNKS)
            for (const auto& part : closing) chunk += part;
        return chunk;
    };
    return a;
}

// The roof's card reader.
std::vector<tw::chat::Card> read_cards(std::int64_t user_id, std::int64_t course_id) {
    std::vector<tw::chat::Card> cards;
    for (auto& c : tw::classmem::with_instructor_stats(tw::classmem::get_cards(user_id, course_id), user_id, course_id))
        cards.push_back({std::move(c.kind), std::move(c.title), std::move(c.content), std::move(c.occurred_display),
                         c.origin == tw::classmem::ORIGIN_STUDENT});
    return cards;
}

struct Rig {
    tw::test::TempDir dir;
    tw::test::ScopedEnv env;
    FakeOpenRouter router;
    std::unique_ptr<tw::test::LiveServer> server;
    std::int64_t thread = 0;
    std::vector<std::int64_t> stream_threads;

    std::atomic<bool> timed{false};  // streamed requests get chunks that carry their time

    Rig() {
        for (const char* name : {"CANVAS_BASE_URL", "CANVAS_TOKEN", "DB_PATH", "UPLOADS_DIR"}) env.unset(name);
        env.set("TW_DATA_DIR", (dir.path() / "data").string());
        env.set("CANVAS_SOURCE", "fixtures");
        env.set("TW_OPENROUTER_URL", router.base_url());
        env.set("OPENROUTER_API_KEY", router.key());
        env.set("TW_SERVER_URL", "");
        tw::keychain::set_backend(std::make_shared<tw::keychain::MemoryBackend>());
        if (!tw::config::load()) throw std::runtime_error("configuration did not load");
        tw::log::set_level(spdlog::level::warn);

        auto made =
            tw::projects::snapshot_project(1, ASSIGNMENT, COURSE, demo_sources(), tw::canvas::GroundingMode::Broad);
        thread = made.payload.threads.at(0).id;
        std::vector<tw::classmem::ScannedCard> cards;
        const char* kinds[] = {"rule", "descriptor", "instructor", "announcement", "expectation", "struggle"};
        for (int i = 0; i < 12; ++i)
            cards.push_back({kinds[i % 6], "Card " + std::to_string(i),
                             "Lab reports lose ten percent a day late; the rubric weighs method and data evenly, and "
                             "the instructor wants every claim tied to a figure.",
                             std::nullopt, std::nullopt, std::nullopt, std::nullopt});
        (void)tw::classmem::upsert_scanned(1, COURSE, cards);
        for (const char* title : {"Outline", "Data tables", "Sources"}) {
            auto sibling = tw::projects::create_thread(1, ASSIGNMENT, title);
            tw::projects::set_summary(sibling->id, "Drafting the method section; the control group is settled.");
        }
        for (int i = 0; i < 5; ++i) {
            (void)tw::projects::add_message(thread, "user", "How do I explain the mass change in the potato cores?");
            (void)tw::projects::add_message(
                thread, "assistant",
                "Water moves across the membrane toward the higher solute concentration [3], so cores in the "
                "stronger solutions lose mass; say so with your own figures.");
        }
        for (int i = 0; i < STREAMS; ++i)
            stream_threads.push_back(tw::projects::create_thread(1, ASSIGNMENT, "Stream " + std::to_string(i))->id);

        router.chat().respond([this](const FakeChat::Request& req) {
            if (!req.json.value("stream", false)) return FakeChat::reply("Working on the method.");
            if (timed.load()) return timed_stream();
            return FakeChat::stream({"Fine."});
        });
        server = std::make_unique<tw::test::LiveServer>();
    }

    // Waits until every summary pass queued so far has ended (the pool's two threads take jobs in
    // order: once two jobs queued now run together, all before them are done), so that a pass
    // writing in the background never stands in the next turn's way.
    static void drain_summaries() {
        auto meeting = std::make_shared<std::latch>(3);
        auto& summaries = tw::pool::named(tw::pool::Name::summary);
        for (int i = 0; i < 2; ++i)
            if (!summaries.submit([meeting] { meeting->arrive_and_wait(); })) throw std::runtime_error("pool refused");
        meeting->arrive_and_wait();
    }

    // Keeps the thread's history as it was: the rows a turn added go.
    static void forget_messages_after(std::int64_t id) {
        tw::db::Connection conn;
        conn.run("DELETE FROM message WHERE id > ?", {id});
    }
};

Rig& rig() {
    static Rig r;
    return r;
}

void report(benchmark::State& state, std::vector<double> us) {
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    state.counters["median_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
    state.counters["max_us"] = us.back();
}

tw::chat::Turn turn_for(std::int64_t thread) {
    return {tw::canvas::request_context(), thread, "What should my discussion say about the 0.4 M cores?", {}};
}

void TurnBeforeTheCall(benchmark::State& state) {
    auto& r = rig();
    const auto turn = turn_for(r.thread);
    const auto last = tw::projects::get_messages(r.thread).back().id;
    // The first turn fills the facts cache from the demo data.
    (void)tw::chat::prepare_turn(turn, read_cards);
    Rig::forget_messages_after(last);
    std::vector<double> us;
    std::size_t bytes = 0;
    for (auto _ : state) {
        const auto start = steady_clock::now();
        auto prepared = tw::chat::prepare_turn(turn, read_cards);
        const std::string body = prepared->messages.dump();
        const auto took = duration<double>(steady_clock::now() - start).count();
        state.SetIterationTime(took);
        us.push_back(took * 1e6);
        bytes = body.size();
        Rig::forget_messages_after(last);
    }
    report(state, std::move(us));
    state.counters["request_kb"] = static_cast<double>(bytes) / 1024.0;
}
BENCHMARK(TurnBeforeTheCall)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(500)->Repetitions(3);

void ChunkToPage10Turns(benchmark::State& state) {
    auto& r = rig();
    std::vector<double> us;
    for (auto _ : state) {
        r.timed = true;
        std::vector<std::vector<double>> delays(STREAMS);
        std::vector<char> done(STREAMS, 0);
        std::latch start(STREAMS);
        std::vector<std::thread> pages;
        for (int i = 0; i < STREAMS; ++i)
            pages.emplace_back([&, i] {
                auto client = r.server->client();
                client->set_read_timeout(60, 0);
                std::string pending;
                httplib::Request req;
                req.method = "POST";
                req.path = "/api/threads/" + std::to_string(r.stream_threads[i]) + "/messages";
                req.headers = {{"Content-Type", "application/json"}};
                req.body = Json{{"content", "Tell me a long story."}}.dump();
                req.content_receiver = [&](const char* data, std::size_t n, std::uint64_t, std::uint64_t) {
                    const auto at = now_ns();
                    pending.append(data, n);
                    for (std::size_t end; (end = pending.find("\n\n")) != std::string::npos;
                         pending.erase(0, end + 2)) {
                        auto event = Json::parse(std::string_view(pending).substr(6, end - 6), nullptr, false);
                        const std::string type = event.value("type", "");
                        if (type == "done") done[i] = 1;
                        if (type != "token") continue;
                        const std::string sent = event.value("text", "");
                        long long ns = 0;
                        std::from_chars(sent.data(), sent.data() + sent.size(), ns);
                        delays[i].push_back(static_cast<double>(at - ns) / 1e3);
                    }
                    return true;
                };
                start.arrive_and_wait();
                (void)client->send(req);
            });
        for (auto& p : pages) p.join();
        r.timed = false;
        Rig::drain_summaries();
        for (int i = 0; i < STREAMS; ++i) {
            if (!done[i] || delays[i].size() != CHUNKS) {
                state.SkipWithError("a stream lost events");
                return;
            }
            us.insert(us.end(), delays[i].begin(), delays[i].end());
        }
    }
    state.counters["events"] = static_cast<double>(us.size());
    report(state, std::move(us));
}
BENCHMARK(ChunkToPage10Turns)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();
