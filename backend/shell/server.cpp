#include "shell/server.hpp"

#include <sys/resource.h>

#include <strings.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/config.hpp"
#include "core/log.hpp"
#include "core/pool.hpp"
#include "http/form.hpp"

namespace tw::app {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

auto logger() {
    return log::get("server");
}

// Event-stream bytes a producer may get ahead of a slow client before write() waits.
constexpr std::size_t STREAM_BACKLOG = 256 * 1024;
// How long a connection refused mid-request may keep sending before it is cut: reading (and
// dropping) what is in flight lets the client see our answer instead of a reset.
constexpr std::chrono::milliseconds LINGER{1000};
// Handlers that outlive the grace period get this much longer before they are abandoned.
constexpr std::chrono::milliseconds ABANDON_AFTER{500};

std::string_view sv(beast::string_view s) {
    return {s.data(), s.size()};
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// ---- requests and answers ----

using Request = bhttp::request<bhttp::string_body>;
// A multipart upload's body goes through a small buffer into its reader, never whole in memory.
using UploadParser = bhttp::request_parser<bhttp::buffer_body>;
constexpr std::size_t UPLOAD_CHUNK = 64 * 1024;

// The request line and headers, without the body.
http::Req head_of(const bhttp::request_header<>& in) {
    http::Req req;
    req.method = std::string(sv(in.method_string()));
    // The raw path: the router decodes each parameter exactly once.
    std::string_view target = sv(in.target());
    auto q = target.find('?');
    req.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) http::parse_query(target.substr(q + 1), req.query);
    for (const auto& field : in)
        req.headers.emplace(std::string(sv(field.name_string())), std::string(sv(field.value())));
    return req;
}

http::Req to_req(Request& in) {
    http::Req req = head_of(in);
    req.body = std::move(in.body());
    return req;
}

http::Res engine_answer(int status, std::string text) {
    auto res = http::text(status, std::move(text));
    add_safety_headers(res);
    return res;
}

// Bytes of a response head, for answers the engine writes itself (streams).
std::string head_bytes(const http::Res& res, unsigned version, bool chunked) {
    std::string out = version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    out += std::to_string(res.status);
    out += ' ';
    out += sv(bhttp::obsolete_reason(static_cast<bhttp::status>(res.status)));
    out += "\r\nContent-Type: " + res.content_type + "\r\n";
    for (const auto& [name, value] : res.headers) out += name + ": " + value + "\r\n";
    if (chunked) out += "Transfer-Encoding: chunked\r\n";
    out += "Connection: close\r\n\r\n";
    return out;
}

std::string client_key(const tcp::endpoint& peer) {
    auto address = peer.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    return address.to_string();
}

std::size_t default_max_connections() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 10'000;
    // Keep descriptors for the handlers: database files, Canvas and AI connections, uploads.
    auto soft = static_cast<std::size_t>(limit.rlim_cur);
    return soft > 512 ? soft - 256 : soft / 2;
}

class Session;

// ---- the engine ----

struct Core {
    Core(Frame f, ServerLimits l)
        : frame(std::move(f)),
          limits(l),
          max_connections(l.max_connections ? l.max_connections : default_max_connections()),
          acceptor(asio::make_strand(ioc)),
          workers("http", std::max(1, l.workers), l.max_queued),
          uploads("uploads", std::max(1, l.upload_workers), l.max_queued) {}

    Frame frame;
    const ServerLimits limits;
    const std::size_t max_connections;

    // Connection bookkeeping; declared before the io_context so that sessions destroyed with
    // its queue can still sign off.
    mutable std::mutex mutex;
    std::condition_variable settled;  // busy fell to zero, or the I/O threads ended
    std::unordered_map<Session*, std::weak_ptr<Session>> sessions;
    std::unordered_map<std::string, std::size_t> per_client;
    std::size_t open = 0;
    std::size_t busy = 0;  // requests past their header and not yet fully answered
    bool io_done = false;

    std::atomic<bool> stopping{false};
    std::atomic<bool> running{false};
    std::mutex stop_mutex;
    bool stopped = false;
    bool abandoned = false;  // handlers were still running when the server stopped

