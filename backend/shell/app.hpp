#pragma once
// The one HTTP application: gate, trusted-host check, the API routes of every subsystem and the
// static site. The socket side is shell/server.hpp.

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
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

private:
    [[nodiscard]] http::Res route(http::Req& req) const;
    [[nodiscard]] http::Res serve_static(const http::Req& req) const;

    http::Router routes_;
    std::filesystem::path site_dir_;
};

// The full route table of the application.
[[nodiscard]] http::Router all_routes();

}  // namespace tw::app
