/*
 * Drives the class memory store against a sandboxed database. Scans arrive through upsert_scanned
 * and the student's words through add_card and update_card; both end up in class_memory, which
 * get_cards reads back as an ordered, windowed deck. Verdicts on scanned cards, pinned or
 * dismissed, are mirrored in class_memory_flag by course, kind and title, so that a later first
 * scan can take them up again. get_values draws one number per class from the visible deck. The
 * tables are prepared by the first store call, so tests that plant an older table do it before
 * making one.
 */
#include "classes/classmem.hpp"

#include <latch>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "records/db.hpp"
#include "support/testkit.hpp"

namespace tw::classmem {
namespace {

// The raw SQL and the expected JSON below spell these out as 1 and 101, so changing a constant
// means changing those too.
constexpr std::int64_t USER = 1;
constexpr std::int64_t COURSE = 101;

class ClassmemTest : public test::SandboxedTest {
protected:
    // The three empty fields are the value key, its number and the date. The helpers below fill
    // them in where a test needs them.
    static ScannedCard card(std::string kind, std::string title, std::string content = "says so") {
        return ScannedCard{std::move(kind), std::move(title), std::move(content), "syllabus", {}, {}, {}};
    }
    // A carrier: a rule card with a key and a number that get_values can read, on top of its
    // words.
    static ScannedCard penalty(std::string title, double rate) {
        auto c = card("rule", std::move(title), "late work loses points");
        c.value_key = std::string(LATE_PENALTY_RATE);
        c.value_num = rate;
        return c;
    }
    static ScannedCard announcement(std::string title, std::string occurred_at) {
        auto c = card("announcement", std::move(title));
        c.source_ref = "announcement";
        c.occurred_at = std::move(occurred_at);
        return c;
    }
    static std::vector<std::string> titles(const std::vector<Card>& cards) {
        std::vector<std::string> out;
        for (const auto& c : cards) out.push_back(c.title);
        return out;
    }
    // By default the titles are those a student would see: dismissed cards hidden and the
    // announcement window applied.
    static std::vector<std::string> titles(Dismissed d = Dismissed::Exclude,
                                           std::optional<int> window = ANNOUNCEMENT_WINDOW) {
        return titles(get_cards(USER, COURSE, d, window));
    }
    // Searches the full deck, dismissed and windowed-out cards included, so tests can reach a card
    // that titles() leaves out. Kind is ignored: with one title under two kinds, the first in deck
    // order is returned.
    static Card find(std::string_view title) {
        for (auto& c : get_cards(USER, COURSE, Dismissed::Include, std::nullopt))
            if (c.title == title) return c;
        // Records the failure and carries on, since a fatal assertion cannot be used in a function
        // that returns a value. The caller then gets an empty card.
        ADD_FAILURE() << "no card titled " << title;
        return {};
    }
    // Looks at the tables directly instead of through the store, which lets a test count rows that
    // the store's own calls would hide.
    static std::vector<db::Row> sql(std::string_view query) {
        db::Connection conn;
        return conn.query(query);
    }
    // Counts verdict rows over all users and courses, so a stray row anywhere shows up.
    static std::size_t flag_rows() { return sql("SELECT 1 FROM class_memory_flag").size(); }
    // The answer has two layers: the outer one fails on a title collision, the inner one is empty
    // when the user has no such card. This helper expects neither to happen.
    static Card edit(std::int64_t id, std::optional<std::string> title, std::optional<std::string> content,
                     std::optional<bool> pinned = std::nullopt, std::optional<bool> dismissed = std::nullopt) {
        auto done = update_card(USER, id, title, content, pinned, dismissed);
        EXPECT_TRUE(done.has_value());
        EXPECT_TRUE(done && *done);
        // Checked again because the expectations above do not stop the test, and dereferencing an
        // empty answer would be undefined.
        return done && *done ? **done : Card{};
    }
};

// ---- Scans and the student's word ----

TEST_F(ClassmemTest, RescanRevisesScannedCardsInPlaceAndNeverTouchesStudentCards) {
    auto first = upsert_scanned(USER, COURSE, {penalty("Late work", 0.05), card("descriptor", "Format", "lab")});
    EXPECT_EQ(to_json(first).dump(), R"({"added":2,"revised":0,"skipped":0})");
    auto mine = add_card(USER, COURSE, "expectation", "Office hours", "Go on Tuesdays.");
    ASSERT_TRUE(mine && *mine);
    const Card late = find("Late work");
    const Card student = **mine;

    // Same kind and title, hence the same card, but without the value key and number that the
    // first scan gave it.
    auto rescan = card("rule", "Late work", "10% a day");
    rescan.source_ref = "announcement";
    auto second = upsert_scanned(USER, COURSE, {rescan, card("expectation", "Office hours", "scan's words")});
    // "Late work" is revised. "Office hours" is skipped, because the student owns that kind and
    // title. "Format" is absent from the reply and adds to none of the counts.
    EXPECT_EQ(to_json(second).dump(), R"({"added":0,"revised":1,"skipped":1})");

    Card revised = find("Late work");
    // The row is updated, not replaced: the id and the creation time survive, so references to the
    // card stay good.
    EXPECT_EQ(revised.id, late.id);
    EXPECT_EQ(revised.content, "10% a day");
    EXPECT_EQ(revised.source_ref, "announcement");
    EXPECT_EQ(revised.value_key, std::nullopt);  // absent in the reply: cleared
    EXPECT_EQ(revised.created_at, late.created_at);
    EXPECT_EQ(revised.origin, "scanned");
    EXPECT_EQ(to_json(find("Office hours")), to_json(student));  // not even updated_at moved
    EXPECT_EQ(find("Format").content, "lab");                    // not in the reply: left alone
    // Two scanned cards and the student's one; a fourth row would mean that a rescan had made a
    // twin.
    EXPECT_EQ(sql("SELECT 1 FROM class_memory").size(), 3u);
}

TEST_F(ClassmemTest, DismissedCardStaysDismissedThroughRescans) {
    (void)upsert_scanned(USER, COURSE, {card("rule", "APA"), card("rule", "No AI")});
    Card dismissed = edit(find("APA").id, {}, {}, {}, true);
    EXPECT_TRUE(dismissed.dismissed);
    EXPECT_EQ(dismissed.origin, "scanned");  // a verdict is no authorship
    // The verdict is written to its own row as well as to the card.
    EXPECT_EQ(flag_rows(), 1u);

    auto counts = upsert_scanned(USER, COURSE, {card("rule", "APA", "APA 7th edition"), card("rule", "No AI")});
    // The dismissed card counts as revised too. Its words follow the scan while its verdict stays,
    // so restoring it later shows the current text.
    EXPECT_EQ(counts.revised, 2);
    EXPECT_EQ(titles(), std::vector<std::string>{"No AI"});
    Card after = find("APA");
    EXPECT_TRUE(after.dismissed);
    EXPECT_EQ(after.content, "APA 7th edition");

    // Restoring it removes the verdict row: both flags 0 means no row.
    (void)edit(after.id, {}, {}, {}, false);
    EXPECT_EQ(flag_rows(), 0u);
    EXPECT_EQ(titles().size(), 2u);
}

TEST_F(ClassmemTest, FirstScanOnAFreshDeviceTakesTheVerdictsFromFlagRows) {
    // A restore brings the flag rows and no scanned cards.
    (void)get_cards(USER, COURSE);  // the tables come with the first store call
    {
        // Verdicts are planted by hand, one dismissed, one pinned and one for course 999 that must
        // have no effect here.
        db::Connection conn;
        conn.run(
            "INSERT INTO class_memory_flag (user_id, course_id, kind, title, pinned, dismissed, updated_at) "
            "VALUES (1, 101, 'rule', 'Curve', 0, 1, 'then'), (1, 101, 'descriptor', 'Level', 1, 0, 'then'), "
            "(1, 999, 'rule', 'Other class', 1, 1, 'then')");
    }
    auto counts =
        upsert_scanned(USER, COURSE, {card("rule", "Curve"), card("descriptor", "Level"), card("rule", "Quizzes")});
    // Cards with a waiting verdict still count as added, since no card row existed for them.
    EXPECT_EQ(counts.added, 3);
    EXPECT_TRUE(find("Curve").dismissed);
    EXPECT_FALSE(find("Curve").pinned);
    EXPECT_TRUE(find("Level").pinned);
    EXPECT_FALSE(find("Quizzes").pinned || find("Quizzes").dismissed);
    // "Level" leads because it is pinned, ahead of a rule that would otherwise rank higher.
    // "Curve" arrives already dismissed and stays out.
    EXPECT_EQ(titles(), (std::vector<std::string>{"Level", "Quizzes"}));
}

TEST_F(ClassmemTest, RetitlingAPinnedScannedCardMovesTheVerdictWithIt) {
    (void)upsert_scanned(USER, COURSE, {penalty("Late work", 0.05)});
    Card pinned = edit(find("Late work").id, {}, {}, true);
    ASSERT_EQ(flag_rows(), 1u);

    // New words make the card the student's: the title is trimmed, the origin changes, and the
    // value key and number go, because they described the scan's wording. The pin stays on the
    // card.
    Card renamed = edit(pinned.id, "  Late penalty ", {});
    EXPECT_EQ(renamed.title, "Late penalty");
    EXPECT_EQ(renamed.origin, "student");
    EXPECT_TRUE(renamed.pinned);
    EXPECT_EQ(renamed.value_key, std::nullopt);
    EXPECT_EQ(renamed.value_num, std::nullopt);
    EXPECT_EQ(flag_rows(), 0u);  // the student card is mirrored whole; no verdict under either title

    // A rescan that still says "Late work" creates a plain new card, not a pinned twin.
    (void)upsert_scanned(USER, COURSE, {penalty("Late work", 0.05)});
    EXPECT_FALSE(find("Late work").pinned);
    // Two separate cards now, the pinned student card first.
    EXPECT_EQ(titles(), (std::vector<std::string>{"Late penalty", "Late work"}));
}

TEST_F(ClassmemTest, CollidingRetitleChangesNothingFlagRowIncluded) {
    (void)upsert_scanned(USER, COURSE, {penalty("Late work", 0.05), card("rule", "APA"), card("descriptor", "Lab")});
    const Card late = edit(find("Late work").id, {}, {}, true);
    ASSERT_EQ(flag_rows(), 1u);

    // The title is taken by another rule card. New words, an unpin and a dismissal are offered
    // along with it, and none may be applied when the title is refused.
    auto clash = update_card(USER, late.id, "APA", "new words", false, true);
    ASSERT_FALSE(clash);
    EXPECT_FALSE(clash.error().message.empty());
    EXPECT_EQ(to_json(find("Late work")), to_json(late));
    EXPECT_EQ(flag_rows(), 1u);
    // The number is still served, which shows that the card kept its value and is still visible.
    EXPECT_EQ(get_values(USER, LATE_PENALTY_RATE).at(COURSE), 0.05);

    // The same title under another kind is another identity.
    EXPECT_EQ(edit(late.id, "Lab", {}).title, "Lab");
    // A student card colliding with a scanned one, and a new card on a taken identity.
    auto mine = add_card(USER, COURSE, "rule", "Mine", "x");
    ASSERT_TRUE(mine && *mine);
    EXPECT_FALSE(update_card(USER, (*mine)->id, "APA", {}, {}, {}));
    // Trimming comes before the identity check, so the padded title meets the existing "APA". The
    // refusal is the outer error, not the empty answer that blank text gets.
    EXPECT_FALSE(add_card(USER, COURSE, "rule", " APA ", "again"));
    // The course is part of the identity, so the same kind and title is free in another class.
    EXPECT_TRUE(add_card(USER, COURSE + 1, "rule", "APA", "another class"));
}

// ---- Order, window and values ----

TEST_F(ClassmemTest, CanonicalOrderPinnedThenKindThenDateThenNewest) {
    (void)upsert_scanned(
        USER, COURSE,
        {card("outcome", "Outcome"), card("mystery", "Unknown kind"), card("struggle", "Struggle"),
         announcement("Old news", "2026-09-01T12:00:00Z"), card("announcement", "Undated news"),
         announcement("New news", "2026-09-12T12:00:00Z"), card("rule", "Rule A"), card("rule", "Rule B"),
         card("expectation", "Expectation"), card("instructor", "Dr. Reyes"), card("descriptor", "Descriptor")});
    (void)edit(find("Struggle").id, {}, {}, true);
    // "Struggle" leads through its pin alone. Rule B precedes Rule A because it was stored later,
    // dated news runs newest first with the undated one after it, and a kind the ranking does not
    // know comes last.
    EXPECT_EQ(titles(Dismissed::Exclude, std::nullopt),
              (std::vector<std::string>{"Struggle", "Rule B", "Rule A", "Descriptor", "Dr. Reyes", "New news",
                                        "Old news", "Undated news", "Expectation", "Outcome", "Unknown kind"}));
    EXPECT_EQ(kind_rank("rule"), 0);
    EXPECT_EQ(kind_rank("outcome"), 6);
    // Ranking is case-sensitive: "Rule" falls to 99, the rank for unknown kinds, while "rule" is
    // 0.
    EXPECT_EQ(kind_rank("Rule"), 99);
}

// Seven announcements and five rules go in, one more of each than is shown. News 1 has the oldest
// date and Rule 1 was stored first, so those two drop out.
TEST_F(ClassmemTest, WindowShowsSixAnnouncementsAndFourOfEveryOtherKind) {
    std::vector<ScannedCard> deck;
    // The date is built with a fixed "0" before the day, so this loop must stay below 10.
    for (int day = 1; day <= 7; ++day)
        deck.push_back(announcement("News " + std::to_string(day), "2026-09-0" + std::to_string(day) + "T12:00:00Z"));
    deck.push_back(penalty("Rule 1", 0.1));  // the oldest-created rule carries the penalty
    for (int i = 2; i <= 5; ++i) deck.push_back(card("rule", "Rule " + std::to_string(i)));
    (void)upsert_scanned(USER, COURSE, deck);

    auto visible = titles();
    EXPECT_EQ(visible, (std::vector<std::string>{"Rule 5", "Rule 4", "Rule 3", "Rule 2", "News 7", "News 6", "News 5",
                                                 "News 4", "News 3", "News 2"}));
    EXPECT_TRUE(get_values(USER, LATE_PENALTY_RATE).empty());  // the carrier is hidden

    // Pinning shows a hidden card again, and it counts against nothing.
    (void)edit(find("News 1").id, {}, {}, true);
    (void)edit(find("Rule 1").id, {}, {}, true);
    visible = titles();
    // The ten from before plus the two pinned ones. Pinned cards take no place in the window, so
    // nothing else is pushed out.
    EXPECT_EQ(visible.size(), 12u);
    // Among pinned cards the kind still decides, which puts the rule before the announcement.
    EXPECT_EQ(visible[0], "Rule 1");
    EXPECT_EQ(visible[1], "News 1");
    EXPECT_EQ(get_values(USER, LATE_PENALTY_RATE), (std::map<std::int64_t, double>{{COURSE, 0.1}}));

    // The number given narrows announcements alone: two pinned cards, four rules and two
    // announcements. With no window at all, the next line gets the full twelve.
    EXPECT_EQ(titles(Dismissed::Exclude, 2).size(), 2u + 4u + 2u);
    EXPECT_EQ(titles(Dismissed::Exclude, std::nullopt).size(), 12u);
}

TEST_F(ClassmemTest, ValuesComeFromTheFirstVisibleCarrier) {
    // Course 1: a newer carrier wins, a pinned one beats both.
    (void)upsert_scanned(USER, 1, {penalty("Old rate", 0.02), penalty("New rate", 0.04)});
    // Course 2: the only carrier is dismissed.
    (void)upsert_scanned(USER, 2, {penalty("Rate", 0.5)});
    (void)update_card(USER, get_cards(USER, 2)[0].id, {}, {}, {}, true);
    // Course 3: a carrier whose words the student edits loses its value.
    (void)upsert_scanned(USER, 3, {penalty("Rate", 0.03)});
    // Another user, and another key.
    (void)upsert_scanned(2, 4, {penalty("Rate", 0.07)});
    // Carries a number under another key, so course 5 must be absent from the late penalty map and
    // present in its own.
    auto other = card("rule", "Other");
    other.value_key = "points_dropped";
    other.value_num = 2;
    (void)upsert_scanned(USER, 5, {other});

    // Course 1 gives 0.04 from the newer card, course 3 gives 0.03. Course 2 is missing because
    // its carrier is dismissed, course 4 because it belongs to user 2.
    EXPECT_EQ(get_values(USER, LATE_PENALTY_RATE), (std::map<std::int64_t, double>{{1, 0.04}, {3, 0.03}}));
    // Newest comes first within a kind, so the older carrier sits at index 1. The assertion on its
    // title guards that before it is pinned.
    auto old_rate = get_cards(USER, 1)[1];
    ASSERT_EQ(old_rate.title, "Old rate");
    (void)update_card(USER, old_rate.id, {}, {}, true, {});
    (void)update_card(USER, get_cards(USER, 3)[0].id, {}, "Ten percent now.", {}, {});
    // The pin moves "Old rate" to the front and its 0.02 replaces 0.04. Course 3 drops out, since
    // the student's edit cleared the number along with the scan's words.
    EXPECT_EQ(get_values(USER, LATE_PENALTY_RATE), (std::map<std::int64_t, double>{{1, 0.02}}));
    EXPECT_EQ(get_values(USER, "points_dropped"), (std::map<std::int64_t, double>{{5, 2.0}}));
    EXPECT_EQ(get_values(2, LATE_PENALTY_RATE), (std::map<std::int64_t, double>{{4, 0.07}}));
}

TEST_F(ClassmemTest, ValuesAgreeWithWalkingEachVisibleDeck) {
    // A mixed set of decks: the one-query reading must match the window of get_cards, class by class.
    unsigned seed = 7;
    // A small generator with a fixed seed gives the same decks on each run, so a failure can be
    // repeated. The unsigned product may wrap, which is defined, and results lie between 0 and 99.
    // Adding or moving a draw changes the decks that follow.
    auto next = [&] {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % 100;
    };
    // "rule" is listed twice and so comes up about twice as often, enough to overrun its window of
    // four in many decks. "misc" stands for an unknown kind.
    const char* kinds[] = {"rule", "announcement", "descriptor", "rule", "struggle", "misc"};
    for (std::int64_t course = 1; course <= 25; ++course) {
        std::vector<ScannedCard> deck;
        for (int i = 0; i < 14; ++i) {
            auto c = card(kinds[next() % 6], "card " + std::to_string(i));
            // The day is 10 plus 0 to 19, so it has two digits and stays within September.
            if (next() < 30) c.occurred_at = "2026-09-" + std::to_string(10 + next() % 20) + "T00:00:00Z";
            if (next() < 25) {
                c.value_key = std::string(LATE_PENALTY_RATE);
                // Gives 0.01 to 1.00, so a real value cannot be mistaken for zero.
                c.value_num = (next() + 1) / 100.0;
            }
            deck.push_back(c);
        }
        (void)upsert_scanned(USER, course, deck);
    }
    {
        db::Connection conn;
        // Flags are set straight in the table, spread by id without regard to kind or course. Some
        // cards get both: id 7 divides by 7 and leaves 1 when divided by 6, and so does each 42nd
        // id after it.
        conn.run("UPDATE class_memory SET pinned = (id % 7 = 0), dismissed = (id % 6 = 1)");
    }
    // The slow way to the answer: walk the visible deck of a class from the top and take the first
    // card that holds the key with a number.
    std::map<std::int64_t, double> expected;
    for (std::int64_t course = 1; course <= 25; ++course)
        for (const auto& c : get_cards(USER, course))
            if (c.value_key == LATE_PENALTY_RATE && c.value_num) {
                expected[course] = *c.value_num;
                // Ends the walk of this one class. Without it a later carrier would overwrite the
                // first.
                break;
            }
    // Guards the comparison: two empty maps would agree too, so more than five classes must have a
    // value.
    EXPECT_GT(expected.size(), 5u);
    EXPECT_EQ(get_values(USER, LATE_PENALTY_RATE), expected);
}

// ---- Student writes ----

TEST_F(ClassmemTest, AddCardNormalisesAndRefusesBlanks) {
    // 2002 characters in 2005 bytes, as the accented letter takes two. Cut at 2000 characters it
    // keeps one of the three, which is 2001 bytes; a cut by bytes would split a letter.
    const std::string long_text = std::string(1999, 'a') + "\u00e9\u00e9\u00e9";  // cut counts characters
    struct Case {
        const char* name;
        std::string kind, title, content;
        std::optional<std::string> kind_stored, title_stored, content_stored;  // none: refused
    };
    // Trimming covers Unicode spaces as well: the no-break space goes from "Essay 1", and a title
    // holding just an ideographic space counts as blank. The kind "Rule" is stored as "rule".
    const Case cases[] = {
        {"plain", "struggle", "Citations", "Cite every figure.", "struggle", "Citations", "Cite every figure."},
        {"unknown kind", "Rule", "Margins", "One inch.", "rule", "Margins", "One inch."},
        {"trimmed", "outcome", "\u00a0 Essay 1 \n", "\tB+ ", "outcome", "Essay 1", "B+"},
        {"cut", "rule", "Long", long_text, "rule", "Long", std::string(1999, 'a') + "\u00e9"},
        {"blank title", "rule", " \u3000 ", "note", {}, {}, {}},
        {"blank content", "rule", "title", "", {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto added = add_card(USER, COURSE, c.kind, c.title, c.content);
        // A refusal for blank text is no error. The outer answer succeeds and the inner one is
        // empty, which is why it is tested separately below.
        ASSERT_TRUE(added);
        if (!c.title_stored) {
            EXPECT_FALSE(*added);
            continue;
        }
        ASSERT_TRUE(*added);
        const Card& got = **added;
        EXPECT_EQ(got.kind, c.kind_stored);
        EXPECT_EQ(got.title, c.title_stored);
        EXPECT_EQ(got.content, c.content_stored);
        EXPECT_EQ(got.origin, "student");
        // A new card has one timestamp in both columns, so a difference means that it was changed
        // later.
        EXPECT_EQ(got.created_at, got.updated_at);
    }
    // Four of the six cases were accepted; the two blank ones left no row behind.
    EXPECT_EQ(sql("SELECT 1 FROM class_memory").size(), 4u);
}

TEST_F(ClassmemTest, EditsThatChangeNothing) {
    (void)upsert_scanned(USER, COURSE, {penalty("Late work", 0.05)});
    const Card stored = find("Late work");
    struct Case {
        const char* name;
        std::optional<std::string> title, content;
        std::optional<bool> pinned, dismissed;
    };
    // One blank field voids the whole edit: the pin and the dismissal sent with it are dropped as
    // well, and so is the valid new title in the second case.
    const Case cases[] = {
        {"blank title with a pin", " ", {}, true, {}},
        {"blank content with a dismissal", "New", "\n", {}, true},
        {"nothing given", {}, {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = update_card(USER, stored.id, c.title, c.content, c.pinned, c.dismissed);
        ASSERT_TRUE(answer && *answer);
        // The caller still gets the stored card back, unchanged down to updated_at, since the JSON
        // holds that too.
        EXPECT_EQ(to_json(**answer), to_json(stored));
        EXPECT_EQ(to_json(find("Late work")), to_json(stored));
    }
    // The pin and the dismissal that were dropped must not have reached the verdict table either.
    EXPECT_EQ(flag_rows(), 0u);
    // Someone else's card, or no card at all.
    auto foreign = update_card(2, stored.id, "Mine", {}, true, {});
    // A card of another user is answered like one that does not exist: no error and no card.
    ASSERT_TRUE(foreign);
    EXPECT_FALSE(*foreign);
    EXPECT_FALSE(*update_card(USER, 12345, {}, {}, true, {}));
    EXPECT_FALSE(get_card(2, stored.id));
}

TEST_F(ClassmemTest, PinningAStudentCardKeepsNoFlagRow) {
    auto mine = add_card(USER, COURSE, "rule", "Mine", "x");
    ASSERT_TRUE(mine && *mine);
    // Both flags are set at once and live on the card itself. The separate verdict rows are for
    // scanned cards, which a scan may have to create afresh.
    Card pinned = edit((*mine)->id, {}, {}, true, true);
    EXPECT_TRUE(pinned.pinned && pinned.dismissed);
    EXPECT_EQ(flag_rows(), 0u);
}

TEST_F(ClassmemTest, RetiringInstructorCardsKeepsTheNamedOneAndTheStudents) {
    (void)upsert_scanned(USER, COURSE,
                         {card("instructor", "Dr. Smith"), card("instructor", "Dr. Smyth"),
                          card("instructor", "J. Smith"), card("rule", "Dr. Smith")});
    (void)upsert_scanned(USER, COURSE + 1, {card("instructor", "Dr. Other")});
    (void)add_card(USER, COURSE, "instructor", "My note on Smith", "kind");
    (void)edit(find("Dr. Smyth").id, {}, {}, {}, true);  // a verdict on a card about to go

    // Two scanned instructor cards go, the ones whose titles differ from the given name. The rule
    // with that same title stays because of its kind, and the student's note because of its
    // origin.
    EXPECT_EQ(retire_instructor_cards(USER, COURSE, "Dr. Smith"), 2);
    // The rule comes first by rank, then the instructor cards with the student's later one ahead.
    EXPECT_EQ(titles(Dismissed::Include, std::nullopt),
              (std::vector<std::string>{"Dr. Smith", "My note on Smith", "Dr. Smith"}));
    // The verdict outlives the card it was given to. If a later scan names that card again, it
    // comes back dismissed.
    EXPECT_EQ(flag_rows(), 1u);
    EXPECT_EQ(get_cards(USER, COURSE + 1).size(), 1u);
    // Repeating the call finds nothing more to retire, so it can follow each scan.
    EXPECT_EQ(retire_instructor_cards(USER, COURSE, "Dr. Smith"), 0);
}

TEST_F(ClassmemTest, CardJsonKeepsColumnOrderAndDeckAddsTheDisplayDate) {
    (void)upsert_scanned(USER, COURSE, {announcement("Quiz moved", "2026-09-12T15:00:00Z"), penalty("Late", 0.03)});
    Card news = find("Quiz moved");
    auto row = get_card(USER, news.id);
    ASSERT_TRUE(row);
    // A single card is written as its row: flags as 0 and 1, unset fields as null, keys in column
    // order. The timestamps are taken from the card because they depend on the clock.
    EXPECT_EQ(to_json(*row).dump(),
              R"({"id":)" + std::to_string(news.id) +
                  R"(,"user_id":1,"course_id":101,"kind":"announcement","title":"Quiz moved","content":"says so",)"
                  R"("origin":"scanned","pinned":0,"dismissed":0,"source_ref":"announcement","value_key":null,)"
                  R"("value_num":null,"occurred_at":"2026-09-12T15:00:00Z","created_at":")" +
                  news.created_at + R"(","updated_at":")" + news.updated_at + "\"}");

    // The rule outranks the announcement, so it is at index 0 although it was stored second.
    auto deck = to_json(get_cards(USER, COURSE));
    ASSERT_EQ(deck.size(), 2u);
    EXPECT_EQ(deck[0]["title"], "Late");
    EXPECT_EQ(deck[0]["value_num"], 0.03);
    // The display key is present even without a date, as null, so a reader can count on finding
    // it.
    EXPECT_EQ(deck[0]["occurred_display"], nullptr);
    EXPECT_EQ(deck[1]["occurred_display"], "Sep 12");
    EXPECT_EQ(deck[1].back(), "Sep 12");  // the last key
}

// ---- Preparation of the database ----

TEST_F(ClassmemTest, EmptyPlaceholderTableIsDroppedAndRebuilt) {
    {
        // This runs before the first store call. The planted table has no title column, so cards
        // could not be stored in it.
        db::Connection conn;
        conn.exec(
            "CREATE TABLE class_memory (id INTEGER PRIMARY KEY, user_id INTEGER, course_id INTEGER, kind TEXT, "
            "content TEXT, created_at TEXT)");
    }
    ASSERT_TRUE(add_card(USER, COURSE, "rule", "APA", "7th edition"));
    EXPECT_EQ(titles(), std::vector<std::string>{"APA"});
    // With no rows to lose, the old table is dropped and no copy is kept aside.
    EXPECT_TRUE(sql("SELECT name FROM sqlite_master WHERE name LIKE 'class_memory_legacy_%'").empty());
}

TEST_F(ClassmemTest, PlaceholderTableWithRowsIsMovedAsideNeverDropped) {
    {
        db::Connection conn;
        // The old table also holds an index under the name that the new deck uses. SQLite keeps an
        // index with its table through a rename, and index names are unique within a schema, so
        // the old one must give the name up.
        conn.exec(
            "CREATE TABLE class_memory (id INTEGER PRIMARY KEY, user_id INTEGER, course_id INTEGER, kind TEXT, "
            "content TEXT, created_at TEXT); "
            "CREATE INDEX idx_class_memory_course ON class_memory (user_id, course_id);");
        conn.run(
            "INSERT INTO class_memory (user_id, course_id, kind, content, created_at) VALUES "
            "(1, 101, 'rule', 'old note', 'then'), (1, 102, 'rule', 'older note', 'then')");
    }
    // Started before the store call, because the notice about the moved table is written while
    // that call prepares the database.
    log::Capture capture;
    EXPECT_TRUE(get_cards(USER, COURSE).empty());
    EXPECT_TRUE(capture.contains("class_memory_legacy_"));

    auto legacy = sql("SELECT name FROM sqlite_master WHERE type = 'table' AND name LIKE 'class_memory_legacy_%'");
    ASSERT_EQ(legacy.size(), 1u);
    const std::string name = *legacy[0].text("name");
    // The suffix is 15 characters: eight digits for the day, a T and six digits for the time.
    ASSERT_EQ(name.size(), std::string("class_memory_legacy_").size() + 15) << name;
    EXPECT_TRUE(std::regex_match(name, std::regex("class_memory_legacy_[0-9]{8}T[0-9]{6}"))) << name;
    EXPECT_EQ(sql("SELECT content FROM " + name).size(), 2u);

    // The new deck works and has its own index.
    ASSERT_TRUE(add_card(USER, COURSE, "rule", "APA", "7th edition"));
    EXPECT_EQ(titles(), std::vector<std::string>{"APA"});
    auto index = sql("SELECT tbl_name FROM sqlite_master WHERE name = 'idx_class_memory_course'");
    ASSERT_EQ(index.size(), 1u);
    // The name has to belong to the new table. An index left on the old one would still be found
    // by the query above.
    EXPECT_EQ(index[0].text("tbl_name"), "class_memory");
}

TEST_F(ClassmemTest, CurrentShapeMissingLaterColumnsGainsThem) {
    {
        db::Connection conn;
        // This table already has titles and origins and lacks value_key, value_num and
        // occurred_at. Adding them in place keeps its row, unlike the placeholder tables above.
        conn.exec(
            "CREATE TABLE class_memory (id INTEGER PRIMARY KEY, user_id INTEGER NOT NULL, course_id INTEGER NOT NULL, "
            "kind TEXT NOT NULL, title TEXT NOT NULL, content TEXT NOT NULL, origin TEXT NOT NULL, "
            "pinned INTEGER NOT NULL DEFAULT 0, dismissed INTEGER NOT NULL DEFAULT 0, source_ref TEXT, "
            "created_at TEXT NOT NULL, updated_at TEXT NOT NULL, UNIQUE (user_id, course_id, kind, title))");
        conn.run(
            "INSERT INTO class_memory (user_id, course_id, kind, title, content, origin, created_at, updated_at) "
            "VALUES (1, 101, 'rule', 'Kept', 'from before', 'student', 'then', 'then')");
    }
    (void)upsert_scanned(USER, COURSE, {penalty("Late", 0.2)});
    // Both are rules, and the one just scanned comes first as the newer. The row from before is
    // still in the deck.
    EXPECT_EQ(titles(), (std::vector<std::string>{"Late", "Kept"}));
    EXPECT_EQ(get_values(USER, LATE_PENALTY_RATE).at(COURSE), 0.2);
}

TEST_F(ClassmemTest, ThreadsMeetingAColdDatabasePrepareItOnce) {
    // Several fresh files, each with a placeholder deck holding a row, hit by eight threads at once.
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        // A new path per round gives a database that has not been prepared yet. The reload makes
        // the changed setting take effect before the connection below is opened.
        env().set("DB_PATH", (dir() / ("cold" + std::to_string(round)) / "app.db").string());
        reload();
        {
            db::Connection conn;
            conn.exec(
                "CREATE TABLE class_memory (id INTEGER PRIMARY KEY, user_id INTEGER, course_id INTEGER, kind TEXT, "
                "content TEXT, created_at TEXT)");
            conn.run(
                "INSERT INTO class_memory (user_id, course_id, kind, content, created_at) "
                "VALUES (1, 101, 'rule', 'old', 'then')");
        }
        constexpr int THREADS = 8;
        // Holds the threads until the eighth has arrived, so that their first calls fall together
        // and compete to prepare the same file.
        std::latch start(THREADS);
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t) {
            // The thread number is captured by value, as the loop changes it while threads are
            // already running.
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                // An exception that leaves a thread's function ends the whole process, so it is
                // caught here and reported as a test failure.
                try {
                    if (t % 2 == 0)
                        (void)add_card(USER, COURSE, "rule", "Card " + std::to_string(t), "x");
                    else
                        (void)get_values(USER, LATE_PENALTY_RATE);
                } catch (const std::exception& e) {
                    ++failures;
                    ADD_FAILURE() << e.what();
                }
            });
        }
        // Joined before the checks, which read what the threads wrote.
        for (auto& th : threads) th.join();
        EXPECT_EQ(failures, 0);
        // Exactly one table set aside: two would mean that the preparation ran twice, none that
        // the old row was lost.
        EXPECT_EQ(sql("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name LIKE 'class_memory_legacy_%'").size(),
                  1u);
        // Threads 0, 2, 4 and 6 add a card, so four are expected. They are all rules, and the deck
        // shows four of a kind, so more threads would need a wider view here.
        EXPECT_EQ(titles().size(), THREADS / 2u);
    }
}

// ---- Instructor readings and scan rows ----

TEST_F(ClassmemTest, StatsLineWritesOnlyFetchedNumbers) {
    struct Case {
        const char* name;
        std::optional<double> rating, difficulty, would_take_again;
        std::optional<std::int64_t> num_ratings;
        const char* expected;
    };
    // Numbers are written with up to six significant digits and no trailing zeros: 4.0 becomes 4,
    // 3.14159265 becomes 3.14159 and 66.66666 becomes 66.6667. A missing number drops its phrase,
    // and a count without a rating reads as no ratings yet, even when it is 7.
    const Case cases[] = {
        {"all", 4.0, 3.25, 80.0, 12,
         "RateMyProfessors: 4/5 across 12 ratings, difficulty 3.25/5, 80% would take again."},
        {"six digits",
         3.14159265,
         {},
         66.66666,
         1,
         "RateMyProfessors: 3.14159/5 across 1 ratings, 66.6667% would take again."},
        {"difficulty only", {}, 2.5, {}, {}, "RateMyProfessors: difficulty 2.5/5."},
        {"rating without a count", 3.75, {}, {}, {}, "RateMyProfessors: 3.75/5."},
        {"nothing", {}, {}, {}, 7, "RateMyProfessors has a page for Ana Ruiz but no ratings yet."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InstructorFields f;
        f.name = "Ana Ruiz";
        f.rating = c.rating;
        f.difficulty = c.difficulty;
        f.would_take_again = c.would_take_again;
        f.num_ratings = c.num_ratings;
        EXPECT_EQ(stats_line(f), c.expected);
    }
}

TEST_F(ClassmemTest, InstructorReadingIsReplacedWhole) {
    EXPECT_FALSE(get_instructor(USER, COURSE));
    // Filled by position, so the order of the struct's members matters. The two empty values
    // before the tags leave summary_error and error unset.
    InstructorFields full{"Ana Ruiz",
                          "State University",
                          4.5,
                          3.0,
                          90.0,
                          20,
                          "Biology",
                          "https://rmp/1",
                          "Clear lectures.",
                          {},
                          {},
                          {{"Tough grader", 5}, {"Caring", 3}}};
    auto written = upsert_instructor(USER, COURSE, full);
    auto read = get_instructor(USER, COURSE);
    ASSERT_TRUE(read);
    // What the write returns equals what a later read finds, so a caller can use it without
    // reading again.
    EXPECT_EQ(to_json(*read), to_json(written));
    EXPECT_EQ(to_json(*read).dump(),
              R"({"user_id":1,"course_id":101,"name":"Ana Ruiz","school":"State University","rating":4.5,)"
              R"("difficulty":3.0,"would_take_again":90.0,"num_ratings":20,"department":"Biology",)"
              R"("tags":[{"name":"Tough grader","count":5},{"name":"Caring","count":3}],"rmp_url":"https://rmp/1",)"
              R"("summary":"Clear lectures.","summary_error":null,"error":null,"fetched_at":")" +
                  written.fetched_at + "\"}");

    // A failed reading carries a name, a school and an error. Writing it clears the rating,
    // summary and tags of the earlier one instead of mixing old numbers with a new error.
    InstructorFields failed;
    failed.name = "A. Ruiz";
    failed.school = "State";
    failed.error = "No match on the ratings site.";
    (void)upsert_instructor(USER, COURSE, failed);
    auto after = get_instructor(USER, COURSE);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->fields.name, "A. Ruiz");
    EXPECT_EQ(after->fields.rating, std::nullopt);
    EXPECT_EQ(after->fields.summary, std::nullopt);
    EXPECT_TRUE(after->fields.tags.empty());
    // No tags are stored as a null column but shown as an empty list, so readers of the JSON can
    // loop over it without a null check.
    EXPECT_EQ(to_json(*after)["tags"], nlohmann::ordered_json::array());
    EXPECT_TRUE(sql("SELECT tags_json FROM class_instructor")[0].is_null("tags_json"));
    // The second write replaced the row of this user and course and did not add another.
    EXPECT_EQ(sql("SELECT 1 FROM class_instructor").size(), 1u);
}

