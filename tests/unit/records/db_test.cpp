/*
 * Drives the database layer against real SQLite files in a sandbox. A Connection borrows an open
 * handle for the configured path, prepares the store's tables if that file still needs it, and
 * hands the handle back when it ends; a Transaction on it keeps its writes only if commit() is
 * reached. The tests follow that cycle through reuse, scopes, path changes, deleted and replaced
 * files, threads and lock waits. Tests that change DB_PATH call reload() before they connect
 * again, and results are often read through a second Connection to show what was really stored.
 */
#include "records/db.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "core/config.hpp"
#include "support/testkit.hpp"

namespace tw::db {
namespace {

// The table is created only if it is missing, so another store with the same schema can run this
// on a file that already has it. Only name is required; weight and note may be NULL.
constexpr std::string_view SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS thing (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL,
    weight REAL,
    note TEXT
);
)sql";

// Test stores stay out of the registry.
const Store THING{{.name = "db_test", .tables = {"thing"}, .schema = SCHEMA}, Listing::Unlisted};

// The tests reuse small ids such as 1, so each relies on starting with a database of its own.
class DbTest : public test::SandboxedTest {};

TEST_F(DbTest, FirstConnectCreatesFolderFileAndTablesInWalMode) {
    env().set("DB_PATH", (dir() / "fresh" / "nested" / "app.db").string());
    reload();
    auto path = config::settings().db_path;
    // Not even the parent folder exists yet, so finding the file below shows that connecting made
    // the whole path.
    ASSERT_FALSE(std::filesystem::exists(path.parent_path()));
    Connection conn(THING);
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(conn.query_one("PRAGMA journal_mode")->text("journal_mode"), "wal");
    EXPECT_TRUE(conn.query_one("SELECT name FROM sqlite_master WHERE name = 'thing'"));
    Connection again(THING);
}

TEST_F(DbTest, RowsReadByColumnNameAndAsOrderedJson) {
    Connection conn(THING);
    // Values are bound and never joined into the SQL, so the quotes and the DROP TABLE stay plain
    // text. A nullptr is stored as NULL.
    conn.run("INSERT INTO thing (id, name, weight, note) VALUES (?, ?, ?, ?)",
             {7, "it's \"quoted\"; DROP TABLE thing", 1.5, nullptr});
    // The columns are asked for in an order that differs from the table's, and the JSON below must
    // keep the order of the query.
    auto row = conn.query_one("SELECT note, name, id, weight FROM thing WHERE id = ?", {7});
    ASSERT_TRUE(row);
    EXPECT_EQ(row->text("name"), "it's \"quoted\"; DROP TABLE thing");
    EXPECT_EQ(row->integer("id"), 7);
    EXPECT_EQ(row->real("weight"), 1.5);
    EXPECT_EQ(row->text("note"), std::nullopt);
    EXPECT_TRUE(row->is_null("note"));
    // A NULL value reads as nullopt, but a column that the query did not return is an Error, so a
    // misspelt name cannot pass for an empty value.
    EXPECT_THROW((void)row->text("missing"), Error);
    EXPECT_EQ(row->to_json().dump(), R"({"note":null,"name":"it's \"quoted\"; DROP TABLE thing","id":7,"weight":1.5})");
    // No matching row gives an empty result, not an exception.
    EXPECT_FALSE(conn.query_one("SELECT id FROM thing WHERE id = ?", {8}));
}

TEST_F(DbTest, UncommittedTransactionRollsBack) {
    {
        Connection conn(THING);
        // The second insert repeats primary key 1 and throws, so commit() is never reached and the
        // Transaction ends without it while the exception unwinds.
        try {
            Transaction tx(conn);
            conn.run("INSERT INTO thing (id, name) VALUES (1, 'a')");
            conn.run("INSERT INTO thing (id, name) VALUES (1, 'duplicate')");  // fails
            tx.commit();
        } catch (const Error&) {
        }
    }
    Connection conn(THING);
    // Row 'a' was inserted without an error, yet it is gone too: the two inserts stand or fall
    // together.
    EXPECT_TRUE(conn.query("SELECT id FROM thing").empty());
    {
        Transaction tx(conn);
        conn.run("INSERT INTO thing (id, name) VALUES (2, 'b')");
        tx.commit();
    }
    EXPECT_EQ(conn.query("SELECT id FROM thing").size(), 1u);
}

TEST_F(DbTest, MisuseIsAnErrorNotACrash) {
    Connection conn(THING);
    // Two placeholders but one value: the missing value is refused and not quietly taken as NULL.
    EXPECT_THROW(conn.run("INSERT INTO thing (id, name) VALUES (?, ?)", {1}), Error);
    // One call runs one statement; a second one after the semicolon is an Error.
    EXPECT_THROW(conn.run("DELETE FROM thing; DELETE FROM thing"), Error);
    EXPECT_THROW((void)conn.query("SELECT * FROM nowhere"), Error);
}

TEST_F(DbTest, UpgradeAddsAColumnOnceAndSkipsItAfterwards) {
    // Same name, table and schema as THING plus one upgrade, as when a newer program opens a file
    // that an older one made.
    const Store upgraded{{.name = "db_test",
                          .tables = {"thing"},
                          .schema = SCHEMA,
                          .upgrades = {"ALTER TABLE thing ADD COLUMN extra TEXT"}},
                         Listing::Unlisted};
    { Connection old(THING); }
    { Connection first(upgraded); }
    // SQLite refuses to add a column that already exists, so this connect succeeds only because
    // the upgrade is skipped the second time.
    Connection second(upgraded);
    second.run("INSERT INTO thing (id, name, extra) VALUES (1, 'a', 'x')");
    EXPECT_EQ(second.query_one("SELECT extra FROM thing")->text("extra"), "x");

    // A failed preparation is not remembered as done: every connect tries again.
    const Store broken{{.name = "db_test",
                        .tables = {"thing"},
                        .schema = SCHEMA,
                        .upgrades = {"ALTER TABLE nowhere ADD COLUMN extra TEXT"}},
                       Listing::Unlisted};
    // The braces matter: Connection(broken) as a statement of its own would declare a new variable
    // called broken and never use the store.
    EXPECT_THROW(Connection{broken}, Error);
    EXPECT_THROW(Connection{broken}, Error);
}

TEST_F(DbTest, PathIsReadAnewOnEveryConnect) {
    { Connection(THING).run("INSERT INTO thing (id, name) VALUES (1, 'first')"); }
    env().set("DB_PATH", (dir() / "elsewhere" / "other.db").string());
    reload();
    Connection conn(THING);
    // Row 1 went into the first file, so an empty table here shows that the connection follows the
    // new path.
    EXPECT_TRUE(conn.query("SELECT id FROM thing").empty());
    EXPECT_TRUE(std::filesystem::exists(dir() / "elsewhere" / "other.db"));
}

const Store OTHER{{.name = "db_test_other",
                   .tables = {"other"},
                   .schema = "CREATE TABLE IF NOT EXISTS other (id INTEGER PRIMARY KEY);"},
                  Listing::Unlisted};

// Inside a Scope, connections on the same thread and path share one handle even while they
// overlap, where without it two at once get two. The address is only compared, never used.
TEST_F(DbTest, AScopeLendsOneHandleToEveryStoreOnItsThread) {
    {
        Scope one;
        const void* shared = nullptr;
        {
            Connection first(THING);
            // The handle is noted while the first connection lives, and must still be the one in
            // use after that connection has ended.
            shared = first.handle();
            first.run("INSERT INTO thing (id, name) VALUES (1, 'kept')");
        }
        // A later store on the same thread: the same handle, still open, with its own schema run.
        Connection second(OTHER);
        EXPECT_EQ(second.handle(), shared);
        EXPECT_TRUE(second.query("SELECT id FROM other").empty());
        // Both stores live in the same file, so a connection opened for OTHER can also read the
        // table of THING.
        EXPECT_EQ(second.query_one("SELECT name FROM thing")->text("name"), "kept");
        {
            Scope inner;  // changes nothing
            EXPECT_EQ(Connection(THING).handle(), shared);
        }
        // The nested Scope has ended by now, and its end must not close or give up the handle that
        // the outer one lends. The connection named second is still using it here.
        EXPECT_EQ(Connection(THING).handle(), shared);

        // Another thread opens its own.
        const void* elsewhere = nullptr;
        // Joining at once means the address is written before it is compared. The shared handle is
        // still on loan, so the other thread must be given a different one.
        std::thread([&] { elsewhere = Connection(THING).handle(); }).join();
        EXPECT_NE(elsewhere, shared);

        // A connection to another database path is its own too.
        env().set("DB_PATH", (dir() / "elsewhere" / "other.db").string());
        reload();
        // The thread and the Scope are the same and only the path has changed: a shared handle
        // must not lead to writes in the wrong file.
        EXPECT_NE(Connection(THING).handle(), shared);
    }
}

TEST_F(DbTest, AWriteInAScopeCommitsOrRollsBackAsAlone) {
    {
        Scope one;
        Connection conn(THING);
        {
            // Ends without commit(), so 'dropped' is rolled back here and not held until the Scope
            // ends.
            Transaction tx(conn);
            conn.run("INSERT INTO thing (id, name) VALUES (1, 'dropped')");
        }
        // A second transaction on the same connection starts cleanly after the rollback. A Scope
        // shares the handle and does not join the writes into one large transaction.
        Transaction tx(conn);
        conn.run("INSERT INTO thing (id, name) VALUES (2, 'kept')");
        tx.commit();
    }
    // Seen from another connection once the scope has handed its handle back.
    auto rows = Connection(THING).query("SELECT name FROM thing");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].text("name"), "kept");
}

