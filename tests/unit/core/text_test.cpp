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

namespace tw::text {
namespace {

TEST(DecodeUtf8, ReplacesEachMaximalIllFormedPart) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    const std::string R = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"valid text passes", "caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x93\x9A", "caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x93\x9A"},
        {"stray continuation byte",
         "a\x80"
         "b",
         "a" + R + "b"},
        {"invalid lead byte", "\xFF\xFE", R + R},
        {"overlong slash", "\xC0\xAF", R + R},
        {"overlong three-byte form", "\xE0\x80\xAF", R + R + R},
        {"surrogate", "\xED\xA0\x80", R + R + R},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
        {"cut sequence is one replacement",
         "\xE2\x80"
         "x",
         R + "x"},
        {"cut sequence at the end", "ok\xF0\x9F\x93", "ok" + R},
        {"nul is a character", std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode_utf8(c.in), c.out);
    }
}

}  // namespace
}  // namespace tw::text

namespace tw::text {
namespace {

TEST(CharCount, CountsCodePointsAndCutsOnlyBetweenThem) {
    struct Case {
        const char* name;
        std::string in;
        std::size_t count;  // char_count(in)
        std::size_t n;      // first_chars(in, n) ...
        std::string first;  // ... is this
    };
    const Case cases[] = {
        {"empty", "", 0, 3, ""},
        {"ascii", "hello", 5, 3, "hel"},
        {"asking for more than there is", "abc", 3, 10, "abc"},
        {"none asked", "abc", 3, 0, ""},
        {"two-byte letters", "caf\xC3\xA9s", 5, 4, "caf\xC3\xA9"},
        {"three-byte dash kept whole", "a\xE2\x80\x94z", 3, 2, "a\xE2\x80\x94"},
        {"four-byte emoji kept whole", "\xF0\x9F\x93\x9A\xF0\x9F\x93\x9A", 2, 1, "\xF0\x9F\x93\x9A"},
        {"stray continuation byte is one", "a\x80z", 3, 2, "a\x80"},
        {"invalid lead bytes are one each", "\xFF\xFE", 2, 1, "\xFF"},
        {"a cut sequence is one per byte", "a\xE2\x80", 3, 2, "a\xE2"},
        {"an overlong form is one per byte",
         "\xC0\xAF"
         "b",
         3, 2, "\xC0\xAF"},
        {"a surrogate is one per byte", "\xED\xA0\x80", 3, 1, "\xED"},
        {"beyond U+10FFFF is one per byte", "\xF4\x90\x80\x80", 4, 2, "\xF4\x90"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(char_count(c.in), c.count);
        EXPECT_EQ(first_chars(c.in, c.n), c.first);
    }
}

TEST(FoldCase, LowersTheLettersOfEuropeanNamesAndKeepsTheRest) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"ascii", "Priya RAMAN", "priya raman"},
        {"latin-1 capitals", "\u00c1NGEL GARC\u00cdA-L\u00d3PEZ", "\u00e1ngel garc\u00eda-l\u00f3pez"},
        {"the multiplication sign is no letter", "A\u00d7B", "a\u00d7b"},
        {"extended-a pairs, even and odd", "\u0141UKASZ \u017B\u00d3\u0141W \u0106MIEL",
         "\u0142ukasz \u017c\u00f3\u0142w \u0107miel"},
        {"capital y with diaeresis", "\u0178", "\u00ff"},
        {"dotted capital i is left alone", "\u0130", "\u0130"},
        {"other scripts and broken bytes kept", "\u039b\u03b9 \xff\xc3", "\u039b\u03b9 \xff\xc3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fold_case(c.in), c.out);
    }
}

}  // namespace
}  // namespace tw::text
