#pragma once
// The one HTTP client every outside service goes through (Canvas, the AI provider, the account
// service, page fetches): libcurl, one easy handle per operation, redirects off unless asked.
// It never throws; what happened is in the Reply.

#include <chrono>
#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tw::net {

// One HTTP exchange. `connected` is false when no answer came at all (bad address, refused,
// timed out); then `error` says why in curl's words, which never carry the URL's query. When the
// status is not 2xx, any credential the request carried in its headers (Authorization, Cookie,
// key or token headers) is masked as "[redacted]" in the body and header values.
struct Reply {
    bool connected = false;
    bool timed_out = false;
    long status = 0;
    std::string body;
    std::multimap<std::string, std::string> headers;  // names in lower case
    std::string error;
    bool too_large = false;  // the body passed Request::max_body and reading stopped

    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
    [[nodiscard]] bool ok() const { return connected && status >= 200 && status < 300; }
};

enum class Redirects { Refuse, Follow };

// Addresses a request may connect to, vetted by the caller beforehand. The host's name is not
// looked up again (a second lookup could answer differently: DNS rebinding), and a connection to
// any address outside the list is refused, so is a proxy.
struct Pin {
    std::string host;                    // the URL's host name; empty for an address literal
    int port = 0;                        // the URL's port
    std::vector<std::string> addresses;  // numeric IPv4 or IPv6 addresses, no brackets
};

// A forward proxy the request goes through. A secure target is always reached through a CONNECT
// tunnel; a plain one is handed to the proxy as a whole address, unless `tunnel` asks for CONNECT
// there too. A user name and password in the address are the proxy's credentials.
struct Proxy {
    enum class Tunnel { Secure, Always };
    std::string url;  // http://, https://, socks5:// or socks5h://[user:password@]host[:port]
    Tunnel tunnel = Tunnel::Secure;
};

// How the idle time-out is kept.
enum class Timing {
    // curl's low-speed check: whole seconds (a part of one counts as one), and it may take a few
    // seconds more; a Client keeps its connection for the next request (pagination, redirects).
    Coarse,
    // Every wait is timed to the millisecond; the exchange never reuses a connection.
    Exact,
};

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    std::optional<std::string> body;   // sent as is when set
    std::chrono::milliseconds connect_timeout = std::chrono::seconds(20);
    std::chrono::milliseconds idle_timeout = std::chrono::seconds(20);  // no byte either way for this long ends it
    Timing timing = Timing::Coarse;
    std::chrono::milliseconds total_timeout{0};  // 0: no limit on the whole exchange
    Redirects redirects = Redirects::Refuse;
    std::size_t max_body = 0;  // 0: no limit; beyond it the exchange stops, not connected
    std::optional<Pin> pin;    // absent: curl resolves the host itself
    // Absent: straight to the target. A pinned request never goes through a proxy, this one or
    // one the environment names.
    std::optional<Proxy> proxy;
    // A Stream drops its connection as soon as a stop is requested, from any thread, even while
    // a pull waits for the sender: the reader it serves has gone away.
    std::stop_token stop;
};

// A Request put together the way every outside service is called: an address and a path, a query
// escaped here once, a bearer credential, time-outs in milliseconds.
//
//   auto request = net::RequestBuilder(pair.base_url, "/api/v1/courses")
//                      .query("include[]", "term")
//                      .bearer(token)
//                      .timeout(std::chrono::seconds(20))
//                      .build();
class RequestBuilder {
public:
    // `path` is appended to `base_url` as it is; a whole URL may come as `base_url` alone.
    explicit RequestBuilder(std::string_view base_url, std::string_view path = {});

