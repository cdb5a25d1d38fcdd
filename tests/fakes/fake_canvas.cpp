/*
 * Answers Canvas API requests from JSON fixture files, with Canvas's paging, token checks and
 * optional fields. The gate runs before the routes: it handles file downloads, refuses bad tokens
 * and sends bodies a test has put in place of a fixture. Route handlers then read a fixture
 * through a cache, drop what the query did not ask for and pass lists to paginate, which cuts the
 * page and writes the Link header. Tests may change settings while requests run, so these sit
 * behind a mutex that is released before paginate or fixture, which lock it themselves, is called.
 */
#include "fakes/fake_canvas.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>

#include "support/testkit.hpp"

namespace tw::test {

namespace {

using Json = nlohmann::json;
using Answer = FakeCanvas::Answer;
using Request = FakeCanvas::Request;

// The query's parts as sent ("key=value"), each with its decoded key, in order.
std::vector<std::pair<std::string, std::string>> query_parts(const std::string& query) {
    std::vector<std::pair<std::string, std::string>> parts;
    std::stringstream in(query);
    std::string part;
    while (std::getline(in, part, '&')) {
        // The raw text stays beside the decoded key so paginate can drop a part by name and send
        // the others back unchanged: include%5B%5D=term is kept as sent but has the key include[].
        // A part without "=" is its own key, and empty parts, as in a=1&&b=2, are skipped.
        if (!part.empty()) parts.emplace_back(part, url_decode(part.substr(0, part.find('='))));
    }
    return parts;
}

bool includes(const Request& req, const std::string& what) {
    auto values = req.query_values("include[]");
    return std::find(values.begin(), values.end(), what) != values.end();
}

// Reads the first value only. Absent, zero, negative, non-numeric and overflowing values all give
// nullopt, so the caller's default applies; stol stops at the first non-digit, so "25x" reads as
// 25.
std::optional<std::size_t> positive(const std::vector<std::string>& values) {
    if (values.empty()) return std::nullopt;
    try {
        long n = std::stol(values.front());
        if (n > 0) return static_cast<std::size_t>(n);
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// The body fail() sends when a test gives none. not_found() parses the 404 text, so that one has
// to stay valid JSON.
std::string default_error(int status) {
    switch (status) {
        case 401:
            return FakeCanvas::error_body(FakeCanvas::INVALID_TOKEN);
        case 403:
            return R"({"status":"unauthorized","errors":[{"message":"user not authorized to perform that action"}]})";
        case 404:
            return FakeCanvas::error_body("The specified resource does not exist.");
        default:
            return R"({"errors":[{"message":"An error occurred."}],"error_report_id":40213})";
    }
}

// Sent by garbage() with status 200, so a client that looks at the status alone goes on to parse
// HTML as JSON.
const char* GARBAGE_PAGE =
    "<!DOCTYPE html><html><head><title>Log In to Canvas</title></head>"
    "<body><form action=\"/login/canvas\"><input name=\"pseudonym_session[unique_id]\"></form></body></html>";

Answer not_found() {
    return FakeCanvas::json_answer(Json::parse(default_error(404)), 404);
}

// Matches a string or an integer field against the text from the URL, so an id of 7 or "7" is
// found by "7" but not by "007". The first match wins and is returned as a copy; null stands for
// no match or no list.
Json find_by(const Json& list, const std::string& key, const std::string& text) {
    if (!list.is_array()) return nullptr;
    for (const auto& item : list) {
        if (!item.is_object() || !item.contains(key)) continue;
        const auto& v = item[key];
        if ((v.is_string() && v.get<std::string>() == text) ||
            (v.is_number_integer() && std::to_string(v.get<long long>()) == text)) {
            return item;
        }
    }
    return nullptr;
}

const char* SCORE_FIELDS[] = {"computed_current_score", "computed_final_score",          "computed_current_grade",
                              "computed_final_grade",   "computed_current_letter_grade", "computed_final_letter_grade",
                              "unposted_current_score", "unposted_current_grade",        "unposted_final_score",
                              "unposted_final_grade"};

// Canvas sends the term, the teachers and the enrollment scores only when asked for them.
Json shape_course(Json course, const Request& req) {
    // The course comes in by value, so fields erased here stay in the cached fixture for the next
    // request.
    if (!course.is_object()) return course;
    if (!includes(req, "term")) course.erase("term");
    if (!includes(req, "teachers")) course.erase("teachers");
    if (!includes(req, "total_scores") && course.contains("enrollments") && course["enrollments"].is_array()) {
        for (auto& e : course["enrollments"]) {
            // Erasing an absent key does nothing, so an enrollment need not carry all of these
            // fields.
            for (const char* f : SCORE_FIELDS) e.erase(f);
        }
    }
    return course;
}

Json strip_each(Json list, const std::string& key) {
    if (!list.is_array()) return list;
    for (auto& item : list) {
        if (item.is_object()) item.erase(key);
    }
    return list;
}

}  // namespace

struct FakeCanvas::Impl {
    // The owner holds this object through impl_, so the reference outlives it.
    FakeCanvas& owner;
    std::filesystem::path dir;

    // Not recursive: release it before calling the owner's paginate or fixture, which take it
    // themselves.
    mutable std::mutex mu;
    // With no value, no Authorization header is accepted.
    std::optional<std::string> token;
    std::size_t page_size = 100;
    std::string link_origin;
    std::map<std::string, Json> served;
    mutable std::map<std::string, Json> cache;
    // Course content: how many items a module may have and still come inline (Canvas's
    // api_max_per_page), and the file bodies tests put in place of the made-up ones.
    std::size_t inline_items_limit = 50;
    // By file id: the body, then its content type.
    std::map<std::int64_t, std::pair<std::string, std::string>> downloads;

    explicit Impl(FakeCanvas& o) : owner(o) {}

    // In front of the routes: file downloads, which carry their credential in the link (the
    // verifier) rather than a header; then the token; then what a test serves in place of the
    // fixtures.
    std::optional<Answer> gate(const Request& req) {
        if (auto file = download(req)) return file;
        std::optional<std::string> accepted;
        std::optional<Json> serve;
        {
            // What the gate needs is copied out under the lock, since paginate below locks the
            // same mutex.
            std::lock_guard lock(mu);
            accepted = token;
            if (auto it = served.find(req.path); it != served.end()) serve = it->second;
        }
        // A missing header and a wrong token are both 401 but differ in body, and the wrong token
        // alone brings a WWW-Authenticate header.
        if (req.authorization.empty()) {
            return Answer::text(401,
                                R"({"status":"unauthenticated","errors":[{"message":"user authorization required"}]})",
                                "application/json; charset=utf-8");
        }
        if (!accepted || req.authorization != "Bearer " + *accepted) {
            Answer refused = Answer::text(401, error_body(INVALID_TOKEN), "application/json; charset=utf-8");
            refused.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"canvas-lms\"");
            return refused;
        }
        // Served bodies are found by path alone, so include[] does not shape them; an array is
        // still paged like a fixture list. An empty result sends the request on to the routes.
        if (serve) return serve->is_array() ? owner.paginate(req, *serve) : json_answer(*serve);
        return std::nullopt;
    }

    void add_builtins();
    void add_content_builtins();
    std::optional<Answer> download(const Request& req);
};

FakeCanvas::FakeCanvas() : FakeCanvas(Options{}) {}

// More workers than any client fans out to, so that concurrency is the client's to show.
FakeCanvas::FakeCanvas(Options options) : FakeService(64), impl_(std::make_unique<Impl>(*this)) {
    impl_->dir = options.fixtures_dir.empty() ? source_dir() / "fixtures" / "canvas" : options.fixtures_dir;
    impl_->token = options.token;
    // A page size of 0 would make paginate divide by zero, so at least 1 is kept here and in
    // set_page_size.
    impl_->page_size = std::max<std::size_t>(1, options.page_size);
    impl_->link_origin = base_url();
    // Under every other route: what nothing else answers is Canvas's 404.
    route("*", ".*", [](const Request&, const auto&) -> std::optional<Answer> { return not_found(); });
    // Registered after the catch-all so that these routes take precedence over it.
    impl_->add_builtins();
    impl_->add_content_builtins();
    set_gate([this](const Request& req) { return impl_->gate(req); });
    // Fits /api/v1/courses/7 and /api/v1/courses/7/tabs, but not the course list at
    // /api/v1/courses, which has no id.
    count_in_flight("/api/v1/courses/\\d+(/.*)?");
}

FakeCanvas::~FakeCanvas() {
    // Stops the service while impl_ still exists: the handlers use it, and members are destroyed
    // before the base class.
    stop();
}

std::string FakeCanvas::token() const {
    std::lock_guard lock(impl_->mu);
    return impl_->token.value_or("");
}

void FakeCanvas::set_token(std::optional<std::string> token) {
    std::lock_guard lock(impl_->mu);
    // Passing nullopt makes the gate refuse every token from the next request on.
    impl_->token = std::move(token);
}

void FakeCanvas::set_page_size(std::size_t items) {
    std::lock_guard lock(impl_->mu);
    impl_->page_size = std::max<std::size_t>(1, items);
}

void FakeCanvas::set_link_origin(std::string origin) {
    std::lock_guard lock(impl_->mu);
    // Joined directly to the request path, which starts with a slash, so the origin should not end
    // in one.
    impl_->link_origin = std::move(origin);
}

void FakeCanvas::fail(const std::string& path, int status, std::optional<std::string> body) {
    answer(path, Answer::text(status, body.value_or(default_error(status)), "application/json; charset=utf-8"));
}

void FakeCanvas::redirect(const std::string& path, std::string location, int status) {
    Answer a =
        Answer::text(status, "<html><body>You are being <a href=\"" + location + "\">redirected</a>.</body></html>",
                     "text/html; charset=utf-8");
    // Moved only now, as the body above still needed the text.
    a.headers.emplace_back("Location", std::move(location));
    answer(path, std::move(a));
}

void FakeCanvas::garbage(const std::string& path) {
    answer(path, Answer::text(200, GARBAGE_PAGE, "text/html; charset=utf-8"));
}

void FakeCanvas::serve(const std::string& path, Json body) {
    std::lock_guard lock(impl_->mu);
    impl_->served[path] = std::move(body);
}

void FakeCanvas::clear_switches() {
    // The base class drops its own switches before the lock is taken here. The token, page size,
    // link origin, inline limit and downloads set by a test are kept.
    FakeService::clear_switches();
    std::lock_guard lock(impl_->mu);
    impl_->served.clear();
}

FakeCanvas::Json FakeCanvas::fixture(const std::string& name) const {
    // Held through the read and parse, so simultaneous requests for one name load the file once.
    std::lock_guard lock(impl_->mu);
    if (auto it = impl_->cache.find(name); it != impl_->cache.end()) return it->second;
    std::ifstream in(impl_->dir / name, std::ios::binary);
    Json parsed = nullptr;
    if (in) {
        std::stringstream buf;
        buf << in.rdbuf();
        // Parsing without exceptions gives a discarded value for broken JSON, which becomes null
        // like a missing file; the handlers read null as "no such fixture".
        parsed = Json::parse(buf.str(), nullptr, false);
        if (parsed.is_discarded()) parsed = nullptr;
    }
    // A null is cached too, so a file created after the first request for its name is not picked
    // up.
    impl_->cache[name] = parsed;
    return parsed;
}

std::string FakeCanvas::error_body(const std::string& message) {
    return Json{{"errors", Json::array({Json{{"message", message}}})}}.dump();
}

FakeCanvas::Answer FakeCanvas::json_answer(const Json& body, int status) {
    return Answer::text(status, body.dump(), "application/json; charset=utf-8");
}

FakeCanvas::Answer FakeCanvas::paginate(const Request& req, const Json& items) const {
    // A body that is no list goes out whole, without a Link header.
    if (!items.is_array()) return json_answer(items);
    std::size_t cap;
    std::string origin;
    {
        std::lock_guard lock(impl_->mu);
        cap = impl_->page_size;
        origin = impl_->link_origin;
    }
    // Canvas's own default is 10 a page and its ceiling 100.
    std::size_t per_page = std::min({positive(req.query_values("per_page")).value_or(10), std::size_t{100}, cap});
    std::size_t page = positive(req.query_values("page")).value_or(1);
    std::size_t total = items.size();
    // Rounds up: 25 items at 10 a page give 34 / 10 = 3 pages. An empty list still has page 1, so
    // the first and last links stay valid.
    std::size_t last = std::max<std::size_t>(1, (total + per_page - 1) / per_page);

    Json slice = Json::array();
    // Page 3 of 25 items at 10 a page takes indexes 20 to 24. A page past the end starts beyond
    // total and comes out empty, with status 200.
    for (std::size_t i = (page - 1) * per_page; i < std::min(total, page * per_page); ++i) slice.push_back(items[i]);

    std::string kept;
    for (const auto& [raw, key] : query_parts(req.query)) {
        // The other parameters travel in the links: per_page=10&page=2 keeps "per_page=10&", and
        // link() appends the new page number. Without this a client following "next" would lose
        // its page size and include[] choices.
        if (key != "page") kept += raw + "&";
    }
    auto link = [&](std::size_t n, const char* rel) {
        return "<" + origin + req.path + "?" + kept + "page=" + std::to_string(n) + ">; rel=\"" + rel + "\"";
    };
    // On page 2 of 3 the links are current 2, next 3, prev 1, first 1 and last 3. The last page
    // has no "next", which is how a client knows to stop.
    std::string header = link(page, "current");
    if (page < last) header += "," + link(page + 1, "next");
    if (page > 1) header += "," + link(page - 1, "prev");
    header += "," + link(1, "first") + "," + link(last, "last");

    Answer a = json_answer(slice);
    a.headers.emplace_back("Link", header);
    return a;
}

void FakeCanvas::Impl::add_builtins() {
    FakeCanvas& f = owner;
    // These routes answer GET; another method falls through to the catch-all 404.
    auto add = [this](const std::string& pattern, Handler h) { owner.route("GET", pattern, std::move(h)); };
    // The first captured group is the course id, so course 7 and "tabs" read course_7_tabs.json.
    auto course_file = [&f](const std::vector<std::string>& c, const char* kind) {
        return f.fixture("course_" + c.at(0) + "_" + kind + ".json");
    };
    const std::string course = "/api/v1/courses/(\\d+)";

    add("/api/v1/users/self", [&f](const Request&, const auto&) -> std::optional<Answer> {
        auto profile = f.fixture("users_self.json");
        return profile.is_object() ? json_answer(profile) : not_found();
    });
    add("/api/v1/courses", [&f](const Request& req, const auto&) -> std::optional<Answer> {
        Json courses = f.fixture("courses.json");
        if (!courses.is_array()) return not_found();
        // Works on a copy of the fixture, so one request's include[] choices do not affect
        // another's.
        for (auto& c : courses) c = shape_course(c, req);
        return f.paginate(req, courses);
    });
    add(course, [&f](const Request& req, const auto& c) -> std::optional<Answer> {
        Json found = find_by(f.fixture("courses.json"), "id", c.at(0));
        if (found.is_null()) return not_found();
        found = shape_course(found, req);
        if (includes(req, "syllabus_body")) {
            Json syllabus = f.fixture("course_" + c.at(0) + "_syllabus.json");
            // Once asked for, the key is present even without a syllabus fixture; its value is
            // then null.
            found["syllabus_body"] =
                syllabus.is_object() ? syllabus.value("syllabus_body", Json(nullptr)) : Json(nullptr);
        }
        return json_answer(found);
    });
    add(course + "/assignments", [&f, course_file](const Request& req, const auto& c) -> std::optional<Answer> {
        Json list = course_file(c, "assignments");
        // No fixture means 404, while a fixture holding an empty array gives an empty page with
        // status 200.
        if (list.is_null()) return not_found();
        return f.paginate(req, includes(req, "submission") ? list : strip_each(list, "submission"));
    });
    add(course + "/assignments/(\\d+)", [course_file](const Request& req, const auto& c) -> std::optional<Answer> {
        Json found = find_by(course_file(c, "assignments"), "id", c.at(1));
        if (found.is_null()) return not_found();
        if (!includes(req, "submission")) found.erase("submission");
        return json_answer(found);
    });
    add(course + "/assignment_groups", [&f, course_file](const Request& req, const auto& c) -> std::optional<Answer> {
        Json list = course_file(c, "assignment_groups");
        if (list.is_null()) return not_found();
        return f.paginate(req, includes(req, "assignments") ? list : strip_each(list, "assignments"));
    });
    add(course + "/students/submissions",
        [&f, course_file](const Request& req, const auto& c) -> std::optional<Answer> {
            Json list = course_file(c, "submissions");
            // Unlike assignments, a course without this fixture has an empty list of submissions,
            // not a 404.
            if (list.is_null()) list = Json::array();
            return f.paginate(req,
                              includes(req, "submission_comments") ? list : strip_each(list, "submission_comments"));
        });
    // Courses and accounts without standards of their own list none.
    add(course + "/grading_standards", [&f, course_file](const Request& req, const auto& c) -> std::optional<Answer> {
        Json list = course_file(c, "grading_standards");
        return f.paginate(req, list.is_null() ? Json::array() : list);
    });
    add("/api/v1/accounts/(\\d+)/grading_standards", [&f](const Request& req, const auto& c) -> std::optional<Answer> {
        Json list = f.fixture("account_" + c.at(0) + "_grading_standards.json");
        return f.paginate(req, list.is_null() ? Json::array() : list);
    });
    add(course + "/front_page", [course_file](const Request&, const auto& c) -> std::optional<Answer> {
        Json pages = course_file(c, "pages");
        if (pages.is_array()) {
            for (const auto& p : pages) {
                // The first page flagged front_page wins. A missing fixture and a course with no
                // flagged page both end in the 404 below, whose message differs from the general
                // one.
                if (p.is_object() && p.value("front_page", false)) return json_answer(p);
            }
        }
        return json_answer(Json::parse(error_body("No front page has been set")), 404);
    });
    add(course + "/pages", [&f, course_file](const Request& req, const auto& c) -> std::optional<Answer> {
        Json list = course_file(c, "pages");
        if (list.is_null()) return not_found();
        return f.paginate(req, strip_each(list, "body"));  // the listing carries no bodies
    });
    add(course + "/pages/([^/]+)", [course_file](const Request&, const auto& c) -> std::optional<Answer> {
        // Pages are looked up by their "url" field, the last part of the path, not by a numeric
        // id.
        Json found = find_by(course_file(c, "pages"), "url", c.at(1));
        return found.is_null() ? not_found() : json_answer(found);
    });
    // Canvas does not paginate the navigation tabs.
    add(course + "/tabs", [course_file](const Request&, const auto& c) -> std::optional<Answer> {
        Json list = course_file(c, "tabs");
        return list.is_null() ? not_found() : json_answer(list);
    });
    add(course + "/files", [&f, course_file](const Request& req, const auto& c) -> std::optional<Answer> {
        Json list = course_file(c, "files");
        return list.is_null() ? not_found() : f.paginate(req, list);
    });
    add(course + "/discussion_topics", [&f, course_file](const Request& req, const auto& c) -> std::optional<Answer> {
        auto only = req.query_values("only_announcements");
        // The fixtures hold announcements and no other topics, so a listing that does not ask for
        // only_announcements=true is empty.
        if (only.empty() || only.front() != "true") return f.paginate(req, Json::array());
        Json list = course_file(c, "announcements");
        return list.is_null() ? not_found() : f.paginate(req, list);
    });
    add(course + "/discussion_topics/(\\d+)", [course_file](const Request&, const auto& c) -> std::optional<Answer> {
        Json found = find_by(course_file(c, "announcements"), "id", c.at(1));
        return found.is_null() ? not_found() : json_answer(found);
    });
    // Quizzes have no fixture of their own: a quiz is shaped from the assignment that carries it.
    add(course + "/quizzes/(\\d+)", [course_file](const Request&, const auto& c) -> std::optional<Answer> {
        Json a = find_by(course_file(c, "assignments"), "quiz_id", c.at(1));
        if (a.is_null()) return not_found();
        // quiz_id is certain to exist, as the lookup matched on it. Optional fields fall back to
        // null so their keys still appear; quiz_type, time_limit and allowed_attempts are the same
        // for all quizzes.
        return json_answer(Json{
            {"id", a["quiz_id"]},
            {"title", a.value("name", "")},
            {"html_url", a.value("html_url", "")},
            {"description", a.value("description", Json(nullptr))},
            {"quiz_type", "assignment"},
            {"assignment_id", a["id"]},
            {"assignment_group_id", a.value("assignment_group_id", Json(nullptr))},
            {"points_possible", a.value("points_possible", Json(nullptr))},
            {"due_at", a.value("due_at", Json(nullptr))},
            {"lock_at", a.value("lock_at", Json(nullptr))},
            {"time_limit", 20},
            {"allowed_attempts", 1},
            {"published", a.value("published", true)},
        });
    });
}

// ---- course content: inline module items, module items, file objects and downloads -------------

namespace {

// Matched against the whole path, with the file id as its group; download_path has to keep
// producing this form.
const std::regex DOWNLOAD_PATH("/files/(\\d+)/download");

// A one-page PDF whose only text is `line` (ASCII), with a correct cross-reference table.
std::string tiny_pdf(const std::string& line) {
    std::string safe;
    for (char c : line) {
        // Parentheses and backslashes delimit or escape a PDF string, so "a(b)" becomes "a\(b\)".
        // Bytes outside ASCII are dropped.
        if (c == '(' || c == ')' || c == '\\') safe += '\\';
        if (static_cast<unsigned char>(c) < 0x80) safe += c;
    }
    std::string stream = "BT /F1 12 Tf 72 720 Td (" + safe + ") Tj ET";
    // An object's number is its position plus one, and references such as "4 0 R" count on it, so
    // reordering the list breaks the file. /Length counts the stream alone, without the line
    // breaks around it.
    std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
        "/Resources << /Font << /F1 5 0 R >> >> >>",
        "<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    };
    std::string pdf = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        // Taken before the object is appended, so it is the byte where "N 0 obj" starts, as the
        // cross-reference table requires.
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    std::size_t xref = pdf.size();
    // Entry 0 is the head of the free list that the format demands, so five objects make a table
    // of six.
    pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (auto off : offsets) {
        // A table entry is exactly 20 bytes, including the space before the line break; the extra
        // byte is for snprintf's terminator.
        char entry[21];
        std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", off);
        pdf += entry;
    }
    pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

std::string verifier_of(const std::string& url) {
    auto at = url.find("verifier=");
    if (at == std::string::npos) return {};
    // Skips the nine characters of "verifier=" and stops at the next "&": verifier=abc&x=1 gives
    // abc. A link without one gives an empty string, which download() refuses.
    std::string v = url.substr(at + 9);
    return v.substr(0, v.find('&'));
}

}  // namespace

void FakeCanvas::set_inline_items_limit(std::size_t items) {
    std::lock_guard lock(impl_->mu);
    // A limit of 0 leaves items inline just for modules that have none.
    impl_->inline_items_limit = items;
}

void FakeCanvas::serve_download(std::int64_t file_id, std::string body, std::string content_type) {
    std::lock_guard lock(impl_->mu);
    // Replaces the bytes but not the check: the request still needs the verifier from the file's
    // fixture.
    impl_->downloads[file_id] = {std::move(body), std::move(content_type)};
}

std::string FakeCanvas::download_path(std::int64_t file_id) {
    return "/files/" + std::to_string(file_id) + "/download";
}

// Serves the bytes of a file of any course when the link's verifier is that file's. Without a
// body set by the test, a text file gets a few lines and a PDF a one-page PDF naming the file.
std::optional<Answer> FakeCanvas::Impl::download(const Request& req) {
    std::smatch m;
    // An empty result hands any other request to the token check in gate().
    if (req.method != "GET" || !std::regex_match(req.path, m, DOWNLOAD_PATH)) return std::nullopt;
    const std::string id = m[1].str();
    Json file;
    // The link names no course, so the file lists of all courses, such as course_7_files.json, are
    // searched until one holds the id.
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::string name = entry.path().filename().string();
        if (!name.starts_with("course_") || !name.ends_with("_files.json")) continue;
        file = find_by(owner.fixture(name), "id", id);
        if (!file.is_null()) break;
    }
    if (file.is_null()) return not_found();
    std::string expected = verifier_of(file.value("url", ""));
    auto given = req.query_values("verifier");
    // A file whose fixture link has no verifier cannot be downloaded, whatever the request sends.
    if (expected.empty() || given.empty() || given.front() != expected) {
        return Answer::text(401, error_body("user authorization required"), "application/json; charset=utf-8");
    }
    {
        std::lock_guard lock(mu);
        // A test's body comes before the made-up ones below, and its content type goes out as
        // given.
        if (auto it = downloads.find(std::stoll(id)); it != downloads.end()) {
            return Answer::text(200, it->second.first, it->second.second);
        }
    }
    std::string type = file.value("content-type", "application/octet-stream");
    std::string name = file.value("display_name", "file");
    if (type == "application/pdf") return Answer::text(200, tiny_pdf(name + " - demo copy"), type);
    if (type.starts_with("text/")) {
        return Answer::text(200, name + "\n\nThis is the demo copy of " + name + ", served by the test Canvas.\n",
                            type + "; charset=utf-8");
    }
    // Other types get 64 zero bytes, a body that is not empty but has no real content.
    return Answer::text(200, std::string(64, '\0'), type);
}

void FakeCanvas::Impl::add_content_builtins() {
    FakeCanvas& f = owner;
    auto add = [this](const std::string& pattern, Handler h) { owner.route("GET", pattern, std::move(h)); };
    auto course_file = [&f](const std::vector<std::string>& c, const char* kind) {
        return f.fixture("course_" + c.at(0) + "_" + kind + ".json");
    };
    const std::string course = "/api/v1/courses/(\\d+)";

    // Canvas inlines a module's items only when asked and only when the module holds at most
    // api_max_per_page items; it always says how many there are and where to list them.
    add(course + "/modules", [this, &f, course_file](const Request& req, const auto& c) -> std::optional<Answer> {
        Json list = course_file(c, "modules");
        if (list.is_null()) return not_found();
        std::size_t limit;
        {
            // Copied in a short scope because paginate at the end takes the same lock.
            std::lock_guard lock(mu);
            limit = inline_items_limit;
        }
        const std::string base = f.base_url();
        for (auto& m : list) {
            if (!m.is_object()) continue;
            Json items = m.value("items", Json::array());
            // Counted before the items may be dropped below; a count or link already in the
            // fixture is kept.
            if (!m.contains("items_count")) m["items_count"] = items.size();
            if (!m.contains("items_url")) {
                m["items_url"] =
                    base + "/api/v1/courses/" + c.at(0) + "/modules/" + std::to_string(m.value("id", 0LL)) + "/items";
            }
            // At the default limit of 50, a module with 50 items keeps them inline and one with 51
            // loses them, so the client has to follow items_url.
            if (!includes(req, "items") || items.size() > limit) m.erase("items");
        }
        return f.paginate(req, list);
    });
    add(course + "/modules/(\\d+)/items",
        [&f, course_file](const Request& req, const auto& c) -> std::optional<Answer> {
            Json module = find_by(course_file(c, "modules"), "id", c.at(1));
            if (module.is_null()) return not_found();
            // The inline limit does not apply here: this list gives all of a module's items, page
            // by page.
            return f.paginate(req, module.value("items", Json::array()));
        });
    // The file object's download link points back at this fake, with the file's own verifier.
    add(course + "/files/(\\d+)", [&f, course_file](const Request&, const auto& c) -> std::optional<Answer> {
        Json found = find_by(course_file(c, "files"), "id", c.at(1));
        if (found.is_null()) return not_found();
        // The verifier is copied from the fixture's own link, the same place download() takes the
        // expected one from, so following this link succeeds without a token.
        found["url"] = f.base_url() + download_path(std::stoll(c.at(1))) +
                       "?download_frd=1&verifier=" + verifier_of(found.value("url", ""));
        return json_answer(found);
    });
}

}  // namespace tw::test
