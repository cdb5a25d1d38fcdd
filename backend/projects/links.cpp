/*
 * Turns the links found in a project's source texts into further numbered sources. enrich drives
 * the run: it notes the URLs already cited, collects and classifies the parents' links, picks a
 * bounded share of them, resolves those on a small pool and then, back on one thread, numbers the
 * results and rewrites the parents' texts. Videos go through the stored video records before
 * YouTube is asked, and course objects are read through Canvas. The workers of a run share one
 * Breaker. Numbering must come after resolving and rewriting after numbering, since a marker may
 * stand only for a source that exists.
 */
#include "projects/links.hpp"

#include <algorithm>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/html_text.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/pool.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "projects/videos.hpp"

namespace tw::links {
namespace {

using canvas::Source;

auto logger() {
    return log::get("links");
}

// "(https://...)" in a text: how the HTML-to-text reduction leaves a link's or an embed's target.
// Texts reach here with every run of white space already one ASCII blank.
const regex::Regex& link_in_text() {
    // The URL runs up to the first blank or closing parenthesis, and group 1 holds it without the
    // parentheses.
    static const regex::Regex re(R"(\((https?://[^\s)]+)\))");
    return re;
}

const regex::Regex& video_link() {
    static const regex::Regex re(R"((?:youtube\.com/(?:watch\?v=|embed/|shorts/)|youtu\.be/)([A-Za-z0-9_-]{11}))");
    return re;
}

// The host is not examined: a link belongs to the course when its path names the course.
const regex::Regex& course_object_link() {
    // Groups are the course number, the kind's word and the reference, which ends at the next
    // slash, query or fragment: "/courses/12/pages/week-1?x=2" gives 12, "pages" and "week-1". The
    // words listed here must match those in object_kind's table.
    static const regex::Regex re(R"(/courses/(\d+)/(pages|assignments|discussion_topics|quizzes)/([^/?#]+))");
    return re;
}

// A Canvas object a link may name: its read and where its title and body are.
struct ObjectKind {
    std::string_view word;
    const canvas::Resource* resource;
    std::string_view title_key;
    std::string_view body_key;
};

// The table entry for a word, or null for an unknown one. classify uses the result without testing
// it, so a word added to course_object_link needs an entry here too.
const ObjectKind* object_kind(std::string_view word) {
    static const ObjectKind KINDS[] = {
        {"pages", &canvas::resources::PAGE, "title", "body"},
        {"assignments", &canvas::resources::ASSIGNMENT, "name", "description"},
        {"discussion_topics", &canvas::resources::DISCUSSION_TOPIC, "title", "message"},
        {"quizzes", &canvas::resources::QUIZ, "title", "description"},
    };
    for (const auto& kind : KINDS)
        if (kind.word == word) return &kind;
    return nullptr;
}

// One collected link.
struct Link {
    std::string url;
    std::optional<std::string> video_id;  // set for a YouTube link
    // Points into object_kind's static table, so it stays valid however the Link is moved.
    const ObjectKind* object = nullptr;   // set for a course link
    std::string ref;                      // the course object's reference
    // Set by enrich once the kept links are known; video asks for a transcript only when it is
    // true.
    bool may_fetch_captions = false;
};

// A link as written to the log: without its query, which may carry credentials.
std::string_view loggable(std::string_view url) {
    // Without a "?" find gives npos, and substr then keeps the whole URL.
    return url.substr(0, url.find('?'));
}

// URL -> citation number, in the order the numbers were first given.
class Numbers {
public:
    // A URL set again keeps its place in the order but takes the newer number.
    void set(const std::string& url, std::int64_t n) {
        auto [it, added] = index_.try_emplace(url, order_.size());
        if (added)
            order_.emplace_back(url, n);
        else
            order_[it->second].second = n;
    }
    [[nodiscard]] bool contains(const std::string& url) const { return index_.contains(url); }
    [[nodiscard]] const std::vector<std::pair<std::string, std::int64_t>>& entries() const { return order_; }

private:
    std::vector<std::pair<std::string, std::int64_t>> order_;
    // URL to its position in order_, not to its citation number.
    std::unordered_map<std::string, std::size_t> index_;
};

// The link as one of ours, or none: a YouTube video, or an object of this course that is not the
// project's own assignment (nor its own quiz: quiz-backed assignments are linked by their quiz).
std::optional<Link> classify(std::string url, std::int64_t course_id, const std::optional<std::string>& own_assignment,
                             const std::optional<std::string>& own_quiz) {
    // The id is a copy of its own, so moving the URL into the Link does not disturb it.
    if (auto id = youtube_id(url)) return Link{std::move(url), std::move(id), nullptr, {}, false};
    auto m = course_object_link().find(url);
    if (!m || text::to_int(m->group(1)) != course_id) return std::nullopt;
    const ObjectKind* kind = object_kind(m->group(2));
    // Copied out before the URL it was matched in is moved from.
    std::string ref(m->group(3));
    // An own id that was not given equals no reference, so then nothing is left out.
    if (kind->word == "assignments" && ref == own_assignment) return std::nullopt;
    if (kind->word == "quizzes" && ref == own_quiz) return std::nullopt;
    return Link{std::move(url), std::nullopt, kind, std::move(ref), false};
}

// Reads the linked object and shapes it as a child source. None on a failed read, which enrich
// reports as a "link:" error. A missing title falls back to the kind's word, a missing page
// address to the link itself, and an empty body leaves the source without text.
std::optional<Source> canvas_object(const Link& link, std::int64_t course_id, const canvas::Context& ctx) {
    auto raw = canvas::read(*link.object->resource, ctx, {course_id, 0, link.ref});
    if (!raw) {
        logger()->info("linked object unavailable: {} {}", loggable(link.url), canvas::cause(raw.error()));
        return std::nullopt;
    }
    auto title = json::text(*raw, link.object->title_key);
    auto page = json::text(*raw, "html_url");
    std::string body = html_text::html_text(json::text(*raw, link.object->body_key).value_or(""));
    Source child;
    child.kind = canvas::KIND_LINKED;
    child.title = title && !title->empty() ? *title : std::string(link.object->word);
    child.canvas_url = page && !page->empty() ? *page : link.url;
    if (!body.empty()) child.content_text = std::move(body);
    return child;
}

// Always gives a source. The breaker is looked at just before the transcript is asked for, so a
// trip spares the videos still queued but does not stop a fetch already under way.
Source video(const Link& link, Breaker& breaker, const YouTube& yt) {
    std::optional<std::string> text;
    if (link.may_fetch_captions && !breaker.tripped()) text = transcript(*link.video_id, breaker, yt);
    const std::string title = video_title(*link.video_id, yt);
    Source child;
    child.kind = canvas::KIND_VIDEO;
    child.title = std::string(text ? TRANSCRIPT_TITLE : LINK_ONLY_TITLE) + title;
    child.canvas_url = link.url;
    child.content_text = std::move(text);
    return child;
}

// Every occurrence of `from` in `text` replaced by `to`, left to right.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    // Inserted text is not searched again, so matches that only arise through a replacement need
    // another pass. `from` must not be empty, or the search would never advance.
    std::size_t at = text.find(from);
    if (at == std::string::npos) return text;
    std::string out;
    out.reserve(text.size());
    std::size_t done = 0;
    for (; at != std::string::npos; at = text.find(from, done)) {
        out.append(text, done, at - done);
        out.append(to);
        done = at + from.size();
    }
    out.append(text, done);
    return out;
}

// The parent's text with every numbered URL in parentheses turned into its marker, and a marker
// repeated with one blank between (a link right after its own embed) said once.
std::string rewrite(std::string text, const std::optional<std::string>& own_url, const Numbers& numbers) {
    for (const auto& [url, n] : numbers.entries()) {
        // A source's link to itself stays a URL: it must not cite itself.
        if (url == own_url) continue;
        const std::string marker = "[" + std::to_string(n) + "]";
        const std::string wrapped = "(" + url + ")";
        if (text.find(wrapped) == std::string::npos) continue;
        text = replace_all(std::move(text), wrapped, marker);
        // One pass may leave a new pair behind: "[3] [3] [3]" becomes "[3] [3]", and only the next
        // pass makes it "[3]". Hence the loop.
        const std::string twice = marker + " " + marker;
        while (text.find(twice) != std::string::npos) text = replace_all(std::move(text), twice, marker);
    }
    return text;
}

}  // namespace

