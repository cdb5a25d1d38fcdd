#pragma once

#include "http/router.hpp"

namespace tw::canvas {

// GET /api/courses; the class syllabus (GET, PUT) and outline.
void register_routes(http::Router& router);

}  // namespace tw::canvas
