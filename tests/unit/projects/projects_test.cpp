// The project store on a real SQLite file: numbering that never moves, a snapshot that is whole or
// absent, the race of two snapshots, the old file without grounding modes, threads and messages.
#include "projects/projects.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "records/db.hpp"
#include "support/testkit.hpp"

namespace tw::projects {
namespace {

using canvas::Source;

// Numbering is left to the snapshot unless a number is given. The title is moved into the source
// first, so the lines after it read s.title and not the emptied parameter. The address and text
// are both built from the title, so sources with different titles differ in every field a test
// compares: title "a" gives the text "Text of a".
Source src(std::string kind, std::string title, std::optional<std::int64_t> n = std::nullopt) {
    Source s;
    s.n = n;
    s.kind = std::move(kind);
    s.title = std::move(title);
    s.canvas_url = "https://school.test/" + *s.title;
    s.content_text = "Text of " + *s.title;
    return s;
}

// The table name is joined into the statement because SQL cannot bind an identifier, so pass only
// literals here. A missing row or a value that is not an integer gives -1, which no expected count
// can match by accident.
std::int64_t count(const char* table) {
    db::Connection conn;
    auto row = conn.query_one(std::string("SELECT COUNT(*) AS n FROM ") + table);
    return row ? row->integer("n").value_or(-1) : -1;
}

// The tests reuse student 1 and assignment 501 and expect exact row counts, so each one depends on
// starting without rows left by another.
class ProjectStore : public test::SandboxedTest {};

TEST_F(ProjectStore, SnapshotNumbersByPlaceAndKeepsTheChildrensNumbers) {
    // The first three carry no number and take 1, 2 and 3 from their place. The last two bring 4
    // and 5, which equal their places too, so the loop below can expect i + 1 for every row.
    const std::vector<Source> list = {src("description", "a"), src("syllabus", "b"), src("module_item", "c"),
                                      src("linked", "d", 4), src("video", "e", 5)};
    auto snap = snapshot_project(1, 501, 77, list, canvas::GroundingMode::Broad);
    EXPECT_TRUE(snap.created);
    EXPECT_EQ(snap.payload.project.user_id, 1);
    EXPECT_EQ(snap.payload.project.assignment_id, 501);
    EXPECT_EQ(snap.payload.project.course_id, 77);
    EXPECT_EQ(snap.payload.project.grounding_mode, "broad");
    // An assertion, not an expectation, because the loop indexes five rows and would read past the
    // end of a shorter list.
    ASSERT_EQ(snap.payload.sources.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
        const SourceRow& row = snap.payload.sources[i];
        EXPECT_EQ(row.n, static_cast<std::int64_t>(i) + 1);
        EXPECT_EQ(row.kind, list[i].kind);
        EXPECT_EQ(row.title, list[i].title);
        EXPECT_EQ(row.canvas_url, list[i].canvas_url);
        EXPECT_EQ(row.content_text, list[i].content_text);
        EXPECT_FALSE(row.media_path);
        // The whole snapshot shares one timestamp, so a source is dated exactly as its project is.
        EXPECT_EQ(row.created_at, snap.payload.project.created_at);
    }
    ASSERT_EQ(snap.payload.threads.size(), 1u);
    EXPECT_EQ(snap.payload.threads[0].title, "Chat");
    EXPECT_FALSE(get_project(2, 501));  // another student's
    EXPECT_EQ(snap.payload.sources[3].to_source().n, 4);

    // A manual project grounded on nothing is still a project with its first thread.
    auto empty = snapshot_project(1, -3, 77, {}, canvas::GroundingMode::Picked);
    EXPECT_TRUE(empty.payload.sources.empty());
    EXPECT_EQ(empty.payload.threads.size(), 1u);
    EXPECT_EQ(empty.payload.project.grounding_mode, "picked");
}

// A source the file refuses (two rows claiming one number) undoes the whole snapshot.
TEST_F(ProjectStore, AFailedSnapshotLeavesNothing) {
    // "a" has no number and gets 1 from its place, while "b" asks for 1 outright, so the clash
    // comes after a valid first source.
    const std::vector<Source> list = {src("description", "a"), src("linked", "b", 1)};
    EXPECT_THROW((void)snapshot_project(1, 501, 77, list, canvas::GroundingMode::Broad), db::Error);
    EXPECT_FALSE(get_project(1, 501));
    // Counting whole tables also catches sources or threads left without a project, which a lookup
    // by student and assignment would not show.
    EXPECT_EQ(count("project"), 0);
    EXPECT_EQ(count("source"), 0);
    EXPECT_EQ(count("thread"), 0);
    // ...and the next one goes through.
    EXPECT_TRUE(snapshot_project(1, 501, 77, {src("description", "a")}, std::nullopt).created);
}

// Two starts that both ground: the second keeps nothing of its own and serves the first's.
TEST_F(ProjectStore, TheLosingSnapshotServesTheWinners) {
    auto first = snapshot_project(1, 501, 77, {src("description", "a")}, canvas::GroundingMode::Anchored);
    // Title, number of sources and mode all differ from the first call, so anything kept from this
    // one would show below. The calls run in turn, which fixes the winner.
    auto second =
        snapshot_project(1, 501, 77, {src("description", "x"), src("file", "y")}, canvas::GroundingMode::Broad);
    EXPECT_FALSE(second.created);
    EXPECT_EQ(second.payload.project.id, first.payload.project.id);
    EXPECT_EQ(second.payload.project.grounding_mode, "anchored");
    ASSERT_EQ(second.payload.sources.size(), 1u);
    EXPECT_EQ(second.payload.sources[0].title, "a");
    // One row, where a merge of both lists would leave three.
    EXPECT_EQ(count("source"), 1);
    EXPECT_EQ(count("thread"), 1);
}

// A file from before grounding modes gets the column on its first connect, rows kept.
TEST_F(ProjectStore, OldFileGainsTheModeColumn) {
    {
        // The old table is made by hand before any project function runs, since a plain CREATE
        // TABLE fails if the table already exists.
        db::Connection conn;
        conn.exec(R"sql(
            CREATE TABLE project (id INTEGER PRIMARY KEY, user_id INTEGER NOT NULL, assignment_id INTEGER NOT NULL,
                                  course_id INTEGER NOT NULL, created_at TEXT NOT NULL,
                                  UNIQUE (user_id, assignment_id));
            INSERT INTO project (user_id, assignment_id, course_id, created_at)
            VALUES (1, 501, 77, '2025-01-05T10:00:00+00:00');)sql");
    }
    auto old = get_project(1, 501);
    ASSERT_TRUE(old);
    EXPECT_EQ(old->project.created_at, "2025-01-05T10:00:00+00:00");
    // The old row has no mode and reads as none; no default is made up for it.
    EXPECT_FALSE(old->project.grounding_mode);
    EXPECT_TRUE(old->sources.empty());
    // Assignment 502, because the pair (1, 501) is taken by the old row and would be served back
    // with created false.
    EXPECT_TRUE(snapshot_project(1, 502, 77, {}, canvas::GroundingMode::Spine).created);
    EXPECT_EQ(get_project(1, 502)->project.grounding_mode, "spine");
}

// A reply's checked citations are stored with it and read back as written; a file from before
// they were checked gains the column on its first connect, its replies reading as unchecked.
TEST_F(ProjectStore, CheckedCitationsTravelWithTheReply) {
    {
        db::Connection conn;
        conn.exec(R"sql(
            CREATE TABLE message (id INTEGER PRIMARY KEY, thread_id INTEGER NOT NULL, role TEXT NOT NULL,
                                  content TEXT NOT NULL, model TEXT, tokens_in INTEGER, tokens_out INTEGER,
                                  cost REAL, created_at TEXT NOT NULL);
            INSERT INTO message (thread_id, role, content, created_at)
            VALUES (99, 'assistant', 'Old reply [1].', '2025-01-05T10:00:00+00:00');)sql");
    }
    auto snap = snapshot_project(1, 501, 77, {src("description", "a")}, std::nullopt);
    // Messages are found by thread id alone: no thread 99 was ever created, yet its reply is
    // returned.
    const auto old = get_messages(99);
    ASSERT_EQ(old.size(), 1u);
    EXPECT_FALSE(old[0].citation_check);
    EXPECT_EQ(to_json(old[0])["citation_check"], nullptr);

    // The offsets fit the reply text used below: in "Reply [1]." the bracket opens at 6 and closes
    // at 8, so end 9 is one past the marker. The null inside must survive storage as well.
    const auto check = nlohmann::ordered_json::parse(R"({"citations": [{"n": 1, "start": 6, "end": 9,
        "verdict": "weak", "reason": "none of the sentence's words are in source [1]", "better": null}]})");
    // A skipped check is a stored value with its reason, distinct from a reply that has no check
    // at all.
    const auto skipped = nlohmann::ordered_json::parse(R"({"citations": [], "skipped": "not checked"})");
    const std::int64_t thread = snap.payload.threads[0].id;
    const auto checked = add_message(thread, "assistant", "Reply [1].", "m", std::nullopt, check);
    const auto unchecked = add_message(thread, "assistant", "Reply [1].", "m", std::nullopt, skipped);
    const auto plain = add_message(thread, "assistant", "No markers.");
    EXPECT_EQ(checked.citation_check, check);
    const auto read = get_messages(thread);
    ASSERT_EQ(read.size(), 3u);
    EXPECT_EQ(to_json(read[0])["citation_check"], check);
    EXPECT_EQ(to_json(read[1])["citation_check"], skipped);
    EXPECT_EQ(to_json(read[2])["citation_check"], nullptr);
    EXPECT_EQ(plain.citation_check, std::nullopt);
    (void)unchecked;
}

