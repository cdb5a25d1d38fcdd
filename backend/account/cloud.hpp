#pragma once
// The program's only client of the account service (TW_SERVER_URL): sign-in and devices here, the
// mirror of local records through the same calls, and the device token that is also the AI
// proxy's credential. Every call answers the service's object or a reason in words; with no
// service address every call answers so at once, without touching the network.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tw::cloud {

using Json = nlohmann::json;

inline constexpr std::string_view NOT_CONFIGURED = "No account server configured.";
inline constexpr std::string_view UNREACHABLE = "Couldn't reach the Tallyworth server — try again in a minute.";
inline constexpr std::string_view SIGNED_OUT = "Signed out — sign in again.";
// "The server answered strangely (HTTP {status})." and "The server said no (HTTP {status})."
[[nodiscard]] std::string answered_strangely(long status);
[[nodiscard]] std::string said_no(long status);

inline constexpr std::chrono::milliseconds REQUEST_TIMEOUT = std::chrono::seconds(20);
inline constexpr std::chrono::milliseconds BYTES_TIMEOUT = std::chrono::seconds(60);

inline constexpr const char* TOKEN_ITEM = "account_token";

// The service's answer object, or the reason to show.
using Result = std::expected<Json, std::string>;

// Reads the device token from the keychain (once, at start) and offers it to the AI seam as the
// proxy's credential. Calling it again re-reads the keychain.
void load_token();
// The device token held now. Safe from any thread while another signs in or out.
[[nodiscard]] std::optional<std::string> token();
// Stores the token in the keychain (a failed write only warns) and uses it from now on.
void set_token(const std::string& token);
// Forgets the token here and in the keychain.
void clear_token();

enum class Auth { Anonymous, Token };

// One JSON call: `body` (the empty object when absent, whatever the method) to the service's
// address followed by `path`, with the bearer token when `auth` asks for it and one is held.
[[nodiscard]] Result request(std::string_view method, std::string_view path,
                             const std::optional<Json>& body = std::nullopt, Auth auth = Auth::Anonymous,
                             std::chrono::milliseconds timeout = REQUEST_TIMEOUT);

[[nodiscard]] Result signup(const std::string& email, const std::string& password,
                            const std::optional<std::string>& tester_code = std::nullopt);
[[nodiscard]] Result signin(const std::string& email, const std::string& password);
// Best effort at the service; the local token is always forgotten.
void signout();
[[nodiscard]] Result delete_account();
[[nodiscard]] Result list_devices();
enum class Others { Keep, Revoke };
[[nodiscard]] Result revoke_device(const std::optional<std::string>& device_id = std::nullopt,
                                   Others others = Others::Keep);
[[nodiscard]] Result change_password(const std::string& current, const std::string& new_password);

// Raw bytes up (POST, query `params`) and down (GET), with the bearer token whenever one is held.
[[nodiscard]] Result upload_bytes(std::string_view path, std::string_view content,
                                  const std::vector<std::pair<std::string, std::string>>& params);
[[nodiscard]] std::expected<std::string, std::string> download_bytes(std::string_view path);

}  // namespace tw::cloud
