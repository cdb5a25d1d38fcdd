#include "records/db.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <sqlite3.h>

#include "core/config.hpp"

namespace tw::db {
namespace {

std::atomic<std::int64_t> busy_ms{5000};
std::atomic<std::int64_t> total_ms{15000};

struct StmtDeleter {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

[[noreturn]] void fail(sqlite3* db, int rc, std::string_view doing) {
    const char* msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    int code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
    throw Error(code, fmt::format("database {} failed: {}", doing, msg));
}

bool is_busy(int code) {
    int primary = code & 0xff;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

bool blank(std::string_view s) {
    return s.find_first_not_of(" \t\r\n;") == std::string_view::npos;
}

Stmt prepare(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
    Stmt stmt(raw);
    if (rc != SQLITE_OK) fail(db, rc, "prepare");
    if (!stmt) throw Error(SQLITE_MISUSE, "database prepare failed: empty statement");
    if (tail != nullptr && !blank(std::string_view(tail, sql.data() + sql.size() - tail)))
        throw Error(SQLITE_MISUSE, "database prepare failed: more than one statement");
    return stmt;
}

void bind(sqlite3* db, sqlite3_stmt* stmt, Params params) {
    if (static_cast<int>(params.size()) != sqlite3_bind_parameter_count(stmt))
        throw Error(SQLITE_RANGE, fmt::format("database bind failed: {} values for {} parameters", params.size(),
                                              sqlite3_bind_parameter_count(stmt)));
    int i = 1;
    for (const Value& p : params) {
        int rc = std::visit(
            [&](const auto& v) -> int {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::monostate>)
                    return sqlite3_bind_null(stmt, i);
                else if constexpr (std::is_same_v<T, std::int64_t>)
                    return sqlite3_bind_int64(stmt, i, v);
                else if constexpr (std::is_same_v<T, double>)
                    return sqlite3_bind_double(stmt, i, v);
                else
                    return sqlite3_bind_text64(stmt, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            },
            p.get());
        if (rc != SQLITE_OK) fail(db, rc, "bind");
        ++i;
    }
}

Value column_value(sqlite3_stmt* stmt, int i) {
    switch (sqlite3_column_type(stmt, i)) {
        case SQLITE_INTEGER:
            return Value(static_cast<std::int64_t>(sqlite3_column_int64(stmt, i)));
        case SQLITE_FLOAT:
            return Value(sqlite3_column_double(stmt, i));
        case SQLITE_NULL:
            return Value();
        default: {  // TEXT, and BLOB read as its bytes
            const void* data = sqlite3_column_blob(stmt, i);
            int n = sqlite3_column_bytes(stmt, i);
            return Value(std::string(static_cast<const char*>(data), data ? static_cast<size_t>(n) : 0));
        }
    }
}

// Runs a write step that may meet a database locked beyond the busy timeout: again, after a
// growing pause with jitter (so queued writers do not retry in step), until the write's total
// patience is spent. The busy timeout of later attempts shrinks to what remains.
template <typename Step>
void with_patience(sqlite3* db, Step step) {
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::milliseconds(total_ms.load());
    const int busy = static_cast<int>(busy_ms.load());
    thread_local std::minstd_rand jitter(std::random_device{}());
    auto pause = std::chrono::milliseconds(10);
    for (;;) {
        try {
            step();
            sqlite3_busy_timeout(db, busy);
            return;
        } catch (const Error& e) {
            auto now = std::chrono::steady_clock::now();
            if (!is_busy(e.code()) || now + pause >= deadline) {
                sqlite3_busy_timeout(db, busy);
                throw;
            }
            std::this_thread::sleep_for(pause + std::chrono::milliseconds(jitter() % (pause.count() + 1)));
            pause = std::min(pause * 2, std::chrono::milliseconds(500));
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            sqlite3_busy_timeout(db, static_cast<int>(std::clamp<std::int64_t>(left.count(), 1, busy)));
        }
    }
}

// Runs `step` until it stops reporting a busy database or the connect deadline passes. Only the
// connect-time steps need this: journal-mode changes and the first creation of tables can meet a
// lock that the busy handler does not wait on (another connection creating the same file).
template <typename Step>
void with_retry(std::chrono::steady_clock::time_point deadline, Step step) {
    for (;;) {
        try {
            step();
            return;
        } catch (const Error& e) {
            if (!is_busy(e.code()) || std::chrono::steady_clock::now() >= deadline) throw;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
}

}  // namespace

bool Error::busy() const {
    return is_busy(code_);
}

void set_write_patience(WritePatience patience) {
    busy_ms = patience.busy.count();
    total_ms = patience.total.count();
}

WritePatience write_patience() {
    return {std::chrono::milliseconds(busy_ms.load()), std::chrono::milliseconds(total_ms.load())};
}

// ---- Row ----

const Value& Row::value(std::string_view column) const {
    for (size_t i = 0; i < columns_->size(); ++i)
        if ((*columns_)[i] == column) return values_[i];
    throw Error(SQLITE_RANGE, fmt::format("database row has no column {}", column));
}

std::optional<std::string> Row::text(std::string_view column) const {
    const auto& v = value(column).get();
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
    if (const auto* d = std::get_if<double>(&v)) return fmt::format("{}", *d);
    return std::nullopt;
}

std::optional<std::int64_t> Row::integer(std::string_view column) const {
    const auto& v = value(column).get();
    if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
    if (const auto* d = std::get_if<double>(&v)) return static_cast<std::int64_t>(*d);
    return std::nullopt;
}

std::optional<double> Row::real(std::string_view column) const {
    const auto& v = value(column).get();
    if (const auto* d = std::get_if<double>(&v)) return *d;
    if (const auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
    return std::nullopt;
}

bool Row::is_null(std::string_view column) const {
    return value(column).is_null();
}

nlohmann::ordered_json to_json(const Value& value) {
    return std::visit(
        [](const auto& v) -> nlohmann::ordered_json {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>)
                return nullptr;
            else
                return v;
        },
        value.get());
}

nlohmann::ordered_json Row::to_json() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (size_t i = 0; i < columns_->size(); ++i) out[(*columns_)[i]] = db::to_json(values_[i]);
    return out;
}

nlohmann::ordered_json to_json(const std::vector<Row>& rows) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const Row& r : rows) out.push_back(r.to_json());
    return out;
}

// ---- Connection ----

// ---- Scope ----

namespace {

// The calling thread's open scope, if any: the path its handle opened, the handle (null until the
// first connection), and the schema scripts already run on it.
struct OpenScope {
    std::string path;
    sqlite3* db = nullptr;
    std::set<std::string, std::less<>> schemas;
};
thread_local std::unique_ptr<OpenScope> current_scope;

}  // namespace

Scope::Scope() {
    if (current_scope) return;
    current_scope = std::make_unique<OpenScope>();
    outer_ = true;
}

Scope::~Scope() {
    if (!outer_) return;
    if (current_scope->db != nullptr) sqlite3_close_v2(current_scope->db);
    current_scope.reset();
}

// ---- Connection ----

Connection::Connection(std::string_view schema, std::span<const std::string_view> upgrades) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(busy_ms.load());
    const std::string path = tw::config::settings().db_path.string();

