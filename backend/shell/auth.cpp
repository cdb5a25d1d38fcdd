/*
 * Decides which requests may pass, from one shared password and a signed cookie. Signing in checks
 * the password and sets a cookie holding an HMAC of a fixed message; later requests are judged by
 * computing that value again, so no list of sessions is kept. The signing key comes from the
 * configuration or else from a file beside the database, created on first need and held in memory
 * if it cannot be saved. A different key therefore ends the existing sign-ins. Without a password
 * everyone counts as signed in, and gate relies on its origin checks for the API.
 */
#include "shell/auth.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "core/config.hpp"
#include "core/log.hpp"

namespace tw::auth {

namespace fs = std::filesystem;

namespace {

// The text that is signed. It is the same for everyone, so browsers signed in under one secret
// hold the same token, and changing it signs them all out.
constexpr std::string_view TOKEN_MESSAGE = "session-v1";

// CRYPTO_memcmp takes the same time wherever the first difference lies. It reads a.size() bytes
// from both sides, so unequal lengths must be turned away first.
bool constant_time_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        // Still spend the comparison so the length is all that leaks.
        (void)CRYPTO_memcmp(a.data(), a.data(), a.size());
        return false;
    }
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // An empty file counts as no secret, which sends session_secret on to create_secret to replace
    // it.
    if (bytes.empty()) return std::nullopt;
    return bytes;
}

// A secret that could not be saved: kept for the life of the process so that sign-in still
// works, and reused for as long as the file stays unreadable.
struct UnsavedSecret {
    // Held by create_secret from its check to its store, so threads that find no file at the same
    // moment end up with one secret.
    std::mutex mutex;
    // The file these bytes stand in for; a different database location does not reuse them.
    fs::path path;
    std::string bytes;
};

UnsavedSecret& unsaved() {
    static UnsavedSecret secret;
    return secret;
}

// Writes the fresh secret to a private temp file and links it into place, so a racing request
// either wins the link or reads the complete file the winner stored. Answers the bytes in use
// and whether they are stored.
std::pair<std::string, bool> store_secret(const fs::path& path, const std::string& bytes) {
    std::error_code ec;
    // The error is ignored here because a missing directory makes mkstemp fail next, and that is
    // reported as not stored.
    fs::create_directories(path.parent_path(), ec);

    // The temp file sits in the target's own directory because link and rename do not work across
    // file systems. mkstemp then fills in the X's, leaving the real name in tmpl.
    std::string tmpl = (path.parent_path() / ".session_secret.XXXXXX").string();
    int fd = mkstemp(tmpl.data());  // mode 0600
    if (fd < 0) return {bytes, false};
    // A short write counts as a failure, and the file is flushed before it gets its final name.
    bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ::fsync(fd);
    ::close(fd);
    // Unlike rename, link fails when the target exists, so it cannot overwrite a secret that is
    // already in use.
    if (written && ::link(tmpl.c_str(), path.c_str()) == 0) {
        ::unlink(tmpl.c_str());
        return {bytes, true};
    }
    if (auto stored = read_file(path)) {  // another request stored its secret first
        ::unlink(tmpl.c_str());
        return {*stored, true};
    }
    // An empty or unreadable leftover: replace it.
    if (written && ::rename(tmpl.c_str(), path.c_str()) == 0) return {bytes, true};
    ::unlink(tmpl.c_str());
    return {bytes, false};
}

std::string create_secret(const fs::path& path) {
    auto& fallback = unsaved();
    std::lock_guard lock(fallback.mutex);
    if (fallback.path == path && !fallback.bytes.empty()) return fallback.bytes;

    std::array<unsigned char, 32> fresh{};
    if (RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) != 1) {
        log::get("auth")->error("secure random source failed; sessions cannot be signed.");
        return {};
    }
    // These bytes may be another process's secret rather than the fresh one, so only they are used
    // from here on.
    auto [bytes, stored] = store_secret(path, std::string(reinterpret_cast<const char*>(fresh.data()), fresh.size()));
    if (!stored) {
        log::get("auth")->error("the session secret could not be saved in {}; sign-ins last until the app closes.",
                                path.parent_path().string());
        fallback.path = path;
        fallback.bytes = bytes;
    }
    return bytes;
}

// Two characters per byte, high half first: 0x3f gives "3f", and a SHA-256 digest gives 64
// characters.
std::string hex(const unsigned char* data, unsigned int size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (unsigned int i = 0; i < size; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 0xF]);
    }
    return out;
}

// "localhost:8000" gives "localhost" and "[::1]:8000" gives "[::1]". The brackets stay, so an
// allowed IPv6 entry must be written with them.
std::string_view strip_port(std::string_view host) {
    if (!host.empty() && host.front() == '[') {  // [::1]:8000
        auto close = host.find(']');
        return close == std::string_view::npos ? host : host.substr(0, close + 1);
    }
    auto colon = host.rfind(':');
    return colon == std::string_view::npos ? host : host.substr(0, colon);
}

bool changes_state(const http::Req& req) {
    return req.method != "GET" && req.method != "HEAD" && req.method != "OPTIONS";
}

// Cross-site, or "same-site" by the browser's word: either way not a page this server served.
bool from_other_origin(const http::Req& req) {
    // When Sec-Fetch-Site is absent both comparisons with it are false, and the Origin test in
    // is_cross_site decides alone.
    return is_cross_site(req) || req.header("Sec-Fetch-Site") == "same-site";
}

http::Res unauthorized() {
    return http::json(401, http::Json{{"authed", false}, {"reason", SIGN_IN_FIRST}});
}

