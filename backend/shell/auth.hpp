#pragma once
// The optional single-password gate: one password from the environment, a signed session
// cookie, no accounts. With the gate off a cross-site browser request to the API is still refused,
// and whether it is on or off no page of another origin may change state through the API.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/router.hpp"

namespace tw::auth {

inline constexpr std::string_view COOKIE_NAME = "session";
inline constexpr int COOKIE_MAX_AGE = 2592000;  // 30 days
inline constexpr std::string_view SIGN_IN_FIRST = "Sign in first.";
inline constexpr std::string_view WRONG_PASSWORD = "Wrong password.";

// The key that signs the session token: APP_SECRET, else .session_secret beside the database,
// generated once (owner-only) when it cannot be read. Read anew on every call. When the file
// cannot be saved the fresh secret is logged as unsaved and kept for the life of the process.
[[nodiscard]] std::string session_secret();
// HMAC-SHA256 of "session-v1" under the secret, as 64 lower-case hex digits.
[[nodiscard]] std::string session_token();

[[nodiscard]] bool check_password(std::string_view submitted);
[[nodiscard]] bool is_authed(const http::Req& req);
[[nodiscard]] bool is_cross_site(const http::Req& req);
// Host header (port dropped) against APP_ALLOWED_HOSTS, with "*" and "*.suffix" entries.
[[nodiscard]] bool host_allowed(std::string_view host_header, const std::vector<std::string>& allowed);

// The gate's own answer (401 or 303), or nothing when the request passes.
[[nodiscard]] std::optional<http::Res> gate(const http::Req& req);

[[nodiscard]] std::string login_page(bool wrong_password);

void register_routes(http::Router& router);

}  // namespace tw::auth
