#pragma once
// The class memory: per class, a small deck of short typed cards (what the course is, its rules,
// what the instructor rewards or announced, where this student loses points, the instructor's
// ratings), plus the latest instructor reading and the scan job rows.
//
// Two writers share the deck, and the store itself keeps the peace between them:
// - the scan adds and revises cards, never deletes them (scanned instructor cards of a wrong name
//   excepted, see retire_instructor_cards);
// - a card the student wrote or reworded (origin "student") is never touched by a scan;
// - a pin or a dismissal is the student's verdict, kept apart in class_memory_flag under the card's
//   identity (kind and title), so a card a scan re-creates (on this device or after a restore)
//   comes back with it.
//
// Every operation takes its own connection; database failures throw db::Error.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/prompt.hpp"

namespace tw::classmem {

// The card kinds in sort rank order; any other kind text ranks 99.
inline constexpr std::array<std::string_view, 7> KIND_ORDER{"rule",        "descriptor", "instructor", "announcement",
                                                            "expectation", "struggle",   "outcome"};
inline constexpr int ANNOUNCEMENT_WINDOW = 6;
inline constexpr int KIND_WINDOW = 4;
inline constexpr std::size_t MAX_CARD_CHARS = 2000;

inline constexpr std::string_view ORIGIN_SCANNED = "scanned";
inline constexpr std::string_view ORIGIN_STUDENT = "student";
// The one machine-usable fact a card carries today: the fraction of the score lost per day late.
inline constexpr std::string_view LATE_PENALTY_RATE = "late_penalty_rate";

[[nodiscard]] int kind_rank(std::string_view kind);

// One row of class_memory. `occurred_display` is filled only on the cards get_cards hands out.
struct Card {
    std::int64_t id = 0;
    std::int64_t user_id = 0;
    std::int64_t course_id = 0;
    std::string kind;
    std::string title;
    std::string content;
    std::string origin;
    bool pinned = false;
    bool dismissed = false;
    std::optional<std::string> source_ref;
    std::optional<std::string> value_key;
    std::optional<double> value_num;
    std::optional<std::string> occurred_at;
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> occurred_display;
};

// The columns in table order, flags as 0/1: what get_card and the card routes answer.
[[nodiscard]] nlohmann::ordered_json to_json(const Card& card);
// A deck as readers get it: each card's columns plus `occurred_display`.
[[nodiscard]] nlohmann::ordered_json to_json(const std::vector<Card>& deck);

// A student write that would give a class two cards of one kind and title. `message` is the
// database's constraint message, for logs only.
struct CardConflict {
    std::string message;
};

enum class Dismissed { Exclude, Include };

// The class's cards in canonical order: pinned first, then kind rank, then occurred_at descending
// (undated last), then newest id first. With a window (the default), each kind shows only its
// first unpinned cards (`announcement_window` announcements, KIND_WINDOW of every other kind);
// pinned cards always show. std::nullopt as the window answers every card.
[[nodiscard]] std::vector<Card> get_cards(std::int64_t user_id, std::int64_t course_id,
                                          Dismissed dismissed = Dismissed::Exclude,
                                          std::optional<int> announcement_window = ANNOUNCEMENT_WINDOW);

// Course id -> the fact's number, from the first visible card that carries it. A card the display
// window hides never moves a number the application applies.
[[nodiscard]] std::map<std::int64_t, double> get_values(std::int64_t user_id, std::string_view value_key);

// One card of a scan's reply.
struct ScannedCard {
    std::string kind;
    std::string title;
    std::string content;
    std::optional<std::string> source_ref;
    std::optional<std::string> value_key;
    std::optional<double> value_num;
    std::optional<std::string> occurred_at;
};

struct UpsertCounts {
    int added = 0;
    int revised = 0;
    int skipped = 0;
};
[[nodiscard]] nlohmann::ordered_json to_json(const UpsertCounts& counts);

// Writes a scan's deck in one transaction: new identities are inserted (with the verdict of their
// flag row), scanned ones revised in place (pin and dismissal kept), student ones skipped.
// Cards the list does not name are left alone.
UpsertCounts upsert_scanned(std::int64_t user_id, std::int64_t course_id, const std::vector<ScannedCard>& cards,
                            std::string_view origin = ORIGIN_SCANNED);

// Deletes the class's non-student instructor cards whose title is not `keep_title`; answers how many.
int retire_instructor_cards(std::int64_t user_id, std::int64_t course_id, std::string_view keep_title);

// A card the student writes. A kind outside KIND_ORDER becomes "rule"; title and content are
// trimmed and cut to MAX_CARD_CHARS characters. Answers the new card, or nothing when either is
// blank, or CardConflict when the class already has that kind and title.
[[nodiscard]] std::expected<std::optional<Card>, CardConflict> add_card(std::int64_t user_id, std::int64_t course_id,
                                                                        std::string_view kind, std::string_view title,
                                                                        std::string_view content);

// Edits, pins or dismisses one card; an absent argument leaves that field as it is. New words make
// the card the student's (and drop its value); a given title or content that is blank changes
// nothing at all. Answers the card after the change, nothing when the user has no card of that id,
// or CardConflict when the new title collides (then nothing changed).
[[nodiscard]] std::expected<std::optional<Card>, CardConflict> update_card(std::int64_t user_id, std::int64_t card_id,
                                                                           const std::optional<std::string>& title,
                                                                           const std::optional<std::string>& content,
                                                                           std::optional<bool> pinned,
                                                                           std::optional<bool> dismissed);

[[nodiscard]] std::optional<Card> get_card(std::int64_t user_id, std::int64_t card_id);

// The latest reading of a class's instructor, replaced whole by every instructor step.
struct Tag {
    std::string name;
    std::int64_t count = 0;
};
struct InstructorFields {
    std::string name;  // the ratings site's name, the searched name, or "unknown"
    std::optional<std::string> school;
    std::optional<double> rating;
    std::optional<double> difficulty;
    std::optional<double> would_take_again;
    std::optional<std::int64_t> num_ratings;
    std::optional<std::string> department;
    std::optional<std::string> rmp_url;
    std::optional<std::string> summary;
    std::optional<std::string> summary_error;
    std::optional<std::string> error;
    std::vector<Tag> tags;
};
struct Instructor {
    std::int64_t user_id = 0;
    std::int64_t course_id = 0;
    InstructorFields fields;
    std::string fetched_at;
};
// The row in column order with `tags` (the decoded list) in place of tags_json.
[[nodiscard]] nlohmann::ordered_json to_json(const Instructor& instructor);

Instructor upsert_instructor(std::int64_t user_id, std::int64_t course_id, const InstructorFields& fields);
[[nodiscard]] std::optional<Instructor> get_instructor(std::int64_t user_id, std::int64_t course_id);

// The instructor's numbers as one sentence ("RateMyProfessors: 4/5 across 12 ratings, ...").
[[nodiscard]] std::string stats_line(const InstructorFields& data);

// The deck a chat prompt shows: a copy of `cards` in which each instructor card that does not
// carry the numbers yet ends with " (" + stats_line + ")", when the class's instructor has a
// rating. The cards given are never changed (callers may pass cached decks).
[[nodiscard]] std::vector<Card> with_instructor_stats(const std::vector<Card>& cards, std::int64_t user_id,
                                                      std::int64_t course_id);

// The visible deck as a chat prompt shows it, with the instructor's numbers in the instructor card:
// what both chats read on every turn (a card the student just dismissed or edited is never quoted).
[[nodiscard]] std::vector<prompt::MemoryCard> prompt_cards(std::int64_t user_id, std::int64_t course_id);

// Scan job rows: running from start_scan until finish_scan closes them.
enum class ScanStatus { Running, Ok, Error };
[[nodiscard]] std::string_view to_string(ScanStatus status);

struct Scan {
    std::int64_t id = 0;
    std::int64_t user_id = 0;
    std::int64_t course_id = 0;
    std::string status;
    std::string started_at;
    std::optional<std::string> finished_at;
    std::optional<std::string> error;
    std::optional<std::string> model;
    std::optional<double> cost;
};
[[nodiscard]] nlohmann::ordered_json to_json(const Scan& scan);

[[nodiscard]] std::optional<Scan> latest_scan(std::int64_t user_id, std::int64_t course_id);
[[nodiscard]] std::optional<Scan> get_scan(std::int64_t scan_id);
Scan start_scan(std::int64_t user_id, std::int64_t course_id);
// Sets status and finished_at, and writes error, model and cost even when absent.
std::optional<Scan> finish_scan(std::int64_t scan_id, ScanStatus status,
                                const std::optional<std::string>& error = std::nullopt,
                                const std::optional<std::string>& model = std::nullopt,
                                std::optional<double> cost = std::nullopt);
// The same, only while the row is still running: nothing when it was closed already (a scan that
// outlived its row never rewrites the verdict that closed it).
std::optional<Scan> finish_running_scan(std::int64_t scan_id, ScanStatus status,
                                        const std::optional<std::string>& error = std::nullopt,
                                        const std::optional<std::string>& model = std::nullopt,
                                        std::optional<double> cost = std::nullopt);

// A scan's result as one transaction: while its row is still running, the cards are written as
// upsert_scanned writes them and the row is closed ok with the model and the cost. A stopped
// process leaves the old deck or the new one, never part of it. Nothing is written, and nothing
// answered, when the row was closed meanwhile.
struct ScanWrite {
    UpsertCounts counts;
    Scan scan;
};
std::optional<ScanWrite> write_scan(std::int64_t user_id, std::int64_t course_id, std::int64_t scan_id,
                                    const std::vector<ScannedCard>& cards, const std::optional<std::string>& model,
                                    std::optional<double> cost);

}  // namespace tw::classmem