    asio::io_context ioc;
    tcp::acceptor acceptor;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    std::optional<asio::steady_timer> accept_retry;
    pool::Workers workers;  // the handlers
    // The handlers of file uploads, a lane of their own: an upload may wait minutes for a PDF
    // reader, and a burst of them must never leave the rest of the app without a worker.
    pool::Workers uploads;

    void accept();
    void on_accept(beast::error_code ec, tcp::socket socket);
    void forget(Session* session, const std::string& client);
    void set_busy(int delta);
    std::vector<std::shared_ptr<Session>> live_sessions();
};

// One connection: reads a request, hands it to a worker, writes the answer, and waits for the
// next one. Every step runs on the connection's strand; workers come back through post().
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(Core& core, tcp::socket socket, std::string client)
        : core_(core), executor_(socket.get_executor()), stream_(std::move(socket)), client_(std::move(client)) {}

    ~Session() {
        if (busy_) core_.set_busy(-1);
        core_.forget(this, client_);
    }

    void start() {
        {
            std::lock_guard lock(core_.mutex);
            core_.sessions.emplace(this, weak_from_this());
        }
        beast::error_code ec;
        stream_.socket().set_option(tcp::no_delay(true), ec);  // small answers must not wait for an ACK
        // The first request's header must be complete within the deadline, counted from now.
        stream_.expires_after(core_.limits.header_timeout);
        read_header();
    }

    // Shutdown, first pass: a connection between requests closes now; one with a request in hand
    // finishes it and then closes.
    void on_stop() {
        close_after_ = true;
        if (state_ == State::Idle || state_ == State::ReadingHeader) close();
    }

    void close() {
        if (closed_) return;
        closed_ = true;
        state_ = State::Closed;
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
        stream_.close();
        end_stream_state();
        mark_idle();
    }

    const asio::any_io_executor& executor() const { return executor_; }