TEST_F(ClassmemTest, ScanRowsOpenRunningAndCloseWithWhatTheyWereGiven) {
    EXPECT_FALSE(latest_scan(USER, COURSE));
    // A scan opens as running, with its end, error, model and cost all null until it is closed.
    auto first = start_scan(USER, COURSE);
    EXPECT_EQ(to_json(first).dump(), R"({"id":)" + std::to_string(first.id) +
                                         R"(,"user_id":1,"course_id":101,"status":"running","started_at":")" +
                                         first.started_at +
                                         R"(","finished_at":null,"error":null,"model":null,"cost":null})");
    auto second = start_scan(USER, COURSE);
    (void)start_scan(USER, COURSE + 1);
    // The newest scan of this user and course is returned. The one started after it is for another
    // course and must not show up.
    EXPECT_EQ(latest_scan(USER, COURSE)->id, second.id);
    EXPECT_FALSE(latest_scan(2, COURSE));

    // Closes the older scan while the newer one is still open; the id decides which row is
    // written.
    auto failed = finish_scan(first.id, ScanStatus::Error, "The model did not answer.", "m1", 0.25);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, "error");
    EXPECT_EQ(failed->cost, 0.25);
    EXPECT_TRUE(failed->finished_at);
    // Closing again writes the absent fields as null.
    auto ok = finish_scan(first.id, ScanStatus::Ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, "ok");
    EXPECT_EQ(ok->error, std::nullopt);
    EXPECT_EQ(ok->model, std::nullopt);
    EXPECT_EQ(ok->cost, std::nullopt);
    // Closing an unknown id gives an empty answer and creates no scan.
    EXPECT_FALSE(finish_scan(99999, ScanStatus::Ok));
    // The latest scan is still the second, which was not closed, so finishing the first twice did
    // not touch it.
    EXPECT_EQ(latest_scan(USER, COURSE)->status, "running");
}

}  // namespace
}  // namespace tw::classmem
