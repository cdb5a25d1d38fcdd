#pragma once
// Link enrichment: the links in a project's source texts become sources of their own. Each usable
// link (a page, assignment, discussion or quiz of the same course; a YouTube video) is resolved
// once into a child source appended with the next citation number, and every resolved link in the
// parents' texts is rewritten to its citation marker. What cannot be resolved stays a plain
// parenthesised URL: a source is never made up.
//
//   links::YouTube yt{youtube::settings_from_config()};      // once, at the route, with the context
//   auto errors = links::enrich(sources, course_id, ctx, yt, assignment_id, quiz_id);
//
// Nothing here throws to its callers: unresolved course links come back as "link:" errors, and
// videos always resolve (link-only when their captions could not be had, summed up in one
// "transcripts:" error).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "canvas/read.hpp"
#include "canvas/source.hpp"
#include "core/youtube.hpp"

namespace tw::links {

// At most this many links are resolved in one run.
inline constexpr std::size_t MAX_LINKED = 150;
// At most this many YouTube links of one run may attempt a caption fetch.
inline constexpr std::size_t MAX_TRANSCRIPTS = 40;
// Blocked caption fetches in a row that stop further attempts for the rest of the run: a
// network-wide block makes every remaining fetch a certain failure.
inline constexpr int BLOCK_STREAK = 3;
// The links of one run are resolved on at most this many threads.
inline constexpr std::size_t WORKERS = 4;
// The wait before the second attempt of a caption fetch that failed for a passing reason.
inline constexpr std::chrono::milliseconds RETRY_WAIT{1500};

// A video's title when YouTube would not say; never stored, so the next run asks again.
inline constexpr std::string_view FALLBACK_TITLE = "YouTube video";
inline constexpr std::string_view TRANSCRIPT_TITLE = "YouTube transcript — ";
inline constexpr std::string_view LINK_ONLY_TITLE = "YouTube — ";

// Counts blocked caption fetches in a row. One per run, shared by the run's workers.
class Breaker {
public:
    explicit Breaker(int limit = BLOCK_STREAK) : limit_(limit) {}
    Breaker(const Breaker&) = delete;
    Breaker& operator=(const Breaker&) = delete;

    // True while the streak is at least the limit.
    [[nodiscard]] bool tripped() const;
    // A blocked fetch adds one to the streak; any other result (a success, another failure)
    // starts it again from zero.
    void record(bool blocked);

private:
    mutable std::mutex mutex_;
    int limit_;
    int streak_ = 0;
};

// The calls that leave the program or wait, replaceable so that a test can count, fail or gate
// them; the real ones by default.
struct Calls {
    using Transcript = std::function<std::expected<std::vector<youtube::Segment>, youtube::Error>(
        const youtube::Settings&, std::string_view)>;
    using Title = std::function<std::expected<std::string, std::string>(const youtube::Settings&, std::string_view)>;
    using Wait = std::function<void(std::chrono::milliseconds)>;

    Transcript fetch_transcript = youtube::fetch_transcript;
    Title oembed_title = youtube::oembed_title;
    Wait wait = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
};

// How videos are asked about: the fetcher's settings (built at the route) and the calls.
struct YouTube {
    youtube::Settings settings;
    Calls calls = {};
};

// Enriches `sources` in place and answers the errors for the student, in order.
// `course_id` is the project's course; `ctx` the request's Canvas context (fixtures or live);
// `assignment_id` and `quiz_id` name the project's own assignment, never linked to itself;
// `base_n` is the last citation number already used (none: the list's length, for a fresh
// snapshot numbered by position); `known` maps URLs to the numbers they already hold.
[[nodiscard]] std::vector<std::string> enrich(std::vector<canvas::Source>& sources, std::int64_t course_id,
                                              const canvas::Context& ctx, const YouTube& yt,
                                              std::optional<std::int64_t> assignment_id,
                                              std::optional<std::int64_t> quiz_id,
                                              std::optional<std::int64_t> base_n = std::nullopt,
                                              const std::map<std::string, std::int64_t>& known = {});

// The 11-character video id of a YouTube watch, embed, shorts or short link, or none.
[[nodiscard]] std::optional<std::string> youtube_id(std::string_view url);

// The video's transcript, or none: from the cache when it holds one (or trusts that there are
// no captions), else fetched at most twice, the second time only after a passing failure and
// RETRY_WAIT. Only fetches actually made are recorded on `breaker`.
[[nodiscard]] std::optional<std::string> transcript(std::string_view video_id, Breaker& breaker, const YouTube& yt);

// The video's title: the cached one, else YouTube's (then cached), else FALLBACK_TITLE.
[[nodiscard]] std::string video_title(std::string_view video_id, const YouTube& yt);

}  // namespace tw::links
