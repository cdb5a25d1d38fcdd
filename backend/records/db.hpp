#pragma once
// The storage convention every store shares, as one small RAII layer over the SQLite C API.
//
//   const db::Store STORE{{.name = "marks", .tables = {"assignment_mark"}, .schema = SCHEMA}};
//   db::Connection conn(STORE);                  // a pooled handle to DB_PATH, the store's tables ready
//   db::Transaction tx(conn);                    // BEGIN IMMEDIATE; rolls back unless committed
//   conn.run("INSERT ... VALUES (?, ?)", {user_id, text});
//   tx.commit();
//   for (const db::Row& row : conn.query("SELECT ... WHERE user_id = ?", {user_id})) row.text("x");
//
// - A store is one namespace-scope db::Store: its name, the tables it owns, its idempotent schema
//   script ("IF NOT EXISTS" everywhere) and the upgrades older files need. Defining it lists its
//   tables in the registry (registered_tables()), which sync walks.
// - A Connection lives for one store operation, like before; what it holds is a handle lent by the
//   process's pool of open handles to the configured file, and handed back when it ends. Opening
//   the file and parsing the schema for every operation cost more than most reads.
// - The path is read from the configuration on every connect, so a changed DB_PATH applies at once
//   (the handles to the old path are closed).
// - A store's schema runs once per database file per process, not per connection. Every connect
//   checks the file's identity (device and inode): a file deleted or replaced under the running
//   program is a new file, so the pooled handles to the old one are closed and every store
//   prepares its tables again on its next use.
// - Every new handle creates the database's folder and waits up to 5 seconds on a locked database;
//   the first preparation of a file turns on WAL journaling (readers never wait for a writer).
// - Writes go through a Transaction, which starts with BEGIN IMMEDIATE: it takes the write lock up
//   front, waiting through the busy timeout, so two writers queue instead of failing with
//   "database is locked" when one of them tries to upgrade a stale read.
// - A write that still finds the database locked when the busy timeout runs out (many large
//   writes queued behind each other) is tried again with back-off until its total patience is
//   spent; only then does it throw, with Error::busy() true, so a route can say "try again".
// - SQL takes bound parameters only; the only text spliced into SQL is fixed by the program.
//
// Failures: the layer throws db::Error, and only db::Error, which names its Problem (busy,
// read-only, disk full, damaged). Stores let it through; a read that degrades catches it at its
// boundary (db::degrade) and falls back (a Canvas read keeps Canvas's own data), and a write route
// answers it through records::saving as `saved` false with the problem in words.

#include <chrono>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace spdlog {
class logger;
}

namespace tw::db {

// What went wrong with the database, in the terms the student is told.
enum class Problem {
    Busy,      // other writers held it for longer than a write waits
    ReadOnly,  // the file or its folder cannot be written
    DiskFull,  // no room (or a file-size limit) for what a write adds
    Damaged,   // the file is not a sound database
    Other,     // anything else: a folder that cannot be made, an I/O error, a fault of ours
};

// A database failure (open, prepare, step, lock time-out). `code` is SQLite's extended result code;
// `system_errno` the operating system's error behind it, when there was one.
class Error : public std::runtime_error {
public:
    Error(int code, const std::string& what, int system_errno = 0)
        : std::runtime_error(what), code_(code), system_errno_(system_errno) {}
    [[nodiscard]] int code() const { return code_; }
    [[nodiscard]] int system_errno() const { return system_errno_; }
    // The database stayed locked by other writers for longer than a write waits.
    [[nodiscard]] bool busy() const;
    // A write broke a UNIQUE constraint.
    [[nodiscard]] bool unique_violation() const;
    [[nodiscard]] Problem problem() const;

private:
    int code_;
    int system_errno_;
};

// What a route tells the student when its write met a database that stayed busy.
inline constexpr std::string_view BUSY_REASON = "Couldn’t save just now — the app is busy. Try again in a moment.";

// The problem as a short phrase a student understands: "the disk is full".
[[nodiscard]] std::string_view describe(Problem problem);
// What a route tells the student when its write failed: BUSY_REASON for a busy database, else
// "Couldn’t save — " and the problem's phrase ("Couldn’t save — the disk is full.").
[[nodiscard]] std::string save_reason(const Error& error);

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

class Connection;

// A deterministic SQL function of one text argument answering an integer (NULL reads as empty),
// for a store whose query needs what SQL cannot say.
struct TextFunction {
    std::string_view name;
    std::int64_t (*fn)(std::string_view text);
};

// The database file every store's tables live in (DB_PATH): the registry's database name.
inline constexpr std::string_view APP_DATABASE = "app";

// Whether a Store's tables go into the registry. Only a test's throwaway store stays out of it.
enum class Listing { Listed, Unlisted };

// One store's share of the database: the tables it owns and how to make them. Define it once, at
// namespace scope, so that its tables are in the registry before anything walks it.
class Store {
public:
    struct Definition {
        // The owning store, as the registry names it.
        std::string_view name{};
        // Every table `schema` creates.
        std::vector<std::string_view> tables{};
        // Its idempotent script, run once per file.
        std::string_view schema{};
        // Single statements for older files (ALTER TABLE ... ADD COLUMN); one failing with
        // "duplicate column name" is skipped, since the file is not old.
        std::vector<std::string_view> upgrades{};
        // A preparation of its own, run in place of `schema` and `upgrades`, for a store whose
        // preparation may move tables.
        void (*prepare)(Connection& conn) = nullptr;
        // SQL functions its queries call.
        std::vector<TextFunction> functions{};
    };

