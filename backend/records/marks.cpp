/*
 * Records whether a user has marked an assignment complete, with the time of the last change.
 * Writes go through a single upsert, so there is at most one row per user and assignment. Reads
 * load all of a user's rows into a map sorted by assignment id, either as plain flags or as full
 * records.
 */
#include "records/marks.hpp"

#include "core/dates.hpp"
#include "records/db.hpp"

namespace tw::marks {
namespace {

constexpr std::string_view SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS assignment_mark (
    user_id INTEGER NOT NULL,
    assignment_id INTEGER NOT NULL,
    complete INTEGER NOT NULL,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (user_id, assignment_id)
);
)sql";

const db::Store STORE{{.name = "marks", .tables = {"assignment_mark"}, .schema = SCHEMA}};

}  // namespace

nlohmann::ordered_json to_json(const Mark& mark) {
    return {{"user_id", mark.user_id},
            {"assignment_id", mark.assignment_id},
            {"complete", mark.complete},
            {"updated_at", mark.updated_at}};
}

std::map<std::int64_t, bool> get_marks(std::int64_t user_id) {
    db::Connection conn(STORE);
    std::map<std::int64_t, bool> out;
    // An assignment marked not complete still gets an entry, with the value false. Look it up with
    // find, since operator[] would turn a missing mark into false as well.
    for (const db::Row& row :
         conn.query("SELECT assignment_id, complete FROM assignment_mark WHERE user_id = ?", {user_id}))
        out[row.integer("assignment_id").value_or(0)] = row.integer("complete").value_or(0) != 0;
    return out;
}

std::map<std::int64_t, Mark> get_mark_records(std::int64_t user_id) {
    db::Connection conn(STORE);
    std::map<std::int64_t, Mark> out;
    for (const db::Row& row :
         conn.query("SELECT assignment_id, complete, updated_at FROM assignment_mark WHERE user_id = ?", {user_id})) {
        const auto id = row.integer("assignment_id").value_or(0);
        out[id] = Mark{user_id, id, row.integer("complete").value_or(0) != 0, row.text("updated_at").value_or("")};
    }
    return out;
}

Mark set_mark(std::int64_t user_id, std::int64_t assignment_id, bool complete) {
    // The mark is built before the write, so its time is both the one stored and the one returned.
    Mark mark{user_id, assignment_id, complete, dates::now_iso()};
    db::Connection conn(STORE);
    db::Transaction tx(conn);
    // The upsert relies on the primary key over user_id and assignment_id. Setting a mark to true
    // and then to false leaves one row with complete = 0 and the later time.
    conn.run(R"sql(
        INSERT INTO assignment_mark (user_id, assignment_id, complete, updated_at) VALUES (?, ?, ?, ?)
        ON CONFLICT (user_id, assignment_id) DO UPDATE SET
            complete = excluded.complete, updated_at = excluded.updated_at)sql",
             {user_id, assignment_id, complete, mark.updated_at});
    tx.commit();
    return mark;
}

}  // namespace tw::marks
