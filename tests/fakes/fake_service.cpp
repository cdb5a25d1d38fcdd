#include "fakes/fake_service.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>

#include <httplib.h>
#include <sys/socket.h>

namespace tw::test {

namespace {

std::string lower(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

std::string url_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
                   hex_digit(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::vector<std::string> FakeRequest::query_values(std::string_view key) const {
    std::vector<std::string> out;
    std::string_view rest = query;
    while (!rest.empty()) {
        auto amp = rest.find('&');
        std::string_view part = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
        if (part.empty()) continue;
        auto eq = part.find('=');
        if (url_decode(part.substr(0, eq)) != key) continue;
        out.push_back(eq == std::string_view::npos ? std::string{} : url_decode(part.substr(eq + 1)));
    }
    return out;
}

FakeReply FakeReply::json(const nlohmann::json& body, int status) {
    FakeReply r;
    r.status = status;
    r.body = body.dump();
    return r;
}

FakeReply FakeReply::text(int status, std::string body, std::string content_type) {
    FakeReply r;
    r.status = status;
    r.body = std::move(body);
    r.content_type = std::move(content_type);
    return r;
}

struct FakeService::Impl {
    struct Switch {
        std::optional<FakeReply> answer;
        std::optional<std::chrono::milliseconds> delay;
        bool stall = false;
        // Which stall this is: a held answer goes on once its own stall is released, even when
        // the path has been stalled again since.
        std::uint64_t stall_id = 0;
    };
    struct Route {
        std::string method;
        std::regex pattern;
        Handler handler;
    };

    httplib::Server server;
    std::thread thread;
    std::atomic<int> listening{-1};  // the listening socket, once bound

    mutable std::mutex mu;
    // Wakes waits and holds when a switch changes or the fake stops, and await_held() when an
    // answer is held.
    mutable std::condition_variable changed;
    bool stopping = false;
    std::map<std::string, Switch> switches;
    std::uint64_t last_stall_id = 0;
    std::chrono::milliseconds latency{0};
    // Replaced whole when a route is added, so a request reads it without copying regexes.
    std::shared_ptr<const std::vector<Route>> routes = std::make_shared<std::vector<Route>>();
    Gate gate;
    std::vector<FakeRequest> log;
    std::size_t held = 0;
    std::optional<std::regex> watched;
    std::size_t in_flight = 0;
    std::size_t peak = 0;

    // Waits `d` unless the fake is stopping; false when it is.
    bool nap(std::chrono::microseconds d) {
        std::unique_lock lock(mu);
        if (d.count() > 0) changed.wait_for(lock, d, [this] { return stopping; });
        return !stopping;
    }

    // Counts a watched request in flight for as long as the object lives.
    struct InFlight {
        Impl* impl = nullptr;
        InFlight(Impl& i, const std::string& path) {
            std::lock_guard lock(i.mu);
            if (!i.watched || !std::regex_match(path, *i.watched)) return;
            impl = &i;
            i.peak = std::max(i.peak, ++i.in_flight);
        }
        ~InFlight() {
            if (!impl) return;
            std::lock_guard lock(impl->mu);
            --impl->in_flight;
        }
        InFlight(const InFlight&) = delete;
        InFlight& operator=(const InFlight&) = delete;
    };

    // The switches that apply to `path`: its own, each filled in from "*" where it sets nothing.
    Switch switch_for(const std::string& path) const {
        Switch sw;
        const Switch* all = nullptr;
        if (auto it = switches.find("*"); it != switches.end()) all = &it->second;
        if (auto it = switches.find(path); it != switches.end()) sw = it->second;
        if (!all) return sw;
        if (!sw.answer) sw.answer = all->answer;
        if (!sw.delay) sw.delay = all->delay;
        if (!sw.stall && all->stall) {
            sw.stall = true;
            sw.stall_id = all->stall_id;
        }
        return sw;
    }

    bool still_stalled(const std::string& path, std::uint64_t id) const {
        for (const auto& key : {path, std::string("*")}) {
            auto it = switches.find(key);
            if (it != switches.end() && it->second.stall && it->second.stall_id == id) return true;
        }
        return false;
    }

    FakeReply respond(const FakeRequest& req) {
        Switch sw;
        std::optional<FakeReply> canned;
        Gate g;
        std::shared_ptr<const std::vector<Route>> table;
        {
            std::unique_lock lock(mu);
            log.push_back(req);
            sw = switch_for(req.path);
            const auto wait = latency + sw.delay.value_or(std::chrono::milliseconds(0));
            if (wait.count() > 0) changed.wait_for(lock, wait, [this] { return stopping; });
            if (sw.stall && !stopping) {
                ++held;
                changed.notify_all();
                changed.wait(lock, [&] { return stopping || !still_stalled(req.path, sw.stall_id); });
                --held;
            }
            // What answers is what the switches say now, after the wait: a test may have set an
            // answer for a request it held.
            canned = switch_for(req.path).answer;
            g = gate;
            table = routes;
        }
        if (canned) return *canned;
        if (g) {
            if (auto refused = g(req)) return *refused;
        }
        for (auto it = table->rbegin(); it != table->rend(); ++it) {
            if (it->method != "*" && it->method != req.method) continue;
            std::smatch m;
            if (!std::regex_match(req.path, m, it->pattern)) continue;
            std::vector<std::string> captures;
            for (std::size_t i = 1; i < m.size(); ++i) captures.push_back(m[i].str());
            if (auto reply = it->handler(req, captures)) return *reply;
        }
        return FakeReply::text(404, "Not found");
    }

    class WireSink : public StreamSink {
    public:
        WireSink(httplib::DataSink& sink, Impl& impl) : sink_(sink), impl_(impl) {}
        bool write(std::string_view chunk) override { return sink_.write(chunk.data(), chunk.size()); }
        bool pause(std::chrono::microseconds d) override { return impl_.nap(d); }

    private:
        httplib::DataSink& sink_;
        Impl& impl_;
    };

    void handle(const httplib::Request& r, httplib::Response& res) {
        FakeRequest req;
        req.method = r.method;
        req.path = r.path;
        if (auto q = r.target.find('?'); q != std::string::npos) req.query = r.target.substr(q + 1);
        for (const auto& [k, v] : r.headers) req.headers[lower(k)] = v;
        req.authorization = r.get_header_value("Authorization");
        req.content_type = r.get_header_value("Content-Type");
        req.body = r.body;
        req.remote_addr = r.remote_addr;
        req.json = nlohmann::json::parse(r.body, nullptr, false);
        if (req.json.is_discarded()) req.json = nullptr;

        auto counted = std::make_shared<InFlight>(*this, req.path);
        FakeReply reply = respond(req);
        res.status = reply.status;
        for (const auto& [k, v] : reply.headers) res.set_header(k, v);
        if (!reply.stream) {
            // Sent as it is, whatever the client accepts: httplib compresses a whole text or JSON
            // body with brotli at its slowest setting, milliseconds of CPU per answer that a fake
            // standing in for a network round trip must not spend. A sized provider goes out
            // uncompressed.
            if (reply.body.empty()) {
                res.set_content(reply.body, reply.content_type);
                return;
            }
            auto body = std::make_shared<const std::string>(std::move(reply.body));
            res.set_content_provider(body->size(), reply.content_type,
                                     [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                         return sink.write(body->data() + offset, length);
                                     });
            return;
        }
        // The stream is written after this returns; it stays counted until it ends.
        res.set_chunked_content_provider(
            reply.content_type, [this, stream = std::move(reply.stream), counted](size_t, httplib::DataSink& sink) {
                WireSink wire(sink, *this);
                if (stream(wire) != FakeReply::End::Complete) return false;  // drops the connection
                sink.done();
                return true;
            });
    }
};

FakeService::FakeService(std::size_t workers) : impl_(std::make_unique<Impl>()) {
    auto& svr = impl_->server;
    // Headers and body go out in separate writes, and stream chunks must leave when written:
    // without this, Nagle's algorithm and delayed ACKs add ~40 ms.
    svr.set_tcp_nodelay(true);
    svr.new_task_queue = [workers] { return new httplib::ThreadPool(std::max<std::size_t>(1, workers)); };
    auto handle = [this](const httplib::Request& r, httplib::Response& res) { impl_->handle(r, res); };
    svr.Get(".*", handle);
    svr.Post(".*", handle);
    svr.Put(".*", handle);
    svr.Patch(".*", handle);
    svr.Delete(".*", handle);
    svr.Options(".*", handle);

    svr.set_socket_options([impl = impl_.get()](int sock) {
        httplib::default_socket_options(sock);
        int none = -1;
        impl->listening.compare_exchange_strong(none, static_cast<int>(sock));
    });
    port_ = svr.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("fake service could not bind a loopback port");
    // cpp-httplib listens with a backlog of 5. A client that opens more connections at once (a
    // grounding reads eight pages beside eight files) would find the queue full and wait out the
    // one-second SYN retry: listening again on the bound socket raises the backlog.
    if (int fd = impl_->listening.load(); fd >= 0) ::listen(fd, 256);
    impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
    // stop() does nothing to a server that is not running yet, so wait until it is.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!svr.is_running() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!svr.is_running()) {
        // The listening thread may still start on this state: leave both to it.
        impl_->thread.detach();
        (void)impl_.release();
        throw std::runtime_error("fake service did not start");
    }
}

FakeService::~FakeService() {
    stop();
}

void FakeService::stop() {
    {
        std::lock_guard lock(impl_->mu);
        impl_->stopping = true;
    }
    impl_->changed.notify_all();
    impl_->server.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeService::base_url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

void FakeService::route(std::string method, const std::string& pattern, Handler handler) {
    std::lock_guard lock(impl_->mu);
    auto next = std::make_shared<std::vector<Impl::Route>>(*impl_->routes);
    next->push_back({std::move(method), std::regex(pattern), std::move(handler)});
    impl_->routes = std::move(next);
}

void FakeService::set_gate(Gate gate) {
    std::lock_guard lock(impl_->mu);
    impl_->gate = std::move(gate);
}

void FakeService::answer(const std::string& path, FakeReply reply) {
    std::lock_guard lock(impl_->mu);
    impl_->switches[path].answer = std::move(reply);
}

void FakeService::answer(const std::string& path, int status, std::string body, std::string content_type) {
    answer(path, FakeReply::text(status, std::move(body), std::move(content_type)));
}

void FakeService::delay(const std::string& path, std::chrono::milliseconds wait) {
    std::lock_guard lock(impl_->mu);
    impl_->switches[path].delay = wait;
}

void FakeService::stall(const std::string& path) {
    std::lock_guard lock(impl_->mu);
    auto& sw = impl_->switches[path];
    sw.stall = true;
    sw.stall_id = ++impl_->last_stall_id;
}

void FakeService::release(const std::string& path) {
    {
        std::lock_guard lock(impl_->mu);
        if (auto it = impl_->switches.find(path); it != impl_->switches.end()) it->second.stall = false;
    }
    impl_->changed.notify_all();
}

void FakeService::clear_switches() {
    {
        std::lock_guard lock(impl_->mu);
        impl_->switches.clear();
    }
    impl_->changed.notify_all();
}

void FakeService::set_latency(std::chrono::milliseconds latency) {
    std::lock_guard lock(impl_->mu);
    impl_->latency = latency;
}

std::size_t FakeService::held() const {
    std::lock_guard lock(impl_->mu);
    return impl_->held;
}

bool FakeService::await_held(std::size_t count, std::chrono::milliseconds deadline) const {
    std::unique_lock lock(impl_->mu);
    return impl_->changed.wait_for(lock, deadline, [&] { return impl_->held >= count; });
}

std::vector<FakeRequest> FakeService::requests() const {
    std::lock_guard lock(impl_->mu);
    return impl_->log;
}

std::vector<FakeRequest> FakeService::requests_to(const std::string& path) const {
    std::lock_guard lock(impl_->mu);
    std::vector<FakeRequest> out;
    for (const auto& r : impl_->log) {
        if (r.path == path) out.push_back(r);
    }
    return out;
}

void FakeService::clear_requests() {
    std::lock_guard lock(impl_->mu);
    impl_->log.clear();
}

void FakeService::count_in_flight(const std::string& pattern) {
    std::lock_guard lock(impl_->mu);
    impl_->watched.emplace(pattern);
}

std::size_t FakeService::in_flight() const {
    std::lock_guard lock(impl_->mu);
    return impl_->in_flight;
}

std::size_t FakeService::peak_in_flight() const {
    std::lock_guard lock(impl_->mu);
    return impl_->peak;
}

void FakeService::reset_peak_in_flight() {
    std::lock_guard lock(impl_->mu);
    impl_->peak = impl_->in_flight;
}

}  // namespace tw::test
