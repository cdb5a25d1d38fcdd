#pragma once
// An in-process Canvas on 127.0.0.1 that serves the bundled fixture account (or any folder
// shaped like it) as the real REST API does: Bearer-token checks, `Link` pagination,
// `include[]` switches, and Canvas's own error bodies. Tests flip per-path switches to make it
// refuse, fail, stall, redirect or talk nonsense, and read back what it was sent. It is a
// FakeService: the log, the waits and holds, and extra routes come from there.
//
//   FakeCanvas canvas;                       // serves fixtures/canvas with token "fake-token"
//   canvas.set_page_size(2);                 // courses now come in several pages
//   canvas.fail("/api/v1/courses/41021/assignments", 403);
//   ... point CANVAS_BASE_URL at canvas.base_url() ...
//   EXPECT_EQ(canvas.requests_to("/api/v1/courses").size(), 4u);

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "fakes/fake_service.hpp"

namespace tw::test {

class FakeCanvas : public FakeService {
public:
    using Json = nlohmann::json;
    using Request = FakeRequest;
    using Answer = FakeReply;

    struct Options {
        std::filesystem::path fixtures_dir;  // empty: the checkout's fixtures/canvas
        std::string token = "fake-token";
        std::size_t page_size = 100;  // the most items one page holds, whatever per_page asks
    };

    FakeCanvas();
    explicit FakeCanvas(Options options);
    ~FakeCanvas() override;

    [[nodiscard]] std::string token() const;

    // Which Bearer token is accepted; nullopt accepts none.
    void set_token(std::optional<std::string> token);
    void set_page_size(std::size_t items);
    // The origin written into `Link` headers (default: base_url()); lets a test send the
    // client's next page to another host.
    void set_link_origin(std::string origin);

    // Canvas's own refusals, on top of the service's switches (answer, delay, stall, release);
    // `path` is the exact request path ("/api/v1/courses"), or "*" for all. These answer before
    // the token is checked, as a proxy or a broken Canvas would.
    void fail(const std::string& path, int status, std::optional<std::string> body = std::nullopt);
    void redirect(const std::string& path, std::string location, int status = 302);
    void garbage(const std::string& path);  // 200 with an HTML page instead of JSON
    // Serves this JSON at the path instead of the fixtures, to a request with the right token
    // (lists still paginate).
    void serve(const std::string& path, Json body);
    void clear_switches() override;

    // A list answer cut into the page the request asks for (`page`, `per_page`, at most the
    // page size), with Canvas's `Link` header; for routes that serve lists.
    [[nodiscard]] Answer paginate(const Request& request, const Json& items) const;
    static Answer json_answer(const Json& body, int status = 200);

    // Course reads (any request under /api/v1/courses/<id>) being answered at the same moment:
    // the most seen since the start or the last reset. The fake answers up to 64 requests at
    // once, so the figure is the client's, not the fake's.
    [[nodiscard]] std::size_t peak_course_reads() const { return peak_in_flight(); }
    void reset_peak_course_reads() { reset_peak_in_flight(); }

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
};

}  // namespace tw::test
