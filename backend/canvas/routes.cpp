#include "canvas/routes.hpp"

#include "canvas/canvas.hpp"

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

}  // namespace

void register_routes(http::Router& router) { router.get("/api/courses", get_courses_route); }

}  // namespace tw::canvas
