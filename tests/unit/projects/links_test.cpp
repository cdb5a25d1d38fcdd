// Link enrichment with Canvas served by the loopback fake (or the bundled fixtures) and the video
// calls replaced by a scripted stand-in, so each case says exactly what YouTube answered.
#include "projects/links.hpp"

#include <algorithm>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/fake_canvas.hpp"
#include "projects/videos.hpp"
#include "records/db.hpp"
#include "support/testkit.hpp"

namespace tw::links {
namespace {

using canvas::Source;
using test::FakeCanvas;
using Fetched = std::expected<std::vector<youtube::Segment>, youtube::Error>;
using Json = nlohmann::json;

// The links in the texts carry this host, while live requests go to the fake's own address. The
// path alone decides what is asked for.
const std::string HOST = "https://northbrook.instructure.com";
// Follows the count in the one summary entry that enrich() adds for videos without a transcript,
// as in “transcripts: 1” plus this tail.
constexpr std::string_view TRANSCRIPTS_TAIL =
    " video(s) added link-only (no captions, or YouTube blocked this network)";

// A successful answer, with segments of two seconds placed end to end at 0, 2, 4 and so on. An
// empty list is still a success: captions that hold no text, which the code under test treats
// differently from a failure.
Fetched words(std::vector<std::string> texts) {
    std::vector<youtube::Segment> out;
    double at = 0;
    for (auto& t : texts) {
        out.push_back({std::move(t), at, 2.0});
        at += 2.0;
    }
    return out;
}

// The kind is what decides about retrying, storing and the breaker; the message is the same for
// all kinds.
Fetched failure(youtube::Failure kind) {
    return std::unexpected(youtube::Error{kind, "scripted"});
}

// YouTube as the test scripts it: per video a queue of transcript answers (then "words of <id>"),
// a title per video (else "Title <id>"), and a record of every call and wait.
class ScriptedTube {
public:
    // Replaces what is left of an earlier script for the same id. Answers are used up one per
    // fetch, so a retry gets the second one.
    void script(const std::string& id, std::vector<Fetched> answers) {
        std::lock_guard lock(mutex_);
        answers_[id] = std::deque<Fetched>(answers.begin(), answers.end());
    }
    // Takes precedence over the queues and isn't used up, for runs in which the number of fetches
    // isn't known beforehand.
    void always(Fetched answer) {
        std::lock_guard lock(mutex_);
        always_ = std::move(answer);
    }
    // An unexpected value stands for a failed lookup, and an empty string for a lookup that worked
    // but gave no title.
    void title(const std::string& id, std::expected<std::string, std::string> answer) {
        std::lock_guard lock(mutex_);
        titles_.insert_or_assign(id, std::move(answer));
    }

    // The calls capture `this`, so the tube has to outlive the YouTube value and any run that uses
    // it. They read the scripts when called, so answers set after yt() still count.
    [[nodiscard]] YouTube yt() {
        YouTube out{youtube::Settings{"http://127.0.0.1:9", "", "en", std::chrono::seconds(1)}};
        // The workers of enrich() call this from several threads, hence the lock around both the
        // record and the choice of an answer.
        out.calls.fetch_transcript = [this](const youtube::Settings&, std::string_view id) -> Fetched {
            std::lock_guard lock(mutex_);
            // Recorded before an answer is picked, so failed attempts count as fetches too.
            fetched_.emplace_back(id);
            if (always_) return *always_;
            auto it = answers_.find(std::string(id));
            if (it == answers_.end() || it->second.empty()) return words({"words of", std::string(id)});
            // Copied out before pop_front(), which destroys the element that front() refers to.
            Fetched next = it->second.front();
            it->second.pop_front();
            return next;
        };
        out.calls.oembed_title = [this](const youtube::Settings&,
                                        std::string_view id) -> std::expected<std::string, std::string> {
            std::lock_guard lock(mutex_);
            titled_.emplace_back(id);
            auto it = titles_.find(std::string(id));
            // A video without a scripted title still gets one that names its id, so tests can tell
            // which video a source came from.
            return it == titles_.end() ? "Title " + std::string(id) : it->second;
        };
        // Notes the pause and returns at once, so tests can check the waiting time without
        // spending it.
        out.calls.wait = [this](std::chrono::milliseconds d) {
            std::lock_guard lock(mutex_);
            waits_.push_back(d);
        };
        return out;
    }

