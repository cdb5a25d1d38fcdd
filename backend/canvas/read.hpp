#pragma once
// The one seam every Canvas read goes through. Each resource the app reads is one row of a table
// (its API path and query, its fixture file, list or single object); `read` takes a row and the
// request's context and goes either to the live REST API with the student's token or to the
// bundled fixture files in raw Canvas shape, which both feed the same normalisation. Raw Canvas
// payloads stay JSON inside this folder and are read through forgiving accessors; nothing here
// throws to its callers.
//
//   const Context ctx = request_context(source);        // once, at the route
//   auto raw = read(resources::ASSIGNMENTS, ctx, {41021});
//   if (!raw) return log_and_degrade(raw.error());
//
// A new read is a new row in `resources` (and read.cpp), and a test.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/config.hpp"

namespace tw::canvas {

using Json = nlohmann::json;

// ---- the request's context ---------------------------------------------------------------------

// What every read of one request shares: where the data comes from, the Canvas connection and
// the student. Built once at the route and passed down; nothing below the route reads these from
// the configuration on its own.
struct Context {
    DataSource source = DataSource::Fixtures;
    config::CanvasPair canvas;  // the live API's address and token (the address also makes links)
    std::int64_t user_id = 0;
    std::string enrollment_state = "active";  // the course list's enrollment filter
};

// The context of a request that asked for `source` (absent: the configured one), with the
// configured Canvas pair and student.
[[nodiscard]] Context request_context(std::optional<DataSource> source = std::nullopt);

// The Canvas site the demo account's own links name (its assignments' `html_url`).
inline constexpr std::string_view DEMO_CANVAS_URL = "https://northbrook.instructure.com";
// Where a person opens this context's Canvas pages: the connection's address, or the demo
// account's in fixture mode (whose data names that site, whatever connection is set up).
[[nodiscard]] std::string link_base(const Context& ctx);
// A Canvas link as a person can follow it: a relative one ("/courses/1/modules") on the context's
// site; an absolute or empty one as it is.
[[nodiscard]] std::string absolute_link(const Context& ctx, std::string_view link);

// ---- failures ------------------------------------------------------------------------------------

// Why a read produced nothing.
enum class FailureKind {
    Disconnected,    // nothing to read: no token configured; expected, never logged
    Rejected,        // Canvas answered outside 2xx; `status` and `body` carry its answer
    Unreachable,     // no answer at all
    BadData,         // an answer (or a fixture) that is not the JSON expected
    MissingFixture,  // the fixture file does not exist
};

struct Failure {
    FailureKind kind = FailureKind::BadData;
    long status = 0;
    std::string body;
    std::string message;  // for the log; never holds a token or a query string
};

template <typename T>
using Result = std::expected<T, Failure>;

// Canvas's own message from an error body (`errors[0].message`), or the empty text.
[[nodiscard]] std::string canvas_reason(std::string_view body);
[[nodiscard]] std::string canvas_reason(const Failure& failure);
// " — " and the reason, or the empty text; appended to the log line of a rejected request.
[[nodiscard]] std::string reason_suffix(const Failure& failure);
// What went wrong, for a log line: "(HTTP 403) — reason" for a refusal, else the transport's words.
[[nodiscard]] std::string cause(const Failure& failure);

// ---- the table -------------------------------------------------------------------------------------

// One query parameter; a list of values goes out as the key repeated once per value, in order
// (`include[]=term&include[]=teachers`).
struct QueryParam {
    std::string key;
    std::vector<std::string> values;
};
using Query = std::vector<QueryParam>;

enum class Shape {
    List,    // every page, following `Link: rel="next"`; the items of all pages, concatenated
    Object,  // one GET; the body must be a JSON object
};

// How a fixture answers for a resource.
enum class FixturePick {
    File,         // the whole file
    FrontPage,    // the first page marked `front_page` of the pages file; none is a 404
    CourseEntry,  // the entry of the course list whose id is the target course; none is a 404
    LiveOnly,     // no fixture: read live whatever the source (a file object, a download)
    Entry,        // the first entry of a list file whose `entry_key`, as text, is the target's
                  // reference; none is a 404
    NoFixture,    // live only: with fixtures the read finds nothing (a 404)
};

// Which object a read is about; the holes of a row's path and file name are filled from it.
struct Target {
    Target(std::int64_t course_id = 0, std::int64_t item_id = 0, std::string reference = {})
        : course(course_id), item(item_id), ref(std::move(reference)) {}