private:
    enum class State { Idle, ReadingHeader, ReadingBody, Handling, Writing, Streaming, Draining, Closed };

    struct StreamState {
        std::mutex mutex;
        std::condition_variable drained;
        std::string pending;
        bool writing = false;
        bool closed = false;
        bool finished = false;
        std::stop_source hung_up;  // requested when the connection closes before the stream ends
    };

    class SocketSink : public http::EventSink {
    public:
        SocketSink(std::shared_ptr<StreamState> state, std::shared_ptr<Session> session, bool chunked)
            : state_(std::move(state)), session_(std::move(session)), chunked_(chunked) {}

        bool write(std::string_view chunk) override {
            if (chunk.empty()) return is_open();  // an empty chunk would end the stream
            std::unique_lock lock(state_->mutex);
            state_->drained.wait(lock, [&] { return state_->closed || state_->pending.size() < STREAM_BACKLOG; });
            if (state_->closed) return false;
            if (chunked_) {
                char size[20];
                int n = std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
                state_->pending.append(size, static_cast<std::size_t>(n));
            }
            state_->pending.append(chunk);
            if (chunked_) state_->pending.append("\r\n");
            if (!state_->writing) {
                state_->writing = true;
                asio::post(session_->executor(), [s = session_] { s->flush_stream(); });
            }
            return true;
        }

        bool is_open() const override {
            std::lock_guard lock(state_->mutex);
            return !state_->closed;
        }

        std::stop_token hung_up() const override { return state_->hung_up.get_token(); }

    private:
        std::shared_ptr<StreamState> state_;
        std::shared_ptr<Session> session_;
        bool chunked_;
    };

    void mark_busy() {
        if (!busy_) {
            busy_ = true;
            core_.set_busy(+1);
        }
    }

    void mark_idle() {
        if (busy_) {
            busy_ = false;
            core_.set_busy(-1);
        }
    }

    void wait_request() {
        if (closed_) return;
        if (close_after_ || core_.stopping) return close();
        state_ = State::Idle;
        if (buffer_.size() > 0) {  // the next request began in the last read
            stream_.expires_after(core_.limits.header_timeout);
            return read_header();
        }
        buffer_.shrink_to_fit();  // an idle connection keeps no large buffer
        stream_.expires_after(core_.limits.idle_timeout);
        stream_.async_read_some(buffer_.prepare(512), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
            if (self->closed_) return;
            self->buffer_.commit(n);
            if (ec) return self->close();
            // The deadline for the header block starts with its first byte.
            self->stream_.expires_after(self->core_.limits.header_timeout);
            self->read_header();
        });
    }

    void read_header() {
        state_ = State::ReadingHeader;
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(core_.limits.header_limit));
        parser_->body_limit(std::numeric_limits<std::uint64_t>::max());  // the route decides, below
        bhttp::async_read_header(
            stream_, buffer_, *parser_,
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_header(ec); });
    }

    // A transport failure (closed, reset, timed out) ends the connection silently; a malformed
    // request is answered before it ends.
    static bool is_protocol_error(const beast::error_code& ec) {
        static const auto& category = bhttp::make_error_code(bhttp::error::bad_method).category();
        return ec.category() == category && ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
    }

    void on_header(beast::error_code ec) {
        if (closed_) return;
        if (ec) {
            if (ec == bhttp::error::header_limit) return refuse(431, "Request header fields too large");
            if (is_protocol_error(ec)) return refuse(400, "Bad request");
            return close();
        }
        mark_busy();
        const auto& message = parser_->get();
        // Two Host headers let a proxy and this server disagree about the host.
        if (message.count(bhttp::field::host) > 1) return refuse(400, "Bad request: more than one Host header");
        // A request the gate or the host check turns away is answered before its body is read,
        // so unauthenticated uploads cost nothing.
        if (!parser_->is_done()) {
            if (auto refused = core_.frame.refusal(head_of(message))) {
                close_after_ = true;
                return respond(std::move(*refused), message.version() == 10 ? 10 : 11, false, false);
            }
        }
        std::string_view target = sv(message.target());
        std::size_t limit = core_.frame.body_limit(sv(message.method_string()), target.substr(0, target.find('?')));
        if (auto length = parser_->content_length(); length && *length > limit)
            return refuse(413, "Request body too large");
        parser_->body_limit(limit);
        if (parser_->is_done()) return dispatch();

        stream_.expires_after(core_.limits.body_timeout);
        // A file upload is read piece by piece, its files spooled to the uploads folder.
        if (auto boundary = http::multipart_boundary(sv(message[bhttp::field::content_type]))) {
            upload_.emplace(*boundary, config::settings().uploads_dir);
            upload_parser_.emplace(std::move(*parser_));
            parser_.reset();
            upload_parser_->body_limit(limit);
        }
        if (message.version() == 11 && iequals(sv(message[bhttp::field::expect]), "100-continue")) {
            static constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
            return asio::async_write(stream_, asio::buffer(CONTINUE.data(), CONTINUE.size()),
                                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                         if (self->closed_) return;
                                         if (ec) return self->close();
                                         self->read_body();
                                     });
        }
        read_body();
    }

    void read_body() {
        state_ = State::ReadingBody;
        if (upload_parser_) return read_upload();
        bhttp::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (self->closed_) return;
            if (ec == bhttp::error::body_limit) return self->refuse(413, "Request body too large");
            if (ec) return is_protocol_error(ec) ? self->refuse(400, "Bad request") : self->close();
            self->dispatch();
        });
    }

    // The next piece of an upload's body into the reader; malformed framing is answered at once.
    void read_upload() {
        if (!upload_chunk_) upload_chunk_ = std::make_unique<std::array<char, UPLOAD_CHUNK>>();
        auto& body = upload_parser_->get().body();
        body.data = upload_chunk_->data();
        body.size = upload_chunk_->size();
        bhttp::async_read(
            stream_, buffer_, *upload_parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
                if (self->closed_) return;
                if (ec == bhttp::error::need_buffer) ec = {};
                if (ec == bhttp::error::body_limit) return self->refuse(413, "Request body too large");
                if (ec) return is_protocol_error(ec) ? self->refuse(400, "Bad request") : self->close();
                const std::size_t got = self->upload_chunk_->size() - self->upload_parser_->get().body().size;
                if (auto fed = self->upload_->feed({self->upload_chunk_->data(), got}); !fed)
                    return self->refuse(400, "Bad request: " + fed.error());
                if (!self->upload_parser_->is_done()) return self->read_upload();
                self->dispatch();
            });
    }

    void dispatch() {
        state_ = State::Handling;
        stream_.expires_never();
        auto incoming = std::make_shared<Incoming>();
        if (upload_parser_) {
            incoming->head = head_of(upload_parser_->get());
            incoming->version = upload_parser_->get().version();
            incoming->keep_alive = upload_parser_->get().keep_alive();
            incoming->head_only = false;
            auto parts = upload_->finish();
            if (parts)
                http::take_parts(incoming->head, std::move(*parts));
            else
                incoming->malformed = parts.error();
            upload_parser_.reset();
            upload_.reset();
            upload_chunk_.reset();
        } else {
            Request message = parser_->release();
            incoming->version = message.version();
            incoming->keep_alive = message.keep_alive();
            incoming->head_only = message.method() == bhttp::verb::head;
            incoming->head = to_req(message);
            if (auto form = http::read_form_body(incoming->head); !form) incoming->malformed = form.error();
        }
        parser_.reset();
        auto& lane = incoming->head.files.empty() ? core_.workers : core_.uploads;
        bool submitted = lane.submit([self = shared_from_this(), incoming] {
            try {
                self->handle(*incoming);
            } catch (const std::exception& e) {
                logger()->error("request failed outside its handler: {}", e.what());
            } catch (...) {
                logger()->error("request failed outside its handler");
            }
        });
        if (!submitted) respond(engine_answer(503, "Server busy"), 11, false, false);
    }

    // A request read whole: its frame form (body, fields and spooled files) and what the answer
    // needs of the protocol.
    struct Incoming {
        http::Req head;
        unsigned version = 11;
        bool keep_alive = true;
        bool head_only = false;
        std::optional<std::string> malformed;
    };

    // On a worker thread.
    void handle(Incoming& incoming) {
        const unsigned version = incoming.version;
        const bool keep_alive = incoming.keep_alive;
        const bool head = incoming.head_only;
        http::Res res;
        try {
            if (incoming.malformed)
                res = engine_answer(400, "Bad request: " + *incoming.malformed);
            else
                res = core_.frame.dispatch(std::move(incoming.head));
        } catch (const std::exception& e) {
            // The frame catches what handlers throw; this is memory or the request itself.
            logger()->error("request failed before its handler: {}", e.what());
            res = engine_answer(500, "Internal Server Error");
        }
        if (res.stream) return produce_stream(std::move(res), version);
        asio::post(executor_, [self = shared_from_this(), res = std::move(res), version, keep_alive, head]() mutable {
            self->respond(std::move(res), version, keep_alive, head);
        });
    }

    void respond(http::Res res, unsigned version, bool keep_alive, bool head) {
        if (closed_) return;
        state_ = State::Writing;
        auto out = std::make_shared<bhttp::response<bhttp::string_body>>();
        out->version(version);
        out->result(static_cast<unsigned>(res.status));
        out->set(bhttp::field::content_type, res.content_type);
        for (const auto& [name, value] : res.headers) out->insert(name, value);
        out->body() = std::move(res.body);
        const bool keep = keep_alive && !close_after_ && !core_.stopping;
        out->keep_alive(keep);
        out->prepare_payload();
        // A 304 has no body, and a length it names would be the unchanged file's, not zero.
        if (res.status == 304) out->erase(bhttp::field::content_length);
        if (head) out->body().clear();  // the length of the GET answer, without its bytes
        stream_.expires_after(core_.limits.write_timeout);
        bhttp::async_write(stream_, *out, [self = shared_from_this(), out, keep](beast::error_code ec, std::size_t) {
            if (self->closed_) return;
            self->mark_idle();
            if (ec) return self->close();
            if (!keep) return self->linger();
            self->wait_request();
        });
    }

    // Answers a request the engine refuses itself and closes the connection: what the client
    // still sends is not read as a request.
    void refuse(int status, std::string text) {
        mark_busy();
        close_after_ = true;
        unsigned version = parser_ && parser_->is_header_done() ? parser_->get().version() : 11;
        if (upload_parser_) version = upload_parser_->get().version();
        upload_parser_.reset();
        upload_.reset();  // its spooled files go with it
        respond(engine_answer(status, std::move(text)), version == 10 ? 10 : 11, false, false);
    }

    // Half-closes and reads (and drops) what the client still sends for a short while, so that
    // it reads our last answer instead of a reset.
    void linger() {
        state_ = State::Draining;
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        stream_.expires_after(LINGER);
        if (!scratch_) scratch_ = std::make_unique<std::array<char, 16384>>();
        drain();
    }

    void drain() {
        stream_.async_read_some(asio::buffer(*scratch_),
                                [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                    if (self->closed_) return;
                                    if (ec) return self->close();
                                    self->drain();
                                });
    }

    // ---- event streams ----

    // On a worker thread: writes the head, then each event as the producer hands it over.
    void produce_stream(http::Res res, unsigned version) {
        auto state = std::make_shared<StreamState>();
        const bool chunked = version != 10;  // an HTTP/1.0 client reads until the connection closes
        state->pending = head_bytes(res, version, chunked);
        state->writing = true;
        asio::post(executor_, [self = shared_from_this(), state] { self->start_stream(state); });

        SocketSink sink(state, shared_from_this(), chunked);
        try {
            res.stream(sink);
        } catch (const std::exception& e) {
            logger()->error("event stream failed: {}", e.what());
        } catch (...) {
            logger()->error("event stream failed with an unknown error");
        }
        std::lock_guard lock(state->mutex);
        if (state->closed) return;
        if (chunked) state->pending.append("0\r\n\r\n");
        state->finished = true;
        if (!state->writing) {
            state->writing = true;
            asio::post(executor_, [self = shared_from_this()] { self->flush_stream(); });
        }
    }

    void start_stream(std::shared_ptr<StreamState> state) {
        stream_state_ = std::move(state);
        if (closed_) return end_stream_state();
        state_ = State::Streaming;
        watch_client();
        flush_stream();
    }

    // A client that hangs up ends its stream at once, without waiting for the next write to fail.
    void watch_client() {
        if (!scratch_) scratch_ = std::make_unique<std::array<char, 16384>>();
        stream_.socket().async_read_some(
            asio::buffer(*scratch_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
                if (self->closed_) return;
                if (self->state_ == State::Draining) return self->linger();
                if (ec) return self->close();
                self->watch_client();  // bytes during a stream are not a request: the connection ends with it
            });
    }

    void flush_stream() {
        if (closed_ || !stream_state_) return;
        bool finished;
        {
            std::lock_guard lock(stream_state_->mutex);
            out_.clear();
            out_.swap(stream_state_->pending);
            finished = stream_state_->finished;
            if (out_.empty()) stream_state_->writing = false;
            stream_state_->drained.notify_all();
        }
        if (out_.empty()) {
            if (finished) {
                // Done: the connection ends with the stream. Cancelling the watcher hands the
                // socket over to linger().
                mark_idle();
                close_after_ = true;
                state_ = State::Draining;
                beast::error_code ignored;
                stream_.socket().cancel(ignored);
            }
            return;
        }
        stream_.expires_after(core_.limits.write_timeout);
        asio::async_write(stream_, asio::buffer(out_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (self->closed_) return;
            if (ec) return self->close();
            self->flush_stream();
        });
    }

    void end_stream_state() {
        if (!stream_state_) return;
        {
            std::lock_guard lock(stream_state_->mutex);
            stream_state_->closed = true;
            stream_state_->drained.notify_all();
        }
        // Outside the lock: the producer's callbacks run here, on this thread.
        stream_state_->hung_up.request_stop();
    }

    Core& core_;
    const asio::any_io_executor executor_;
    beast::tcp_stream stream_;
    const std::string client_;
    beast::flat_buffer buffer_;
    std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
    std::optional<UploadParser> upload_parser_;
    std::optional<http::MultipartReader> upload_;
    std::unique_ptr<std::array<char, UPLOAD_CHUNK>> upload_chunk_;
    State state_ = State::Idle;
    bool closed_ = false;
    bool close_after_ = false;
    bool busy_ = false;
    std::shared_ptr<StreamState> stream_state_;
    std::string out_;
    std::unique_ptr<std::array<char, 16384>> scratch_;
};

