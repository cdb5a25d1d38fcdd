#pragma once
// Short-lived fan-out: a bounded number of threads made for one call and joined before it
// returns. Fan-out reads (the courses of the assignment list, page bodies, link resolution) run
// here; only the calling thread merges what they give back.
//
//   auto reads = pool::map(course_ids, 8, [](std::int64_t id) { return read_course(id); });
//   for (auto& r : reads) if (!r) log->warn("skipped: {}", r.error());   // input order kept

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <expected>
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

}  // namespace tw::pool
