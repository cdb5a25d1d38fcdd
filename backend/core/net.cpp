#include "core/net.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "core/text.hpp"

namespace tw::net {

namespace {

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
    std::string* body;
    std::size_t max;
    bool overflow = false;
};

size_t on_body(char* data, size_t size, size_t count, void* out) {
    auto* sink = static_cast<Sink*>(out);
    std::size_t n = size * count;
    if (sink->max && sink->body->size() + n > sink->max) {
        sink->overflow = true;
        return 0;  // stops the transfer
    }
    sink->body->append(data, n);
    return n;
}

// The addresses of a pinned request, in the form the socket callback compares.
struct Allowed {
    std::vector<in_addr> v4;
    std::vector<in6_addr> v6;

    explicit Allowed(const Pin& pin) {
        for (const auto& text : pin.addresses) {
            in_addr a4{};
            in6_addr a6{};
            if (inet_pton(AF_INET, text.c_str(), &a4) == 1)
                v4.push_back(a4);
            else if (inet_pton(AF_INET6, text.c_str(), &a6) == 1)
                v6.push_back(a6);
        }
    }

    [[nodiscard]] bool permits(const curl_sockaddr& to) const {
        if (to.family == AF_INET) {
            const auto& sin = reinterpret_cast<const sockaddr_in&>(to.addr);
            for (const auto& a : v4)
                if (a.s_addr == sin.sin_addr.s_addr) return true;
        } else if (to.family == AF_INET6) {
            const auto& sin6 = reinterpret_cast<const sockaddr_in6&>(to.addr);
            for (const auto& a : v6)
                if (std::memcmp(&a, &sin6.sin6_addr, sizeof a) == 0) return true;
        }
        return false;
    }
};

// The last word on where a pinned request goes: whatever curl resolved, a socket opens only
// towards an address on the list.
curl_socket_t open_pinned(void* clientp, curlsocktype purpose, curl_sockaddr* address) {
    const auto* allowed = static_cast<const Allowed*>(clientp);
    if (purpose != CURLSOCKTYPE_IPCXN || !allowed->permits(*address)) return CURL_SOCKET_BAD;
    return socket(address->family, address->socktype, address->protocol);
}

size_t on_header(char* data, size_t size, size_t count, void* out) {
    auto* headers = static_cast<std::multimap<std::string, std::string>*>(out);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        headers->clear();  // a new response block (after a 100 Continue or a redirect)
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        headers->emplace(text::lower(text::trim(line.substr(0, colon))),
                         std::string(text::trim(line.substr(colon + 1))));
    }
    return size * count;
}

// The host names and addresses a pinned request lives by; kept until its transfer is over.
class Pinning {
public:
    Pinning() = default;
    Pinning(const Pinning&) = delete;
    Pinning& operator=(const Pinning&) = delete;
    ~Pinning() { curl_slist_free_all(resolve_); }

    void apply(CURL* h, const Pin& pin) {
        allowed_.emplace(pin);
        if (!pin.host.empty()) {
            std::string entry;
            for (const auto& a : pin.addresses) {
                if (!entry.empty()) entry += ',';
                entry += a.find(':') == std::string::npos ? a : "[" + a + "]";
            }
            std::string key = pin.host + ":" + std::to_string(pin.port);
            // Drop what an earlier request of this client pinned for the same host first.
            resolve_ = curl_slist_append(resolve_, ("-" + key).c_str());
            resolve_ = curl_slist_append(resolve_, (key + ":" + entry).c_str());
            curl_easy_setopt(h, CURLOPT_RESOLVE, resolve_);
        }
        curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &open_pinned);
        curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &*allowed_);
    }

private:
    curl_slist* resolve_ = nullptr;
    std::optional<Allowed> allowed_;
};

