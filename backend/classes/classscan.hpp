#pragma once
// The class scan: one AI pass over a class that writes its memory deck. The class's material and
// the current deck go in, a revised deck comes out; the model is trusted with wording only. Which
// kinds may be written, the evidence a kind needs, the caps, the attribution (`source_ref`) and the
// protection of the student's cards and dismissals are enforced here and in the store, after the
// reply.
//
// A scan never runs on the request that asked for it: reading a class's deck for the first time
// starts one on the scan workers and answers its `running` row, which the page polls until it
// closes. At most one scan of a class runs at a time: its row is opened under a keyed single
// flight, so requests that race to start one (the class page and the Today list's prefetch, two
// windows) share the one row. A running row that no job of this process works on (its server
// stopped mid-scan) or that is older than STALE_AFTER counts as abandoned: it is closed and a fresh
// scan starts.
//
// The scan writes its cards and closes its row in one transaction, so a process stopped mid-scan
// leaves the old deck or the new one, never part of each.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "canvas/assignments.hpp"
#include "canvas/content.hpp"
#include "canvas/courses.hpp"
#include "canvas/read.hpp"
#include "classes/classmem.hpp"
#include "core/dates.hpp"

namespace tw::classscan {

// Cards of every kind but announcements taken from one reply.
inline constexpr std::size_t MAX_CARDS = 8;
// Newest announcements put in the prompt, and announcement cards taken from one reply.
inline constexpr std::size_t ANNOUNCEMENTS_READ = 10;
// A running scan older than this has outlived any plausible pass.
inline constexpr std::chrono::minutes STALE_AFTER{15};
// Outline items listed per unit.
inline constexpr std::size_t OUTLINE_ITEMS = 12;

// The only kinds a reply may write: instructor cards come from the instructor step, outcome cards
// from the student alone.
inline constexpr std::array<std::string_view, 5> SCANNABLE_KINDS{"rule", "struggle", "descriptor", "expectation",
                                                                 "announcement"};
// The number a rule card may carry, as the reply names it.
inline constexpr std::string_view PENALTY_FIELD = "late_penalty_percent_per_day";

inline constexpr std::string_view STOPPED = "the scan stopped without finishing";
inline constexpr std::string_view FAILED = "scan failed: ";
inline constexpr std::string_view NOT_JSON = "the model's reply wasn't the JSON we asked for";

inline constexpr std::string_view INSTRUCTIONS =
    "You read one college course and write a SMALL deck of memory cards about it. Another assistant helps this "
    "student with the course and already has its syllabus and material; the cards are the few things worth knowing "
    "before deciding what to read, not a summary of it. A card that only restates a passage of the material is "
    "worth nothing: drop it.\n"
    "\n"
    "Return AT MOST 8 cards, and fewer is better. Three sharp cards beat twenty faithful ones, an empty deck beats "
    "a confident wrong one, and a vague card is worse than none.\n"
    "\n"
    "The kinds and their rules:\n"
    "- \"rule\": a requirement that changes how work is done: citation style, late-work penalty, AI-use policy, "
    "required format. Campus-wide boilerplate (disability services, a food pantry, generic academic-integrity "
    "language) is not a rule.\n"
    "- \"descriptor\": what the class is: subject, level, format. At most 2, usually 1. Not reading lists, topic "
    "lists or campus resources.\n"
    "- \"expectation\": what this particular instructor or section rewards, specific to them. Catalog learning "
    "outcomes are not expectations; write none when nothing distinguishes the section.\n"
    "- \"announcement\": one per announcement shown, and only for those. The title is a few words naming it; the "
    "content is what the student needs to do or know, in one sentence; copy its date into \"occurred_at\" exactly "
    "as shown. Announcement cards are exempt from the 8-card limit, and they are the one place where a plain "
    "restatement is right.\n"
    "- \"struggle\": why the student is losing points, only from the instructor's feedback on the graded work "
    "shown, naming the assignment, the score and the reason in the instructor's terms. Never from a low score "
    "without feedback, a policy or an ungraded assignment, and never as encouragement or a study tip. No feedback "
    "anywhere means no struggle cards.\n"
    "Write no cards of any other kind.\n"
    "\n"
    "An announcement that changes what a rule card says (a new late policy, a moved exam, a dropped requirement) "
    "also revises that rule card, under its exact existing title.\n"
    "\n"
    "A syllabus that is unedited boilerplate (placeholder text, notes to instructors, a different subject from the "
    "course name) gets one \"descriptor\" card saying so, and nothing else is taken from it; announcement and "
    "struggle cards are still written.\n"
    "\n"
    "You are given the CURRENT DECK. Answer with the deck that is right now: keep the good cards, revise the ones "
    "the material contradicts, add what is missing. Reuse a card's exact title to revise it: the title is the "
    "card's identity.\n"
    "\n"
    "Two markings in the current deck are the student's: \"owner\": \"yours\" is the student's own card (never "
    "return it or contradict it), and \"dismissed\": true is a card the student deleted (never return it, nor the "
    "same fact under another title).\n"
    "\n"
    "A late-work penalty stated as a percentage lost per day goes on its rule card as "
    "\"late_penalty_percent_per_day\" (3 for 3% a day), only from an explicit statement, never inferred or "
    "estimated, and it is left out for any other kind of policy (a flat deduction, no late work, at the "
    "instructor's discretion).\n"
    "\n"
    "Reply with JSON only, no prose and no code fence:\n"
    "{\"cards\": [{\"kind\": \"rule\", \"title\": \"Citation style\", \"content\": \"Papers use Chicago style.\"},\n"
    "{\"kind\": \"rule\", \"title\": \"Late work\", \"content\": \"Late homework loses 3% per day.\", "
    "\"late_penalty_percent_per_day\": 3},\n"
    "{\"kind\": \"announcement\", \"title\": \"Exam 2 moved\", \"occurred_at\": \"2026-03-04\", \"content\": \"Exam 2 "
    "is now on the 15th.\"}]}\n"
    "Return {\"cards\": []} if the material says nothing worth keeping.";

// What one scan reads of its class.
struct Material {
    std::string identity;                             // "title (term) — instructor"
    std::string syllabus_text;                        // empty when there is none
    std::vector<classmem::Card> deck;                 // every card, dismissed ones included
    std::vector<canvas::Announcement> announcements;  // newest first, at most ANNOUNCEMENTS_READ
    canvas::CourseWork work;                          // graded rows carry the instructor's feedback
    std::vector<canvas::OutlineUnit> outline;
};

// Which kinds the material can justify: announcement cards need an announcement read, struggle
// cards the instructor's feedback on some graded row.
struct Evidence {
    bool announcements = false;
    bool feedback = false;
};
[[nodiscard]] Evidence evidence_of(const Material& material);

// The class's identity as the prompt names it: the course title ("course {id}" when there is no
// row or no title), then "(term)" and "— instructor" when present, joined by blanks.
[[nodiscard]] std::string identity(const std::optional<canvas::Course>& row, std::int64_t course_id);

// The scan's two chat messages: the instructions, then the course, the current deck as JSON, and
// the material, every outside text fenced.
[[nodiscard]] nlohmann::json build_messages(const Material& material);

// The cards of a reply, checked in code: the JSON found in it (the object's `cards`, or a bare
// list), each element kept only when it is an object of a scannable kind with a title and a
// content, not a repeat of an earlier kind and title, and with the evidence its kind needs; the
// penalty number and the announcement date read; the source stamped by kind; then capped
// (MAX_CARDS timeless cards in kind order, ANNOUNCEMENTS_READ announcements). Nothing when the
// reply holds no usable list; an empty list is a usable answer.
[[nodiscard]] std::optional<std::vector<classmem::ScannedCard>> parse_cards(std::string_view reply, Evidence evidence);

// Whether a running row has outlived its scan: no job of this process works on it (the server that
// ran it stopped), its start cannot be read, or it started more than STALE_AFTER ago. A closed row
// is never stale.
[[nodiscard]] bool is_stale(const classmem::Scan& scan, std::optional<dates::Instant> now = std::nullopt);

// Reads the class and writes its cards on the calling thread; opens its own running row when no
// `scan_id` is given. Never fails outward: answers the scan row as it was closed.
classmem::Scan run_scan(const canvas::Context& ctx, std::int64_t course_id,
                        std::optional<std::int64_t> scan_id = std::nullopt);

// Starts a scan on the scan workers and answers its running row, or answers the class's scan that
// is running already (never a second one). A store failure throws db::Error.
[[nodiscard]] classmem::Scan kick(const canvas::Context& ctx, std::int64_t course_id);

// What a read of the deck does: kick only when the class has no scan yet or its running one was
// abandoned, decided under the same flight as the start (a read racing the end of a scan never
// starts a second one); otherwise the latest row. A store failure throws db::Error.
[[nodiscard]] classmem::Scan first_scan(const canvas::Context& ctx, std::int64_t course_id);

}  // namespace tw::classscan
