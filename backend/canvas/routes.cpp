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
    return http::ok({{"connected", list.connected}, {"source", std::string(to_string(list.source))}, {"courses", courses}});
}

}  // namespace

void register_routes(http::Router& router) { router.get("/api/courses", get_courses_route); }

}  // namespace tw::canvas
