#include "records/db.hpp"

#include <array>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "core/config.hpp"
#include "support/testkit.hpp"

namespace tw::db {
namespace {

constexpr std::string_view SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS thing (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL,
    weight REAL,
    note TEXT
);
)sql";

class DbTest : public test::SandboxedTest {};

TEST_F(DbTest, FirstConnectCreatesFolderFileAndTablesInWalMode) {
    env().set("DB_PATH", (dir() / "fresh" / "nested" / "app.db").string());
    reload();
    auto path = config::settings().db_path;
    ASSERT_FALSE(std::filesystem::exists(path.parent_path()));
    Connection conn(SCHEMA);
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(conn.query_one("PRAGMA journal_mode")->text("journal_mode"), "wal");
    EXPECT_TRUE(conn.query_one("SELECT name FROM sqlite_master WHERE name = 'thing'"));
    // The schema is harmless to run again on the next connect.
    Connection again(SCHEMA);
}

TEST_F(DbTest, RowsReadByColumnNameAndAsOrderedJson) {
    Connection conn(SCHEMA);
    conn.run("INSERT INTO thing (id, name, weight, note) VALUES (?, ?, ?, ?)",
             {7, "it's \"quoted\"; DROP TABLE thing", 1.5, nullptr});
    auto row = conn.query_one("SELECT note, name, id, weight FROM thing WHERE id = ?", {7});
    ASSERT_TRUE(row);
    EXPECT_EQ(row->text("name"), "it's \"quoted\"; DROP TABLE thing");
    EXPECT_EQ(row->integer("id"), 7);
    EXPECT_EQ(row->real("weight"), 1.5);
    EXPECT_EQ(row->text("note"), std::nullopt);
    EXPECT_TRUE(row->is_null("note"));
    EXPECT_THROW((void)row->text("missing"), Error);
    EXPECT_EQ(row->to_json().dump(), R"({"note":null,"name":"it's \"quoted\"; DROP TABLE thing","id":7,"weight":1.5})");
    EXPECT_FALSE(conn.query_one("SELECT id FROM thing WHERE id = ?", {8}));
}

TEST_F(DbTest, UncommittedTransactionRollsBack) {
    {
        Connection conn(SCHEMA);
        try {
            Transaction tx(conn);
            conn.run("INSERT INTO thing (id, name) VALUES (1, 'a')");
            conn.run("INSERT INTO thing (id, name) VALUES (1, 'duplicate')");  // fails
            tx.commit();
        } catch (const Error&) {
        }
    }
    Connection conn(SCHEMA);
    EXPECT_TRUE(conn.query("SELECT id FROM thing").empty());
    {
        Transaction tx(conn);
        conn.run("INSERT INTO thing (id, name) VALUES (2, 'b')");
        tx.commit();
    }
    EXPECT_EQ(conn.query("SELECT id FROM thing").size(), 1u);
}

TEST_F(DbTest, MisuseIsAnErrorNotACrash) {
    Connection conn(SCHEMA);
    EXPECT_THROW(conn.run("INSERT INTO thing (id, name) VALUES (?, ?)", {1}), Error);
    EXPECT_THROW(conn.run("DELETE FROM thing; DELETE FROM thing"), Error);
    EXPECT_THROW((void)conn.query("SELECT * FROM nowhere"), Error);
}

TEST_F(DbTest, UpgradeAddsAColumnOnceAndSkipsItAfterwards) {
    constexpr std::array<std::string_view, 1> upgrades{"ALTER TABLE thing ADD COLUMN extra TEXT"};
    { Connection old(SCHEMA); }
    { Connection first(SCHEMA, upgrades); }
    Connection second(SCHEMA, upgrades);
    second.run("INSERT INTO thing (id, name, extra) VALUES (1, 'a', 'x')");
    EXPECT_EQ(second.query_one("SELECT extra FROM thing")->text("extra"), "x");
    constexpr std::array<std::string_view, 1> broken{"ALTER TABLE nowhere ADD COLUMN extra TEXT"};
    EXPECT_THROW(Connection(SCHEMA, broken), Error);
}

TEST_F(DbTest, PathIsReadAnewOnEveryConnect) {
    { Connection(SCHEMA).run("INSERT INTO thing (id, name) VALUES (1, 'first')"); }
    env().set("DB_PATH", (dir() / "elsewhere" / "other.db").string());
    reload();
    Connection conn(SCHEMA);
    EXPECT_TRUE(conn.query("SELECT id FROM thing").empty());
    EXPECT_TRUE(std::filesystem::exists(dir() / "elsewhere" / "other.db"));
}

constexpr std::string_view OTHER_SCHEMA = "CREATE TABLE IF NOT EXISTS other (id INTEGER PRIMARY KEY);";

TEST_F(DbTest, AScopeLendsOneHandleToEveryStoreOnItsThread) {
    {
        Scope one;
        sqlite3* shared = nullptr;
        {
            Connection first(SCHEMA);
            shared = first.handle();
            first.run("INSERT INTO thing (id, name) VALUES (1, 'kept')");
        }
        // A later store on the same thread: the same handle, still open, with its own schema run.
        Connection second(OTHER_SCHEMA);
        EXPECT_EQ(second.handle(), shared);
        EXPECT_TRUE(second.query("SELECT id FROM other").empty());
        EXPECT_EQ(second.query_one("SELECT name FROM thing")->text("name"), "kept");
        {
            Scope inner;  // changes nothing
            EXPECT_EQ(Connection(SCHEMA).handle(), shared);
        }
        EXPECT_EQ(Connection(SCHEMA).handle(), shared);

        // Another thread opens its own.
        sqlite3* elsewhere = nullptr;
        std::thread([&] { elsewhere = Connection(SCHEMA).handle(); }).join();
        EXPECT_NE(elsewhere, shared);

        // A connection to another database path is its own too.
        env().set("DB_PATH", (dir() / "elsewhere" / "other.db").string());
        reload();
        EXPECT_NE(Connection(SCHEMA).handle(), shared);
    }
}

TEST_F(DbTest, AWriteInAScopeCommitsOrRollsBackAsAlone) {
    {
        Scope one;
        Connection conn(SCHEMA);
        {
            Transaction tx(conn);
            conn.run("INSERT INTO thing (id, name) VALUES (1, 'dropped')");
        }
        Transaction tx(conn);
        conn.run("INSERT INTO thing (id, name) VALUES (2, 'kept')");
        tx.commit();
    }
    // Seen from a fresh connection once the scope has closed its handle.
    auto rows = Connection(SCHEMA).query("SELECT name FROM thing");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].text("name"), "kept");
}

