#include "core/net.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <mutex>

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
            if (inet_pton(AF_INET, text.c_str(), &a4) == 1) v4.push_back(a4);
            else if (inet_pton(AF_INET6, text.c_str(), &a6) == 1) v6.push_back(a6);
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
        headers->emplace(text::lower(text::trim(line.substr(0, colon))), std::string(text::trim(line.substr(colon + 1))));
    }
    return size * count;
}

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

    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    if (request.method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (request.body) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "Tallyworth");
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.redirects == Redirects::Follow ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, request.connect_timeout_s);
    // libcurl has no read time-out of its own: "below one byte a second for N seconds" is one.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, request.idle_timeout_s);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, request.total_timeout_s);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &reply.headers);

    curl_slist* resolve = nullptr;
    std::optional<Allowed> allowed;
    if (request.pin) {
        const Pin& pin = *request.pin;
        allowed.emplace(pin);
        if (!pin.host.empty()) {
            std::string entry;
            for (const auto& a : pin.addresses) {
                if (!entry.empty()) entry += ',';
                entry += a.find(':') == std::string::npos ? a : "[" + a + "]";
            }
            std::string key = pin.host + ":" + std::to_string(pin.port);
            // Drop what an earlier request of this client pinned for the same host first.
            resolve = curl_slist_append(resolve, ("-" + key).c_str());
            resolve = curl_slist_append(resolve, (key + ":" + entry).c_str());
            curl_easy_setopt(h, CURLOPT_RESOLVE, resolve);
        }
        curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &open_pinned);
        curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &*allowed);
    }

    CURLcode rc = curl_easy_perform(h);
    curl_slist_free_all(headers);
    curl_slist_free_all(resolve);
    if (rc != CURLE_OK) {
        reply.timed_out = rc == CURLE_OPERATION_TIMEDOUT;
        reply.too_large = sink.overflow;
        reply.error = sink.overflow ? "the answer is larger than allowed" : curl_easy_strerror(rc);
        // The status line had come before the body outgrew its limit.
        if (sink.overflow) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
        reply.body.clear();
        return reply;
    }
    reply.connected = true;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
    return reply;
}

Reply fetch(const Request& request) {
    Client client;
    return client.perform(request);
}

}  // namespace tw::net
