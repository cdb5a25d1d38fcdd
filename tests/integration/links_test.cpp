// Link enrichment over real HTTP: Canvas and YouTube are the loopback fakes, the caption fetcher
// and the title lookup are the real ones. Only the 1.5-second wait before a second caption attempt
// is replaced, by one that records it (and, where a test needs it, ends a stall).
#include <algorithm>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/dates.hpp"
#include "fakes/fake_canvas.hpp"
#include "fakes/fake_youtube.hpp"
#include "projects/links.hpp"
#include "projects/videos.hpp"
#include "records/db.hpp"
#include "support/testkit.hpp"

namespace tw::test {
namespace {

using namespace std::chrono_literals;
using canvas::Source;
using Kind = FakeYouTube::Kind;

const std::string HOST = "https://northbrook.instructure.com";
// Follows the count in the closing error entry, as in "transcripts: 12" plus this text. The tests
// compare the whole string, so the leading space matters.
const std::string TRANSCRIPTS_TAIL = " video(s) added link-only (no captions, or YouTube blocked this network)";

std::string watch(const std::string& id) {
    return "https://www.youtube.com/watch?v=" + id;
}

// An 11-character id: "Lecture" and four digits.
std::string lecture(int i) {
    // Pads to four digits: 7 becomes "Lecture0007" and 41 becomes "Lecture0041", both 11
    // characters. The padding length is unsigned, so a number of five digits would wrap it to a
    // huge value and make the string constructor throw.
    std::string digits = std::to_string(i);
    return "Lecture" + std::string(4 - digits.size(), '0') + digits;
}

// Builds a source as it stands before enrichment. No number is set here, yet the first test
// expects links between parents to turn into [1] and [2], their places in the list.
Source parent(std::string kind, std::optional<std::string> url, std::string text) {
    Source s;
    s.kind = std::move(kind);
    s.title = "parent";
    s.canvas_url = std::move(url);
    s.content_text = std::move(text);
    return s;
}

// Drops order and repeats, so a retry of the same video does not show in the result. Tests that
// care about retries also compare the number of hits.
std::set<std::string> ids(const std::vector<FakeYouTube::Hit>& hits) {
    std::set<std::string> out;
    for (const auto& h : hits) out.insert(h.video_id);
    return out;
}

// Joins the two fakes to the code under test: live() points Canvas calls at one, tube() points
// YouTube calls at the other, and both record what they were asked. The waits are recorded here as
// well, so a test can tell a retry from a single attempt without sleeping.
class LinksOverHttp : public SandboxedTest {
protected:
    [[nodiscard]] canvas::Context live() const {
        return canvas::Context{DataSource::Live, {canvas.base_url(), canvas.token()}, 7, "active"};
    }

    // The real calls, with the wait recorded instead of slept, then `on_wait` run.
    [[nodiscard]] links::YouTube tube(std::chrono::milliseconds timeout = 5s) {
        // The time-out is a parameter so that a test of a stalled page can make it short. The wait
        // callback captures the fixture, so the returned object must not outlive the test.
        links::YouTube out{youtube::Settings{yt.base_url(), "", "en", timeout}};
        out.calls.wait = [this](std::chrono::milliseconds d) {
            {
                // Fetches run on several threads, so the list needs the lock. The inner scope
                // gives it up before on_wait runs, which lets that callback take its time or call
                // recorded_waits() without locking the same mutex twice.
                std::lock_guard lock(mutex);
                waits.push_back(d);
            }
            // An unset callback is skipped. It is read without the lock, so a test must set it
            // before any fetch starts.
            if (on_wait) on_wait();
        };
        return out;
    }

    // Returns a copy made under the lock, so the caller can compare it while other threads may
    // still add to the list.
    [[nodiscard]] std::vector<std::chrono::milliseconds> recorded_waits() {
        std::lock_guard lock(mutex);
        return waits;
    }

    // Videos with one caption line each ("Lecture 3 words."), titled "Lecture 3".
    void add_lectures(int count, FakeTrouble trouble = FakeTrouble::None) {
        // Counts from 1, so with a single parent at index 0 the source made from lecture i sits at
        // sources[i]. The later tests index on that.
        for (int i = 1; i <= count; ++i)
            yt.add(lecture(i), {.title = "Lecture " + std::to_string(i),
                                .tracks = {FakeTrack::of({"Lecture " + std::to_string(i) + " words."})},
                                .trouble = trouble});
    }