// What every exchange sets alike; `body` and `pinning` must outlive the transfer.
void set_common_options(CURL* h, const Request& request, const std::string* body, curl_slist* headers,
                        Pinning& pinning) {
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    // A body would turn a plain GET into a POST; a GET that carries one names its method.
    if (request.method == "GET" && !body) {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (body) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "Tallyworth");
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.redirects == Redirects::Follow ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
    if (request.pin) {
        pinning.apply(h, *request.pin);  // no proxy: the pinned addresses are the only way out
    } else if (request.proxy) {
        curl_easy_setopt(h, CURLOPT_PROXY, request.proxy->url.c_str());
        const bool secure = text::lower(std::string_view(request.url).substr(0, 8)) == "https://";
        const bool tunnel = secure || request.proxy->tunnel == Proxy::Tunnel::Always;
        curl_easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, tunnel ? 1L : 0L);
    }
}

// curl's low-speed check counts whole seconds and averages over several, so an exact read
// time-out is kept by running the exchange as a Stream, which times each wait.
Reply exchange_as_stream(const Request& request) {
    Reply reply;
    Stream stream(request);
    if (!stream.connected()) {
        reply.timed_out = stream.timed_out();
        reply.error = stream.error();
        return reply;
    }
    std::string body = stream.rest();
    if (!stream.error().empty()) {
        reply.timed_out = stream.timed_out();
        reply.error = stream.error();
        return reply;
    }
    reply.connected = true;
    reply.status = stream.status();
    reply.headers = stream.headers();
    reply.body = std::move(body);
    return reply;
}

// Values of the credentials a request carried in its headers (a bearer token, an API key, a
// cookie). Short values are left out: replacing them would garble ordinary words.
std::vector<std::string> credentials_of(const Request& request) {
    constexpr std::size_t SHORTEST = 8;
    std::vector<std::string> out;
    auto add = [&](std::string_view value) {
        value = text::trim(value);
        if (value.size() >= SHORTEST) out.emplace_back(value);
    };
    for (const auto& line : request.headers) {
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = text::lower(text::trim(std::string_view(line).substr(0, colon)));
        std::string_view value = text::trim(std::string_view(line).substr(colon + 1));
        if (name == "authorization" || name == "proxy-authorization") {
            add(value);
            if (auto space = value.find(' '); space != std::string_view::npos) add(value.substr(space + 1));
        } else if (name == "cookie") {
            for (auto pair : text::split(value, ';'))
                if (auto eq = pair.find('='); eq != std::string_view::npos) add(pair.substr(eq + 1));
        } else if (name.find("token") != std::string::npos || name.find("key") != std::string::npos ||
                   name.find("secret") != std::string::npos || name.find("password") != std::string::npos) {
            add(value);
        }
    }
    // The proxy's password, should the proxy or the target quote it back.
    if (request.proxy) {
        std::string_view address = request.proxy->url;
        if (auto scheme = address.find("://"); scheme != std::string_view::npos) address.remove_prefix(scheme + 3);
        address = address.substr(0, address.find_first_of("/?#"));
        if (auto at = address.rfind('@'); at != std::string_view::npos) {
            std::string_view userinfo = address.substr(0, at);
            if (auto colon = userinfo.find(':'); colon != std::string_view::npos) {
                add(userinfo.substr(colon + 1));
                add(text::percent_decode(userinfo.substr(colon + 1)));
            }
        }
    }
    // Longest first, so a whole "Bearer abc" goes before its "abc".
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    return out;
}

void scrub(std::string& text, const std::vector<std::string>& secrets) {
    static constexpr std::string_view MASK = "[redacted]";
    for (const auto& secret : secrets) {
        for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + MASK.size()))
            text.replace(at, secret.size(), MASK);
    }
}

// A service that refuses a request may quote it back, token and all; its message is logged and
// shown to the student. So every way an answer is read (the easy handle, a stream, a stream read
// whole) hands out a refusal's headers and body only through this mask of what was sent. A 2xx
// answer is the service's data and stays as it came.
class Mask {
public:
    explicit Mask(const Request& request) : secrets_(credentials_of(request)) {}

