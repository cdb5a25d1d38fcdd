#include "projects/videos.hpp"

#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/dates.hpp"
#include "core/log.hpp"
#include "records/db.hpp"
#include "support/testkit.hpp"

namespace tw::videos {
namespace {

using std::nullopt;

class VideosTest : public test::SandboxedTest {};

TEST_F(VideosTest, APutKeepsWhatItIsNotGivenAndAlwaysStampsTheRow) {
    EXPECT_FALSE(get("dQw4w9WgXcQ").has_value());

    put("dQw4w9WgXcQ", "Cell division", nullopt, nullopt);
    auto first = get("dQw4w9WgXcQ");
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->video_id, "dQw4w9WgXcQ");
    EXPECT_EQ(first->title, "Cell division");
    EXPECT_EQ(first->transcript, nullopt);
    EXPECT_EQ(first->captions, nullopt);
    EXPECT_TRUE(dates::parse_date(first->updated_at).has_value()) << first->updated_at;

    // An old stamp, to see the next write replace it.
    db::Connection().run("UPDATE video SET updated_at = '2020-01-01T00:00:00Z'");
    put("dQw4w9WgXcQ", nullopt, "prophase metaphase", CAPTIONS_YES);
    auto second = get("dQw4w9WgXcQ");
    EXPECT_EQ(second->title, "Cell division");
    EXPECT_EQ(second->transcript, "prophase metaphase");
    EXPECT_EQ(second->captions, "yes");
    EXPECT_NE(second->updated_at, "2020-01-01T00:00:00Z");

    db::Connection().run("UPDATE video SET updated_at = '2020-01-01T00:00:00Z'");
    put("dQw4w9WgXcQ", nullopt, nullopt, nullopt);  // nothing new: only the stamp moves
    auto third = get("dQw4w9WgXcQ");
    EXPECT_EQ(third->title, "Cell division");
    EXPECT_EQ(third->transcript, "prophase metaphase");
    EXPECT_EQ(third->captions, "yes");
    EXPECT_NE(third->updated_at, "2020-01-01T00:00:00Z");

    put("dQw4w9WgXcQ", "Mitosis", nullopt, CAPTIONS_NO);  // a given value replaces the stored one
    EXPECT_EQ(get("dQw4w9WgXcQ")->title, "Mitosis");
    EXPECT_EQ(get("dQw4w9WgXcQ")->captions, "no");
    EXPECT_FALSE(get("aaaaaaaaaaa").has_value());
}

// Two workers learn different things about the same videos at the same moment (titles on one,
// transcripts on the other), released together by a barrier and walking the same ids in step: the
// single-statement upsert keeps both fields, where a read followed by a write would let the later
// write put back the field the other had just stored.
TEST_F(VideosTest, TwoWorkersWritingDifferentFieldsOfOneVideoKeepBoth) {
    constexpr int ROUNDS = 40;
    constexpr int IDS = 50;
    std::barrier start(2);
    auto id = [](int round, int i) {
        std::string s = "v" + std::to_string(round) + "_" + std::to_string(i);
        return s + std::string(11 - s.size(), '-');
    };
    std::thread titles([&] {
        for (int r = 0; r < ROUNDS; ++r) {
            start.arrive_and_wait();
            for (int i = 0; i < IDS; ++i) put(id(r, i), "title " + std::to_string(i), nullopt, nullopt);
        }
    });
    std::thread transcripts([&] {
        for (int r = 0; r < ROUNDS; ++r) {
            start.arrive_and_wait();
            for (int i = 0; i < IDS; ++i) put(id(r, i), nullopt, "words " + std::to_string(i), CAPTIONS_YES);
        }
    });
    titles.join();
    transcripts.join();
    int lost = 0;
    for (int r = 0; r < ROUNDS; ++r)
        for (int i = 0; i < IDS; ++i) {
            auto row = get(id(r, i));
            ASSERT_TRUE(row.has_value()) << id(r, i);
            if (row->title != "title " + std::to_string(i) || row->transcript != "words " + std::to_string(i) ||
                row->captions != "yes")
                ++lost;
        }
    EXPECT_EQ(lost, 0);
}

TEST_F(VideosTest, ANoIsTrustedForThirtyDaysAfterTheLastWrite) {
    const dates::Instant now = *dates::parse_date("2026-12-18T12:00:00Z");
    struct Case {
        const char* name;
        std::optional<std::string> captions;
        std::string updated_at;
        bool trusted;
    };
    const Case cases[] = {
        {"a no of 29 days", "no", "2026-11-19T12:00:00Z", true},
        {"a no of a minute", "no", "2026-12-18T11:59:00Z", true},
        {"a no of 31 days", "no", "2026-11-17T12:00:00Z", false},
        {"a no of exactly 30 days", "no", "2026-11-18T12:00:00Z", false},
        {"a no with an unreadable date", "no", "last tuesday", false},
        {"a no with no date", "no", "", false},
        {"captions known to exist", "yes", "2026-12-18T11:00:00Z", false},
        {"captions not yet established", nullopt, "2026-12-18T11:00:00Z", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(known_captionless(Video{"abcdefghijk", "t", nullopt, c.captions, c.updated_at}, now), c.trusted);
    }
    EXPECT_FALSE(known_captionless(nullopt, now));

    // Without a given time, the clock's: a row written just now is trusted.
    put("abcdefghijk", nullopt, nullopt, CAPTIONS_NO);
    EXPECT_TRUE(known_captionless(get("abcdefghijk")));
}

TEST_F(VideosTest, ABrokenCacheCostsARepeatFetchNeverTheCaller) {
    put("abcdefghijk", "Kept", nullopt, nullopt);
    test::replace_database_with_garbage();
    log::Capture logs;
    EXPECT_NO_THROW(put("abcdefghijk", nullopt, "words", CAPTIONS_YES));
    EXPECT_TRUE(logs.contains("video cache write failed for abcdefghijk; the fetch still stands."));
    std::optional<Video> row;
    EXPECT_NO_THROW(row = get("abcdefghijk"));
    EXPECT_FALSE(row.has_value());
}

}  // namespace
}  // namespace tw::videos
