#pragma once
// The one HTTP application: gate, trusted-host check, the API routes of every subsystem and the
// static site. The socket side is shell/server.hpp.

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/http.hpp"
#include "http/router.hpp"

namespace tw::app {

// Routing without a socket: the whole middleware chain over our own request type.
class Frame {
public:
    Frame();  // every subsystem's routes, then the static site
    explicit Frame(http::Router routes, std::filesystem::path site_dir);

    [[nodiscard]] http::Res dispatch(http::Req req) const;
    // The gate's or the host check's answer to a request, judged on its head alone, or nothing
    // when it may go on. The server asks before reading a body, so a refused upload is never read.
    [[nodiscard]] std::optional<http::Res> refusal(const http::Req& head) const;
    // The largest body the route for this request line takes; the server refuses a larger one
    // before reading it. `path` is the raw request path, as for dispatch.
    [[nodiscard]] std::size_t body_limit(std::string_view method, std::string_view path) const;
    // A Host name accepted besides the configured ones (the server's own IPv6 loopback name).
    void also_allow_host(std::string host);

private:
    [[nodiscard]] http::Res route(http::Req& req) const;
    [[nodiscard]] http::Res serve_static(const http::Req& req) const;

    http::Router routes_;
    std::filesystem::path site_dir_;
    std::vector<std::string> extra_hosts_;
};

// Headers every answer carries, the frame's own and the server's: no type sniffing, no framing,
// no Referer leaking the student's paths to other sites.
void add_safety_headers(http::Res& res);

// The full route table of the application.
[[nodiscard]] http::Router all_routes();

}  // namespace tw::app
