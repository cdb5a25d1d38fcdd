#pragma once
// Grounding: the course material an AI conversation about one assignment may cite, as source
// records in citation order. The order is also the truncation priority (a prompt that runs out of
// room drops sources from the tail), so the assignment comes first, then the syllabus, the
// outline, the announcements, the module material, and the course's files last.
//
// A whole course can give well over a hundred sources for one quiz, and the assignment's own page
// would survive the budget while its children would not; so grounding narrows to the
// assignment's neighbourhood when the course's pages show one (the modes below), and the student
// picks what it missed from the course's module items (`choices`, `item_sources`).
//
//   auto g = canvas::ground(ctx, 41021, 3301106, enrich);   // enrich: link enrichment, from above
//   if (!g.connected) return not_connected(g.source);
//
// Nothing here throws to its callers: a failing part, page or file degrades to a missing or
// link-only source and one error text.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "canvas/content.hpp"
#include "canvas/read.hpp"
#include "canvas/source.hpp"

namespace tw::canvas {

// File texts downloaded per grounding; the rest stay links, and the errors say how many.
inline constexpr std::size_t MAX_FILE_TEXTS = 20;
// Announcements used as sources, newest first.
inline constexpr std::size_t GROUNDED_ANNOUNCEMENTS = 10;
// Page bodies and file texts are each read on at most this many threads.
inline constexpr std::size_t MAX_GROUNDING_READS = 8;

inline constexpr std::string_view OUTLINE_TITLE = "Course outline — all units";

// Which module items a grounding takes.
enum class GroundingMode {
    Broad,     // every item: the assignment's own module first, then the others
    Anchored,  // only the pages that link this assignment (or its quiz); none when none does
    Spine,     // none: the pages link other assignments but not this one, so the student picks
    Picked,    // none: the student's picks are added by the caller
};
[[nodiscard]] std::string_view to_string(GroundingMode mode);
[[nodiscard]] std::optional<GroundingMode> parse_grounding_mode(std::string_view text);

// The four independent Canvas parts one grounding starts from.
struct Materials {
    std::optional<Source> description;  // absent: no such assignment, or no description
    std::optional<SyllabusRecord> syllabus;
    std::vector<FileStub> files;           // the course's files listing
    std::vector<ModuleItem> module_items;  // every module's items, in module then item order
    std::optional<std::int64_t> quiz_id;   // the assignment's quiz, when it is quiz-backed
    std::vector<std::string> errors;       // "description", "syllabus", "files", "modules"
};

struct MaterialsRead {
    bool connected = false;
    DataSource source = DataSource::Fixtures;
    std::optional<Materials> materials;  // absent when not connected
};

// Link enrichment, handed in by the floor that owns it: it appends the resolved children (each
// with its `n`) to the list, rewrites the parents' links to their markers and answers its error
// texts. Takes the list, the course, the context, the assignment and its quiz.
using Enrich = std::function<std::vector<std::string>(std::vector<Source>& sources, std::int64_t course_id,
                                                      const Context& ctx, std::optional<std::int64_t> assignment_id,
                                                      std::optional<std::int64_t> quiz_id)>;

struct Grounding {
    bool connected = false;
    DataSource source = DataSource::Fixtures;
    std::vector<Source> sources;  // citation order
    std::vector<std::string> errors;
    std::optional<GroundingMode> mode;  // absent when not connected
    std::optional<std::int64_t> quiz_id;
};

// The assignment's sources. `enrich` empty: links are left as plain parenthesised addresses and
// no children are appended (a caller that continues a stored numbering enriches on its own).
// `mode` absent: decided from the course's pages.
[[nodiscard]] Grounding ground(const Context& ctx, std::int64_t course_id, std::int64_t assignment_id,
                               const Enrich& enrich = {}, std::optional<GroundingMode> mode = std::nullopt);

// The four parts, each read on its own: a failing part is named in `errors` and the rest served;
// only all four failing (or no token) is not connected.
[[nodiscard]] MaterialsRead get_materials(const Context& ctx, std::int64_t course_id, std::int64_t assignment_id);

// One module item the student may pick.
struct Choice {
    std::int64_t item_id = 0;
    std::optional<std::string> title;
    std::optional<std::string> module;
    std::optional<std::string> type;
};
[[nodiscard]] nlohmann::ordered_json to_json(const Choice& choice);

struct Choices {
    bool connected = false;
    DataSource source = DataSource::Fixtures;
    std::vector<Choice> items;  // module order; no sub-headers; the assignment's own item included
};
// The course's module items offered to the picker. A pick is named only by its item id, so no
// file's pre-signed download link ever reaches the page.
[[nodiscard]] Choices choices(const Context& ctx, std::int64_t course_id, std::int64_t assignment_id);

struct ItemSources {
    bool connected = false;
    DataSource source = DataSource::Fixtures;
    std::optional<std::int64_t> quiz_id;
    std::vector<std::string> errors;  // the reads of the picked items only
    std::vector<Source> sources;
};
// The sources of the picked module items, in module order. Only ids of this course's items are
// honoured; unknown ones are dropped, never fetched. Not enriched: the caller numbers them after
// its stored sources.
[[nodiscard]] ItemSources item_sources(const Context& ctx, std::int64_t course_id, std::int64_t assignment_id,
                                       const std::vector<std::int64_t>& item_ids);

// ---- pieces, for their callers and tests ------------------------------------------------------

// The source of one module item, or none: a sub-header is no source, and neither is the
// assignment's own item (it is already there as the description). `pages` maps page slugs to
// their plain text.
[[nodiscard]] std::optional<Source> item_source(const Context& ctx, std::int64_t course_id, const ModuleItem& item,
                                                const std::map<std::string, std::string>& pages,
                                                std::optional<std::int64_t> assignment_id = std::nullopt);

// The first GROUNDED_ANNOUNCEMENTS announcements, newest first, dated in their titles.
[[nodiscard]] std::vector<Source> announcement_sources(const Context& ctx, std::int64_t course_id);
[[nodiscard]] std::vector<Source> announcement_sources(const std::vector<Announcement>& announcements);

// One small source naming every unit and its items, so that a narrowed project still knows the
// other weeks exist; none when there are no items.
[[nodiscard]] std::optional<Source> outline_source(const Context& ctx, std::int64_t course_id,
                                                   const std::vector<ModuleItem>& items);

// Whether `text` links this assignment (or its quiz) of this course with an absolute address;
// "/assignments/12" does not anchor assignment 1.
[[nodiscard]] bool links_assignment(std::string_view text, std::int64_t course_id, std::int64_t assignment_id,
                                    std::optional<std::int64_t> quiz_id);
// Whether `text` links any assignment or quiz of this course.
[[nodiscard]] bool links_any_assignment(std::string_view text, std::int64_t course_id);

}  // namespace tw::canvas
