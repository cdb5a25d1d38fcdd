#pragma once

#include "shell/http.hpp"

namespace tw::canvas {

// GET /api/courses.
void register_routes(http::Router& router);

}  // namespace tw::canvas
