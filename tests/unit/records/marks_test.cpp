/*
 * Checks the marks by which a user overrides whether an assignment is complete. Setting a mark
 * writes one row per user and assignment, and reading gives a map from assignment id to state,
 * where a missing id means no override. The last test writes marks and drafts from two threads to
 * show that separate stores can share one database file.
 */
#include "records/marks.hpp"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "records/db.hpp"
#include "records/draft.hpp"
#include "support/testkit.hpp"

namespace tw::marks {
namespace {

class MarksTest : public test::SandboxedTest {};

TEST_F(MarksTest, NoMarksLeavesEveryAssignmentToCanvas) {
    EXPECT_TRUE(get_marks(1).empty());
}

TEST_F(MarksTest, UncheckKeepsAFalseRowAndOtherUsersAreApart) {
    auto done = set_mark(1, 42, true);
    EXPECT_EQ(done.user_id, 1);
    EXPECT_EQ(done.assignment_id, 42);
    EXPECT_TRUE(done.complete);
    EXPECT_FALSE(done.updated_at.empty());
    EXPECT_EQ(to_json(done).dump(),
              R"({"user_id":1,"assignment_id":42,"complete":true,"updated_at":")" + done.updated_at + "\"}");

    (void)set_mark(1, 42, false);
    (void)set_mark(1, -3, true);  // a manual assignment
    (void)set_mark(2, 42, true);
    EXPECT_EQ(get_marks(1), (std::map<std::int64_t, bool>{{-3, true}, {42, false}}));
    EXPECT_EQ(get_marks(2), (std::map<std::int64_t, bool>{{42, true}}));
}

// Two writers and their reads at once: WAL lets reads pass, BEGIN IMMEDIATE queues the writes,
// and nothing is lost or refused as "database is locked".
TEST_F(MarksTest, TwoThreadsWritingMarksAndDraftsLoseNothing) {
    constexpr int ROUNDS = 150;
    std::atomic<int> failures{0};
    std::string first_failure;
    std::mutex failure_mutex;
    // Each round is guarded by itself, so one failure does not stop the later rounds or escape the
    // thread.
    auto guard = [&](auto body) {
        try {
            body();
        } catch (const db::Error& e) {
            // The counter is atomic, but the message is a plain string that both threads may set,
            // so it needs the lock.
            std::lock_guard lock(failure_mutex);
            if (failures++ == 0) first_failure = e.what();
        }
    };
    std::thread marker([&] {
        for (int i = 0; i < ROUNDS; ++i)
            guard([&] {
                (void)set_mark(1, i, i % 2 == 0);
                (void)get_marks(1);
            });
    });
    std::thread writer([&] {
        for (int i = 0; i < ROUNDS; ++i)
            guard([&] {
                (void)draft::set_draft(1, i, "draft " + std::to_string(i));
                (void)draft::get_draft(1, i);
            });
    });
    marker.join();
    writer.join();

    EXPECT_EQ(failures.load(), 0) << first_failure;
    auto marks = get_marks(1);
    // Must come before the loop: marks[i] would add a missing id as false, and odd ids expect just
    // that.
    ASSERT_EQ(marks.size(), static_cast<size_t>(ROUNDS));
    for (int i = 0; i < ROUNDS; ++i) {
        EXPECT_EQ(marks[i], i % 2 == 0);
        EXPECT_EQ(draft::get_draft(1, i).text, "draft " + std::to_string(i));
    }
}

}  // namespace
}  // namespace tw::marks
