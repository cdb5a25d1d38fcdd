// The Canvas transport: one libcurl easy handle per operation, Bearer token in the header only,
// redirects never followed, Link pagination guarded to the connected origin.

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "canvas/canvas.hpp"
#include "shell/log.hpp"
#include "shell/text.hpp"

namespace tw::canvas {

namespace {

auto logger() { return log::get("canvas"); }

using text::lower;
using text::trim;

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One HTTP client for one operation (a whole pagination, or one read); closed when it dies.
class Client {
public:
    explicit Client(const std::optional<std::string>& token) {
        global_init();
        handle_ = curl_easy_init();
        headers_ = curl_slist_append(headers_, "Accept: application/json");
        if (token) headers_ = curl_slist_append(headers_, ("Authorization: Bearer " + *token).c_str());
    }
    ~Client() {
        curl_slist_free_all(headers_);
        if (handle_) curl_easy_cleanup(handle_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    Reply get(const std::string& url) {
        Reply reply;
        if (!handle_) {
            reply.error = "could not create an HTTP client";
            return reply;
        }
        CURL* h = handle_;
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers_);
        curl_easy_setopt(h, CURLOPT_USERAGENT, "Tallyworth");
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
        // 20 seconds to connect, and no 20-second stretch without a byte either way.
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, TIMEOUT_SECONDS);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, TIMEOUT_SECONDS);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Client::on_body);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply.body);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Client::on_header);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &reply.headers);

        CURLcode rc = curl_easy_perform(h);
        if (rc != CURLE_OK) {
            reply.timed_out = rc == CURLE_OPERATION_TIMEDOUT;
            reply.error = curl_easy_strerror(rc);
            reply.body.clear();
            return reply;
        }
        reply.connected = true;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
        return reply;
    }

private:
    static size_t on_body(char* data, size_t size, size_t count, void* out) {
        static_cast<std::string*>(out)->append(data, size * count);
        return size * count;
    }
    static size_t on_header(char* data, size_t size, size_t count, void* out) {
        auto* headers = static_cast<std::multimap<std::string, std::string>*>(out);
        std::string_view line(data, size * count);
        if (line.starts_with("HTTP/")) {
            headers->clear();  // a new response block (after a 100 Continue)
        } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
            headers->emplace(lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
        }
        return size * count;
    }

    CURL* handle_ = nullptr;
    curl_slist* headers_ = nullptr;
};

std::string escape(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            static const char* hex = "0123456789ABCDEF";
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string with_query(std::string url, const Query& query) {
    char sep = url.find('?') == std::string::npos ? '?' : '&';
    for (const auto& param : query) {
        for (const auto& value : param.values) {
            url += sep;
            url += escape(param.key) + "=" + escape(value);
            sep = '&';
        }
    }
    return url;
}

// The parts of an absolute URL that decide where a request goes.
struct Origin {
    std::string scheme;
    std::string host;
    int port = 0;
};

std::optional<Origin> origin_of(std::string_view url) {
    auto sep = url.find("://");
    if (sep == std::string_view::npos || sep == 0) return std::nullopt;
    Origin o;
    o.scheme = lower(url.substr(0, sep));
    std::string_view rest = url.substr(sep + 3);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    std::string_view port;
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(0, close + 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            port = after.substr(1);
        }
    } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty()) return std::nullopt;
    o.host = lower(host);
    if (port.empty()) {
        if (o.scheme == "http") o.port = 80;
        else if (o.scheme == "https") o.port = 443;
        else return std::nullopt;
    } else {
        auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), o.port);
        if (ec != std::errc() || end != port.data() + port.size()) return std::nullopt;
    }
    return o;
}

Failure disconnected(std::string message) { return Failure{FailureKind::Disconnected, 0, {}, std::move(message)}; }

