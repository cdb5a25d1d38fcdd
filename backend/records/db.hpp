#pragma once
// The storage convention every store shares, as one small RAII layer over the SQLite C API.
//
//   db::Connection conn(SCHEMA);                 // opens DB_PATH, creates folder + tables
//   db::Transaction tx(conn);                    // BEGIN IMMEDIATE; rolls back unless committed
//   conn.run("INSERT ... VALUES (?, ?)", {user_id, text});
//   tx.commit();
//   for (const db::Row& row : conn.query("SELECT ... WHERE user_id = ?", {user_id})) row.text("x");
//
// - One short-lived connection per store operation: open it at the top of the operation and let
//   it close at the end. Never keep one in a member, a static or another thread.
// - The path is read from the configuration on every connect, so a changed DB_PATH applies at once.
// - Every connect creates the database's folder, waits up to 5 seconds on a locked database, turns
//   on WAL journaling (readers never wait for a writer) and runs the store's idempotent schema
//   script ("IF NOT EXISTS" everywhere).
// - Writes go through a Transaction, which starts with BEGIN IMMEDIATE: it takes the write lock up
//   front, waiting through the busy timeout, so two writers queue instead of failing with
//   "database is locked" when one of them tries to upgrade a stale read.
// - A write that still finds the database locked when the busy timeout runs out (many large
//   writes queued behind each other) is tried again with back-off until its total patience is
//   spent; only then does it throw, with Error::busy() true, so a route can say "try again".
// - SQL takes bound parameters only; the only text spliced into SQL is fixed by the program.
//
// Failures: the layer throws db::Error, and only db::Error. Stores let it through; the feature
// that called the store catches it at its boundary and falls back (a Canvas read keeps Canvas's
// own data), and an error that escapes a route handler becomes a logged HTTP 500 in the frame.

#include <chrono>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

struct sqlite3;

namespace tw::db {

// A database failure (open, prepare, step, lock time-out). `code` is SQLite's extended result code.
class Error : public std::runtime_error {
public:
    Error(int code, const std::string& what) : std::runtime_error(what), code_(code) {}
    [[nodiscard]] int code() const { return code_; }
    // The database stayed locked by other writers for longer than a write waits.
    [[nodiscard]] bool busy() const;

private:
    int code_;
};

// What a route tells the student when its write met a database that stayed busy.
inline constexpr std::string_view BUSY_REASON = "Couldn’t save just now — the app is busy. Try again in a moment.";

// How long a write waits for the write lock: SQLite's busy handler waits up to `busy` per
// attempt, and attempts are repeated with back-off until `total` has passed since the first.
struct WritePatience {
    std::chrono::milliseconds busy{5000};
    std::chrono::milliseconds total{15000};
};
void set_write_patience(WritePatience patience);  // tests shorten it
[[nodiscard]] WritePatience write_patience();

// One bound parameter or one column value: NULL, INTEGER, REAL or TEXT.
class Value {
public:
    using Variant = std::variant<std::monostate, std::int64_t, double, std::string>;

    Value() = default;
    Value(std::nullptr_t) {}
    Value(std::nullopt_t) {}
    Value(bool b) : v_(std::int64_t{b ? 1 : 0}) {}  // booleans are stored as 0 or 1
    Value(int i) : v_(std::int64_t{i}) {}
    Value(long i) : v_(std::int64_t{i}) {}
    Value(long long i) : v_(std::int64_t{i}) {}
    Value(double d) : v_(d) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    template <typename T>
    Value(const std::optional<T>& o) {
        if (o) *this = Value(*o);
    }

    [[nodiscard]] bool is_null() const { return std::holds_alternative<std::monostate>(v_); }
    [[nodiscard]] const Variant& get() const { return v_; }

private:
    Variant v_;
};

using Params = std::initializer_list<Value>;

// One result row, read by column name. A column the query did not select is a programming fault
// and throws db::Error; a NULL reads as absent.
class Row {
public:
    Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Value> values)
        : columns_(std::move(columns)), values_(std::move(values)) {}