// Holds the write lock from another connection, the way a long write does, for `hold`.
class LockHolder {
public:
    explicit LockHolder(std::chrono::milliseconds hold) : conn_(SCHEMA) {
        conn_.exec("BEGIN IMMEDIATE");
        thread_ = std::thread([this, hold] {
            std::this_thread::sleep_for(hold);
            conn_.exec("COMMIT");
        });
    }
    ~LockHolder() { thread_.join(); }

private:
    Connection conn_;
    std::thread thread_;
};

class DbPatienceTest : public DbTest {
protected:
    void TearDown() override { set_write_patience({}); }
};

TEST_F(DbPatienceTest, WriteOutlastingTheBusyTimeoutIsRetried) {
    { Connection warm(SCHEMA); }
    set_write_patience({std::chrono::milliseconds(50), std::chrono::milliseconds(3000)});
    LockHolder holder(std::chrono::milliseconds(400));  // eight busy time-outs long
    Connection conn(SCHEMA);
    Transaction tx(conn);
    conn.run("INSERT INTO thing (id, name) VALUES (1, 'waited')");
    tx.commit();
    EXPECT_EQ(conn.query_one("SELECT name FROM thing")->text("name"), "waited");
    // A statement without a transaction is retried the same way.
    LockHolder again(std::chrono::milliseconds(300));
    EXPECT_EQ(Connection(SCHEMA).run("UPDATE thing SET name = 'again'"), 1);
}

TEST_F(DbPatienceTest, WriteGivesUpAfterItsTotalPatience) {
    { Connection warm(SCHEMA); }
    set_write_patience({std::chrono::milliseconds(20), std::chrono::milliseconds(200)});
    LockHolder holder(std::chrono::milliseconds(1000));
    Connection conn(SCHEMA);
    auto start = std::chrono::steady_clock::now();
    try {
        Transaction tx(conn);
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