// ---- One preparation per file; handles lent and handed back ----

// Every run of this schema adds a row to `runs`: the count says how often it ran on a file.
constexpr std::string_view COUNTED_SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS thing (id INTEGER PRIMARY KEY, name TEXT NOT NULL, weight REAL, note TEXT);
CREATE TABLE IF NOT EXISTS runs (id INTEGER PRIMARY KEY);
INSERT INTO runs DEFAULT VALUES;
)sql";
const Store COUNTED{{.name = "db_test_counted", .tables = {"thing", "runs"}, .schema = COUNTED_SCHEMA},
                    Listing::Unlisted};

// A count gives exactly one row, so the result can be used directly; -1 cannot be mistaken for a
// real count.
std::int64_t runs(Connection& conn) {
    return conn.query_one("SELECT COUNT(*) AS n FROM runs")->integer("n").value_or(-1);
}
// Sorted by id so that the result can be compared with a fixed list.
std::vector<std::string> names(Connection& conn) {
    std::vector<std::string> out;
    for (const Row& row : conn.query("SELECT name FROM thing ORDER BY id"))
        out.push_back(row.text("name").value_or(""));
    return out;
}
// SQLite answers with the single word ok when it finds nothing wrong, and otherwise with a
// description of the fault.
std::string integrity(Connection& conn) {
    return conn.query_one("PRAGMA integrity_check")->text("integrity_check").value_or("");
}

