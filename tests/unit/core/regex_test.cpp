/*
 * Pins down the regular expression wrapper in its byte and Unicode modes: finding all matches,
 * finding one from an offset, and replacing. Each test compiles a pattern into a Regex and runs it
 * on a subject. Nothing throws: a bad pattern shows in valid() and error(), a failed search is an
 * empty result, and a failed replacement carries an error.
 */
#include "core/regex.hpp"

#include <gtest/gtest.h>

namespace tw::regex {
namespace {

constexpr Options ANY_CASE{Case::Insensitive};
constexpr Options UNICODE{Case::Sensitive, Text::Unicode};

// Every match of find_all, each as its whole text and groups, "-" for an unset group.
std::vector<std::string> all_of(const Regex& re, std::string_view subject) {
    std::vector<std::string> out;
    for (const auto& m : re.find_all(subject)) {
        std::string seen;
        // The first group is the whole match, so (a)|(b) on "b" reads "b|-|b".
        for (const auto& g : m.groups) seen += (seen.empty() ? "" : "|") + (g ? std::string(*g) : "-");
        out.push_back(seen);
    }
    return out;
}

TEST(Regex, FindsMatchesWithTheirGroups) {
    struct Case {
        const char* name;
        const char* pattern;
        Options options;
        std::string subject;
        std::vector<std::string> matches;
    };
    // In Unicode mode one bad byte spoils the whole subject, so even "ab" before \xFF is not
    // found. The empty-match case steps over both bytes of the first character: empty at 0, "x" at
    // 2, empty at the end.
    const Case cases[] = {
        {"groups", R"(/courses/(\d+)/files/(\d+))", {}, "x/courses/7/files/42?a=1", {"/courses/7/files/42|7|42"}},
        {"no match", R"(\d+)", {}, "none here", {}},
        {"every match, left to right", R"(\d+)", {}, "a1b22c333", {"1", "22", "333"}},
        {"an unset group is absent", "(a)|(b)", {}, "b", {"b|-|b"}},
        {"case matters by default", "<A\\b", {}, "<a href>", {}},
        {"case ignored when asked", "<A\\b", ANY_CASE, "<a href>", {"<a"}},
        {"bytes: \\w is ASCII", R"(\w+)", {}, "caf\xC3\xA9", {"caf"}},
        {"unicode: \\w is any script",
         R"(\w+)",
         UNICODE,
         "caf\xC3\xA9 \xD0\xB4\xD0\xB0",
         {"caf\xC3\xA9", "\xD0\xB4\xD0\xB0"}},
        {"unicode: broken UTF-8 never matches", R"(\w+)", UNICODE, "ab\xFF", {}},
        {"empty matches move on by one character", "x*", UNICODE, "\xC3\xA9x", {"", "x", ""}},
        {"look-ahead", R"(\d+(?=%))", {}, "10 of 95%", {"95"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Regex re(c.pattern, c.options);
        ASSERT_TRUE(re.valid()) << re.error();
        EXPECT_EQ(all_of(re, c.subject), c.matches);
    }
}

TEST(Regex, FindStartsWhereAskedAndReportsTheOffset) {
    Regex re(R"(\d+)");
    // The search starts at "b", so the "1" is passed over. The offset still counts from the start
    // of the subject, and end() is one past the match.
    auto m = re.find("a1b22", 2);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->whole(), "22");
    EXPECT_EQ(m->offset, 3u);
    EXPECT_EQ(m->end(), 5u);
    EXPECT_EQ(m->group(1), "");      // no such group
    EXPECT_FALSE(re.find("a1", 3));  // past the end
}

TEST(Regex, ReplacesEveryMatch) {
    struct Case {
        const char* name;
        const char* pattern;
        Options options;
        std::string subject;
        std::string replacement;
        std::string out;
    };
    // In the first case the three-byte dash becomes a single "_", while the accented letter is a
    // word character and stays. In the second, 4 bytes grow to 24.
    const Case cases[] = {
        {"shrinks each character to one byte", R"([^\w.\- ])", UNICODE, "a/b\xE2\x80\x94\xC3\xA9.pdf", "_",
         "a_b_\xC3\xA9.pdf"},
        {"grows past the subject's size", "a", {}, "aaaa", "<long>", "<long><long><long><long>"},
        {"groups by number", R"((\w+)@(\w+))", {}, "me@school", "$2:$1", "school:me"},
        {"nothing to replace", "z", {}, "abc", "_", "abc"},
        {"empty subject", "z", {}, "", "_", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = Regex(c.pattern, c.options).replace_all(c.subject, c.replacement);
        ASSERT_TRUE(out) << out.error();
        EXPECT_EQ(*out, c.out);
    }
}

TEST(Regex, FailuresAreReportedNotThrown) {
    Regex bad("(unclosed");
    EXPECT_FALSE(bad.valid());
    EXPECT_NE(bad.error().find("missing closing parenthesis"), std::string::npos) << bad.error();
    // A pattern that failed to compile can still be used; it just gives no result.
    EXPECT_FALSE(bad.find("(unclosed"));
    EXPECT_FALSE(bad.replace_all("x", "y"));

    // Here the pattern is good and the failure comes from the subject, then from the replacement.
    EXPECT_FALSE(Regex("a", UNICODE).replace_all("a\xFF", "b"));  // broken UTF-8
    EXPECT_FALSE(Regex("a").replace_all("a", "$9"));              // no such group
}

}  // namespace
}  // namespace tw::regex
