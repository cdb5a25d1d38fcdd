#pragma once
// Checked citations: every [n] marker of a finished chat reply is judged against source n of the
// project's snapshot, deterministically and without an AI call. A reply is split into sentences;
// the words before a marker (and, for a sentence's last marker, the words after it) are what it
// cites. Each citation gets one verdict:
//
//   unknown       n names no source of the project (cards and the facts line have no numbers)
//   unsupported   a quoted span is not in source n, or a number, date, weekday, time,
//                 percentage or numbered week, chapter or lab is not (numbers compare as whole
//                 tokens: "6" is not found in "16"; a date as its month and day, and its year when
//                 given); or, with nothing of that kind to check, its words are plainly another
//                 source's and hardly source n's
//   weak          nothing quoted or numbered to check, and too few of its content words are in
//                 source n (or source n has no text at all)
//   supported     otherwise; a quote that is found with no number left to check is supported
//
// When a citation is not supported and another source backs the words clearly better, that one
// is named as `better`. Sentences without a marker are left alone: guessing at uncited claims
// would cry wolf. Comparison is forgiving about white space, case, quote marks, thousands
// separators, "%" against "percent" and month names against their abbreviations.
//
//   auto index = citecheck::project_index(project_id, sources);  // built once per project
//   for (const auto& c : citecheck::check(reply, *index)) ...    // offsets in characters

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "projects/projects.hpp"

namespace tw::citecheck {

enum class Verdict { Supported, Weak, Unsupported, Unknown };
// "supported", "weak", "unsupported", "unknown"
[[nodiscard]] std::string_view to_string(Verdict verdict);

// Below this share of a sentence's content words found in the cited source, a citation with
// nothing to check exactly is weak; below the second, with another source holding at least the
// first share, it is unsupported. Both chosen on the evaluation set in tests/data/citecheck.
inline constexpr double WEAK_BELOW = 0.5;
inline constexpr double MISCITED_BELOW = 0.34;
// A number the cited source holds backs the sentence only within this many words of one of the
// sentence's words (where the source has any of them): a "10%" said of something else does not.
inline constexpr int NEAR_WORDS = 8;

// The thresholds above, as one check uses them; the evaluation tries others.
struct Options {
    double weak_below = WEAK_BELOW;
    double miscited_below = MISCITED_BELOW;
    int near_words = NEAR_WORDS;  // 0: a number anywhere in the source backs the sentence
};

struct Citation {
    std::int64_t n = 0;
    std::size_t start = 0;  // the marker's span in the reply, in characters (code points)
    std::size_t end = 0;
    Verdict verdict = Verdict::Unknown;
    std::string reason;
    std::optional<std::int64_t> better;  // a source that backs the sentence clearly better
};
// {n, start, end, verdict, reason, better}; better is null when there is none.
[[nodiscard]] nlohmann::ordered_json to_json(const Citation& citation);

// A source as the checker reads it. The views need to live only while an Index is built from them:
// the index keeps what it needs.
struct Document {
    std::int64_t n = 0;
    std::string_view title;
    std::string_view text;  // empty: nothing to check against (a link or an image)
};

// What the checker knows of one project's sources: their words, numbers, dates and quotable text,
// ready for look-ups. Built once, then read by any number of checks at once.
class Index {
public:
    explicit Index(std::span<const Document> sources);
    ~Index();
    Index(Index&&) noexcept;
    Index& operator=(Index&&) noexcept;
    Index(const Index&) = delete;
    Index& operator=(const Index&) = delete;

    [[nodiscard]] std::size_t size() const;

    struct Impl;
    [[nodiscard]] const Impl& impl() const { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

// Whether the reply holds any marker at all: a reply without one gets no check.
[[nodiscard]] bool has_markers(std::string_view reply);

// Every marker of the reply, in order, with its verdict. Never throws on any text.
[[nodiscard]] std::vector<Citation> check(std::string_view reply, const Index& index, const Options& options = {});

// The project's index, built on first use and kept for as long as its sources stay the same
// (their count and the size of their texts: an upload or a refill builds it anew). Calls for one
// project at once build it once.
[[nodiscard]] std::shared_ptr<const Index> project_index(std::int64_t project_id,
                                                         std::span<const projects::SourceRow> sources);
// Forgets every kept index.
void clear_index_cache();

}  // namespace tw::citecheck
