#include "core/pool.hpp"

#include <pthread.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "core/log.hpp"

namespace tw::pool {

namespace {

auto logger() {
    return log::get("pool");
}

// Shows in top, gdb and core dumps; the system takes at most 15 bytes.
void name_this_thread(const std::string& pool, int index) {
    std::string name = pool + "-" + std::to_string(index);
    if (name.size() > 15) name.resize(15);
    pthread_setname_np(pthread_self(), name.c_str());
}

}  // namespace

struct Workers::State {
    std::string name;
    std::size_t max_queued = 0;

    std::mutex mutex;  // the queue, the flights and the counts
    std::condition_variable wake;
    std::condition_variable ended;
    std::deque<Job> queue;
    bool stopping = false;
    int alive = 0;

    // Kicks queued or running, by key. The id tells a flight from a later one of the same key.
    struct Flight {
        std::uint64_t id;
        std::shared_future<Outcome<void>> done;
    };
    std::unordered_map<std::string, Flight> flights;
    std::uint64_t next_flight = 0;

    // The thread handles, apart from the queue: a second shutdown waits for the first.
    std::mutex threads_mutex;
    std::vector<std::thread> threads;

    // One kicked job on its way through the queue. Whatever becomes of it, run or dropped unrun
    // when the pool stops, ends its flight: the key is freed before the end is published, so
    // whoever sees the end and kicks again starts a new flight rather than joining the old one.
    struct Pending {
        State* state;  // outlives it: a queued job is dropped before the state goes
        std::string key;
        std::uint64_t id = 0;
        std::promise<Outcome<void>> promise;
        Job job;
        bool armed = false;  // in the queue, so its end is owed to the kickers

        void run() {
            Outcome<void> out;
            try {
                job();
            } catch (const std::exception& e) {
                out = std::unexpected(std::string(e.what()));
            } catch (...) {
                out = std::unexpected(std::string("unknown failure"));
            }
            if (!out) logger()->error("{}: a job failed: {}", state->name, out.error());
            end(std::move(out));
        }

        void end(Outcome<void> out) {
            armed = false;
            job = nullptr;  // its captures go before anyone is told it ended
            {
                std::lock_guard lock(state->mutex);
                if (auto it = state->flights.find(key); it != state->flights.end() && it->second.id == id)
                    state->flights.erase(it);
            }
            promise.set_value(std::move(out));
        }

        ~Pending() {
            if (armed) end(std::unexpected("the " + state->name + " pool stopped before the job ran"));
        }
    };

    void serve(int index) {
        name_this_thread(name, index);
        for (;;) {
            Job job;
            {
                std::unique_lock lock(mutex);
                wake.wait(lock, [&] { return stopping || !queue.empty(); });
                if (stopping) break;
                job = std::move(queue.front());
                queue.pop_front();
            }
            try {
                job();
            } catch (const std::exception& e) {
                logger()->error("{}: a job failed: {}", name, e.what());
            } catch (...) {
                logger()->error("{}: a job failed", name);
            }
        }
        std::lock_guard lock(mutex);
        if (--alive == 0) ended.notify_all();
    }

    // Why a job is refused now, or nothing when it may be queued. Under the lock.
    std::optional<std::string> refusal() const {
        if (stopping) return "the " + name + " pool has stopped";
        if (queue.size() >= max_queued)
            return "the " + name + " pool is full (" + std::to_string(max_queued) + " jobs waiting)";
        return std::nullopt;
    }
};

Workers::Workers(std::string name, int threads, std::size_t max_queued) : state_(std::make_shared<State>()) {
    state_->name = std::move(name);
    state_->max_queued = max_queued;
    std::lock_guard hold(state_->threads_mutex);
    const int want = std::max(threads, 1);
    for (int i = 0; i < want; ++i) {
        try {
            state_->threads.emplace_back([state = state_, i] { state->serve(i); });
        } catch (const std::system_error& e) {
            logger()->error("{}: started {} of {} threads: {}", state_->name, i, want, e.what());
            break;
        }
    }
    // No thread leaves before the pool stops, so counting them afterwards is safe.
    std::lock_guard lock(state_->mutex);
    state_->alive = static_cast<int>(state_->threads.size());
    if (state_->alive == 0) state_->stopping = true;
}

Workers::~Workers() {
    (void)shutdown(Clock::now());
}

bool Workers::submit(Job job) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->refusal()) return false;
        state_->queue.push_back(std::move(job));
    }
    state_->wake.notify_one();
    return true;
}

