#pragma once
// The one HTTP client every outside service goes through (Canvas, the AI provider, the account
// service, page fetches): libcurl, one easy handle per operation, redirects off unless asked.
// It never throws; what happened is in the Reply.

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::net {

// One HTTP exchange. `connected` is false when no answer came at all (bad address, refused,
// timed out); then `error` says why in curl's words, which never carry the URL's query.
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

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    std::optional<std::string> body;   // sent as is when set
    long connect_timeout_s = 20;
    long idle_timeout_s = 20;  // no byte in either direction for this long ends the exchange
    long total_timeout_s = 0;  // 0: no limit on the whole exchange
    Redirects redirects = Redirects::Refuse;
    std::size_t max_body = 0;  // 0: no limit; beyond it the exchange stops, not connected
    std::optional<Pin> pin;    // absent: curl resolves the host itself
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

}  // namespace tw::net