    // Once the final status is known.
    void arm(long status) { armed_ = !secrets_.empty() && (status < 200 || status >= 300); }
    [[nodiscard]] bool armed() const { return armed_; }

    // Whole texts only: a credential cut in two by the network is whole again by the time a line,
    // a body or a header value is handed out.
    void apply(std::string& text) const {
        if (armed_) scrub(text, secrets_);
    }
    void apply(std::multimap<std::string, std::string>& headers) const {
        for (auto& [name, value] : headers) apply(value);
    }

private:
    std::vector<std::string> secrets_;
    bool armed_ = false;
};

}  // namespace

std::optional<std::string> Reply::header(std::string_view name) const {
    auto it = headers.find(text::lower(name));
    if (it == headers.end()) return std::nullopt;
    return it->second;
}

struct Client::Impl {
    CURL* handle = nullptr;
};

Client::Client() : impl_(std::make_unique<Impl>()) {
    global_init();
    impl_->handle = curl_easy_init();
}

Client::~Client() {
    if (impl_->handle) curl_easy_cleanup(impl_->handle);
}

Reply Client::perform(const Request& request) {
    if (request.timing == Timing::Exact) return exchange_as_stream(request);
    Reply reply;
    CURL* h = impl_->handle;
    if (!h) {
        reply.error = "could not create an HTTP client";
        return reply;
    }
    curl_easy_reset(h);
    curl_slist* headers = nullptr;
    for (const auto& line : request.headers) headers = curl_slist_append(headers, line.c_str());
    Sink sink{&reply.body, request.max_body};

    Pinning pinning;
    set_common_options(h, request, request.body ? &*request.body : nullptr, headers, pinning);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    // libcurl has no read time-out of its own: "below one byte a second for N seconds" is one.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(std::chrono::ceil<std::chrono::seconds>(request.idle_timeout).count()));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &reply.headers);

    CURLcode rc = curl_easy_perform(h);
    curl_slist_free_all(headers);
    if (rc != CURLE_OK) {
        reply.timed_out = rc == CURLE_OPERATION_TIMEDOUT;
        reply.too_large = sink.overflow;
        reply.error = sink.overflow ? "the answer is larger than allowed" : curl_easy_strerror(rc);
        // The status line had come before the body outgrew its limit.
        if (sink.overflow) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
        reply.body.clear();
    } else {
        reply.connected = true;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
    }
    Mask mask(request);
    mask.arm(reply.status);
    mask.apply(reply.headers);
    mask.apply(reply.body);
    return reply;
}

Reply fetch(const Request& request) {
    Client client;
    return client.perform(request);
}

RequestBuilder::RequestBuilder(std::string_view base_url, std::string_view path) {
    request_.url.reserve(base_url.size() + path.size());
    request_.url.append(base_url).append(path);
    if (request_.url.find('?') != std::string::npos) separator_ = '&';
}

RequestBuilder& RequestBuilder::method(std::string_view method) {
    request_.method = method;
    return *this;
}

RequestBuilder& RequestBuilder::query(std::string_view key, std::string_view value) {
    request_.url += separator_;
    request_.url += text::percent_encode(key);
    request_.url += '=';
    request_.url += text::percent_encode(value);
    separator_ = '&';
    return *this;
}

RequestBuilder& RequestBuilder::header(std::string_view name, std::string_view value) {
    std::string line(name);
    line.append(": ").append(value);
    request_.headers.push_back(std::move(line));
    return *this;
}

RequestBuilder& RequestBuilder::bearer(std::string_view token) {
    return header("Authorization", "Bearer " + std::string(token));
}

RequestBuilder& RequestBuilder::body(std::string body, std::string_view content_type) {
    header("Content-Type", content_type);
    request_.body = std::move(body);
    return *this;
}

RequestBuilder& RequestBuilder::json(const nlohmann::json& body) {
    return this->body(body.dump(), "application/json");
}