bool Breaker::tripped() const {
    std::lock_guard lock(mutex_);
    return streak_ >= limit_;
}

void Breaker::record(bool blocked) {
    // Workers record in the order their fetches end, so the streak follows time and not the order
    // of the links.
    std::lock_guard lock(mutex_);
    streak_ = blocked ? streak_ + 1 : 0;
}

std::optional<std::string> youtube_id(std::string_view url) {
    auto m = video_link().find(url);
    if (!m) return std::nullopt;
    return std::string(m->group(1));
}

std::optional<std::string> transcript(std::string_view video_id, Breaker& breaker, const YouTube& yt) {
    const auto cached = videos::get(video_id);
    // An empty stored transcript counts as none and does not end the search here.
    if (cached && cached->transcript && !cached->transcript->empty()) return cached->transcript;
    if (videos::known_captionless(cached)) return std::nullopt;

    // Ends by itself: a success, a terminal failure or the second attempt returns.
    for (int attempt = 1;; ++attempt) {
        auto fetched = yt.calls.fetch_transcript(yt.settings, video_id);
        if (fetched) {
            std::string text;
            for (const auto& segment : *fetched) {
                if (!text.empty()) text += ' ';
                text += segment.text;
            }
            breaker.record(false);
            videos::put(video_id, std::nullopt, text, videos::CAPTIONS_YES);
            return text;
        }
        const youtube::Failure kind = fetched.error().kind;
        if (youtube::terminal(kind) || attempt == 2) {
            logger()->info("transcript unavailable for {}: {}{}", video_id, youtube::kind_name(kind),
                           fetched.error().detail.empty() ? "" : " (" + fetched.error().detail + ")");
            // Reached once per video at most; a passing first failure is retried without being
            // recorded, so one video adds no more than one to the streak.
            breaker.record(youtube::counts_as_block(kind));
            // Only a failure that means "no captions" is stored. After any other, a later run may
            // try again.
            if (youtube::means_no_captions(kind))
                videos::put(video_id, std::nullopt, std::nullopt, videos::CAPTIONS_NO);
            return std::nullopt;
        }
        // Holds up this worker thread for the whole wait.
        yt.calls.wait(RETRY_WAIT);
    }
}

