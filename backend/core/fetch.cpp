/*
 * Downloads what a web link points to and returns its readable text, or a message saying why it
 * could not. fetch_url_text runs a loop in which each hop is parsed by resolve_url, checked by
 * _ssrf_reason and requested with the approved addresses pinned; a redirect sends its Location
 * through the same steps. The final body goes to body_text, which picks PDF, HTML or plain text.
 * The address check rests on is_global and its two registry tables, unless a Guard supplies its
 * own functions. The default guard is shared between threads under a mutex, and each fetch works
 * on its own copy.
 */
#include "core/fetch.hpp"

#include <mutex>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "core/html_text.hpp"
#include "core/log.hpp"
#include "core/net.hpp"
#include "core/pdf_text.hpp"
#include "core/text.hpp"

namespace tw::fetch {
namespace {

auto logger() {
    return log::get("fetch");
}

// ---- the registries ------------------------------------------------------------------------

struct Block {
    // An address belongs to the block when its first `bits` bits equal those of the prefix;
    // `global` is the verdict for such an address.
    Address prefix;
    int bits = 0;
    bool global = false;
};

Block block(std::string_view cidr, bool global) {
    auto slash = cidr.find('/');
    auto prefix = Address::parse(cidr.substr(0, slash));
    if (!prefix) std::abort();  // the tables below are the program's own
    return {*prefix, static_cast<int>(*text::to_int(cidr.substr(slash + 1))), global};
}

bool within(const Address& a, const Block& b) {
    if (a.family != b.prefix.family) return false;
    int full = b.bits / 8, rest = b.bits % 8;
    if (!std::equal(a.bytes.begin(), a.bytes.begin() + full, b.prefix.bytes.begin())) return false;
    // A length that fills whole bytes is decided already. For a /128, full is 16, and going on
    // would read past the last byte of the address.
    if (rest == 0) return true;
    auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
    return (a.bytes[full] & mask) == (b.prefix.bytes[full] & mask);
}

// The IPv4 special-purpose registry, with its "globally reachable" column; multicast added.
const std::vector<Block>& v4_registry() {
    // Built on the first call and kept for the whole run, so the pointers most_specific returns
    // into it stay valid. The order of rows does not matter, since the longest match is chosen.
    static const std::vector<Block> table = {
        block("0.0.0.0/8", false),          // "this network"
        block("10.0.0.0/8", false),         // private
        block("100.64.0.0/10", false),      // shared address space (CGNAT)
        block("127.0.0.0/8", false),        // loopback
        block("169.254.0.0/16", false),     // link-local
        block("172.16.0.0/12", false),      // private
        block("192.0.0.0/24", false),       // IETF protocol assignments ...
        block("192.0.0.9/32", true),        // ... except the PCP anycast
        block("192.0.0.10/32", true),       // ... and the TURN anycast
        block("192.0.2.0/24", false),       // documentation (TEST-NET-1)
        block("192.31.196.0/24", true),     // AS112-v4
        block("192.52.193.0/24", true),     // AMT
        block("192.88.99.0/24", false),     // deprecated 6to4 relay anycast
        block("192.168.0.0/16", false),     // private
        block("192.175.48.0/24", true),     // AS112 direct delegation
        block("198.18.0.0/15", false),      // benchmarking
        block("198.51.100.0/24", false),    // documentation (TEST-NET-2)
        block("203.0.113.0/24", false),     // documentation (TEST-NET-3)
        block("224.0.0.0/4", false),        // multicast
        block("240.0.0.0/4", false),        // reserved
        block("255.255.255.255/32", false)  // limited broadcast
    };
    return table;
}

// The IPv6 special-purpose registry. The prefixes that carry an IPv4 address are handled before
// this table is read.
const std::vector<Block>& v6_registry() {
    // Exceptions rely on being longer than the range around them: 2001:20::1 lies in both
    // 2001::/23 and 2001:20::/28, and the /28 makes it global.
    static const std::vector<Block> table = {
        block("::/128", false),            // unspecified
        block("::1/128", false),           // loopback
        block("64:ff9b:1::/48", false),    // local-use IPv4/IPv6 translation
        block("100::/64", false),          // discard-only
        block("2001::/23", false),         // IETF protocol assignments (Teredo among them) ...
        block("2001:1::1/128", true),      // ... except the PCP anycast
        block("2001:1::2/128", true),      // ... the TURN anycast
        block("2001:1::3/128", true),      // ... the DNS-SD service registration anycast
        block("2001:2::/48", false),       // benchmarking
        block("2001:3::/32", true),        // AMT
        block("2001:4:112::/48", true),    // AS112-v6
        block("2001:10::/28", false),      // deprecated ORCHID
        block("2001:20::/28", true),       // ORCHIDv2
        block("2001:30::/28", true),       // drone remote ID tags
        block("2001:db8::/32", false),     // documentation
        block("2620:4f:8000::/48", true),  // AS112 direct delegation
        block("3fff::/20", false),         // documentation
        block("5f00::/16", false),         // segment routing SIDs
        block("fc00::/7", false),          // unique local
        block("fe80::/10", false),         // link-local
        block("ff00::/8", false),          // multicast
    };
    return table;
}

// The most specific entry decides, so an exception inside a blocked range stands.
const Block* most_specific(const Address& a, const std::vector<Block>& table) {
    const Block* best = nullptr;
    for (const auto& b : table)
        if (within(a, b) && (!best || b.bits > best->bits)) best = &b;
    return best;
}

// Lifts the IPv4 address embedded at `offset` in an IPv6 one. The family keeps its default, V4, as
// it does in Address::parse.
Address v4_from(const Address& a, int offset) {
    Address out;
    std::copy_n(a.bytes.begin() + offset, 4, out.bytes.begin());
    return out;
}

// ---- the address guard -----------------------------------------------------------------------

std::expected<std::vector<Address>, std::string> system_resolve(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Fixing the socket type keeps the resolver from listing each address once per type; AF_UNSPEC
    // asks for IPv4 and IPv6 alike.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0) return std::unexpected(std::string(gai_strerror(rc)));
    // Takes ownership only after success, so the list is freed on every way out, an exception from
    // the vector included.
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, &freeaddrinfo);
    std::vector<Address> out;
    for (auto* ai = found; ai; ai = ai->ai_next) {
        Address a;
        if (ai->ai_family == AF_INET) {
            const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
            // The bytes are in network order, the same layout inet_pton writes, so resolved and
            // parsed addresses compare equal.
            std::memcpy(a.bytes.data(), &sin->sin_addr, 4);
        } else if (ai->ai_family == AF_INET6) {
            a.family = Address::Family::V6;
            const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
            std::memcpy(a.bytes.data(), &sin6->sin6_addr, 16);
        } else {
            continue;
        }
        if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    }
    return out;
}

// One hop's destination as resolve_url splits it: the host is what the guard judges, the url is
// what is requested, and the port goes into the pin.
struct Target {
    std::string url;     // normalised, as it is sent
    std::string scheme;  // lower case
    std::string host;    // punycode for a name, no brackets for an IPv6 literal
    int port = 0;
};

// The addresses one hop may connect to, or the guard's reason.
std::expected<std::vector<Address>, std::string> _ssrf_reason(const Target& target, const Guard& guard) {
    if (target.host.empty()) return std::unexpected(std::string(NO_HOST));
    std::vector<Address> addresses;
    // An address written as a literal needs no lookup but passes the same public test below.
    if (auto literal = Address::parse(target.host)) {
        addresses.push_back(*literal);
    } else {
        auto resolved = guard.resolve ? guard.resolve(target.host) : system_resolve(target.host);
        if (!resolved) {
            logger()->info("could not resolve {}: {}", target.host, resolved.error());
            return std::unexpected(std::string(UNRESOLVED));
        }
        addresses = std::move(*resolved);
    }
    auto is_public = [&](const Address& a) { return guard.is_public ? guard.is_public(a) : is_global(a); };
    // One non-public address refuses the whole name, even beside public ones, since the connection
    // could go to any of them. The empty case needs its own test because all_of is true for an
    // empty list.
    if (addresses.empty() || !std::all_of(addresses.begin(), addresses.end(), is_public))
        return std::unexpected(std::string(PRIVATE_ADDRESS));
    return addresses;
}

// ---- addresses of links ------------------------------------------------------------------------

struct UrlHandle {
    // Owns the libcurl URL handle for its lifetime; copying is deleted because two owners would
    // clean up the same handle twice.
    CURLU* h = curl_url();
    UrlHandle() = default;
    UrlHandle(const UrlHandle&) = delete;
    UrlHandle& operator=(const UrlHandle&) = delete;
    ~UrlHandle() { curl_url_cleanup(h); }

