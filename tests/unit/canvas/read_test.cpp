/*
 * Exercises the read path: a resource, a context and ids go into read or share, and back comes
 * either a value or an error with a kind, a status and a message. Two kinds of context feed it,
 * one pointing at a FakeCanvas that records its requests, the other answering from fixture files.
 * The live tests check both the answer and what was sent, while the offline ones check that
 * fixture rows fail and succeed in the same terms as Canvas.
 */
#include "canvas/read.hpp"

#include <gtest/gtest.h>

#include "canvas/courses.hpp"
#include "fakes/fake_canvas.hpp"
#include "support/testkit.hpp"

namespace tw::canvas {
namespace {

using test::FakeCanvas;

class ReadSeam : public test::SandboxedTest {
protected:
    // Takes address and token from the given fake, so the tests can compare recorded requests with
    // the same object. The student is 7 and the enrollment state "active".
    Context live(const FakeCanvas& canvas) {
        return Context{DataSource::Live, {canvas.base_url(), canvas.token()}, 7, "active"};
    }
    // Carries no address and no token, so whatever it reads has to come from the fixtures.
    static Context offline() { return Context{DataSource::Fixtures, {}, 7, "active"}; }
};

TEST_F(ReadSeam, TheContextIsTheRequestsWholeWorld) {
    FakeCanvas canvas;
    Context ctx = live(canvas);
    // Differs from the "active" that live() sets, so the query check below shows that the value
    // came from this context.
    ctx.enrollment_state = "completed";
    // Nothing configured: the read goes where the context says, for the student it names.
    config::disconnect_canvas();
    auto list = get_courses(ctx);
    ASSERT_TRUE(list.connected);
    ASSERT_FALSE(list.courses.empty());
    EXPECT_EQ(list.courses[0].user_id, 7);
    EXPECT_EQ(list.courses[0].html_url, canvas.base_url() + "/courses/41021");
    auto sent = canvas.requests_to("/api/v1/courses");
    ASSERT_EQ(sent.size(), 1u);
    // rfind with position 0 tests for a prefix. The rest of the query is left open, so other
    // parameters may change without breaking this.
    EXPECT_EQ(sent[0].query.rfind("enrollment_state=completed&", 0), 0u) << sent[0].query;
    EXPECT_EQ(sent[0].authorization, "Bearer " + canvas.token());

    // Taking the token out of the context is enough to turn the same read into Disconnected,
    // although the fake still runs.
    ctx.canvas.token.reset();
    EXPECT_EQ(read(resources::COURSES, ctx).error().kind, FailureKind::Disconnected);
}

// A missing file is its own failure kind with status 0, as no HTTP answer is being imitated. A
// fixture that exists but lacks the thing asked for gives Rejected with 404.
TEST_F(ReadSeam, FixtureRowsAnswerAsCanvasWould) {
    struct Case {
        const char* name;
        const Resource& resource;
        std::int64_t course;
        FailureKind kind;
        long status;
        std::string message;
    };
    const Case failures[] = {
        {"a missing file", resources::ASSIGNMENTS, 99999, FailureKind::MissingFixture, 0,
         "fixture course_99999_assignments.json is missing"},
        {"a course without a home page", resources::FRONT_PAGE, 41023, FailureKind::Rejected, 404,
         "course 41023 has no front page"},
        {"a course the list does not hold", resources::COURSE, 99999, FailureKind::Rejected, 404,
         "course 99999 is not in courses.json"},
    };
    for (const auto& c : failures) {
        SCOPED_TRACE(c.name);
        auto got = read(c.resource, offline(), c.course);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().kind, c.kind);
        EXPECT_EQ(got.error().status, c.status);
        EXPECT_EQ(got.error().message, c.message);
    }
    // The reason is taken through canvas_reason, not from the message, and has to be the bare
    // sentence.
    EXPECT_EQ(canvas_reason(read(resources::FRONT_PAGE, offline(), 41025).error()), "No front page has been set");

