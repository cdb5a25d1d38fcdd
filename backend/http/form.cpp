#include "http/form.hpp"

#include <strings.h>

#include "core/text.hpp"

namespace tw::http {

namespace {

constexpr std::string_view CRLF = "\r\n";
// Our forms carry one file and a few fields; a body of thousands of tiny parts is an attack.
constexpr std::size_t MAX_PARTS = 256;

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The media type of a header value, without parameters, in lower case.
std::string media_type(std::string_view value) {
    return text::lower(trim_ows(value.substr(0, value.find(';'))));
}

// The parameters after the media type or disposition: `; name="value"; other=token`. A quoted
// value may hold ';' and backslash escapes. Names come back in lower case.
std::multimap<std::string, std::string> parameters(std::string_view value) {
    std::multimap<std::string, std::string> out;
    std::size_t i = value.find(';');
    while (i != std::string_view::npos && i < value.size()) {
        ++i;  // past ';'
        while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
        std::size_t eq = value.find_first_of("=;", i);
        if (eq == std::string_view::npos || value[eq] == ';') {
            i = eq;  // a bare token without a value
            continue;
        }
        std::string name = text::lower(trim_ows(value.substr(i, eq - i)));
        std::size_t j = eq + 1;
        while (j < value.size() && (value[j] == ' ' || value[j] == '\t')) ++j;
        std::string v;
        if (j < value.size() && value[j] == '"') {
            for (++j; j < value.size() && value[j] != '"'; ++j) {
                if (value[j] == '\\' && j + 1 < value.size()) ++j;
                v.push_back(value[j]);
            }
            i = value.find(';', j);
        } else {
            std::size_t end = value.find(';', j);
            v = std::string(
                trim_ows(value.substr(j, end == std::string_view::npos ? std::string_view::npos : end - j)));
            i = end;
        }
        out.emplace(std::move(name), std::move(v));
    }
    return out;
}

std::optional<std::string> param(const std::multimap<std::string, std::string>& params, const std::string& name) {
    auto it = params.find(name);
    if (it == params.end()) return std::nullopt;
    return it->second;
}

// filename*=UTF-8''na%C3%AFve.txt (an extended parameter) as its decoded text.
std::optional<std::string> extended_value(const std::string& raw) {
    auto quote = raw.find("''");
    if (quote == std::string::npos) return std::nullopt;
    if (!iequals(std::string_view(raw).substr(0, quote), "utf-8")) return std::nullopt;
    return text::percent_decode(std::string_view(raw).substr(quote + 2));
}

std::expected<FormPart, std::string> read_part(std::string_view headers, std::string_view content) {
    FormPart part;
    bool has_disposition = false;
    while (!headers.empty()) {
        auto end = headers.find(CRLF);
        std::string_view line = headers.substr(0, end);
        headers = end == std::string_view::npos ? std::string_view{} : headers.substr(end + 2);
        auto colon = line.find(':');
        if (colon == std::string_view::npos) return std::unexpected("a part header without a colon");
        std::string_view name = trim_ows(line.substr(0, colon));
        std::string_view value = trim_ows(line.substr(colon + 1));
        if (iequals(name, "Content-Disposition")) {
            if (media_type(value) != "form-data") return std::unexpected("a part that is not form-data");
            auto params = parameters(value);
            auto field = param(params, "name");
            if (!field) return std::unexpected("a part without a name");
            part.name = std::move(*field);
            part.filename = param(params, "filename");
            if (auto extended = param(params, "filename*")) {
                if (auto decoded = extended_value(*extended)) part.filename = std::move(decoded);
            }
            has_disposition = true;
        } else if (iequals(name, "Content-Type")) {
            part.content_type = std::string(value);
        }
    }
    if (!has_disposition) return std::unexpected("a part without Content-Disposition");
    part.content = std::string(content);
    return part;
}

}  // namespace

void parse_query(std::string_view text, std::multimap<std::string, std::string>& out) {
    for (auto pair : text::split(text, '&')) {
        if (pair.empty()) continue;
        auto eq = pair.find('=');
        std::string_view name = pair.substr(0, eq);
        std::string_view value = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
        out.emplace(text::percent_decode(name, true), text::percent_decode(value, true));
    }
}

std::optional<std::string> multipart_boundary(std::string_view content_type) {
    if (media_type(content_type) != "multipart/form-data") return std::nullopt;
    auto boundary = param(parameters(content_type), "boundary");
    // RFC 2046: 1 to 70 characters.
    if (!boundary || boundary->empty() || boundary->size() > 70) return std::nullopt;
    return boundary;
}

std::expected<std::vector<FormPart>, std::string> parse_multipart(std::string_view body, std::string_view boundary) {
    const std::string delimiter = "--" + std::string(boundary);
    const std::string next_delimiter = std::string(CRLF) + delimiter;

    // The first delimiter opens the body, or ends a preamble on a line of its own.
    std::size_t pos;
    if (body.starts_with(delimiter)) {
        pos = delimiter.size();
    } else {
        auto first = body.find(next_delimiter);
        if (first == std::string_view::npos) return std::unexpected("no opening boundary");
        pos = first + next_delimiter.size();
    }

    std::vector<FormPart> parts;
    for (;;) {
        if (body.substr(pos, 2) == "--") return parts;  // the closing delimiter; the epilogue is ignored
        while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;  // transport padding
        if (body.substr(pos, 2) != CRLF) return std::unexpected("a boundary not followed by a line break");
        pos += 2;

        std::string_view headers;
        if (body.substr(pos, 2) == CRLF) {  // a part without headers
            pos += 2;
        } else {
            auto blank = body.find("\r\n\r\n", pos);
            if (blank == std::string_view::npos) return std::unexpected("a part whose headers never end");
            headers = body.substr(pos, blank - pos);
            pos = blank + 4;
        }
        // The boundary text may show up inside content; only a line of its own (or the closing
        // "--") ends the part.
        std::size_t end = pos;
        for (;; ++end) {
            end = body.find(next_delimiter, end);
            if (end == std::string_view::npos) return std::unexpected("no closing boundary");
            std::size_t after = end + next_delimiter.size();
            if (body.substr(after, 2) == "--") break;
            while (after < body.size() && (body[after] == ' ' || body[after] == '\t')) ++after;
            if (body.substr(after, 2) == CRLF) break;
        }
        auto part = read_part(headers, body.substr(pos, end - pos));
        if (!part) return std::unexpected(part.error());
        if (parts.size() == MAX_PARTS) return std::unexpected("too many parts");
        parts.push_back(std::move(*part));
        pos = end + next_delimiter.size();
    }
}

std::expected<void, std::string> read_form_body(Req& req) {
    std::string content_type = req.header("Content-Type").value_or("");
    std::string type = media_type(content_type);
    if (type == "application/x-www-form-urlencoded") {
        parse_query(req.body, req.form);
        return {};
    }
    if (type != "multipart/form-data") return {};
    auto boundary = multipart_boundary(content_type);
    if (!boundary) return std::unexpected("a multipart body without a usable boundary");
    auto parts = parse_multipart(req.body, *boundary);
    if (!parts) return std::unexpected(parts.error());
    for (auto& part : *parts) {
        // A file input left empty sends filename="": that is a plain field, as browsers mean it.
        if (part.filename && !part.filename->empty())
            req.files.push_back({std::move(part.name), std::move(*part.filename), std::move(part.content_type),
                                 std::move(part.content)});
        else
            req.form.emplace(std::move(part.name), std::move(part.content));
    }
    return {};
}

}  // namespace tw::http
