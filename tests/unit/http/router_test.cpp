// The route table: literal-first matching in any order, typed parameters, clashes at start, and
// undeclared parameter names caught as faults.
#include "http/router.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

namespace tw::http {
namespace {

Handler tag(std::string name) {
    return [name](const Req& req) {
        Json params = Json::object();
        for (const auto& [k, v] : req.path_params) params[k] = v;
        return ok(Json{{"route", name}, {"params", params}});
    };
}

struct Case {
    const char* name;
    const char* method;
    const char* path;
    Router::Outcome outcome;
    const char* route;   // which handler answers, when found
    const char* params;  // the parameters it sees, as JSON
};

class RouterTest : public ::testing::TestWithParam<bool> {};

TEST_P(RouterTest, LiteralsWinWhateverTheOrder) {
    Router r;
    // The same table added in both orders: a literal after a typed parameter must not be shadowed.
    if (GetParam()) {
        r.get("/api/projects/{project_id:int}", tag("one"));
        r.get("/api/projects/recent", tag("recent"));
        r.get("/api/{kind}/recent", tag("kind-recent"));
    } else {
        r.get("/api/{kind}/recent", tag("kind-recent"));
        r.get("/api/projects/recent", tag("recent"));
        r.get("/api/projects/{project_id:int}", tag("one"));
    }
    r.del("/api/projects/{project_id:int}", tag("delete"));
    r.get("/api/files/{name}", tag("file"));

    const Case cases[] = {
        {"literal beats int", "GET", "/api/projects/recent", Router::Outcome::Found, "recent", "{}"},
        {"int param", "GET", "/api/projects/42", Router::Outcome::Found, "one", R"({"project_id":"42"})"},
        {"negative int", "GET", "/api/projects/-7", Router::Outcome::Found, "one", R"({"project_id":"-7"})"},
        {"literal in the middle wins", "GET", "/api/notes/recent", Router::Outcome::Found, "kind-recent",
         R"({"kind":"notes"})"},
        {"not an integer", "GET", "/api/projects/abc", Router::Outcome::BadParams, "one", "{}"},
        {"beyond int64", "GET", "/api/projects/9223372036854775808", Router::Outcome::BadParams, "one", "{}"},
        {"below int64", "GET", "/api/projects/-9223372036854775809", Router::Outcome::BadParams, "one", "{}"},
        {"int64 max", "GET", "/api/projects/9223372036854775807", Router::Outcome::Found, "one",
         R"({"project_id":"9223372036854775807"})"},
        {"plus sign", "GET", "/api/projects/+5", Router::Outcome::BadParams, "one", "{}"},
        {"decoded once", "GET", "/api/files/a%2520b", Router::Outcome::Found, "file", R"({"name":"a%20b"})"},
        {"slash stays in the segment", "GET", "/api/files/a%2Fb", Router::Outcome::Found, "file", R"({"name":"a/b"})"},
        {"other method on the path", "POST", "/api/projects/3", Router::Outcome::MethodNotAllowed, "", "{}"},
        {"delete goes to its own route", "DELETE", "/api/projects/3", Router::Outcome::Found, "delete",
         R"({"project_id":"3"})"},
        {"HEAD answered by GET", "HEAD", "/api/projects/recent", Router::Outcome::Found, "recent", "{}"},
        {"unknown path", "GET", "/api/nothing/here/at/all", Router::Outcome::NotFound, "", "{}"},
        {"trailing slash is another path", "GET", "/api/projects/recent/", Router::Outcome::NotFound, "", "{}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = r.find(c.method, c.path);
        EXPECT_EQ(m.outcome, c.outcome);
        if (c.outcome != Router::Outcome::Found) continue;
        Req req;
        req.path_params = m.params;
        auto body = Json::parse((*m.handler)(req).body);
        EXPECT_EQ(body["route"], c.route);
        EXPECT_EQ(body["params"], Json::parse(c.params));
    }
}

INSTANTIATE_TEST_SUITE_P(BothOrders, RouterTest, ::testing::Bool());

TEST(Router, BadIntegerNamesTheParameterInThe422) {
    Router r;
    r.get("/api/classes/{course_id:int}/name", tag("name"));
    auto m = r.find("GET", "/api/classes/x1/name");
    ASSERT_EQ(m.outcome, Router::Outcome::BadParams);
    ASSERT_EQ(m.errors.size(), 1u);
    EXPECT_EQ(m.errors[0].loc, (std::vector<std::string>{"path", "course_id"}));
    EXPECT_EQ(m.errors[0].type, "type_error.integer");
}

TEST(Router, ClashesFailAtRegistration) {
    struct Clash {
        const char* name;
        Method first_method;
        const char* first;
        Method second_method;
        const char* second;
        bool throws;
        // A request for each: the first route keeps answering its own, and a second that does
        // not clash answers its own.
        const char* first_request;
        const char* second_request;
    };
    const Clash cases[] = {
        {"same path twice", Method::Get, "/api/a", Method::Get, "/api/a", true, "/api/a", ""},
        {"same shape, other names", Method::Put, "/api/a/{x:int}", Method::Put, "/api/a/{y}", true, "/api/a/5", ""},
        {"other method", Method::Get, "/api/a/{x:int}", Method::Put, "/api/a/{x:int}", false, "/api/a/5", "/api/a/5"},
        {"literal beside param", Method::Get, "/api/a/{x:int}", Method::Get, "/api/a/b", false, "/api/a/5", "/api/a/b"},
        {"other length", Method::Get, "/api/a", Method::Get, "/api/a/b", false, "/api/a", "/api/a/b"},
    };
    auto answered_by = [](const Router& r, Method method, const char* path) -> std::string {
        auto m = r.find(method_name(method), path);
        if (m.outcome != Router::Outcome::Found) return "nothing";
        Req req;
        req.path_params = m.params;
        return Json::parse((*m.handler)(req).body)["route"].get<std::string>();
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Router r;
        r.add(c.first_method, c.first, tag("first"));
        if (c.throws) {
            EXPECT_THROW(r.add(c.second_method, c.second, tag("second")), std::logic_error);
            EXPECT_EQ(answered_by(r, c.first_method, c.first_request), "first");
            continue;
        }
        EXPECT_NO_THROW(r.add(c.second_method, c.second, tag("second")));
        EXPECT_EQ(answered_by(r, c.first_method, c.first_request), "first");
        EXPECT_EQ(answered_by(r, c.second_method, c.second_request), "second");
    }
    Router bad;
    EXPECT_THROW(bad.get("/api/a/{x:float}", tag("x")), std::logic_error);
    EXPECT_THROW(bad.get("api/a", tag("x")), std::logic_error);
}

TEST(Router, UndeclaredParameterIsAFaultNotZero) {
    Req req;
    req.path_params = {{"course_id", "12"}};
    EXPECT_EQ(req.path_int("course_id"), 12);
    EXPECT_THROW((void)req.path_int("courseid"), std::logic_error);
    EXPECT_THROW((void)req.path_text("assignment_id"), std::logic_error);
}

}  // namespace
}  // namespace tw::http
