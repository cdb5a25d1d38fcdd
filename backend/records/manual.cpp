/*
 * Stores assignments entered by hand and translates between positive row ids in the table and
 * negative public ids outside it. Reading a row negates its id, and a lookup by public id negates
 * it back before querying. Adding one writes the row and reads it back in the same transaction, so
 * the caller gets what the database holds. Every read is limited to the given user's rows, whereas
 * failures while adding come back as messages.
 */
#include "records/manual.hpp"
#include "core/log.hpp"

#include <limits>

#include "core/dates.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "records/db.hpp"

namespace tw::manual {
namespace {

// AUTOINCREMENT: a row id is never handed out twice, even after the highest row is gone, so a
// public id never comes back to point at marks or drafts left from an older assignment.
constexpr std::string_view SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS manual_assignment (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id INTEGER NOT NULL,
    course_id INTEGER,
    title TEXT NOT NULL,
    due_at TEXT,
    points REAL,
    description TEXT,
    created_at TEXT NOT NULL
);
)sql";

const db::Store STORE{{.name = "manual", .tables = {"manual_assignment"}, .schema = SCHEMA}};

// Shared by each SELECT here. A column that from_row reads by name must also be listed in this
// string.
constexpr std::string_view COLUMNS = "id, user_id, course_id, title, due_at, points, description, created_at";

ManualAssignment from_row(const db::Row& row) {
    // Row 7 leaves as -7. Nullable columns stay optional, while the required ones fall back to 0
    // or "".
    return {-row.integer("id").value_or(0),
            row.integer("user_id").value_or(0),
            row.integer("course_id"),
            row.text("title").value_or(""),
            row.text("due_at"),
            row.real("points"),
            row.text("description"),
            row.text("created_at").value_or("")};
}

using json::or_null;

}  // namespace

nlohmann::ordered_json to_json(const ManualAssignment& a) {
    return {{"id", a.id},
            {"user_id", a.user_id},
            {"course_id", or_null(a.course_id)},
            {"title", a.title},
            {"due_at", or_null(a.due_at)},
            {"points", or_null(a.points)},
            {"description", or_null(a.description)},
            {"created_at", a.created_at}};
}

std::expected<ManualAssignment, std::string> add(std::int64_t user_id, const std::string& title,
                                                 std::optional<std::int64_t> course_id,
                                                 std::optional<std::string> due_at, std::optional<double> points,
                                                 std::optional<std::string> description) {
    // This is a view into the caller's title, not a copy, and it is bound in the INSERT below, so
    // title must stay unchanged until then.
    std::string_view trimmed = text::trim(title);
    if (trimmed.empty()) return std::unexpected(std::string(TITLE_REQUIRED));

    // One failure channel: a store failure is a refusal like the blank title, logged here with its cause.
    auto stored = db::attempt([&]() -> std::optional<ManualAssignment> {
        db::Connection conn(STORE);
        db::Transaction tx(conn);
        conn.run(R"sql(
            INSERT INTO manual_assignment (user_id, course_id, title, due_at, points, description, created_at)
            VALUES (?, ?, ?, ?, ?, ?, ?))sql",
                 {user_id, course_id, trimmed, due_at, points, description, dates::now_iso()});
        // The new row is fetched through the connection that inserted it, because SQLite keeps the
        // last inserted row id per connection. An insert made elsewhere at the same moment
        // therefore cannot be picked up by mistake.
        auto row =
            conn.query_one(std::string("SELECT ") + std::string(COLUMNS) + " FROM manual_assignment WHERE id = ?",
                           {conn.last_insert_rowid()});
        if (!row) return std::nullopt;  // rolled back with the transaction
        tx.commit();
        return from_row(*row);
    });
    // There are two layers to check. The outer one is empty when the database work failed and then
    // holds the cause; the inner one is empty when the insert ran but its row was not found. The
    // outer test must come first, since *stored is valid only after it passes.
    if (!stored || !*stored) {
        log::get("manual")->error("manual assignment not saved: {}",
                                  stored ? "the new row could not be read back" : stored.error());
        return std::unexpected(std::string(NOT_SAVED));
    }
    return std::move(**stored);
}

std::vector<ManualAssignment> list_rows(std::int64_t user_id, std::optional<std::int64_t> course_id) {
    db::Connection conn(STORE);
    const std::string select =
        std::string("SELECT ") + std::string(COLUMNS) + " FROM manual_assignment WHERE user_id = ?";
    // Without a course id, rows of every course are returned, including those with none. With one,
    // rows whose course_id is NULL drop out, because NULL never equals a value in SQL.
    auto rows = course_id ? conn.query(select + " AND course_id = ? ORDER BY id", {user_id, *course_id})
                          : conn.query(select + " ORDER BY id", {user_id});
    std::vector<ManualAssignment> out;
    out.reserve(rows.size());
    for (const auto& row : rows) out.push_back(from_row(row));
    return out;
}

// For public id -7 the query looks for row 7. The smallest 64-bit integer is turned away first
// because its negation does not fit in the type and would overflow. Another user's id gives the
// same empty answer as an unknown one.
std::optional<ManualAssignment> get(std::int64_t user_id, std::int64_t assignment_id) {
    // A Canvas id (or one with no positive row id to match) needs no read.
    if (assignment_id >= 0 || assignment_id == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
    db::Connection conn(STORE);
    auto row = conn.query_one(
        std::string("SELECT ") + std::string(COLUMNS) + " FROM manual_assignment WHERE id = ? AND user_id = ?",
        {-assignment_id, user_id});
    if (!row) return std::nullopt;
    return from_row(*row);
}

}  // namespace tw::manual
