#pragma once
// Routes of assignment projects: Start project, the project, uploads, threads, and the manual
// assignment created together with its project.

#include "http/router.hpp"

namespace tw::projects {

void register_routes(http::Router& router);

}  // namespace tw::projects