    // Returned as a copy made under the lock, so a caller can sort or compare it while workers
    // might still be adding to the record.
    [[nodiscard]] std::vector<std::string> fetched() const {
        std::lock_guard lock(mutex_);
        return fetched_;
    }
    [[nodiscard]] std::vector<std::string> titled() const {
        std::lock_guard lock(mutex_);
        return titled_;
    }
    [[nodiscard]] std::vector<std::chrono::milliseconds> waits() const {
        std::lock_guard lock(mutex_);
        return waits_;
    }

private:
    // Mutable because the const getters lock it too.
    mutable std::mutex mutex_;
    std::map<std::string, std::deque<Fetched>> answers_;
    std::optional<Fetched> always_;
    std::map<std::string, std::expected<std::string, std::string>> titles_;
    std::vector<std::string> fetched_, titled_;
    std::vector<std::chrono::milliseconds> waits_;
};

// The number is left unset, so enrich() goes by the position in the list: the first parent is
// cited as [1], the second as [2]. `url` is the parent's own address, which other parents' links
// are matched against.
Source parent(std::string kind, std::optional<std::string> url, std::optional<std::string> text) {
    Source s;
    s.kind = std::move(kind);
    s.title = "parent";
    s.canvas_url = std::move(url);
    s.content_text = std::move(text);
    return s;
}

std::string watch(const std::string& id) {
    return "https://www.youtube.com/watch?v=" + id;
}

// An 11-character id: "video" and six digits.
std::string video_id(int i) {
    // 41 becomes “video000041”. The number must have at most six digits: with seven the
    // subtraction would wrap around to a huge length and the string constructor would throw. The
    // padding also makes text order equal to number order.
    std::string digits = std::to_string(i);
    return "video" + std::string(6 - digits.size(), '0') + digits;
}

// Gives the tests the two ways to reach Canvas: over HTTP to the fake, or from the bundled
// fixtures. Video rows are stored for real, in the database that the sandbox provides.
class LinksTest : public test::SandboxedTest {
protected:
    static canvas::Context live(const FakeCanvas& canvas) {
        return canvas::Context{DataSource::Live, {canvas.base_url(), canvas.token()}, 7, "active"};
    }
    static canvas::Context offline() { return canvas::Context{DataSource::Fixtures, {}, 7, "active"}; }

