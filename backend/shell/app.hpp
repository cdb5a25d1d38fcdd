#pragma once
// The one HTTP application: gate, trusted-host check, the API routes of every subsystem and the
// static site, on cpp-httplib.

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "shell/http.hpp"

namespace tw::app {

// Routing without a socket: the whole middleware chain over our own request type.
class Frame {
public:
    Frame();  // every subsystem's routes, then the static site
    explicit Frame(const http::Router& routes, std::filesystem::path site_dir);

    [[nodiscard]] http::Res dispatch(http::Req req) const;

private:
    struct Compiled;
    [[nodiscard]] http::Res route(http::Req& req) const;
    [[nodiscard]] http::Res serve_static(const http::Req& req) const;

    std::vector<std::shared_ptr<const Compiled>> routes_;
    std::filesystem::path site_dir_;
};

// The full route table of the application.
[[nodiscard]] http::Router all_routes();

class Server {
public:
    Server();                   // the whole application
    explicit Server(Frame frame);  // a given route table (tests of the frame itself)
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds host:port (port 0 picks a free one) and answers the bound port.
    [[nodiscard]] std::expected<int, std::string> bind(const std::string& host, int port);
    // Serves until stop(); returns false when serving failed.
    bool listen();
    void stop();
    [[nodiscard]] bool is_running() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tw::app
