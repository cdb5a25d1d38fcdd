#pragma once
// The one fetch of an arbitrary link the student pasted (a syllabus link, a Canvas file): its
// text, or a reason in words. Every hop of a redirect chain passes the address guard before its
// request is sent, and the request then connects only to the addresses the guard approved, so a
// name that answers differently the second time (DNS rebinding) reaches nothing it vetted out.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::fetch {

inline constexpr std::size_t MAX_BYTES = 15728640;  // 15 MiB, told to the student as 15 MB
inline constexpr int MAX_REDIRECTS = 5;
inline constexpr std::chrono::milliseconds TIMEOUT = std::chrono::seconds(15);

inline constexpr std::string_view NOT_A_LINK = "That doesn't look like a link — it should start with http.";
inline constexpr std::string_view NO_HOST = "That link has no host.";
inline constexpr std::string_view UNRESOLVED = "Couldn't resolve that link's address.";
inline constexpr std::string_view PRIVATE_ADDRESS = "That link points to a private or internal address.";
inline constexpr std::string_view REDIRECT_NOWHERE = "That link redirected to nowhere.";
inline constexpr std::string_view TOO_MANY_REDIRECTS = "That link redirected too many times.";
inline constexpr std::string_view TOO_LARGE = "That link's file is over 15 MB.";
inline constexpr std::string_view NOTHING_READABLE = "Nothing readable at that link.";
inline constexpr std::string_view FETCH_FAILED = "Couldn't fetch that link: ";  // + the client's error
// "That link answered HTTP {status} — is it shared publicly?"
[[nodiscard]] std::string http_status_reason(long status);

// One IP address.
struct Address {
    enum class Family { V4, V6 };
    Family family = Family::V4;
    std::array<std::uint8_t, 16> bytes{};  // an IPv4 address uses the first four

    // A numeric address without brackets ("10.0.0.5", "::1"); anything else is none.
    [[nodiscard]] static std::optional<Address> parse(std::string_view text);
    [[nodiscard]] std::string to_string() const;
    [[nodiscard]] bool operator==(const Address&) const = default;
};

// Whether the address is globally reachable by the IANA IPv4 and IPv6 special-purpose address
// registries. An IPv6 address that carries an IPv4 one (IPv4-mapped, NAT64 64:ff9b::/96, 6to4
// 2002::/16) is judged by that IPv4 address; IPv6 space outside 2000::/3 that the registry does
// not name is reserved, and multicast is never a web server: neither is reachable.
[[nodiscard]] bool is_global(const Address& address);

// The guard's view of the world, replaceable in tests: how a name resolves and which addresses
// count as public. Empty members mean the real ones (the system resolver, is_global).
struct Guard {
    // All IPv4 and IPv6 addresses of a host name, or an error in words.
    std::function<std::expected<std::vector<Address>, std::string>(const std::string& host)> resolve;
    std::function<bool(const Address&)> is_public;
};

// The guard a caller gets when it passes an empty one. Only tests set it, so that a loopback fake
// can stand in for a public server behind code that fetches without a guard of its own (a Canvas
// file's download); the shipped programs never call it.
void set_default_guard(Guard guard);

// The link's text (PDF, HTML or plain text, told apart by the body's bytes and content type), or
// the reason it could not be had. Never fails otherwise.
[[nodiscard]] std::expected<std::string, std::string> fetch_url_text(std::string_view url, const Guard& guard = {});

}  // namespace tw::fetch
