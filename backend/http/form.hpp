#pragma once
// Request bodies and query strings that are not JSON: "a=1&b=two" (queries and url-encoded
// forms) and multipart/form-data (file uploads). The server fills Req::query, Req::form and
// Req::files with these before a handler runs.

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.hpp"

namespace tw::http {

// "a=1&b=two+words&c" into pairs, each name and value percent-decoded once ('+' is a space);
// a pair without '=' has an empty value, empty pairs are skipped.
void parse_query(std::string_view text, std::multimap<std::string, std::string>& out);

// One part of a multipart/form-data body.
struct FormPart {
    std::string name;
    std::optional<std::string> filename;  // present when the part's disposition names a file
    std::string content_type;             // empty when the part declares none
    std::string content;
};

// The boundary parameter of a multipart/form-data Content-Type, or nothing when the type is
// another one or names no usable boundary.
[[nodiscard]] std::optional<std::string> multipart_boundary(std::string_view content_type);

// Every part of a multipart body framed by `boundary`, or the reason the body is malformed
// (no opening or closing delimiter, a part without headers or without a name).
[[nodiscard]] std::expected<std::vector<FormPart>, std::string> parse_multipart(std::string_view body,
                                                                                std::string_view boundary);

// Fills req.form and req.files from the body when its Content-Type is url-encoded or multipart;
// the reason when a multipart body is malformed (the server answers 400).
[[nodiscard]] std::expected<void, std::string> read_form_body(Req& req);

}  // namespace tw::http
