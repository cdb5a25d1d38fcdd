#include "core/pdf_text.hpp"

#include <gtest/gtest.h>

#include "support/pdf.hpp"

namespace tw::pdf {
namespace {

TEST(PdfText, PagesJoinedByLineBreaksAndTrimmed) {
    auto one = text(test::make_pdf({"Week 1: Limits and continuity"}));
    ASSERT_TRUE(one) << one.error();
    EXPECT_EQ(*one, "Week 1: Limits and continuity");

    auto two = text(test::make_pdf({"First page", "Second (page)"}));
    ASSERT_TRUE(two) << two.error();
    EXPECT_EQ(*two, "First page\nSecond (page)");

    // A page without text still takes its line, so later pages keep their place.
    auto gap = text(test::make_pdf({"", "Alpha", "", "Omega", ""}));
    ASSERT_TRUE(gap) << gap.error();
    EXPECT_EQ(*gap, "Alpha\n\nOmega");
}

TEST(PdfText, RefusesWhatHasNoText) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string_view reason;
    };
    std::string valid = test::make_pdf({"Some text"});
    const Case cases[] = {
        {"pages of scans only", test::make_pdf({"", ""}), SCANNED},
        {"not a PDF at all", "just some words", UNREADABLE},
        {"a PDF header and then junk", "%PDF-1.4\n\x01\x02 garbage without objects", UNREADABLE},
        {"cut off half way", valid.substr(0, valid.size() / 3), UNREADABLE},
        {"empty", "", UNREADABLE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = text(c.bytes);
        ASSERT_FALSE(got) << *got;
        EXPECT_EQ(got.error(), c.reason);
    }
}

}  // namespace
}  // namespace tw::pdf
