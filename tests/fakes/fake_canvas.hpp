#pragma once
// An in-process Canvas on 127.0.0.1 that serves the bundled fixture account (or any folder
// shaped like it) as the real REST API does: Bearer-token checks, `Link` pagination,
// `include[]` switches, and Canvas's own error bodies. Tests flip per-path switches to make it
// refuse, fail, stall, redirect or talk nonsense, and read back what it was sent.
//
//   FakeCanvas canvas;                       // serves fixtures/canvas with token "fake-token"
//   canvas.set_page_size(2);                 // courses now come in several pages
//   canvas.fail("/api/v1/courses/41021/assignments", 403);
//   ... point CANVAS_BASE_URL at canvas.base_url() ...
//   EXPECT_EQ(canvas.requests_to("/api/v1/courses").size(), 4u);

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tw::test {

class FakeCanvas {
public:
    using Json = nlohmann::json;

    struct Options {
        std::filesystem::path fixtures_dir;  // empty: the checkout's fixtures/canvas
        std::string token = "fake-token";
        std::size_t page_size = 100;  // the most items one page holds, whatever per_page asks
    };

    // One request as the fake received it.
    struct Request {
        std::string method;
        std::string path;           // decoded path, no query
        std::string query;          // the raw query text, without "?"
        std::string authorization;  // the Authorization header, empty when absent
    };

    // A canned answer; extensions return one from a handler.
    struct Answer {
        int status = 200;
        std::string body;
        std::string content_type = "application/json; charset=utf-8";
        std::vector<std::pair<std::string, std::string>> headers;
    };

    // An extension: answers a request it knows (with the path's regex captures), or nullopt to
    // let the next handler try. Handlers added later win over earlier ones and over the
    // built-in endpoints.
    using Handler = std::function<std::optional<Answer>(const Request&, const std::vector<std::string>& captures)>;

    FakeCanvas();
    explicit FakeCanvas(Options options);
    ~FakeCanvas();
    FakeCanvas(const FakeCanvas&) = delete;
    FakeCanvas& operator=(const FakeCanvas&) = delete;

    [[nodiscard]] int port() const { return port_; }
    [[nodiscard]] std::string base_url() const;  // "http://127.0.0.1:<port>"
    [[nodiscard]] std::string token() const;

    // Which Bearer token is accepted; nullopt accepts none.
    void set_token(std::optional<std::string> token);
    void set_page_size(std::size_t items);
    // Slept before every answer, to stand in for a real network round trip.
    void set_latency(std::chrono::milliseconds latency);
    // The origin written into `Link` headers (default: base_url()); lets a test send the
    // client's next page to another host.
    void set_link_origin(std::string origin);

    // Per-path switches; `path` is the exact request path ("/api/v1/courses"), or "*" for all.
    void fail(const std::string& path, int status, std::optional<std::string> body = std::nullopt);
    void redirect(const std::string& path, std::string location, int status = 302);
    void garbage(const std::string& path);  // 200 with an HTML page instead of JSON
    void stall(const std::string& path, std::chrono::milliseconds delay);
    // Serves this JSON at the path instead of the fixtures (lists still paginate).
    void serve(const std::string& path, Json body);
    void clear_switches();

    // Adds an endpoint or replaces a built-in one. `pattern` is a regex over the whole path.
    void route(const std::string& method, const std::string& pattern, Handler handler);

    [[nodiscard]] std::vector<Request> requests() const;
    [[nodiscard]] std::vector<Request> requests_to(const std::string& path) const;
    void clear_requests();

    // A list answer cut into the page the request asks for (`page`, `per_page`, at most the
    // page size), with Canvas's `Link` header; for extensions that serve lists.
    [[nodiscard]] Answer paginate(const Request& request, const Json& items) const;
    static Answer json_answer(const Json& body, int status = 200);

    // Course reads (any request under /api/v1/courses/<id>) being answered at the same moment:
    // the most seen since the start or the last reset. The fake answers up to 64 requests at
    // once, so the figure is the client's, not the fake's.
    [[nodiscard]] std::size_t peak_course_reads() const;
    void reset_peak_course_reads();

    // Reads one fixture file of the served folder (parsed, cached); null when absent.
    [[nodiscard]] Json fixture(const std::string& name) const;

    // Course content. Modules with more items than this come without `items` even when asked
    // (Canvas's own limit is 50), to be listed through /modules/:id/items.
    void set_inline_items_limit(std::size_t items);
    // The body a file's download link answers (GET download_path(id)?verifier=...); without one,
    // a text file gets a few lines and a PDF a one-page PDF naming the file.
    void serve_download(std::int64_t file_id, std::string body, std::string content_type);
    [[nodiscard]] static std::string download_path(std::int64_t file_id);

    // Canvas's error bodies.
    static std::string error_body(const std::string& message);
    static constexpr const char* INVALID_TOKEN = "Invalid access token.";

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
};

}  // namespace tw::test
