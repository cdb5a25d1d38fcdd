#include "core/url.hpp"

#include "core/text.hpp"

namespace tw::url {

std::string Origin::to_string() const {
    std::string out = scheme + "://" + host;
    if (explicit_port) out += ":" + std::to_string(port);
    return out;
}

std::optional<Origin> parse_origin(std::string_view address) {
    auto sep = address.find("://");
    if (sep == std::string_view::npos || sep == 0) return std::nullopt;
    Origin o;
    o.scheme = text::lower(address.substr(0, sep));
    std::string_view rest = address.substr(sep + 3);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    std::string_view port;
    bool has_port = false;
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(0, close + 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            port = after.substr(1);
            has_port = true;
        }
    } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
        has_port = true;
    }
    if (host.empty()) return std::nullopt;
    o.host = text::lower(host);
    if (!has_port || port.empty()) {
        if (o.scheme == "http")
            o.port = 80;
        else if (o.scheme == "https")
            o.port = 443;
        else
            return std::nullopt;
        if (has_port) o.explicit_port = false;  // "host:" names the default port
    } else {
        auto value = text::to_int(port);
        if (!value || *value <= 0 || *value > 65535 || port.front() == '-') return std::nullopt;
        o.port = static_cast<int>(*value);
        o.explicit_port = true;
    }
    return o;
}

}  // namespace tw::url