TEST_F(DbTest, SchemaRunsOncePerFileAndHandlesAreLentAgain) {
    const void* first = nullptr;
    {
        Connection conn(COUNTED);
        first = conn.handle();
    }
    Connection again(COUNTED);
    EXPECT_EQ(again.handle(), first);  // handed back, then lent again
    Connection beside(COUNTED);        // two at once are two handles
    EXPECT_NE(beside.handle(), first);
    // Three connections over two handles, yet the schema ran once: preparation is counted per
    // file, not per handle or connect.
    EXPECT_EQ(runs(beside), 1);
}

TEST_F(DbTest, AHandleEndingInsideATransactionComesBackWithoutIt) {
    const void* held = nullptr;
    {
        Connection conn(THING);
        held = conn.handle();
        // Begun by hand and not through a Transaction, so no object rolls it back and the return
        // of the handle has to do so.
        conn.exec("BEGIN IMMEDIATE");
        conn.run("INSERT INTO thing (id, name) VALUES (1, 'never committed')");
    }
    // The next operation gets the same handle, with no write lock held and nothing written.
    Connection next(THING);
    EXPECT_EQ(next.handle(), held);
    EXPECT_TRUE(next.query("SELECT id FROM thing").empty());
    // SQLite does not nest BEGIN, so a transaction left open on this handle would make this one
    // fail.
    Transaction tx(next);
    next.run("INSERT INTO thing (id, name) VALUES (2, 'written')");
    tx.commit();
    EXPECT_EQ(Connection(THING).query("SELECT id FROM thing").size(), 1u);
}

