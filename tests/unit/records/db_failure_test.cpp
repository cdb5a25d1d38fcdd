// What a failing database is called and told, how a degraded read logs, and the check of the
// file at start.
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "core/config.hpp"
#include "core/log.hpp"
#include "records/db.hpp"
#include "support/testkit.hpp"

namespace tw::db_failure_test {
namespace {

namespace fs = std::filesystem;
using db::Error;
using db::Problem;

// The typographic apostrophe and the long dash belong to the expected sentence, so a plain ASCII
// quote in the product text fails the comparison.
constexpr const char* BUSY = "Couldn’t save just now — the app is busy. Try again in a moment.";
constexpr const char* READ_ONLY = "Couldn’t save — the data folder is read-only.";
constexpr const char* FULL = "Couldn’t save — the disk is full.";
constexpr const char* DAMAGED = "Couldn’t save — the database file is damaged.";
constexpr const char* OTHER = "Couldn’t save — the database could not be used.";

// SQLite's result codes are written out: the tests do not see SQLite's header.
TEST(DbProblem, EveryFailureNamesItsProblemInTheStudentsWords) {
    // One failure as the database layer meets it: SQLite's result code, the operating system's
    // errno (0 when it plays no part), and the problem and sentence that must follow from the two.
    struct Case {
        const char* name;
        int code;
        int system_errno;
        Problem problem;
        const char* reason;
    };
    // The low byte of an extended code is its primary code: 1544 is 6 * 256 + 8 and 1032 is 4 *
    // 256 + 8, so both are kinds of 8, yet only the first counts as read-only. Code 778 comes
    // three times with different errnos, and 14 twice, because there the errno decides the
    // problem.
    const Case cases[] = {
        {"busy", 5, 0, Problem::Busy, BUSY},
        {"locked", 6, 0, Problem::Busy, BUSY},
        {"malformed", 11, 0, Problem::Damaged, DAMAGED},
        {"not a database", 26, 0, Problem::Damaged, DAMAGED},
        {"full", 13, 0, Problem::DiskFull, FULL},
        {"write past a file-size limit", 778, EFBIG, Problem::DiskFull, FULL},
        {"write with no space left", 778, ENOSPC, Problem::DiskFull, FULL},
        {"read-only file", 8, 0, Problem::ReadOnly, READ_ONLY},
        {"read-only folder", 1544, 0, Problem::ReadOnly, READ_ONLY},
        {"file moved away while open", 1032, 0, Problem::Other, OTHER},
        {"open refused", 14, EACCES, Problem::ReadOnly, READ_ONLY},
        {"read-only file system", 778, EROFS, Problem::ReadOnly, READ_ONLY},
        {"a file where the folder should be", 14, ENOTDIR, Problem::Other, OTHER},
        {"disk read error", 266, EIO, Problem::Other, OTHER},
        {"a statement of ours at fault", 1, 0, Problem::Other, OTHER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The errno goes in as the third argument, so no real disk has to be filled or locked to
        // reach these cases.
        const Error e(c.code, "database write failed: x", c.system_errno);
        EXPECT_EQ(e.problem(), c.problem);
        EXPECT_EQ(db::save_reason(e), c.reason);
    }
}

TEST(DbProblem, ADegradedReadIsLoggedOncePerCauseUntilItSucceedsAgain) {
    log::Capture logs;
    auto logger = log::get("db_failure_test");
    // Builds a read that fails with the given code. The explicit int return type is needed because
    // a body that only throws would deduce void, and the successful read below returns an int.
    auto failing = [](int code) { return [code]() -> int { throw Error(code, "database read failed: boom"); }; };
    const std::string_view thing = "thing read failed; answering none.";
    const std::string_view other = "other read failed; answering none.";
    // A read that throws Error is answered with nullopt instead of letting the exception through,
    // and the two arguments before it say where and with which words it is logged.
    EXPECT_EQ(db::degrade(*logger, thing, failing(11)), std::nullopt);
    EXPECT_EQ(db::degrade(*logger, thing, failing(11)), std::nullopt);  // the same cause: not again
    EXPECT_EQ(db::degrade(*logger, other, failing(11)), std::nullopt);  // another read: a line of its own
    EXPECT_EQ(db::degrade(*logger, thing, failing(5)), std::nullopt);   // another cause
    EXPECT_EQ(db::degrade(*logger, thing, [] { return 4; }), 4);
    EXPECT_EQ(db::degrade(*logger, thing, failing(11)), std::nullopt);  // failing again after a success
    // Six calls leave four lines, from the first, third, fourth and sixth. The result code is not
    // printed, so the line for code 5 reads the same as those for code 11.
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                                "error db_failure_test: thing read failed; answering none. database read failed: boom",
                                "error db_failure_test: other read failed; answering none. database read failed: boom",
                                "error db_failure_test: thing read failed; answering none. database read failed: boom",
                                "error db_failure_test: thing read failed; answering none. database read failed: boom",
                            }));
    // Anything but a database failure is a fault, and goes on up.
    EXPECT_THROW((void)db::degrade(*logger, thing, []() -> int { throw std::logic_error("bug"); }), std::logic_error);
}

// Two stores with a table each in the same database file, so that one table can be damaged while
// the other stays readable.
const db::Store NOTES{{.name = "db_failure_test_notes",
                       .tables = {"failure_note"},
                       .schema = "CREATE TABLE IF NOT EXISTS failure_note (id INTEGER PRIMARY KEY, text TEXT);"},
                      db::Listing::Unlisted};