void Core::accept() {
    acceptor.async_accept(asio::make_strand(ioc),
                          [this](beast::error_code ec, tcp::socket socket) { on_accept(ec, std::move(socket)); });
}

void Core::on_accept(beast::error_code ec, tcp::socket socket) {
    if (stopping || !acceptor.is_open()) return;
    if (ec) {
        // Out of descriptors: try again shortly rather than spin on the failing accept.
        if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space) {
            logger()->warn("accept failed: {}; retrying", ec.message());
            accept_retry.emplace(acceptor.get_executor(), std::chrono::milliseconds(50));
            accept_retry->async_wait([this](beast::error_code) {
                if (!stopping) accept();
            });
            return;
        }
        return accept();
    }
    beast::error_code peer_ec;
    auto peer = socket.remote_endpoint(peer_ec);
    std::string client = peer_ec ? std::string() : client_key(peer);
    bool admitted = false;
    {
        std::lock_guard lock(mutex);
        auto& mine = per_client[client];
        if (open < max_connections && mine < limits.max_connections_per_client) {
            ++mine;
            ++open;
            admitted = true;
        } else if (mine == 0) {
            per_client.erase(client);
        }
    }
    if (admitted) {
        std::make_shared<Session>(*this, std::move(socket), std::move(client))->start();
    } else {
        // A short refusal the client can read, without waiting on it.
        static constexpr std::string_view BUSY =
            "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 25\r\nConnection: close\r\nX-Content-Type-Options: nosniff\r\n\r\n"
            "Too many connections open";
        beast::error_code ignored;
        socket.non_blocking(true, ignored);
        socket.send(asio::buffer(BUSY.data(), BUSY.size()), 0, ignored);
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }
    accept();
}