    // Course 777 has a page for every URL name, titled by it.
    static void serve_any_page(FakeCanvas& canvas) {
        // The group in the pattern captures the page's URL name, which the reply then repeats in
        // title, address and body. A resolved source can so be traced back to its link.
        canvas.route("GET", "/api/v1/courses/777/pages/([^/]+)",
                     [](const test::FakeRequest&, const std::vector<std::string>& c) -> std::optional<test::FakeReply> {
                         return test::FakeReply::json({{"url", c.at(0)},
                                                       {"title", "Page " + c.at(0)},
                                                       {"html_url", HOST + "/courses/777/pages/" + c.at(0)},
                                                       {"body", "<p>Body of " + c.at(0) + "</p>"}});
                     });
    }
};

TEST_F(LinksTest, LinksAreResolvedOnceNumberedAfterBaseAndCitedInTheirParents) {
    FakeCanvas canvas;
    ScriptedTube tube;
    tube.script("f-ldPgEfAHI", {words({"Chromosomes", "line up"})});
    tube.title("f-ldPgEfAHI", "Mitosis: Splitting Up is Complicated");

    // This is the assignment being enriched: its id is passed to enrich() below, and it is also
    // the first parent's own address.
    const std::string own = HOST + "/courses/41021/assignments/3301106";
    // The second parent's address, so a link to it elsewhere becomes [2] without a request.
    const std::string held = HOST + "/courses/41021/discussion_topics/990101";
    const std::string page = HOST + "/courses/41021/pages/lab-report-guide";
    const std::string video = watch("f-ldPgEfAHI");
    // Belongs to the assignment through the quiz id passed below. No source has this address, so
    // the link is neither fetched nor cited.
    const std::string own_quiz = HOST + "/courses/41021/quizzes/88106";
    // Another course than the one passed to enrich(), so the link stays as written, like the one
    // to an outside site.
    const std::string other_class = HOST + "/courses/41022/pages/course-syllabus-and-policies";
    const std::string outside = "https://example.com/notes";
    const std::string topic = HOST + "/courses/41021/discussion_topics/990102";
    const std::string broken = HOST + "/courses/41021/pages/no-such-page";

    // Links stand in the texts as an address in parentheses, and a citation replaces the
    // parentheses along with it. The video appears three times in one parent and the guide in both
    // parents, to show that repeats lead to one source.
    std::vector<Source> sources = {
        parent("description", own,
               "Watch (" + video + ") (" + video + ") and read the guide (" + page + ") . Due with (" + own +
                   ") and the quiz (" + own_quiz + ") . Other class (" + other_class + ") . See (" + held +
                   ") . Notes (" + outside + ") . Again: (" + video + ")"),
        parent("announcement", held,
               "Bring Lab 6 (" + own + ") and read (" + page + ") . This post (" + held + ") . Earlier: (" + topic +
                   ") . Broken (" + broken + ")"),
        parent("upload", std::nullopt, std::nullopt),
    };

    // The last argument is the base: numbering goes on from 12, so the first source added becomes
    // 13 although the list holds three.
    auto errors = enrich(sources, 41021, live(canvas), tube.yt(), 3301106, 88106, 12);

    EXPECT_EQ(errors, std::vector<std::string>{"link:" + broken});
    // Three parents and three resolved links; the broken one adds no source. ASSERT, because
    // elements up to index 5 are read below.
    ASSERT_EQ(sources.size(), 6u);
    // Interleaved: the first link of each parent, then the second of each.
    const Source& v = sources[3];
    EXPECT_EQ(v.n, 13);
    EXPECT_EQ(v.kind, "video");
    EXPECT_EQ(v.title, "YouTube transcript — Mitosis: Splitting Up is Complicated");
    EXPECT_EQ(v.canvas_url, video);
    EXPECT_EQ(v.content_text, "Chromosomes line up");
    EXPECT_EQ(v.media_path, std::nullopt);
    // The second parent's links to the assignment and to itself are held, and the guide was
    // already named by the first parent. This topic is therefore its first new link and comes
    // right after the video.
    const Source& t = sources[4];
    EXPECT_EQ(t.n, 14);
    EXPECT_EQ(t.kind, "linked");
    EXPECT_EQ(t.title, "Lab 5 deadline reminder");
    EXPECT_EQ(t.canvas_url, topic);
    EXPECT_EQ(t.content_text,
              "Lab 5 reports were due Friday; the submission window closes Wednesday. After that the late penalty "
              "caps at 50%.");
    // The second new link of the first parent, so it waits for the second round and gets 15,
    // though both parents name it.
    const Source& p = sources[5];
    EXPECT_EQ(p.n, 15);
    EXPECT_EQ(p.kind, "linked");
    EXPECT_EQ(p.title, "Lab Report Guide");
    EXPECT_EQ(p.canvas_url, page);
    // Finding the text at position 0 makes this a check of how the content begins, not of the
    // whole page.
    EXPECT_EQ(p.content_text->rfind("How to write a lab report Title and abstract (150 words) Introduction", 0), 0u)
        << *p.content_text;

    // Held links are cited but never fetched again, and never inside their own source.
    EXPECT_EQ(sources[0].content_text, "Watch [13] and read the guide [15] . Due with (" + own + ") and the quiz (" +
                                           own_quiz + ") . Other class (" + other_class + ") . See [2] . Notes (" +
                                           outside + ") . Again: [13]");
    // The same assignment link that stays plain in the first parent becomes [1] here, as this is
    // another source. The post's link to itself stays plain, and so does the link that couldn't be
    // resolved.
    EXPECT_EQ(sources[1].content_text,
              "Bring Lab 6 [1] and read [15] . This post (" + held + ") . Earlier: [14] . Broken (" + broken + ")");
    EXPECT_EQ(sources[2].content_text, std::nullopt);
    // Workers send requests in no fixed order, so they are compared sorted. A multiset rather than
    // a set, because a second request for the same page has to show up as a difference.
    std::multiset<std::string> asked;
    for (const auto& r : canvas.requests()) asked.insert(r.path);
    EXPECT_EQ(asked, (std::multiset<std::string>{"/api/v1/courses/41021/discussion_topics/990102",
                                                 "/api/v1/courses/41021/pages/lab-report-guide",
                                                 "/api/v1/courses/41021/pages/no-such-page"}));
    // Once, for three mentions of the video.
    EXPECT_EQ(tube.fetched(), std::vector<std::string>{"f-ldPgEfAHI"});
}

TEST_F(LinksTest, FixturesResolvePagesAssignmentsAndAnnouncementsButNeverAQuiz) {
    // A page, an assignment and an announcement that the fixtures have, then a quiz and an
    // assignment that can't be resolved from them.
    const std::string base = HOST + "/courses/41021/";
    std::vector<Source> sources = {parent("description", std::nullopt,
                                          "(" + base + "pages/final-exam-review) (" + base + "assignments/3301103) (" +
                                              base + "discussion_topics/990103) (" + base + "quizzes/88101) (" + base +
                                              "assignments/3309999)")};
    ScriptedTube tube;

    auto errors = enrich(sources, 41021, offline(), tube.yt(), std::nullopt, std::nullopt);

    // Errors name the full address and follow the order of the links in the text. The quiz and the
    // unknown assignment are reported alike.
    EXPECT_EQ(errors,
              (std::vector<std::string>{"link:" + base + "quizzes/88101", "link:" + base + "assignments/3309999"}));
    ASSERT_EQ(sources.size(), 4u);
    // Number and title are paired up, so one comparison covers how many were added, their order
    // and their numbering.
    std::vector<std::pair<std::optional<std::int64_t>, std::optional<std::string>>> children;
    for (std::size_t i = 1; i < sources.size(); ++i) children.emplace_back(sources[i].n, sources[i].title);
    // Numbered from the list's length when no base is given.
    EXPECT_EQ(children, (std::vector<std::pair<std::optional<std::int64_t>, std::optional<std::string>>>{
                            {2, "Final Exam Review"}, {3, "Lab 3: Enzyme Kinetics"}, {4, "Welcome to Cell Biology!"}}));
    EXPECT_EQ(sources[2].canvas_url, base + "assignments/3301103");
    // Resolved links are replaced in place, while the failed ones keep their parentheses and
    // address, so a reader can still follow them.
    EXPECT_EQ(sources[0].content_text, "[2] [3] [4] (" + base + "quizzes/88101) (" + base + "assignments/3309999)");
}

TEST_F(LinksTest, AnObjectWithoutTitleLinkOrBodyFallsBackToTheLinkItself) {
    FakeCanvas canvas;
    // The reply has an empty title, no html_url and a body of white space, so three fallbacks are
    // needed at once.
    canvas.serve("/api/v1/courses/41021/pages/blank", Json{{"url", "blank"}, {"title", ""}, {"body", "<p> </p>"}});
    const std::string link = "http://canvas.example/courses/41021/pages/blank";
    std::vector<Source> sources = {parent("description", std::nullopt, "(" + link + ")")};
    ScriptedTube tube;

    // A page without content counts as resolved: no error is reported, and it still becomes a
    // source that its parent cites.
    EXPECT_TRUE(enrich(sources, 41021, live(canvas), tube.yt(), std::nullopt, std::nullopt).empty());

    ASSERT_EQ(sources.size(), 2u);
    // The title falls back to the “pages” part of the link's path, and the address to the link as
    // it was written. The blank body gives no text at all rather than an empty string.
    EXPECT_EQ(sources[1].title, "pages");
    EXPECT_EQ(sources[1].canvas_url, link);
    EXPECT_EQ(sources[1].content_text, std::nullopt);
    EXPECT_EQ(sources[0].content_text, "[2]");
}

TEST_F(LinksTest, KnownNumbersWinAndAreCitedWithoutAFetch) {
    FakeCanvas canvas;
    const std::string a = HOST + "/courses/41021/pages/lab-report-guide";
    const std::string b = HOST + "/courses/41021/pages/final-exam-review";
    const std::string c = HOST + "/courses/41021/pages/welcome-to-bio-201";
    // The first parent's address is `b` and the second's is `a`, so the links between them are
    // held. Only `c` belongs to neither and is known just from the map passed below.
    std::vector<Source> sources = {parent("module_item", b, "(" + a + ") (" + b + ") (" + c + ")"),
                                   parent("module_item", a, "back to (" + b + ")")};
    sources[1].n = 9;  // a stored record keeps its number
    ScriptedTube tube;

    // The map gives numbers already assigned to addresses. It puts `b` at 4, which must win over
    // that parent's place as first in the list. The base of 20 goes unused, since nothing new is
    // resolved.
    auto errors = enrich(sources, 41021, live(canvas), tube.yt(), std::nullopt, std::nullopt, 20, {{b, 4}, {c, 7}});

    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(sources.size(), 2u);
    // `a` takes the 9 stored on its record, `b` is this parent's own address and stays, and `c`
    // takes 7 from the map.
    EXPECT_EQ(sources[0].content_text, "[9] (" + b + ") [7]");
    EXPECT_EQ(sources[1].content_text, "back to [4]");
    // With a live context, an empty request list shows that held and known links are settled
    // before anything is fetched.
    EXPECT_TRUE(canvas.requests().empty());
}

TEST_F(LinksTest, TwoParentsOfAHundredLinksEachLoseOnlyTheirTails) {
    FakeCanvas canvas;
    serve_any_page(canvas);
    // The letter tells the parents apart and no address repeats, so all 200 links compete for
    // places.
    auto url = [](char who, int i) { return HOST + "/courses/777/pages/" + who + "-" + std::to_string(i); };
    std::string first, second;
    for (int i = 0; i < 100; ++i) {
        first += "(" + url('a', i) + ") ";
        second += "(" + url('b', i) + ") ";
    }
    std::vector<Source> sources = {parent("module_item", std::nullopt, first),
                                   parent("module_item", std::nullopt, second)};
    ScriptedTube tube;

    EXPECT_TRUE(enrich(sources, 777, live(canvas), tube.yt(), std::nullopt, std::nullopt).empty());

    // The two parents plus 150 resolved links. Taking turns between the parents splits that limit
    // into 75 each; going through one parent at a time would give the first 100 and the second 50.
    ASSERT_EQ(sources.size(), 152u);
    std::vector<std::string> expected_titles;
    for (int i = 0; i < 75; ++i) {
        expected_titles.push_back("Page a-" + std::to_string(i));
        expected_titles.push_back("Page b-" + std::to_string(i));
    }
    std::vector<std::string> titles;
    for (std::size_t i = 2; i < sources.size(); ++i) {
        // No base is given, so numbers go on from the list's length: index 2 is source 3.
        EXPECT_EQ(sources[i].n, static_cast<std::int64_t>(i + 1));
        titles.push_back(sources[i].title.value_or(""));
    }
    EXPECT_EQ(titles, expected_titles);
    std::string first_after;
    // Turns alternate, so the first parent gets the odd numbers: link 0 is [3], link 1 is [5] and
    // link 74 is [151]. Links 75 to 99 are over the limit and keep their address, without an entry
    // in the errors.
    for (int i = 0; i < 100; ++i)
        first_after += (i < 75 ? "[" + std::to_string(3 + 2 * i) + "]" : "(" + url('a', i) + ")") + " ";
    EXPECT_EQ(sources[0].content_text, first_after);
    // Links past the limit aren't requested at all, rather than fetched and dropped.
    EXPECT_EQ(canvas.requests().size(), 150u);
}

// Every request held at the fake until four are waiting at once: the pool reached four, and the
// most the fake saw in flight over the whole run is four.
TEST_F(LinksTest, AtMostFourLinksAreResolvedAtOnce) {
    FakeCanvas canvas;
    serve_any_page(canvas);
    canvas.count_in_flight("/api/v1/courses/777/pages/.*");
    std::string text;
    // Six times as many links as workers, so a pool without a bound would have plenty of work to
    // exceed four with.
    for (int i = 0; i < 24; ++i) text += "(" + HOST + "/courses/777/pages/p-" + std::to_string(i) + ") ";
    std::vector<Source> sources = {parent("module_item", std::nullopt, text)};
    ScriptedTube tube;
    // Set before the run starts, so that even the first request is held.
    canvas.stall("*");

    // enrich() can't return while its requests are held, so it runs on another thread and this one
    // is free to release them.
    auto run = std::async(std::launch::async,
                          [&] { return enrich(sources, 777, live(canvas), tube.yt(), std::nullopt, std::nullopt); });
    // EXPECT on purpose: an ASSERT would leave the test before release(), and the future's
    // destructor would then wait for a run whose requests are still held.
    EXPECT_TRUE(canvas.await_held(4));
    canvas.release("*");
    // Waits for the end of the run, after which `sources` may be read here and the peak is final.
    EXPECT_TRUE(run.get().empty());
    EXPECT_EQ(sources.size(), 25u);
    EXPECT_EQ(canvas.peak_in_flight(), 4u);
}

TEST_F(LinksTest, FortyOneVideosTheLastGetsItsTitleButNoCaptionAttempt) {
    std::string text;
    std::vector<std::string> first_forty;
    // Counted from 1 so that video i ends up at sources[i], behind the one parent at index 0.
    for (int i = 1; i <= 41; ++i) {
        text += "(" + watch(video_id(i)) + ") ";
        if (i <= 40) first_forty.push_back(video_id(i));
    }
    std::vector<Source> sources = {parent("description", std::nullopt, text)};
    ScriptedTube tube;

    auto errors = enrich(sources, 41021, offline(), tube.yt(), std::nullopt, std::nullopt);

    EXPECT_EQ(errors, std::vector<std::string>{"transcripts: 1" + std::string(TRANSCRIPTS_TAIL)});
    // Workers fetch in no fixed order. Once sorted, the ids must be exactly the first forty, so
    // the caption attempts go by a link's place in the text and not by which worker comes first.
    auto fetched = tube.fetched();
    std::sort(fetched.begin(), fetched.end());
    EXPECT_EQ(fetched, first_forty);
    // Titles have no such limit: the last video is looked up too.
    EXPECT_EQ(tube.titled().size(), 41u);
    ASSERT_EQ(sources.size(), 42u);
    EXPECT_EQ(sources[40].title, "YouTube transcript — Title video000040");
    EXPECT_EQ(sources[40].content_text, "words of video000040");
    EXPECT_EQ(sources[41].n, 42);
    // The title shows which kind of source it is: “YouTube transcript — ” with captions, “YouTube
    // — ” for a link without text.
    EXPECT_EQ(sources[41].title, "YouTube — Title video000041");
    EXPECT_EQ(sources[41].content_text, std::nullopt);
}

TEST_F(LinksTest, ThreeBlockedFetchesInARowStopCaptionAttemptsForTheRun) {
    std::string text;
    for (int i = 1; i <= 16; ++i) text += "(" + watch(video_id(i)) + ") ";
    std::vector<Source> sources = {parent("description", std::nullopt, text)};
    ScriptedTube tube;
    // A block for whichever video is asked, since it isn't known which ones the workers reach
    // before the breaker trips.
    tube.always(failure(youtube::Failure::Blocked));

    auto errors = enrich(sources, 41021, offline(), tube.yt(), std::nullopt, std::nullopt);

    // The third block trips the breaker; at most the other three workers' fetches were already
    // under way, and no worker starts one after.
    EXPECT_GE(tube.fetched().size(), 3u);
    // With four workers that is at most 6 of the 16 videos: three blocks to trip it, and three
    // fetches that had already passed the check.
    EXPECT_LE(tube.fetched().size(), 3u + WORKERS - 1);
    // A block isn't tried again, so no pause is asked for.
    EXPECT_TRUE(tube.waits().empty());
    ASSERT_FALSE(errors.empty());
    // The count covers videos that were blocked and those no longer tried: all 16 end up without
    // text. The summary comes last in the list.
    EXPECT_EQ(errors.back(), "transcripts: 16" + std::string(TRANSCRIPTS_TAIL));
    ASSERT_EQ(sources.size(), 17u);
    for (std::size_t i = 1; i < sources.size(); ++i) {
        // Titles are still looked up after the breaker has tripped; it stops the caption fetches
        // alone.
        EXPECT_EQ(sources[i].title->rfind("YouTube — Title video", 0), 0u);
        EXPECT_EQ(sources[i].content_text, std::nullopt);
    }
    // A block says nothing about the video's captions.
    EXPECT_EQ(videos::get(video_id(1))->captions, std::nullopt);
}

TEST_F(LinksTest, TheBreakerTripsOnAStreakAndAnyOtherResultResetsIt) {
    // The default limit is three blocks in a row.
    Breaker breaker;
    breaker.record(true);
    breaker.record(true);
    EXPECT_FALSE(breaker.tripped());
    // Sets the count back to zero rather than down by one: the two blocks that follow bring it to
    // 2, still under the limit.
    breaker.record(false);
    breaker.record(true);
    breaker.record(true);
    EXPECT_FALSE(breaker.tripped());
    breaker.record(true);
    EXPECT_TRUE(breaker.tripped());
    // Blocks past the limit leave it tripped.
    breaker.record(true);
    EXPECT_TRUE(breaker.tripped());
    breaker.record(false);  // a fetch already under way may still reset it
    EXPECT_FALSE(breaker.tripped());

    // The limit can be set; with 1 the first block is enough.
    Breaker one(1);
    one.record(true);
    EXPECT_TRUE(one.tripped());
}

// What one transcript lookup leaves on a breaker that already holds two blocks.
enum class Streak { Blocked, Reset, Untouched };

// Reads the count through what one more block does, since the breaker shows just whether it has
// tripped. From two blocks: a third makes it tripped already; untouched, 2 + 1 trips it; after a
// reset, 0 + 1 doesn't. This changes the breaker, so it has to be the last thing done with it.
Streak streak_after(Breaker& breaker) {
    if (breaker.tripped()) return Streak::Blocked;
    breaker.record(true);  // two untouched blocks and this one trip it; after a reset it is one
    return breaker.tripped() ? Streak::Untouched : Streak::Reset;
}

TEST_F(LinksTest, ACaptionFetchIsTriedAgainOnlyAfterAPassingFailure) {
    using F = youtube::Failure;
    // What the lookup returns, how often it asks and waits, what it stores and what it tells the
    // breaker, checked together for one script.
    struct Case {
        const char* name;
        std::vector<Fetched> answers;
        std::optional<std::string> text;
        std::size_t fetches;
        std::size_t waits;
        // “yes” or “no” when the answer settles the matter, empty when nothing about captions was
        // learned.
        std::optional<std::string> captions;  // stored afterwards
        Streak streak;
    };
    // Only `Other` is tried again, and once. The four failures that concern the video itself store
    // “no”; a block, a token demand or an absent fetcher stores nothing. In “a time-out, then
    // blocked” the streak goes from 2 to 3, so the breaker hears just the final answer of a
    // lookup: had the time-out been recorded as well, it would have reset the count and the block
    // would have made it 1.
    const std::vector<Case> cases = {
        {"captions at once", {words({"a", "b"})}, "a b", 1, 0, "yes", Streak::Reset},
        {"captions that hold no text", {words({})}, "", 1, 0, "yes", Streak::Reset},
        {"a time-out, then captions", {failure(F::Other), words({"late"})}, "late", 2, 1, "yes", Streak::Reset},
        {"two time-outs", {failure(F::Other), failure(F::Other)}, std::nullopt, 2, 1, std::nullopt, Streak::Reset},
        {"a time-out, then disabled",
         {failure(F::Other), failure(F::Disabled)},
         std::nullopt,
         2,
         1,
         "no",
         Streak::Reset},
        {"a time-out, then blocked",
         {failure(F::Other), failure(F::Blocked)},
         std::nullopt,
         2,
         1,
         std::nullopt,
         Streak::Blocked},
        {"disabled", {failure(F::Disabled)}, std::nullopt, 1, 0, "no", Streak::Reset},
        {"no transcript", {failure(F::NoTranscript)}, std::nullopt, 1, 0, "no", Streak::Reset},
        {"unavailable", {failure(F::VideoUnavailable)}, std::nullopt, 1, 0, "no", Streak::Reset},
        {"age-restricted", {failure(F::AgeRestricted)}, std::nullopt, 1, 0, "no", Streak::Reset},
        {"blocked", {failure(F::Blocked)}, std::nullopt, 1, 0, std::nullopt, Streak::Blocked},
        {"a proof-of-origin token", {failure(F::PoTokenRequired)}, std::nullopt, 1, 0, std::nullopt, Streak::Reset},
        {"no fetcher", {failure(F::NotAvailable)}, std::nullopt, 1, 0, std::nullopt, Streak::Reset},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new id for each case, because stored rows stay in the database for the whole test and
        // would answer the next lookup.
        const std::string id = video_id(++i);
        ScriptedTube tube;
        tube.script(id, c.answers);
        // Starting at two blocks, one below the limit, makes the three outcomes distinguishable.
        Breaker breaker;
        breaker.record(true);
        breaker.record(true);

        EXPECT_EQ(transcript(id, breaker, tube.yt()), c.text);

        EXPECT_EQ(tube.fetched().size(), c.fetches);
        // As many pauses of 1500 ms as the case expects; for 0 the vector is empty, so an unwanted
        // pause fails too.
        EXPECT_EQ(tube.waits(), std::vector<std::chrono::milliseconds>(c.waits, std::chrono::milliseconds(1500)));
        // When nothing is stored there may be no row at all, which counts the same here as a row
        // with the field empty.
        auto row = videos::get(id);
        EXPECT_EQ(row ? row->captions : std::nullopt, c.captions);
        // The text is stored just with a “yes”, and then even when it is empty.
        EXPECT_EQ(row ? row->transcript : std::nullopt, c.captions == "yes" ? c.text : std::nullopt);
        EXPECT_EQ(streak_after(breaker), c.streak);
    }
}

TEST_F(LinksTest, TheCacheAnswersWithoutARequestAndWithoutTouchingTheBreaker) {
    struct Case {
        const char* name;
        std::optional<std::string> transcript;
        std::string_view captions;
        std::string updated_at;
        std::optional<std::string> text;  // what the lookup gives
        std::size_t fetches;
        Streak streak;
    };
    // Gives dates relative to now, so the cases don't age with the calendar.
    auto days_ago = [](int days) { return dates::now_iso(dates::now() - std::chrono::days(days)); };
    // A transcript with text holds however old it is, here 400 days. A “no” holds at 29 days and
    // is asked again at 31, and an unreadable date counts as expired. An empty transcript is
    // fetched again despite its “yes”.
    const std::vector<Case> cases = {
        {"a stored transcript", "kept words", "yes", days_ago(400), "kept words", 0, Streak::Untouched},
        {"a no of 29 days", std::nullopt, "no", days_ago(29), std::nullopt, 0, Streak::Untouched},
        {"a no of 31 days", std::nullopt, "no", days_ago(31), "words of video000003", 1, Streak::Reset},
        {"a no with an unreadable date", std::nullopt, "no", "someday", "words of video000004", 1, Streak::Reset},
        {"an empty stored transcript", "", "yes", days_ago(1), "words of video000005", 1, Streak::Reset},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The ids follow the order of the table: the third case is video000003, which its expected
        // text names. Moving a case means changing that text.
        const std::string id = video_id(++i);
        videos::put(id, std::nullopt, c.transcript, c.captions);
        // put() takes no date, so the age of the row is set afterwards directly in the table.
        db::Connection().run("UPDATE video SET updated_at = ? WHERE video_id = ?", {c.updated_at, id});
        ScriptedTube tube;
        Breaker breaker;
        breaker.record(true);
        breaker.record(true);

        EXPECT_EQ(transcript(id, breaker, tube.yt()), c.text);

        EXPECT_EQ(tube.fetched().size(), c.fetches);
        // Without a fetch there is no result to record, so a cached answer must leave the two
        // blocks standing.
        EXPECT_EQ(streak_after(breaker), c.streak);
    }
}

TEST_F(LinksTest, AFailedTitleLookupIsNeverStoredSoTheNextRunAsksAgain) {
    ScriptedTube tube;
    // Made before the titles are scripted, which works because its calls look them up in the tube
    // at the time of asking.
    const YouTube yt = tube.yt();
    tube.title("aaaaaaaaaaa", std::unexpected(std::string("timed out")));
    // An empty title is treated like the failure above: the fallback is returned and nothing is
    // stored.
    tube.title("bbbbbbbbbbb", std::string());

    EXPECT_EQ(video_title("aaaaaaaaaaa", yt), "YouTube video");
    EXPECT_EQ(video_title("aaaaaaaaaaa", yt), "YouTube video");
    EXPECT_EQ(video_title("bbbbbbbbbbb", yt), "YouTube video");
    // Storing the fallback would make it stick, as the next lookup would take it from the cache.
    EXPECT_FALSE(videos::get("aaaaaaaaaaa").has_value());
    EXPECT_FALSE(videos::get("bbbbbbbbbbb").has_value());

    EXPECT_EQ(video_title("ccccccccccc", yt), "Title ccccccccccc");
    EXPECT_EQ(videos::get("ccccccccccc")->title, "Title ccccccccccc");
    EXPECT_EQ(video_title("ccccccccccc", yt), "Title ccccccccccc");  // from the cache
    // The failed video was asked for twice, while the one whose title was stored was asked for
    // once in two lookups.
    EXPECT_EQ(tube.titled(), (std::vector<std::string>{"aaaaaaaaaaa", "aaaaaaaaaaa", "bbbbbbbbbbb", "ccccccccccc"}));
}

TEST_F(LinksTest, VideoIdsComeFromWatchEmbedShortsAndShortLinks) {
    // An id has exactly 11 characters, with “-” and “_” allowed, and what follows it, such as
    // “&t=42”, is ignored. In a watch link `v` has to be the first parameter: “?feature=share&v=”
    // gives no id.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"https://www.youtube.com/watch?v=f-ldPgEfAHI", "f-ldPgEfAHI"},
        {"https://m.youtube.com/watch?v=f-ldPgEfAHI&t=42", "f-ldPgEfAHI"},
        {"https://www.youtube.com/embed/f-ldPgEfAHI?feature=oembed", "f-ldPgEfAHI"},
        {"https://youtube.com/shorts/Ab_9-xYz012", "Ab_9-xYz012"},
        {"https://youtu.be/Ab_9-xYz012?si=share", "Ab_9-xYz012"},
        {"https://www.youtube.com/watch?v=short", std::nullopt},
        {"https://www.youtube.com/watch?feature=share&v=f-ldPgEfAHI", std::nullopt},
        {"https://www.youtube.com/channel/UC0123456789", std::nullopt},
        {"https://vimeo.com/123456789", std::nullopt},
    };
    for (const auto& [url, id] : cases) {
        SCOPED_TRACE(url);
        EXPECT_EQ(youtube_id(url), id);
    }
}

}  // namespace
}  // namespace tw::links
