#include "shell/app.hpp"

#include <map>
#include <optional>

#include <fmt/format.h>

#include "account/cloud.hpp"
#include "ai/ai.hpp"
#include "canvas/routes.hpp"
#include "classes/classmem.hpp"
#include "classes/routes.hpp"
#include "core/config.hpp"
#include "core/dates.hpp"
#include "core/log.hpp"
#include "core/release.hpp"
#include "core/text.hpp"
#include "projects/routes.hpp"
#include "records/db.hpp"
#include "records/routes.hpp"
#include "shell/auth.hpp"
#include "shell/settings_routes.hpp"

namespace tw::app {

namespace fs = std::filesystem;

namespace {

auto logger() {
    return log::get("app");
}

// "/a/b/" gives "a", "b", "".
std::vector<std::string_view> split_path(std::string_view path) {
    return text::split(path.empty() ? path : path.substr(1), '/');
}

std::string mime_type(const fs::path& file) {
    static const std::map<std::string, std::string> types = {{".html", "text/html; charset=utf-8"},
                                                             {".css", "text/css; charset=utf-8"},
                                                             {".js", "text/javascript; charset=utf-8"},
                                                             {".mjs", "text/javascript; charset=utf-8"},
                                                             {".json", "application/json"},
                                                             {".svg", "image/svg+xml"},
                                                             {".png", "image/png"},
                                                             {".jpg", "image/jpeg"},
                                                             {".jpeg", "image/jpeg"},
                                                             {".gif", "image/gif"},
                                                             {".ico", "image/x-icon"},
                                                             {".webp", "image/webp"},
                                                             {".woff", "font/woff"},
                                                             {".woff2", "font/woff2"},
                                                             {".ttf", "font/ttf"},
                                                             {".otf", "font/otf"},
                                                             {".txt", "text/plain; charset=utf-8"},
                                                             {".map", "application/json"},
                                                             {".webmanifest", "application/manifest+json"}};
    auto it = types.find(file.extension().string());
    return it == types.end() ? "application/octet-stream" : it->second;
}

// Whether an If-None-Match list ("a", W/"b") names this version.
bool names_version(std::string_view if_none_match, std::string_view etag) {
    for (auto tag : text::split(if_none_match, ','))
        if (text::trim(tag) == etag) return true;
    return false;
}

bool is_screen_path(const fs::path& rel) {
    if (rel.empty()) return true;
    if (*rel.begin() == "static") return false;
    return !rel.filename().has_extension();
}

// The modules of the screen at a page address, named in the page itself so that the browser
// fetches them together with the shell's rather than after it, and no other screen's. The page
// holds the marker where they go.
constexpr std::string_view SCREEN_MODULES_MARKER = "<!-- the first screen's modules -->";

std::vector<std::string_view> screen_modules(const fs::path& rel) {
    std::vector<std::string> parts;
    for (const auto& p : rel) parts.push_back(p.string());
    if (parts.empty())
        return {"screens/today.js", "parts/worklist.js", "parts/course.js", "parts/format.js", "parts/states.js"};
    if (parts[0] == "connect") return {"screens/connect.js", "parts/states.js"};
    if (parts[0] == "settings") return {"screens/settings.js", "parts/states.js"};
    if (parts[0] == "projects")
        return {"screens/project.js", "parts/chat.js", "parts/course.js", "parts/format.js", "parts/states.js"};
    if (parts[0] != "classes") return {};
    if (parts.size() == 1) return {"screens/classes.js", "parts/format.js", "parts/states.js"};
    static constexpr std::pair<std::string_view, std::string_view> SECTIONS[] = {
        {"grade", "parts/class-grade.js"},         {"work", "parts/class-work.js"},
        {"syllabus", "parts/class-syllabus.js"},   {"outline", "parts/class-outline.js"},
        {"materials", "parts/class-materials.js"}, {"memory", "parts/class-memory.js"},
        {"chat", "parts/class-chat.js"},           {"settings", "parts/class-settings.js"},
    };
    const std::string_view section = parts.size() > 2 ? std::string_view(parts[2]) : "grade";
    std::vector<std::string_view> out{"screens/class-page.js", "parts/format.js", "parts/states.js"};
    for (const auto& [name, module] : SECTIONS)
        if (name == section) out.push_back(module);
    if (section == "work") out.insert(out.end(), {"parts/worklist.js", "parts/course.js"});
    if (section == "chat") out.push_back("parts/chat.js");
    return out;
}

std::string with_screen_modules(std::string page, const fs::path& rel) {
    const auto at = page.find(SCREEN_MODULES_MARKER);
    if (at == std::string::npos) return page;
    std::string links;
    for (const auto module : screen_modules(rel))
        links += fmt::format("<link rel=\"modulepreload\" href=\"/static/js/{}\">\n", module);
    page.replace(at, SCREEN_MODULES_MARKER.size(), links);
    return page;
}

// What the check at start found in the database file: {"ok": true, "problem": null}, or the
// problem in words for the page to show.
http::Json database_answer() {
    const auto health = db::health();
    return {{"ok", health.ok}, {"problem", health.ok ? http::Json(nullptr) : http::Json(health.problem)}};
}

http::Res config_answer() {
    const auto& s = config::settings();
    return http::ok(http::Json{{"canvas_base_url", config::canvas_pair().base_url},
                               {"gate", config::app_password().has_value()},
                               {"server_url", s.server_url},
                               {"version", release::VERSION},
                               {"contact", release::CONTACT_EMAIL},
                               {"ai", ai::status()},
                               // The student's zone, in which the page reads the times typed into it.
                               {"timezone", dates::zone_name()},
                               {"database", database_answer()}});
}

}  // namespace

http::Router all_routes() {
    http::Router router;
    auth::register_routes(router);
    records::register_routes(router);
    // The class memory's late-penalty rates reach the assignment list from the floor above it.
    canvas::register_routes(
        router, [](std::int64_t user_id) { return classmem::get_values(user_id, classmem::LATE_PENALTY_RATE); });
    classes::register_routes(router);
    // The chat's prompts read the class memory, which sits beside the projects on their floor.
    projects::register_routes(router, classmem::prompt_cards);
    register_settings_routes(router);
    router.get("/api/config", [](const http::Req&) { return config_answer(); });
    return router;
}

// The app starts here: the account token joins the loaded configuration (the AI proxy needs it),
// and the database file is checked once, before any request can write to it.
Frame::Frame() : Frame(all_routes(), config::settings().root_dir / "site") {
    cloud::load_token();
    (void)db::check_file();
}

Frame::Frame(http::Router routes, fs::path site_dir) : routes_(std::move(routes)), site_dir_(std::move(site_dir)) {}

void add_safety_headers(http::Res& res) {
    // A route may have set one already (a download insists on nosniff); each goes out once.
    for (auto [name, value] : {std::pair{"X-Content-Type-Options", "nosniff"}, std::pair{"X-Frame-Options", "DENY"},
                               std::pair{"Referrer-Policy", "no-referrer"}})
        if (!res.has_header(name)) res.headers.emplace_back(name, value);
}

http::Res Frame::dispatch(http::Req req) const {
    // Gate first, then the trusted-host check, then routing.
    auto answer = [&]() -> http::Res {
        if (auto refused = refusal(req)) return std::move(*refused);
        http::Res res = route(req);
        if (!res.has_header("Cache-Control")) res.headers.emplace_back("Cache-Control", "no-cache");
        return res;
    };
    http::Res res = answer();
    add_safety_headers(res);
    return res;
}

std::optional<http::Res> Frame::refusal(const http::Req& head) const {
    std::optional<http::Res> refused = auth::gate(head);
    if (!refused) {
        std::string host = head.header("Host").value_or("");
        if (auth::host_allowed(host, config::settings().allowed_hosts) || auth::host_allowed(host, extra_hosts_))
            return std::nullopt;
        refused = http::text(400, "Invalid host header");
    }
    add_safety_headers(*refused);
    return refused;
}

std::size_t Frame::body_limit(std::string_view method, std::string_view path) const {
    return routes_.body_limit(method, path);
}

void Frame::also_allow_host(std::string host) {
    extra_hosts_.push_back(std::move(host));
}

http::Res Frame::route(http::Req& req) const {
    auto match = routes_.find(req.method, req.path);
    switch (match.outcome) {
        case http::Router::Outcome::NotFound:
            break;
        case http::Router::Outcome::MethodNotAllowed:
            return http::json(405, http::Json{{"detail", "Method Not Allowed"}});
        case http::Router::Outcome::BadParams:
            return http::unprocessable(match.errors);
        case http::Router::Outcome::Found:
            req.path_params = std::move(match.params);
            try {
                return (*match.handler)(req);
            } catch (const std::exception& e) {
                logger()->error("{} {} failed: {}", req.method, req.path, e.what());
            } catch (...) {
                logger()->error("{} {} failed with an unknown error", req.method, req.path);
            }
            return http::text(500, "Internal Server Error");
    }
    if (req.path.starts_with("/api/")) return http::json(404, http::Json{{"detail", "Not Found"}});
    if (req.method == "GET" || req.method == "HEAD") return serve_static(req);
    return http::json(404, http::Json{{"detail", "Not Found"}});
}

http::Res Frame::serve_static(const http::Req& req) const {
    auto not_found = [] { return http::text(404, "Not Found"); };
    std::string decoded = text::percent_decode(req.path);
    fs::path rel;
    for (const auto& part : split_path(decoded)) {
        if (part.empty() || part == ".") continue;
        if (part == ".." || part.find('\0') != std::string::npos || part.find('\\') != std::string::npos)
            return not_found();
        rel /= part;
    }
    std::error_code ec;
    fs::path file = site_dir_ / rel;
    if (fs::is_directory(file, ec)) file /= "index.html";
    // Browsers and the desktop window ask for /favicon.ico whatever the page names: the app's icon.
    if (rel == "favicon.ico") file = site_dir_ / "static" / "icon.svg";
    // The page routes with the history API: a screen's address (/classes/41021) names no file,
    // so the page itself answers it. Anything under /static/ or with an extension is a real file.
    if (!fs::is_regular_file(file, ec) && is_screen_path(rel)) file = site_dir_ / "index.html";
    if (!fs::is_regular_file(file, ec)) return not_found();

    // Every answer names its version (size and modification time): the browser asks "still
    // this?" on each load and gets an empty 304 when nothing changed.
    const auto size = fs::file_size(file, ec);
    const auto modified = fs::last_write_time(file, ec);
    const bool html = file.extension() == ".html";
    // The page names its screen's modules, so its version differs from one screen to the next.
    const auto modules = html ? screen_modules(rel) : std::vector<std::string_view>{};
    std::size_t screen = 0;
    for (const auto module : modules) screen = screen * 31 + std::hash<std::string_view>{}(module);
    const std::string etag =
        fmt::format("W/\"{:x}-{:x}{}\"", size, static_cast<std::uint64_t>(modified.time_since_epoch().count()),
                    modules.empty() ? std::string() : fmt::format("-{:x}", screen));
    const bool unchanged = !ec && names_version(req.header("If-None-Match").value_or(""), etag);
    http::Res res;
    if (unchanged) {
        res = html ? http::html(304, "") : http::text(304, "", mime_type(file));
    } else {
        auto bytes = text::read_file(file);
        if (!bytes) return not_found();
        res = html ? http::html(200, with_screen_modules(std::move(*bytes), rel))
                   : http::text(200, std::move(*bytes), mime_type(file));
    }
    if (!ec) res.headers.emplace_back("ETag", etag);
    // The home screen's list is the first thing the page asks for: the browser may start it
    // with the page's own files instead of after them.
    if (rel.empty()) res.headers.emplace_back("Link", "</api/assignments>; rel=preload; as=fetch; crossorigin");
    return res;
}

}  // namespace tw::app
