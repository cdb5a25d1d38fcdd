/*
 * Sends JSON and raw bytes to the account service and keeps the device token that authorises those
 * calls. The wrappers for sign-up, devices and passwords build a body and hand it to request,
 * which fetches the reply and leaves the verdict to judge; upload_bytes and download_bytes use the
 * same builder helpers but read their replies themselves. The token lives in one mutex-guarded
 * cell backed by the keychain. load_token must run before a stored token can be used here or by
 * the AI seam. signin returns the service's answer and stores nothing, so keeping a token takes a
 * separate set_token.
 */
#include "account/cloud.hpp"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <mutex>

#include "ai/ai.hpp"
#include "core/config.hpp"
#include "core/json.hpp"
#include "core/keychain.hpp"
#include "core/log.hpp"
#include "core/net.hpp"

namespace tw::cloud {

namespace {

auto logger() {
    return log::get("cloud");
}

// The device token: process-wide, read by every call and by the AI seam, replaced by sign-in and
// sign-out. Copied out under the lock, so a reader never sees half of a replacement.
struct TokenCell {
    std::mutex mutex;
    std::optional<std::string> token;
};

TokenCell& cell() {
    // A function-local static is built on first use and its initialisation is thread-safe, so the
    // cell exists however early a caller asks for it.
    static TokenCell c;
    return c;
}

void hold(std::optional<std::string> token) {
    auto& c = cell();
    std::lock_guard lock(c.mutex);
    c.token = std::move(token);
}

const std::string& base_url() {
    return config::settings().server_url;
}

// The computer's network name, as the service lists the device.
std::string device_name() {
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name) != 0) return "unknown";
    // POSIX leaves it open whether a name cut to fit is terminated, so the last byte is forced to
    // zero before the array is read as a string.
    name[HOST_NAME_MAX] = '\0';
    return name;
}

// A path for the log: never its query.
std::string_view log_path(std::string_view path) {
    // Without a '?' find gives npos and substr keeps the whole path; "/v1/files?name=a" becomes
    // "/v1/files".
    return path.substr(0, path.find('?'));
}

// A call to the service: its address and `path`, waits timed exactly (never below a millisecond).
net::RequestBuilder call(std::string_view path, std::chrono::milliseconds timeout) {
    net::RequestBuilder request(base_url(), path);
    request.timeout(std::max(timeout, std::chrono::milliseconds(1))).timing(net::Timing::Exact);
    return request;
}

void add_bearer(net::RequestBuilder& request) {
    // token() hands back a copy, so a sign-out on another thread cannot change the credential
    // while it is being added. With none held the request goes out without a bearer.
    if (auto held = token()) request.bearer(*held);
}

// The envelope's verdict: the object when `ok` is true, else its reason.
Result judge(Json answer, long status) {
    // A missing `ok` counts as a refusal, whatever the HTTP status. {"ok":false,"reason":"Taken"}
    // gives "Taken"; {"ok":false} with status 500 gives "The server said no (HTTP 500)."
    if (json::boolean(answer, "ok") == true) return answer;
    auto reason = json::text(answer, "reason");
    if (reason && !reason->empty()) return std::unexpected(*reason);
    return std::unexpected(said_no(status));
}

Result unreachable(std::string_view path, const std::string& why) {
    logger()->warn("account service unreachable ({}).", log_path(path));
    logger()->debug("account service transport failure: {}", why);
    return std::unexpected(std::string(UNREACHABLE));
}

}  // namespace

std::string answered_strangely(long status) {
    return "The server answered strangely (HTTP " + std::to_string(status) + ").";
}

std::string said_no(long status) {
    return "The server said no (HTTP " + std::to_string(status) + ").";
}

void load_token() {
    auto stored = keychain::keychain_get(TOKEN_ITEM);
    // An empty entry counts as no token, so add_bearer never sends an empty one after a load.
    if (stored && stored->empty()) stored.reset();
    hold(std::move(stored));
    // This passes the function, not its present value, so the AI seam sees later sign-ins and
    // sign-outs without being told.
    ai::set_account_token_source(&token);
}

std::optional<std::string> token() {
    auto& c = cell();
    std::lock_guard lock(c.mutex);
    return c.token;
}