TEST_F(DbTest, ADeletedFileIsCreatedAndPreparedAgain) {
    const auto path = config::settings().db_path;
    {
        // When this block ends the handle is handed back but stays open, so it still refers to the
        // file that is deleted next.
        Connection conn(COUNTED);
        conn.run("INSERT INTO thing (id, name) VALUES (1, 'gone with the file')");
    }
    // Deleted under the running program, its WAL and shared memory left behind.
    ASSERT_TRUE(std::filesystem::remove(path));

    Connection conn(COUNTED);
    EXPECT_TRUE(std::filesystem::exists(path));
    // A handle reused from before the deletion would still see row 1, so an empty table proves
    // that a new file was opened.
    EXPECT_TRUE(names(conn).empty());
    // The new file starts without a runs table, and its one preparation adds the one row.
    EXPECT_EQ(runs(conn), 1);
    conn.run("INSERT INTO thing (id, name) VALUES (2, 'new')");
    EXPECT_EQ(names(conn), std::vector<std::string>{"new"});
    EXPECT_EQ(integrity(conn), "ok");
}

TEST_F(DbTest, AReplacedFileIsPreparedAgainWithoutTheOldFilesWal) {
    const auto path = config::settings().db_path;
    const auto copy = dir() / "copy.db";
    // After this the file holds row 1 and one run, which is the state the copy will have.
    Connection(COUNTED).run("INSERT INTO thing (id, name) VALUES (1, 'in both')");
    // Moving to another path closes this one's handles, which leaves a whole file to copy.
    env().set("DB_PATH", (dir() / "elsewhere.db").string());
    reload();
    { Connection elsewhere(COUNTED); }
    std::filesystem::copy_file(path, copy);
    env().set("DB_PATH", path.string());
    reload();
    {
        Connection conn(COUNTED);
        // Written after the copy was made, so this row must not turn up once the copy is in place.
        conn.run("INSERT INTO thing (id, name) VALUES (2, 'only in the old file')");
        EXPECT_EQ(runs(conn), 2);  // a path configured anew is prepared anew
    }
    // The copy takes the old file's place while its WAL still holds row 2.
    std::filesystem::rename(copy, path);

    Connection conn(COUNTED);
    // Row 2 appearing here would mean that the WAL left by the old file had been applied to the
    // copy.
    EXPECT_EQ(names(conn), std::vector<std::string>{"in both"});
    EXPECT_EQ(runs(conn), 2);  // the copy's own run, and this file's first here
    EXPECT_EQ(integrity(conn), "ok");
}

TEST_F(DbTest, ClosingTheHandlesFoldsTheWalBackIntoTheFile) {
    const std::string wal = config::settings().db_path.string() + "-wal";
    // The temporary Connection ends with the statement, but its handle stays open for reuse and
    // the WAL file stays with it.
    Connection(THING).run("INSERT INTO thing (id, name) VALUES (1, 'kept')");
    {
        Connection lent(THING);
        // Handles that are idle close now; one on loan is only marked, so the code using it is not
        // cut off.
        close_handles();
        EXPECT_TRUE(std::filesystem::exists(wal));  // the lent handle still uses it
    }
    EXPECT_FALSE(std::filesystem::exists(wal));  // closed on its way back, the last one out
    EXPECT_EQ(Connection(THING).query_one("SELECT name FROM thing")->text("name"), "kept");
}

