#pragma once
// Routes of the class memory (the deck and its scan; the student writes, edits, pins and dismisses
// cards), of the class's stored instructor reading, and of the class chat.

#include "http/router.hpp"

namespace tw::classes {

void register_routes(http::Router& router);

}  // namespace tw::classes