    explicit Store(Definition definition, Listing listing = Listing::Listed);
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    [[nodiscard]] const Definition& definition() const { return definition_; }
    [[nodiscard]] std::uint64_t id() const { return id_; }

private:
    Definition definition_;
    std::uint64_t id_;
};

// One row of the registry: a table, the store that owns it, and its database.
struct Table {
    std::string_view name;
    std::string_view store;
    std::string_view database;
    bool operator==(const Table&) const = default;
};

// Every listed store's tables, ordered by database and then table name.
[[nodiscard]] std::vector<Table> registered_tables();

// One handle for one whole operation that calls several stores. The assignment list reads marks,
// overrides, manual rows and memory rates; even a pooled handle costs a file check and a trip to
// the pool each. While a Scope lives on a thread, every Connection made on that thread (for the
// same database path) borrows the scope's one handle, taken by the first of them and handed back
// when the scope ends. Other threads are untouched, and an inner Scope on the same thread changes
// nothing.
//
//   db::Scope one_connection;
//   auto marks = marks::get_marks(user_id);        // takes a handle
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

namespace detail {
struct Handle;
class Pool;
}  // namespace detail

// One store operation's connection to the configured database file.
class Connection {
public:
    // A handle to tw::config::settings().db_path with `store`'s tables prepared.
    explicit Connection(const Store& store);
    // A handle that prepares no store's tables: for reading whatever is there.
    Connection();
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

    // Which open handle this is, for telling handles apart; nothing to call SQLite with.
    [[nodiscard]] const void* handle() const;

private:
    friend class Transaction;
    void connect(const Store* store);

    std::shared_ptr<detail::Pool> pool_;
    std::unique_ptr<detail::Handle> owned_;  // empty while borrowing the thread's Scope's handle
    detail::Handle* handle_ = nullptr;
};

// Closes every idle handle now and every lent one as it comes back; the last handle to a file folds
// its WAL back into it. For a program on its way out, so that the database is one whole file again
// for anyone who copies it. A Connection made afterwards simply opens the file anew.
void close_handles();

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

namespace detail {
void note_failure(spdlog::logger& logger, std::string_view what, const Error& error);
void note_success(std::string_view what);
}  // namespace detail

// A store read for a route or layer that degrades, logged once: the value, or none when the
// database failed. The failure is logged on `logger` as "{what} {cause}" the first time `what`
// meets that problem with the configured file, and again only after a read of `what` has
// succeeded since: a broken file does not add one line to the log per request. Only db::Error
// is caught.
//
//   auto draft = db::degrade(*logger(), "draft read failed; answering no draft.", [&] { return ...; });
template <typename Op>
[[nodiscard]] auto degrade(spdlog::logger& logger, std::string_view what, Op&& op) -> std::optional<decltype(op())> {
    try {
        auto value = op();
        detail::note_success(what);
        return value;
    } catch (const Error& e) {
        detail::note_failure(logger, what, e);
        return std::nullopt;
    }
}

// The configured database file as the check at start found it.
struct Health {
    bool ok = true;
    std::string problem;  // describe()'s phrase, when not ok
};

// Runs SQLite's quick check over the configured database file, reading only, and logs what it
// finds. A file found damaged is never written again by this process, nor deleted: every handle
// to it is opened read-only, so reads of what is still sound go on, and a write fails as
// Problem::Damaged. A file not there yet is healthy. The app runs this once, as it starts.
Health check_file();
// The last check's finding while the configured path still holds the file it checked; healthy
// otherwise (nothing checked, or the file was replaced since).
[[nodiscard]] Health health();

// Rows in a JSON array, for routes that answer whole rows.
[[nodiscard]] nlohmann::ordered_json to_json(const std::vector<Row>& rows);

}  // namespace tw::db