void Core::forget(Session* session, const std::string& client) {
    std::lock_guard lock(mutex);
    sessions.erase(session);
    if (auto it = per_client.find(client); it != per_client.end() && --it->second == 0) per_client.erase(it);
    --open;
}

void Core::set_busy(int delta) {
    std::lock_guard lock(mutex);
    busy = static_cast<std::size_t>(static_cast<long long>(busy) + delta);
    if (busy == 0) settled.notify_all();
}

std::vector<std::shared_ptr<Session>> Core::live_sessions() {
    std::vector<std::shared_ptr<Session>> out;
    std::lock_guard lock(mutex);
    out.reserve(sessions.size());
    for (auto& [raw, weak] : sessions)
        if (auto s = weak.lock()) out.push_back(std::move(s));
    return out;
}

}  // namespace

struct Server::Impl {
    Impl(Frame frame, ServerLimits limits) : core(std::move(frame), limits) {}
    Core core;
};

Server::Server() : Server(Frame()) {}

Server::Server(Frame frame) : Server(std::move(frame), ServerLimits{}) {}

Server::Server(Frame frame, ServerLimits limits) : impl_(std::make_unique<Impl>(std::move(frame), limits)) {}

Server::~Server() {
    stop();
    if (impl_->core.abandoned) {
        // A handler still runs and may come back to the connection it serves: the engine must
        // outlive it. This happens only when the process is about to end.
        static std::vector<std::unique_ptr<Impl>> kept;
        kept.push_back(std::move(impl_));
    }
}

