#include "core/pool.hpp"

#include <pthread.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "support/testkit.hpp"

namespace tw::pool {
namespace {

using namespace std::chrono_literals;

// Counts the tasks running at one moment and keeps the most seen.
struct Gauge {
    std::atomic<int> now{0};
    std::atomic<int> peak{0};
    void enter() {
        const int n = ++now;
        int seen = peak.load();
        while (n > seen && !peak.compare_exchange_weak(seen, n)) {
        }
    }
    void leave() { --now; }
};

TEST(Pool, KeepsInputOrderAndNeverRunsMoreThanTheBound) {
    struct Case {
        const char* name;
        int items;
        std::size_t workers;
        int most;
    };
    const Case cases[] = {
        {"more items than workers", 20, 8, 8},
        {"fewer items than workers", 3, 8, 3},
        {"one worker", 5, 1, 1},
        {"zero workers count as one", 4, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> items;
        for (int i = 0; i < c.items; ++i) items.push_back(i);
        Gauge gauge;
        // Tasks wait until `most` of them run at once (or a deadline passes), so a pool that runs
        // fewer side by side shows as a gate never opened, and one that runs more as a higher peak.
        std::mutex mu;
        std::condition_variable changed;
        bool met = false;
        const auto caller = std::this_thread::get_id();
        std::atomic<int> off_caller{0};
        auto out = map(items, c.workers, [&](int i) {
            gauge.enter();
            if (std::this_thread::get_id() != caller) ++off_caller;
            {
                std::unique_lock lock(mu);
                if (gauge.now.load() >= c.most) met = true;
                changed.notify_all();
                changed.wait_for(lock, 5s, [&] { return met; });
            }
            gauge.leave();
            return i * 10;
        });
        EXPECT_TRUE(met) << "never " << c.most << " tasks at once; peak " << gauge.peak.load();
        EXPECT_EQ(gauge.peak.load(), c.most);
        ASSERT_EQ(out.size(), items.size());
        for (int i = 0; i < c.items; ++i) {
            ASSERT_TRUE(out[static_cast<std::size_t>(i)].has_value());
            EXPECT_EQ(*out[static_cast<std::size_t>(i)], i * 10);
        }
        if (c.most > 1) {
            EXPECT_GT(off_caller.load(), 0);
        }
    }
}

// Results land at their item's place whatever order the tasks finish in: here the last item
// finishes first and the first last, each let go only once the one after it is done.
TEST(Pool, ResultsKeepInputOrderWhenTasksFinishBackwards) {
    constexpr int ITEMS = 6;
    std::vector<int> items;
    for (int i = 0; i < ITEMS; ++i) items.push_back(i);
    std::mutex mu;
    std::condition_variable changed;
    int next_to_finish = ITEMS - 1;
    std::vector<int> finished;
    auto out = map(items, ITEMS, [&](int i) {
        std::unique_lock lock(mu);
        const bool turn = changed.wait_for(lock, 5s, [&] { return next_to_finish == i; });
        finished.push_back(turn ? i : -1);
        --next_to_finish;
        changed.notify_all();
        return "item " + std::to_string(i);
    });
    EXPECT_EQ(finished, (std::vector<int>{5, 4, 3, 2, 1, 0}));
    ASSERT_EQ(out.size(), static_cast<std::size_t>(ITEMS));
    for (int i = 0; i < ITEMS; ++i) {
        ASSERT_TRUE(out[static_cast<std::size_t>(i)].has_value());
        EXPECT_EQ(*out[static_cast<std::size_t>(i)], "item " + std::to_string(i));
    }
}

TEST(Pool, AThrowingTaskFailsAloneAndTheOthersRunOn) {
    const std::vector<int> items = {1, 2, 3, 4, 5, 6};
    auto out = map(items, 3, [](int i) -> std::string {
        if (i == 2) throw std::runtime_error("course 2 went away");
        if (i == 5) throw 42;  // not even an exception type
        return "ok " + std::to_string(i);
    });
    ASSERT_EQ(out.size(), 6u);
    EXPECT_EQ(out[1].error(), "course 2 went away");
    EXPECT_EQ(out[4].error(), "unknown failure");
    for (std::size_t i : {0u, 2u, 3u, 5u}) {
        ASSERT_TRUE(out[i].has_value()) << i;
        EXPECT_EQ(*out[i], "ok " + std::to_string(items[i]));
    }
}

TEST(Pool, NoItemsRunNothing) {
    std::atomic<int> calls{0};
    auto out = map(std::vector<int>{}, 8, [&](int) { return ++calls; });
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(calls.load(), 0);
}

// ---- fixed pools ----

// A gated fake's gate: jobs wait behind it until the test opens it. Every wait has a deadline,
// so a fault shows as a failed expectation, never a hung test.
class Gate {
public:
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    bool wait() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 5s, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

// Counts what happened and lets a thread wait until it happened n times.
class Tally {
public:
    void add() {
        std::lock_guard lock(mutex_);
        ++count_;
        changed_.notify_all();
    }
    bool reach(int n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 5s, [&] { return count_ >= n; });
    }
    int count() {
        std::lock_guard lock(mutex_);
        return count_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

std::string thread_name() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

bool ended(const Kick& kick) {
    return kick.done.wait_for(5s) == std::future_status::ready;
}

TEST(Workers, RunsItsJobsSideBySideOnItsOwnNamedThreads) {
    Workers workers("test", 3, 16);
    Tally arrived, met;
    std::mutex mutex;
    std::set<std::string> names;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(workers.submit([&] {
            {
                std::lock_guard lock(mutex);
                names.insert(thread_name());
            }
            arrived.add();
            // Each job waits for all three: fewer threads than that and none of them meet.
            if (arrived.reach(3)) met.add();
        }));
    }
    ASSERT_TRUE(met.reach(3));
    EXPECT_TRUE(workers.shutdown(Clock::now() + 5s));
    EXPECT_EQ(names, (std::set<std::string>{"test-0", "test-1", "test-2"}));
}

TEST(Workers, AFullQueueRefusesUntilItDrains) {
    Workers workers("test", 1, 2);
    Gate gate;
    Tally started, ran;
    ASSERT_TRUE(workers.submit([&] {
        started.add();
        gate.wait();
        ran.add();
    }));
    ASSERT_TRUE(started.reach(1));  // off the queue, holding the one thread
    EXPECT_TRUE(workers.submit([&] { ran.add(); }));
    EXPECT_TRUE(workers.submit([&] { ran.add(); }));
    EXPECT_FALSE(workers.submit([&] { ran.add(); }));
    auto kicked = workers.kick("course 7", [&] { ran.add(); });
    ASSERT_FALSE(kicked);
    EXPECT_EQ(kicked.error(), "the test pool is full (2 jobs waiting)");

    gate.open();
    ASSERT_TRUE(ran.reach(3));
    EXPECT_TRUE(workers.submit([&] { ran.add(); }));
    EXPECT_TRUE(ran.reach(4));
    EXPECT_TRUE(workers.shutdown(Clock::now() + 5s));
    EXPECT_EQ(ran.count(), 4);  // the refused ones never ran
}

TEST(Workers, AJobThatThrowsIsLoggedAndItsThreadRunsOn) {
    log::Capture capture;
    Workers workers("test", 1, 8);
    Tally ran;
    ASSERT_TRUE(workers.submit([] { throw std::runtime_error("disk on fire"); }));
    ASSERT_TRUE(workers.submit([] { throw 42; }));
    ASSERT_TRUE(workers.submit([&] { ran.add(); }));
    // One thread ran all three in order, so it outlived both failures.
    ASSERT_TRUE(ran.reach(1));
    EXPECT_TRUE(capture.contains("test: a job failed: disk on fire"));
    EXPECT_TRUE(capture.contains("test: a job failed"));
}

TEST(Workers, ShutdownDropsWhatIsQueuedWaitsForWhatRunsAndRefusesMore) {
    Workers workers("test", 1, 64);
    Gate gate;
    Tally started, ran;
    std::atomic<bool> queued_ran{false};
    ASSERT_TRUE(workers.submit([&] {
        started.add();
        gate.wait();
        ran.add();
    }));
    ASSERT_TRUE(started.reach(1));
    ASSERT_TRUE(workers.submit([&] { queued_ran = true; }));
    auto kicked = workers.kick("course 7", [&] { queued_ran = true; });
    ASSERT_TRUE(kicked);

    auto stopping = std::async(std::launch::async, [&] { return workers.shutdown(Clock::now() + 10s); });
    // A refusal means shutdown has taken the queue (probes accepted before it are dropped too).
    ASSERT_TRUE(test::eventually([&] { return !workers.submit([] {}); }));
    gate.open();
    EXPECT_TRUE(stopping.get());  // the running job ended within the deadline
    EXPECT_EQ(ran.count(), 1);
    EXPECT_FALSE(queued_ran);
    // A kick dropped unrun still ends, with the reason, and frees its key.
    ASSERT_TRUE(ended(*kicked));
    EXPECT_EQ(kicked->done.get().error(), "the test pool stopped before the job ran");
    auto later = workers.kick("course 7", [] {});
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error(), "the test pool has stopped");
}

TEST(Workers, AJobStillRunningAtTheDeadlineIsLeftRunningAndOutlivesItsPool) {
    auto gate = std::make_shared<Gate>();
    auto started = std::make_shared<Tally>();
    auto ran = std::make_shared<Tally>();
    auto workers = std::make_unique<Workers>("test", 2, 8);
    ASSERT_TRUE(workers->submit([gate, started, ran] {
        started->add();
        gate->wait();
        ran->add();
    }));
    ASSERT_TRUE(started->reach(1));
    EXPECT_FALSE(workers->shutdown(Clock::now()));
    workers.reset();  // the pool goes; its stuck thread keeps what it uses
    gate->open();
    EXPECT_TRUE(ran->reach(1));
}

TEST(Kick, ASecondKickForAKeyJoinsTheQueuedOrRunningJobAndALaterOneStartsAnew) {
    Workers workers("test", 1, 8);
    Gate hold, gate;
    Tally runs;
    // The one thread is busy, so the first kick waits in the queue.
    ASSERT_TRUE(workers.submit([&] { hold.wait(); }));
    auto first = workers.kick("course 7", [&] {
        runs.add();
        gate.wait();
    });
    ASSERT_TRUE(first);
    EXPECT_EQ(first->how, Kicked::started);
    auto while_queued = workers.kick("course 7", [&] { runs.add(); });
    ASSERT_TRUE(while_queued);
    EXPECT_EQ(while_queued->how, Kicked::joined);

    hold.open();
    ASSERT_TRUE(runs.reach(1));
    auto while_running = workers.kick("course 7", [&] { runs.add(); });
    ASSERT_TRUE(while_running);
    EXPECT_EQ(while_running->how, Kicked::joined);

    gate.open();
    for (const Kick* k : {&*first, &*while_queued, &*while_running}) {
        ASSERT_TRUE(ended(*k));
        EXPECT_TRUE(k->done.get().has_value());
    }
    EXPECT_EQ(runs.count(), 1);

    auto again = workers.kick("course 7", [&] { runs.add(); });
    ASSERT_TRUE(again);
    EXPECT_EQ(again->how, Kicked::started);
    ASSERT_TRUE(ended(*again));
    EXPECT_EQ(runs.count(), 2);
}

TEST(Kick, ManyFirstKicksAtOnceStartOneJob) {
    // Two requests opening a cold class at the same moment must start one scan, not two.
    Workers workers("test", 2, 8);
    Gate gate;
    Tally runs;
    constexpr int KICKERS = 8;
    std::barrier line(KICKERS);
    std::atomic<int> started{0}, joined{0}, refused{0};
    std::vector<std::thread> kickers;
    for (int i = 0; i < KICKERS; ++i) {
        kickers.emplace_back([&] {
            line.arrive_and_wait();
            auto k = workers.kick("course 7", [&] {
                runs.add();
                gate.wait();
            });
            if (!k)
                ++refused;
            else if (k->how == Kicked::started)
                ++started;
            else
                ++joined;
        });
    }
    for (auto& t : kickers) t.join();
    ASSERT_TRUE(runs.reach(1));
    gate.open();  // held until every kick is in, so none could come after the end
    EXPECT_EQ(started.load(), 1);
    EXPECT_EQ(joined.load(), KICKERS - 1);
    EXPECT_EQ(refused.load(), 0);
    EXPECT_TRUE(workers.shutdown(Clock::now() + 5s));
    EXPECT_EQ(runs.count(), 1);
}

TEST(Kick, DifferentKeysRunSideBySide) {
    Workers workers("test", 2, 8);
    Tally arrived;
    std::atomic<int> met{0};
    auto job = [&] {
        arrived.add();
        if (arrived.reach(2)) ++met;  // each waits for the other
    };
    auto one = workers.kick("course 1", job);
    auto two = workers.kick("course 2", job);
    ASSERT_TRUE(one && two);
    EXPECT_EQ(one->how, Kicked::started);
    EXPECT_EQ(two->how, Kicked::started);
    ASSERT_TRUE(ended(*one) && ended(*two));
    EXPECT_EQ(met.load(), 2);
}

TEST(Kick, AJobThatThrowsEndsItsFlightWithTheFailureAndThePoolRunsOn) {
    struct Case {
        const char* name;
        std::function<void()> job;
        const char* failure;
    };
    const Case cases[] = {
        {"an exception", [] { throw std::runtime_error("the model refused"); }, "the model refused"},
        {"not an exception", [] { throw 42; }, "unknown failure"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log::Capture capture;
        Workers workers("test", 1, 8);
        auto failed = workers.kick("course 7", c.job);
        ASSERT_TRUE(failed);
        ASSERT_TRUE(ended(*failed));
        ASSERT_FALSE(failed->done.get());
        EXPECT_EQ(failed->done.get().error(), c.failure);
        EXPECT_TRUE(capture.contains(std::string("test: a job failed: ") + c.failure));

        std::atomic<bool> ran{false};
        auto retry = workers.kick("course 7", [&] { ran = true; });
        ASSERT_TRUE(retry);
        EXPECT_EQ(retry->how, Kicked::started);
        ASSERT_TRUE(ended(*retry));
        EXPECT_TRUE(retry->done.get().has_value());
        EXPECT_TRUE(ran);
    }
}

TEST(NamedPools, EachIsMadeOnceForEveryCallerAndRunsOnItsOwnThreads) {
    struct Case {
        Name name;
        const char* pool;
        const char* thread;
    };
    const Case cases[] = {
        {Name::scan, "classscan", "classscan-"},    {Name::study, "studygen", "studygen-"},
        {Name::summary, "threadsum", "threadsum-"}, {Name::links, "links", "links-"},
        {Name::check, "citecheck", "citecheck-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pool);
        constexpr int CALLERS = 4;
        std::barrier line(CALLERS);
        std::vector<Workers*> seen(CALLERS);
        std::vector<std::thread> callers;
        for (int i = 0; i < CALLERS; ++i)
            callers.emplace_back([&, i] {
                line.arrive_and_wait();
                seen[static_cast<std::size_t>(i)] = &named(c.name);
            });
        for (auto& t : callers) t.join();
        for (auto* w : seen) EXPECT_EQ(w, &named(c.name));
        EXPECT_EQ(named(c.name).name(), c.pool);

        std::string where;
        auto k = kick(c.name, "probe", [&] { where = thread_name(); });
        ASSERT_TRUE(k);
        ASSERT_TRUE(ended(*k));
        EXPECT_TRUE(where.starts_with(c.thread)) << where;
    }
}

TEST(NamedPools, ShutdownAtProcessEndRefusesAllLaterWork) {
    // It ends the named pools for good, so it runs in a process of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto scenario = [] {
        Gate gate;
        Tally started;
        auto running = kick(Name::summary, "thread 3", [&] {
            started.add();
            gate.wait();
        });
        if (!running || !started.reach(1)) return 1;
        if (shutdown_named(Clock::now())) return 2;  // the running summary was left behind
        if (named(Name::summary).submit([] {})) return 3;
        // A pool first asked for after the end refuses too.
        auto late = kick(Name::study, "tool 1", [] {});
        if (late || late.error() != "the studygen pool has stopped") return 4;
        gate.open();
        if (!ended(*running) || !running->done.get()) return 5;
        return 0;
    };
    EXPECT_EXIT(std::_Exit(scenario()), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tw::pool
