#pragma once
// The one client that talks to Canvas. Every read goes either to the live REST API with the
// student's token or to the bundled fixture files in raw Canvas shape; both feed the same
// normalisation. Raw Canvas payloads stay JSON inside this module and are read through forgiving
// accessors; nothing here throws to its callers.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "canvas/grades.hpp"
#include "core/config.hpp"
#include "core/net.hpp"

namespace tw::canvas {

using Json = nlohmann::json;

// ---- transport -------------------------------------------------------------------------------

// One query parameter; a list of values goes out as the key repeated once per value, in order
// (`include[]=term&include[]=teachers`).
struct QueryParam {
    std::string key;
    std::vector<std::string> values;
};
using Query = std::vector<QueryParam>;

using Reply = net::Reply;

inline constexpr long TIMEOUT_SECONDS = 20;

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

// The list read: every page of `path` under the configured base URL, following `Link: rel="next"`
// only while it stays on the connected origin. The items of all pages, concatenated.
[[nodiscard]] Result<Json> paginate(const std::string& path, const Query& query = {});
// The single-object read: one GET, no pagination; the body must be a JSON object.
[[nodiscard]] Result<Json> get_one(const std::string& path, const Query& query = {});

// The URL of the `rel="next"` entry of a Link header (entries in any order, rel in any case).
[[nodiscard]] std::optional<std::string> next_link(std::string_view link_header);
// next_link when it has the scheme, host (any case) and port (the scheme's default when none is
// written) of `base_url`; an empty base URL or a relative next URL gives none.
[[nodiscard]] std::optional<std::string> safe_next(std::string_view link_header, std::string_view base_url);

// Canvas's own message from an error body (`errors[0].message`), or the empty text.
[[nodiscard]] std::string canvas_reason(std::string_view body);
[[nodiscard]] std::string canvas_reason(const Failure& failure);
// " — " and the reason, or the empty text; appended to the log line of a rejected request.
[[nodiscard]] std::string reason_suffix(const Failure& failure);

// ---- fixtures ----------------------------------------------------------------------------------

[[nodiscard]] std::filesystem::path fixtures_dir();
// One fixture file, parsed. A missing file is MissingFixture; an unreadable one BadData.
// The parse of each file is kept while the file's size and modification time stay the same.
[[nodiscard]] Result<Json> load_fixture(const std::string& name);
// The kept parse itself, for a hot read that would otherwise copy a large file's tree.
[[nodiscard]] Result<std::shared_ptr<const Json>> share_fixture(const std::string& name);
// The same for a file anywhere, `name` standing for it in the failure messages.
[[nodiscard]] Result<std::shared_ptr<const Json>> share_fixture_file(const std::filesystem::path& file,
                                                                     const std::string& name);

// ---- connection --------------------------------------------------------------------------------

inline constexpr std::string_view REASON_UNREACHABLE = "Couldn't reach that address — check the URL.";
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

// ---- courses -----------------------------------------------------------------------------------

struct Course {
    std::int64_t id = 0;
    std::int64_t user_id = 0;
    std::string title;  // the student's name for the class when one is stored
    std::optional<std::string> code;
    std::optional<std::string> term;
    std::optional<std::string> instructor;
    std::vector<std::string> teachers;
    std::string html_url;
    std::optional<grades::OverallGrade> grade;
    std::string canvas_title;  // Canvas's own name
    // The raw course's `apply_assignment_group_weights` (absent when it does not say); kept for
    // the grade math, not part of the record's JSON.
    std::optional<bool> apply_group_weights;
};
[[nodiscard]] nlohmann::ordered_json to_json(const Course& course);

struct CourseList {
    bool connected = false;
    DataSource source = DataSource::Fixtures;
    std::vector<Course> courses;
};

// The student's usable courses, in Canvas order, with class names and instructor picks applied.
[[nodiscard]] CourseList get_courses(std::optional<DataSource> source = std::nullopt);

// Raw course objects from the API or from courses.json.
[[nodiscard]] Result<Json> fetch_live_courses();
[[nodiscard]] Result<Json> load_courses_fixture();
// Keeps courses with a name that are not locked by date (schools lock past courses, which then
// come back as bare objects).
[[nodiscard]] bool is_usable(const Json& raw);
// The course record before the student's names and picks; `canvas_title` is Canvas's name.
[[nodiscard]] Course normalize_course(const Json& raw);

}  // namespace tw::canvas