std::expected<int, std::string> Server::bind(const std::string& host, int port) {
    auto fail = [&](const std::string& why) -> std::expected<int, std::string> {
        return std::unexpected("could not bind " + host + ":" + std::to_string(port) + ": " + why);
    };
    beast::error_code ec;
    auto& core = impl_->core;
    tcp::resolver resolver(core.ioc);
    auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, ec);
    if (ec || results.empty()) return fail(ec ? ec.message() : "no address");
    tcp::endpoint endpoint = results.begin()->endpoint();
    for (const auto& r : results)
        if (r.endpoint().address().is_v4()) {
            endpoint = r.endpoint();
            break;
        }
    auto& acceptor = core.acceptor;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        beast::error_code ignored;
        acceptor.close(ignored);
        return fail(ec.message());
    }
    // Bound to the IPv6 loopback, the browser's Host is "[::1]:port"; the default host list names
    // only the IPv4 loopback and localhost.
    auto address = endpoint.address();
    if (address.is_v6() && address.is_loopback() &&
        config::settings().allowed_hosts == config::split_list(std::string(config::DEFAULT_ALLOWED_HOSTS)))
        core.frame.also_allow_host("[::1]");
    return acceptor.local_endpoint().port();
}

bool Server::listen() {
    auto& core = impl_->core;
    {
        std::lock_guard lock(core.stop_mutex);
        if (core.stopping || !core.acceptor.is_open()) return false;
        core.guard.emplace(core.ioc.get_executor());
        core.running = true;
    }
    asio::post(core.acceptor.get_executor(), [&core] { core.accept(); });
    auto run = [&core] {
        for (;;) {
            try {
                core.ioc.run();
                return;
            } catch (const std::exception& e) {
                // One connection's failure (memory, most likely) must not end the others.
                logger()->error("I/O thread caught: {}", e.what());
            }
        }
    };
    std::vector<std::thread> extra;
    for (int i = 1; i < std::max(1, core.limits.io_threads); ++i) extra.emplace_back(run);
    run();
    for (auto& t : extra) t.join();
    {
        std::lock_guard lock(core.mutex);
        core.io_done = true;
    }
    core.settled.notify_all();
    return true;
}

