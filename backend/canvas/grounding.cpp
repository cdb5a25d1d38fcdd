// Grounding: the materials read side by side, the page bodies read once for both the mode
// decision and the page sources, the file texts within their cap, and the list assembled in
// citation order.

#include "canvas/grounding.hpp"

#include <algorithm>
#include <set>
#include <span>
#include <utility>

#include "core/dates.hpp"
#include "core/html_text.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/pool.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"

namespace tw::canvas {

namespace {

auto logger() {
    return log::get("grounding");
}

// Absent HTML is converted as an empty string, so a page or description without a body gives text
// and not an error.
std::string plain(const std::optional<std::string>& html) {
    return html_text::html_text(html.value_or(""));
}

std::string file_link(const Context& ctx, std::int64_t course_id, std::int64_t file_id) {
    return ctx.canvas.base_url + "/courses/" + std::to_string(course_id) + "/files/" + std::to_string(file_id);
}

// ---- the materials' parts ------------------------------------------------------------------------

// What one part's read gave: its value, or the failure that named it in the errors.
struct Part {
    // A failure does not mean the other fields are empty: read_syllabus can set it and still
    // deliver syllabus_text.
    std::optional<Failure> failure;
    std::optional<Source> description;
    // Set whenever the assignment is found, even if its description is empty, because the anchor
    // pattern needs it too.
    std::optional<std::int64_t> quiz_id;
    CanvasSyllabusText syllabus_text;
    std::string syllabus_link;
    std::vector<FileStub> files;
    std::vector<ModuleItem> items;
    std::vector<Announcement> announcements;
};

// Only the first four can report a Failure. SyllabusLink and Announcements never set one, and
// read_materials relies on that when it counts failed parts.
enum class PartName { Description, Syllabus, Files, Modules, SyllabusLink, Announcements };

// The words for the four failing parts are also the error texts in Materials::errors, so changing
// one changes what callers receive. With no default case, a compiler that checks enum switches can
// point out a new enumerator.
std::string_view part_word(PartName part) {
    switch (part) {
        case PartName::Description:
            return "description";
        case PartName::Syllabus:
            return "syllabus";
        case PartName::Files:
            return "files";
        case PartName::Modules:
            return "modules";
        case PartName::SyllabusLink:
            return "syllabus link";
        case PartName::Announcements:
            break;
    }
    return "announcements";
}

// Searches the course's shared assignment list instead of requesting one assignment. An id that is
// not in the list gives an empty Part without a failure, so a missing assignment is not reported
// as an error.
Part read_description(const Context& ctx, std::int64_t course_id, std::int64_t assignment_id) {
    Part part;
    auto list = share(resources::ASSIGNMENTS, ctx, {course_id});
    if (!list) {
        part.failure = std::move(list.error());
        return part;
    }
    for (const auto& raw : **list) {
        if (json::integer(raw, "id") != assignment_id) continue;
        part.quiz_id = json::integer(raw, "quiz_id");
        auto description = json::text(raw, "description");
        // An empty description leaves the source unset, so ground adds no blank first source.
        if (description && !description->empty()) {
            Source s;
            s.kind = std::string(KIND_DESCRIPTION);
            s.title = json::text(raw, "name");
            s.canvas_url = json::text(raw, "html_url");
            s.content_text = plain(description);
            part.description = std::move(s);
        }
        break;
    }
    return part;
}

// The one reader whose failure and value can both count: read_materials names the failure in the
// errors and still builds the syllabus record from the text returned here.
Part read_syllabus(const Context& ctx, std::int64_t course_id) {
    Part part;
    std::optional<std::string> body;
    if (auto course = share(resources::SYLLABUS, ctx, {course_id}))
        body = json::text(**course, "syllabus_body");
    else
        part.failure = std::move(course.error());
    // A failed read still looks for Canvas's other copies (unless nothing can be read at all);
    // the store's copy is reconciled afterwards either way.
    if (!part.failure || part.failure->kind != FailureKind::Disconnected)
        part.syllabus_text = canvas_syllabus_text(ctx, course_id, body);
    return part;
}

// A failed listing is a failure, while a course with no files is a success with an empty vector.
Part read_files(const Context& ctx, std::int64_t course_id) {
    Part part;
    auto list = share(resources::FILES, ctx, {course_id});
    if (!list) {
        part.failure = std::move(list.error());
        return part;
    }
    for (const auto& raw : **list)
        if (raw.is_object()) part.files.push_back(normalize_file(ctx, raw, course_id));
    return part;
}

// Flattens the modules into one list, in module then item order. The citation order, the outline
// and the picker all inherit this order, so it must not be re-sorted here.
Part read_items(const Context& ctx, std::int64_t course_id) {
    Part part;
    auto modules = read_modules(ctx, course_id);
    if (!modules) {
        part.failure = std::move(modules.error());
        return part;
    }
    for (const auto& module : *modules) {
        const Json* items = json::field(module, "items");
        // A module without an items array contributes nothing. Since outline_source learns of
        // units only through their items, such a module does not appear in the outline either.
        if (!module.is_object() || items == nullptr || !items->is_array()) continue;
        for (const auto& item : *items)
            if (item.is_object()) part.items.push_back(normalize_module_item(module, item));
    }
    return part;
}

// Runs on a pool thread, once per part, so it returns its own Part and writes to nothing shared
// with the other parts here.
Part read_part(PartName name, const Context& ctx, std::int64_t course_id, std::int64_t assignment_id) {
    switch (name) {
        case PartName::Description:
            return read_description(ctx, course_id, assignment_id);
        case PartName::Syllabus:
            return read_syllabus(ctx, course_id);
        case PartName::Files:
            return read_files(ctx, course_id);
        case PartName::Modules:
            return read_items(ctx, course_id);
        case PartName::SyllabusLink: {
            Part part;
            part.syllabus_link = syllabus_url(ctx, course_id);
            return part;
        }
        case PartName::Announcements: {
            Part part;
            part.announcements = get_announcements(ctx, course_id);
            return part;
        }
    }
    return {};
}

// Only logs. Counting the failure and naming it in the errors is left to read_materials.
void log_part_failure(PartName name, std::int64_t course_id, const Failure& f) {
    if (f.kind == FailureKind::Disconnected) return;  // no token: expected, never logged
    if (f.kind == FailureKind::Rejected)
        logger()->warn("materials {} (course {}): Canvas rejected the request (HTTP {}){}", part_word(name), course_id,
                       f.status, reason_suffix(f));
    else
        logger()->warn("materials {} fetch failed (course {}). {}", part_word(name), course_id, f.message);
}

// The announcements travel beside the MaterialsRead because get_materials returns only the latter;
// they stay empty when they were not asked for.
struct MaterialsAndMore {
    MaterialsRead read;
    std::vector<Announcement> announcements;
};

// The four parts (and, for a grounding, the announcements) read side by side: none depends on
// another, and the class's syllabus link is read beside the body it belongs with.
MaterialsAndMore read_materials(const Context& ctx, std::int64_t course_id, std::int64_t assignment_id,
                                bool with_announcements) {
    // Stays not connected until the very end, so each early return below hands back a disconnected
    // result that still names its source.
    MaterialsAndMore out;
    out.read.source = ctx.source;
    std::vector<PartName> parts = {PartName::Modules, PartName::Syllabus, PartName::Description, PartName::Files,
                                   PartName::SyllabusLink};
    if (with_announcements) parts.push_back(PartName::Announcements);
    // One thread per part, so no part waits for another to finish. The results line up with
    // `parts` by index, which the loop below depends on.
    auto got =
        pool::map(parts, parts.size(), [&](PartName name) { return read_part(name, ctx, course_id, assignment_id); });

    Materials m;
    std::optional<CanvasSyllabusText> syllabus_text;
    std::string link;
    int failed = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // An empty slot means the task itself failed, as opposed to a Part carrying a Failure. It
        // ends the whole read, where a single failed part is tolerated.
        if (!got[i]) {
            logger()->error("get_materials failed (source={}); serving disconnected. {}", to_string(ctx.source),
                            got[i].error());
            return out;
        }
        Part& part = *got[i];
        const PartName name = parts[i];
        if (part.failure) {
            // Without a connection no part is worth serving, so one Disconnected part discards
            // those already collected.
            if (part.failure->kind == FailureKind::Disconnected) return out;
            log_part_failure(name, course_id, *part.failure);
            ++failed;
        }
        // Reached for failed parts as well: their fields are mostly still at their defaults, but a
        // failed syllabus read may have found text in another copy.
        switch (name) {
            case PartName::Description:
                m.description = std::move(part.description);
                m.quiz_id = part.quiz_id;
                break;
            case PartName::Syllabus:
                // Syllabus is in `parts` on every call, so the optional is filled whenever the
                // loop completes; the dereference further down needs no check for that reason.
                syllabus_text = std::move(part.syllabus_text);
                break;
            case PartName::Files:
                m.files = std::move(part.files);
                break;
            case PartName::Modules:
                m.module_items = std::move(part.items);
                break;
            case PartName::SyllabusLink:
                link = std::move(part.syllabus_link);
                break;
            case PartName::Announcements:
                out.announcements = std::move(part.announcements);
                break;
        }
    }
    // Four is the number of parts that can set a failure. Another part able to fail would have to
    // change this number, or a partly served course would be taken for a disconnected one.
    if (failed == 4) return out;
    // The errors name the parts in the order a reader knows them.
    for (PartName name : {PartName::Description, PartName::Syllabus, PartName::Files, PartName::Modules}) {
        // `parts` has a different order from this list, so the index is looked up. The loop above
        // moved the values out of each Part but left `failure` in place, which is why it can still
        // be tested here.
        auto at = std::find(parts.begin(), parts.end(), name) - parts.begin();
        if (got[at]->failure) m.errors.emplace_back(part_word(name));
    }
    // Waits until all parts are in, because it joins the text from one part with the link from
    // another. It also runs after a failed syllabus read.
    m.syllabus = syllabus_record(ctx, course_id, syllabus_text->text, syllabus_text->origin, link);
    out.read.connected = true;
    out.read.materials = std::move(m);
    return out;
}

// ---- page bodies and file texts --------------------------------------------------------------------

// The slugs of the Page items, each once, in module order.
std::vector<std::string> page_slugs(std::span<const ModuleItem> items) {
    std::vector<std::string> slugs;
    std::set<std::string> seen;
    for (const auto& item : items)
        if (item.type == "Page" && item.page_url && seen.insert(*item.page_url).second) slugs.push_back(*item.page_url);
    return slugs;
}

// After page_bodies, each requested slug is either a key in `bodies` or named in `errors`, never
// both.
struct PageBodies {
    std::map<std::string, std::string> bodies;  // slug -> plain text; successful reads only
    std::vector<std::string> errors;            // "page:" + slug, in module order
};

// Live data is read with one request per slug; other sources filter one shared list of the
// course's pages. Both routes fill only `bodies`, and the closing loop derives the errors from
// what is missing.
PageBodies page_bodies(const Context& ctx, std::int64_t course_id, std::span<const ModuleItem> items) {
    PageBodies out;
    const std::vector<std::string> slugs = page_slugs(items);
    if (slugs.empty()) return out;
    if (ctx.source == DataSource::Live) {
        // No more threads than slugs: 3 slugs use 3 threads, 30 slugs use 8.
        auto got = pool::map(slugs, std::min(MAX_GROUNDING_READS, slugs.size()),
                             [&](const std::string& slug) -> std::optional<std::string> {
                                 auto page = read(resources::PAGE, ctx, {course_id, 0, slug});
                                 if (!page) {
                                     logger()->warn("page fetch failed (course {}, page {}). {}", course_id, slug,
                                                    cause(page.error()));
                                     // A failed read is a finished task with no value, so the loop
                                     // below has two things to check: that the task ran, and that
                                     // it brought a text.
                                     return std::nullopt;
                                 }
                                 return plain(json::text(*page, "body"));
                             });
        for (std::size_t i = 0; i < slugs.size(); ++i)
            if (got[i] && *got[i]) out.bodies.emplace(slugs[i], std::move(**got[i]));
    } else {
        auto pages = share(resources::PAGES, ctx, {course_id});
        if (!pages) {
            // Leaves `bodies` empty, so every slug ends up in the errors below.
            logger()->info("pages fixture missing (course {}); pages ground link-only.", course_id);
        } else {
            std::set<std::string> wanted(slugs.begin(), slugs.end());
            for (const auto& page : **pages) {
                auto slug = json::text(page, "url");
                // If the list holds the same slug twice, the first entry wins.
                if (slug && wanted.contains(*slug) && !out.bodies.contains(*slug))
                    out.bodies.emplace(*slug, plain(json::text(page, "body")));
            }
        }
    }
    // Walks the slugs and not the map, which keeps the errors in module order. With slugs a, b, c
    // and only b unread, the result is the single error "page:b".
    for (const auto& slug : slugs)
        if (!out.bodies.contains(slug)) out.errors.push_back("page:" + slug);
    return out;
}

// File texts by link: one read serves every source with the same link.
using FileTexts = std::map<std::string, FileText>;

// Answers one entry per distinct link, including links whose read failed; fill_file_texts looks
// links up with at() and depends on that.
FileTexts read_file_texts(const Context& ctx, const std::vector<Source>& files) {
    FileTexts out;
    // Points into `files`, so that vector must not change while the reads run.
    std::vector<const Source*> distinct;
    std::set<std::string> seen;
    for (const auto& f : files)
        if (seen.insert(f.canvas_url.value_or("")).second) distinct.push_back(&f);
    auto got = pool::map(distinct, std::min(MAX_GROUNDING_READS, distinct.size()),
                         [&](const Source* f) { return file_text(ctx, *f); });
    for (std::size_t i = 0; i < distinct.size(); ++i) {
        if (!got[i]) {
            logger()->error("file text failed ({}): {}", distinct[i]->title.value_or(""), got[i].error());
            // A failed task still gets an entry, with no text and an error naming the file, so the
            // lookup by link finds it.
            out.emplace(distinct[i]->canvas_url.value_or(""),
                        FileText{std::nullopt, "file:" + distinct[i]->title.value_or("")});
            continue;
        }
        out.emplace(distinct[i]->canvas_url.value_or(""), std::move(*got[i]));
    }
    return out;
}

// A file source that already has text is not read again. The test is for presence, so an empty but
// present text counts as read.
bool is_candidate(const Source& s) {
    return s.kind == KIND_FILE && !s.content_text;
}

// Fills the texts of the first MAX_FILE_TEXTS file sources without one, in citation order (the
// order is the truncation priority, so the cap spends its downloads on what a prompt keeps).
// `known` holds texts already read for some of their links.
void fill_file_texts(const Context& ctx, std::vector<Source>& sources, std::vector<std::string>& errors,
                     FileTexts known = {}) {
    if (ctx.source != DataSource::Live) return;  // fixtures carry no bytes to download
    std::vector<std::size_t> candidates;
    for (std::size_t i = 0; i < sources.size(); ++i)
        if (is_candidate(sources[i])) candidates.push_back(i);
    // With 27 candidates 20 are taken, and the closing message reports the other 7 as left
    // link-only.
    const std::size_t taken = std::min(candidates.size(), MAX_FILE_TEXTS);

    std::vector<Source> unread;
    for (std::size_t k = 0; k < taken; ++k) {
        const Source& s = sources[candidates[k]];
        // Texts read early by ground are not downloaded a second time, but their sources still
        // count towards the cap.
        if (!known.contains(s.canvas_url.value_or(""))) unread.push_back(s);
    }
    // map::merge keeps the existing entry when a key is in both maps. The filter above already
    // excludes known links, so nothing is lost.
    known.merge(read_file_texts(ctx, unread));
    for (std::size_t k = 0; k < taken; ++k) {
        Source& s = sources[candidates[k]];
        // Cannot miss: each taken link was either in `known` beforehand or in `unread`, and
        // read_file_texts stores an entry for each link it is given.
        const FileText& got = known.at(s.canvas_url.value_or(""));
        if (got.text) s.content_text = got.text;
        if (got.error) errors.push_back(*got.error);
    }
    if (candidates.size() > taken)
        errors.push_back("files: " + std::to_string(candidates.size() - taken) + " left link-only (per-project cap)");
}

// ---- the mode --------------------------------------------------------------------------------------

regex::Regex anchor_pattern(std::int64_t course_id, std::int64_t assignment_id, std::optional<std::int64_t> quiz_id) {
    std::string targets = "assignments/" + std::to_string(assignment_id);
    if (quiz_id) targets += "|quizzes/" + std::to_string(*quiz_id);
    // For course 5, assignment 1 and quiz 7 this gives
    // /courses/5/(?:assignments/1|quizzes/7)(?!\d). The group keeps the course prefix on both
    // alternatives, and the lookahead stops assignments/12 from matching assignment 1.
    return regex::Regex("/courses/" + std::to_string(course_id) + "/(?:" + targets + ")(?!\\d)");
}

// The digit at the end requires a particular assignment or quiz, so a link to the course's
// assignment list does not count. This pattern also matches whatever the anchor pattern matches,
// so the anchor has to be judged first.
regex::Regex any_assignment_pattern(std::int64_t course_id) {
    return regex::Regex("/courses/" + std::to_string(course_id) + "/(?:assignments|quizzes)/\\d");
}

// Adds where the record came from and when it was updated to the plain source.
Source syllabus_source(const SyllabusRecord& record) {
    Source s = record.to_source();
    s.record_source = std::string(overrides::to_string(record.record_source));
    s.canvas_origin = std::string(to_string(record.canvas_origin));
    s.updated_at = record.updated_at;
    return s;
}

}  // namespace

