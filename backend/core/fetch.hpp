#pragma once
// FIXME: stand-in until the real module lands
// The fetch of a link the student gave, as text or a reason in words. This stand-in has no
// address guard and reads no PDF; it only speaks the real one's shape and reasons.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "core/html_text.hpp"
#include "core/net.hpp"
#include "core/text.hpp"

namespace tw::fetch {

[[nodiscard]] inline std::expected<std::string, std::string> fetch_url_text(std::string_view url) {
    constexpr std::size_t max_bytes = 15728640;
    std::string lowered = text::lower(url.substr(0, 8));
    if (!lowered.starts_with("http://") && !lowered.starts_with("https://")) {
        return std::unexpected(std::string("That doesn't look like a link — it should start with http."));
    }
    net::Request request;
    request.url = std::string(url);
    request.connect_timeout_s = 15;
    request.idle_timeout_s = 15;
    request.total_timeout_s = 15;
    request.redirects = net::Redirects::Follow;
    request.max_body = max_bytes + 1;
    net::Reply reply = net::fetch(request);
    if (!reply.connected) return std::unexpected("Couldn't fetch that link: " + reply.error);
    if (reply.status != 200) {
        return std::unexpected("That link answered HTTP " + std::to_string(reply.status) + " — is it shared publicly?");
    }
    if (reply.body.size() > max_bytes) return std::unexpected(std::string("That link's file is over 15 MB."));
    std::string type = text::lower(reply.header("content-type").value_or(""));
    if (reply.body.starts_with("%PDF-") || type.find("pdf") != std::string::npos) {
        return std::unexpected(std::string("Couldn't read that PDF — it may be corrupted or protected."));
    }
    std::string body(text::trim(reply.body));
    if (type.find("html") != std::string::npos || body.starts_with("<")) body = html_text::html_text(body);
    if (text::is_blank(body)) return std::unexpected(std::string("Nothing readable at that link."));
    return body;
}

}  // namespace tw::fetch
