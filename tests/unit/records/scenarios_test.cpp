/*
 * Creates, lists, updates and removes named sets of scores per user and class, then reads such a
 * set from request JSON. Fallible calls return either a value or an error text, so the tests
 * assert success before using the value and compare refusals word for word. The store tests run
 * their calls in sequence against a sandboxed database and reuse the ids it hands out.
 */
#include "records/scenarios.hpp"

#include <gtest/gtest.h>

#include "records/db.hpp"
#include "support/testkit.hpp"

namespace tw::scenarios {
namespace {

using json = nlohmann::json;

class ScenariosTest : public test::SandboxedTest {};

TEST_F(ScenariosTest, SeveralPerClassKeptInOrderAndApart) {
    auto first = create(1, 41021, "  Ace the final ", {{3301302, 150.0}, {3301106, std::nullopt}});
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->name, "Ace the final");
    // The scores were given with 3301302 first and come out by ascending id, and an empty score is
    // kept as null, not dropped.
    EXPECT_EQ(to_json(*first).dump(), R"({"id":)" + std::to_string(first->id) +
                                          R"(,"course_id":41021,"name":"Ace the final",)"
                                          R"("scores":{"3301106":null,"3301302":150.0},"created_at":")" +
                                          first->created_at + R"(","updated_at":")" + first->updated_at + "\"}");
    ASSERT_TRUE(create(1, 41021, "Worst case", {{3301302, 60.0}}));
    ASSERT_TRUE(create(1, 41023, "Ace the final", {}));  // the same name in another class
    ASSERT_TRUE(create(2, 41021, "Someone else's", {}));

    const auto listed = list(1, 41021);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].name, "Ace the final");
    EXPECT_EQ(listed[0].scores, (ScoreMap{{3301106, std::nullopt}, {3301302, 150.0}}));
    EXPECT_EQ(listed[1].name, "Worst case");
    EXPECT_EQ(list(2, 41021).size(), 1u);
}

TEST_F(ScenariosTest, NamesAreCheckedAndUpdatesKeepWhatIsNotGiven) {
    const auto made = create(1, 7, "Plan A", {{1, 9.0}});
    ASSERT_TRUE(made);
    struct Case {
        const char* name;
        std::string reason;
    };
    const std::vector<Case> refused = {
        {"   ", std::string(NAME_REQUIRED)},
        {"Plan A", "This class already has a scenario named “Plan A”."},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        auto got = create(1, 7, c.name, {});
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), c.reason);
    }
    // Eighty characters is the longest name accepted: 80 passes and 81 does not.
    EXPECT_EQ(create(1, 7, std::string(81, 'x'), {}).error(), NAME_TOO_LONG);
    EXPECT_TRUE(create(1, 7, std::string(80, 'x'), {}));

    auto renamed = update(1, made->id, "Plan B", std::nullopt);
    ASSERT_TRUE(renamed);
    EXPECT_EQ(renamed->scores, (ScoreMap{{1, 9.0}}));
    // A given score map replaces the old one whole: {1: 9.0} becomes {2: 4.5}, with no merging.
    // The missing name means keep it.
    auto rescored = update(1, made->id, std::nullopt, ScoreMap{{2, 4.5}});
    ASSERT_TRUE(rescored);
    EXPECT_EQ(rescored->name, "Plan B");
    EXPECT_EQ(list(1, 7)[0].scores, (ScoreMap{{2, 4.5}}));
    ASSERT_TRUE(create(1, 7, "Plan C", {}));
    EXPECT_EQ(update(1, made->id, "Plan C", std::nullopt).error(), "This class already has a scenario named “Plan C”.");
    // An id owned by another user gives the same reason as one that was removed, which the end of
    // this test checks.
    EXPECT_EQ(update(2, made->id, "Mine now", std::nullopt).error(), GONE);  // another student's

    EXPECT_FALSE(remove(2, made->id));
    EXPECT_TRUE(remove(1, made->id));
    EXPECT_FALSE(remove(1, made->id));
    EXPECT_EQ(update(1, made->id, std::nullopt, ScoreMap{}).error(), GONE);
}

TEST(ScenarioScores, ReadFromARequest) {
    const auto good = read_scores(json::parse(R"({"3301201": 9, "-4": 2.5, "12": null})"));
    ASSERT_TRUE(good);
    EXPECT_EQ(*good, (ScoreMap{{-4, 2.5}, {12, std::nullopt}, {3301201, 9.0}}));
    struct Case {
        const char* body;
        const char* reason;
    };
    // The key must be an integer in full: “1-2” is refused, not read as 1, and the 20-digit key
    // does not fit in 64 bits. A value of 1e9 is a JSON number but is refused too, so size is
    // limited as well as type.
    const std::vector<Case> cases = {
        {"[]", "Scores go as an object from assignment id to a score or null."},
        {R"({"x1": 3})", "“x1” is not an assignment id."},
        {R"({"": 3})", "“” is not an assignment id."},
        {R"({"1-2": 3})", "“1-2” is not an assignment id."},
        {R"({"99999999999999999999": 3})", "“99999999999999999999” is not an assignment id."},
        {R"({"5": "9"})", "The score for 5 is not a number."},
        {R"({"5": 1e9})", "The score for 5 is not a number."},
        {R"({"5": true})", "The score for 5 is not a number."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto got = read_scores(json::parse(c.body));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), c.reason);
    }
}

}  // namespace
}  // namespace tw::scenarios