// ---- names ---------------------------------------------------------------------------------------------

std::string_view to_string(GroundingMode mode) {
    switch (mode) {
        case GroundingMode::Anchored:
            return "anchored";
        case GroundingMode::Spine:
            return "spine";
        case GroundingMode::Picked:
            return "picked";
        case GroundingMode::Broad:
            break;
    }
    return "broad";
}

std::optional<GroundingMode> parse_grounding_mode(std::string_view text) {
    // Compares against to_string, so each word is written in one place, but a new mode must also
    // be added to this list to be parsed. The match is exact, including case.
    for (auto mode : {GroundingMode::Broad, GroundingMode::Anchored, GroundingMode::Spine, GroundingMode::Picked})
        if (to_string(mode) == text) return mode;
    return std::nullopt;
}

// Writes all four keys even when a value is absent, in this order, because ordered_json keeps
// insertion order.
nlohmann::ordered_json to_json(const Choice& c) {
    nlohmann::ordered_json out;
    out["item_id"] = c.item_id;
    out["title"] = json::or_null(c.title);
    out["module"] = json::or_null(c.module);
    out["type"] = json::or_null(c.type);
    return out;
}

// ---- pieces --------------------------------------------------------------------------------------------

bool links_assignment(std::string_view text, std::int64_t course_id, std::int64_t assignment_id,
                      std::optional<std::int64_t> quiz_id) {
    // Builds the pattern on each call. ground tests many pages and therefore builds it once
    // outside its loop.
    return anchor_pattern(course_id, assignment_id, quiz_id).find(text).has_value();
}

