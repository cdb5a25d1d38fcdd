#include "canvas/routes.hpp"

#include "canvas/canvas.hpp"
#include "core/dates.hpp"

namespace tw::canvas {

namespace {

http::Res get_courses_route(const http::Req& req) {
    auto source = http::source_param(req);
    if (!source) return std::move(source.error());
    CourseList list = get_courses(*source);
    http::Json courses = http::Json::array();
    for (const auto& c : list.courses) courses.push_back(to_json(c));
    auto answer = http::sourced(list.connected, list.source);
    answer["courses"] = std::move(courses);
    return http::ok(answer);
}

// ---- assignments, grades, penalty ----------------------------------------------------------------

http::Res get_assignments_route(const http::Req& req, const PenaltyValues& penalty_values) {
    auto course_id = http::int_param(req, "course_id");
    if (!course_id) return std::move(course_id.error());
    auto source = http::source_param(req);
    if (!source) return std::move(source.error());
    AssignmentList list = get_assignments(*course_id, *source, penalty_values);
    http::Json rows = http::Json::array();
    for (const auto& row : list.assignments) rows.push_back(to_json(row));
    auto answer = http::sourced(list.connected, list.source);
    // `today` comes from the clock, so it is there whether or not Canvas answered.
    answer["today"] = dates::today_key();
    answer["assignments"] = std::move(rows);
    return http::ok(answer);
}

http::Res get_grades_route(const http::Req& req) {
    auto course_id = http::required_int_param(req, "course_id");
    if (!course_id) return std::move(course_id.error());
    auto source = http::source_param(req);
    if (!source) return std::move(source.error());
    GradeDetail detail = get_grade_detail(*course_id, *source);
    auto answer = http::sourced(detail.connected, detail.source);
    answer["grade"] = detail.grade ? grades::to_json(*detail.grade) : http::Json(nullptr);
    return http::ok(answer);
}

// The two store reads are not guarded here: a store failure reaches the frame as a logged 500.
http::Res get_penalty_route(const http::Req& req, const PenaltyValues& penalty_values) {
    auto source = http::source_param(req);
    if (!source) return std::move(source.error());
    return http::ok(to_json(get_penalty(req.path_int("course_id"), *source, penalty_values)));
}

void register_assignment_routes(http::Router& router, const PenaltyValues& penalty_values) {
    router.get("/api/assignments", [penalty_values](const http::Req& req) { return get_assignments_route(req, penalty_values); });
    router.get("/api/grades", get_grades_route);
    router.get("/api/classes/{course_id:int}/penalty",
               [penalty_values](const http::Req& req) { return get_penalty_route(req, penalty_values); });
}

}  // namespace

void register_routes(http::Router& router, PenaltyValues penalty_values) {
    router.get("/api/courses", get_courses_route);
    register_assignment_routes(router, penalty_values);
}

}  // namespace tw::canvas
