#pragma once
// The HTTP server: sockets, parsing and streaming around the Frame. The only file that sees the
// server engine.

#include <expected>
#include <memory>
#include <string>

#include "shell/app.hpp"

namespace tw::app {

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
