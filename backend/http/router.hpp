#pragma once
// The route table. Patterns name their parameters: "/api/assignments/{assignment_id:int}/draft";
// an {name:int} parameter takes an optional minus sign and digits within 64 bits, anything else
// is a 422. Patterns are split once, when they are added.
//
// Matching: a literal segment beats a parameter at the same place, whatever the order the routes
// were added in, so "/api/projects/recent" is never taken for "/api/projects/{project_id:int}".
// Adding the same method and path twice (parameter names aside) throws std::logic_error, so a
// clash fails at start, not at the first request.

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

class Router {
public:
    void add(Method method, std::string_view pattern, Handler handler);
    void get(std::string_view pattern, Handler h) { add(Method::Get, pattern, std::move(h)); }
    void post(std::string_view pattern, Handler h) { add(Method::Post, pattern, std::move(h)); }
    void put(std::string_view pattern, Handler h) { add(Method::Put, pattern, std::move(h)); }
    void patch(std::string_view pattern, Handler h) { add(Method::Patch, pattern, std::move(h)); }
    void del(std::string_view pattern, Handler h) { add(Method::Delete, pattern, std::move(h)); }
    // Every route of another table (a feature's), with the same clash check.
    void merge(const Router& other);

    enum class Outcome { Found, BadParams, MethodNotAllowed, NotFound };
    struct Match {
        Outcome outcome = Outcome::NotFound;
        const Handler* handler = nullptr;
        std::map<std::string, std::string> params;  // percent-decoded once
        std::vector<FieldError> errors;             // the 422's entries when outcome is BadParams
    };
    // `path` as it came on the request line (without the query), still percent-encoded.
    // HEAD is answered by a GET route.
    [[nodiscard]] Match find(std::string_view method, std::string_view path) const;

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
    };
    std::vector<Route> routes_;
};

}  // namespace tw::http