    // A part the URL does not have gives no value. The text is copied before curl_free because
    // libcurl allocated the original.
    [[nodiscard]] std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
        char* out = nullptr;
        if (curl_url_get(h, part, &out, flags) != CURLUE_OK) return std::nullopt;
        std::string value(out);
        curl_free(out);
        return value;
    }
};

// The two problems end in different messages: NoHost gives the fixed NO_HOST text, while Malformed
// is logged and shown with the parser's error.
enum class UrlProblem { NoHost, Malformed };
struct BadUrl {
    UrlProblem problem;
    std::string error;
};

// Whether an absolute URL names no host ("http:///path", "https://user@:443/"), which the URL
// parser would otherwise forgive by taking the first path segment for one.
bool names_no_host(std::string_view url) {
    auto sep = url.find("://");
    if (sep == std::string_view::npos || sep == 0) return false;
    for (char c : url.substr(0, sep))
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
    std::string_view authority = url.substr(sep + 3);
    authority = authority.substr(0, authority.find_first_of("/?#\\"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    // A bracketed IPv6 literal has colons of its own and must not be cut at the first one.
    if (!authority.starts_with('[')) authority = authority.substr(0, authority.find(':'));
    return authority.empty();
}

// `reference` read as an absolute URL, or against `base` when it is relative (a Location).
std::expected<Target, BadUrl> resolve_url(const std::string* base, const std::string& reference) {
    if (names_no_host(reference)) return std::unexpected(BadUrl{UrlProblem::NoHost, "no host"});
    UrlHandle u;
    // Spaces in a Location are common enough that browsers accept them; they are sent encoded.
    const unsigned flags = CURLU_ALLOW_SPACE | CURLU_URLENCODE;
    // With a base already in the handle, libcurl resolves the second URL against it: from a page
    // at /a/b, the reference "c" leads to /a/c. An absolute reference replaces the base.
    if (base) (void)curl_url_set(u.h, CURLUPART_URL, base->c_str(), flags);
    if (auto rc = curl_url_set(u.h, CURLUPART_URL, reference.c_str(), flags); rc != CURLUE_OK)
        return std::unexpected(
            BadUrl{rc == CURLUE_NO_HOST ? UrlProblem::NoHost : UrlProblem::Malformed, curl_url_strerror(rc)});
    Target t;
    t.scheme = text::lower(u.get(CURLUPART_SCHEME).value_or(""));
    // This test also covers redirects, whereas fetch_url_text looks at the scheme of the first
    // link only.
    if (t.scheme != "http" && t.scheme != "https")
        return std::unexpected(BadUrl{UrlProblem::Malformed, curl_easy_strerror(CURLE_UNSUPPORTED_PROTOCOL)});
    t.url = u.get(CURLUPART_URL).value_or("");
    // The host is taken in ASCII form for the lookup. One that cannot be converted becomes empty
    // and is then refused by _ssrf_reason.
    t.host = u.get(CURLUPART_HOST, CURLU_PUNYCODE).value_or("");
    // libcurl keeps the brackets around an IPv6 host, but Address::parse accepts the bare address
    // only.
    if (t.host.size() >= 2 && t.host.front() == '[' && t.host.back() == ']')
        t.host = t.host.substr(1, t.host.size() - 2);
    // Without a port in the URL, the scheme's own is used: 80 for http, 443 for https.
    t.port = static_cast<int>(text::to_int(u.get(CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("0")).value_or(0));
    return t;
}

// Other 3xx answers, such as 304, are not followed and end in the status message.
bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Only `s` is lowered, so the prefix must be given in lower case.
bool starts_with_ci(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && text::lower(s.substr(0, prefix.size())) == prefix;
}

std::string failed(std::string_view where, const std::string& error) {
    // Never the whole link: its query may carry a credential.
    logger()->warn("link fetch ({}) failed: {}", where, error);
    return std::string(FETCH_FAILED) + error;
}

// What the body is, by its own bytes and content type.
std::expected<std::string, std::string> body_text(const std::string& body, const std::string& content_type) {
    if (body.starts_with("%PDF-") || content_type.find("pdf") != std::string::npos) return pdf::text(body);
    std::string decoded = text::decode_utf8(body);
    std::string_view trimmed = text::trim(decoded);
    if (content_type.find("html") != std::string::npos || trimmed.starts_with('<')) {
        std::string reduced = html_text::html_text(trimmed);
        std::string_view out = text::trim(reduced);
        // A page can hold markup and still reduce to no text at all, which is reported in the same
        // way as an empty body.
        if (out.empty()) return std::unexpected(std::string(NOTHING_READABLE));
        return std::string(out);
    }
    if (trimmed.empty()) return std::unexpected(std::string(NOTHING_READABLE));
    return std::string(trimmed);
}

}  // namespace

std::string http_status_reason(long status) {
    return fmt::format("That link answered HTTP {} — is it shared publicly?", status);
}

std::optional<Address> Address::parse(std::string_view text) {
    // inet_pton needs a terminated string, which a string_view does not promise. Shortened forms
    // such as "127.1" are not literals here; they go to the resolver as names, and its answer is
    // checked.
    std::string s(text);
    Address a;
    if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) return a;
    if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) {
        a.family = Family::V6;
        return a;
    }
    return std::nullopt;
}

