/*
 * Starts the app through the shared ServerTest fixture and checks that /api/config answers 200.
 */
#include <gtest/gtest.h>

#include "support/testkit.hpp"

namespace tw {
namespace {

class FrameTest : public test::ServerTest {};

TEST_F(FrameTest, ConfigAnswers) {
    auto res = http().Get("/api/config");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
}

}  // namespace
}  // namespace tw