bool links_any_assignment(std::string_view text, std::int64_t course_id) {
    return any_assignment_pattern(course_id).find(text).has_value();
}

std::optional<Source> item_source(const Context& ctx, std::int64_t course_id, const ModuleItem& item,
                                  const std::map<std::string, std::string>& pages,
                                  std::optional<std::int64_t> assignment_id) {
    if (item.type == "SubHeader") return std::nullopt;
    // Applies only when the caller passes the assignment. item_sources leaves it out, so the
    // assignment's own item, once picked, does become a source.
    if (item.type == "Assignment" && assignment_id && item.content_id == assignment_id) return std::nullopt;
    Source s;
    s.title = item.title;
    if (item.type == "File") {
        s.kind = std::string(KIND_FILE);
        // A positive content id gives a link built from the ids; a missing, zero or negative one
        // falls back to the item's own link.
        s.canvas_url =
            item.content_id && *item.content_id > 0 ? file_link(ctx, course_id, *item.content_id) : item.canvas_url;
        // Left without text on purpose of the flow: that is what makes it a candidate for
        // fill_file_texts.
        return s;
    }
    s.kind = std::string(KIND_MODULE_ITEM);
    s.canvas_url = item.external_url ? item.external_url : item.canvas_url;
    // A page that could not be read is missing from the map and stays a link-only source.
    if (item.page_url)
        if (auto body = pages.find(*item.page_url); body != pages.end()) s.content_text = body->second;
    return s;
}