RequestBuilder& RequestBuilder::timeout(std::chrono::milliseconds both) {
    request_.connect_timeout = request_.idle_timeout = both;
    return *this;
}

RequestBuilder& RequestBuilder::connect_timeout(std::chrono::milliseconds limit) {
    request_.connect_timeout = limit;
    return *this;
}

RequestBuilder& RequestBuilder::idle_timeout(std::chrono::milliseconds limit) {
    request_.idle_timeout = limit;
    return *this;
}

RequestBuilder& RequestBuilder::total_timeout(std::chrono::milliseconds limit) {
    request_.total_timeout = limit;
    return *this;
}

RequestBuilder& RequestBuilder::timing(Timing timing) {
    request_.timing = timing;
    return *this;
}

RequestBuilder& RequestBuilder::max_body(std::size_t bytes) {
    request_.max_body = bytes;
    return *this;
}

RequestBuilder& RequestBuilder::pin(Pin pin) {
    request_.pin = std::move(pin);
    return *this;
}

RequestBuilder& RequestBuilder::proxy(Proxy proxy) {
    request_.proxy = std::move(proxy);
    return *this;
}

RequestBuilder& RequestBuilder::stop(std::stop_token stop) {
    request_.stop = std::move(stop);
    return *this;
}

std::expected<nlohmann::json, JsonError> json_reply(const Reply& reply, Statuses statuses) {
    if (!reply.connected) return std::unexpected(JsonError{JsonError::Problem::NoAnswer, reply.error});
    if (statuses == Statuses::Success && !reply.ok())
        return std::unexpected(JsonError{JsonError::Problem::Status, "HTTP " + std::to_string(reply.status)});
    auto parsed = nlohmann::json::parse(reply.body, nullptr, false);
    if (parsed.is_discarded()) return std::unexpected(JsonError{JsonError::Problem::NotJson, "the answer is not JSON"});
    return parsed;
}

// A stream is one easy handle on a multi handle of its own: curl_multi_perform moves the transfer
// on only while a pull waits for more, and whatever one socket read brings is kept in `buffer`.
struct Stream::Impl {
    using Clock = std::chrono::steady_clock;

    explicit Impl(const Request& request) : mask(request) {}

    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    curl_slist* request_headers = nullptr;
    std::string request_body;  // curl reads the body from here while sending
    Pinning pinning;

    std::multimap<std::string, std::string> headers;
    long status = 0;
    bool headers_done = false;
    bool finished = false;  // the transfer is over (complete, failed or closed)
    bool failed = false;
    bool timed_out = false;
    bool overflow = false;
    std::string error;

    Mask mask;
    std::string masked_line;  // the line handed out last, when the mask had to change it

    std::string buffer;
    std::size_t start = 0;    // first byte not yet handed out
    std::size_t scanned = 0;  // bytes from `start` known to hold no line feed
    std::size_t max_held = 0;
    bool follow = false;

    Clock::duration idle{};
    bool dialled = false;  // the connection is up and the request going out
    Clock::time_point last_progress{};

    // The request's stop: raised from another thread, it wakes a pull that waits on the socket.
    struct Wake {
        Impl* s;
        void operator()() const noexcept {
            s->stop_requested.store(true);
            curl_multi_wakeup(s->multi);
        }
    };
    std::atomic<bool> stop_requested{false};
    bool stopped = false;
    std::optional<std::stop_callback<Wake>> watch;

    ~Impl() { release(); }

    void release() {
        // First, so that no wake-up can reach the multi handle while it goes away (the callback's
        // end waits for one running on another thread).
        watch.reset();
        if (easy) {
            if (multi) curl_multi_remove_handle(multi, easy);
            curl_easy_cleanup(easy);
            easy = nullptr;
        }
        if (multi) {
            curl_multi_cleanup(multi);
            multi = nullptr;
        }
        if (request_headers) {
            curl_slist_free_all(request_headers);
            request_headers = nullptr;
        }
    }

