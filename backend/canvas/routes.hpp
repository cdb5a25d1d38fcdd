#pragma once

#include "http/router.hpp"

namespace tw::canvas {

// GET /api/courses.
void register_routes(http::Router& router);

}  // namespace tw::canvas
