#pragma once
// The settings screens' routes: the Canvas connection, the one-value settings, a class's name
// and instructor pick, and the page's own preferences blob.

#include <string_view>

#include "http/router.hpp"

namespace tw::app {

inline constexpr std::string_view REASON_ADDRESS =
    "Enter your school's Canvas address — it usually ends in .instructure.com.";
inline constexpr std::string_view REASON_TOKEN = "Paste your access token too.";
inline constexpr std::string_view REASON_NOT_SAVED = "Couldn't save the connection — try again.";
inline constexpr std::string_view NOT_ON_ROSTER = "that name is not on this class's teacher roster";
inline constexpr std::string_view CANVAS_UNREACHABLE =
    "Canvas couldn't be reached to check this class's teacher roster — try again.";

void register_settings_routes(http::Router& router);

}  // namespace tw::app