    void fail(std::string why, bool timeout = false) {
        failed = true;
        finished = true;
        timed_out = timeout;
        error = std::move(why);
        release();
    }

    static size_t on_body(char* data, size_t size, size_t count, void* self) {
        auto* s = static_cast<Impl*>(self);
        std::size_t n = size * count;
        s->headers_done = true;
        s->last_progress = Clock::now();
        if (s->max_held && s->buffer.size() - s->start + n > s->max_held) {
            s->overflow = true;
            return 0;  // stops the transfer
        }
        s->buffer.append(data, n);
        return n;
    }

    static size_t on_header(char* data, size_t size, size_t count, void* self) {
        auto* s = static_cast<Impl*>(self);
        std::size_t n = size * count;
        s->last_progress = Clock::now();
        std::string_view line(data, n);
        if (line.starts_with("HTTP/")) {
            s->headers.clear();
        } else if (line == "\r\n" || line == "\n") {
            long code = 0;
            curl_easy_getinfo(s->easy, CURLINFO_RESPONSE_CODE, &code);
            // Neither a 1xx interim answer nor a redirect that curl is about to follow.
            bool followed = s->follow && code >= 300 && code < 400 && s->headers.contains("location");
            if (code >= 200 && !followed) {
                s->status = code;
                s->headers_done = true;
            }
        } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
            s->headers.emplace(text::lower(text::trim(line.substr(0, colon))),
                               std::string(text::trim(line.substr(colon + 1))));
        }
        return n;
    }

    // Called once the connection (and any TLS) is up: from here the idle time-out runs.
    static int on_dialled(void* self, char*, char*, int, int) {
        auto* s = static_cast<Impl*>(self);
        s->dialled = true;
        s->last_progress = Clock::now();
        return CURL_PREREQFUNC_OK;
    }

    // Moves the transfer on until ready() holds or the transfer is over; false when it is over
    // without ready() holding.
    template <typename Ready>
    bool pump(Ready ready) {
        auto wait_start = Clock::now();
        // A reader that went away is handed nothing more, not even lines already buffered.
        if (stopped) return false;
        for (;;) {
            if (stop_requested.load() && !finished) {
                stopped = true;
                fail("stopped: the reader went away");
                return false;
            }
            if (ready()) return true;
            if (finished) return false;
            int running = 0;
            if (CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
                fail(curl_multi_strerror(mc));
                return false;
            }
            int queued = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
                if (msg->msg != CURLMSG_DONE) continue;
                CURLcode rc = msg->data.result;
                if (rc != CURLE_OK) {
                    fail(overflow ? "the answer is larger than allowed" : curl_easy_strerror(rc),
                         rc == CURLE_OPERATION_TIMEDOUT);
                } else {
                    if (!headers_done) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
                    headers_done = true;
                    finished = true;
                    release();
                }
            }
            if (ready()) return true;
            if (finished) return false;

            // Before the connection is up, curl's own connect time-out rules.
            int wait_ms = 1000;
            if (dialled) {
                auto deadline = std::max(last_progress, wait_start) + idle;
                auto now = Clock::now();
                if (now >= deadline) {
                    fail(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT), true);
                    return false;
                }
                auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
                wait_ms = static_cast<int>(std::min<long long>(left, wait_ms));
            }
            if (CURLMcode mc = curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr); mc != CURLM_OK) {
                fail(curl_multi_strerror(mc));
                return false;
            }
        }
    }

    [[nodiscard]] bool has_line() {
        if (start + scanned >= buffer.size()) return false;
        const char* from = buffer.data() + start + scanned;
        if (std::memchr(from, '\n', buffer.size() - start - scanned)) return true;
        scanned = buffer.size() - start;
        return false;
    }
};

