/*
 * Turns request data into checked values and handler results into responses. Lookups on Req copy a
 * value out or give nothing, while the Res builders fill in status, headers and body. For JSON
 * bodies, object() screens and parses the text, then a Reader pulls fields from the parsed object
 * and collects a FieldError for each fault instead of stopping at the first. Because its getters
 * hand back placeholders on failure, errors() has to be checked before the values are used. Query
 * parameter helpers refuse bad input with the same 422 shape.
 */
#include "http/http.hpp"
#include "core/text.hpp"

#include <strings.h>
#include <algorithm>
#include <stdexcept>

namespace tw::http {

// Names differing only in case compare as equal keys, so a lookup of "content-type" finds
// "Content-Type".
bool CaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
}

std::optional<std::string> Req::header(std::string_view name) const {
    // When a header is repeated, find() may give any one of the entries; code that needs them all
    // has to walk equal_range(), as cookie() does.
    auto it = headers.find(std::string(name));
    if (it == headers.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> Req::query_value(std::string_view name) const {
    auto it = query.find(std::string(name));
    if (it == query.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> Req::form_value(std::string_view name) const {
    auto it = form.find(std::string(name));
    if (it == form.end()) return std::nullopt;
    return it->second;
}

// Searches every Cookie header, pair by pair, and returns the first match. For "a=1; b=\"x\"" and
// the name b, the first pass drops "a=1", the second trims the space, splits at '=' and returns x
// without its quotes. Cookie names are compared with case, unlike header names.
std::optional<std::string> Req::cookie(std::string_view name) const {
    auto [first, last] = headers.equal_range("Cookie");
    for (auto it = first; it != last; ++it) {
        std::string_view rest = it->second;
        while (!rest.empty()) {
            auto semi = rest.find(';');
            std::string_view pair = rest.substr(0, semi);
            // The last pair has no ';', and npos + 1 would wrap to 0 and hand back the same text
            // forever, so that case empties rest to end the loop.
            rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
            while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
            // Only the first '=' splits the pair, so "t=ab==" keeps the value "ab==".
            auto eq = pair.find('=');
            if (eq == std::string_view::npos) continue;
            if (pair.substr(0, eq) == name) {
                auto value = pair.substr(eq + 1);
                // The size test stops a lone quote, which is both front and back, from being
                // treated as a quoted value.
                if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                    value = value.substr(1, value.size() - 2);
                return std::string(value);
            }
        }
    }
    return std::nullopt;
}

std::int64_t Req::path_int(std::string_view name) const {
    const auto& raw = path_text(name);
    auto value = text::to_int(raw);
    if (!value) throw std::logic_error("path parameter " + std::string(name) + " is not an integer");
    return *value;
}

const std::string& Req::path_text(std::string_view name) const {
    auto it = path_params.find(std::string(name));
    if (it == path_params.end()) throw std::logic_error("the route declares no path parameter " + std::string(name));
    // The reference points into path_params, so it is valid only while this Req and that entry
    // live.
    return it->second;
}

// The event is built whole and passed to a single write(). The default dump() is compact, so the
// JSON needs just one "data:" line.
bool EventSink::event(std::string_view name, const Json& data) {
    std::string chunk;
    chunk.reserve(64);
    chunk.append("event: ").append(name).append("\ndata: ").append(data.dump()).append("\n\n");
    return write(chunk);
}

bool EventSink::data(const Json& record) {
    // dump() escapes line breaks inside strings, so the record stays on one line; a broken UTF-8
    // sequence is replaced rather than thrown over mid-stream.
    std::string chunk = "data: ";
    // An indent of -1 selects the compact form; zero or more would add line breaks and split the
    // record across lines.
    chunk.append(record.dump(-1, ' ', false, Json::error_handler_t::replace)).append("\n\n");
    return write(chunk);
}

bool Res::has_header(std::string_view name) const {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) {
        // Sizes are compared first, since strncasecmp over name.size() characters alone would let
        // "Content" match "Content-Type".
        return h.first.size() == name.size() && strncasecmp(h.first.data(), name.data(), name.size()) == 0;
    });
}

Res ok(const Json& body) {
    return json(200, body);
}

Res json(int status, const Json& body) {
    Res res;
    res.status = status;
    // Invalid UTF-8 in a string becomes the replacement character here; the default handler would
    // throw while the answer is being built.
    res.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
    return res;
}

Res text(int status, std::string body, std::string content_type) {
    Res res;
    res.status = status;
    res.body = std::move(body);
    res.content_type = std::move(content_type);
    return res;
}

// frame-ancestors does not fall back to default-src, so the policy has to name both.
Res html(int status, std::string body) {
    auto res = text(status, std::move(body), "text/html; charset=utf-8");
    // No page of the app may be framed by another (click-jacking).
    res.headers.emplace_back("Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'");
    return res;
}

// With the default 303 a browser fetches the new location by GET, even after a POST.
Res redirect(std::string location, int status) {
    Res res;
    res.status = status;
    res.content_type = "text/plain; charset=utf-8";
    res.headers.emplace_back("Location", std::move(location));
    return res;
}

Res event_stream(std::function<void(EventSink&)> producer) {
    Res res;
    res.content_type = "text/event-stream";
    res.headers.emplace_back("Cache-Control", "no-cache");
    // Asks an nginx proxy in front not to hold back output, so events reach the client as they are
    // written.
    res.headers.emplace_back("X-Accel-Buffering", "no");
    // The producer is only stored here and runs later, so it must not capture the handler's locals
    // by reference.
    res.stream = std::move(producer);
    return res;
}

Res unprocessable(const std::vector<FieldError>& errors) {
    Json detail = Json::array();
    for (const auto& e : errors) {
        detail.push_back(Json{{"loc", e.loc}, {"msg", e.msg}, {"type", e.type}});
    }
    return json(422, Json{{"detail", detail}});
}

namespace body {

// The pointer leads into object_ and is good only while that object stays unchanged. A null value
// counts as found, so the required getters report it as a wrong type, not as missing.
const Json* Reader::find(const std::string& name, bool required) {
    auto it = object_.find(name);
    if (it == object_.end()) {
        if (required) errors_.push_back({{"body", name}, "field required", "value_error.missing"});
        return nullptr;
    }
    return &*it;
}

void Reader::wrong_type(const std::string& name, const std::string& msg, const std::string& type) {
    errors_.push_back({{"body", name}, msg, type});
}

namespace {

bool is_integer(const Json& v) {
    // Beyond 64 bits a value would wrap round to another id (2^64-1 to -1), so it is refused.
    if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX);
    // is_number_integer() is also true for unsigned values, so the range test above has to come
    // first.
    if (v.is_number_integer()) return true;
    // 3.0 is an integer too; 3.5 is not. The range test comes first: converting a double beyond
    // 64 bits is undefined.
    if (v.is_number_float()) {
        // The cast drops the fraction: 3.5 becomes 3 and no longer compares equal, while 1e3
        // becomes 1000 and is accepted.
        double d = v.get<double>();
        // -2^63 itself comes only from a literal below the range ("-9223372036854775809" reads
        // as that double); the exact minimum parses as an integer, not a float.
        return d > -0x1p63 && d < 0x1p63 && d == static_cast<double>(static_cast<std::int64_t>(d));
    }
    return false;
}

// Parameters and outer blanks are cut before comparing: "Application/JSON ; charset=utf-8" leaves
// the 16 characters that match. "application/json-patch+json" fails on its size.
bool is_json_type(std::string_view content_type) {
    std::string_view media = content_type.substr(0, content_type.find(';'));
    while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
    while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
    return media.size() == 16 && strncasecmp(media.data(), "application/json", 16) == 0;
}

// True when arrays and objects nest deeper than `limit` anywhere in the text (brackets inside
// strings do not count). Invalid JSON is left to the parser.
bool nesting_depth_exceeds(std::string_view text, int limit) {
    // A single pass with a counter, no recursion. With a limit of 2, "[[1]]" peaks at 2 and
    // passes, while "[[[" is refused at its third bracket.
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            // Skipping the character after a backslash keeps an escaped quote from ending the
            // string, which would make later brackets count wrongly.
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return true;
        } else if (c == ']' || c == '}') {
            // Stray closers can take depth below zero and so hide later nesting, but the parser
            // rejects the text at the first such closer.
            --depth;
        }
    }
    return false;
}

// Call only after is_integer() has accepted the value: casting an out-of-range double is
// undefined.
std::int64_t as_int(const Json& v) {
    return v.is_number_float() ? static_cast<std::int64_t>(v.get<double>()) : v.get<std::int64_t>();
}

}  // namespace