std::string video_title(std::string_view video_id, const YouTube& yt) {
    const auto cached = videos::get(video_id);
    if (cached && cached->title && !cached->title->empty()) return *cached->title;
    auto asked = yt.calls.oembed_title(yt.settings, video_id);
    if (!asked || asked->empty()) {
        logger()->info("video title unavailable for {}: {}", video_id, asked ? "no title" : asked.error());
        return std::string(FALLBACK_TITLE);
    }
    videos::put(video_id, *asked, std::nullopt, std::nullopt);
    return *asked;
}

std::vector<std::string> enrich(std::vector<Source>& sources, std::int64_t course_id, const canvas::Context& ctx,
                                const YouTube& yt, std::optional<std::int64_t> assignment_id,
                                std::optional<std::int64_t> quiz_id, std::optional<std::int64_t> base_n,
                                const std::map<std::string, std::int64_t>& known) {
    // What the list already holds is cited, never fetched again.
    Numbers numbers;
    // A source without a number of its own counts by its place, starting at 1.
    for (std::size_t i = 0; i < sources.size(); ++i)
        if (sources[i].canvas_url)
            numbers.set(*sources[i].canvas_url, sources[i].n.value_or(static_cast<std::int64_t>(i) + 1));
    // Comes second, so for a URL in both, the number from `known` wins.
    for (const auto& [url, n] : known) numbers.set(url, n);

    // Each parent's links in order of appearance, each link once, for the first parent naming it.
    const auto own_assignment = assignment_id ? std::optional(std::to_string(*assignment_id)) : std::nullopt;
    const auto own_quiz = quiz_id ? std::optional(std::to_string(*quiz_id)) : std::nullopt;
    // Spans all parents, so a link named by two of them is resolved once.
    std::unordered_set<std::string> collected;
    std::vector<std::vector<Link>> per_parent;
    for (const Source& parent : sources) {
        std::vector<Link> found;
        if (parent.content_text) {
            for (const auto& m : link_in_text().find_all(*parent.content_text)) {
                std::string url(m.group(1));
                if (numbers.contains(url) || collected.contains(url)) continue;
                auto link = classify(std::move(url), course_id, own_assignment, own_quiz);
                if (!link) continue;
                collected.insert(link->url);
                found.push_back(std::move(*link));
            }
        }
        if (!found.empty()) per_parent.push_back(std::move(found));
    }

    // Round-robin across parents, so a parent with many links loses its tail before a later
    // parent loses any.
    std::vector<Link> kept;
    // Round r takes the r-th link of each parent. With 200 links in one parent and 10 in another,
    // rounds 0 to 9 take 20, and the first parent fills the other 130 of the 150 places.
    for (std::size_t round = 0; kept.size() < MAX_LINKED; ++round) {
        bool any = false;
        for (auto& links : per_parent) {
            if (round >= links.size()) continue;
            any = true;
            if (kept.size() < MAX_LINKED) kept.push_back(std::move(links[round]));
        }
        if (!any) break;
    }
    // Shared out before the workers start, so which videos may try for captions does not depend on
    // thread timing. Videos past the budget still get their title and a link-only source.
    std::size_t budget = MAX_TRANSCRIPTS;
    for (Link& link : kept)
        if (link.video_id && budget > 0) {
            link.may_fetch_captions = true;
            --budget;
        }

    Breaker breaker;
    // resolved[i] belongs to kept[i]. Each outcome has two layers: an error when the job itself
    // failed, and inside a success either a source or none when the link could not be resolved.
    auto resolved = pool::map(std::span<const Link>(kept), std::min(WORKERS, kept.size()),
                              [&](const Link& link) -> std::optional<Source> {
                                  if (link.video_id) return video(link, breaker, yt);
                                  return canvas_object(link, course_id, ctx);
                              });

    // Taken before children are appended: the last loop rewrites only the parents, and a child's
    // own text keeps its URLs.
    const std::size_t parents = sources.size();
    std::int64_t counter = base_n.value_or(static_cast<std::int64_t>(parents));
    std::vector<std::string> errors;
    std::size_t link_only = 0;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        auto& outcome = resolved[i];
        if (!outcome) logger()->error("link {} failed: {}", loggable(kept[i].url), outcome.error());
        if (!outcome || !*outcome) {
            errors.push_back("link:" + kept[i].url);
            continue;
        }
        Source& child = **outcome;
        // Only resolved links use up a number. After 5 sources, a link that resolves, one that
        // fails and one that resolves give 6, nothing and 7.
        child.n = ++counter;
        if (child.kind == canvas::KIND_VIDEO && (!child.content_text || child.content_text->empty())) ++link_only;
        numbers.set(kept[i].url, counter);
        sources.push_back(std::move(child));
    }
    if (link_only > 0)
        errors.push_back("transcripts: " + std::to_string(link_only) +
                         " video(s) added link-only (no captions, or YouTube blocked this network)");

    // Runs once every number is known, so a parent can cite a child first found in another
    // parent's text. Nothing is appended from here on, which keeps the reference into `sources`
    // valid.
    for (std::size_t i = 0; i < parents; ++i) {
        Source& parent = sources[i];
        if (!parent.content_text) continue;
        std::string text = rewrite(*parent.content_text, parent.canvas_url, numbers);
        if (!text.empty()) parent.content_text = std::move(text);
    }
    return errors;
}

}  // namespace tw::links
