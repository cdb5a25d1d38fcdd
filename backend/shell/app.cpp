#include "shell/app.hpp"

#include <fstream>
#include <iterator>
#include <map>
#include <optional>

#include <httplib.h>

#include "canvas/routes.hpp"
#include "classes/routes.hpp"
#include "records/routes.hpp"
#include "shell/auth.hpp"
#include "shell/config.hpp"
#include "shell/log.hpp"
#include "shell/release.hpp"
#include "shell/text.hpp"
#include "shell/settings_routes.hpp"

namespace tw::app {

namespace fs = std::filesystem;

namespace {

auto logger() { return log::get("app"); }

const char* method_name(http::Method m) {
    switch (m) {
        case http::Method::Get: return "GET";
        case http::Method::Post: return "POST";
        case http::Method::Put: return "PUT";
        case http::Method::Patch: return "PATCH";
        case http::Method::Delete: return "DELETE";
    }
    return "GET";
}

// "/a/b/" gives "a", "b", "".
std::vector<std::string_view> split_path(std::string_view path) {
    return text::split(path.empty() ? path : path.substr(1), '/');
}

bool is_int_segment(std::string_view s) {
    if (!s.empty() && s.front() == '-') s.remove_prefix(1);
    if (s.empty() || s.size() > 18) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

std::string mime_type(const fs::path& file) {
    static const std::map<std::string, std::string> types = {
        {".html", "text/html; charset=utf-8"},  {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
        {".json", "application/json"},          {".svg", "image/svg+xml"},
        {".png", "image/png"},                  {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},                {".gif", "image/gif"},
        {".ico", "image/x-icon"},               {".webp", "image/webp"},
        {".woff", "font/woff"},                 {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},                   {".otf", "font/otf"},
        {".txt", "text/plain; charset=utf-8"},  {".map", "application/json"},
        {".webmanifest", "application/manifest+json"}};
    auto it = types.find(file.extension().string());
    return it == types.end() ? "application/octet-stream" : it->second;
}

http::Res config_answer() {
    const auto& s = config::settings();
    return http::ok(http::Json{{"canvas_base_url", config::canvas_pair().base_url},
                               {"gate", config::app_password().has_value()},
                               {"server_url", s.server_url},
                               {"version", release::VERSION},
                               {"contact", release::CONTACT_EMAIL}});
}

}  // namespace

http::Router all_routes() {
    http::Router router;
    auth::register_routes(router);
    records::register_routes(router);
    canvas::register_routes(router);
    classes::register_routes(router);
    register_settings_routes(router);
    router.get("/api/config", [](const http::Req&) { return config_answer(); });
    return router;
}

struct Frame::Compiled {
    http::Method method;
    std::vector<std::string> segments;  // literal text, or "{name}" / "{name:int}"
    http::Handler handler;
};

Frame::Frame() : Frame(all_routes(), config::settings().root_dir / "site") {}

Frame::Frame(const http::Router& routes, fs::path site_dir) : site_dir_(std::move(site_dir)) {
    for (const auto& r : routes.routes()) {
        auto compiled = std::make_shared<Compiled>();
        compiled->method = r.method;
        for (auto part : split_path(r.pattern)) compiled->segments.emplace_back(part);
        compiled->handler = r.handler;
        routes_.push_back(std::move(compiled));
    }
}

http::Res Frame::dispatch(http::Req req) const {
    // Gate first, then the trusted-host check, then routing.
    if (auto refused = auth::gate(req)) return std::move(*refused);
    if (!auth::host_allowed(req.header("Host").value_or(""), config::settings().allowed_hosts))
        return http::text(400, "Invalid host header");
    http::Res res = route(req);
    if (!res.has_header("Cache-Control")) res.headers.emplace_back("Cache-Control", "no-cache");
    return res;
}

http::Res Frame::route(http::Req& req) const {
    auto parts = split_path(req.path);
    bool path_matched = false;
    for (const auto& r : routes_) {
        if (r->segments.size() != parts.size()) continue;
        std::map<std::string, std::string> params;
        std::vector<http::FieldError> errors;
        bool match = true;
        for (std::size_t i = 0; i < parts.size() && match; ++i) {
            const auto& seg = r->segments[i];
            if (seg.size() > 2 && seg.front() == '{' && seg.back() == '}') {
                std::string param = seg.substr(1, seg.size() - 2);
                auto colon = param.find(':');
                std::string name = param.substr(0, colon);
                std::string value = httplib::detail::decode_url(std::string(parts[i]), false);
                if (colon != std::string::npos && param.substr(colon + 1) == "int" && !is_int_segment(value))
                    errors.push_back({{"path", name}, "value is not a valid integer", "type_error.integer"});
                params[name] = std::move(value);
            } else if (seg != parts[i]) {
                match = false;
            }
        }
        if (!match) continue;
        path_matched = true;
        if (std::string_view(method_name(r->method)) != req.method &&
            !(req.method == "HEAD" && r->method == http::Method::Get))
            continue;
        if (!errors.empty()) return http::unprocessable(errors);
        req.path_params = std::move(params);
        try {
            return r->handler(req);
        } catch (const std::exception& e) {
            logger()->error("{} {} failed: {}", req.method, req.path, e.what());
        } catch (...) {
            logger()->error("{} {} failed with an unknown error", req.method, req.path);
        }
        return http::text(500, "Internal Server Error");
    }
    if (path_matched) return http::json(405, http::Json{{"detail", "Method Not Allowed"}});
    if (req.path.starts_with("/api/")) return http::json(404, http::Json{{"detail", "Not Found"}});
    if (req.method == "GET" || req.method == "HEAD") return serve_static(req);
    return http::json(404, http::Json{{"detail", "Not Found"}});
}

http::Res Frame::serve_static(const http::Req& req) const {
    auto not_found = [] { return http::text(404, "Not Found"); };
    std::string decoded = httplib::detail::decode_url(req.path, false);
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
    if (!fs::is_regular_file(file, ec)) return not_found();
    std::ifstream in(file, std::ios::binary);
    if (!in) return not_found();
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (file.extension() == ".html") return http::html(200, std::move(bytes));
    return http::text(200, std::move(bytes), mime_type(file));
}

namespace {

http::Req to_req(const httplib::Request& in, bool https) {
    http::Req req;
    req.method = in.method;
    req.path = in.path;
    req.body = in.body;
    req.https = https;
    for (const auto& [k, v] : in.headers) req.headers.emplace(k, v);
    if (auto q = in.target.find('?'); q != std::string::npos) {
        httplib::Params params;
        httplib::detail::parse_query_text(in.target.substr(q + 1), params);
        for (auto& [k, v] : params) req.query.emplace(k, v);
    }
    if (in.get_header_value("Content-Type").starts_with("application/x-www-form-urlencoded")) {
        httplib::Params params;
        httplib::detail::parse_query_text(in.body, params);
        for (auto& [k, v] : params) req.form.emplace(k, v);
    }
    for (const auto& [name, part] : in.files) {
        if (part.filename.empty())
            req.form.emplace(name, part.content);
        else
            req.files.push_back({name, part.filename, part.content_type, part.content});
    }
    return req;
}

class ChunkSink : public http::EventSink {
public:
    explicit ChunkSink(httplib::DataSink& sink) : sink_(sink) {}
    bool write(std::string_view chunk) override {
        if (!sink_.is_writable()) return false;
        return sink_.write(chunk.data(), chunk.size());
    }
    bool is_open() const override { return sink_.is_writable(); }

private:
    httplib::DataSink& sink_;
};

void to_response(http::Res&& res, httplib::Response& out) {
    out.status = res.status;
    for (auto& [k, v] : res.headers) out.headers.emplace(k, v);
    if (res.stream) {
        auto producer = std::move(res.stream);
        out.set_chunked_content_provider(res.content_type, [producer](size_t, httplib::DataSink& sink) {
            ChunkSink events(sink);
            try {
                producer(events);
            } catch (const std::exception& e) {
                logger()->error("event stream failed: {}", e.what());
            }
            sink.done();
            return true;
        });
        return;
    }
    out.set_content(std::move(res.body), res.content_type);
}

}  // namespace

struct Server::Impl {
    explicit Impl(Frame f) : frame(std::move(f)) {}
    httplib::Server server;
    Frame frame;
    std::atomic<bool> bound{false};
};

Server::Server() : Server(Frame()) {}

Server::Server(Frame frame) : impl_(std::make_unique<Impl>(std::move(frame))) {
    auto& svr = impl_->server;
    // Streams hold a worker for their whole life, so keep more workers than cores.
    svr.new_task_queue = [] { return new httplib::ThreadPool(16); };
    svr.set_keep_alive_timeout(5);
    // Small JSON answers must not wait for a delayed ACK.
    svr.set_tcp_nodelay(true);
    svr.set_payload_max_length(64ull * 1024 * 1024);
    auto handle = [this](const httplib::Request& in, httplib::Response& out) {
        to_response(impl_->frame.dispatch(to_req(in, false)), out);
    };
    // Every request goes through our own route table.
    const char* any = R"(/.*)";
    svr.Get(any, handle);
    svr.Post(any, handle);
    svr.Put(any, handle);
    svr.Delete(any, handle);
    svr.Patch(any, handle);
    svr.Options(any, handle);
}

Server::~Server() { stop(); }

std::expected<int, std::string> Server::bind(const std::string& host, int port) {
    int bound = port == 0 ? impl_->server.bind_to_any_port(host) : (impl_->server.bind_to_port(host, port) ? port : -1);
    if (bound < 0) return std::unexpected("could not bind " + host + ":" + std::to_string(port));
    impl_->bound = true;
    return bound;
}

bool Server::listen() { return impl_->bound && impl_->server.listen_after_bind(); }

void Server::stop() {
    if (impl_->server.is_running()) impl_->server.stop();
}

bool Server::is_running() const { return impl_->server.is_running(); }

}  // namespace tw::app
