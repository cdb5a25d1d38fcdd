#include "core/net.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>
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

    CURLcode rc = curl_easy_perform(h);
    curl_slist_free_all(headers);
    if (rc != CURLE_OK) {
        reply.timed_out = rc == CURLE_OPERATION_TIMEDOUT;
        reply.error = sink.overflow ? "the answer is larger than allowed" : curl_easy_strerror(rc);
        reply.body.clear();
        return reply;
    }
    reply.connected = true;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
    // A service that refuses a request may quote it back, token and all; its message is logged
    // and shown to the student, so what we sent is masked first.
    if (!reply.ok()) {
        auto secrets = credentials_of(request);
        if (!secrets.empty()) {
            scrub(reply.body, secrets);
            for (auto& [name, value] : reply.headers) scrub(value, secrets);
        }
    }
    return reply;
}

Reply fetch(const Request& request) {
    Client client;
    return client.perform(request);
}

}  // namespace tw::net
