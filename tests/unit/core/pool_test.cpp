#include "core/pool.hpp"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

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
        const auto caller = std::this_thread::get_id();
        std::atomic<int> off_caller{0};
        auto out = map(items, c.workers, [&](int i) {
            gauge.enter();
            if (std::this_thread::get_id() != caller) ++off_caller;
            // Later items finish first, so order can only come from the pool.
            std::this_thread::sleep_for(std::chrono::milliseconds(2 * (c.items - i)));
            gauge.leave();
            return i * 10;
        });
        ASSERT_EQ(out.size(), items.size());
        for (int i = 0; i < c.items; ++i) {
            ASSERT_TRUE(out[static_cast<std::size_t>(i)].has_value());
            EXPECT_EQ(*out[static_cast<std::size_t>(i)], i * 10);
        }
        EXPECT_LE(gauge.peak.load(), c.most);
        if (c.most > 1) {
            EXPECT_GT(gauge.peak.load(), 1);  // it does run side by side
            EXPECT_GT(off_caller.load(), 0);
        }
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

}  // namespace
}  // namespace tw::pool
