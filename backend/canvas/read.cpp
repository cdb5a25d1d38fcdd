// The table of Canvas resources and the one read over it: live through the transport, or from the
// fixture folder, with the same checks either way.

#include "canvas/read.hpp"

#include "core/json.hpp"

namespace tw::canvas {

namespace resources {

namespace {
// The page size shared by the listings that send no other parameter. Queries are vectors built at
// program start in the order of this file, so this has to stay above the rows that copy it.
const Query HUNDRED = {{"per_page", {"100"}}};
}  // namespace

// The rows are const, which in C++ would keep them private to this file; the extern declarations
// in the header are what let other files link to them, so a new row needs both. The enrollment
// value is a hole that query_for fills, because fill only handles paths and file names.
const Resource COURSES{"the course list",
                       "/api/v1/courses",
                       {{"enrollment_state", {"{enrollment_state}"}},
                        {"include[]", {"term", "teachers", "total_scores"}},
                        {"per_page", {"100"}}},
                       Shape::List,
                       "courses.json"};
// Live, this is a request for one course; with fixtures, the same object is picked out of the
// course list file, so the entries there have to carry the scores too.
const Resource COURSE{"the course",   "/api/v1/courses/{course}", {{"include[]", {"total_scores"}}}, Shape::Object,
                      "courses.json", FixturePick::CourseEntry};
// It has a file of its own, read whole, so that file must hold a single object and not a list.
const Resource SYLLABUS{"the course",
                        "/api/v1/courses/{course}",
                        {{"include[]", {"syllabus_body"}}},
                        Shape::Object,
                        "course_{course}_syllabus.json"};
const Resource ASSIGNMENTS{"the assignments listing",
                           "/api/v1/courses/{course}/assignments",
                           {{"include[]", {"submission", "rubric"}}, {"per_page", {"100"}}},
                           Shape::List,
                           "course_{course}_assignments.json"};
const Resource ASSIGNMENT_GROUPS{"the assignment groups listing",
                                 "/api/v1/courses/{course}/assignment_groups",
                                 {{"include[]", {"assignments"}}, {"per_page", {"100"}}},
                                 Shape::List,
                                 "course_{course}_assignment_groups.json"};
// With the last flag set, a course without a submissions file reads as an empty list instead of
// failing with MissingFixture.
const Resource SUBMISSIONS{"the submissions listing",
                           "/api/v1/courses/{course}/students/submissions",
                           {{"student_ids[]", {"self"}}, {"include[]", {"submission_comments"}}, {"per_page", {"100"}}},
                           Shape::List,
                           "course_{course}_submissions.json",
                           FixturePick::File,
                           true};
const Resource TABS{"the tabs listing", "/api/v1/courses/{course}/tabs", {}, Shape::List, "course_{course}_tabs.json"};
const Resource FILES{"the files listing", "/api/v1/courses/{course}/files", HUNDRED, Shape::List,
                     "course_{course}_files.json"};
// LiveOnly makes reads_live true whatever the context's source is, so the missing fixture name is
// never used.
const Resource FILE{"the file", "/api/v1/courses/{course}/files/{item}", {}, Shape::Object, {}, FixturePick::LiveOnly};
const Resource MODULES{"the modules listing",
                       "/api/v1/courses/{course}/modules",
                       {{"include[]", {"items"}}, {"per_page", {"100"}}},
                       Shape::List,
                       "course_{course}_modules.json"};
// The item hole is the module's id here: Target{41021, 7} asks for
// /api/v1/courses/41021/modules/7/items.
const Resource MODULE_ITEMS{
    "the module items listing", "/api/v1/courses/{course}/modules/{item}/items", HUNDRED, Shape::List, {},
    FixturePick::LiveOnly};
const Resource ANNOUNCEMENTS{"the announcements listing",
                             "/api/v1/courses/{course}/discussion_topics",
                             {{"only_announcements", {"true"}}, {"per_page", {"100"}}},
                             Shape::List,
                             "course_{course}_announcements.json"};
const Resource PAGES{"the pages listing", "/api/v1/courses/{course}/pages", HUNDRED, Shape::List,
                     "course_{course}_pages.json"};
// Shares the pages file with PAGES and PAGE; the pick returns the marked entry, so the file stays
// a list although this row's shape is an object.
const Resource FRONT_PAGE{"the front page", "/api/v1/courses/{course}/front_page", {},
                          Shape::Object,    "course_{course}_pages.json",          FixturePick::FrontPage};
const Resource PROFILE{"the profile", "/api/v1/users/self", {}, Shape::Object, {}, FixturePick::LiveOnly};
// The last member names the field that is compared with the target's reference when the page is
// looked up in the fixture list.
const Resource PAGE{"the page",
                    "/api/v1/courses/{course}/pages/{ref}",
                    {},
                    Shape::Object,
                    "course_{course}_pages.json",
                    FixturePick::Entry,
                    false,
                    "url"};
const Resource ASSIGNMENT{"the assignment",
                          "/api/v1/courses/{course}/assignments/{ref}",
                          {},
                          Shape::Object,
                          "course_{course}_assignments.json",
                          FixturePick::Entry,
                          false,
                          "id"};
// Live, this reaches a discussion by its id; with fixtures, it can only find those in the
// announcements file, and another id gives a 404.
const Resource DISCUSSION_TOPIC{"the discussion topic",
                                "/api/v1/courses/{course}/discussion_topics/{ref}",
                                {},
                                Shape::Object,
                                "course_{course}_announcements.json",
                                FixturePick::Entry,
                                false,
                                "id"};
// The pick is answered before a file name is built, so with fixtures each quiz read ends in the
// 404 made in share_from_fixture.
const Resource QUIZ{
    "the quiz", "/api/v1/courses/{course}/quizzes/{ref}", {}, Shape::Object, {}, FixturePick::NoFixture};

// A course or account without standards of its own has no file.
const Resource GRADING_STANDARDS{"the grading standards listing",
                                 "/api/v1/courses/{course}/grading_standards",
                                 HUNDRED,
                                 Shape::List,
                                 "course_{course}_grading_standards.json",
                                 FixturePick::File,
                                 true};
// Only the item hole appears, so the target's course plays no part: Target{0, 5} reads
// account_5_grading_standards.json, or an empty list when that file is absent.
const Resource ACCOUNT_GRADING_STANDARDS{"the account's grading standards listing",
                                         "/api/v1/accounts/{item}/grading_standards",
                                         HUNDRED,
                                         Shape::List,
                                         "account_{item}_grading_standards.json",
                                         FixturePick::File,
                                         true};

// The list is kept by hand: a row added above but not here still works for read and share, but
// whoever walks this list will not see it.
const std::vector<const Resource*>& all() {
    // Holds addresses, not copies, so a caller can compare an entry with a named row by pointer.
    static const std::vector<const Resource*> rows = {&COURSES,
                                                      &COURSE,
                                                      &SYLLABUS,
                                                      &ASSIGNMENTS,
                                                      &ASSIGNMENT_GROUPS,
                                                      &SUBMISSIONS,
                                                      &TABS,
                                                      &FILES,
                                                      &FILE,
                                                      &MODULES,
                                                      &MODULE_ITEMS,
                                                      &ANNOUNCEMENTS,
                                                      &PAGES,
                                                      &FRONT_PAGE,
                                                      &PROFILE,
                                                      &PAGE,
                                                      &ASSIGNMENT,
                                                      &DISCUSSION_TOPIC,
                                                      &QUIZ,
                                                      &GRADING_STANDARDS,
                                                      &ACCOUNT_GRADING_STANDARDS};
    return rows;
}

}  // namespace resources

namespace {

// What Canvas answers for a course without a front page, and for an unknown course.
constexpr std::string_view NO_FRONT_PAGE_BODY = R"({"errors":[{"message":"No front page has been set"}]})";
// Both bodies have the errors[0].message form that canvas_reason reads, so a failure made from a
// fixture carries its reason in the same place as a live one.
constexpr std::string_view NOT_FOUND_BODY = R"({"errors":[{"message":"The specified resource does not exist."}]})";

// Plain range checks accept a negative char as well, for which std::isxdigit would be undefined.
bool hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A reference as one path segment: written as found where it is already URL-safe (a slug, an id,
// an escape), every other byte percent-encoded, and a segment of dots alone ("..") encoded too,
// so that nothing in it can reach another path.
std::string path_segment(std::string_view ref) {
    // Indexed by half a byte, 0 to 15, to write the two digits of an escape.
    static constexpr char HEX[] = "0123456789ABCDEF";
    // Decided for the whole reference up front: "v1.2" keeps its dot, while ".." becomes "%2E%2E"
    // and cannot be taken as a step up the path.
    const bool dots_only = ref.find_first_not_of('.') == std::string_view::npos;
    std::string out;
    out.reserve(ref.size());
    for (std::size_t i = 0; i < ref.size(); ++i) {
        // Unsigned, because a byte of 0x80 or more may be negative as a char and the shift below
        // would then index outside HEX.
        const auto c = static_cast<unsigned char>(ref[i]);
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '_' || c == '~' || (c == '.' && !dots_only);
        // A percent sign stays only when two hex digits follow, so "my%20page" is not encoded
        // twice. In "50%" nothing follows, and it becomes "50%25". The digits themselves pass as
        // plain characters on the next turns.
        const bool escape = c == '%' && i + 2 < ref.size() && hex_digit(ref[i + 1]) && hex_digit(ref[i + 2]);
        if (plain || escape) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // The high half, then the low half: a slash is 0x2F, so it gives 2 and F and goes out
            // as "%2F".
            out += HEX[c >> 4];
            out += HEX[c & 0xF];
        }
    }
    return out;
}

// The row's text with its holes filled.
std::string fill(std::string_view pattern, const Target& target) {
    std::string out;
    // The extra room is for ids longer than their holes; a longer result still fits, since the
    // string grows.
    out.reserve(pattern.size() + 16);
    for (std::size_t i = 0; i < pattern.size();) {
        if (pattern[i] == '{') {
            // An opening brace without a closing one is no hole and falls through to be copied as
            // an ordinary character.
            auto close = pattern.find('}', i);
            if (close != std::string_view::npos) {
                std::string_view hole = pattern.substr(i + 1, close - i - 1);
                if (hole == "course") {
                    out += std::to_string(target.course);
                } else if (hole == "item") {
                    out += std::to_string(target.item);
                } else if (hole == "ref") {
                    // The one hole filled with text from outside the table, and so the one that is
                    // encoded; the other two are integers.
                    out += path_segment(target.ref);
                } else {
                    // An unknown hole is copied with its braces, so a misspelt name in a row shows
                    // up in the path or file name instead of vanishing.
                    out.append(pattern.substr(i, close - i + 1));
                }
                // Goes on after the closing brace, so filled-in text is never searched for holes.
                // With course 41021, "course_{course}_tabs.json" becomes "course_41021_tabs.json".
                i = close + 1;
                continue;
            }
        }
        out += pattern[i++];
    }
    return out;
}

Query query_for(const Resource& resource, const Context& ctx) {
    // A copy, since the row is const and shared by every request. Only a value that is exactly the
    // hole is replaced; one with other text around it would go out as written.
    Query query = resource.query;
    for (auto& param : query)
        for (auto& value : param.values)
            if (value == "{enrollment_state}") value = ctx.enrollment_state;
    return query;
}

// Status 0 and an empty body mark that no HTTP answer is involved; cause then prints the message
// alone.
Failure bad_data(const std::string& message) {
    return Failure{FailureKind::BadData, 0, {}, message};
}

// Takes the form of a refusal by Canvas, so callers handle a missing fixture entry as they handle
// a live 404. For this kind, cause builds its text from the status and the reason, not from the
// message.
Failure not_found(std::string_view body, std::string message) {
    return Failure{FailureKind::Rejected, 404, std::string(body), std::move(message)};
}

// An empty list or an empty object passes: only the outer type is checked, not the members.
bool has_shape(const Json& value, Shape shape) {
    return shape == Shape::List ? value.is_array() : value.is_object();
}

std::string shape_message(const std::string& what, Shape shape) {
    return what + (shape == Shape::List ? " is not a JSON list" : " is not a JSON object");
}

// The row's shape alone chooses the transport: a list follows its pages, an object is one GET.
// Neither result is checked again here, because both transport functions promise the shape
// themselves.
Result<Json> read_live(const Resource& resource, const Context& ctx, const Target& target) {
    const std::string path = fill(resource.path, target);
    const Query query = query_for(resource, ctx);
    return resource.shape == Shape::List ? paginate(ctx.canvas, path, query) : get_one(ctx.canvas, path, query);
}

// A member as text: a string as it is, an integer written out; anything else has none.
std::optional<std::string> as_text(const Json& object, std::string_view key) {
    const Json* value = json::field(object, key);
    if (value == nullptr) return std::nullopt;
    if (value->is_string()) return value->get<std::string>();
    if (value->is_number_integer()) return value->dump();
    return std::nullopt;
}

// A fixture row's answer as a kept parse; a pick that selects part of a file answers a new value.
Result<std::shared_ptr<const Json>> share_from_fixture(const Resource& resource, const Target& target) {
    // Comes before the file is looked up, because such a row names no file to read.
    if (resource.pick == FixturePick::NoFixture)
        return std::unexpected(not_found(NOT_FOUND_BODY, std::string(resource.name) + " has no fixture"));
    const std::string name = fill(resource.fixture, target);
    auto file = share_fixture(name);
    if (!file) {
        // Only an absent file counts as empty; one that exists but cannot be parsed still fails.
        // The list is returned without the shape check below, so the flag belongs on rows of shape
        // List.
        if (resource.missing_fixture_is_empty && file.error().kind == FailureKind::MissingFixture)
            return std::make_shared<const Json>(Json::array());
        return std::unexpected(std::move(file.error()));
    }
    switch (resource.pick) {
        case FixturePick::File:
        case FixturePick::LiveOnly:
            break;
        case FixturePick::FrontPage:
            // Looping over a JSON object would visit its values without complaint, so without this
            // check a malformed file would be reported as a course without a front page.
            if (!(*file)->is_array()) return std::unexpected(bad_data(name + " is not a JSON list"));
            // A page that lacks the mark counts as not marked. The chosen page is copied into a
            // value of its own, which leaves the kept parse of the file untouched.
            for (const auto& page : **file)
                if (json::boolean(page, "front_page").value_or(false)) return std::make_shared<const Json>(page);
            return std::unexpected(
                not_found(NO_FRONT_PAGE_BODY, "course " + std::to_string(target.course) + " has no front page"));
        case FixturePick::CourseEntry:
            if (!(*file)->is_array()) return std::unexpected(bad_data(name + " is not a JSON list"));
            // Compares ids as integers; the first match wins if an id occurs twice.
            for (const auto& course : **file)
                if (json::integer(course, "id") == target.course) return std::make_shared<const Json>(course);
            return std::unexpected(
                not_found(NOT_FOUND_BODY, "course " + std::to_string(target.course) + " is not in " + name));
        case FixturePick::Entry:
            if (!(*file)->is_array()) return std::unexpected(bad_data(name + " is not a JSON list"));
            // Compares as text: an id stored as the number 7 matches the reference "7" but not
            // "07". An entry without a usable key has no text and never matches. The reference is
            // used as given, without the percent-encoding that fill applies for a live path.
            for (const auto& entry : **file)
                if (as_text(entry, resource.entry_key) == target.ref) return std::make_shared<const Json>(entry);
            return std::unexpected(
                not_found(NOT_FOUND_BODY, std::string(resource.name) + " \"" + target.ref + "\" is not in " + name));
        case FixturePick::NoFixture:
            break;  // answered above
    }
    // Reached only by a File pick, since the other picks that get this far have returned from
    // their cases.
    if (!has_shape(**file, resource.shape)) return std::unexpected(bad_data(shape_message(name, resource.shape)));
    // Hands out the kept parse itself, shared with other readers; the const in its type keeps a
    // caller from changing it for them.
    return file;
}

// Asked by both read and share, so the two cannot disagree on where a row is read from.
bool reads_live(const Resource& resource, const Context& ctx) {
    return ctx.source == DataSource::Live || resource.pick == FixturePick::LiveOnly;
}

}  // namespace

// A source given by the request wins over the configured one. The context holds its own copies of
// the settings, so one request sees the same values from start to end.
Context request_context(std::optional<DataSource> source) {
    const auto& settings = config::settings();
    return Context{source.value_or(config::resolved_source()), config::canvas_pair(), settings.user_id,
                   settings.canvas_enrollment_state};
}

// Follows the source and not the connection, so a token set up in fixture mode does not change
// where the demo links point.
std::string link_base(const Context& ctx) {
    return ctx.source == DataSource::Fixtures ? std::string(DEMO_CANVAS_URL) : ctx.canvas.base_url;
}

// A link that starts with two slashes names its own host, so it is left alone; putting the site in
// front of it would break it.
std::string absolute_link(const Context& ctx, std::string_view link) {
    if (!link.starts_with('/') || link.starts_with("//")) return std::string(link);
    return link_base(ctx) + std::string(link);
}

Result<Json> read(const Resource& resource, const Context& ctx, const Target& target) {
    if (reads_live(resource, ctx)) return read_live(resource, ctx, target);
    auto shared = share_from_fixture(resource, target);
    if (!shared) return std::unexpected(std::move(shared.error()));
    // Copies the whole document, so the caller may change or move from the result without touching
    // the kept parse. For a large file read often, share avoids this cost.
    return **shared;
}

Result<std::shared_ptr<const Json>> share(const Resource& resource, const Context& ctx, const Target& target) {
    if (!reads_live(resource, ctx)) return share_from_fixture(resource, target);
    auto fetched = read_live(resource, ctx, target);
    if (!fetched) return std::unexpected(std::move(fetched.error()));
    // The live answer has no other owner, so it is moved into the pointer and not copied.
    return std::make_shared<const Json>(std::move(*fetched));
}

// Only a refusal has a status worth printing; for the other kinds it would be a misleading 0.
std::string cause(const Failure& f) {
    if (f.kind == FailureKind::Rejected) return "(HTTP " + std::to_string(f.status) + ")" + reason_suffix(f);
    return f.message;
}

}  // namespace tw::canvas