    [[nodiscard]] std::optional<std::string> text(std::string_view column) const;
    [[nodiscard]] std::optional<std::int64_t> integer(std::string_view column) const;
    [[nodiscard]] std::optional<double> real(std::string_view column) const;
    [[nodiscard]] bool is_null(std::string_view column) const;
    [[nodiscard]] const Value& value(std::string_view column) const;

    // The whole row as a JSON object, keys in the order the query selected them.
    [[nodiscard]] nlohmann::ordered_json to_json() const;
    [[nodiscard]] const std::vector<std::string>& columns() const { return *columns_; }

private:
    std::shared_ptr<const std::vector<std::string>> columns_;
    std::vector<Value> values_;
};

// A JSON value for one column value (NULL -> null, INTEGER -> integer, REAL -> number, TEXT -> string).
[[nodiscard]] nlohmann::ordered_json to_json(const Value& value);

// One connection for one whole operation that calls several stores. The assignment list reads
// marks, overrides, manual rows and memory rates; opening the file for each of them would cost
// more than the reads. While a Scope lives on a thread, every Connection made on that thread (for
// the same database path) borrows the scope's one handle, opened by the first of them and closed
// when the scope ends; each store's schema script still runs, once per scope. Other threads are
// untouched, and an inner Scope on the same thread changes nothing.
//
//   db::Scope one_connection;
//   auto marks = marks::get_marks(user_id);        // opens the file
//   auto due = overrides::get_due_overrides(user_id);  // same handle
class Scope {
public:
    Scope();
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

private:
    bool outer_ = false;
};

// A short-lived connection to the configured database file.
class Connection {
public:
    // Opens tw::config::settings().db_path and runs `schema` (a script of statements).
    // `upgrades` are single statements for older databases, such as ALTER TABLE ... ADD COLUMN;
    // each one that fails because its column already exists is skipped.
    explicit Connection(std::string_view schema, std::span<const std::string_view> upgrades = {});
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Runs a script of statements without parameters (schema, pragmas).
    void exec(std::string_view script);
    // Runs one statement; answers the number of rows it changed.
    std::int64_t run(std::string_view sql, Params params = {});
    // Runs one query and collects every row.
    [[nodiscard]] std::vector<Row> query(std::string_view sql, Params params = {});
    // The first row of a query, or none.
    [[nodiscard]] std::optional<Row> query_one(std::string_view sql, Params params = {});
    [[nodiscard]] std::int64_t last_insert_rowid() const;

    [[nodiscard]] sqlite3* handle() const { return db_; }

private:
    void open(const std::string& path);
    void apply_schema(std::string_view schema, std::span<const std::string_view> upgrades,
                      std::chrono::steady_clock::time_point deadline);

    sqlite3* db_ = nullptr;
    bool borrowed_ = false;  // the handle belongs to the thread's Scope
};

// One write transaction: BEGIN IMMEDIATE now, COMMIT on commit(), ROLLBACK when it dies uncommitted
// (an exception unwinding through the operation undoes everything it wrote).
class Transaction {
public:
    explicit Transaction(Connection& conn);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit();

private:
    Connection& conn_;
    bool open_ = true;
};

// A store operation for a caller that degrades: the operation's value, or the database failure's
// message for the caller to log before it falls back. Only db::Error is caught; anything else is a
// fault and keeps going up to the frame.
//
//   auto names = db::attempt([&] { return overrides::get_name_overrides(user_id); });
//   if (!names) logger()->error("name override read failed; serving Canvas titles. {}", names.error());
template <typename Op>
[[nodiscard]] auto attempt(Op&& op) -> std::expected<decltype(op()), std::string> {
    try {
        return op();
    } catch (const Error& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// Rows in a JSON array, for routes that answer whole rows.
[[nodiscard]] nlohmann::ordered_json to_json(const std::vector<Row>& rows);

}  // namespace tw::db
