#pragma once
// Release facts, fixed at build time (CMake cache options).

#include <string_view>

namespace tw::release {

inline constexpr std::string_view VERSION = TW_RELEASE_VERSION;
inline constexpr std::string_view CONTACT_EMAIL = TW_RELEASE_CONTACT_EMAIL;
inline constexpr std::string_view TW_SERVER_URL = TW_RELEASE_SERVER_URL;

}  // namespace tw::release
