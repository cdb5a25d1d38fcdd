#include "records/db.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_map>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/config.hpp"
#include "core/log.hpp"

namespace tw::db {
namespace {

std::atomic<std::int64_t> busy_ms{5000};
std::atomic<std::int64_t> total_ms{15000};

struct StmtDeleter {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

// The operating system's error behind a failed open or I/O: what a student is told depends on it
// (EFBIG, ENOSPC, EROFS...). SQLite's own sqlite3_system_errno() is the global errno at the time
// it asks, which later system calls of the failing operation may have changed; the file that
// failed keeps its own, and a write usually fails in the WAL, not in the database file.
int system_errno(sqlite3* db, int code) {
    if (db == nullptr) return 0;
    const int primary = code & 0xff;
    if (primary != SQLITE_IOERR && primary != SQLITE_CANTOPEN) return 0;
    int found = 0;
    sqlite3_file* journal = nullptr;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &journal) == SQLITE_OK && journal != nullptr &&
        journal->pMethods != nullptr)
        (void)journal->pMethods->xFileControl(journal, SQLITE_FCNTL_LAST_ERRNO, &found);
    if (found == 0) (void)sqlite3_file_control(db, "main", SQLITE_FCNTL_LAST_ERRNO, &found);
    return found != 0 ? found : sqlite3_system_errno(db);
}

[[noreturn]] void fail(sqlite3* db, int rc, std::string_view doing) {
    const char* msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    int code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
    throw Error(code, fmt::format("database {} failed: {}", doing, msg), system_errno(db, code));
}

bool is_busy(int code) {
    int primary = code & 0xff;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

bool blank(std::string_view s) {
    return s.find_first_not_of(" \t\r\n;") == std::string_view::npos;
}

Stmt prepare(sqlite3* db, std::string_view sql, unsigned flags = 0) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), flags, &raw, &tail);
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

bool Error::unique_violation() const {
    return code_ == SQLITE_CONSTRAINT_UNIQUE;
}

Problem Error::problem() const {
    // Written through a handle whose file was moved or deleted: nothing about the folder, and a
    // fresh handle (the pool opens one) writes again.
    if (code_ == SQLITE_READONLY_DBMOVED) return Problem::Other;
    switch (code_ & 0xff) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return Problem::Busy;
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
            return Problem::Damaged;
        case SQLITE_FULL:
            return Problem::DiskFull;
        case SQLITE_READONLY:
        case SQLITE_PERM:
            return Problem::ReadOnly;
        default:
            break;
    }
    // An open or a write the system refused says why only in errno: a write past a file-size
    // limit fails with EFBIG, not SQLITE_FULL, once not a byte of it fits.
    switch (system_errno_) {
        case ENOSPC:
        case EDQUOT:
        case EFBIG:
            return Problem::DiskFull;
        case EROFS:
        case EACCES:
        case EPERM:
            return Problem::ReadOnly;
        default:
            return Problem::Other;
    }
}

std::string_view describe(Problem problem) {
    switch (problem) {
        case Problem::Busy:
            return "the app is busy";
        case Problem::ReadOnly:
            return "the data folder is read-only";
        case Problem::DiskFull:
            return "the disk is full";
        case Problem::Damaged:
            return "the database file is damaged";
        case Problem::Other:
            break;
    }
    return "the database could not be used";
}

std::string save_reason(const Error& error) {
    const Problem problem = error.problem();
    if (problem == Problem::Busy) return std::string(BUSY_REASON);
    return fmt::format("Couldn’t save — {}.", describe(problem));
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

// ---- Stores and the registry ----

namespace {

std::atomic<std::uint64_t> next_store_id{1};

struct Registry {
    std::mutex mutex;
    std::vector<const Store*> stores;
};
Registry& registry() {
    static Registry r;
    return r;
}

}  // namespace

Store::Store(Definition definition, Listing listing) : definition_(std::move(definition)), id_(next_store_id++) {
    if (listing == Listing::Unlisted) return;
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.stores.push_back(this);
}

std::vector<Table> registered_tables() {
    std::vector<Table> tables;
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        for (const Store* store : r.stores)
            for (std::string_view name : store->definition().tables)
                tables.push_back({name, store->definition().name, APP_DATABASE});
    }
    std::sort(tables.begin(), tables.end(), [](const Table& a, const Table& b) {
        return std::tie(a.database, a.name, a.store) < std::tie(b.database, b.name, b.store);
    });
    return tables;
}

