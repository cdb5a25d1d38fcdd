#pragma once

#include "canvas/assignments.hpp"
#include "http/router.hpp"

namespace tw::canvas {

// GET /api/courses; the class syllabus (GET, PUT) and outline; GET /api/assignments, GET /api/grades
// and GET /api/classes/{course_id}/penalty, which take the class memory's penalty rates from
// `penalty_values` (none when it is empty).
void register_routes(http::Router& router, PenaltyValues penalty_values = {});

}  // namespace tw::canvas
