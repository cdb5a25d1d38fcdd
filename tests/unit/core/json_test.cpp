#include "core/json.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace tw::json {
namespace {

TEST(JsonWriter, StringsAreEscapedAsTheDocumentDumpEscapesThem) {
    struct Case {
        const char* name;
        std::string in;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"plain", "Essay 1", R"("Essay 1")"},
        {"quote and backslash", R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
        {"named controls", "a\b\f\n\r\tz", R"("a\b\f\n\r\tz")"},
        {"other controls", std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
        {"nul inside", std::string("a\0b", 3), R"("a\u0000b")"},
        {"UTF-8 kept", "Café 日本 🎓", "\"Café 日本 🎓\""},
        {"stray byte",
         "a\xff"
         "b",
         "\"a\xEF\xBF\xBD"
         "b\""},
        {"cut sequence at the end", "caf\xC3", "\"caf\xEF\xBF\xBD\""},
        {"surrogate", "\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"empty", "", R"("")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        Writer(out).value(c.in);
        EXPECT_EQ(out, c.want);
        EXPECT_EQ(out, Json(c.in).dump(-1, ' ', false, Json::error_handler_t::replace));
    }
}

TEST(JsonWriter, NumbersReadBackAsTheKindTheyWere) {
    struct Case {
        const char* name;
        double in;
        const char* want;
    };
    const std::vector<Case> cases = {
        {"fraction", 8.5, "8.5"},
        {"whole float", 10.0, "10.0"},
        {"zero", 0.0, "0.0"},
        {"negative", -0.25, "-0.25"},
        {"shortest round trip", 0.1 + 0.2, "0.30000000000000004"},
        {"small", 0.0001, "0.0001"},
        {"tiny", 1e-5, "1e-05"},
        {"large", 1e15, "1e+15"},
        {"just under large", 123456789012345.0, "123456789012345.0"},
        {"not a number", std::nan(""), "null"},
        {"infinite", std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        Writer(out).value(c.in);
        EXPECT_EQ(out, c.want);
    }
    std::string out;
    Writer(out).begin_array().value(-3).value(std::int64_t{9007199254740993}).value(true).null().end_array();
    EXPECT_EQ(out, "[-3,9007199254740993,true,null]");
}

TEST(JsonWriter, CommasAndKeysInNestedContainers) {
    std::string out;
    Writer w(out);
    w.begin_object();
    w.member("a", 1);
    w.key("list").begin_array();
    w.begin_object().end_object();
    w.begin_array().value("x").end_array();
    w.begin_object().member("k", std::optional<std::string>{}).member("v", std::optional<double>{0.5}).end_object();
    w.end_array();
    w.key("empty").begin_array().end_array();
    w.member("last", false);
    w.end_object();
    EXPECT_EQ(out, R"({"a":1,"list":[{},["x"],{"k":null,"v":0.5}],"empty":[],"last":false})");
}

}  // namespace
}  // namespace tw::json
