#include "core/text.hpp"

#include <gtest/gtest.h>

namespace tw::text {
namespace {

TEST(Trim, UnicodeWhiteSpaceAtBothEnds) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"empty", "", ""},
        {"ascii", " \t\r\n Physics \n", "Physics"},
        {"only spaces", "   ", ""},
        {"no-break and ideographic spaces", "\u00a0\u3000Bio 101\u2003", "Bio 101"},
        {"inner white space kept", "  a \u00a0 b  ", "a \u00a0 b"},
        {"accented letters are not space", "\u00e9t\u00e9", "\u00e9t\u00e9"},
        {"broken utf-8 is kept", " \xff ", "\xff"},
        {"cut sequence at the end is kept", "a\xe3\x80", "a\xe3\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(trim(c.in), c.out);
    }
}

TEST(Split, KeepsEmptyPieces) {
    using V = std::vector<std::string_view>;
    EXPECT_EQ(split("a,,b", ','), (V{"a", "", "b"}));
    EXPECT_EQ(split("", ','), (V{""}));
    EXPECT_EQ(split("a,", ','), (V{"a", ""}));
    EXPECT_EQ(lower("HTTPS://Host.EDU"), "https://host.edu");
}

}  // namespace
}  // namespace tw::text
