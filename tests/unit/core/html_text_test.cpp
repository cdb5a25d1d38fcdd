#include "core/html_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tw::html_text {
namespace {

struct Case {
    const char* name;
    std::string html;
    std::string text;
};

void check(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(html_text(c.html), c.text);
    }
}

TEST(HtmlText, OneLineWithWordsKeptApart) {
    check({
        {"empty", "", ""},
        {"only white space", " \n\t ", ""},
        {"heading then paragraph", "<h2>Week 1</h2><p>Intro</p>", "Week 1 Intro"},
        {"list items", "<ul><li>One</li><li>Two</li></ul>", "One Two"},
        {"table cells", "<table><tr><th>Category</th><th>Weight</th></tr><tr><td>Labs</td><td>30%</td></tr></table>",
         "Category Weight Labs 30%"},
        {"line break", "a<br>b<br/>c", "a b c"},
        {"inline tags glue", "<b>Due Friday</b>. <em>Late</em><strong>work</strong>", "Due Friday. Latework"},
        {"other tags add nothing", "<span>a</span><span>b</span><font>c</font>", "abc"},
        {"text after the last tag", "<p>Hi</p> and bye", "Hi and bye"},
        {"text with no tags", "just text", "just text"},
        {"comments and doctype dropped", "<!DOCTYPE html><!-- draft -->Hi<!-- x --> there", "Hi there"},
        {"unicode white space collapses", "\u3000 a \u2028 b\u00a0\u00a0c\u2009d\u0085e \t\r\n", "a b c d e"},
        {"zero-width space is not white space", "a\u200bb", "a\u200bb"},
        {"space across pieces collapses", "<p> a </p> <p> b </p>", "a b"},
        {"CR LF", "a\r\n\r\nb", "a b"},
        {"bytes that are not UTF-8 pass", "a \xff b", "a \xff b"},
    });
}

TEST(HtmlText, LinksAndEmbedsKeepTheirWebAddress) {
    check({
        {"absolute link", "<a href=\"https://x.edu/syllabus\">Read the syllabus</a>.",
         "Read the syllabus (https://x.edu/syllabus) ."},
        {"relative link keeps only its text", "<a href=\"/courses/1/pages/week-1\">Week 1</a> page", "Week 1 page"},
        {"mail link keeps only its text", "<a href=\"mailto:ta@x.edu\">Email the TA</a>", "Email the TA"},
        {"link without href", "<a name=\"top\">Top</a>", "Top"},
        {"link never closed leaves no address", "<a href=\"https://x.edu\">open", "open"},
        {"address is emitted at the next a end tag", "<a href=\"http://a.edu\">one</a> <a href=\"/rel\">two</a>",
         "one (http://a.edu) two"},
        {"attribute names in any case", "<A HREF=\"https://x.edu\">X</A>", "X (https://x.edu)"},
        {"iframe with absolute src", "<p>Watch:</p><iframe src=\"https://www.youtube.com/embed/abc\"></iframe>",
         "Watch: (https://www.youtube.com/embed/abc)"},
        {"iframe with relative src", "<iframe src=\"/media/1\"></iframe>Text", "Text"},
        {"references decoded in the address", "<a href=\"https://x.edu/?a=1&amp;b=2\">q</a>",
         "q (https://x.edu/?a=1&b=2)"},
        {"a legacy reference before '=' stays as written", "<a href=\"https://x.edu/?a=1&copy=2\">q</a>",
         "q (https://x.edu/?a=1&copy=2)"},
    });
}

TEST(HtmlText, DropsScreenReaderNotes) {
    check({
        {"Canvas external link",
         "<a class=\"external\" href=\"https://docs.python.org/3/\" target=\"_blank\"><span>The Python Tutorial</span>"
         "<span class=\"ui-icon ui-icon-extlink\" title=\"Links to an external site.\"></span>"
         "<span class=\"screenreader-only\">&nbsp;(Links to an external site.)</span></a> is our reference.",
         "The Python Tutorial (https://docs.python.org/3/) is our reference."},
        {"note after the link",
         "<a href=\"https://x.edu\">Read the syllabus</a><span class=\"screenreader-only\"> "
         "(Links to an external site.)</span>",
         "Read the syllabus (https://x.edu)"},
        {"nested spans end with the span that opened the note",
         "a<span class=\"screenreader-only\">b <span>c</span> d</span>e", "ae"},
        {"nested notes", "<span class=\"screenreader-only\"><span class=\"screenreader-only\">x</span>y</span>z", "z"},
        {"every tag inside is dropped",
         "x<span class=\"screenreader-only\"><a href=\"http://a.edu\">l</a><p>p</p><iframe src=\"http://v\"></iframe>"
         "</span>y",
         "xy"},
        {"class among others", "a<span class=\"sr screenreader-only big\">note</span>b", "ab"},
        {"note left open drops the rest", "a<span class=\"screenreader-only\">b<p>c", "a"},
        {"an end tag inside a script does not close it",
         "<span class=\"screenreader-only\"><script>\"</span>\"</script>hidden</span>shown", "shown"},
    });
}