void Server::stop() {
    auto& core = impl_->core;
    std::lock_guard stop_lock(core.stop_mutex);
    if (core.stopped) return;
    core.stopping = true;
    const auto start = Clock::now();
    if (!core.running) {
        beast::error_code ignored;
        core.acceptor.close(ignored);
        core.abandoned = !core.workers.shutdown(start + ABANDON_AFTER);
        core.abandoned = !core.uploads.shutdown(start + ABANDON_AFTER) || core.abandoned;
        core.stopped = true;
        return;
    }
    asio::post(core.acceptor.get_executor(), [&core] {
        beast::error_code ignored;
        core.acceptor.close(ignored);
        if (core.accept_retry) core.accept_retry->cancel();
    });
    // Connections between requests close now; answers in progress get the grace period.
    for (auto& s : core.live_sessions()) asio::post(s->executor(), [s] { s->on_stop(); });
    {
        std::unique_lock lock(core.mutex);
        core.settled.wait_until(lock, start + core.limits.shutdown_grace, [&] { return core.busy == 0; });
    }
    for (auto& s : core.live_sessions()) asio::post(s->executor(), [s] { s->close(); });
    core.guard.reset();
    {
        std::unique_lock lock(core.mutex);
        // With every socket closed the I/O threads run out of work at once; a handler finishing
        // late may still post to them, so they are stopped if they linger.
        if (!core.settled.wait_for(lock, ABANDON_AFTER / 2, [&] { return core.io_done; })) {
            core.ioc.stop();
            core.settled.wait(lock, [&] { return core.io_done; });
        }
    }
    core.abandoned = !core.workers.shutdown(Clock::now() + ABANDON_AFTER / 2);
    core.abandoned = !core.uploads.shutdown(Clock::now() + ABANDON_AFTER / 2) || core.abandoned;
    core.running = false;
    core.stopped = true;
}

bool Server::is_running() const {
    return impl_->core.running && !impl_->core.stopping;
}

std::size_t Server::connections() const {
    std::lock_guard lock(impl_->core.mutex);
    return impl_->core.open;
}

}  // namespace tw::app