Stream::Stream(const Request& request) : impl_(std::make_unique<Impl>(request)) {
    global_init();
    auto& s = *impl_;
    s.multi = curl_multi_init();
    s.easy = curl_easy_init();
    if (!s.multi || !s.easy) {
        s.fail("could not create an HTTP client");
        return;
    }
    s.idle = request.idle_timeout;
    s.max_held = request.max_body;
    s.follow = request.redirects == Redirects::Follow;
    CURL* h = s.easy;
    for (const auto& line : request.headers) s.request_headers = curl_slist_append(s.request_headers, line.c_str());
    // A body of some size would otherwise wait up to a second for "100 Continue".
    s.request_headers = curl_slist_append(s.request_headers, "Expect:");

    if (request.body) s.request_body = *request.body;
    set_common_options(h, request, request.body ? &s.request_body : nullptr, s.request_headers, s.pinning);
    // No compressed answers: a sender's compressor would hold events back until it has a block.
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Impl::on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, impl_.get());
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Impl::on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, impl_.get());
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &Impl::on_dialled);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, impl_.get());
    if (CURLMcode mc = curl_multi_add_handle(s.multi, h); mc != CURLM_OK) {
        s.fail(curl_multi_strerror(mc));
        return;
    }
    // A stop already requested runs the callback here, and the first pump ends the exchange.
    if (request.stop.stop_possible()) s.watch.emplace(request.stop, Impl::Wake{&s});
    (void)s.pump([&s] { return s.headers_done; });
    s.mask.arm(s.status);
    s.mask.apply(s.headers);
}

Stream::~Stream() = default;
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;

bool Stream::connected() const {
    return impl_->headers_done;
}
bool Stream::timed_out() const {
    return impl_->timed_out;
}
long Stream::status() const {
    return impl_->status;
}
const std::string& Stream::error() const {
    return impl_->error;
}

const std::multimap<std::string, std::string>& Stream::headers() const {
    return impl_->headers;
}

std::optional<std::string> Stream::header(std::string_view name) const {
    auto it = impl_->headers.find(text::lower(name));
    if (it == impl_->headers.end()) return std::nullopt;
    return it->second;
}

Stream::Pull Stream::next(std::string_view& line) {
    auto& s = *impl_;
    // What was handed out last time is no longer needed; drop it once it is most of the buffer.
    if (s.start > 0 && s.start * 2 >= s.buffer.size()) {
        s.buffer.erase(0, s.start);
        s.start = 0;
    }
    // A line is whole before it is handed out, so the mask sees a credential whole even when it
    // came in two reads.
    auto hand_out = [&s, &line](std::string_view view) {
        if (!s.mask.armed()) {
            line = view;
            return;
        }
        s.masked_line.assign(view);
        s.mask.apply(s.masked_line);
        line = s.masked_line;
    };
    if (!s.pump([&s] { return s.has_line(); })) {
        if (s.start < s.buffer.size() && !s.failed) {  // a last line without its line end
            hand_out(std::string_view(s.buffer).substr(s.start));
            s.start = s.buffer.size();
            s.scanned = 0;
            return Pull::Line;
        }
        return s.failed ? Pull::Failed : Pull::End;
    }
    auto end = s.buffer.find('\n', s.start + s.scanned);
    std::string_view view(s.buffer.data() + s.start, end - s.start);
    if (view.ends_with('\r')) view.remove_suffix(1);
    hand_out(view);
    s.start = end + 1;
    s.scanned = 0;
    return Pull::Line;
}

std::string Stream::rest() {
    auto& s = *impl_;
    (void)s.pump([] { return false; });
    std::string out = s.buffer.substr(std::min(s.start, s.buffer.size()));
    s.mask.apply(out);
    s.buffer.clear();
    s.start = s.scanned = 0;
    if (!s.finished) {
        s.finished = true;
        s.release();
    }
    return out;
}

bool Stream::stopped() const {
    return impl_->stopped;
}

void Stream::close() {
    auto& s = *impl_;
    s.buffer.clear();
    s.start = s.scanned = 0;
    if (s.finished) return;
    s.finished = true;
    s.release();
}

}  // namespace tw::net