std::string Address::to_string() const {
    char out[INET6_ADDRSTRLEN] = {};
    inet_ntop(family == Family::V4 ? AF_INET : AF_INET6, bytes.data(), out, sizeof out);
    return out;
}

bool is_global(const Address& address) {
    if (address.family == Address::Family::V4) {
        const Block* b = most_specific(address, v4_registry());
        // The defaults differ by family: an IPv4 address in no entry is global, while an unlisted
        // IPv6 address is global only inside 2000::/3.
        return !b || b->global;
    }
    static const Block mapped = block("::ffff:0:0/96", false);
    static const Block nat64 = block("64:ff9b::/96", false);
    static const Block six_to_four = block("2002::/16", false);
    static const Block global_unicast = block("2000::/3", true);
    if (within(address, mapped) || within(address, nat64)) return is_global(v4_from(address, 12));
    // In 6to4 the IPv4 address follows the first two bytes, so 2002:a00:1:: stands for 10.0.0.1.
    // This must come before the last test, because 2002::/16 lies inside 2000::/3 and would count
    // as global.
    if (within(address, six_to_four)) return is_global(v4_from(address, 2));
    if (const Block* b = most_specific(address, v6_registry())) return b->global;
    return within(address, global_unicast);
}

namespace {

std::mutex& default_guard_mutex() {
    static std::mutex m;
    return m;
}
// Read or replace this only while holding default_guard_mutex.
Guard& default_guard() {
    static Guard g;
    return g;
}

}  // namespace