std::vector<Source> announcement_sources(const std::vector<Announcement>& announcements) {
    std::vector<Source> out;
    for (const auto& a : announcements) {
        // Keeps the order it is given, so the cap retains the newest only if the caller's list
        // starts with them.
        if (out.size() == GROUNDED_ANNOUNCEMENTS) break;
        Source s;
        s.kind = std::string(KIND_ANNOUNCEMENT);
        // The date sits in the title because a prompt shows a source only as its marker and its
        // title; in parentheses, since square brackets mark citations.
        s.title = dates::parse_date(a.posted_at)
                      ? "Announcement (" + dates::short_display(a.posted_at) + ") — " + a.title
                      : "Announcement — " + a.title;
        s.canvas_url = a.canvas_url;
        // Empty text leaves content_text unset, so the source is a link with a title.
        if (!a.text.empty()) s.content_text = a.text;
        out.push_back(std::move(s));
    }
    return out;
}

// Fetches the announcements itself; ground uses the other overload on those it has already read.
std::vector<Source> announcement_sources(const Context& ctx, std::int64_t course_id) {
    return announcement_sources(get_announcements(ctx, course_id));
}

std::optional<Source> outline_source(const Context& ctx, std::int64_t course_id, const std::vector<ModuleItem>& items) {
    if (items.empty()) return std::nullopt;
    struct Unit {
        std::optional<std::int64_t> module_id;
        std::string title;
        std::vector<std::string> names;
    };
    std::vector<Unit> units;
    for (const auto& item : items) {
        // Groups by module id and not by title, so two modules with the same name stay separate
        // units. Units keep the order in which they first appear.
        auto unit =
            std::find_if(units.begin(), units.end(), [&](const Unit& u) { return u.module_id == item.module_id; });
        if (unit == units.end()) {
            const std::string title = item.module.value_or("");
            // Inserting can move the vector's storage, so `unit` is replaced by the iterator that
            // insert returns.
            unit = units.insert(units.end(), Unit{item.module_id, title.empty() ? "Unit" : title, {}});
        }
        // Untitled items are left out, though their unit is still listed. Titled sub-headers are
        // included here, unlike in item_source.
        if (item.title && !item.title->empty()) unit->names.push_back(*item.title);
    }
    // A unit "Week 1" with items Intro and Quiz 1, followed by "Week 2" with only untitled items,
    // gives "Week 1: Intro, Quiz 1. Week 2."
    std::string text;
    for (const auto& unit : units) {
        if (!text.empty()) text += ' ';
        text += unit.title;
        if (!unit.names.empty()) {
            text += ": ";
            for (std::size_t i = 0; i < unit.names.size(); ++i) text += (i ? ", " : "") + unit.names[i];
        }
        text += '.';
    }
    Source s;
    s.kind = std::string(KIND_OUTLINE);
    s.title = std::string(OUTLINE_TITLE);
    s.canvas_url = modules_link(ctx, course_id);
    s.content_text = std::move(text);
    return s;
}