TEST_F(ProjectStore, ThreadsAndMessagesStayWithTheirStudent) {
    auto snap = snapshot_project(1, 501, 77, {src("description", "a"), src("file", "b")}, std::nullopt);
    const std::int64_t first = snap.payload.threads[0].id;
    auto second = create_thread(1, 501, "  Plan  ");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->title, "Plan");
    // Student 2 has no project for 501, so there is nothing to attach a thread to; the rename
    // below fails even with a valid thread id.
    EXPECT_FALSE(create_thread(2, 501, std::nullopt));
    EXPECT_FALSE(rename_thread(2, first, "Mine now"));
    // Cut by characters, never inside one.
    std::string long_title, cut;
    // Each é is two bytes in UTF-8, so 130 of them are 260 bytes and the expected 120 are 240. A
    // limit counted in bytes would keep only 60.
    for (int i = 0; i < 130; ++i) long_title += "é";
    for (int i = 0; i < 120; ++i) cut += "é";
    EXPECT_EQ(rename_thread(1, first, long_title + " ")->title, cut);

    auto context = get_thread(1, second->id);
    ASSERT_TRUE(context);
    EXPECT_EQ(context->thread.title, "Plan");
    EXPECT_EQ(context->project.id, snap.payload.project.id);
    EXPECT_EQ(context->project.assignment_id, 501);
    ASSERT_EQ(context->sources.size(), 2u);
    EXPECT_EQ(context->sources[1].n, 2);
    EXPECT_FALSE(get_thread(2, second->id));
    // An unknown thread and another student's give the same empty result, so a caller cannot tell
    // them apart.
    EXPECT_FALSE(get_thread(1, 9999));

    auto asked = add_message(second->id, "user", "What is osmosis?");
    auto answered = add_message(second->id, "assistant", "Water moving [1].", "model-a",
                                ai::Usage{.tokens_in = 120, .tokens_out = 8, .cost = 0.0004});
    // What was not supplied stays empty instead of becoming zero or an empty string.
    EXPECT_EQ(asked.model, std::nullopt);
    EXPECT_EQ(asked.tokens_in, std::nullopt);
    EXPECT_EQ(answered.model, "model-a");
    EXPECT_EQ(answered.tokens_in, 120);
    EXPECT_EQ(answered.tokens_out, 8);
    // Exact comparison works because SQLite's REAL holds the same eight-byte double.
    EXPECT_EQ(answered.cost, 0.0004);
    auto messages = get_messages(second->id);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].content, "What is osmosis?");
    EXPECT_EQ(messages[1].role, "assistant");
    EXPECT_TRUE(get_messages(first).empty());

    // Siblings are the other threads that have a summary.
    EXPECT_TRUE(sibling_summaries(snap.payload.project.id, first).empty());
    set_summary(second->id, "Osmosis basics.");
    auto third = create_thread(1, 501, std::nullopt);
    // The default title counts every thread, named or not: "Chat" and "Plan" exist, so this is
    // "Chat 3" although there was never a "Chat 2".
    EXPECT_EQ(third->title, "Chat 3");
    set_summary(third->id, "Lab timing.");
    // The asking thread is left out despite its own summary, and the first has none, so only
    // "Plan" remains.
    auto siblings = sibling_summaries(snap.payload.project.id, third->id);
    ASSERT_EQ(siblings.size(), 1u);
    EXPECT_EQ(siblings[0].title, "Plan");
    EXPECT_EQ(siblings[0].summary, "Osmosis basics.");
    // Asked from the first thread, both of the others qualify.
    EXPECT_EQ(sibling_summaries(snap.payload.project.id, first).size(), 2u);
}

}  // namespace
}  // namespace tw::projects
