/*
 * Answers the app's HTTP requests for courses, syllabus, outline, assignments, grades, letter
 * scale, penalty and calendar. Every handler turns the request into one Context through
 * context_param, or returns the error response that gives, and passes the context to the functions
 * that read Canvas or the fixtures. The two PUT handlers store the student's own version as an
 * override and then build their answer with the same helper as the matching GET, so a client gets
 * the state as it is after the write. The penalty values come in once at registration and are
 * copied into the handlers that need them.
 */
#include "canvas/routes.hpp"

#include "canvas/calendar.hpp"
#include "canvas/content.hpp"
#include "canvas/courses.hpp"
#include "core/dates.hpp"
#include "core/fetch.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "records/overrides.hpp"
#include "records/saving.hpp"
#include "records/scenarios.hpp"

namespace tw::canvas {

namespace {

// An error from context_param is already a complete response, so it is returned as it is; the
// handlers below do the same.
http::Res get_courses_route(const http::Req& req) {
    auto ctx = context_param(req);
    if (!ctx) return std::move(ctx.error());
    CourseList list = get_courses(*ctx);
    // Made as an array from the start: a default JSON value is null, and a student without courses
    // would then get null instead of an empty list.
    http::Json courses = http::Json::array();
    for (const auto& c : list.courses) courses.push_back(to_json(c));
    auto answer = http::sourced(list.connected, list.source);
    answer["courses"] = std::move(courses);
    return http::ok(answer);
}

// ---- course content ------------------------------------------------------------------------------

struct SyllabusIn {
    // Looked at only when the url is absent or blank; a request with both stores what the url
    // yields.
    std::optional<std::string> text;
    std::optional<std::string> url;
    static SyllabusIn read(http::body::Reader& r) { return {r.optional_text("text"), r.optional_text("url")}; }
};

// Both branches write the same keys, with null where there is nothing, so a client can read each
// key without testing for it. Without a record the link comes from the view, otherwise from the
// record.
http::Json syllabus_answer(const SyllabusView& view) {
    if (!view.record) {
        return {{"found", false},          {"text", nullptr},       {"record_source", nullptr},
                {"canvas_url", view.link}, {"updated_at", nullptr}, {"display_text", nullptr}};
    }
    const SyllabusRecord& r = *view.record;
    return {{"found", true},
            {"text", r.content_text},
            {"record_source", std::string(overrides::to_string(r.record_source))},
            {"canvas_url", r.canvas_url},
            {"updated_at", r.updated_at ? http::Json(*r.updated_at) : http::Json(nullptr)},
            {"display_text", view.display_text}};
}

// The path parameter's name has to match the one in the route's pattern, where it is declared as
// an integer.
http::Res get_syllabus_route(const http::Req& req) {
    auto ctx = context_param(req);
    if (!ctx) return std::move(ctx.error());
    return http::ok(syllabus_answer(syllabus_view(*ctx, req.path_int("course_id"))));
}

// Stores a syllabus from an address or from pasted text. The context and body are both checked
// before the first write, so a malformed request changes nothing.
http::Res put_syllabus_route(const http::Req& req) {
    auto ctx = context_param(req);
    if (!ctx) return std::move(ctx.error());
    auto in = http::parse<SyllabusIn>(req);
    if (!in) return std::move(in.error());
    const auto course_id = req.path_int("course_id");
    const auto user_id = ctx->user_id;

    // A url of spaces counts as none, so an empty form field does not start a fetch.
    if (in->url && !text::is_blank(*in->url)) {
        // Fetched before anything is stored, so a failed fetch leaves the earlier syllabus in
        // place. That case is still a 200, with saved false, the reason and the unchanged
        // syllabus, so clients must look at saved and not at the status.
        auto fetched = fetch::fetch_url_text(std::string(text::trim(*in->url)));
        if (!fetched) {
            auto answer = syllabus_answer(syllabus_view(*ctx, course_id));
            answer["saved"] = false;
            answer["reason"] = fetched.error();
            return http::ok(answer);
        }
        (void)overrides::set_syllabus(user_id, course_id, std::string(text::trim(*fetched)),
                                      overrides::SyllabusSource::Url);
    } else {
        // Blank text deletes the student's copy and hands the class back to Canvas.
        (void)overrides::set_syllabus(user_id, course_id, in->text, overrides::SyllabusSource::Pasted);
    }
    // Read again after the write, because the view made before it would show the old text.
    auto answer = syllabus_answer(syllabus_view(*ctx, course_id));
    answer["saved"] = true;
    return http::ok(answer);
}

// The units go out in the order get_outline returns them, and the link to the modules page is made
// from the same context, so both refer to the same site.
http::Res get_outline_route(const http::Req& req) {
    auto ctx = context_param(req);
    if (!ctx) return std::move(ctx.error());
    const auto course_id = req.path_int("course_id");
    Outline outline = get_outline(*ctx, course_id);
    http::Json units = http::Json::array();
    for (const auto& u : outline.units) units.push_back(to_json(u));
    return http::ok({{"connected", outline.connected},
                     {"source", std::string(to_string(outline.source))},
                     {"units", units},
                     {"modules_url", modules_link(*ctx, course_id)}});
}

// The route that writes is wrapped in records::saving; the reads are registered bare. A new route
// that stores something belongs in the same wrapper.
void register_content_routes(http::Router& router) {
    router.get("/api/classes/{course_id:int}/syllabus", get_syllabus_route);
    router.put("/api/classes/{course_id:int}/syllabus", records::saving(put_syllabus_route));
    router.get("/api/classes/{course_id:int}/outline", get_outline_route);
}

// ---- assignments, grades, penalty ----------------------------------------------------------------

http::Res get_assignments_route(const http::Req& req, const PenaltyValues& penalty_values) {
    // Checked before the context, so when both parameters are wrong the answer is about course_id.
    auto course_id = http::int_param(req, "course_id");
    if (!course_id) return std::move(course_id.error());
    auto ctx = context_param(req);
    if (!ctx) return std::move(ctx.error());
    AssignmentList list = get_assignments(*ctx, *course_id, penalty_values);
    // The app's main read, written as text without building a document first.
    std::string body;
    // An estimate that saves regrowing the text: ten rows reserve 1024 + 15360 = 16384 bytes. A
    // longer answer still works.
    body.reserve(1024 + 1536 * list.assignments.size());
    // Writes straight into body, so the array and object must be closed before body is moved into
    // the response below.
    json::Writer answer(body);
    answer.begin_object();
    answer.member("connected", list.connected);
    answer.member("source", to_string(list.source));
    // `today` comes from the clock, so it is there whether or not Canvas answered.
    answer.member("today", dates::today_key());
    answer.key("assignments").begin_array();
    // Each row is written as one element of the open array; a write_json that left an object open
    // would spoil the rest of the answer.
    for (const auto& row : list.assignments) write_json(answer, row);
    answer.end_array().end_object();
    return http::text(200, std::move(body), "application/json");
}

// Shared by the grades and what-if routes, so a client can draw a what-if result with the same
// code as the real grade.
http::Json grade_answer(const GradeDetail& detail) {
    auto answer = http::sourced(detail.connected, detail.source);
    answer["grade"] = detail.grade ? grades::to_json(*detail.grade) : http::Json(nullptr);
    // Beside the panel, so the class page can draw what each letter needs.
    answer["projection"] = detail.projection ? grades::to_json(*detail.projection) : http::Json(nullptr);
    // The rows a what-if score can be typed on, and the scale the letters come from.
    auto rows = http::Json::array();
    for (const auto& row : detail.rows) rows.push_back(grades::to_json(row));
    answer["rows"] = std::move(rows);
    // The scale is not optional in the detail, so the connection decides: without one, null goes
    // out and not a scale that seems to belong to the course.
    answer["scale"] = detail.connected ? grades::to_json(detail.scale) : http::Json(nullptr);
    return answer;
}

// The open work as a calendar file to import; the same rows as the list.
http::Res get_calendar_route(const http::Req& req, const PenaltyValues& penalty_values) {
    auto ctx = context_param(req);
    if (!ctx) return std::move(ctx.error());
    // Passes no course where the assignments route passes its parameter, so the file is not
    // limited to one class.
    AssignmentList list = get_assignments(*ctx, std::nullopt, penalty_values);
    http::Res res = http::text(200, work_calendar(list.assignments, dates::now()), "text/calendar; charset=utf-8");
    // Makes a browser save the answer under this name instead of showing it as text.
    res.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + std::string(CALENDAR_FILE_NAME) + "\"");
    return res;
}

// Unlike the assignments list, this needs a course, so it uses the required form of the parameter
// check.
http::Res get_grades_route(const http::Req& req) {
    auto course_id = http::required_int_param(req, "course_id");
    if (!course_id) return std::move(course_id.error());
    auto ctx = context_param(req);
    if (!ctx) return std::move(ctx.error());
    return http::ok(grade_answer(get_grade_detail(*ctx, *course_id)));
}

// The scores stay raw JSON at this stage; scores_param checks them afterwards, so that their
// errors can name the field.
struct WhatIfIn {
    std::int64_t course_id;
    std::optional<http::Json> scores;
    static WhatIfIn read(http::body::Reader& r) { return {r.required_int("course_id"), r.optional_json("scores")}; }
};

// A what-if request's scores, or its 422: an object from assignment id to a number or null.
std::expected<scenarios::ScoreMap, http::Res> scores_param(const std::optional<http::Json>& scores) {
    // Absent scores are read as an empty object, which asks for the grade with nothing changed.
    auto read = scenarios::read_scores(scores.value_or(http::Json::object()));
    // The location pair points at the scores field of the body, so a client can show the message
    // beside the right input.
    if (!read) return std::unexpected(http::unprocessable({{{"body", "scores"}, read.error(), "value_error"}}));
    return std::move(*read);
}

// Works out a grade from typed scores and makes no write itself, which is why its route is
// registered without records::saving although it is a POST.
http::Res post_whatif_route(const http::Req& req) {
    auto ctx = context_param(req);
    if (!ctx) return std::move(ctx.error());
    auto in = http::parse<WhatIfIn>(req);
    if (!in) return std::move(in.error());
    auto scores = scores_param(in->scores);
    if (!scores) return std::move(scores.error());
    // Drops the null scores, so they count as not given and not as zero: from {"7": 90, "8": null}
    // only 7 with 90 goes on.
    grades::Scores counted;
    for (const auto& [id, score] : *scores)
        if (score) counted[id] = *score;
    return http::ok(grade_answer(get_whatif(*ctx, in->course_id, counted)));
}

// ---- the class's letter scale ------------------------------------------------------------------

http::Json entries_json(const std::optional<grades::LetterScale>& scale) {
    // Both arms are spelled out as JSON so that the conditional has one type; no scale becomes
    // null.
    return scale ? http::Json(grades::to_json(*scale)) : http::Json(nullptr);
}

// The course as the grade inputs read it: Canvas's (or the demo's) course object, none when it
// cannot be had.
std::optional<Json> course_object(const Context& ctx, std::int64_t course_id) {
    // The braces build a Target with only the course set. The reason for a failed read is dropped
    // here, so callers learn only that there is no course.
    auto course = read(resources::COURSE, ctx, {course_id});
    return course ? std::optional<Json>(std::move(*course)) : std::nullopt;
}

// Used by the GET and by both outcomes of the PUT. "connected" means that this course could be
// read just now, so it is also true for a course found in the fixtures.
http::Json scale_answer(const Context& ctx, std::int64_t course_id) {
    const auto course = course_object(ctx, course_id);
    // A course that could not be read is passed as an empty object, so the student's own scale can
    // still be looked up and a scale in force is still returned.
    const ScaleView view = class_scale(ctx, course_id, course.value_or(Json::object()));
    return {{"connected", course.has_value()},
            {"scale", grades::to_json(view.in_force)},
            {"yours", entries_json(view.yours)},
            {"canvas", entries_json(view.canvas)}};
}

http::Res get_scale_route(const http::Req& req) {
    auto ctx = context_param(req);
    if (!ctx) return std::move(ctx.error());
    return http::ok(scale_answer(*ctx, req.path_int("course_id")));
}

// Entries are kept as raw JSON, since student_scale does the checking and words the reason for a
// refusal.
struct ScaleIn {
    std::optional<http::Json> entries;
    static ScaleIn read(http::body::Reader& r) { return {r.optional_json("entries")}; }
};

// The student's scale for a class; null entries hand the class back to Canvas's scale.
http::Res put_scale_route(const http::Req& req) {
    auto ctx = context_param(req);
    if (!ctx) return std::move(ctx.error());
    auto in = http::parse<ScaleIn>(req);
    if (!in) return std::move(in.error());
    const auto course_id = req.path_int("course_id");
    // Stays empty when no entries are sent, and storing the empty value is what removes the
    // student's scale.
    std::optional<std::string> stored;
    if (in->entries) {
        // A refused scale returns before set_setting, so the stored one stays in force; the answer
        // is a 200 with saved false and the reason, as for the syllabus.
        auto scale = grades::student_scale(*in->entries);
        if (!scale) {
            auto answer = scale_answer(*ctx, course_id);
            answer["saved"] = false;
            answer["reason"] = scale.error();
            return http::ok(answer);
        }
        // Built from the checked scale and not from the request, so only the name and value of
        // each entry are stored and any other members sent along are left out.
        auto entries = http::Json::array();
        for (const auto& e : scale->entries) entries.push_back({{"name", e.name}, {"value", e.value}});
        stored = entries.dump();
    }
    (void)overrides::set_setting(ctx->user_id, overrides::keys::letter_scale(course_id), stored);
    // Made after the write, so the scale in force already reflects what was just stored.
    auto answer = scale_answer(*ctx, course_id);
    answer["saved"] = true;
    return http::ok(answer);
}

http::Res get_penalty_route(const http::Req& req, const PenaltyValues& penalty_values) {
    auto ctx = context_param(req);
    if (!ctx) return std::move(ctx.error());
    return http::ok(to_json(get_penalty(*ctx, req.path_int("course_id"), penalty_values)));
}

// The handlers capture the penalty values by copy. They run long after registration, when the
// parameter of register_routes no longer exists, so a capture by reference would dangle.
void register_assignment_routes(http::Router& router, const PenaltyValues& penalty_values) {
    router.get("/api/assignments",
               [penalty_values](const http::Req& req) { return get_assignments_route(req, penalty_values); });
    router.get("/api/grades", get_grades_route);
    router.post("/api/grades/whatif", post_whatif_route);
    router.get("/api/classes/{course_id:int}/letter-scale", get_scale_route);
    router.put("/api/classes/{course_id:int}/letter-scale", records::saving(put_scale_route));
    router.get("/api/calendar.ics",
               [penalty_values](const http::Req& req) { return get_calendar_route(req, penalty_values); });
    router.get("/api/classes/{course_id:int}/penalty",
               [penalty_values](const http::Req& req) { return get_penalty_route(req, penalty_values); });
}

}  // namespace

// A source that cannot be accepted gives the error response; when the request names none,
// request_context falls back to the configured one. Defined outside the unnamed namespace because
// the header declares it for other files too.
std::expected<Context, http::Res> context_param(const http::Req& req) {
    auto source = http::source_param(req);
    if (!source) return std::unexpected(std::move(source.error()));
    return request_context(*source);
}

// The one entry point: a handler above answers nothing until it is added here or in one of the two
// helpers.
void register_routes(http::Router& router, PenaltyValues penalty_values) {
    router.get("/api/courses", get_courses_route);
    register_content_routes(router);
    register_assignment_routes(router, penalty_values);
}

}  // namespace tw::canvas