void set_token(const std::string& value) {
    (void)keychain::keychain_set(TOKEN_ITEM, value);  // a failed write has already warned
    // Runs whether or not the keychain write worked: the session is signed in, though a token that
    // was not written will not be there for the next load_token.
    hold(value);
}

void clear_token() {
    keychain::keychain_delete(TOKEN_ITEM);
    hold(std::nullopt);
}

Result request(std::string_view method, std::string_view path, const std::optional<Json>& body, Auth auth,
               std::chrono::milliseconds timeout) {
    if (base_url().empty()) return std::unexpected(std::string(NOT_CONFIGURED));
    auto req = call(path, timeout);
    req.method(method).json(body.value_or(Json::object()));
    if (auth == Auth::Token) add_bearer(req);

    net::Reply reply = net::fetch(std::move(req).build());
    if (!reply.connected) return unreachable(path, reply.error);
    // Tested before the body is parsed, so a 401 gives the fixed sentence even when the reply
    // carries a reason. The held token stays in place until clear_token or set_token.
    if (reply.status == 401) return std::unexpected(std::string(SIGNED_OUT));
    // The service answers its refusals in the same envelope as its successes.
    auto answer = net::json_reply(reply, net::Statuses::Any);
    if (!answer || !answer->is_object()) return std::unexpected(answered_strangely(reply.status));
    return judge(std::move(*answer), reply.status);
}

Result signup(const std::string& email, const std::string& password, const std::optional<std::string>& tester_code) {
    // Without a tester code the key is still sent, as an explicit null.
    return request("POST", "/v1/signup",
                   Json{{"email", email},
                        {"password", password},
                        {"device", device_name()},
                        {"tester_code", tester_code ? Json(*tester_code) : Json(nullptr)}});
}

Result signin(const std::string& email, const std::string& password) {
    return request("POST", "/v1/signin", Json{{"email", email}, {"password", password}, {"device", device_name()}});
}

// The request has to come before clear_token, because add_bearer reads the held token. Its result
// is dropped, so being offline does not keep the user signed in here.
void signout() {
    (void)request("POST", "/v1/signout", Json::object(), Auth::Token);
    clear_token();
}

Result delete_account() {
    return request("DELETE", "/v1/account", Json::object(), Auth::Token);
}

Result list_devices() {
    return request("GET", "/v1/devices", Json::object(), Auth::Token);
}

Result revoke_device(const std::optional<std::string>& device_id, Others others) {
    return request("POST", "/v1/devices/revoke",
                   Json{{"id", device_id ? Json(*device_id) : Json(nullptr)}, {"others", others == Others::Revoke}},
                   Auth::Token);
}

Result change_password(const std::string& current, const std::string& new_password) {
    return request("POST", "/v1/password", Json{{"current", current}, {"new", new_password}}, Auth::Token);
}

Result upload_bytes(std::string_view path, std::string_view content,
                    const std::vector<std::pair<std::string, std::string>>& params) {
    if (base_url().empty()) return std::unexpected(std::string(NOT_CONFIGURED));
    auto req = call(path, BYTES_TIMEOUT);
    for (const auto& [key, value] : params) req.query(key, value);
    req.method("POST").body(std::string(content), "application/octet-stream");
    add_bearer(req);

    net::Reply reply = net::fetch(std::move(req).build());
    auto answer = net::json_reply(reply, net::Statuses::Any);
    // Any failure json_reply reports ends as UNREACHABLE, with the detail left to the debug log; a
    // reply that parses but is no object is answered_strangely instead.
    if (!answer) return unreachable(path, answer.error().reason);
    if (!answer->is_object()) return std::unexpected(answered_strangely(reply.status));
    return judge(std::move(*answer), reply.status);
}

std::expected<std::string, std::string> download_bytes(std::string_view path) {
    if (base_url().empty()) return std::unexpected(std::string(NOT_CONFIGURED));
    auto req = call(path, BYTES_TIMEOUT);
    add_bearer(req);

    net::Reply reply = net::fetch(std::move(req).build());
    // unreachable returns a Result, whose value type differs from this method's, so its error
    // string is taken out and wrapped again.
    if (!reply.connected) return std::unexpected(unreachable(path, reply.error).error());
    if (reply.status != 200) return std::unexpected(said_no(reply.status));
    // `reply` is local, so moving its body out spares a copy of the whole download.
    return std::move(reply.body);
}

}  // namespace tw::cloud