// ---- Handles and their pool ----

namespace detail {

// One open SQLite handle. It is used by one thread at a time (lent by the pool, or by a Scope),
// so it is opened without SQLite's per-connection mutex.
struct Handle {
    sqlite3* db = nullptr;
    std::uint64_t generation = 0;             // of the file it was opened on
    int busy_ms = 0;                          // the busy timeout it was last given
    bool broken = false;                      // met a failure that a fresh handle might not
    bool read_only = false;                   // opened on a file found damaged: never written
    std::vector<std::uint64_t> functions_of;  // stores whose SQL functions it has

    // Prepared statements by their text: parsing a statement costs more than running most of ours.
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, Stmt, TextHash, std::equal_to<>> statements;

    Handle() = default;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        statements.clear();  // finalised before the close, or the handle would linger as a zombie
        if (db != nullptr) sqlite3_close_v2(db);
    }
};

}  // namespace detail

namespace {

using detail::Handle;

// A handle keeps this many statements, room for every store's with some to spare; a program
// that makes up statements as it goes only starts the cache over now and then.
constexpr std::size_t MAX_STATEMENTS = 128;
// Handles kept open while no operation needs them: enough for the server's workers and the
// background pools to find one each most of the time.
constexpr std::size_t MAX_IDLE = 8;

// SQLite's global settings, before its first use. Its memory statistics take a global mutex on
// every allocation and nothing here reads them. The threading mode stays the library's: another
// part of the process (the window's web engine) may share SQLite, and our handles opt out of
// their own mutex one by one.
void configure_library() {
    static std::once_flag once;
    std::call_once(once, [] {
        (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);  // refused only if SQLite is already running
        (void)sqlite3_initialize();
    });
}

// A cached statement for one run: reset and unbound when the run ends, however it ends.
class Lent {
public:
    explicit Lent(sqlite3_stmt* stmt) : stmt_(stmt) {}
    ~Lent() {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    Lent(const Lent&) = delete;
    Lent& operator=(const Lent&) = delete;
    [[nodiscard]] sqlite3_stmt* get() const { return stmt_; }

private:
    sqlite3_stmt* stmt_;
};

sqlite3_stmt* statement(Handle& h, std::string_view sql) {
    if (auto it = h.statements.find(sql); it != h.statements.end()) return it->second.get();
    Stmt fresh = prepare(h.db, sql, SQLITE_PREPARE_PERSISTENT);
    if (h.statements.size() >= MAX_STATEMENTS) h.statements.clear();  // none is lent between runs
    return h.statements.emplace(std::string(sql), std::move(fresh)).first->second.get();
}

// Failures after which the handle itself is suspect: a fresh one opens the file anew.
bool breaks_handle(int code) {
    switch (code & 0xff) {
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
        case SQLITE_IOERR:
        case SQLITE_CANTOPEN:
        case SQLITE_READONLY:
            return true;
        default:
            return false;
    }
}

template <typename Op>
auto guarded(Handle& h, Op op) -> decltype(op()) {
    try {
        return op();
    } catch (const Error& e) {
        // A write refused on a damaged file's read-only handle: the damage is the reason to give.
        if (h.read_only && (e.code() & 0xff) == SQLITE_READONLY)
            throw Error(SQLITE_CORRUPT, fmt::format("{} (the file is damaged, so it is only read)", e.what()));
        if (breaks_handle(e.code())) h.broken = true;
        throw;
    }
}

// Which file a path names now: device and inode, or none when nothing is there.
struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileId&) const = default;
};