// A max_age of 0 tells the browser to drop the cookie. Secure is set only for HTTPS, as browsers
// may reject such a cookie over plain HTTP.
std::string cookie_header(const std::string& value, int max_age, bool secure) {
    std::string c = std::string(COOKIE_NAME) + "=" + value + "; Max-Age=" + std::to_string(max_age) +
                    "; Path=/; HttpOnly; SameSite=Lax";
    if (secure) c += "; Secure";
    return c;
}

}  // namespace

std::string session_secret() {
    const auto& s = config::settings();
    if (s.app_secret) return *s.app_secret;
    fs::path path = fs::path(s.db_path).parent_path() / ".session_secret";
    // The file is read again on each call, so a replaced secret takes effect at the next request.
    if (auto stored = read_file(path)) return *stored;
    return create_secret(path);
}

std::string session_token() {
    std::string key = session_secret();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(TOKEN_MESSAGE.data()), TOKEN_MESSAGE.size(), digest, &size);
    return hex(digest, size);
}

// With no password configured every submission fails, although is_authed then lets everyone
// through.
bool check_password(std::string_view submitted) {
    auto password = config::app_password();
    if (!password) return false;
    return constant_time_equal(submitted, *password);
}

bool is_authed(const http::Req& req) {
    if (!config::app_password()) return true;
    // A missing cookie is compared as an empty string, which can never equal the 64-character
    // token.
    return constant_time_equal(req.cookie(COOKIE_NAME).value_or(""), session_token());
}

bool is_cross_site(const http::Req& req) {
    if (req.header("Sec-Fetch-Site") == "cross-site") return true;
    auto origin = req.header("Origin");
    if (!origin || origin->empty()) return false;
    std::string theirs = config::strip_trailing_slashes(*origin);
    std::string ours = std::string(req.https ? "https" : "http") + "://" + req.header("Host").value_or("");
    return theirs != ours;
}

bool host_allowed(std::string_view host_header, const std::vector<std::string>& allowed) {
    std::string_view host = strip_port(host_header);
    for (const auto& entry : allowed) {
        if (entry == "*") return true;
        if (entry.size() > 2 && entry.starts_with("*.")) {
            std::string_view suffix = std::string_view(entry).substr(1);  // ".example.com"
            // "*.example.com" accepts "a.example.com" but not "example.com", which lacks the
            // leading dot. The strict length test also turns away a bare ".example.com".
            if (host.size() > suffix.size() && host.ends_with(suffix)) return true;
            continue;
        }
        if (host == entry) return true;
    }
    return false;
}

std::optional<http::Res> gate(const http::Req& req) {
    bool api = req.path.starts_with("/api/");
    bool gate_on = config::app_password().has_value();
    // Without a password there is no session to ask for, so cross-site API calls are refused here
    // whatever their method, reads included.
    if (api && !gate_on && is_cross_site(req)) return unauthorized();
    // With the gate on, a page on another port of this machine is "same-site" to the browser and
    // carries the Lax cookie, so a change of state from any other origin is refused whatever the
    // session says.
    if (api && changes_state(req) && from_other_origin(req)) return unauthorized();
    // The sign-in page and its styles must load before there is a session; otherwise the redirect
    // below would lead back to itself.
    if (is_authed(req) || req.path == "/login" || req.path.starts_with("/static/")) return std::nullopt;
    // Scripts get a 401 they can read, while a page address is sent to the sign-in form.
    if (api) return unauthorized();
    return http::redirect("/login");
}

std::string login_page(bool wrong_password) {
    static const std::string page = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Sign in — Tallyworth</title>
<script src="/static/js/prefs.js"></script>
<link rel="icon" href="/static/icon.svg" type="image/svg+xml">
<link rel="stylesheet" href="/static/css/main.css">
</head>
<body>
<main class="login">
<form class="panel login__panel" method="post" action="/login">
<h1 class="serif login__title">Tallyworth</h1>
<p class="muted login__lead">Sign in to your workspace.</p>
<div class="field">
<label for="password">Password</label>
<input class="input" type="password" id="password" name="password" autocomplete="current-password" autofocus>
</div>
<!--ERR-->
<button class="btn btn--primary login__submit" type="submit">Sign in</button>
</form>
</main>
</body>
</html>
)";
    if (!wrong_password) return page;
    std::string out = page;
    static const std::string marker = "<!--ERR-->";
    // The marker must stay in the page text: if find came back empty-handed, replace would throw
    // std::out_of_range.
    out.replace(out.find(marker), marker.size(),
                "<p class=\"soon-note login__error\">" + std::string(WRONG_PASSWORD) + "</p>");
    return out;
}

void register_routes(http::Router& router) {
    router.get("/login", [](const http::Req& req) {
        if (is_authed(req)) return http::redirect("/");
        return http::html(200, login_page(false));
    });
    router.post("/login", [](const http::Req& req) {
        // A wrong password gets the form again with status 200, not a 401.
        if (!check_password(req.form_value("password").value_or(""))) return http::html(200, login_page(true));
        auto res = http::redirect("/");
        res.headers.emplace_back("Set-Cookie", cookie_header(session_token(), COOKIE_MAX_AGE, req.https));
        return res;
    });
    router.post("/logout", [](const http::Req& req) {
        auto res = http::redirect("/login");
        // The browser drops a cookie only when name and path match the ones it was set with, which
        // sharing cookie_header ensures.
        res.headers.emplace_back("Set-Cookie",
                                 cookie_header("", 0, req.https) + "; Expires=Thu, 01 Jan 1970 00:00:00 GMT");
        return res;
    });
}

}  // namespace tw::auth
