#pragma once
// The parts of an absolute web address that decide where a request goes.

#include <optional>
#include <string>
#include <string_view>

namespace tw::url {

struct Origin {
    std::string scheme;  // lower case
    std::string host;    // lower case; an IPv6 literal keeps its brackets
    int port = 0;        // the scheme's default when none is written
    bool explicit_port = false;

    [[nodiscard]] bool operator==(const Origin& other) const {
        return scheme == other.scheme && host == other.host && port == other.port;
    }
    // scheme://host[:port], the port written only when it was written in the address.
    [[nodiscard]] std::string to_string() const;
};

// "https://User:pw@Host.EDU:8443/path?q" gives {https, host.edu, 8443}. Only http and https have
// default ports; an address without "://", without a host or with a bad port gives none. Any
// user name and password before '@' are dropped.
[[nodiscard]] std::optional<Origin> parse_origin(std::string_view address);

}  // namespace tw::url
