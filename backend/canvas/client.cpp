// The Canvas transport: one HTTP client per operation, Bearer token in the header only,
// redirects never followed, Link pagination guarded to the connected origin.

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <unordered_set>

#include "canvas/read.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/net.hpp"
#include "core/text.hpp"
#include "core/url.hpp"

namespace tw::canvas {

namespace {

auto logger() {
    return log::get("canvas");
}

using net::Reply;
using text::lower;
using text::trim;

// One HTTP client for one operation (a whole pagination, or one read), with the token in the
// Authorization header only.
class Client {
public:
    explicit Client(const std::optional<std::string>& token) : token_(token) {}

    // The address of the first read: the path under the Canvas address, with its query.
    static std::string address(const std::string& base_url, const std::string& path, const Query& query) {
        net::RequestBuilder request(base_url, path);
        for (const auto& param : query)
            for (const auto& value : param.values) request.query(param.key, value);
        return std::move(request).build().url;
    }
    Reply get(const std::string& url) { return send(net::RequestBuilder(url)); }

private:
    Reply send(net::RequestBuilder request) {
        request.header("Accept", "application/json").timeout(TIMEOUT);
        if (token_) request.bearer(*token_);
        return client_.perform(std::move(request).build());
    }

    net::Client client_;
    std::optional<std::string> token_;
};

Failure disconnected(std::string message) {
    return Failure{FailureKind::Disconnected, 0, {}, std::move(message)};
}

// The body of a 2xx reply as JSON of the expected shape (`what`: "a JSON list"), or its failure.
template <typename Shaped>
Result<Json> read_reply(const Reply& reply, const std::string& path, std::string_view what, Shaped shaped) {
    auto body = net::json_reply(reply);
    if (body && shaped(*body)) return std::move(*body);
    using Problem = net::JsonError::Problem;
    const Problem problem = body ? Problem::NotJson : body.error().problem;
    if (problem == Problem::NoAnswer) {
        return std::unexpected(Failure{FailureKind::Unreachable,
                                       0,
                                       {},
                                       "GET " + path + (reply.timed_out ? " timed out: " : " failed: ") + reply.error});
    }
    if (problem == Problem::Status) {
        return std::unexpected(Failure{FailureKind::Rejected, reply.status, reply.body,
                                       "GET " + path + " answered HTTP " + std::to_string(reply.status)});
    }
    return std::unexpected(
        Failure{FailureKind::BadData, reply.status, {}, "GET " + path + " did not answer " + std::string(what)});
}

}  // namespace

Result<Json> paginate(const config::CanvasPair& pair, const std::string& path, const Query& query) {
    if (!pair.token) return std::unexpected(disconnected("no Canvas token configured"));
    Client client(pair.token);
    Json items = Json::array();
    std::string url = Client::address(pair.base_url, path, query);
    // A Link that leads back to a page already read would otherwise go round for ever.
    std::unordered_set<std::string> read{url};
    for (std::size_t pages = 1;; ++pages) {
        Reply reply = client.get(url);
        auto page = read_reply(reply, path, "a JSON list", [](const Json& j) { return j.is_array(); });
        if (!page) return std::unexpected(std::move(page.error()));
        for (auto& item : *page) items.push_back(std::move(item));
        auto next = safe_next(reply.header("link").value_or(""), pair.base_url);
        if (!next) break;
        if (!read.insert(*next).second) {
            logger()->warn("pagination stopped: the next page of {} was already read", path);
            break;
        }
        if (pages == MAX_PAGES) {
            logger()->warn("pagination stopped: {} has more than {} pages", path, MAX_PAGES);
            break;
        }
        url = std::move(*next);
    }
    return items;
}

Result<Json> get_one(const config::CanvasPair& pair, const std::string& path, const Query& query) {
    if (!pair.token) return std::unexpected(disconnected("no Canvas token configured"));
    Client client(pair.token);
    Reply reply = client.get(Client::address(pair.base_url, path, query));
    return read_reply(reply, path, "a JSON object", [](const Json& j) { return j.is_object(); });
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
    auto base = url::parse_origin(base_url);
    auto target = url::parse_origin(*next);
    if (!base || !target) return std::nullopt;
    if (!(*base == *target)) {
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

std::string canvas_reason(const Failure& failure) {
    return canvas_reason(failure.body);
}

std::string reason_suffix(const Failure& failure) {
    std::string reason = canvas_reason(failure);
    return reason.empty() ? std::string{} : " — " + reason;
}

std::filesystem::path fixtures_dir() {
    return config::settings().root_dir / "fixtures" / "canvas";
}

namespace {

// The demo account's files are read on every request and never change while the app runs, but a
// developer may edit one: each file's parse is kept while its size and modification time stay
// the same, up to a bound on the bytes kept. Live Canvas content is never kept.
constexpr std::uintmax_t FIXTURE_CACHE_BYTES = 4u << 20;

struct ParsedFixture {
    std::uintmax_t size = 0;
    std::filesystem::file_time_type modified;
    std::shared_ptr<const Json> json;
};

class FixtureCache {
public:
    std::shared_ptr<const Json> find(const std::string& path, std::uintmax_t size,
                                     std::filesystem::file_time_type modified) {
        std::lock_guard lock(mutex_);
        auto it = files_.find(path);
        if (it == files_.end() || it->second.size != size || it->second.modified != modified) return nullptr;
        return it->second.json;
    }

    void keep(const std::string& path, ParsedFixture parsed) {
        std::lock_guard lock(mutex_);
        auto& slot = files_[path];
        bytes_ -= slot.size;
        if (bytes_ + parsed.size > FIXTURE_CACHE_BYTES) {
            files_.erase(path);
            return;
        }
        bytes_ += parsed.size;
        slot = std::move(parsed);
    }

private:
    std::mutex mutex_;
    std::map<std::string, ParsedFixture> files_;
    std::uintmax_t bytes_ = 0;
};

FixtureCache& fixture_cache() {
    static FixtureCache cache;
    return cache;
}

}  // namespace

Result<std::shared_ptr<const Json>> share_fixture(const std::string& name) {
    return share_fixture_file(fixtures_dir() / name, name);
}

Result<std::shared_ptr<const Json>> share_fixture_file(const std::filesystem::path& file, const std::string& name) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    const auto modified = ec ? std::filesystem::file_time_type{} : std::filesystem::last_write_time(file, ec);
    if (ec) {
        if (!std::filesystem::exists(file, ec))
            return std::unexpected(Failure{FailureKind::MissingFixture, 0, {}, "fixture " + name + " is missing"});
        return std::unexpected(Failure{FailureKind::BadData, 0, {}, "fixture " + name + " is unreadable"});
    }
    if (auto kept = fixture_cache().find(file.string(), size, modified)) return kept;

    auto bytes = text::read_file(file);
    if (!bytes) return std::unexpected(Failure{FailureKind::BadData, 0, {}, "fixture " + name + " is unreadable"});
    auto parsed = std::make_shared<const Json>(Json::parse(*bytes, nullptr, false));
    if (parsed->is_discarded()) {
        return std::unexpected(Failure{FailureKind::BadData, 0, {}, "fixture " + name + " is not JSON"});
    }
    // Kept only when the file did not change while it was read.
    if (bytes->size() == size) fixture_cache().keep(file.string(), {size, modified, parsed});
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

std::expected<Profile, std::string> whoami(const std::string& base_url, const std::string& token) {
    const Context ctx{DataSource::Live, {base_url, token}, 0, {}};
    auto profile = read(resources::PROFILE, ctx);
    if (profile) return Profile{json::integer(*profile, "id").value_or(0), json::text(*profile, "name")};
    const Failure& f = profile.error();
    if (f.kind == FailureKind::Unreachable)
        return std::unexpected(
            std::string(f.message.find(" timed out: ") != std::string::npos ? REASON_TIMED_OUT : REASON_UNREACHABLE));
    if (f.kind == FailureKind::Rejected && f.status == 401) {
        std::string reason = "Canvas rejected the token (HTTP 401)" + reason_suffix(f);
        while (!reason.empty() && reason.back() == '.') reason.pop_back();
        return std::unexpected(reason + ".");
    }
    return std::unexpected(std::string(REASON_NOT_CANVAS));
}

}  // namespace tw::canvas