// The 0 returned on failure is a placeholder, told apart from a real 0 only by errors();
// body::parse discards the model when that list is not empty.
std::int64_t Reader::required_int(const std::string& name) {
    const Json* v = find(name, true);
    if (!v) return 0;
    if (!is_integer(*v) || v->is_boolean()) {
        wrong_type(name, "value is not a valid integer", "type_error.integer");
        return 0;
    }
    return as_int(*v);
}

// Nothing is coerced: 1 and "true" are both refused.
bool Reader::required_bool(const std::string& name) {
    const Json* v = find(name, true);
    if (!v) return false;
    if (!v->is_boolean()) {
        wrong_type(name, "value could not be parsed to a boolean", "type_error.bool");
        return false;
    }
    return v->get<bool>();
}

std::string Reader::required_text(const std::string& name) {
    const Json* v = find(name, true);
    if (!v) return {};
    if (!v->is_string()) {
        wrong_type(name, "str type expected", "type_error.str");
        return {};
    }
    return v->get<std::string>();
}

// Integers are accepted too, so 5 reads as 5.0.
double Reader::required_number(const std::string& name) {
    const Json* v = find(name, true);
    if (!v) return 0;
    if (!v->is_number()) {
        wrong_type(name, "value is not a valid float", "type_error.float");
        return 0;
    }
    return v->get<double>();
}