// ---- the operations --------------------------------------------------------------------------------------

MaterialsRead get_materials(const Context& ctx, std::int64_t course_id, std::int64_t assignment_id) {
    // Passes false so that no announcements are fetched for callers that would not see them.
    return read_materials(ctx, course_id, assignment_id, false).read;
}

// Works in a fixed order: materials, then page bodies beside the early file texts, then the mode,
// which needs the bodies, then the sources in citation order, and last the remaining file texts
// and the enrichment. The errors follow the same order.
Grounding ground(const Context& ctx, std::int64_t course_id, std::int64_t assignment_id, const Enrich& enrich,
                 std::optional<GroundingMode> mode) {
    Grounding g;
    g.source = ctx.source;
    auto found = read_materials(ctx, course_id, assignment_id, true);
    if (!found.read.connected) return g;
    Materials& m = *found.read.materials;
    g.errors = m.errors;

    // The course files that are read in any mode (the listing comes after every module File item,
    // which only the broad mode takes) start beside the page bodies; the rest wait for the mode.
    std::size_t module_files = 0;
    // An undecided mode is treated as Broad, since it may still turn out so and the module files
    // would then use up the cap first.
    if (!mode || mode == GroundingMode::Broad)
        module_files = static_cast<std::size_t>(std::count_if(m.module_items.begin(), m.module_items.end(),
                                                              [](const ModuleItem& i) { return i.type == "File"; }));
    std::vector<Source> early_files;
    // With 18 module files and a cap of 20, only the first 2 files of the listing are certain to
    // be read, so only they start early. With 20 or more module files none do.
    if (ctx.source == DataSource::Live)
        for (std::size_t i = 0; i + module_files < MAX_FILE_TEXTS && i < m.files.size(); ++i)
            early_files.push_back(m.files[i].to_source());

    // The pool runs one function over one list, so both tasks share a result type and each fills
    // only its own half.
    struct Early {
        PageBodies pages;
        FileTexts texts;
    };
    auto both = pool::map(std::vector<int>{0, 1}, 2, [&](int which) {
        Early e;
        if (which == 0)
            e.pages = page_bodies(ctx, course_id, m.module_items);
        else
            e.texts = read_file_texts(ctx, early_files);
        return e;
    });
    for (const auto& done : both)
        if (!done) logger()->error("grounding read failed (course {}): {}", course_id, done.error());
    // If this task failed, no bodies are left to search for links, and an undecided mode becomes
    // Broad.
    PageBodies pages = both[0] ? std::move(both[0]->pages) : PageBodies{};
    // If this task failed, nothing is known yet and fill_file_texts reads the files itself.
    FileTexts early_texts = both[1] ? std::move(both[1]->texts) : FileTexts{};
    g.errors.insert(g.errors.end(), pages.errors.begin(), pages.errors.end());

    if (!mode) {
        const auto anchor = anchor_pattern(course_id, assignment_id, m.quiz_id);
        const auto any = any_assignment_pattern(course_id);
        bool anchored = false, spine = false;
        for (const auto& [slug, body] : pages.bodies) {
            anchored = anchored || anchor.find(body).has_value();
            spine = spine || any.find(body).has_value();
        }
        // Anchored is tested first because a link to this assignment also sets `spine`. From here
        // on `mode` has a value.
        mode = anchored ? GroundingMode::Anchored : spine ? GroundingMode::Spine : GroundingMode::Broad;
    }

    std::vector<Source> items;
    // Passes the assignment id so its own item is dropped; the description already represents it.
    auto add_item = [&](const ModuleItem& item) {
        if (auto s = item_source(ctx, course_id, item, pages.bodies, assignment_id)) items.push_back(std::move(*s));
    };
    if (mode == GroundingMode::Broad) {
        // Stays empty when the assignment is in no module. The first pass then takes nothing and
        // the second takes every item.
        std::optional<std::int64_t> own_module;
        for (const auto& item : m.module_items)
            if (item.type == "Assignment" && item.content_id == assignment_id) {
                own_module = item.module_id;
                break;
            }
        // Two passes put the assignment's module first without disturbing the order inside it or
        // among the rest: with modules A, B, C and the assignment in B, the result is B, A, C. The
        // conditions are opposites, so no item is taken twice.
        for (const auto& item : m.module_items)
            if (own_module && item.module_id == own_module) add_item(item);
        for (const auto& item : m.module_items)
            if (!own_module || item.module_id != own_module) add_item(item);
    } else if (mode == GroundingMode::Anchored) {
        // Built again here because a caller may have passed the mode, in which case the block
        // above did not run. Spine and Picked have no branch, so `items` stays empty for them.
        const auto anchor = anchor_pattern(course_id, assignment_id, m.quiz_id);
        for (const auto& item : m.module_items) {
            if (!item.page_url) continue;
            auto body = pages.bodies.find(*item.page_url);
            if (body != pages.bodies.end() && anchor.find(body->second)) add_item(item);
        }
    }

    // Announcements sit above the module material: they are the freshest word on course policy
    // and often correct the syllabus.
    if (m.description) g.sources.push_back(std::move(*m.description));
    if (m.syllabus) g.sources.push_back(syllabus_source(*m.syllabus));
    // Broad already lists the items themselves; the narrowed modes leave most or all of them out,
    // and the outline names them instead.
    if (mode != GroundingMode::Broad)
        if (auto outline = outline_source(ctx, course_id, m.module_items)) g.sources.push_back(std::move(*outline));
    for (auto& s : announcement_sources(found.announcements)) g.sources.push_back(std::move(s));
    for (auto& s : items) g.sources.push_back(std::move(s));
    for (const auto& f : m.files) g.sources.push_back(f.to_source());

    // Must follow the assembly, since the position in the list decides which files fall within the
    // cap. It precedes enrichment, so sources that enrichment appends are not part of this count.
    fill_file_texts(ctx, g.sources, g.errors, std::move(early_texts));
    if (enrich) {
        // Changes g.sources in place and returns only its error texts.
        auto more = enrich(g.sources, course_id, ctx, assignment_id, m.quiz_id);
        g.errors.insert(g.errors.end(), more.begin(), more.end());
    }
    g.connected = true;
    g.mode = mode;
    g.quiz_id = m.quiz_id;
    return g;
}