std::optional<FileId> file_id(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileId{st.st_dev, st.st_ino};
}

// A file as the check saw it. Its inode alone would not do: once every handle to a damaged file
// is closed, a copy restored in its place may be given the same one. A damaged file is never
// written here, so its size and modification time stay as they were.
struct CheckedFile {
    FileId id;
    off_t size = 0;
    std::int64_t modified_ns = 0;
    bool operator==(const CheckedFile&) const = default;
};

std::optional<CheckedFile> checked_file(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return CheckedFile{{st.st_dev, st.st_ino},
                       st.st_size,
                       static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// What the check at start found, and which file it found it in.
struct Finding {
    std::string path;
    std::optional<CheckedFile> file;
    Health health;
    bool damaged = false;
};
struct Findings {
    std::mutex mutex;
    std::optional<Finding> last;
};
Findings& findings() {
    static auto* f = new Findings;  // never destroyed: a worker may open a handle while the process exits
    return *f;
}

// Whether the file at `path` now is the one the check found damaged.
bool found_damaged(const std::string& path) {
    auto& f = findings();
    std::lock_guard lock(f.mutex);
    if (!f.last || !f.last->damaged || f.last->path != path) return false;
    return f.last->file && checked_file(path) == f.last->file;
}

void text_function(sqlite3_context* ctx, int, sqlite3_value** argv) {
    auto fn = *static_cast<std::int64_t (**)(std::string_view)>(sqlite3_user_data(ctx));
    const auto* data = static_cast<const char*>(sqlite3_value_blob(argv[0]));
    const int bytes = sqlite3_value_bytes(argv[0]);
    sqlite3_result_int64(ctx, fn(data != nullptr ? std::string_view(data, static_cast<std::size_t>(bytes)) : ""));
}

void add_functions(Handle& h, const Store& store) {
    const auto& functions = store.definition().functions;
    if (functions.empty()) return;
    if (std::find(h.functions_of.begin(), h.functions_of.end(), store.id()) != h.functions_of.end()) return;
    for (const TextFunction& f : functions) {
        using Fn = std::int64_t (*)(std::string_view);
        const std::string name(f.name);
        int rc =
            sqlite3_create_function_v2(h.db, name.c_str(), 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, new Fn(f.fn),
                                       &text_function, nullptr, nullptr, [](void* p) { delete static_cast<Fn*>(p); });
        if (rc != SQLITE_OK) fail(h.db, rc, "function setup");
    }
    h.functions_of.push_back(store.id());
}

}  // namespace

namespace detail {

// The open handles to one database path, and what has been prepared in the file they opened.
//
// A generation is the life of one file at the path. Every acquire compares the file there now
// with the one the generation's handles opened; when it was deleted or replaced, the idle handles
// are closed, the old file's WAL and shared-memory files (ours, and meaningless beside another
// file) are removed, and a new generation starts with nothing prepared. A handle lent out across
// the change is closed when it comes back.
class Pool {
public:
    explicit Pool(std::string path) : path_(std::move(path)) {}
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    [[nodiscard]] const std::string& path() const { return path_; }

    std::unique_ptr<Handle> acquire() {
        for (int attempt = 0;; ++attempt) {
            const auto now = file_id(path_);
            std::uint64_t generation = 0;
            {
                std::lock_guard lock(mutex_);
                if (file_ && now != file_) begin_generation(SideFiles::Remove);
                if (!idle_.empty()) {
                    auto h = std::move(idle_.back());
                    idle_.pop_back();
                    const int busy = static_cast<int>(busy_ms.load());
                    if (h->busy_ms != busy) {
                        sqlite3_busy_timeout(h->db, busy);
                        h->busy_ms = busy;
                    }
                    return h;
                }
                generation = generation_;
            }
            auto h = open(generation);
            const auto opened = file_id(path_);
            std::lock_guard lock(mutex_);
            if (generation == generation_ && !retired_ && opened && (!file_ || *file_ == *opened)) {
                file_ = opened;
                ++open_;
                return h;
            }
            // The file changed while this handle was opening: it may be on either one.
            if (attempt == 2) throw Error(SQLITE_CANTOPEN, "database open failed: the file keeps changing");
        }
    }

    void release(std::unique_ptr<Handle> h) noexcept {
        if (!sqlite3_get_autocommit(h->db)) {
            // An operation that ended inside a transaction it never closed: its writes go.
            sqlite3_exec(h->db, "ROLLBACK", nullptr, nullptr, nullptr);
            if (!sqlite3_get_autocommit(h->db)) h->broken = true;
        }
        std::unique_ptr<Handle> closing;
        std::lock_guard lock(mutex_);
        if (h->generation != generation_) return;  // a handle to a file that is gone: closed here
        if (!h->broken && !retired_ && idle_.size() < MAX_IDLE) {
            if (!wal_ || !shm_) note_side_files();
            idle_.push_back(std::move(h));
            return;
        }
        closing = std::move(h);
        // The last handle to the file is closing: nothing holds its inode any more, so a new file
        // could come to carry the same one. Start afresh rather than trust the identity.
        if (--open_ == 0) begin_generation(SideFiles::Keep);
    }

    // The path is no longer the configured one: close what is idle, and the rest as it returns.
    void retire() {
        std::lock_guard lock(mutex_);
        retired_ = true;
        idle_.clear();
    }

    [[nodiscard]] bool prepared(const Handle& h, const Store& store) {
        std::lock_guard lock(mutex_);
        return h.generation == generation_ && prepared_.contains(store.id());
    }

    // Runs a store's preparation on `conn` once for this file: one preparation at a time, so that
    // two threads meeting a cold file do not interleave table moves.
    template <typename Wal, typename Schema>
    void prepare(Handle& h, const Store& store, Wal run_wal, Schema run_schema) {
        std::lock_guard preparing(preparing_);
        bool journal = false;
        {
            std::lock_guard lock(mutex_);
            if (h.generation == generation_ && prepared_.contains(store.id())) return;
            journal = journal_ready_ && h.generation == generation_;
        }
        if (!journal) run_wal();
        run_schema();
        std::lock_guard lock(mutex_);
        if (h.generation != generation_) return;
        journal_ready_ = true;
        prepared_.insert(store.id());
    }

private:
    enum class SideFiles { Remove, Keep };

    std::unique_ptr<Handle> open(std::uint64_t generation) {
        const std::filesystem::path file(path_);
        if (file.has_parent_path()) {
            std::error_code ec;
            std::filesystem::create_directories(file.parent_path(), ec);
            if (ec)
                throw Error(SQLITE_CANTOPEN, fmt::format("database folder could not be created: {}", ec.message()),
                            ec.value());
        }
        auto h = std::make_unique<Handle>();
        h->generation = generation;
        h->read_only = found_damaged(path_);
        const int mode = h->read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
        int rc = sqlite3_open_v2(path_.c_str(), &h->db, mode | SQLITE_OPEN_NOMUTEX, nullptr);
        if (rc != SQLITE_OK) {
            std::string msg = h->db != nullptr ? sqlite3_errmsg(h->db) : sqlite3_errstr(rc);
            throw Error(h->db != nullptr ? sqlite3_extended_errcode(h->db) : rc,
                        fmt::format("database open failed: {}", msg),
                        system_errno(h->db, h->db != nullptr ? sqlite3_extended_errcode(h->db) : rc));
        }
        sqlite3_extended_result_codes(h->db, 1);
        h->busy_ms = static_cast<int>(busy_ms.load());
        sqlite3_busy_timeout(h->db, h->busy_ms);
        // Under WAL, NORMAL never corrupts the file; a power cut can only lose the last commits,
        // and the student's autosaves no longer wait on a disk flush each.
        char* err = nullptr;
        rc = sqlite3_exec(h->db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, &err);
        if (rc != SQLITE_OK) {
            std::string msg = err != nullptr ? err : sqlite3_errstr(rc);
            sqlite3_free(err);
            throw Error(rc, fmt::format("database open failed: {}", msg), system_errno(h->db, rc));
        }
        return h;
    }

    // The WAL and shared-memory files the generation's handles use, noted once they exist, so
    // that a change of file removes exactly those and never another file's.
    void note_side_files() {
        if (!wal_) wal_ = file_id(path_ + "-wal");
        if (!shm_) shm_ = file_id(path_ + "-shm");
    }

    void begin_generation(SideFiles side_files) {
        idle_.clear();  // SQLite closes a handle to a moved file without checkpointing into it
        if (side_files == SideFiles::Remove) {
            // Left in place, the old file's WAL would be replayed into whatever file is at the
            // path now, and its shared memory would be shared with the new file's handles.
            for (const auto& [suffix, id] : {std::pair{"-wal", wal_}, std::pair{"-shm", shm_}}) {
                const std::string side = path_ + suffix;
                if (id && file_id(side) == id) ::unlink(side.c_str());
            }
        }
        ++generation_;
        file_.reset();
        wal_.reset();
        shm_.reset();
        open_ = 0;
        prepared_.clear();
        journal_ready_ = false;
    }

    const std::string path_;
    std::mutex mutex_;
    std::uint64_t generation_ = 1;
    std::optional<FileId> file_;       // the file this generation's handles opened
    std::optional<FileId> wal_, shm_;  // its side files, once seen
    std::size_t open_ = 0;             // this generation's handles, idle or lent
    std::vector<std::unique_ptr<Handle>> idle_;
    std::set<std::uint64_t> prepared_;  // stores whose tables this file has
    bool journal_ready_ = false;        // WAL is on in this file
    bool retired_ = false;
    std::mutex preparing_;
};

}  // namespace detail

namespace {

using detail::Pool;

// The pool of the configured path. A program uses one database path at a time; moving to another
// retires the previous path's pool, so tests that each use their own file do not pile up handles.
// Never destroyed: a worker thread may still hand a handle back while the process exits.
struct CurrentPool {
    std::mutex mutex;
    std::shared_ptr<Pool> pool;
};
CurrentPool& current_pool() {
    static auto* current = new CurrentPool;
    return *current;
}

// The degraded reads already logged, as (what, problem): each is logged again only after a read
// of the same kind has succeeded since, or once the program moves to another database file.
struct Logged {
    std::mutex mutex;
    std::map<std::string, std::set<Problem>, std::less<>> failing;
    std::atomic<bool> any{false};  // lets every successful read skip the lock while nothing fails
};
Logged& logged() {
    static auto* l = new Logged;
    return *l;
}

void forget_logged() {
    auto& l = logged();
    std::lock_guard lock(l.mutex);
    l.failing.clear();
    l.any = false;
}

std::shared_ptr<Pool> pool_for(const std::string& path) {
    auto& current = current_pool();
    std::lock_guard lock(current.mutex);
    if (current.pool && current.pool->path() == path) return current.pool;
    if (current.pool) current.pool->retire();
    current.pool = std::make_shared<Pool>(path);
    forget_logged();
    return current.pool;
}

// The calling thread's open scope, if any: the pool its handle came from and the handle (none
// until the first connection).
struct OpenScope {
    std::shared_ptr<Pool> pool;
    std::unique_ptr<Handle> handle;
};
thread_local std::unique_ptr<OpenScope> current_scope;

}  // namespace

void close_handles() {
    auto& current = current_pool();
    std::lock_guard lock(current.mutex);
    if (current.pool) current.pool->retire();
    current.pool.reset();
}

// ---- degraded reads ----

namespace detail {

void note_failure(spdlog::logger& logger, std::string_view what, const Error& error) {
    auto& l = logged();
    bool first = false;
    {
        std::lock_guard lock(l.mutex);
        auto it = l.failing.find(what);
        if (it == l.failing.end()) it = l.failing.emplace(std::string(what), std::set<Problem>{}).first;
        first = it->second.insert(error.problem()).second;
        l.any = true;
    }
    if (first)
        logger.error("{} {}", what, error.what());
    else
        logger.debug("{} {}", what, error.what());
}

void note_success(std::string_view what) {
    auto& l = logged();
    if (!l.any.load(std::memory_order_relaxed)) return;
    std::lock_guard lock(l.mutex);
    if (auto it = l.failing.find(what); it != l.failing.end()) l.failing.erase(it);
    l.any = !l.failing.empty();
}

}  // namespace detail

// ---- the check at start ----

namespace {

// PRAGMA quick_check's lines ("ok" alone for a sound file), on a read-only handle of its own so
// that the check itself can never write.
std::vector<std::string> quick_check(const std::string& path) {
    Handle h;
    int rc = sqlite3_open_v2(path.c_str(), &h.db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) fail(h.db, rc, "open");
    sqlite3_extended_result_codes(h.db, 1);
    sqlite3_busy_timeout(h.db, static_cast<int>(busy_ms.load()));
    Stmt stmt = prepare(h.db, "PRAGMA quick_check");
    std::vector<std::string> lines;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
        const auto* text = sqlite3_column_text(stmt.get(), 0);
        lines.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "");
    }
    if (rc != SQLITE_DONE) fail(h.db, rc, "check");
    return lines;
}

}  // namespace