    OpenScope* scope = current_scope.get();
    if (scope != nullptr && scope->db != nullptr && scope->path == path) {
        db_ = scope->db;
        borrowed_ = true;
        if (scope->schemas.contains(schema)) return;
        apply_schema(schema, upgrades, deadline);  // on failure the handle stays the scope's
        scope->schemas.emplace(schema);
        return;
    }

    open(path);
    try {
        apply_schema(schema, upgrades, deadline);
    } catch (...) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw;
    }
    if (scope != nullptr && scope->db == nullptr) {
        // The scope's first connection: the handle now lives as long as the scope.
        scope->path = path;
        scope->db = db_;
        scope->schemas.emplace(schema);
        borrowed_ = true;
    }
}

void Connection::open(const std::string& path) {
    const std::filesystem::path file(path);
    if (file.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(file.parent_path(), ec);
        if (ec) throw Error(SQLITE_CANTOPEN, fmt::format("database folder could not be created: {}", ec.message()));
    }

    int rc =
        sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        std::string msg = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw Error(rc, fmt::format("database open failed: {}", msg));
    }
    try {
        sqlite3_extended_result_codes(db_, 1);
        sqlite3_busy_timeout(db_, static_cast<int>(busy_ms.load()));
        // Under WAL, NORMAL never corrupts the file; a power cut can only lose the last commits,
        // and the student's autosaves no longer wait on a disk flush each.
        exec("PRAGMA synchronous=NORMAL");
    } catch (...) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw;
    }
}

