#pragma once
// Routes of assignment projects: Start project, the project, uploads, threads and their chat, and
// the manual assignment created together with its project.

#include "http/router.hpp"
#include "projects/chat.hpp"

namespace tw::projects {

// `cards` reads a class's memory for the chat prompts (none when it is empty).
void register_routes(http::Router& router, chat::CardReader cards = {});

}  // namespace tw::projects
