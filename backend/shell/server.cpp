#include "shell/server.hpp"

#include <atomic>

#include <httplib.h>

#include "core/log.hpp"
#include "core/text.hpp"

namespace tw::app {

namespace {

auto logger() { return log::get("server"); }

http::Req to_req(const httplib::Request& in, bool https) {
    http::Req req;
    req.method = in.method;
    // The raw path: the router decodes each parameter exactly once.
    req.path = in.target.substr(0, in.target.find('?'));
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
