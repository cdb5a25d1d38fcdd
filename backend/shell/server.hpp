#pragma once
// The HTTP server: sockets, parsing and streaming around the Frame. The only file that sees the
// server engine (Boost.Beast on Asio).
//
// A few I/O threads own every socket and never block; each request's handler runs on a bounded
// pool of worker threads. An idle or slow connection therefore costs a socket and a little
// memory, never a thread, and every wait on a client has a deadline.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include "shell/app.hpp"

namespace tw::app {

struct ServerLimits {
    int io_threads = 2;
    int workers = 16;               // handlers at once; streams hold one each for their life
    int upload_workers = 16;        // file uploads' handlers at once, apart from the rest
    std::size_t max_queued = 1024;  // requests waiting for a worker; beyond it 503
    // The whole header block of a request must arrive within this, counted from its first byte
    // (from the connection's start for the first request).
    std::chrono::milliseconds header_timeout{10'000};
    std::chrono::milliseconds body_timeout{60'000};   // the whole body, once the header is in
    std::chrono::milliseconds idle_timeout{30'000};   // a kept-alive connection with no request
    std::chrono::milliseconds write_timeout{30'000};  // one answer, or one event of a stream
    std::size_t header_limit = 16 * 1024;             // beyond it 431
    // Open connections from one client address, and in all; beyond either a new connection is
    // answered 503 and closed. 0 for max_connections: as many as the descriptor limit allows.
    std::size_t max_connections_per_client = 256;
    std::size_t max_connections = 0;
    // On stop, requests already being answered get this long to finish before every connection
    // is closed; handlers still running after a further half second are abandoned.
    std::chrono::milliseconds shutdown_grace{1'000};
};

class Server {
public:
    Server();                      // the whole application
    explicit Server(Frame frame);  // a given route table (tests of the frame itself)
    Server(Frame frame, ServerLimits limits);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds host:port (port 0 picks a free one) and answers the bound port.
    [[nodiscard]] std::expected<int, std::string> bind(const std::string& host, int port);
    // Serves until stop(); returns false when serving failed.
    bool listen();
    // Stops accepting, lets answers in progress finish within the grace period, closes the rest
    // and returns once listen() has nothing left to do. Safe from any thread but a handler's.
    void stop();
    [[nodiscard]] bool is_running() const;
    // Connections open now (for tests and the benchmark).
    [[nodiscard]] std::size_t connections() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tw::app