Choices choices(const Context& ctx, std::int64_t course_id, std::int64_t assignment_id) {
    Choices out;
    auto found = get_materials(ctx, course_id, assignment_id);
    out.source = found.source;
    if (!found.connected) return out;
    out.connected = true;
    for (const auto& item : found.materials->module_items) {
        // A pick is sent back as an item id, so an item without one could not be chosen.
        if (!item.id || item.type == "SubHeader") continue;
        out.items.push_back({*item.id, item.title, item.module, item.type});
    }
    return out;
}

ItemSources item_sources(const Context& ctx, std::int64_t course_id, std::int64_t assignment_id,
                         const std::vector<std::int64_t>& item_ids) {
    ItemSources out;
    auto found = get_materials(ctx, course_id, assignment_id);
    out.source = found.source;
    if (!found.connected) return out;
    out.connected = true;
    out.quiz_id = found.materials->quiz_id;
    // A set, so repeated ids count once and the order of the picks has no effect; the sources
    // follow module order.
    const std::set<std::int64_t> wanted(item_ids.begin(), item_ids.end());
    std::vector<ModuleItem> kept;
    for (const auto& item : found.materials->module_items)
        if (item.id && wanted.contains(*item.id)) kept.push_back(item);
    // Reads only the pages among the picked items, not the whole course's.
    PageBodies pages = page_bodies(ctx, course_id, kept);
    out.errors = std::move(pages.errors);
    for (const auto& item : kept)
        if (auto s = item_source(ctx, course_id, item, pages.bodies)) out.sources.push_back(std::move(*s));
    // Nothing has been read early here, so every picked file within the cap is downloaded now.
    fill_file_texts(ctx, out.sources, out.errors);
    return out;
}

}  // namespace tw::canvas