std::expected<Kick, std::string> Workers::kick(std::string key, Job job) {
    auto& s = *state_;
    std::lock_guard lock(s.mutex);
    if (auto it = s.flights.find(key); it != s.flights.end()) return Kick{Kicked::joined, it->second.done};
    if (auto why = s.refusal()) return std::unexpected(std::move(*why));

    auto pending = std::make_unique<State::Pending>();
    pending->state = &s;
    pending->key = key;
    pending->id = ++s.next_flight;
    pending->job = std::move(job);
    auto done = pending->promise.get_future().share();
    auto* queued = pending.get();
    auto flight = s.flights.emplace(std::move(key), State::Flight{queued->id, done}).first;
    try {
        s.queue.push_back([pending = std::move(pending)] { pending->run(); });
    } catch (...) {
        s.flights.erase(flight);  // the job went unarmed, so dropping it took no lock
        throw;
    }
    queued->armed = true;
    s.wake.notify_one();
    return Kick{Kicked::started, std::move(done)};
}

bool Workers::shutdown(Clock::time_point deadline) {
    auto& s = *state_;
    std::lock_guard hold(s.threads_mutex);
    std::deque<Job> dropped;
    bool all_ended;
    {
        std::unique_lock lock(s.mutex);
        s.stopping = true;
        dropped.swap(s.queue);
        s.wake.notify_all();
        all_ended = s.ended.wait_until(lock, deadline, [&] { return s.alive == 0; });
    }
    dropped.clear();  // outside the lock: a job's captures, and a kick's end, take it again
    for (auto& t : s.threads) {
        if (!t.joinable()) continue;
        if (all_ended)
            t.join();
        else
            t.detach();
    }
    s.threads.clear();
    return all_ended;
}

const std::string& Workers::name() const {
    return state_->name;
}

std::size_t Workers::queued() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
}

// ---- the named background pools ----

namespace {

// Nearly every background job is bound by an outside service (the AI provider, Canvas, the web),
// not by this machine, so a pool's size is how many such jobs may wait on that service at once.
struct Shape {
    const char* name;  // also the threads' names
    int threads;
};
constexpr std::array<Shape, 5> SHAPES = {{
    // Scans and school detection: a scan holds one class's AI calls for up to a minute; two let
    // a second class scan meanwhile without a first visit to every class flooding the provider.
    {"classscan", 2},
    // Study tools: one long AI call each; two at once while the page polls.
    {"studygen", 2},
    // Thread summaries: one short AI call per chat turn; two keep up with two chats at once.
    {"threadsum", 2},
    // Link work: each run fans out further on pool::map (up to 4 fetches), so two runs bound the
    // outside fetches to eight.
    {"links", 2},
    // Citation checks: a few milliseconds of this machine's own work per reply, run off the turn's
    // thread only so that the turn can stop waiting on one that overruns; two keep up with two
    // chats at once.
    {"citecheck", 2},
}};
// Far more than a student can ask for at once (a kick per class, per tool, per chat turn); a
// burst beyond it is refused, as a value, instead of growing without bound.
constexpr std::size_t BACKGROUND_QUEUE = 256;

struct Registry {
    std::mutex mutex;
    bool closed = false;
    std::array<std::unique_ptr<Workers>, SHAPES.size()> pools;
};

// Never destroyed: a job still running when the process ends must not meet its pool being torn
// down under it, and idle threads must not hold the exit.
Registry& registry() {
    static auto* r = new Registry;
    return *r;
}

}  // namespace

Workers& named(Name name) {
    const auto i = static_cast<std::size_t>(name);
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (!r.pools[i]) {
        r.pools[i] = std::make_unique<Workers>(SHAPES[i].name, SHAPES[i].threads, BACKGROUND_QUEUE);
        if (r.closed) (void)r.pools[i]->shutdown(Clock::now());
    }
    return *r.pools[i];
}

std::expected<Kick, std::string> kick(Name pool, std::string key, Job job) {
    return named(pool).kick(std::move(key), std::move(job));
}

bool shutdown_named(Clock::time_point deadline) {
    auto& r = registry();
    std::array<Workers*, SHAPES.size()> made{};
    {
        std::lock_guard lock(r.mutex);
        r.closed = true;
        for (std::size_t i = 0; i < made.size(); ++i) made[i] = r.pools[i].get();
    }
    bool all_ended = true;
    for (auto* pool : made)
        if (pool && !pool->shutdown(deadline)) all_ended = false;
    return all_ended;
}

}  // namespace tw::pool
