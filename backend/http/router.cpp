/*
 * Keeps the routes in one flat list and answers a request by scanning it. Patterns and request
 * paths go through the same splitter, so a lookup compares them segment by segment. Both public
 * lookups rest on one ranking search, so the body limit read early belongs to the route that later
 * answers. Results point into the list, and nothing here locks it, so the table has to be complete
 * before requests are served.
 */
#include "http/router.hpp"

#include <stdexcept>

#include "core/text.hpp"

namespace tw::http {

namespace {

// "/a/b/" gives "a", "b", "".
std::vector<std::string_view> split_path(std::string_view path) {
    // substr(1) throws on an empty string, hence the test. The pieces are views into `path`, which
    // must outlive them.
    return text::split(path.empty() ? path : path.substr(1), '/');
}

// Gets the decoded value, so "%2B5" is refused just as "+5" is.
bool is_int_segment(std::string_view s) {
    if (s.empty() || s.front() == '+') return false;
    return text::to_int(s).has_value();
}

}  // namespace

std::string_view method_name(Method method) {
    switch (method) {
        case Method::Get:
            return "GET";
        case Method::Post:
            return "POST";
        case Method::Put:
            return "PUT";
        case Method::Patch:
            return "PATCH";
        case Method::Delete:
            return "DELETE";
    }
    return "GET";
}

// The route is built and checked in full before it joins the list, so a throw leaves the table as
// it was.
void Router::add(Method method, std::string_view pattern, Handler handler, std::size_t body_limit) {
    if (!pattern.starts_with('/')) throw std::logic_error("route pattern must start with '/': " + std::string(pattern));
    Route route{method, std::string(pattern), {}, std::move(handler), body_limit};
    for (auto part : split_path(pattern)) {
        Segment seg;
        // "{id:int}" gives the name "id" and kind Integer; "{id}" gives kind Text. A bare "{}" is
        // too short and stays a literal.
        if (part.size() > 2 && part.front() == '{' && part.back() == '}') {
            std::string_view inner = part.substr(1, part.size() - 2);
            auto colon = inner.find(':');
            seg.text = std::string(inner.substr(0, colon));
            seg.kind = Segment::Kind::Text;
            if (colon != std::string_view::npos) {
                if (inner.substr(colon + 1) != "int")
                    throw std::logic_error("unknown parameter type in route " + std::string(pattern));
                seg.kind = Segment::Kind::Integer;
            }
        } else {
            seg.text = std::string(part);
        }
        route.segments.push_back(std::move(seg));
    }
    // Parameter types are ignored as well as names: "/a/{x}" clashes with "/a/{y:int}", because
    // matching looks only at literals.
    for (const auto& other : routes_) {
        if (other.method != method || other.segments.size() != route.segments.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < route.segments.size() && same; ++i) {
            const auto& a = route.segments[i];
            const auto& b = other.segments[i];
            bool a_lit = a.kind == Segment::Kind::Literal, b_lit = b.kind == Segment::Kind::Literal;
            same = a_lit == b_lit && (!a_lit || a.text == b.text);
        }
        if (same)
            throw std::logic_error("route registered twice: " + std::string(method_name(method)) + " " +
                                   std::string(pattern) + " (first as " + other.pattern + ")");
    }
    routes_.push_back(std::move(route));
}

// Goes through add, so a clash throws midway and the routes before it stay merged.
void Router::merge(const Router& other) {
    for (const auto& r : other.routes_) add(r.method, r.pattern, r.handler, r.body_limit);
}

const Router::Route* Router::best_route(std::string_view method, const std::vector<std::string_view>& parts,
                                        bool& path_matched) const {
    const Route* best = nullptr;
    path_matched = false;
    // A route is ranked by where its first parameter sits: literals further along win.
    auto more_specific = [](const Route& a, const Route& b) {
        // Both candidates have as many segments as the path. For "/a/b/c", "/a/b/{y}" beats
        // "/a/{x}/c" at index 1.
        for (std::size_t i = 0; i < a.segments.size(); ++i) {
            bool a_lit = a.segments[i].kind == Segment::Kind::Literal;
            bool b_lit = b.segments[i].kind == Segment::Kind::Literal;
            if (a_lit != b_lit) return a_lit;
        }
        return false;
    };
    for (const auto& r : routes_) {
        if (r.segments.size() != parts.size()) continue;
        bool match = true;
        // Literals are compared with the still-encoded path. Integer parameters are not tested
        // here, so "abc" for an {id:int} ends as BadParams in find, not as NotFound.
        for (std::size_t i = 0; i < parts.size() && match; ++i)
            if (r.segments[i].kind == Segment::Kind::Literal && r.segments[i].text != parts[i]) match = false;
        if (!match) continue;
        // Set before the method is looked at, which is how find tells MethodNotAllowed from
        // NotFound.
        path_matched = true;
        std::string_view name = method_name(r.method);
        if (name != method && !(method == "HEAD" && r.method == Method::Get)) continue;
        if (!best || more_specific(r, *best)) best = &r;
    }
    return best;
}

std::size_t Router::body_limit(std::string_view method, std::string_view path) const {
    bool path_matched = false;
    const Route* best = best_route(method, split_path(path), path_matched);
    return best ? best->body_limit : JSON_BODY_LIMIT;
}

Router::Match Router::find(std::string_view method, std::string_view path) const {
    auto parts = split_path(path);
    bool path_matched = false;
    const Route* best = best_route(method, parts, path_matched);
    Match m;
    if (!best) {
        m.outcome = path_matched ? Outcome::MethodNotAllowed : Outcome::NotFound;
        return m;
    }
    // Decoding comes after splitting, so "a%2Fb" stays one parameter with the value "a/b". Every
    // bad integer is collected, not just the first.
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const auto& seg = best->segments[i];
        if (seg.kind == Segment::Kind::Literal) continue;
        std::string value = text::percent_decode(parts[i]);
        if (seg.kind == Segment::Kind::Integer && !is_int_segment(value))
            m.errors.push_back({{"path", seg.text}, "value is not a valid integer", "type_error.integer"});
        m.params[seg.text] = std::move(value);
    }
    m.outcome = m.errors.empty() ? Outcome::Found : Outcome::BadParams;
    // Set for BadParams too, so callers must look at outcome first. The pointer goes stale if a
    // later add moves the list.
    m.handler = &best->handler;
    m.body_limit = best->body_limit;
    return m;
}

}  // namespace tw::http