// Missing and null give nothing without an error. A wrong type also gives nothing but records an
// error, so the result alone does not tell the cases apart.
std::optional<std::int64_t> Reader::optional_int(const std::string& name) {
    const Json* v = find(name, false);
    if (!v || v->is_null()) return std::nullopt;
    if (!is_integer(*v) || v->is_boolean()) {
        wrong_type(name, "value is not a valid integer", "type_error.integer");
        return std::nullopt;
    }
    return as_int(*v);
}

std::optional<std::string> Reader::optional_text(const std::string& name) {
    const Json* v = find(name, false);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) {
        wrong_type(name, "str type expected", "type_error.str");
        return std::nullopt;
    }
    return v->get<std::string>();
}

std::optional<double> Reader::optional_number(const std::string& name) {
    const Json* v = find(name, false);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_number()) {
        wrong_type(name, "value is not a valid float", "type_error.float");
        return std::nullopt;
    }
    return v->get<double>();
}

std::optional<bool> Reader::optional_bool(const std::string& name) {
    const Json* v = find(name, false);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_boolean()) {
        wrong_type(name, "value could not be parsed to a boolean", "type_error.bool");
        return std::nullopt;
    }
    return v->get<bool>();
}

// The fallback stands in silently only for a missing key. An explicit null is a wrong type here,
// unlike in optional_text().
std::string Reader::text_or(const std::string& name, std::string fallback) {
    if (!object_.contains(name)) return fallback;
    const Json& v = object_.at(name);
    if (!v.is_string()) {
        wrong_type(name, "str type expected", "type_error.str");
        return fallback;
    }
    return v.get<std::string>();
}

bool Reader::bool_or(const std::string& name, bool fallback) {
    if (!object_.contains(name)) return fallback;
    // The key is known to exist, so no "field required" can arise; null or a wrong type yields
    // false with an error, not the fallback.
    return required_bool(name);
}

std::int64_t Reader::int_or(const std::string& name, std::int64_t fallback) {
    if (!object_.contains(name)) return fallback;
    return required_int(name);
}

// Returns a copy and never records an error, so the caller has to check the shape of the value
// itself.
std::optional<Json> Reader::optional_json(const std::string& name) {
    const Json* v = find(name, false);
    if (!v || v->is_null()) return std::nullopt;
    return *v;
}

std::expected<Json, Res> object(const Req& req) {
    // A page on another origin can send text/plain without asking first; only a JSON body
    // declared as such is read.
    if (!is_json_type(req.header("Content-Type").value_or("")))
        return std::unexpected(json(415, Json{{"detail", "Content-Type must be application/json"}}));
    // Deep nesting costs stack wherever the value is later walked; refuse it before parsing.
    if (nesting_depth_exceeds(req.body, MAX_JSON_DEPTH))
        return std::unexpected(unprocessable({{{"body"},
                                               "JSON nested deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels",
                                               "value_error.jsondecode"}}));
    // The false argument turns off exceptions: bad text, including an empty body, comes back as a
    // discarded value.
    Json parsed = Json::parse(req.body, nullptr, false);
    if (parsed.is_discarded())
        return std::unexpected(unprocessable({{{"body"}, "Expecting value: invalid JSON", "value_error.jsondecode"}}));
    // A discarded value is not an object either, so testing for it first is what gives invalid
    // JSON its own message.
    if (!parsed.is_object())
        return std::unexpected(unprocessable({{{"body"}, "value is not a valid dict", "type_error.dict"}}));
    return parsed;
}

}  // namespace body

Json sourced(bool connected, DataSource source) {
    // ordered_json keeps insertion order, so keys a caller adds come after these two.
    return Json{{"connected", connected}, {"source", std::string(to_string(source))}};
}

// There are three outcomes: a refusal, success holding nothing when the parameter is absent, and
// success holding a source. Matching is exact, so "Live" is refused.
std::expected<std::optional<DataSource>, Res> source_param(const Req& req) {
    auto raw = req.query_value("source");
    if (!raw) return std::optional<DataSource>{};
    if (*raw == "fixtures") return std::optional<DataSource>{DataSource::Fixtures};
    if (*raw == "live") return std::optional<DataSource>{DataSource::Live};
    return std::unexpected(unprocessable({{{"query", "source"},
                                           "value is not a valid enumeration member; permitted: 'fixtures', 'live'",
                                           "type_error.enum"}}));
}

// An absent parameter is a success holding an empty optional, while "abc" is a refusal; callers
// check the outer result before the inner one.
std::expected<std::optional<std::int64_t>, Res> int_param(const Req& req, const std::string& name) {
    auto raw = req.query_value(name);
    if (!raw) return std::optional<std::int64_t>{};
    auto value = text::to_int(*raw);
    if (!value)
        return std::unexpected(
            unprocessable({{{"query", name}, "value is not a valid integer", "type_error.integer"}}));
    return std::optional<std::int64_t>{*value};
}

std::expected<std::int64_t, Res> required_int_param(const Req& req, const std::string& name) {
    auto value = int_param(req, name);
    if (!value) return std::unexpected(std::move(value.error()));
    // This tests whether the inner optional is empty, not its number, so a given 0 passes.
    if (!*value) return std::unexpected(unprocessable({{{"query", name}, "field required", "value_error.missing"}}));
    return **value;
}

}  // namespace tw::http
