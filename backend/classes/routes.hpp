#pragma once
// Routes of the class memory (the student writes, edits, pins and dismisses cards) and of the
// class's stored instructor reading.

#include "http/router.hpp"

namespace tw::classes {

void register_routes(http::Router& router);

}  // namespace tw::classes