TEST_F(DbTest, ThreadsShareThePoolWithoutLosingAWrite) {
    { Connection warm(THING); }
    constexpr int THREADS = 8;
    constexpr int WRITES = 25;
    // Holds the threads back until all eight have arrived, so that they compete for the pool and
    // the write lock from the first insert.
    std::latch start(THREADS);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        // The thread number is captured by value because the loop changes t while the threads are
        // running.
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < WRITES; ++i) {
                try {
                    Connection conn(THING);
                    Transaction tx(conn);
                    // The ids do not overlap: thread 3 writes 75 to 99, and all eight together
                    // cover 0 to 199.
                    conn.run("INSERT INTO thing (id, name) VALUES (?, 'x')", {t * WRITES + i});
                    tx.commit();
                } catch (const Error& e) {
                    // Errors are caught inside the thread because an exception leaving a thread's
                    // function ends the whole program.
                    ++failures;
                    ADD_FAILURE() << e.what();
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures, 0);
    // 8 * 25 = 200 rows must be there, so a write that was lost without an error is noticed too.
    EXPECT_EQ(Connection(THING).query("SELECT id FROM thing").size(), static_cast<std::size_t>(THREADS * WRITES));
}

// Holds the write lock from another connection, the way a long write does, for `hold`.
class LockHolder {
public:
    // The lock is taken before the constructor returns, so a write that follows is sure to meet
    // it. From then on only the new thread uses the connection.
    explicit LockHolder(std::chrono::milliseconds hold) : conn_(THING) {
        conn_.exec("BEGIN IMMEDIATE");
        thread_ = std::thread([this, hold] {
            std::this_thread::sleep_for(hold);
            conn_.exec("COMMIT");
        });
    }
    // Destroying a thread that has not been joined ends the program, and conn_ must outlive the
    // COMMIT that the thread still has to run.
    ~LockHolder() { thread_.join(); }

private:
    // Declared before thread_, so it is built first and destroyed last.
    Connection conn_;
    std::thread thread_;
};

class DbPatienceTest : public DbTest {
protected:
    // Puts the default patience back, so that the short times set here do not reach later tests.
    void TearDown() override { set_write_patience({}); }
};

TEST_F(DbPatienceTest, WriteOutlastingTheBusyTimeoutIsRetried) {
    { Connection warm(THING); }
    // The first value is how long a single attempt waits for the lock, the second how long the
    // retries may go on in all.
    set_write_patience({std::chrono::milliseconds(50), std::chrono::milliseconds(3000)});
    LockHolder holder(std::chrono::milliseconds(400));  // eight busy time-outs long
    Connection conn(THING);
    // The wait happens here, since a Transaction takes the write lock as it begins.
    Transaction tx(conn);
    conn.run("INSERT INTO thing (id, name) VALUES (1, 'waited')");
    tx.commit();
    EXPECT_EQ(conn.query_one("SELECT name FROM thing")->text("name"), "waited");
    // A statement without a transaction is retried the same way.
    LockHolder again(std::chrono::milliseconds(300));
    // The lock is held for 300 ms against a patience of 3000 ms, and the result is the number of
    // rows changed.
    EXPECT_EQ(Connection(THING).run("UPDATE thing SET name = 'again'"), 1);
}

TEST_F(DbPatienceTest, WriteGivesUpAfterItsTotalPatience) {
    { Connection warm(THING); }
    // The holder below keeps the lock for 1000 ms, five times the total of 200 ms, so the write
    // cannot succeed by waiting.
    set_write_patience({std::chrono::milliseconds(20), std::chrono::milliseconds(200)});
    LockHolder holder(std::chrono::milliseconds(1000));
    Connection conn(THING);
    auto start = std::chrono::steady_clock::now();
    try {
        Transaction tx(conn);
        // Beginning the transaction must already throw; reaching this line means that the lock was
        // obtained.
        FAIL() << "the lock was free";
    } catch (const Error& e) {
        EXPECT_TRUE(e.busy()) << e.what();
    }
    // Retried past one busy time-out (20 ms), and given up before the holder let go.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
    EXPECT_FALSE(Error(1, "other").busy());
}

}  // namespace
}  // namespace tw::db