    FakeCanvas canvas;
    FakeYouTube yt;
    std::function<void()> on_wait;

private:
    std::mutex mutex;
    std::vector<std::chrono::milliseconds> waits;
};

TEST_F(LinksOverHttp, AProjectsLinksBecomeNumberedSourcesAndTheCacheSparesTheSecondRun) {
    // Three different outcomes: captions and title both work, captions are off but the title
    // works, and captions work while the title lookup answers 401.
    yt.add("Vid0Lecture",
           {.title = "Mitosis explained", .tracks = {FakeTrack::of({"Prophase first,", "then metaphase."})}});
    yt.add("NoCaptions1", {.title = "Silent lab demo", .trouble = FakeTrouble::CaptionsOff});
    yt.add("NoOembed001", {.tracks = {FakeTrack::of({"Titles off."})}, .oembed_status = 401});

    const std::string own = HOST + "/courses/41021/assignments/3301204";
    const std::string own_quiz = HOST + "/courses/41021/quizzes/88104";
    const std::string held = HOST + "/courses/41021/pages/final-exam-review";
    const std::string page = HOST + "/courses/41021/pages/lab-6-prep-mitosis";
    const std::string broken = HOST + "/courses/41021/pages/withdrawn-page";
    const std::string embed = "https://www.youtube.com/embed/Vid0Lecture";
    // enrich rewrites the texts and appends to the list in place, so each run needs a fresh copy
    // of the parents.
    auto sources_of = [&] {
        return std::vector<Source>{
            parent("description", own,
                   "Watch (" + embed + ") (" + embed + ") then (" + watch("NoCaptions1") + ") . Prep: (" + page +
                       ") . Review (" + held + ") . The quiz (" + own_quiz + ") and this one (" + own +
                       ") . Missing (" + broken + ") . Also (" + watch("NoOembed001") + ") and (" + embed + ")"),
            parent("module_item", held, "Final review, see (" + held + ") and (" + own + ")"),
        };
    };

    std::vector<Source> sources = sources_of();
    // 3301204 and 88104 are the ids in the own and own_quiz links, which keeps those links from
    // being fetched or numbered within the first parent. The last argument, 12, is the highest
    // number already taken, so the first child gets 13.
    auto errors = links::enrich(sources, 41021, live(), tube(), 3301204, 88104, 12);

    // The withdrawn page is reported by its link, while the video without captions is only
    // counted. The failed title lookup adds no entry.
    EXPECT_EQ(errors, (std::vector<std::string>{"link:" + broken, "transcripts: 1" + TRANSCRIPTS_TAIL}));
    std::vector<std::tuple<std::int64_t, std::string, std::string, std::string>> children;
    // Starts at 2 to skip the parents. The children follow the order in which their links first
    // appear in the text, and the embed link, used three times, makes one child. The withdrawn
    // page uses up no number, so NoOembed001 gets 16 right after the lab page's 15.
    for (std::size_t i = 2; i < sources.size(); ++i)
        children.emplace_back(sources[i].n.value_or(0), sources[i].kind, sources[i].title.value_or("?"),
                              sources[i].canvas_url.value_or("?"));
    EXPECT_EQ(children, (std::vector<std::tuple<std::int64_t, std::string, std::string, std::string>>{
                            {13, "video", "YouTube transcript — Mitosis explained", embed},
                            {14, "video", "YouTube — Silent lab demo", watch("NoCaptions1")},
                            {15, "linked", "Lab 6 Prep: Mitosis", page},
                            {16, "video", "YouTube transcript — YouTube video", watch("NoOembed001")},
                        }));
    EXPECT_EQ(sources[2].content_text, "Prophase first, then metaphase.");
    EXPECT_EQ(sources[3].content_text, std::nullopt);
    EXPECT_EQ(sources[4].content_text->rfind("Watch before lab: (https://www.youtube.com/embed/f-ldPgEfAHI", 0), 0u)
        << *sources[4].content_text;
    EXPECT_EQ(sources[5].content_text, "Titles off.");
    // A number replaces the link together with its parentheses. The link to the second parent
    // becomes [2] without a fetch, while links to the assignment itself, its quiz and the missing
    // page stay as they were.
    EXPECT_EQ(sources[0].content_text, "Watch [13] then [14] . Prep: [15] . Review [2] . The quiz (" + own_quiz +
                                           ") and this one (" + own + ") . Missing (" + broken +
                                           ") . Also [16] and [13]");
    // A source does not cite itself: its own link stays, but the link to the first parent becomes
    // [1].
    EXPECT_EQ(sources[1].content_text, "Final review, see (" + held + ") and [1]");

    // A multiset keeps repeats, so a page fetched twice would fail the comparison. It also proves
    // that the parents' own pages and the quiz were not requested.
    std::multiset<std::string> asked;
    for (const auto& r : canvas.requests()) asked.insert(r.path);
    EXPECT_EQ(asked, (std::multiset<std::string>{"/api/v1/courses/41021/pages/lab-6-prep-mitosis",
                                                 "/api/v1/courses/41021/pages/withdrawn-page"}));
    auto cached = videos::get("NoCaptions1");
    ASSERT_TRUE(cached.has_value());
    EXPECT_EQ(cached->captions, "no");
    EXPECT_EQ(cached->title, "Silent lab demo");
    EXPECT_EQ(videos::get("Vid0Lecture")->transcript, "Prophase first, then metaphase.");
    EXPECT_EQ(videos::get("NoOembed001")->title, std::nullopt);  // a failed lookup is not a title
    EXPECT_TRUE(recorded_waits().empty());

    // The second run asks YouTube only for the title it could not get.
    yt.clear_requests();
    std::vector<Source> again = sources_of();
    (void)links::enrich(again, 41021, live(), tube(), 3301204, 88104, 12);
    std::vector<std::pair<Kind, std::string>> hits;
    for (const auto& h : yt.hits()) hits.emplace_back(h.kind, h.video_id);
    // The stored transcripts and the fresh "no" spare the caption requests, and the stored titles
    // spare the other lookups. Comparing the full list also rules out a repeated lookup.
    EXPECT_EQ(hits, (std::vector<std::pair<Kind, std::string>>{{Kind::Oembed, "NoOembed001"}}));
    EXPECT_EQ(again[3].title, "YouTube — Silent lab demo");
    EXPECT_EQ(again[2].content_text, "Prophase first, then metaphase.");
}

TEST_F(LinksOverHttp, FortyOneVideosTheLastIsLinkOnlyWithItsTitleAndNoCaptionRequest) {
    add_lectures(41);
    std::string text;
    for (int i = 1; i <= 41; ++i) text += "(" + watch(lecture(i)) + ") ";
    std::vector<Source> sources = {parent("description", std::nullopt, text)};

    auto errors = links::enrich(sources, 41021, live(), tube(), std::nullopt, std::nullopt);

    EXPECT_EQ(errors, std::vector<std::string>{"transcripts: 1" + TRANSCRIPTS_TAIL});
    std::set<std::string> first_forty;
    for (int i = 1; i <= 40; ++i) first_forty.insert(lecture(i));
    // The limit of 40 applies to caption attempts, not to titles: the 41st video has its title
    // looked up but its watch page is not opened. That gives 40 page hits, 40 track hits and 41
    // title hits.
    EXPECT_EQ(ids(yt.hits(Kind::Page)), first_forty);
    EXPECT_EQ(yt.hits(Kind::Track).size(), 40u);
    EXPECT_EQ(yt.hits(Kind::Oembed).size(), 41u);
    ASSERT_EQ(sources.size(), 42u);
    EXPECT_EQ(sources[40].title, "YouTube transcript — Lecture 40");
    EXPECT_EQ(sources[40].content_text, "Lecture 40 words.");
    EXPECT_EQ(sources[41].title, "YouTube — Lecture 41");
    EXPECT_EQ(sources[41].content_text, std::nullopt);
    // The skipped video is stored with no captions verdict. A "no" here would wrongly keep later
    // runs from trying it.
    EXPECT_EQ(videos::get(lecture(41))->captions, std::nullopt);
}

// Every video's watch page held until four are waiting at once: the pool reached four; over the
// whole run the fake never saw more than four requests in flight.
TEST_F(LinksOverHttp, AtMostFourFetchesAreInFlight) {
    add_lectures(12);
    // Counting must be switched on before the run starts, or early requests would be missing from
    // the peak.
    yt.count_in_flight(".*");
    std::string text;
    for (int i = 1; i <= 12; ++i) {
        text += "(" + watch(lecture(i)) + ") ";
        yt.stall_video(lecture(i), Kind::Page);
    }
    std::vector<Source> sources = {parent("description", std::nullopt, text)};
    const links::YouTube calls = tube();

    // Enrichment runs on another thread because this one has to watch the stalled pages and
    // release them. Both sources and calls are captured by reference, so sources is not read again
    // until run.get() has returned.
    auto run = std::async(std::launch::async,
                          [&] { return links::enrich(sources, 41021, live(), calls, std::nullopt, std::nullopt); });
    // A plain EXPECT, so that a failure still reaches the releases below. Leaving early would make
    // the future's destructor wait for a run whose pages are still held.
    EXPECT_TRUE(yt.await_stalled(4));
    for (int i = 1; i <= 12; ++i) yt.release_video(lecture(i));
    EXPECT_TRUE(run.get().empty());
    EXPECT_EQ(sources.size(), 13u);
    EXPECT_EQ(yt.peak_in_flight(), 4u);
}

TEST_F(LinksOverHttp, ThreeBlockedFetchesInARowEndCaptionAttemptsForTheRun) {
    add_lectures(12, FakeTrouble::PageTooMany);
    std::string text;
    for (int i = 1; i <= 12; ++i) text += "(" + watch(lecture(i)) + ") ";
    std::vector<Source> sources = {parent("description", std::nullopt, text)};

    auto errors = links::enrich(sources, 41021, live(), tube(), std::nullopt, std::nullopt);

    // Blocks are not retried; after the third in a row only fetches already under way (one per
    // other worker) may still be made.
    const auto pages = yt.hits(Kind::Page).size();
    // At least three blocks are needed to stop the attempts. With four workers the most is 3 + 4 -
    // 1 = 6, since the other three may each have a fetch open when the third block comes in.
    EXPECT_GE(pages, 3u);
    EXPECT_LE(pages, 3u + links::WORKERS - 1);
    EXPECT_TRUE(yt.hits(Kind::Track).empty());
    EXPECT_TRUE(recorded_waits().empty());
    EXPECT_EQ(yt.hits(Kind::Oembed).size(), 12u);  // the title service still answers
    ASSERT_FALSE(errors.empty());
    // Only the last entry is compared, and it counts all 12 videos, including those whose captions
    // were never attempted.
    EXPECT_EQ(errors.back(), "transcripts: 12" + TRANSCRIPTS_TAIL);
    EXPECT_EQ(sources[12].title, "YouTube — Lecture 12");
    EXPECT_EQ(videos::get(lecture(1))->captions, std::nullopt);  // a block says nothing about captions
}

TEST_F(LinksOverHttp, ATimeOutIsTriedOnceMoreAfterTheWaitAndDisabledCaptionsAreNot) {
    add_lectures(1);
    yt.add("CaptionsOff", {.title = "Quiet", .trouble = FakeTrouble::CaptionsOff});
    yt.stall_video(lecture(1), Kind::Page);
    // The first attempt's watch page is held past the fetcher's time-out; the wait between the
    // attempts lets it through.
    on_wait = [&] { yt.release_video(lecture(1)); };
    links::Breaker breaker;

    // The first attempt runs out after 300 ms, the recorded wait releases the page, and the second
    // attempt succeeds. That makes two page hits and one wait of 1500 ms.
    EXPECT_EQ(links::transcript(lecture(1), breaker, tube(300ms)), "Lecture 1 words.");
    EXPECT_EQ(recorded_waits(), std::vector<std::chrono::milliseconds>{1500ms});
    EXPECT_EQ(yt.hits(Kind::Page).size(), 2u);
    EXPECT_EQ(videos::get(lecture(1))->captions, "yes");

    // Disabled captions are a definite answer, so there is one more page hit, 3 in total, and the
    // wait count stays at 1. The same breaker serves both calls and must remain closed.
    EXPECT_EQ(links::transcript("CaptionsOff", breaker, tube(300ms)), std::nullopt);
    EXPECT_EQ(recorded_waits().size(), 1u);
    EXPECT_EQ(ids(yt.hits(Kind::Page)), (std::set<std::string>{lecture(1), "CaptionsOff"}));
    EXPECT_EQ(yt.hits(Kind::Page).size(), 3u);
    EXPECT_EQ(videos::get("CaptionsOff")->captions, "no");
    EXPECT_FALSE(breaker.tripped());
}

TEST_F(LinksOverHttp, AStoredNoIsTrustedFor29DaysButNot31NorWithAnUnreadableDate) {
    // Each video has captions now; only the ones asked again find them.
    add_lectures(3);
    // 29 and 31 days lie on either side of the age limit, so the test does not depend on the exact
    // moment it expires. The third stamp cannot be parsed and must count as expired.
    const std::pair<int, std::string> stamps[] = {
        {1, dates::now_iso(dates::now() - std::chrono::days(29))},
        {2, dates::now_iso(dates::now() - std::chrono::days(31))},
        {3, "not a date"},
    };
    for (const auto& [i, stamp] : stamps) {
        videos::put(lecture(i), "Lecture " + std::to_string(i), std::nullopt, videos::CAPTIONS_NO);
        // The row has to exist before its date can be changed, so put comes first and the stamp is
        // then overwritten directly in the table.
        db::Connection().run("UPDATE video SET updated_at = ? WHERE video_id = ?", {stamp, lecture(i)});
    }
    std::vector<Source> sources = {
        parent("description", std::nullopt,
               "(" + watch(lecture(1)) + ") (" + watch(lecture(2)) + ") (" + watch(lecture(3)) + ")")};

    auto errors = links::enrich(sources, 41021, live(), tube(), std::nullopt, std::nullopt);

    EXPECT_EQ(ids(yt.hits(Kind::Page)), (std::set<std::string>{lecture(2), lecture(3)}));
    // Age matters only for the captions verdict: the titles of the two expired rows are still used
    // without a lookup.
    EXPECT_TRUE(yt.hits(Kind::Oembed).empty());  // the titles were cached
    EXPECT_EQ(errors, std::vector<std::string>{"transcripts: 1" + TRANSCRIPTS_TAIL});
    EXPECT_EQ(sources[1].title, "YouTube — Lecture 1");
    EXPECT_EQ(sources[2].content_text, "Lecture 2 words.");
    EXPECT_EQ(sources[3].content_text, "Lecture 3 words.");
    EXPECT_EQ(videos::get(lecture(2))->captions, "yes");
}

TEST_F(LinksOverHttp, AFailedTitleLookupGivesTheFallbackAndIsAskedAgainNextTime) {
    yt.add("NoTitle0001", {.title = "Enzymes", .trouble = FakeTrouble::CaptionsOff, .oembed_status = 500});

    // Each yt.add replaces the video's earlier setup, so the lookup meets a 500, then an answer
    // without a title, then a good one. The first two give the fallback and store no row, which is
    // why the next call asks again.
    EXPECT_EQ(links::video_title("NoTitle0001", tube()), "YouTube video");
    EXPECT_FALSE(videos::get("NoTitle0001").has_value());
    yt.add("NoTitle0001",
           {.title = "Enzymes", .trouble = FakeTrouble::CaptionsOff, .oembed_body = R"({"type":"video"})"});
    EXPECT_EQ(links::video_title("NoTitle0001", tube()), "YouTube video");
    EXPECT_FALSE(videos::get("NoTitle0001").has_value());
    yt.add("NoTitle0001", {.title = "Enzymes", .trouble = FakeTrouble::CaptionsOff});
    EXPECT_EQ(links::video_title("NoTitle0001", tube()), "Enzymes");
    EXPECT_EQ(videos::get("NoTitle0001")->title, "Enzymes");
    EXPECT_EQ(links::video_title("NoTitle0001", tube()), "Enzymes");
    // Four calls but three lookups: the last call takes the title from the stored row.
    EXPECT_EQ(yt.hits(Kind::Oembed).size(), 3u);
}

}  // namespace
}  // namespace tw::test