Health check_file() {
    configure_library();
    const std::string path = tw::config::settings().db_path.native();
    auto logger = log::get("db");
    Finding finding{path, checked_file(path), {}, false};
    if (finding.file) {
        std::optional<std::string> damage;  // what the check saw
        try {
            auto lines = quick_check(path);
            if (lines != std::vector<std::string>{"ok"}) {
                if (lines.size() > 3) lines.resize(3);
                damage = fmt::format("{}", fmt::join(lines, "; "));
            }
        } catch (const Error& e) {
            if (e.problem() == Problem::Damaged) {
                damage = e.what();
            } else if (e.problem() == Problem::Busy) {
                logger->warn("database check: {} is busy, so it was not checked. {}", path, e.what());
            } else {
                finding.health = {false, std::string(describe(e.problem()))};
                logger->error("database check: {} could not be read. {}", path, e.what());
            }
        }
        if (damage) {
            finding.damaged = true;
            finding.health = {false, std::string(describe(Problem::Damaged))};
            logger->error("database check: {} is damaged ({}); it is kept as it is and only read from now on.", path,
                          *damage);
        }
    }
    const Health health = finding.health;
    {
        auto& f = findings();
        std::lock_guard lock(f.mutex);
        f.last = std::move(finding);
    }
    // Handles opened before the check (none, as the app starts) would still write: new ones are
    // opened knowing what the check found.
    if (!health.ok) close_handles();
    return health;
}

