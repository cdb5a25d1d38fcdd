// Course content: raw readers over the transport or the fixture folder, the syllabus of record
// with its fallbacks and the store's reconciliation, file texts, announcements and the outline.

#include <algorithm>
#include <functional>
#include <future>
#include <memory>

#include "canvas/content.hpp"
#include "core/fetch.hpp"
#include "core/html_text.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/pool.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "records/db.hpp"

namespace tw::canvas {

namespace {

auto logger() {
    return log::get("canvas");
}

using json::or_null;

// Canvas reads fan out on at most this many workers.
constexpr std::size_t MAX_READ_WORKERS = 8;

// Entries must be lower case and start with the dot, because extension() returns that form and the
// comparison is exact.
constexpr std::string_view ACCEPTED_EXTENSIONS[] = {".pdf", ".txt", ".md"};

// Absent HTML is read as empty HTML, so callers get one kind of "no text" and need only test for
// emptiness.
std::string plain(const std::optional<std::string>& html) {
    return html_text::html_text(html.value_or(""));
}

// A link without its query string and fragment: Canvas download links carry their credential there.
std::string without_query(std::string_view url) {
    // With neither mark present the search gives npos, and substr then keeps the whole link.
    // "/files/7/download?x=1#p" becomes "/files/7/download".
    return std::string(url.substr(0, url.find_first_of("?#")));
}

// The lower-case extension of a file name (".pdf"), or the empty text.
std::string extension(std::string_view name) {
    auto dot = name.rfind('.');
    // A name with no dot, or one that ends in its dot, has no extension. Only the last dot counts:
    // "week1.notes.PDF" gives ".pdf".
    if (dot == std::string_view::npos || dot + 1 == name.size()) return {};
    return text::lower(name.substr(dot));
}

// A name without an extension yields the empty text, which equals no entry of the list and so is
// refused.
bool accepted_extension(std::string_view name) {
    std::string ext = extension(name);
    return std::find(std::begin(ACCEPTED_EXTENSIONS), std::end(ACCEPTED_EXTENSIONS), ext) !=
           std::end(ACCEPTED_EXTENSIONS);
}

// Tags and attribute names are matched without regard to case, as HTML reads them.
constexpr regex::Options ANY_CASE{regex::Case::Insensitive};

// The word boundary keeps tags such as <abbr> out, and [^>]* holds the match inside one start tag.
// The static is compiled on first use, and C++ makes that initialisation safe across threads.
const regex::Regex& file_anchor_pattern() {
    static const regex::Regex p(R"(<a\b[^>]*instructure_file_link[^>]*>)", ANY_CASE);
    return p;
}
// Group 1 is the course id and group 2 the file id. The pattern is not anchored, so a relative
// path, a full address and a link that goes on with "/download" all match.
const regex::Regex& course_file_pattern() {
    static const regex::Regex p(R"(/courses/(\d+)/files/(\d+))", ANY_CASE);
    return p;
}

// The double-quoted value of the attribute `name` in one start tag.
regex::Regex attribute_pattern(std::string_view name) {
    // Requiring the start or white space before the name keeps "data-title" from answering for
    // "title". The name goes in unescaped, so it must hold no regex metacharacters. The raw string
    // needs its own delimiter because the pattern itself contains a parenthesis followed by a
    // quote.
    return regex::Regex("(?:^|\\s)" + std::string(name) + R"re(\s*=\s*"([^"]*)")re", ANY_CASE);
}
const regex::Regex& title_attribute() {
    static const regex::Regex p = attribute_pattern("title");
    return p;
}
const regex::Regex& href_attribute() {
    static const regex::Regex p = attribute_pattern("href");
    return p;
}

// The first value the pattern finds in one start tag, trimmed; empty when absent.
std::string attribute(std::string_view tag, const regex::Regex& pattern) {
    auto m = pattern.find(tag);
    if (!m) return {};
    return std::string(text::trim(m->group(1)));
}

// The two ids a course file link carries; they are also the key for reading the file object.
struct CourseFile {
    std::int64_t course_id;
    std::int64_t file_id;
};
// Yields a value only when both ids convert to numbers. Its answer picks the route for its
// callers: syllabus_file_text keeps the href as it stands, and file_text reads the file object
// instead of downloading the link directly.
std::optional<CourseFile> course_file_in(std::string_view link) {
    auto m = course_file_pattern().find(link);
    if (!m) return std::nullopt;
    auto course = text::to_int(m->group(1));
    auto file = text::to_int(m->group(2));
    if (!course || !file) return std::nullopt;
    return CourseFile{*course, *file};
}

// The match is exact, case included. An unknown word gives no value, which build_record then
// treats as Canvas.
std::optional<overrides::SyllabusSource> parse_syllabus_source(std::string_view text) {
    if (text == "canvas") return overrides::SyllabusSource::Canvas;
    if (text == "pasted") return overrides::SyllabusSource::Pasted;
    if (text == "url") return overrides::SyllabusSource::Url;
    return std::nullopt;
}

// The record's source is tested before Canvas's origin, so a pasted syllabus keeps the "edited by
// you" title even when Canvas's own text came from the front page or a linked file.
std::string_view syllabus_title(overrides::SyllabusSource source, SyllabusOrigin origin) {
    if (source == overrides::SyllabusSource::Pasted) return SYLLABUS_TITLE_PASTED;
    if (source == overrides::SyllabusSource::Url) return SYLLABUS_TITLE_URL;
    if (origin == SyllabusOrigin::FrontPage) return SYLLABUS_TITLE_FRONT_PAGE;
    if (origin == SyllabusOrigin::LinkedFile) return SYLLABUS_TITLE_LINKED_FILE;
    return SYLLABUS_TITLE;
}

// The reconciliation with the store, given the link the record carries.
std::optional<SyllabusRecord> build_record(const Context& ctx, std::int64_t course_id,
                                           const std::optional<std::string>& canvas_text, SyllabusOrigin origin,
                                           const std::function<std::string()>& link) {
    // Absent Canvas text becomes empty rather than ending the call, so the store is still asked
    // and a stored copy can be served after a failed Canvas read.
    const std::string canvas = canvas_text.value_or("");
    // Two layers of "nothing" are folded into one here: a store call that failed and a store that
    // holds no row both leave `row` empty, and the code below goes on with Canvas's text.
    auto row = db::degrade(*logger(), "syllabus store read failed; serving Canvas's copy with no override.", [&] {
                   return overrides::mirror_syllabus(ctx.user_id, course_id, canvas);
               }).value_or(std::nullopt);
    // Stored text wins whenever it is not empty; a row with absent or empty text gives way to
    // Canvas's.
    std::string text = row && row->text && !row->text->empty() ? *row->text : canvas;
    // Leaving here keeps the promise that content_text is never empty. It also comes before link()
    // is called, so a caller whose link costs a read does not pay for it when there is no record.
    if (text.empty()) return std::nullopt;

    SyllabusRecord record;
    // Both a missing row and a source word that does not parse count as Canvas.
    record.record_source = row ? parse_syllabus_source(row->source).value_or(overrides::SyllabusSource::Canvas)
                               : overrides::SyllabusSource::Canvas;
    record.canvas_origin = origin;
    record.title = std::string(syllabus_title(record.record_source, origin));
    record.canvas_url = link();
    record.content_text = std::move(text);
    if (row) record.updated_at = row->updated_at;
    return record;
}

// The course's syllabus body as Canvas gives it, or none when the read fails.
std::optional<std::string> read_syllabus_body(const Context& ctx, std::int64_t course_id) {
    // The result wraps a pointer to the JSON, hence the two stars below: the first opens the
    // result, the second the pointer.
    auto course = share(resources::SYLLABUS, ctx, {course_id});
    if (!course) {
        const Failure& f = course.error();
        auto line =
            fmt::format("syllabus fetch failed (course {}); serving the stored copy, if any. {}", course_id, cause(f));
        // A disconnected Canvas is logged as information; other failures are logged as warnings.
        if (f.kind == FailureKind::Disconnected)
            logger()->info(line);
        else
            logger()->warn(line);
        return std::nullopt;
    }
    return json::text(**course, "syllabus_body");
}

}  // namespace

// ---- records -------------------------------------------------------------------------------------

std::string_view to_string(SyllabusOrigin origin) {
    // There is no default label, so a compiler with switch warnings on can point out an origin
    // added later. Syllabus leaves the switch for the final return, which also gives the function
    // a value on every path.
    switch (origin) {
        case SyllabusOrigin::FrontPage:
            return "front_page";
        case SyllabusOrigin::LinkedFile:
            return "linked_file";
        case SyllabusOrigin::Syllabus:
            break;
    }
    return "syllabus";
}

// Only the title, link and text go across; the record's source, origin and stored time have no
// place in a Source and are dropped.
Source SyllabusRecord::to_source() const {
    Source s;
    s.kind = "syllabus";
    s.title = title;
    s.canvas_url = canvas_url;
    s.content_text = content_text;
    return s;
}

// An ordered_json keeps its keys in the order they are inserted, so the order of these lines is
// the order of the output. `updated_at` is null when no row is stored.
nlohmann::ordered_json to_json(const SyllabusRecord& r) {
    nlohmann::ordered_json out;
    out["kind"] = "syllabus";
    out["title"] = r.title;
    out["canvas_url"] = r.canvas_url;
    out["content_text"] = r.content_text;
    out["record_source"] = std::string(overrides::to_string(r.record_source));
    out["canvas_origin"] = std::string(to_string(r.canvas_origin));
    out["updated_at"] = or_null(r.updated_at);
    return out;
}

// content_text stays unset. When the stub has an id, its link has the /courses/N/files/M shape
// that course_file_in recognises, so file_text can take this source and read the file.
Source FileStub::to_source() const {
    Source s;
    s.kind = "file";
    s.title = title;
    s.canvas_url = canvas_url;
    return s;
}

nlohmann::ordered_json to_json(const FileStub& f) {
    nlohmann::ordered_json out;
    out["kind"] = "file";
    out["id"] = or_null(f.id);
    out["title"] = or_null(f.title);
    out["canvas_url"] = f.canvas_url;
    out["content_type"] = or_null(f.content_type);
    out["size"] = or_null(f.size);
    return out;
}

// Values Canvas did not give are written as null instead of being left out, so a reader finds the
// same keys on each item.
nlohmann::ordered_json to_json(const ModuleItem& i) {
    nlohmann::ordered_json out;
    out["kind"] = "module_item";
    out["id"] = or_null(i.id);
    out["module"] = or_null(i.module);
    out["module_id"] = or_null(i.module_id);
    out["title"] = or_null(i.title);
    out["type"] = or_null(i.type);
    out["canvas_url"] = or_null(i.canvas_url);
    out["external_url"] = or_null(i.external_url);
    out["content_id"] = or_null(i.content_id);
    out["page_url"] = or_null(i.page_url);
    out["position"] = or_null(i.position);
    return out;
}

// Title and text are plain strings and can be empty but not null; the date and the link are null
// when absent.
nlohmann::ordered_json to_json(const Announcement& a) {
    nlohmann::ordered_json out;
    out["title"] = a.title;
    out["text"] = a.text;
    out["posted_at"] = or_null(a.posted_at);
    out["canvas_url"] = or_null(a.canvas_url);
    return out;
}

nlohmann::ordered_json to_json(const OutlineEntry& e) {
    nlohmann::ordered_json out;
    out["title"] = e.title;
    out["kind"] = e.kind;
    out["html_url"] = or_null(e.html_url);
    return out;
}

// The comparison is exact, and whatever is not listed, an empty or unknown type included, becomes
// "page".
std::string_view outline_kind(std::string_view type) {
    if (type == "SubHeader") return "header";
    if (type == "File") return "file";
    if (type == "Assignment" || type == "Quiz" || type == "Discussion") return "assignment";
    if (type == "ExternalUrl" || type == "ExternalTool") return "link";
    return "page";
}

// Both lists are written: `items` holds bare titles, `entries` the same items with kind and link.
// get_outline fills them in step, so equal positions mean the same item.
nlohmann::ordered_json to_json(const OutlineUnit& u) {
    nlohmann::ordered_json out;
    out["title"] = u.title;
    out["items"] = u.items;
    auto entries = nlohmann::ordered_json::array();
    for (const auto& e : u.entries) entries.push_back(to_json(e));
    out["entries"] = std::move(entries);
    return out;
}

// ---- raw readers ---------------------------------------------------------------------------------

Result<Json> read_modules(const Context& ctx, std::int64_t course_id) {
    auto modules = read(resources::MODULES, ctx, {course_id});
    // A failed read and a fixture answer go back as they are; only live data has its missing items
    // filled in.
    if (!modules || ctx.source != DataSource::Live) return modules;

    // Canvas inlines a module's items only when it finds them few enough; for any module that
    // came without the key, its own items listing is the way to them.
    std::vector<std::size_t> missing;
    // Positions are collected, not copies, so the results can be put back in place. Entries that
    // are not objects are passed over, since setting a key on an array or a number would throw.
    for (std::size_t i = 0; i < modules->size(); ++i) {
        const Json& m = (*modules)[i];
        if (m.is_object() && !m.contains("items")) missing.push_back(i);
    }
    // The workers only read `modules`; it is changed after the map has returned. With modules 0
    // and 3 lacking items, `missing` is {0, 3}, and found[1] belongs to module 3.
    auto found = pool::map(missing, MAX_READ_WORKERS, [&](std::size_t index) -> Json {
        const Json& module = (*modules)[index];
        auto module_id = json::integer(module, "id");
        if (!module_id) {
            logger()->warn("module items fetch failed (course {}, a module without an id); keeping it without items.",
                           course_id);
            // An empty list stands in for the failure, so one bad module does not cost the course
            // its other modules.
            return Json::array();
        }
        auto items = read(resources::MODULE_ITEMS, ctx, {course_id, *module_id});
        if (!items) {
            logger()->warn("module items fetch failed (course {}, module {}); keeping it without items. {}", course_id,
                           *module_id, cause(items.error()));
            return Json::array();
        }
        return std::move(*items);
    });
    // A failed items read was already turned into an empty list by the worker, so an entry without
    // a value here means the worker itself failed. That is logged as an error, and the module
    // still gets its empty list.
    for (std::size_t k = 0; k < missing.size(); ++k) {
        if (!found[k])
            logger()->error("module items fetch failed (course {}); keeping it without items. {}", course_id,
                            found[k].error());
        (*modules)[missing[k]]["items"] = found[k] ? std::move(*found[k]) : Json::array();
    }
    return modules;
}

FileStub normalize_file(const Context& ctx, const Json& raw, std::int64_t course_id) {
    FileStub f;
    f.id = json::integer(raw, "id");
    f.title = json::text(raw, "display_name");
    // With an id the link is built from the ids alone: file 42 of course 7 becomes the link base
    // plus "/courses/7/files/42". Without one, the listing's url is used after its query is cut
    // off.
    if (f.id) {
        f.canvas_url = link_base(ctx) + "/courses/" + std::to_string(course_id) + "/files/" + std::to_string(*f.id);
    } else {
        f.canvas_url = absolute_link(ctx, without_query(json::text(raw, "url").value_or("")));
    }
    // Canvas spells this key with a hyphen; the JSON written by to_json uses an underscore.
    f.content_type = json::text(raw, "content-type");
    f.size = json::integer(raw, "size");
    return f;
}

// The module's name and id are copied into the item, so it still tells where it belongs once it is
// taken out of its module.
ModuleItem normalize_module_item(const Json& module, const Json& item) {
    ModuleItem i;
    i.id = json::integer(item, "id");
    i.module = json::text(module, "name");
    i.module_id = json::integer(module, "id");
    i.title = json::text(item, "title");
    i.type = json::text(item, "type");
    i.canvas_url = json::text(item, "html_url");
    i.external_url = json::text(item, "external_url");
    i.content_id = json::integer(item, "content_id");
    i.page_url = json::text(item, "page_url");
    i.position = json::integer(item, "position");
    return i;
}

// ---- the syllabus --------------------------------------------------------------------------------

bool is_syllabus_stub(const std::optional<std::string>& text) {
    // Absent text is a stub too. White space at the ends does not count, and the limit is
    // exclusive: 199 characters make a stub, 200 do not.
    return !text || text::char_count(text::trim(*text)) < STUB_TEXT_CHARS;
}

// Keeps the best text, its origin and its HTML in step while it tries each fallback. Say the body
// has 40 characters and the front page 150: the front page wins but is still a stub, so a linked
// file is tried and must exceed 150 characters to replace it.
CanvasSyllabusText canvas_syllabus_text(const Context& ctx, std::int64_t course_id,
                                        const std::optional<std::string>& raw_body) {
    std::string best = plain(raw_body);
    SyllabusOrigin origin = SyllabusOrigin::Syllabus;
    // Points at the HTML behind the current best text, from which the display lines are made; null
    // when there was no body.
    const std::string* best_html = raw_body ? &*raw_body : nullptr;
    // Declared out here because best_html may point to it until the final answer is built, long
    // after the front page branch has ended.
    std::string front_html;
    // Captures by reference, so it reports whatever has won by the time it is called. A linked
    // file has no HTML to break into lines, so its plain text serves as the display text.
    auto answer = [&]() {
        std::string display;
        if (origin == SyllabusOrigin::LinkedFile)
            display = best;
        else if (best_html)
            display = html_text::html_lines(*best_html);
        return CanvasSyllabusText{best.empty() ? std::nullopt : std::optional<std::string>(best), origin,
                                  std::move(display)};
    };
    // A body of full length ends the work here, with neither the front page nor a file being read.
    if (!is_syllabus_stub(best)) return answer();

    auto page = share(resources::FRONT_PAGE, ctx, {course_id});
    if (!page) {
        logger()->info("front page unavailable (course {}); syllabus fallback continues. {}", course_id,
                       cause(page.error()));
    } else {
        front_html = json::text(**page, "body").value_or("");
        std::string front = html_text::html_text(front_html);
        // On a tie the syllabus body stays, because the front page must be strictly longer.
        if (text::char_count(front) > text::char_count(best)) {
            best = std::move(front);
            origin = SyllabusOrigin::FrontPage;
            best_html = &front_html;
        }
    }

    // The best text is tested again because the front page may just have cured the stub. Only the
    // syllabus body is searched for links, not the front page, and the plain search for the marker
    // avoids the anchor work when there is none.
    if (is_syllabus_stub(best) && ctx.source == DataSource::Live && raw_body &&
        raw_body->find("instructure_file_link") != std::string::npos) {
        auto linked = syllabus_file_text(ctx, course_id, *raw_body);
        if (linked && !linked->empty() && text::char_count(*linked) > text::char_count(best)) {
            best = std::move(*linked);
            // best_html is left alone here; answer() looks at the origin first and does not use it
            // for a linked file.
            origin = SyllabusOrigin::LinkedFile;
        }
    }
    return answer();
}

// Tries the anchors in the order they stand in the body and returns the first text that is not
// empty. An anchor that fails or leads nowhere only moves the loop on to the next.
std::optional<std::string> syllabus_file_text(const Context& ctx, std::int64_t course_id, std::string_view raw_body) {
    // The outer optional says whether the listing was asked for, the inner result whether it
    // succeeded. A failed listing is kept as well, so later anchors do not ask again.
    std::optional<Result<Json>> files;  // listed once, when an anchor first needs it
    for (const auto& anchor : file_anchor_pattern().find_all(raw_body)) {
        std::string_view tag = anchor.whole();
        std::string title = attribute(tag, title_attribute());
        std::string href = attribute(tag, href_attribute());
        // The href may be a pre-signed download link: never logged with its query.
        auto failed = [&](std::string_view why) {
            logger()->info("syllabus linked-file read failed (course {}, '{}'). {}", course_id,
                           title.empty() ? without_query(href) : title, why);
        };

        std::string link;
        // The title needs no accepted extension on this path, since file_text judges the file by
        // its own type and name.
        if (course_file_in(href)) {
            link = href;
        } else {
            // A reference by file name only: find the file of that name among the course's files.
            if (!accepted_extension(title)) continue;
            if (!files) files = read(resources::FILES, ctx, {course_id});
            if (!*files) {
                failed(cause(files->error()));
                continue;
            }
            std::optional<std::int64_t> file_id;
            // `filename` is consulted only when `display_name` is absent. Case is ignored, and the
            // first file of that name ends the search, even if it carries no id.
            for (const auto& f : **files) {
                auto name = json::text(f, "display_name");
                if (!name) name = json::text(f, "filename");
                if (name && text::lower(*name) == text::lower(title)) {
                    file_id = json::integer(f, "id");
                    break;
                }
            }
            if (!file_id) continue;
            // A relative path is enough, because file_text takes the two ids from it and does not
            // open the link itself.
            link = "/courses/" + std::to_string(course_id) + "/files/" + std::to_string(*file_id);
        }

        Source source;
        source.kind = "file";
        source.title = title;
        source.canvas_url = link;
        FileText got = file_text(ctx, source);
        // Empty text counts as no text, so a file with nothing to read does not stop the search.
        // When both text and error are absent, the file is of no use here and is passed over
        // without a log line.
        if (got.text && !got.text->empty()) return got.text;
        if (got.error) failed(*got.error);
    }
    return std::nullopt;
}

std::optional<SyllabusRecord> syllabus_record(const Context& ctx, std::int64_t course_id,
                                              const std::optional<std::string>& canvas_text, SyllabusOrigin origin) {
    // The link is handed over as a callback, so the tabs are read only once build_record knows
    // there is a record to put it in.
    return build_record(ctx, course_id, canvas_text, origin, [&] { return syllabus_url(ctx, course_id); });
}

std::optional<SyllabusRecord> syllabus_record(const Context& ctx, std::int64_t course_id,
                                              const std::optional<std::string>& canvas_text, SyllabusOrigin origin,
                                              const std::string& link) {
    // Uses the caller's link, so this overload does not read the tabs.
    return build_record(ctx, course_id, canvas_text, origin, [&] { return link; });
}

std::string syllabus_url(const Context& ctx, std::int64_t course_id) {
    const std::string base = link_base(ctx);
    // The answer whenever the tabs give nothing better: their read failed, no visible tab matches,
    // or the matching tab has no link.
    const std::string canonical = base + "/courses/" + std::to_string(course_id) + "/assignments/syllabus";
    auto tabs = share(resources::TABS, ctx, {course_id});
    if (!tabs) return canonical;
    for (const auto& tab : **tabs) {
        if (json::boolean(tab, "hidden").value_or(false)) continue;
        // The label is searched as well as the id, so a tab labelled "Course Syllabus" matches
        // too. The first visible match settles the answer; later tabs are not tried, even when
        // this one has no link.
        bool syllabus = json::text(tab, "id") == "syllabus" ||
                        text::lower(json::text(tab, "label").value_or("")).find("syllabus") != std::string::npos;
        if (!syllabus) continue;
        auto url = json::text(tab, "html_url");
        if (!url || url->empty()) return canonical;
        // Links that do not start with "http" are taken as paths on the Canvas site and get the
        // base put in front.
        return url->starts_with("http") ? *url : base + *url;
    }
    return canonical;
}

// Reads the body, picks Canvas's best text, reconciles it with the store and then chooses what to
// display. The link comes from one future, filled in the background when live and at once
// otherwise, so the code after it is the same for both.
SyllabusView syllabus_view(const Context& ctx, std::int64_t course_id) {
    // The tabs do not depend on the syllabus: live, they are read while the syllabus is.
    std::shared_future<std::string> link;
    if (ctx.source == DataSource::Live) {
        // The task borrows `ctx` by reference. That holds because the last future of a std::async
        // task waits for it on destruction, so the task cannot outlast this call, not even when
        // something below throws.
        link = std::async(std::launch::async, [&ctx, course_id] { return syllabus_url(ctx, course_id); }).share();
    } else {
        std::promise<std::string> now;
        now.set_value(syllabus_url(ctx, course_id));
        link = now.get_future().share();
    }
    auto body = read_syllabus_body(ctx, course_id);
    auto canvas = canvas_syllabus_text(ctx, course_id, body);
    SyllabusView view;
    view.record = build_record(ctx, course_id, canvas.text, canvas.origin, [&] { return link.get(); });
    // Without a record build_record never asked for the link, so it is waited for here; the
    // student can still be pointed at Canvas.
    view.link = view.record ? view.record->canvas_url : link.get();
    if (view.record) {
        // Canvas's lines only while the record is Canvas's text of this read, not a stored copy.
        const bool fresh_canvas = view.record->record_source == overrides::SyllabusSource::Canvas && canvas.text &&
                                  *canvas.text == view.record->content_text && !canvas.display.empty();
        // When the Canvas read failed and a stored Canvas copy is served, canvas.text is absent or
        // differs from the record, so the stored text is shown instead of lines that belong to
        // another text.
        view.display_text = fresh_canvas ? canvas.display : view.record->content_text;
    }
    return view;
}

// Goes through the full view and keeps only the record, so the link is read here even when there
// turns out to be no syllabus.
std::optional<SyllabusRecord> syllabus_of_record(const Context& ctx, std::int64_t course_id) {
    return syllabus_view(ctx, course_id).record;
}

std::string syllabus_link(const Context& ctx, std::int64_t course_id) {
    return syllabus_url(ctx, course_id);
}

// ---- file text -----------------------------------------------------------------------------------

FileText file_text(const Context& ctx, const Source& source) {
    const std::string title = source.title.value_or("");
    const std::string link = source.canvas_url.value_or("");
    // Named by its title, or by its link without the query (which may hold a credential).
    const std::string label = title.empty() ? without_query(link) : title;
    // Built once, so both failures below report the same name, and built from the label, so a
    // link's query does not get into it.
    const std::string error = "file:" + label;

    std::string download;
    // A course file link leads to the file object, whose type, name and size can be checked first.
    // Other links have nothing but the title to judge them by.
    if (auto file = course_file_in(link)) {
        auto object = read(resources::FILE, ctx, {file->course_id, file->file_id});
        if (!object) {
            logger()->info("file object unavailable ({}): {}", label, cause(object.error()));
            return {std::nullopt, error};
        }
        std::string type = text::lower(json::text(*object, "content-type").value_or(""));
        // The file's own name decides the extension; the source's title steps in only when that
        // name is absent or empty.
        auto name = json::text(*object, "display_name");
        bool readable = type == "application/pdf" || type.starts_with("text/") ||
                        accepted_extension(name && !name->empty() ? *name : title);
        // Type and size come first: nothing unreadable or oversized is downloaded.
        if (!readable || json::integer(*object, "size").value_or(0) > FILE_TEXT_MAX_BYTES) return {};
        download = json::text(*object, "url").value_or("");
        // No download address counts as "no text for us", not as an error, so both fields stay
        // absent.
        if (download.empty()) return {};
    } else {
        // No type or size is known on this path, so a title without an accepted extension is
        // turned away before a request is made.
        if (!accepted_extension(title)) return {};
        download = link;
    }

    auto fetched = fetch::fetch_url_text(download);
    if (!fetched) {
        logger()->info("file text unavailable ({}): {}", label, fetched.error());
        return {std::nullopt, error};
    }
    return {std::move(*fetched), std::nullopt};
}

// ---- announcements and the outline ---------------------------------------------------------------

std::vector<Announcement> get_announcements(const Context& ctx, std::int64_t course_id) {
    auto raw = share(resources::ANNOUNCEMENTS, ctx, {course_id});
    if (!raw) {
        // A class without announcements is ordinary (a hidden Announcements tab answers 403).
        logger()->info("announcements fetch failed (course {}); scanning without them. {}", course_id,
                       cause(raw.error()));
        return {};
    }
    std::vector<Announcement> out;
    for (const auto& topic : **raw) {
        if (!topic.is_object()) continue;
        Announcement a;
        a.title = json::text(topic, "title").value_or("");
        if (a.title.empty()) a.title = "Announcement";
        a.text = plain(json::text(topic, "message"));
        a.posted_at = json::text(topic, "posted_at");
        // The creation time takes the place of a missing posting time, so such an announcement
        // sorts among the dated ones below.
        if (!a.posted_at) a.posted_at = json::text(topic, "created_at");
        if (auto url = json::text(topic, "html_url")) a.canvas_url = absolute_link(ctx, *url);
        out.push_back(std::move(a));
    }
    // Newest first by the date's text; undated last; equal dates keep Canvas's order.
    std::stable_sort(out.begin(), out.end(), [](const Announcement& x, const Announcement& y) {
        // Reached when at least one date is missing: x goes first only if it alone has one. Two
        // undated entries are equal in both directions, as the sort's strict ordering demands.
        if (!x.posted_at || !y.posted_at) return x.posted_at.has_value() && !y.posted_at.has_value();
        // Canvas writes its times in ISO 8601, largest unit first and at fixed width, so the later
        // time is also the greater text.
        return *x.posted_at > *y.posted_at;
    });
    return out;
}

Outline get_outline(const Context& ctx, std::int64_t course_id) {
    Outline outline;
    // Set before the read, so a failed outline still tells which source was asked.
    outline.source = ctx.source;
    auto raw = read_modules(ctx, course_id);
    if (!raw) {
        logger()->warn("modules fetch failed (course {}). {}", course_id, cause(raw.error()));
        // `connected` is still false here, which sets a failed read apart from a course that
        // simply has no modules.
        return outline;
    }
    for (const auto& module : *raw) {
        if (!module.is_object()) continue;
        OutlineUnit unit;
        unit.title = json::text(module, "name").value_or("");
        if (unit.title.empty()) unit.title = "Unit";
        // A fixture module may come without an items list; its unit is still added, with no
        // entries.
        if (const Json* items = json::field(module, "items"); items && items->is_array()) {
            for (const auto& item : *items) {
                auto title = json::text(item, "title");
                // Untitled items are dropped before either list grows, which keeps `items` and
                // `entries` the same length and in the same order.
                if (!title || title->empty()) continue;
                // A missing type is passed on as empty and comes out as "page". The link starts
                // absent and is filled in below only for entries that are not headers.
                OutlineEntry entry{*title, std::string(outline_kind(json::text(item, "type").value_or(""))), {}};
                // A header has no page of its own, whatever link Canvas gives it.
                if (auto url = json::text(item, "html_url"); url && !url->empty() && entry.kind != "header")
                    entry.html_url = absolute_link(ctx, *url);
                unit.items.push_back(*title);
                unit.entries.push_back(std::move(entry));
            }
        }
        outline.units.push_back(std::move(unit));
    }
    outline.connected = true;
    return outline;
}

// Only the units are returned, so a failed read and a course without modules look the same here; a
// caller that must tell them apart needs get_outline.
std::vector<OutlineUnit> get_module_outline(const Context& ctx, std::int64_t course_id) {
    return get_outline(ctx, course_id).units;
}

// Put together from the course id alone; unlike syllabus_url, it does not look at the tabs.
std::string modules_link(const Context& ctx, std::int64_t course_id) {
    return link_base(ctx) + "/courses/" + std::to_string(course_id) + "/modules";
}

}  // namespace tw::canvas
