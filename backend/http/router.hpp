#pragma once
// The route table. Patterns name their parameters: "/api/assignments/{assignment_id:int}/draft";
// an {name:int} parameter takes an optional minus sign and digits within 64 bits, anything else
// is a 422. Patterns are split once, when they are added.
//
// Matching: a literal segment beats a parameter at the same place, whatever the order the routes
// were added in, so "/api/projects/recent" is never taken for "/api/projects/{project_id:int}".
// Adding the same method and path twice (parameter names aside) throws std::logic_error, so a
// clash fails at start, not at the first request.
//
// Body limits: every route takes request bodies up to a limit, JSON_BODY_LIMIT unless it says
// otherwise; the server answers 413 before buffering a larger body.
//
//   router.post("/api/classes/{course_id:int}/materials", upload, http::UPLOAD_BODY_LIMIT);

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.hpp"

namespace tw::http {

enum class Method { Get, Post, Put, Patch, Delete };
[[nodiscard]] std::string_view method_name(Method method);

using Handler = std::function<Res(const Req&)>;

// A JSON body model needs a few kilobytes; a pasted syllabus or a long chat message fits well
// within this. Parsed JSON takes many times its text in memory, so the limit stays small.
inline constexpr std::size_t JSON_BODY_LIMIT = 1024 * 1024;
// The largest upload (15 MiB) plus room for the multipart framing and the other fields, so that
// the handler itself sees an oversized file and answers with its own reason.
inline constexpr std::size_t UPLOAD_BODY_LIMIT = 15 * 1024 * 1024 + 256 * 1024;

class Router {
public:
    void add(Method method, std::string_view pattern, Handler handler, std::size_t body_limit = JSON_BODY_LIMIT);
    void get(std::string_view pattern, Handler h, std::size_t limit = JSON_BODY_LIMIT) {
        add(Method::Get, pattern, std::move(h), limit);
    }
    void post(std::string_view pattern, Handler h, std::size_t limit = JSON_BODY_LIMIT) {
        add(Method::Post, pattern, std::move(h), limit);
    }
    void put(std::string_view pattern, Handler h, std::size_t limit = JSON_BODY_LIMIT) {
        add(Method::Put, pattern, std::move(h), limit);
    }
    void patch(std::string_view pattern, Handler h, std::size_t limit = JSON_BODY_LIMIT) {
        add(Method::Patch, pattern, std::move(h), limit);
    }
    void del(std::string_view pattern, Handler h, std::size_t limit = JSON_BODY_LIMIT) {
        add(Method::Delete, pattern, std::move(h), limit);
    }
    // Every route of another table (a feature's), with the same clash check.
    void merge(const Router& other);

    enum class Outcome { Found, BadParams, MethodNotAllowed, NotFound };
    struct Match {
        Outcome outcome = Outcome::NotFound;
        const Handler* handler = nullptr;
        std::map<std::string, std::string> params;  // percent-decoded once
        std::vector<FieldError> errors;             // the 422's entries when outcome is BadParams
        std::size_t body_limit = JSON_BODY_LIMIT;   // the matched route's, else the default
    };
    // `path` as it came on the request line (without the query), still percent-encoded.
    // HEAD is answered by a GET route.
    [[nodiscard]] Match find(std::string_view method, std::string_view path) const;
    // The body limit of the route that would answer, read from the request line alone (before
    // the body arrives); JSON_BODY_LIMIT when no route matches.
    [[nodiscard]] std::size_t body_limit(std::string_view method, std::string_view path) const;

    [[nodiscard]] std::size_t size() const { return routes_.size(); }

private:
    struct Segment {
        std::string text;  // the literal text, or the parameter's name
        enum class Kind { Literal, Text, Integer } kind = Kind::Literal;
    };
    struct Route {
        Method method;
        std::string pattern;
        std::vector<Segment> segments;
        Handler handler;
        std::size_t body_limit = JSON_BODY_LIMIT;
    };
    [[nodiscard]] const Route* best_route(std::string_view method, const std::vector<std::string_view>& parts,
                                          bool& path_matched) const;
    std::vector<Route> routes_;
};

}  // namespace tw::http