Health health() {
    auto& f = findings();
    std::lock_guard lock(f.mutex);
    if (!f.last || f.last->path != tw::config::settings().db_path.native()) return {};
    if (checked_file(f.last->path) != f.last->file) return {};
    return f.last->health;
}

// ---- Scope ----

Scope::Scope() {
    if (current_scope) return;
    current_scope = std::make_unique<OpenScope>();
    outer_ = true;
}

Scope::~Scope() {
    if (!outer_) return;
    auto scope = std::move(current_scope);
    if (scope->handle) scope->pool->release(std::move(scope->handle));
}

// ---- Connection ----

Connection::Connection(const Store& store) {
    connect(&store);
}

Connection::Connection() {
    connect(nullptr);
}

void Connection::connect(const Store* store) {
    configure_library();
    pool_ = pool_for(tw::config::settings().db_path.native());

    OpenScope* scope = current_scope.get();
    if (scope != nullptr && scope->handle && scope->pool == pool_) {
        handle_ = scope->handle.get();
    } else {
        owned_ = pool_->acquire();
        handle_ = owned_.get();
        if (scope != nullptr && !scope->handle) {
            // The scope's first connection: the handle now lives as long as the scope.
            scope->pool = pool_;
            scope->handle = std::move(owned_);
        }
    }
    if (store == nullptr) return;
    try {
        if (!pool_->prepared(*handle_, *store)) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(busy_ms.load());
            const auto& def = store->definition();
            pool_->prepare(
                *handle_, *store,
                [&] {
                    with_retry(deadline, [&] {
                        // WAL is a property of the file; asking again once it is set is a no-op read.
                        auto mode = query_one("PRAGMA journal_mode");
                        if (!mode || mode->text("journal_mode") != "wal") (void)query("PRAGMA journal_mode=WAL");
                    });
                },
                [&] {
                    if (def.prepare != nullptr) {
                        def.prepare(*this);
                        return;
                    }
                    with_retry(deadline, [&] { exec(def.schema); });
                    for (std::string_view upgrade : def.upgrades) {
                        with_retry(deadline, [&] {
                            try {
                                exec(upgrade);
                            } catch (const Error& e) {
                                // The column is there already: the database is not old.
                                if (std::string_view(e.what()).find("duplicate column name") == std::string_view::npos)
                                    throw;
                            }
                        });
                    }
                });
        }
        guarded(*handle_, [&] { add_functions(*handle_, *store); });
    } catch (...) {
        // A handle of its own goes back (or is closed); the scope's stays the scope's.
        if (owned_) pool_->release(std::move(owned_));
        throw;
    }
}