    RequestBuilder& method(std::string_view method);
    // One query parameter, after those the address already has; key and value are
    // percent-encoded (everything but letters, digits and "-._~").
    RequestBuilder& query(std::string_view key, std::string_view value);
    RequestBuilder& header(std::string_view name, std::string_view value);
    // "Authorization: Bearer <token>".
    RequestBuilder& bearer(std::string_view token);
    // The body as it is, with its Content-Type.
    RequestBuilder& body(std::string body, std::string_view content_type);
    // The body as JSON, with "Content-Type: application/json".
    RequestBuilder& json(const nlohmann::json& body);
    // The connect and the idle time-out alike.
    RequestBuilder& timeout(std::chrono::milliseconds both);
    RequestBuilder& connect_timeout(std::chrono::milliseconds limit);
    RequestBuilder& idle_timeout(std::chrono::milliseconds limit);
    RequestBuilder& total_timeout(std::chrono::milliseconds limit);
    RequestBuilder& timing(Timing timing);
    RequestBuilder& max_body(std::size_t bytes);
    RequestBuilder& pin(Pin pin);
    RequestBuilder& proxy(Proxy proxy);
    RequestBuilder& stop(std::stop_token stop);

    [[nodiscard]] Request build() const& { return request_; }
    [[nodiscard]] Request build() && { return std::move(request_); }

private:
    Request request_;
    char separator_ = '?';  // before the next query parameter
};

// One operation's client: reuse it for every request of that operation (pagination keeps its
// connection); let it die at the end.
class Client {
public:
    Client();
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    [[nodiscard]] Reply perform(const Request& request);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A single request on a client of its own.
[[nodiscard]] Reply fetch(const Request& request);

// Why a reply gave no JSON.
struct JsonError {
    enum class Problem {
        NoAnswer,  // not connected; `reason` is the client's error
        Status,    // an answer outside 2xx (when only success is accepted); "HTTP 503"
        NotJson,   // "the answer is not JSON"
    };
    Problem problem;
    std::string reason;
};

// Whose bodies json_reply reads: only 2xx answers, or every answer (a service whose refusals are
// JSON envelopes too).
enum class Statuses { Success, Any };

// The reply's body parsed as JSON, or why there is none, in words.
[[nodiscard]] std::expected<nlohmann::json, JsonError> json_reply(const Reply& reply,
                                                                  Statuses statuses = Statuses::Success);

// A response read as it arrives, for event streams (the AI provider's server-sent events). The
// constructor sends the request and returns once the status line and headers are in, or the
// exchange failed; the body is then pulled one line at a time. The socket is read only while a
// pull waits, so a consumer that stops drawing holds the sender back instead of piling up data
// here. Closing or destroying the stream drops its connection (it is never reused).
//
//   net::Stream s(request);
//   if (!s.connected()) return fail(s.error());
//   std::string_view line;
//   while (s.next(line) == net::Stream::Pull::Line) use(line);
//
// The idle time-out of the request applies to each wait, to the millisecond whatever the
// request's `timing`: a pull fails once no byte has come for that long (time the consumer spends
// between pulls does not count). `max_body`, when set, bounds what is held at once: one line, or
// what rest() returns. One thread at a time may use a stream. A refusal's headers, lines and rest
// are masked as a Reply's are, a credential split between two reads of the socket included.
class Stream {
public:
    enum class Pull { Line, End, Failed };

    explicit Stream(const Request& request);
    ~Stream();
    Stream(Stream&&) noexcept;
    Stream& operator=(Stream&&) noexcept;

    // True once a final status line and its headers have arrived.
    [[nodiscard]] bool connected() const;
    [[nodiscard]] bool timed_out() const;
    [[nodiscard]] long status() const;
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
    [[nodiscard]] const std::multimap<std::string, std::string>& headers() const;  // names in lower case
    // Why the exchange failed, in curl's words (never the URL); empty while all is well.
    [[nodiscard]] const std::string& error() const;

    // The next line of the body, without its "\n" or "\r\n"; `line` stays valid until the next
    // call. End: the body is complete (a last line without a line end comes before it). Failed:
    // the connection dropped, the body was cut or nothing came within the idle time-out, and
    // error() says which. After End or Failed the connection is closed, and later pulls answer
    // the same again.
    [[nodiscard]] Pull next(std::string_view& line);
    // The rest of the body (for an error answer), then closes. A failure keeps what came.
    [[nodiscard]] std::string rest();
    // Drops the connection now; later pulls answer End (or Failed after a failure).
    void close();
    // True once the request's stop ended the exchange; pulls then answer Failed.
    [[nodiscard]] bool stopped() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tw::net