// Turns one reply into its failure, or none when it is a 2xx answer.
std::optional<Failure> failure_of(const Reply& reply, const std::string& path) {
    if (!reply.connected) {
        return Failure{FailureKind::Unreachable, 0, {},
                       "GET " + path + (reply.timed_out ? " timed out: " : " failed: ") + reply.error};
    }
    if (reply.status < 200 || reply.status >= 300) {
        return Failure{FailureKind::Rejected, reply.status, reply.body,
                       "GET " + path + " answered HTTP " + std::to_string(reply.status)};
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> Reply::header(std::string_view name) const {
    auto it = headers.find(lower(name));
    if (it == headers.end()) return std::nullopt;
    return it->second;
}

Result<Json> paginate(const std::string& path, const Query& query) {
    auto pair = config::canvas_pair();
    if (!pair.token) return std::unexpected(disconnected("no Canvas token configured"));
    Client client(pair.token);
    Json items = Json::array();
    std::string url = with_query(pair.base_url + path, query);
    for (;;) {
        Reply reply = client.get(url);
        if (auto failed = failure_of(reply, path)) return std::unexpected(std::move(*failed));
        Json page = Json::parse(reply.body, nullptr, false);
        if (!page.is_array()) {
            return std::unexpected(Failure{FailureKind::BadData, reply.status, {},
                                           "GET " + path + " did not answer a JSON list"});
        }
        for (auto& item : page) items.push_back(std::move(item));
        auto next = safe_next(reply.header("link").value_or(""), pair.base_url);
        if (!next) break;
        url = std::move(*next);
    }
    return items;
}

Result<Json> get_one(const std::string& path, const Query& query) {
    auto pair = config::canvas_pair();
    if (!pair.token) return std::unexpected(disconnected("no Canvas token configured"));
    Client client(pair.token);
    Reply reply = client.get(with_query(pair.base_url + path, query));
    if (auto failed = failure_of(reply, path)) return std::unexpected(std::move(*failed));
    Json object = Json::parse(reply.body, nullptr, false);
    if (!object.is_object()) {
        return std::unexpected(Failure{FailureKind::BadData, reply.status, {},
                                       "GET " + path + " did not answer a JSON object"});
    }
    return object;
}

std::optional<std::string> next_link(std::string_view header) {
    for (auto entry : text::split(header, ',')) {
        auto segments = text::split(entry, ';');
        if (segments.size() < 2) continue;
        std::string_view url = trim(segments[0]);
        while (!url.empty() && (url.front() == '<' || url.front() == '>')) url.remove_prefix(1);
        while (!url.empty() && (url.back() == '<' || url.back() == '>')) url.remove_suffix(1);
        for (std::size_t i = 1; i < segments.size(); ++i) {
            if (lower(trim(segments[i])) == "rel=\"next\"") return std::string(url);
        }
    }
    return std::nullopt;
}

std::optional<std::string> safe_next(std::string_view header, std::string_view base_url) {
    auto next = next_link(header);
    if (!next || base_url.empty()) return std::nullopt;
    auto base = origin_of(base_url);
    auto target = origin_of(*next);
    if (!base || !target) return std::nullopt;
    if (base->scheme != target->scheme || base->host != target->host || base->port != target->port) {
        // Never send the token to a host the student did not connect.
        logger()->warn("pagination stopped: the next page is on another origin");
        return std::nullopt;
    }
    return next;
}

std::string canvas_reason(std::string_view body) {
    Json parsed = Json::parse(body, nullptr, false);
    if (!parsed.is_object()) return {};
    auto errors = parsed.find("errors");
    if (errors == parsed.end() || !errors->is_array() || errors->empty() || !(*errors)[0].is_object()) return {};
    const Json& first = (*errors)[0];
    auto message = first.find("message");
    if (message == first.end() || message->is_null()) return {};
    std::string text = message->is_string() ? message->get<std::string>() : message->dump();
    return std::string(trim(text));
}

std::string canvas_reason(const Failure& failure) { return canvas_reason(failure.body); }

std::string reason_suffix(const Failure& failure) {
    std::string reason = canvas_reason(failure);
    return reason.empty() ? std::string{} : " — " + reason;
}

std::filesystem::path fixtures_dir() { return config::settings().root_dir / "fixtures" / "canvas"; }

Result<Json> load_fixture(const std::string& name) {
    auto file = fixtures_dir() / name;
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) {
        return std::unexpected(Failure{FailureKind::MissingFixture, 0, {}, "fixture " + name + " is missing"});
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::unexpected(Failure{FailureKind::BadData, 0, {}, "fixture " + name + " is unreadable"});
    std::stringstream buf;
    buf << in.rdbuf();
    Json parsed = Json::parse(buf.str(), nullptr, false);
    if (parsed.is_discarded()) {
        return std::unexpected(Failure{FailureKind::BadData, 0, {}, "fixture " + name + " is not JSON"});
    }
    return parsed;
}

std::string normalize_canvas_url(std::optional<std::string_view> text) {
    if (!text) return {};
    std::string url(trim(*text));
    if (url.empty()) return {};
    if (url.find("://") == std::string::npos) url = "https://" + url;
    auto sep = url.find("://");
    std::string scheme = lower(std::string_view(url).substr(0, sep));
    std::string rest = url.substr(sep + 3);
    std::string authority = rest.substr(0, rest.find_first_of("/?#"));
    if ((scheme != "http" && scheme != "https") || authority.empty()) return {};
    // An origin carries no user name or password: a pasted "https://me:pw@school..." must not
    // leave its password in the keychain or on the connect screen.
    std::string_view host_port = authority;
    if (auto at = host_port.rfind('@'); at != std::string_view::npos) host_port.remove_prefix(at + 1);
    // "https://:8443" or "https://user@" has an authority but names no host.
    std::string_view host = host_port;
    if (!host.starts_with('[')) host = host.substr(0, host.rfind(':'));
    if (host.empty()) return {};
    return scheme + "://" + std::string(host_port);
}

std::expected<Json, std::string> whoami(const std::string& base_url, const std::string& token) {
    Client client(token);
    Reply reply = client.get(base_url + "/api/v1/users/self");
    if (!reply.connected) return std::unexpected(std::string(REASON_UNREACHABLE));
    if (reply.status == 401) {
        Failure f{FailureKind::Rejected, 401, reply.body, {}};
        std::string reason = "Canvas rejected the token (HTTP 401)" + reason_suffix(f);
        while (!reason.empty() && reason.back() == '.') reason.pop_back();
        return std::unexpected(reason + ".");
    }
    if (reply.status == 200) {
        Json profile = Json::parse(reply.body, nullptr, false);
        if (profile.is_object()) return profile;
    }
    return std::unexpected(std::string(REASON_NOT_CANVAS));
}

}  // namespace tw::canvas