const db::Store TAGS{{.name = "db_failure_test_tags",
                      .tables = {"failure_tag"},
                      .schema = "CREATE TABLE IF NOT EXISTS failure_tag (id INTEGER PRIMARY KEY, text TEXT);"},
                     db::Listing::Unlisted};

// Reads in binary mode so that two snapshots can be compared byte for byte. A file that cannot be
// opened gives an empty string.
std::string bytes_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The table name is joined into the statement because a placeholder can stand for a value but not
// for a name; callers pass only their own literals. Without the commit the row would be rolled
// back when tx ends, and an Error from any step goes on to the caller.
void write_row(const db::Store& store, std::string_view table, std::int64_t id) {
    db::Connection conn(store);
    db::Transaction tx(conn);
    conn.run(std::string("INSERT INTO ") + std::string(table) + " (id, text) VALUES (?, 'x')", {id});
    tx.commit();
}

class DbCheckTest : public test::SandboxedTest {
protected:
    // Handles stay open for reuse after a Connection ends, so they are closed here and none still
    // holds this test's file afterwards.
    void TearDown() override { db::close_handles(); }
    [[nodiscard]] fs::path path() const { return config::settings().db_path; }
};

TEST_F(DbCheckTest, AMissingOrSoundFileIsHealthyAndTheCheckMakesNothing) {
    // With no file yet the answer is healthy, and the next line proves that the check did not
    // create one by opening it.
    EXPECT_TRUE(db::check_file().ok);
    EXPECT_FALSE(fs::exists(path()));
    write_row(NOTES, "failure_note", 1);
    // Closing the handles first makes the check look at a file at rest, as it would at program
    // start.
    db::close_handles();
    auto found = db::check_file();
    EXPECT_TRUE(found.ok);
    EXPECT_EQ(found.problem, "");
    write_row(NOTES, "failure_note", 2);  // still written as usual
}

// One table's page turns to garbage: the check finds it, what is sound is still read, and
// nothing writes to the file again, not even to its sound tables, until another file takes its
// place.
TEST_F(DbCheckTest, ADamagedFileIsReportedReadWhereSoundAndNeverWritten) {
    // Each table has a root page of its own, so overwriting one page later leaves the other
    // table's row intact.
    write_row(NOTES, "failure_note", 1);
    write_row(TAGS, "failure_tag", 1);
    std::int64_t page = 0, page_size = 0;
    {
        db::Connection conn;
        // SQLite numbers its pages from 1, and rootpage is the page on which the table's tree
        // begins.
        page = *conn.query_one("SELECT rootpage FROM sqlite_schema WHERE name = 'failure_note'")->integer("rootpage");
        page_size = *conn.query_one("PRAGMA page_size")->integer("page_size");
    }
    db::close_handles();  // the WAL folded into the file, which is then whole
    {
        // Opening for both reading and writing keeps the existing contents; opening for output
        // alone would empty the file.
        std::fstream file(path(), std::ios::binary | std::ios::in | std::ios::out);
        // Page 1 starts at byte 0, hence the minus one: with pages of 4096 bytes, page 3 starts at
        // byte 8192.
        file.seekp((page - 1) * page_size);
        // The whole page is filled with one byte that is not a valid page type in SQLite's format,
        // so the page cannot be taken for an empty table.
        file << std::string(static_cast<std::size_t>(page_size), '\xA5');
    }
    // Taken after the damage, this is what the file must still equal once the refused writes are
    // over.
    const std::string damaged = bytes_of(path());

    log::Capture logs;
    auto found = db::check_file();
    EXPECT_FALSE(found.ok);
    EXPECT_EQ(found.problem, "the database file is damaged");
    // The finding is remembered: health() gives the same answer as the check that was just run.
    EXPECT_EQ(db::health().problem, "the database file is damaged");
    EXPECT_TRUE(logs.contains("error db: database check: " + path().string() + " is damaged ("))
        << testing::PrintToString(logs.lines());

    // Runs the operation and gives the problem of the Error it threw, or nullopt if it went
    // through. Other exceptions are not caught and fail the test.
    auto problem_of = [](auto op) -> std::optional<Problem> {
        try {
            op();
        } catch (const Error& e) {
            return e.problem();
        }
        return std::nullopt;
    };
    // Connecting and querying both happen inside the operation, so a refusal at either step is
    // counted.
    EXPECT_EQ(problem_of([] { (void)db::Connection(NOTES).query("SELECT id FROM failure_note"); }), Problem::Damaged);
    EXPECT_EQ(db::Connection(TAGS).query("SELECT id FROM failure_tag").size(), 1u);
    // Writes are refused both inside a transaction and, on the next line, as a single statement,
    // although this table itself is sound.
    EXPECT_EQ(problem_of([] { write_row(TAGS, "failure_tag", 2); }), Problem::Damaged);
    EXPECT_EQ(problem_of([] { (void)db::Connection(TAGS).run("DELETE FROM failure_tag"); }), Problem::Damaged);
    // Closing folds any pending WAL into the file, so a write that had slipped through would show
    // up in the bytes compared next.
    db::close_handles();
    EXPECT_EQ(bytes_of(path()), damaged);

    // A restored copy in its place is a sound file again.
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path().string() + suffix);
    // With the file and its two companions gone, this write creates a new database, and health()
    // turns good without another call to check_file().
    write_row(TAGS, "failure_tag", 3);
    EXPECT_TRUE(db::health().ok);
}

}  // namespace
}  // namespace tw::db_failure_test
