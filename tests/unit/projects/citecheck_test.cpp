// The citation checker: each verdict and its reason, each way two texts are made comparable, how a
// reply is cut into sentences and cited stretches, offsets in characters, and the kept indexes.
#include "projects/citecheck.hpp"

#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tw::citecheck {
namespace {

// A small project: a syllabus, a review page, the assignment, a link without text, an
// announcement.
const std::vector<Document> PROJECT = {
    {1, "Syllabus",
     "Late lab reports lose 10% of the points possible for each day they are late, up to five days. Lab reports "
     "30%. Quizzes 20%. Office hours Tue/Thu 1:00–2:30 pm in Harlan Hall 318. Textbook: Essential Cell Biology, "
     "6th ed."},
    {2, "Final Exam Review",
     "The final is cumulative. Review session: Monday Dec 14, 6 pm, Harlan 104. Membrane transport (ch. 12) "
     "Respiration and photosynthesis (ch. 14)."},
    {3, "Lab 2: Osmosis in Potato Cores", "Write up the lab using the Lab Report Guide. Upload one PDF."},
    {4, "Week 1 slides", ""},
    {5, "Final exam room", "The final exam is Wednesday, December 16, 2026 at 8:00 am. Lab sections begin in week 2."},
};

// Built on the first call and then shared: the tests that use it just read it. Being constructed
// after PROJECT, the static is destroyed before it, so the index can't outlive the documents it
// was built from.
const Index& project() {
    static const Index index(PROJECT);
    return index;
}

// The one citation of a one-marker reply.
Citation only(std::string_view reply, const Index& index = project()) {
    // For replies with one marker and one number in it. A list such as [1, 2] gives two citations
    // and fails the next check, so tests of lists call check() themselves.
    auto got = check(reply, index);
    // EXPECT, since gtest's ASSERT macros return without a value and wouldn't compile in a
    // function that returns a Citation.
    EXPECT_EQ(got.size(), 1u) << reply;
    // Without a citation the caller gets a default one, so its comparisons still run and report
    // instead of reading from an empty vector.
    return got.empty() ? Citation{} : got[0];
}

// Reasons are compared whole, so a change to their wording, down to the curly quotation marks, has
// to be repeated in this table.
TEST(CitationCheck, EachVerdictWithItsReason) {
    struct Case {
        const char* reply;
        std::int64_t n;
        Verdict verdict;
        const char* reason;
        // The source expected to back the claim in place of the cited one. Empty is an expectation
        // too: no other source may be named.
        std::optional<std::int64_t> better;
    };
    // Near misses isolate one fact. Source [2] says Monday Dec 14, so “Monday Dec 15” fails on the
    // date and “Tuesday, Dec 14” on the weekday. The right claim “Monday Dec 14 at 6 pm” cited to
    // [1] is refused at “Monday”, and `better` becomes 2, which holds weekday, date and time. A
    // number without a source gets a suggestion as well: quizzes at 20% are in [1].
    const Case cases[] = {
        // Supported: by its numbers, its quote, or its words.
        {"Late lab reports lose 10% per day [1].", 1, Verdict::Supported, "every number is in source [1]", {}},
        {"The review page says “The final is cumulative” [2].",
         2,
         Verdict::Supported,
         "the quote is in source [2]",
         {}},
        {"It says “up to five days” for 10% per day [1].",
         1,
         Verdict::Supported,
         "the quote and every number are in source [1]",
         {}},
        {"The final is cumulative [2].", 2, Verdict::Supported, "2 of 2 of the sentence's words are in source [2]", {}},
        // A numbered work the project holds a source about is a name, not a claim on the syllabus.
        {"Lab 2 reports lose 10% per day [1].", 1, Verdict::Supported, "every number is in source [1]", {}},
        // Weak: nothing exact to check and too few words; or a source without text.
        {"Lab reports should be carefully proofread before submission [1].",
         1,
         Verdict::Weak,
         "only 2 of 5 of the sentence's words are in source [1]",
         {}},
        {"The slides cover osmosis [4].", 4, Verdict::Weak, "source [4] has no text to check against", {}},
        {"It is so [2].", 2, Verdict::Weak, "nothing in the sentence to check against source [2]", {}},
        // Unsupported: a quote, a number, a date, a weekday, a numbered week, a number said of
        // something else, or words that are another source's.
        {"The syllabus says “late work is never accepted” [1].",
         1,
         Verdict::Unsupported,
         "the quote “late work is never accepted” is not in source [1]",
         {}},
        {"Late lab reports lose 15% per day [1].", 1, Verdict::Unsupported, "“15%” is not in source [1]", {}},
        {"The review session is Monday Dec 15 [2].", 2, Verdict::Unsupported, "“Dec 15” is not in source [2]", {}},
        {"The review session is Tuesday, Dec 14 [2].", 2, Verdict::Unsupported, "“Tuesday” is not in source [2]", {}},
        {"Lab sections begin in week 3 [5].", 5, Verdict::Unsupported, "“week 3” is not in source [5]", {}},
        {"The textbook is 30% of the grade [1].",
         1,
         Verdict::Unsupported,
         "source [1] has “30%”, but not said of this",
         {}},
        {"Lab 3 reports lose 10% per day [1].", 1, Verdict::Unsupported, "“Lab 3” is not in source [1]", {}},
        {"The final is cumulative [1].", 1, Verdict::Unsupported,
         "the sentence's words are in source [2], hardly in source [1]", 2},
        {"The review session is Monday Dec 14 at 6 pm [1].", 1, Verdict::Unsupported, "“Monday” is not in source [1]",
         2},
        // Unknown: a number that names no source.
        {"Quizzes are 20% of the grade [9].", 9, Verdict::Unknown, "no source [9] in this project", 1},
        {"The final is in Harlan 104 [0].", 0, Verdict::Unknown, "no source [0] in this project", 2},
    };
    for (const auto& c : cases) {
        // The checks below share their lines between the cases, so the trace is what tells which
        // reply failed.
        SCOPED_TRACE(c.reply);
        const Citation got = only(c.reply);
        EXPECT_EQ(got.n, c.n);
        // Compared as text so that a failure prints the verdicts as words, not as raw enum values.
        EXPECT_EQ(to_string(got.verdict), to_string(c.verdict));
        EXPECT_EQ(got.reason, c.reason);
        // Checked for supported and weak citations too, which must leave it empty.
        EXPECT_EQ(got.better, c.better);
    }
}

// One source each: the sentence's fact against the source's text, after every normalisation.
TEST(CitationCheck, TextsAreComparedAfterNormalising) {
    // The name is what a failure shows; it states the rule that the pair of texts puts to the
    // test.
    struct Case {
        const char* name;
        const char* source;
        const char* reply;
        Verdict verdict;
    };
    // Equal meanings must match, and near ones must not. “9/20” and “20 September” both meet “Sep
    // 20” forms, and “8” meets “8:00”. But 6 isn't found inside 16, nor 3.1 inside 3.12, since
    // numbers compare as whole tokens. Chapter 14 lies within 12–16 and passes; 12–18 reaches past
    // 16 and fails. A year is checked just when the sentence gives one, and may stand apart from
    // the date in the source.
    const Case cases[] = {
        {"white space and case", "Bring  a   #2\nPENCIL to the exam.", "Bring “a #2 pencil” [1].", Verdict::Supported},
        {"straight quotes against curly", "He said “read the lab” twice.", "It says \"read the lab\" [1].",
         Verdict::Supported},
        {"curly single quotes", "He said \"read the lab\" twice.", "It says ‘read the lab’ [1].", Verdict::Supported},
        {"apostrophes", "Follow the instructor’s rule.", "Follow “the instructor's rule” [1].", Verdict::Supported},
        {"punctuation inside a quote", "Lose 10% (or part of a day) late.", "It says “lose 10% or part of a day” [1].",
         Verdict::Supported},
        {"an ellipsis in a quote", "Late reports lose points for each day they are late.",
         "It says “late reports lose points … they are late” [1].", Verdict::Supported},
        {"thousands separator in the source", "Write 1,200 words.", "Write 1200 words [1].", Verdict::Supported},
        {"thousands separator in the reply", "Write 1200 words.", "Write 1,200 words [1].", Verdict::Supported},
        {"percent written out in the source", "Lose 10 percent a day.", "Lose 10% a day [1].", Verdict::Supported},
        {"percent written out in the reply", "Lose 10% a day.", "Lose 10 percent a day [1].", Verdict::Supported},
        {"a percentage in words", "Lose 10% a day.", "Lose ten percent a day [1].", Verdict::Supported},
        {"a percentage is not a plain number", "Worth 10 points.", "Worth 10% [1].", Verdict::Unsupported},
        {"month abbreviated with a stop", "Due September 20.", "Due Sept. 20 [1].", Verdict::Supported},
        {"month abbreviated", "Due September 20.", "Due Sep 20 [1].", Verdict::Supported},
        {"day before month", "Due September 20.", "Due 20 September [1].", Verdict::Supported},
        {"month and day as digits", "Due Sep 20th.", "Due 9/20 [1].", Verdict::Supported},
        {"another day", "Due September 20.", "Due Sep 21 [1].", Verdict::Unsupported},
        {"a year the sentence gives must match", "Due Sep 20, 2026.", "Due Sep 20, 2027 [1].", Verdict::Unsupported},
        {"no year: month and day suffice", "Due Sep 20, 2026.", "Due Sep 20 [1].", Verdict::Supported},
        {"the year anywhere in the source", "Fall 2026. Due Sep 20.", "Due Sep 20, 2026 [1].", Verdict::Supported},
        {"a year the source lacks", "Due Sep 20.", "Due Sep 20, 2026 [1].", Verdict::Unsupported},
        {"6 is not found in 16", "The final is Dec 16.", "The final is Dec 6 [1].", Verdict::Unsupported},
        {"a number as a whole token", "Worth 16 points.", "Worth 6 points [1].", Verdict::Unsupported},
        {"a decimal as a whole token", "Install Python 3.12.", "Install Python 3.1 [1].", Verdict::Unsupported},
        {"a whole hour", "From 8:00–10:30 am.", "From 8 to 10:30 am [1].", Verdict::Supported},
        {"a time with minutes", "Review at 6 pm.", "Review at 6:00 pm [1].", Verdict::Supported},
        {"another time", "Review at 6 pm.", "Review at 7 pm [1].", Verdict::Unsupported},
        {"a number word in the source", "Late up to five days.", "Late up to 5 days [1].", Verdict::Supported},
        {"a number word in the reply", "Late up to 5 days.", "Late up to five days [1].", Verdict::Supported},
        {"a wrong number word", "Late up to 5 days.", "Late up to seven days [1].", Verdict::Unsupported},
        {"a range covers its inside", "Weight on chapters 12–16.", "Weight on chapter 14 [1].", Verdict::Supported},
        {"a range beyond the source's", "Weight on chapters 12–16.", "Weight on chapters 12–18 [1].",
         Verdict::Unsupported},
        {"an abbreviated label", "Membrane transport (ch. 12).", "Membrane transport is chapter 12 [1].",
         Verdict::Supported},
        {"an ordinal", "Essential Cell Biology, 6th ed.", "Use the 6th edition [1].", Verdict::Supported},
        {"weekday letters", "Meetings MWF 9:00 am.", "We meet Wednesday at 9:00 [1].", Verdict::Supported},
        {"weekday abbreviations", "Office hours Tue/Thu.", "Office hours are on Tuesdays [1].", Verdict::Supported},
        {"a missing weekday", "Office hours Tue/Thu.", "Office hours are on Mondays [1].", Verdict::Unsupported},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Numbered 1 because the replies in the table cite [1]. Declared before the index, the
        // vector is also destroyed after it.
        const std::vector<Document> one = {{1, "Notes", c.source}};
        const Index index(one);
        const Citation got = only(c.reply, index);
        // The reason goes into the failure message, as it tells which fact or quote decided the
        // verdict.
        EXPECT_EQ(to_string(got.verdict), to_string(c.verdict)) << got.reason;
    }
}

// Which words a marker cites: its sentence (markers right after a sentence's end still belong to
// it), and within a sentence of several runs of markers, the words since the run before.
TEST(CitationCheck, MarkersCiteTheirSentence) {
    // These cases use the verdict to show which words were checked: a wrong cut would take in a
    // false fact or drop one, and so turn the verdict.
    struct Case {
        const char* name;
        const char* reply;
        // One for each citation, in reply order; empty when the brackets are no markers.
        std::vector<Verdict> verdicts;
    };
    // Take the line break: were it not a sentence end, “15%” would be checked against [1] and the
    // result would be unsupported. The stop after “Dr.” works the other way: if it ended the
    // sentence, “Friday” would drop out and the 30% alone would be supported. For side-by-side
    // markers the same words meet both sources, and 10% is in [1] but not in [2], hence one
    // verdict of each kind.
    const Case cases[] = {
        {"a sentence without a marker is left alone",
         "The review is on Friday. Lab reports are 30% [1].",
         {Verdict::Supported}},
        {"a marker after the full stop", "Lab reports are 30%. [1] The review is on Friday.", {Verdict::Supported}},
        {"a marker right after the full stop",
         "The review is on Friday.[1] Lab reports are 30%.",
         {Verdict::Unsupported}},
        {"an abbreviation does not end a sentence",
         "The review is on Friday, see Dr. Okafor: lab reports are 30% [1].",
         {Verdict::Unsupported}},
        {"a question inside a quote does not end a sentence",
         "The review page asks “The final is cumulative?” too [2].",
         {Verdict::Supported}},
        {"a line break ends a sentence", "Late work: 15% a day\nLab reports are 30% [1].", {Verdict::Supported}},
        {"each run cites the words since the last",
         "The final is cumulative [2] and late reports lose 10% per day [1].",
         {Verdict::Supported, Verdict::Supported}},
        {"markers side by side cite the same words",
         "Late lab reports lose 10% per day [1][2].",
         {Verdict::Supported, Verdict::Unsupported}},
        {"a list in one bracket",
         "Late lab reports lose 10% per day [1, 2].",
         {Verdict::Supported, Verdict::Unsupported}},
        {"brackets that are no markers", "See [a], [1.5] and [1234567] or [].", {}},
        {"indexes in code are no markers", "Use items[0], grid[1][2] or f(x)[3] in Python.", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Verdict> got;
        for (const auto& citation : check(c.reply, project())) got.push_back(citation.verdict);
        // Comparing whole vectors checks the number of citations and their order along with the
        // verdicts.
        EXPECT_EQ(got, c.verdicts);
        // has_markers() has to agree with check(): true exactly when there is at least one
        // citation, so “grid[1][2]” gives false.
        EXPECT_EQ(has_markers(c.reply), !c.verdicts.empty());
    }
}

// Offsets count characters (code points), not bytes; a list in one bracket shares its span.
TEST(CitationCheck, OffsetsAreCharactersOfTheReply) {
    // The accented letter, the dash and the emoji take several bytes each in UTF-8, so byte
    // offsets would come out larger than the expected ones. The reply ends on a marker to cover
    // the last position as well.
    const std::string reply = "Café — 🙂 lab reports are 30% [1]. Also [2, 5]";
    const auto got = check(reply, project());
    // ASSERT, because the lines below index three elements.
    ASSERT_EQ(got.size(), 3u);
    // "Café — 🙂 lab reports are 30% " is 29 characters in 34 bytes.
    EXPECT_EQ(got[0].start, 29u);
    // The end is one past the closing bracket: 29 plus the 3 characters of “[1]”.
    EXPECT_EQ(got[0].end, 32u);
    EXPECT_EQ(got[1].n, 2);
    // The text “. Also ” adds 7 characters to 32, giving 39. The bracket “[2, 5]” is 6 long, so
    // its end, 45, is also the length of the reply.
    EXPECT_EQ(got[1].start, 39u);
    EXPECT_EQ(got[1].end, 45u);
    EXPECT_EQ(got[2].n, 5);
    EXPECT_EQ(got[2].start, 39u);
    EXPECT_EQ(got[2].end, 45u);
    EXPECT_TRUE(check("No markers here.", project()).empty());
}

TEST(CitationCheck, CitationAsJson) {
    // Filled by position: source number, start, end, verdict, reason, better.
    Citation c{2, 5, 8, Verdict::Unsupported, "“15%” is not in source [2]", 3};
    // Comparing the dump fixes the order of the keys, which isn't alphabetical, so to_json() has
    // to return a JSON type that keeps insertion order. It also fixes that the curly quotation
    // marks are written as they are, not escaped.
    EXPECT_EQ(to_json(c).dump(),
              R"({"n":2,"start":5,"end":8,"verdict":"unsupported","reason":"“15%” is not in source [2]","better":3})");
    // Without a better source the value reads as null.
    c.better.reset();
    c.verdict = Verdict::Weak;
    EXPECT_EQ(to_json(c)["better"], nullptr);
    EXPECT_EQ(to_json(c)["verdict"], "weak");
}

// The title carries the number, so rows differ in title as well as in text. Fields not set here
// keep their defaults.
projects::SourceRow row(std::int64_t n, std::string text) {
    projects::SourceRow r;
    r.n = n;
    r.kind = "file";
    r.title = "Notes " + std::to_string(n);
    r.content_text = std::move(text);
    return r;
}

// A project's index is built once and reused until its sources change: one more source, or a text
// refilled to another size.
TEST(CitationCheck, ProjectIndexIsKeptUntilTheSourcesChange) {
    // The cache outlives a single test, so it is emptied first; otherwise an index kept by another
    // test could answer for project 7.
    clear_index_cache();
    std::vector<projects::SourceRow> rows = {row(1, "Lab reports 30%."), row(2, "Quizzes 20%.")};
    // The results are shared pointers, and comparing them compares addresses: equal means the same
    // index, not one with equal content. Holding `first`, `grown` and `refilled` to the end keeps
    // their addresses from being reused, so “not equal” does prove a new index.
    const auto first = project_index(7, rows);
    EXPECT_EQ(project_index(7, rows), first);
    EXPECT_NE(project_index(8, rows), first);  // another project

    // The number of rows goes from two to three, which must make the kept index stale.
    rows.push_back(row(3, "Uploaded notes."));
    const auto grown = project_index(7, rows);
    EXPECT_NE(grown, first);
    EXPECT_EQ(grown->size(), 3u);
    // The new index has to answer for the added source, not merely be another object. at(0) throws
    // if no citation is found.
    EXPECT_EQ(check("Uploaded notes [3].", *grown).at(0).verdict, Verdict::Supported);

    // The number of rows stays at three while this text grows from 12 to 25 characters, so the
    // change shows just in the text.
    rows[1].content_text = "Quizzes 25% of the grade.";
    const auto refilled = project_index(7, rows);
    EXPECT_NE(refilled, grown);
    EXPECT_EQ(check("Quizzes are 25% [2].", *refilled).at(0).verdict, Verdict::Supported);

    clear_index_cache();
    // The rows are unchanged, so a different pointer here can come just from the emptied cache.
    EXPECT_NE(project_index(7, rows), refilled);
}

// Calls for one project at once share one index.
TEST(CitationCheck, ProjectIndexIsBuiltOnceForCallsAtOnce) {
    // Starts without a kept index, so the first calls for project 11 have to build one.
    clear_index_cache();
    const std::vector<projects::SourceRow> rows = {row(1, "Lab reports 30%."), row(2, "Quizzes 20%.")};
    constexpr int CALLERS = 6;
    // Holds the threads until all six have arrived, so that their calls overlap instead of running
    // one after another as the threads start.
    std::barrier start(CALLERS);
    // Sized beforehand and written at one slot per thread, so the callers need no lock among
    // themselves.
    std::vector<std::shared_ptr<const Index>> got(CALLERS);
    std::vector<std::thread> callers;
    for (int i = 0; i < CALLERS; ++i)
        callers.emplace_back([&, i] {
            start.arrive_and_wait();
            got[static_cast<std::size_t>(i)] = project_index(11, rows);
        });
    // Joining comes before the comparison: until then a thread may still be writing its slot.
    for (auto& t : callers) t.join();
    // The same address in all slots means that no caller was handed an index of its own.
    for (const auto& index : got) EXPECT_EQ(index, got[0]);
}

}  // namespace
}  // namespace tw::citecheck
