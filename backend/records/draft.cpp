/*
 * Keeps one draft text per user and assignment in a SQLite table. A lookup that finds no row and a
 * save of blank text both give the same empty draft, so callers handle a single "nothing there"
 * case. Each call opens its own connection on the store, and writes take effect only when their
 * transaction commits.
 */
#include "records/draft.hpp"

#include "core/dates.hpp"
#include "core/text.hpp"
#include "records/db.hpp"

namespace tw::draft {
namespace {

constexpr std::string_view SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS assignment_draft (
    user_id INTEGER NOT NULL,
    assignment_id INTEGER NOT NULL,
    text TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (user_id, assignment_id)
);
)sql";

const db::Store STORE{{.name = "draft", .tables = {"assignment_draft"}, .schema = SCHEMA}};

}  // namespace

nlohmann::ordered_json to_json(const Draft& draft) {
    // The "updated_at" key is written in every case: null for an empty draft, the stored time
    // otherwise.
    nlohmann::ordered_json out{{"text", draft.text}, {"updated_at", nullptr}};
    if (draft.updated_at) out["updated_at"] = *draft.updated_at;
    return out;
}

Draft get_draft(std::int64_t user_id, std::int64_t assignment_id) {
    db::Connection conn(STORE);
    auto row = conn.query_one("SELECT text, updated_at FROM assignment_draft WHERE user_id = ? AND assignment_id = ?",
                              {user_id, assignment_id});
    if (!row) return {};
    return {row->text("text").value_or(""), row->text("updated_at")};
}

Draft set_draft(std::int64_t user_id, std::int64_t assignment_id, const std::string& text) {
    db::Connection conn(STORE);
    db::Transaction tx(conn);
    // Deleting a row that does not exist is no error, so saving blank text twice gives the same
    // result both times.
    if (text::is_blank(text)) {
        conn.run("DELETE FROM assignment_draft WHERE user_id = ? AND assignment_id = ?", {user_id, assignment_id});
        tx.commit();
        return {};
    }
    // The time is taken once, so the returned draft carries exactly the value written to the row.
    Draft saved{text, dates::now_iso()};
    conn.run(R"sql(
        INSERT INTO assignment_draft (user_id, assignment_id, text, updated_at) VALUES (?, ?, ?, ?)
        ON CONFLICT (user_id, assignment_id) DO UPDATE SET
            text = excluded.text, updated_at = excluded.updated_at)sql",
             {user_id, assignment_id, text, *saved.updated_at});
    tx.commit();
    return saved;
}

}  // namespace tw::draft