// Applies to fetches that start afterwards; one already running keeps the copy it took.
void set_default_guard(Guard guard) {
    std::lock_guard lock(default_guard_mutex());
    default_guard() = std::move(guard);
}

std::expected<std::string, std::string> fetch_url_text(std::string_view url, const Guard& given) {
    Guard guard = given;
    // The default applies only when the caller gave neither function. With just one given, the
    // other falls back to system_resolve or is_global. The lock ends with this block, so it is not
    // held during network work.
    if (!guard.resolve && !guard.is_public) {
        std::lock_guard lock(default_guard_mutex());
        guard = default_guard();
    }
    if (!starts_with_ci(url, "http://") && !starts_with_ci(url, "https://"))
        return std::unexpected(std::string(NOT_A_LINK));

    net::Client client;
    auto target = resolve_url(nullptr, std::string(url));
    net::Reply reply;
    // The loop ends by break or return. The limit counts redirects followed, not requests: if it
    // were 3, four requests could go out and a redirect from the fourth would be refused.
    for (int hop = 0;; ++hop) {
        // Checked at the top so that the first link and each redirect target share one error path.
        if (!target) {
            if (target.error().problem == UrlProblem::NoHost) return std::unexpected(std::string(NO_HOST));
            return std::unexpected(failed("malformed address", target.error().error));
        }
        // Runs for every hop, because a public page may redirect to a private address.
        auto approved = _ssrf_reason(*target, guard);
        if (!approved) return std::unexpected(approved.error());

        // The request is tied to the addresses just approved; a fresh lookup at connection time
        // could give others that were not checked. A literal host has no name to look up, so the
        // pin's host stays empty.
        net::Pin pin;
        pin.host = Address::parse(target->host) ? "" : target->host;
        pin.port = target->port;
        for (const auto& a : *approved) pin.addresses.push_back(a.to_string());

        reply = client.perform(
            net::RequestBuilder(target->url).timeout(TIMEOUT).max_body(MAX_BYTES).pin(std::move(pin)).build());
        // An oversized reply is let through here to get its own message later, or to be followed
        // if it is a redirect.
        if (!reply.connected && !reply.too_large) return std::unexpected(failed(target->host, reply.error));
        if (!is_redirect(reply.status)) break;

        auto location = reply.header("location");
        if (!location || text::is_blank(*location)) return std::unexpected(std::string(REDIRECT_NOWHERE));
        if (hop == MAX_REDIRECTS) return std::unexpected(std::string(TOO_MANY_REDIRECTS));
        target = resolve_url(&target->url, std::string(text::trim(*location)));
    }

    // The status comes before the size, so an oversized error page is reported by its status.
    if (reply.status != 200) return std::unexpected(http_status_reason(reply.status));
    if (reply.too_large) return std::unexpected(std::string(TOO_LARGE));
    return body_text(reply.body, text::lower(reply.header("content-type").value_or("")));
}

}  // namespace tw::fetch
