#pragma once
// An instructor's public record on RateMyProfessors, the raw material of the instructor card and
// of the class page's instructor panel. The service has no documented API: this speaks the GraphQL
// endpoint its own web pages use, with their public credential, and gently (a lookup is one school
// search and one teacher search, made once per class scan).
//
// Two rules shape it:
// - a failure is words, never data: nothing is invented to fill a gap;
// - the honesty guard: a wrong professor's ratings shown as the student's professor's are worse
//   than none, so a hit whose last name is not a whole word of Canvas's name is refused.
//
//   auto record = rmp::lookup("Dr. Priya Raman", "Ridgefield Community College");
//   if (!record) return row_with_error(record.error());   // "no professor named ..." and friends
//
// Nothing here keeps state; every function may run on several workers at once.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "classes/classmem.hpp"

namespace tw::rmp {

// Host labels that never name a school.
inline constexpr std::string_view NOT_A_SCHOOL[] = {"com",   "edu",    "lms",    "net",    "org",        "www",
                                                    "learn", "canvas", "elearn", "online", "instructure"};

inline constexpr std::string_view USER_AGENT =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0 Safari/537.36";
inline constexpr std::string_view SCHOOL_QUERY =
    "query ($text: String!) { newSearch { schools(query: {text: $text}) { edges { node { id name } } } } }";
inline constexpr std::string_view TEACHER_QUERY =
    "query ($text: String!, $schoolID: ID!) { newSearch { teachers(query: {text: $text, schoolID: $schoolID}) { "
    "edges { node { legacyId firstName lastName department avgRating avgDifficulty wouldTakeAgainPercent "
    "numRatings teacherRatingTags { tagName tagCount } ratings(first: 8) { edges { node { comment } } } } } } } }";

inline constexpr std::size_t MAX_TAGS = 5;
inline constexpr std::size_t MAX_COMMENTS = 8;
// Opening words of the failure reasons; the rest names what was searched.
inline constexpr std::string_view UNREACHABLE = "couldn't reach RateMyProfessors: ";

// One teacher's record as the service gives it.
struct Record {
    std::string name;  // first name, a blank and the last name, trimmed
    std::optional<std::string> department;
    std::string school;  // the service's name of the matched school
    // Averages out of 5. A teacher nobody rated has none: the service's 0 there is no figure.
    std::optional<double> rating;
    std::optional<double> difficulty;
    std::optional<std::int64_t> would_take_again;  // percent, a half to the even neighbour
    std::int64_t num_ratings = 0;
    std::vector<classmem::Tag> tags;    // the five most frequent, by count descending
    std::vector<std::string> comments;  // the non-empty comments of the first eight ratings
    std::string rmp_url;
};
[[nodiscard]] nlohmann::ordered_json to_json(const Record& record);

// How long one request may take, all of it. Tests shorten it.
struct Limits {
    std::chrono::milliseconds timeout = std::chrono::seconds(30);
};

// A school query guessed from the Canvas address: the first host label that can name a school
// ("canvas.ridgefield.edu" and "ridgefield.instructure.com" give "ridgefield"), or none.
[[nodiscard]] std::optional<std::string> school_from_url(std::string_view base_url);

// The service's name of the best school match: a school (or none found), or why the service
// could not be asked, in words.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> search_school(std::string_view query,
                                                                                   const Limits& limits = {});
// search_school with any failure logged and read as none found.
[[nodiscard]] std::optional<std::string> find_school(std::string_view query, const Limits& limits = {});

// The record of the teacher of that name at the school the query finds first, or the reason in
// words: no such school, no such teacher there (the guard's refusals count), or the service could
// not be reached (UNREACHABLE and the failure). Failures are logged.
[[nodiscard]] std::expected<Record, std::string> lookup(std::string_view instructor_name, std::string_view school_query,
                                                        const Limits& limits = {});

// The honesty guard: whether a hit's last name is a whole word of the instructor's name as Canvas
// gives it, ignoring case. A hyphenated surname counts as one word, and each of its halves too; a
// last name of several words must appear as those words in a row. An empty last name never passes.
[[nodiscard]] bool surname_in_name(std::string_view last_name, std::string_view instructor_name);

}  // namespace tw::rmp