void Connection::apply_schema(std::string_view schema, std::span<const std::string_view> upgrades,
                              std::chrono::steady_clock::time_point deadline) {
    with_retry(deadline, [&] {
        // WAL is a property of the file; asking again once it is set is a no-op read.
        auto mode = query_one("PRAGMA journal_mode");
        if (!mode || mode->text("journal_mode") != "wal") (void)query("PRAGMA journal_mode=WAL");
    });
    with_retry(deadline, [&] { exec(schema); });
    for (std::string_view upgrade : upgrades) {
        with_retry(deadline, [&] {
            try {
                exec(upgrade);
            } catch (const Error& e) {
                // The column is there already: the database is not old.
                if (std::string_view(e.what()).find("duplicate column name") == std::string_view::npos) throw;
            }
        });
    }
}

Connection::~Connection() {
    if (db_ != nullptr && !borrowed_) sqlite3_close_v2(db_);
}

void Connection::exec(std::string_view script) {
    std::string sql(script);  // sqlite3_exec wants a terminated string
    char* err = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        std::string msg = err != nullptr ? err : sqlite3_errstr(rc);
        sqlite3_free(err);
        throw Error(sqlite3_extended_errcode(db_), fmt::format("database exec failed: {}", msg));
    }
}

std::int64_t Connection::run(std::string_view sql, Params params) {
    Stmt stmt = prepare(db_, sql);
    bind(db_, stmt.get(), params);
    auto step = [&] {
        int rc;
        while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
        }
        if (rc != SQLITE_DONE) {
            sqlite3_reset(stmt.get());
            fail(db_, rc, "write");
        }
    };
    // A statement of its own (no transaction open) wrote nothing when it met a lock: try again.
    // Inside a transaction the transaction decides.
    if (sqlite3_get_autocommit(db_))
        with_patience(db_, step);
    else
        step();
    return sqlite3_changes64(db_);
}

std::vector<Row> Connection::query(std::string_view sql, Params params) {
    Stmt stmt = prepare(db_, sql);
    bind(db_, stmt.get(), params);
    const int n = sqlite3_column_count(stmt.get());
    auto columns = std::make_shared<std::vector<std::string>>();
    columns->reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) columns->emplace_back(sqlite3_column_name(stmt.get(), i));

    std::vector<Row> rows;
    int rc;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
        std::vector<Value> values;
        values.reserve(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) values.push_back(column_value(stmt.get(), i));
        rows.emplace_back(columns, std::move(values));
    }
    if (rc != SQLITE_DONE) fail(db_, rc, "read");
    return rows;
}

std::optional<Row> Connection::query_one(std::string_view sql, Params params) {
    auto rows = query(sql, params);
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

std::int64_t Connection::last_insert_rowid() const {
    return sqlite3_last_insert_rowid(db_);
}

// ---- Transaction ----

Transaction::Transaction(Connection& conn) : conn_(conn) {
    with_patience(conn_.handle(), [&] { conn_.exec("BEGIN IMMEDIATE"); });
}

Transaction::~Transaction() {
    if (open_) sqlite3_exec(conn_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit() {
    // A COMMIT that meets a lock leaves the transaction open, so it can simply be asked again.
    with_patience(conn_.handle(), [&] { conn_.exec("COMMIT"); });
    open_ = false;
}

}  // namespace tw::db
