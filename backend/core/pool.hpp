#pragma once
// Work off the calling thread, in two shapes, and work a caller shares with its twins.
//
// Short-lived fan-out: a bounded number of threads made for one call and joined before it
// returns. Fan-out reads (the courses of the assignment list, page bodies, link resolution) run
// here; only the calling thread merges what they give back.
//
//   auto reads = pool::map(course_ids, 8, [](std::int64_t id) { return read_course(id); });
//   for (auto& r : reads) if (!r) log->warn("skipped: {}", r.error());   // input order kept
//
// Fixed pools: a set of threads that live as long as their pool and drain a bounded queue. The
// server's request handlers run on one; background work (class scans, study tools, thread
// summaries, link work, citation checks) runs on the named pools, each made on first use and kept
// for the process. A kick is keyed and single-flight: while a job for a key is queued or running, a
// second kick for that key joins it instead of starting another.
//
//   auto scan = pool::kick(pool::Name::scan, "course 42", [=] { run_scan(id); });
//   if (!scan) log->warn("scan not started: {}", scan.error());
//
// Single flight on the caller's thread (Flights): the first call for a key runs the work, and a
// call for the same key meanwhile waits for it and takes its value (two presses of one button).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace tw::pool {

// What one task gave, or why it failed (the text of what it threw).
template <typename T>
using Outcome = std::expected<T, std::string>;

// Runs task(item) for every item on at most `workers` threads (at least one), the calling thread
// being one of them, and answers the outcomes in the order of the items. A task that throws
// fails on its own: the others run on and the caller gets that task's failure, never a crash.
// When the system refuses a thread, the threads already running (and the caller) do its share.
template <typename Item, typename Task>
[[nodiscard]] auto map(std::span<const Item> items, std::size_t workers, Task task)
    -> std::vector<Outcome<std::invoke_result_t<Task&, const Item&>>> {
    using Value = std::invoke_result_t<Task&, const Item&>;
    const std::size_t n = items.size();
    std::vector<std::optional<Outcome<Value>>> slots(n);
    std::atomic<std::size_t> next{0};

    auto work = [&]() noexcept {
        for (std::size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) {
            try {
                slots[i].emplace(task(items[i]));
            } catch (const std::exception& e) {
                slots[i].emplace(std::unexpected(std::string(e.what())));
            } catch (...) {
                slots[i].emplace(std::unexpected(std::string("unknown failure")));
            }
        }
    };

    const std::size_t threads = n == 0 ? 0 : std::min(std::max<std::size_t>(workers, 1), n);
    std::vector<std::thread> helpers;
    if (threads > 1) helpers.reserve(threads - 1);
    for (std::size_t t = 1; t < threads; ++t) {
        try {
            helpers.emplace_back(work);
        } catch (const std::system_error&) {
            break;
        }
    }
    work();
    for (auto& helper : helpers) helper.join();

    std::vector<Outcome<Value>> out;
    out.reserve(n);
    for (auto& slot : slots) out.push_back(std::move(*slot));
    return out;
}

template <typename Item, typename Task>
[[nodiscard]] auto map(const std::vector<Item>& items, std::size_t workers, Task task) {
    return map(std::span<const Item>(items), workers, std::move(task));
}

// ---- fixed pools ----

using Clock = std::chrono::steady_clock;
using Job = std::move_only_function<void()>;

enum class Kicked { started, joined };

// A kick's answer: whether it started the job or joined the one already in flight, and the
// job's end (ready once it ran: nothing, or the text of what it threw; or the reason it was
// dropped when its pool stopped first). Every kick of one flight shares the same end.
struct Kick {
    Kicked how;
    std::shared_future<Outcome<void>> done;
};

// A fixed set of threads draining a bounded queue. Submitting never blocks: a full queue or a
// stopped pool refuses at once. A job that throws is logged and the thread takes the next one.
// The threads share the pool's state, so one left running at shutdown (a job stuck on a slow
// service) keeps what it uses alive after the pool object is gone.
class Workers {
public:
    // `name` names the threads ("name-0", ...) and the pool in log lines and refusals. Takes at
    // least one thread; when the system refuses some, the pool runs on those it got, and with
    // none it refuses every job.
    Workers(std::string name, int threads, std::size_t max_queued);
    ~Workers();  // shutdown(now): never waits for a running job
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    // False when the queue is full or the pool is shutting down.
    [[nodiscard]] bool submit(Job job);

    // Queues `job` under `key` unless a job for that key is already queued or running, in which
    // case it joins that one (and `job` is dropped unrun). Once a flight has ended, the next kick
    // for its key starts a new one. Fails with the reason when the pool refuses the job. Keys
    // appear in no log line.
    [[nodiscard]] std::expected<Kick, std::string> kick(std::string key, Job job);

    // Takes no more jobs and drops those not started; waits until `deadline` for running ones.
    // True when every thread ended; false when some were left running (and detached). Safe to
    // call again and from several threads, but not from one of the pool's own jobs.
    [[nodiscard]] bool shutdown(Clock::time_point deadline);

    [[nodiscard]] const std::string& name() const;
    // Jobs waiting for a thread now (not those running).
    [[nodiscard]] std::size_t queued() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// The background pools, one of each per process.
enum class Name { scan, study, summary, links, check };

// The pool of that name, made on first use (from any thread; every caller gets the same one).
// Once shutdown_named() has run, every named pool refuses work.
[[nodiscard]] Workers& named(Name name);

// kick() on the named pool.
[[nodiscard]] std::expected<Kick, std::string> kick(Name pool, std::string key, Job job);

// At process end: every named pool stops taking work, drops what is queued and gives running
// jobs until `deadline`. True when all of them ended in time.
[[nodiscard]] bool shutdown_named(Clock::time_point deadline);

// ---- single flight on the caller's thread ----

// Keyed single flight for work a caller waits for anyway (a request's own work): the first call
// for a key runs it on its own thread; a call for the same key while that one runs waits for it
// and gets the same value (or the same exception) instead of running its own. Once a flight has
// ended, the next call for its key starts a new one.
//
//   static pool::Flights<Answer> starts;
//   auto [answer, how] = starts.run("user 1 assignment 7", [&] { return start(...); });
template <typename T>
class Flights {
public:
    struct Result {
        T value;
        Kicked how;
    };

    [[nodiscard]] Result run(const std::string& key, const std::function<T()>& work) {
        std::shared_future<T> joined;
        std::promise<T> mine;
        {
            std::lock_guard lock(mutex_);
            if (auto it = flights_.find(key); it != flights_.end()) {
                joined = it->second;
                ++waiting_;
            } else {
                flights_.emplace(key, mine.get_future().share());
            }
        }
        if (joined.valid()) {
            struct Leave {
                Flights& f;
                ~Leave() {
                    std::lock_guard lock(f.mutex_);
                    --f.waiting_;
                }
            } leave{*this};
            return {joined.get(), Kicked::joined};
        }
        // The key is freed before the end is published, so whoever sees the end and calls again
        // starts a new flight.
        auto end = [&] {
            std::lock_guard lock(mutex_);
            flights_.erase(key);
        };
        try {
            T value = work();
            end();
            mine.set_value(value);
            return {std::move(value), Kicked::started};
        } catch (...) {
            end();
            mine.set_exception(std::current_exception());
            throw;
        }
    }

    // Calls waiting now for a flight another call runs.
    [[nodiscard]] std::size_t waiting() const {
        std::lock_guard lock(mutex_);
        return waiting_;
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_future<T>> flights_;
    std::size_t waiting_ = 0;
};

}  // namespace tw::pool