    // The same unknown course fails for assignments above but gives an empty array for
    // submissions, so callers need no special case.
    EXPECT_EQ(read(resources::SUBMISSIONS, offline(), 99999).value(), Json::array());  // no file, no feedback
    EXPECT_EQ(read(resources::FRONT_PAGE, offline(), 41021).value()["url"], "welcome-to-bio-201");
    EXPECT_EQ(read(resources::COURSE, offline(), 41022).value()["course_code"], "ENGL-110-14");
    // The kept parse is shared, not copied, read after read.
    EXPECT_EQ(share(resources::ASSIGNMENTS, offline(), 41021).value().get(),
              share(resources::ASSIGNMENTS, offline(), 41021).value().get());
}

TEST_F(ReadSeam, ARowWithoutAFixtureReadsLiveWhateverTheSource) {
    FakeCanvas canvas;
    Context ctx = live(canvas);
    // The source now says fixtures, but address and token stay, which is what lets this row go out
    // to the fake.
    ctx.source = DataSource::Fixtures;
    auto file = read(resources::FILE, ctx, {41021, 5510001});
    ASSERT_TRUE(file.has_value()) << file.error().message;
    EXPECT_EQ((*file)["display_name"], "BIO201-Syllabus-Fall2026.pdf");
    EXPECT_EQ(canvas.requests_to("/api/v1/courses/41021/files/5510001").size(), 1u);

    ctx.canvas.token.reset();
    EXPECT_EQ(read(resources::FILE, ctx, {41021, 5510001}).error().kind, FailureKind::Disconnected);
}

// The fixture side picks one entry out of a stored file by its reference, the live side asks for
// one object. Both report a missing object as Rejected with 404, so callers can treat them alike.
TEST_F(ReadSeam, ALinkedObjectIsOneEntryOfItsFixtureOrOneLiveRead) {
    struct Case {
        const char* name;
        const Resource& resource;
        // Matched as text: "3301103" finds the assignment, while "03301103" does not, although
        // both are the same number.
        std::string ref;
        std::string title;  // empty: not found, a 404 as Canvas answers it
        std::string title_key;
    };
    const Case cases[] = {
        {"a page by its URL name", resources::PAGE, "lab-report-guide", "Lab Report Guide", "title"},
        {"an assignment by id", resources::ASSIGNMENT, "3301103", "Lab 3: Enzyme Kinetics", "name"},
        {"an announcement as a discussion", resources::DISCUSSION_TOPIC, "990102", "Lab 5 deadline reminder", "title"},
        {"an unknown page", resources::PAGE, "no-such-page", "", "title"},
        {"an id written otherwise", resources::ASSIGNMENT, "03301103", "", "name"},
        {"a quiz, which the demo account has no file for", resources::QUIZ, "88101", "", "title"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The middle id stays 0 because the text reference names the object.
        auto got = read(c.resource, offline(), {41021, 0, c.ref});
        if (c.title.empty()) {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().kind, FailureKind::Rejected);
            EXPECT_EQ(got.error().status, 404);
        } else {
            ASSERT_TRUE(got.has_value()) << got.error().message;
            EXPECT_EQ((*got)[c.title_key], c.title);
        }
    }

    FakeCanvas canvas;
    // The quiz id that had no fixture above is found here, so the earlier 404 came from the source
    // and not from the reference.
    auto quiz = read(resources::QUIZ, live(canvas), {41021, 0, "88101"});
    ASSERT_TRUE(quiz.has_value()) << quiz.error().message;
    EXPECT_EQ((*quiz)["title"], "Quiz 1: Macromolecules");
    // A reference goes out as one path segment: it cannot climb to another resource.
    EXPECT_EQ(read(resources::PAGE, live(canvas), {41021, 0, ".."}).error().status, 404);
    EXPECT_EQ(read(resources::PAGE, live(canvas), {41021, 0, "a b?c"}).error().status, 404);
    std::vector<std::string> paths;
    for (const auto& r : canvas.requests()) paths.push_back(r.path + (r.query.empty() ? "" : "?" + r.query));
    EXPECT_EQ(paths, (std::vector<std::string>{"/api/v1/courses/41021/quizzes/88101", "/api/v1/courses/41021/pages/..",
                                               "/api/v1/courses/41021/pages/a b?c"}));
}

// Both bodies are valid JSON of the wrong kind: the tabs read wants a list and gets an object, the
// syllabus read wants an object and gets a list. That has to surface as BadData before a caller
// indexes into it.
TEST_F(ReadSeam, AnAnswerOfTheWrongShapeIsBadData) {
    FakeCanvas canvas;
    canvas.serve("/api/v1/courses/41021/tabs", Json{{"id", "home"}});
    canvas.serve("/api/v1/courses/41021", Json::array({1, 2}));
    auto tabs = read(resources::TABS, live(canvas), 41021);
    ASSERT_FALSE(tabs.has_value());
    EXPECT_EQ(tabs.error().kind, FailureKind::BadData);
    auto course = read(resources::SYLLABUS, live(canvas), 41021);
    ASSERT_FALSE(course.has_value());
    EXPECT_EQ(course.error().kind, FailureKind::BadData);
}

}  // namespace
}  // namespace tw::canvas
