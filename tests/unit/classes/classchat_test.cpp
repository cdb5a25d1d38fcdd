// The class chat's system prompt, line by line: the course, the grade block the app worked out (each
// kind of letter target), the upcoming work, the class memory and the numbered sources.
#include "classes/classchat.hpp"

#include <gtest/gtest.h>

#include "core/text.hpp"

namespace tw::classchat {
namespace {

// Copies the pieces into strings of their own, because callers pass a temporary prompt that is
// gone by the time the lines are compared.
std::vector<std::string> lines_of(const std::string& prompt) {
    std::vector<std::string> out;
    for (auto line : text::split(prompt, '\n')) out.emplace_back(line);
    return out;
}

// need is the average required over the remaining work, in percent. Unset means that no work is
// left, which the prompt words differently from an unreachable need.
grades::Target target(std::string letter, double cutoff, std::optional<double> need, bool reachable) {
    return {std::move(letter), canvas::Number(cutoff), need, reachable};
}

// The due date comes twice, as a timestamp and as display text. The tests set both by hand, so
// they have to agree: no timestamp goes with "No due date".
canvas::Assignment upcoming(std::string title, std::optional<std::string> category, std::optional<std::string> due,
                            std::string due_display, std::optional<canvas::Number> points) {
    canvas::Assignment a;
    a.title = std::move(title);
    a.category = std::move(category);
    a.due_at = std::move(due);
    a.due_display = std::move(due_display);
    a.points = points;
    return a;
}

// Text and link are set even when empty, so a source without text reaches the prompt as "" and not
// as unset.
canvas::Source source(std::int64_t n, std::string kind, std::string title, std::string url, std::string text) {
    canvas::Source s;
    s.n = n;
    s.kind = std::move(kind);
    s.title = std::move(title);
    s.canvas_url = std::move(url);
    s.content_text = std::move(text);
    return s;
}

// Each kind of target, the current grade and the open work of the projection, and the upcoming list.
TEST(ClassPrompt, TheGradeBlockQuotesTheAppsNumbersAndEachTargetItsOwnWay) {
    Picture p;
    p.identity = "STAT 200 — Dana Whitfield — Fall 2026";
    // The unset score of Exams becomes "nothing graded yet", while Homework's 85 becomes "85% so
    // far". The missing item brings its own due wording.
    p.grade = grades::GradePanel{
        "85%", "B", {{"Exams", 60, std::nullopt}, {"Homework", 40, 85}}, {{"HW 0", "was due Sep 2"}}, {}};
    // The numbers fit together: floor 22.7 plus swing 73.3 is the ceiling 96.0, and the open
    // items' 60.0 and 13.3 points add up to that swing. Keep this when changing one of them.
    grades::Projection pr;
    pr.scheme = "weighted";
    pr.current = 85;
    pr.floor = 22.7;
    pr.swing = 73.3;
    pr.ceiling = 96.0;
    // The last value is what the item is worth in the final grade, not its own points: Midterm has
    // 100 points and counts 60.0. "No due date" leaves the due part off the line.
    pr.remaining = {{"Midterm", "Exams", canvas::Number(100), "Oct 8", 60.0},
                    {"HW 3", "Homework", canvas::Number(10), "No due date", 13.3}};
    // One target for each wording: 101.5 is above 100 and unreachable, 78.2 is a plain average to
    // aim for, -4.0 is already secured, and an unset need means the grade is settled.
    pr.targets = {target("A", 90, 101.5, false), target("B", 80, 78.2, true), target("C", 70, -4.0, true),
                  target("D", 60, std::nullopt, false)};
    // The prompt joins these with "; " into one sentence after "These assume", so they carry no
    // full stop of their own.
    pr.assumptions = {"letter cutoffs of 90/80/70/60 — this class's syllabus may set different ones",
                      "the category weights Canvas currently reports"};
    p.projection = pr;
    // Points are shown as 10 and as 12.5, without padding. Both a missing value and 0 drop the
    // points part, so Survey ends after its due date.
    p.remaining = {upcoming("HW 3", "Homework", "2099-09-24T05:00:00Z", "Sep 24", canvas::Number(10)),
                   upcoming("Reading log", std::nullopt, std::nullopt, "No due date", std::nullopt),
                   upcoming("Survey", std::nullopt, "2099-09-30T05:00:00Z", "Sep 30", canvas::Number(0)),
                   upcoming("Lab", std::nullopt, "2099-10-01T05:00:00Z", "Oct 1", canvas::Number(12.5))};
    const std::vector<prompt::MemoryCard> cards = {{"rule", "Late work", "3% a day.", std::nullopt, false}};
    // The numbers 1 and 3 leave a gap on purpose of the check: the prompt must print the source's
    // own number, not its position. The syllabus text gets the notice that it may be partial, and
    // the empty announcement becomes a link only.
    const std::vector<canvas::Source> sources = {
        source(1, "syllabus", "Syllabus", "https://canvas.test/courses/701/assignments/syllabus",
               "Exams are open book."),
        source(3, "announcement", "Announcement: Welcome (Sep 1)",
               "https://canvas.test/courses/701/discussion_topics/5", "")};

    const auto lines = lines_of(build_system_prompt(p, cards, sources));
    // The whole prompt is compared in order, so an extra, missing or moved line fails too. Fixed
    // wording comes from the constants, which lets it change without touching this test.
    const std::vector<std::string> want = {
        std::string(OPENING),
        "Course: STAT 200 — Dana Whitfield — Fall 2026.",
        std::string(GRADES_HEADER),
        "- Current grade (Canvas's own, over graded work only): 85% B",
        "- Category Exams: worth 60% of the grade, nothing graded yet",
        "- Category Homework: worth 40% of the grade, 85% so far",
        "- Missing: HW 0 (was due Sep 2)",
        "- If every remaining point were missed the course grade would be 22.7%; if every remaining point were earned, "
        "96.0%. 73.3 percentage points of the final grade are still in play.",
        "- A (90%+): would need 101.5% across the remaining work, so it is out of reach without extra credit or a "
        "regrade. Say so plainly rather than softening it.",
        "- B (80%+): needs an average of 78.2% across ALL the remaining work.",
        "- C (70%+): already secured no matter what happens to the remaining work.",
        "- D (60%+): nothing is left to grade — this course's grade is settled.",
        "- Still open: Midterm [Exams] — worth 60.0 points of the final grade, due Oct 8",
        "- Still open: HW 3 [Homework] — worth 13.3 points of the final grade",
        "These assume letter cutoffs of 90/80/70/60 — this class's syllabus may set different ones; the category "
        "weights Canvas currently reports.",
        std::string(GRADES_CLOSING),
        std::string(UPCOMING_HEADING),
        "- HW 3 [Homework] — due Sep 24, 10 points",
        "- Reading log — no due date",
        "- Survey — due Sep 30",
        "- Lab — due Oct 1, 12.5 points",
        std::string(prompt::MEMORY_HEADING),
        "- [rule] Late work: <note>3% a day.</note>",
        "Sources:",
        "[1] Syllabus (may be partial — the official syllabus lives at its link) — <source>Exams are open "
        "book.</source>",
        "[3] Announcement: Welcome (Sep 1) (link only: https://canvas.test/courses/701/discussion_topics/5)",
        std::string(CLOSING),
    };
    EXPECT_EQ(lines, want);
}

// The projection alone is enough to open the grade block. Without a panel the current grade,
// category and missing lines are gone, and with nothing upcoming and no cards those two headings
// vanish as well.
TEST(ClassPrompt, AProjectionWithoutAPanelStillGetsTheBlockWithoutTheCurrentGrade) {
    Picture p;
    grades::Projection pr;
    // Floor and ceiling are equal and the swing is 0.0, the state of a course with nothing left to
    // grade. The target's unset need says the same.
    pr.floor = 40.0;
    pr.swing = 0.0;
    pr.ceiling = 40.0;
    pr.targets = {target("A", 90, std::nullopt, false)};
    // A single assumption is followed directly by the full stop, with no separator.
    pr.assumptions = {"total points, since this class weights no categories"};
    p.projection = pr;
    const auto lines = lines_of(build_system_prompt(p, {}, {}));
    const std::vector<std::string> want = {
        std::string(OPENING),
        std::string(GRADES_HEADER),
        "- If every remaining point were missed the course grade would be 40.0%; if every remaining point were earned, "
        "40.0%. 0.0 percentage points of the final grade are still in play.",
        "- A (90%+): nothing is left to grade — this course's grade is settled.",
        "These assume total points, since this class weights no categories.",
        std::string(GRADES_CLOSING),
        "Sources:",
        std::string(CLOSING),
    };
    EXPECT_EQ(lines, want);
}

TEST(ClassPrompt, AnEmptyPictureHasNoGradeBlockAndAPanelWithoutAGradeNoCurrentLine) {
    // The "Sources:" line stays even when there are no sources, unlike the other headings.
    EXPECT_EQ(lines_of(build_system_prompt({}, {}, {})),
              (std::vector<std::string>{std::string(OPENING), "Sources:", std::string(CLOSING)}));
    Picture p;
    // A dash with an empty letter stands for no grade. The panel still opens the block, so header
    // and closing appear with nothing between them.
    p.grade = grades::GradePanel{"—", "", {}, {}, {}};
    const auto lines = lines_of(build_system_prompt(p, {}, {}));
    EXPECT_EQ(lines, (std::vector<std::string>{std::string(OPENING), std::string(GRADES_HEADER),
                                               std::string(GRADES_CLOSING), "Sources:", std::string(CLOSING)}));
}

}  // namespace
}  // namespace tw::classchat