    std::int64_t course;  // {course}
    std::int64_t item;    // {item}: a module, a file, an account
    // {ref}: an object named by a link (a page's URL name, an id as written), in URL form as
    // found; whatever could leave its path segment goes out percent-encoded.
    std::string ref;
};

// One Canvas resource. `path` and `fixture` may hold the holes {course}, {item} and {ref}; a
// query value "{enrollment_state}" stands for the context's.
struct Resource {
    std::string_view name;  // for failure messages
    std::string_view path;  // under the Canvas address
    Query query;
    Shape shape = Shape::List;
    std::string_view fixture;  // under fixtures/canvas
    FixturePick pick = FixturePick::File;
    bool missing_fixture_is_empty = false;  // an absent file reads as an empty list
    std::string_view entry_key = {};        // FixturePick::Entry: the member matched
};

namespace resources {
extern const Resource COURSES;            // the student's courses, with term, teachers and scores
extern const Resource COURSE;             // one course with its total scores (the grade panel)
extern const Resource SYLLABUS;           // one course with its syllabus body
extern const Resource ASSIGNMENTS;        // with each one's submission and rubric
extern const Resource ASSIGNMENT_GROUPS;  // with their assignments (weights, drop rules)
extern const Resource SUBMISSIONS;        // the student's submissions with their comments
extern const Resource TABS;               // the course navigation
extern const Resource FILES;              // the course's files listing
extern const Resource FILE;               // one file object (type, size, download link)
extern const Resource MODULES;            // with items inlined where Canvas finds them few enough
extern const Resource MODULE_ITEMS;       // one module's items
extern const Resource ANNOUNCEMENTS;      // the course's announcements
extern const Resource PAGES;              // the course's pages
extern const Resource FRONT_PAGE;         // the course home page; 404 when there is none
extern const Resource PROFILE;            // the signed-in user
// Single objects a course link names ({ref}), for link enrichment.
extern const Resource PAGE;               // one page by its URL name
extern const Resource ASSIGNMENT;         // one assignment by id
extern const Resource DISCUSSION_TOPIC;   // one discussion (the fixtures hold the announcements)
extern const Resource QUIZ;               // one quiz; the demo account has no quiz fixture
extern const Resource GRADING_STANDARDS;  // the course's grading standards (letter scales)
// An account's grading standards ({item}: the course's account), for a course whose standard is
// its school's.
extern const Resource ACCOUNT_GRADING_STANDARDS;

// Every row, for the tests that hold each fixture against its live read.
[[nodiscard]] const std::vector<const Resource*>& all();
}  // namespace resources

// One read of `resource` for `target`: live (every page of a list) or from its fixture, checked to
// be the JSON list or object the row says.
[[nodiscard]] Result<Json> read(const Resource& resource, const Context& ctx, const Target& target = {});
// The same, without a copy of a fixture's kept parse (a hot read of a large file).
[[nodiscard]] Result<std::shared_ptr<const Json>> share(const Resource& resource, const Context& ctx,
                                                        const Target& target = {});

// ---- transport ---------------------------------------------------------------------------------------

inline constexpr std::chrono::milliseconds TIMEOUT = std::chrono::seconds(20);
// A list read follows at most this many Link pages (a hundred pages of a hundred items each).
inline constexpr std::size_t MAX_PAGES = 100;

// The list read: every page of `path` under the pair's base URL, following `Link: rel="next"`
// only while it stays on the connected origin. The items of all pages, concatenated.
[[nodiscard]] Result<Json> paginate(const config::CanvasPair& canvas, const std::string& path, const Query& query = {});
// The single-object read: one GET, no pagination; the body must be a JSON object.
[[nodiscard]] Result<Json> get_one(const config::CanvasPair& canvas, const std::string& path, const Query& query = {});

// The URL of the `rel="next"` entry of a Link header (entries in any order, rel in any case).
[[nodiscard]] std::optional<std::string> next_link(std::string_view link_header);
// next_link when it has the scheme, host (any case) and port (the scheme's default when none is
// written) of `base_url`; an empty base URL or a relative next URL gives none.
[[nodiscard]] std::optional<std::string> safe_next(std::string_view link_header, std::string_view base_url);

// ---- fixtures ------------------------------------------------------------------------------------

[[nodiscard]] std::filesystem::path fixtures_dir();
// One fixture file, parsed. A missing file is MissingFixture; an unreadable one BadData.
// The parse of each file is kept while the file's size and modification time stay the same.
[[nodiscard]] Result<std::shared_ptr<const Json>> share_fixture(const std::string& name);
// The same for a file anywhere, `name` standing for it in the failure messages.
[[nodiscard]] Result<std::shared_ptr<const Json>> share_fixture_file(const std::filesystem::path& file,
                                                                     const std::string& name);

// ---- connection ------------------------------------------------------------------------------------

inline constexpr std::string_view REASON_UNREACHABLE = "Couldn't reach that address — check the URL.";
inline constexpr std::string_view REASON_TIMED_OUT =
    "That address didn't answer within 20 seconds — check the URL, or try again if your connection is slow.";
inline constexpr std::string_view REASON_NOT_CANVAS = "That doesn't look like a Canvas address — check the URL.";

// Reduces whatever the student pasted (a deep link, no scheme, a trailing slash) to
// scheme://host[:port], or the empty text when it is not a web address.
[[nodiscard]] std::string normalize_canvas_url(std::optional<std::string_view> text);
// The signed-in Canvas user, as the connect screen needs it.
struct Profile {
    std::int64_t id = 0;
    std::optional<std::string> name;
};
// One profile read with the given pair (not the configured one): the profile, or a reason that
// names the field that is wrong.
[[nodiscard]] std::expected<Profile, std::string> whoami(const std::string& base_url, const std::string& token);

}  // namespace tw::canvas
