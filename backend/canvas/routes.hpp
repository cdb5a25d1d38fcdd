#pragma once

#include "canvas/assignments.hpp"
#include "http/router.hpp"

namespace tw::canvas {

// The context of one request: its `source` query parameter (absent: the configured source) with
// the configured Canvas pair and student; a bad `source` is the 422 to answer.
[[nodiscard]] std::expected<Context, http::Res> context_param(const http::Req& req);

// GET /api/courses; the class syllabus (GET, PUT) and outline; GET /api/assignments, GET /api/grades
// and GET /api/classes/{course_id}/penalty, which take the class memory's penalty rates from
// `penalty_values` (none when it is empty).
void register_routes(http::Router& router, PenaltyValues penalty_values = {});

}  // namespace tw::canvas
