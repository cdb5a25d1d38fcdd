#pragma once
// Routes of the student's own records: marks, drafts, overrides and class materials.

#include "http/router.hpp"

namespace tw::records {

void register_routes(http::Router& router);

}  // namespace tw::records