TEST(HtmlText, DecodesCharacterReferences) {
    check({
        {"no-break space is one space", "a&nbsp;b&#160;c&#xA0;&nbsp;d", "a b c d"},
        {"with final semicolon", "&lt;p&gt; &amp; &rsquo;&mdash;", "<p> & \u2019\u2014"},
        {"legacy names without semicolon", "&lt &amp &copy2026 &ampx", "< & \u00a92026 &x"},
        {"longest name wins", "&notin; &notit; &not", "\u2209 \u00acit; \u00ac"},
        {"two code points", "&NotEqualTilde;", "\u2242\u0338"},
        {"name needs its semicolon", "&hellip &rsquo", "&hellip &rsquo"},
        {"unknown names stay", "&bogus; AT&T & x &;", "&bogus; AT&T & x &;"},
        {"numeric with and without semicolon", "&#39;&#x27;&#39 &#X41", "''' A"},
        {"C1 numbers read as Windows-1252", "&#128;&#x93;&#150;", "\u20ac\u201c\u2013"},
        {"impossible numbers become U+FFFD", "&#0;&#xD800;&#x110000;&#99999999999;", "\ufffd\ufffd\ufffd\ufffd"},
        {"no digits stays as written", "&# &#x; &#xg", "&# &#x; &#xg"},
        {"at the very end", "tail &amp", "tail &"},
    });
}

TEST(HtmlText, DropsWhatIsNeverShownAsText) {
    check({
        {"script", "<p>Shown</p><script>var s = \"<p>not text</p>\"; if (a < b) {}</script>", "Shown"},
        {"script holding an escaped script", "<script><!--<script>var a = '</script>';--></script>ok", "ok"},
        {"style", "<style>p { color: red; }</style>Shown", "Shown"},
        {"noscript", "<noscript><p>Turn on JavaScript</p></noscript>Shown", "Shown"},
        {"template", "<template><p>Hidden <a href=\"https://x.edu\">l</a></p></template>Shown", "Shown"},
        {"nested templates", "<template>a<template>b</template>c</template>d", "d"},
        {"a template's spans do not touch an open note",
         "<span class=\"screenreader-only\"><template></span></template>note</span>after", "after"},
        {"script left open", "a<script>b", "a"},
        {"self-closed script still holds its text", "<script/>alert(1)</script>x", "x"},
        {"title and textarea are text", "<title>A &amp; B</title><textarea><p>typed</p></textarea>",
         "A & B<p>typed</p>"},
        {"plaintext keeps markup as text", "<plaintext><b>x</b>", "<b>x</b>"},
    });
}

TEST(HtmlText, MalformedHtmlKeepsItsText) {
    check({
        {"unclosed tag at the end", "Hello <b", "Hello"},
        {"lone less-than", "a < b, c<", "a < b, c<"},
        {"empty end tag", "x</>y", "xy"},
        {"unterminated attribute swallows the rest", "before<a href='x>after", "before"},
        {"unterminated comment", "a<!-- b", "a"},
        {"bogus comment", "a<?php echo 1 ?>b", "ab"},
        {"stray end tags", "</p>a</div></b>b", "a b"},
        {"misnested tags", "<b><i>x</b>y</i>", "xy"},
        {"unclosed blocks", "<div><p>one<p>two", "one two"},
        {"tag name with digits and junk", "<h2 class=x>Week</h2 junk>1", "Week 1"},
        {"NUL in text", std::string("a\0b", 3), std::string("a\0b", 3)},
    });
}

// A page the way Canvas's editor writes it.
TEST(HtmlLines, ParagraphsListItemsAndTableRowsAreLines) {
    struct Case {
        const char* name;
        const char* html;
        const char* want;
    };
    const std::vector<Case> cases = {
        {"paragraphs and a heading", "<h2>Grading</h2><p>Points  add\n up.</p><p>Late work loses 10%.</p>",
         "Grading\nPoints add up.\nLate work loses 10%."},
        {"list items get a bullet", "<p>Texts:</p><ul><li>They Say</li><li><b>Readings</b> on Canvas</li></ul>",
         "Texts:\n• They Say\n• Readings on Canvas"},
        {"a table row per line, cells joined",
         "<table><tr><th>Week</th><th>Topic</th></tr><tr><td>1</td><td>Cells</td></tr><tr><td></td><td>Lab</td></tr></"
         "table>",
         "Week · Topic\n1 · Cells\nLab"},
        {"line breaks and empty blocks", "One<br>Two<br><br><div> </div><p></p>Three", "One\nTwo\nThree"},
        {"links keep their address, notes and scripts go",
         "<p><a href=\"https://x.edu/a\">Essay 1</a><span "
         "class=\"screenreader-only\">(Links)</span></p><script>x()</script>",
         "Essay 1 (https://x.edu/a)"},
        {"inline tags glue", "<p><b>Due</b>. Friday</p>", "Due. Friday"},
        {"nothing", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(html_lines(c.html), c.want);
    }
}

TEST(HtmlText, CanvasPage) {
    const std::string page =
        "<p>Watch before lab:</p><p><iframe title=\"Mitosis\" width=\"560\" height=\"315\" "
        "src=\"https://www.youtube.com/embed/f-ldPgEfAHI?feature=oembed\" allowfullscreen></iframe></p>"
        "<p>If the video does not load: <a class=\"external\" href=\"https://www.youtube.com/watch?v=f-ldPgEfAHI\" "
        "target=\"_blank\" rel=\"noopener\"><span>Mitosis on YouTube</span><span class=\"ui-icon ui-icon-extlink "
        "ui-icon-inline\" title=\"Links to an external site.\"></span><span class=\"screenreader-only\"> (Links to an "
        "external site.)</span></a>.</p><p>Then complete <a title=\"Lab 6\" "
        "href=\"https://northbrook.instructure.com/courses/41021/assignments/3301106\" "
        "data-api-returntype=\"Assignment\">Lab 6</a>.</p>";
    EXPECT_EQ(html_text(page),
              "Watch before lab: (https://www.youtube.com/embed/f-ldPgEfAHI?feature=oembed) If the video does not "
              "load: Mitosis on YouTube (https://www.youtube.com/watch?v=f-ldPgEfAHI) . Then complete Lab 6 "
              "(https://northbrook.instructure.com/courses/41021/assignments/3301106) .");
}

}  // namespace
}  // namespace tw::html_text