Connection::~Connection() {
    if (owned_) pool_->release(std::move(owned_));
}

const void* Connection::handle() const {
    return handle_->db;
}

void Connection::exec(std::string_view script) {
    guarded(*handle_, [&] {
        sqlite3* db = handle_->db;
        std::string sql(script);  // sqlite3_exec wants a terminated string
        char* err = nullptr;
        int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
        if (rc != SQLITE_OK) {
            std::string msg = err != nullptr ? err : sqlite3_errstr(rc);
            sqlite3_free(err);
            throw Error(sqlite3_extended_errcode(db), fmt::format("database exec failed: {}", msg),
                        system_errno(db, sqlite3_extended_errcode(db)));
        }
    });
}

std::int64_t Connection::run(std::string_view sql, Params params) {
    return guarded(*handle_, [&] {
        sqlite3* db = handle_->db;
        Lent stmt(statement(*handle_, sql));
        bind(db, stmt.get(), params);
        auto step = [&] {
            int rc;
            while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
            }
            if (rc != SQLITE_DONE) {
                sqlite3_reset(stmt.get());
                fail(db, rc, "write");
            }
        };
        // A statement of its own (no transaction open) wrote nothing when it met a lock: try again.
        // Inside a transaction the transaction decides.
        if (sqlite3_get_autocommit(db))
            with_patience(db, step);
        else
            step();
        return static_cast<std::int64_t>(sqlite3_changes64(db));
    });
}

std::vector<Row> Connection::query(std::string_view sql, Params params) {
    return guarded(*handle_, [&] {
        sqlite3* db = handle_->db;
        Lent stmt(statement(*handle_, sql));
        bind(db, stmt.get(), params);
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
        if (rc != SQLITE_DONE) fail(db, rc, "read");
        return rows;
    });
}

std::optional<Row> Connection::query_one(std::string_view sql, Params params) {
    auto rows = query(sql, params);
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

std::int64_t Connection::last_insert_rowid() const {
    return sqlite3_last_insert_rowid(handle_->db);
}

// ---- Transaction ----

Transaction::Transaction(Connection& conn) : conn_(conn) {
    with_patience(conn_.handle_->db, [&] { conn_.exec("BEGIN IMMEDIATE"); });
}

Transaction::~Transaction() {
    if (open_) sqlite3_exec(conn_.handle_->db, "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit() {
    // A COMMIT that meets a lock leaves the transaction open, so it can simply be asked again.
    with_patience(conn_.handle_->db, [&] { conn_.exec("COMMIT"); });
    open_ = false;
}

}  // namespace tw::db
