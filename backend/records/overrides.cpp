/*
 * Keeps per-user corrections, settings and syllabus text in four SQL tables and hands them back as
 * maps, records or JSON. Each call that reaches the database opens its own connection on the
 * shared store description, so no state lives in memory between calls. Writers stamp a time,
 * upsert on the table's composite key inside a transaction, commit, and only then answer. Clearing
 * differs by table: overrides keep their row with a null, while settings and hand-set syllabi lose
 * the row. The syllabus has two writers, and the stored source word decides which of them may
 * replace a row.
 */
#include "records/overrides.hpp"

#include <charconv>

#include "core/dates.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "records/db.hpp"

namespace tw::overrides {
namespace {

// The composite primary keys do real work: each ON CONFLICT clause below names one as its target,
// so changing a key here breaks the matching upsert. In class_override the rate and the name share
// a row and are both nullable, because either can be set without the other.
constexpr std::string_view SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS assignment_override (
    user_id INTEGER NOT NULL,
    assignment_id INTEGER NOT NULL,
    due_at TEXT,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (user_id, assignment_id)
);
CREATE TABLE IF NOT EXISTS class_override (
    user_id INTEGER NOT NULL,
    course_id INTEGER NOT NULL,
    penalty_rate REAL,
    name TEXT,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (user_id, course_id)
);
CREATE TABLE IF NOT EXISTS class_syllabus (
    user_id INTEGER NOT NULL,
    course_id INTEGER NOT NULL,
    text TEXT,
    source TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (user_id, course_id)
);
CREATE TABLE IF NOT EXISTS user_setting (
    user_id INTEGER NOT NULL,
    key TEXT NOT NULL,
    value TEXT,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (user_id, key)
);
)sql";

const db::Store STORE{{.name = "overrides",
                       .tables = {"assignment_override", "class_override", "class_syllabus", "user_setting"},
                       .schema = SCHEMA,
                       // Databases from before class names were kept lack the column.
                       .upgrades = {"ALTER TABLE class_override ADD COLUMN name TEXT"}}};

using json::or_null;

// Takes an open connection instead of making one, so that mirror_syllabus can read again inside
// its own transaction and see what its write left behind.
std::optional<Syllabus> read_syllabus(db::Connection& conn, std::int64_t user_id, std::int64_t course_id) {
    auto row = conn.query_one(
        "SELECT user_id, course_id, text, source, updated_at FROM class_syllabus WHERE user_id = ? AND course_id = ?",
        {user_id, course_id});
    if (!row) return std::nullopt;
    // A null text stays absent in the result, unlike source, which falls back to an empty string.
    return Syllabus{row->integer("user_id").value_or(user_id), row->integer("course_id").value_or(course_id),
                    row->text("text"), row->text("source").value_or(""), row->text("updated_at").value_or("")};
}

// A course id written in decimal digits only (no sign, no spaces).
std::optional<std::int64_t> course_id_of(std::string_view digits) {
    // Checked before the conversion so that a sign, a space or an empty tail is refused: "42"
    // passes, while "-42", " 42" and "" give none.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    return text::to_int(digits);
}

}  // namespace

// These words are stored in class_syllabus.source, and mirror_syllabus compares against them and
// repeats 'canvas' as a literal in its SQL. Renaming one would strand the rows already written.
// Pasted leaves the switch for the shared return at the end, which also gives a value outside the
// enumerators an answer.
std::string_view to_string(SyllabusSource source) {
    switch (source) {
        case SyllabusSource::Canvas:
            return "canvas";
        case SyllabusSource::Url:
            return "url";
        case SyllabusSource::Pasted:
            break;
    }
    return "pasted";
}

// The optional field is written through or_null, so its key is present whether or not a value is
// set. The ordered JSON type keeps the keys in the order listed here.
nlohmann::ordered_json to_json(const DueOverride& o) {
    return {{"user_id", o.user_id},
            {"assignment_id", o.assignment_id},
            {"due_at", or_null(o.due_at)},
            {"updated_at", o.updated_at}};
}
nlohmann::ordered_json to_json(const PenaltyOverride& o) {
    return {{"user_id", o.user_id},
            {"course_id", o.course_id},
            {"penalty_rate", or_null(o.penalty_rate)},
            {"updated_at", o.updated_at}};
}
nlohmann::ordered_json to_json(const NameOverride& o) {
    return {
        {"user_id", o.user_id}, {"course_id", o.course_id}, {"name", or_null(o.name)}, {"updated_at", o.updated_at}};
}
nlohmann::ordered_json to_json(const Setting& s) {
    return {{"user_id", s.user_id}, {"key", s.key}, {"value", s.value}, {"updated_at", s.updated_at}};
}
nlohmann::ordered_json to_json(const Syllabus& s) {
    return {{"user_id", s.user_id},
            {"course_id", s.course_id},
            {"text", or_null(s.text)},
            {"source", s.source},
            {"updated_at", s.updated_at}};
}

// ---- Overrides ----

std::map<std::int64_t, std::string> get_due_overrides(std::int64_t user_id) {
    db::Connection conn(STORE);
    std::map<std::int64_t, std::string> out;
    // Cleared rows still exist with a null due_at, so this filter is what keeps them out of the
    // map.
    for (const auto& row :
         conn.query("SELECT assignment_id, due_at FROM assignment_override WHERE user_id = ? AND due_at IS NOT NULL",
                    {user_id}))
        out[row.integer("assignment_id").value_or(0)] = row.text("due_at").value_or("");
    return out;
}

DueOverride set_due_override(std::int64_t user_id, std::int64_t assignment_id, std::optional<std::string> due_at) {
    // The record is built before the write and its timestamp is bound into the statement, so the
    // answer and the row carry the same updated_at. The date text is stored as given, without
    // trimming or parsing.
    DueOverride o{user_id, assignment_id, std::move(due_at), dates::now_iso()};
    db::Connection conn(STORE);
    db::Transaction tx(conn);
    conn.run(R"sql(
        INSERT INTO assignment_override (user_id, assignment_id, due_at, updated_at) VALUES (?, ?, ?, ?)
        ON CONFLICT (user_id, assignment_id) DO UPDATE SET
            due_at = excluded.due_at, updated_at = excluded.updated_at)sql",
             {user_id, assignment_id, o.due_at, o.updated_at});
    tx.commit();
    return o;
}

std::map<std::int64_t, double> get_penalty_overrides(std::int64_t user_id) {
    db::Connection conn(STORE);
    std::map<std::int64_t, double> out;
    for (const auto& row :
         conn.query("SELECT course_id, penalty_rate FROM class_override WHERE user_id = ? AND penalty_rate IS NOT NULL",
                    {user_id}))
        out[row.integer("course_id").value_or(0)] = row.real("penalty_rate").value_or(0.0);
    return out;
}

PenaltyOverride set_penalty_override(std::int64_t user_id, std::int64_t course_id, std::optional<double> penalty_rate) {
    PenaltyOverride o{user_id, course_id, penalty_rate, dates::now_iso()};
    db::Connection conn(STORE);
    db::Transaction tx(conn);
    // Only the rate and the time are named, so an existing class name survives the conflict
    // branch. With a row holding rate 0.1 and a name, passing no rate leaves a null rate and the
    // same name. A new row starts with a null name.
    conn.run(R"sql(
        INSERT INTO class_override (user_id, course_id, penalty_rate, updated_at) VALUES (?, ?, ?, ?)
        ON CONFLICT (user_id, course_id) DO UPDATE SET
            penalty_rate = excluded.penalty_rate, updated_at = excluded.updated_at)sql",
             {user_id, course_id, o.penalty_rate, o.updated_at});
    tx.commit();
    return o;
}

std::map<std::int64_t, std::string> get_name_overrides(std::int64_t user_id) {
    db::Connection conn(STORE);
    std::map<std::int64_t, std::string> out;
    for (const auto& row :
         conn.query("SELECT course_id, name FROM class_override WHERE user_id = ? AND name IS NOT NULL", {user_id}))
        out[row.integer("course_id").value_or(0)] = row.text("name").value_or("");
    return out;
}

NameOverride set_name_override(std::int64_t user_id, std::int64_t course_id, const std::optional<std::string>& name) {
    NameOverride o{user_id, course_id, std::nullopt, dates::now_iso()};
    // "  Biology " is stored as "Biology"; an absent or all-space name leaves o.name unset, which
    // the upsert writes as null.
    if (name && !text::is_blank(*name)) o.name = std::string(text::trim(*name));
    db::Connection conn(STORE);
    db::Transaction tx(conn);
    // The mirror image of set_penalty_override: penalty_rate is left out of the statement, so
    // renaming a class cannot disturb its late rate.
    conn.run(R"sql(
        INSERT INTO class_override (user_id, course_id, name, updated_at) VALUES (?, ?, ?, ?)
        ON CONFLICT (user_id, course_id) DO UPDATE SET
            name = excluded.name, updated_at = excluded.updated_at)sql",
             {user_id, course_id, o.name, o.updated_at});
    tx.commit();
    return o;
}

// ---- Settings ----

std::optional<std::string> get_setting(std::int64_t user_id, std::string_view key) {
    db::Connection conn(STORE);
    auto row = conn.query_one("SELECT value FROM user_setting WHERE user_id = ? AND key = ?", {user_id, key});
    if (!row) return std::nullopt;
    auto value = row->text("value");
    // A row with a null or empty value reads the same as no row, so callers have one "not set"
    // case to handle.
    if (!value || value->empty()) return std::nullopt;
    return value;
}

std::optional<Setting> set_setting(std::int64_t user_id, std::string_view key,
                                   const std::optional<std::string>& value) {
    db::Connection conn(STORE);
    db::Transaction tx(conn);
    // This is a view into the caller's string, with absent and blank input both ending up empty.
    // The Setting built below copies it into a string of its own before it is returned.
    std::string_view trimmed = value ? text::trim(*value) : std::string_view{};
    if (trimmed.empty()) {
        conn.run("DELETE FROM user_setting WHERE user_id = ? AND key = ?", {user_id, key});
        tx.commit();
        return std::nullopt;
    }
    Setting s{user_id, std::string(key), std::string(trimmed), dates::now_iso()};
    conn.run(R"sql(
        INSERT INTO user_setting (user_id, key, value, updated_at) VALUES (?, ?, ?, ?)
        ON CONFLICT (user_id, key) DO UPDATE SET
            value = excluded.value, updated_at = excluded.updated_at)sql",
             {user_id, key, s.value, s.updated_at});
    tx.commit();
    return s;
}

std::map<std::int64_t, std::string> get_instructor_picks(std::int64_t user_id) {
    db::Connection conn(STORE);
    std::map<std::int64_t, std::string> manual, automatic;
    // The ten-character comparison deliberately matches both key families, "instructor:" and
    // "instructor_auto:", in one query. It also lets through any other key with that beginning, so
    // the loop checks the exact prefix.
    for (const auto& row :
         conn.query("SELECT key, value FROM user_setting WHERE user_id = ? AND substr(key, 1, 10) = 'instructor'",
                    {user_id})) {
        std::string key = row.text("key").value_or("");
        std::string value = row.text("value").value_or("");
        // For "instructor_auto:42" the colon is at index 15, giving the prefix "instructor_auto"
        // and the id 42. Keys without a colon or with a non-numeric tail are skipped.
        auto colon = key.find(':');
        if (colon == std::string::npos || value.empty()) continue;
        auto course_id = course_id_of(std::string_view(key).substr(colon + 1));
        if (!course_id) continue;
        std::string_view prefix = std::string_view(key).substr(0, colon);
        if (prefix == "instructor") {
            manual[*course_id] = value;
        } else if (prefix == "instructor_auto") {
            // The false argument turns parse exceptions off: malformed text yields a discarded
            // value, which is not an object, so one bad row is skipped instead of failing the
            // whole read.
            auto parsed = nlohmann::json::parse(value, nullptr, false);
            if (!parsed.is_object()) continue;
            auto pick = parsed.find("pick");
            if (pick == parsed.end() || !pick->is_string()) continue;
            auto name = pick->get<std::string>();
            if (!name.empty()) automatic[*course_id] = std::move(name);
        }
    }
    // The query has no ORDER BY, so the two kinds are collected apart and merged here, making the
    // result independent of row order. If the scan has courses 7 and 9 and the student picked for
    // 7, course 7 takes the student's name and 9 keeps the scan's.
    for (auto& [course_id, name] : manual) automatic[course_id] = std::move(name);
    return automatic;
}

std::map<std::int64_t, std::string> get_letter_scales(std::int64_t user_id) {
    db::Connection conn(STORE);
    std::map<std::int64_t, std::string> out;
    constexpr std::string_view PREFIX = "letter_scale:";
    // The 13 must stay equal to the length of the literal and of PREFIX. The match guarantees that
    // each key is at least that long, which keeps the substr below within range.
    for (const auto& row :
         conn.query("SELECT key, value FROM user_setting WHERE user_id = ? AND substr(key, 1, 13) = 'letter_scale:'",
                    {user_id})) {
        const std::string key = row.text("key").value_or("");
        auto course_id = course_id_of(std::string_view(key).substr(PREFIX.size()));
        auto value = row.text("value");
        if (course_id && value && !value->empty()) out[*course_id] = std::move(*value);
    }
    return out;
}

// ---- Syllabus ----

std::optional<Syllabus> get_syllabus(std::int64_t user_id, std::int64_t course_id) {
    db::Connection conn(STORE);
    return read_syllabus(conn, user_id, course_id);
}

std::optional<Syllabus> set_syllabus(std::int64_t user_id, std::int64_t course_id,
                                     const std::optional<std::string>& text, SyllabusSource source) {
    db::Connection conn(STORE);
    db::Transaction tx(conn);
    // Blankness is only tested here; text that passes is stored with its surrounding whitespace
    // intact.
    if (!text || text::is_blank(*text)) {
        conn.run("DELETE FROM class_syllabus WHERE user_id = ? AND course_id = ?", {user_id, course_id});
        tx.commit();
        return std::nullopt;
    }
    Syllabus s{user_id, course_id, *text, std::string(to_string(source)), dates::now_iso()};
    conn.run(R"sql(
        INSERT INTO class_syllabus (user_id, course_id, text, source, updated_at) VALUES (?, ?, ?, ?, ?)
        ON CONFLICT (user_id, course_id) DO UPDATE SET
            text = excluded.text, source = excluded.source, updated_at = excluded.updated_at)sql",
             {user_id, course_id, s.text, s.source, s.updated_at});
    tx.commit();
    return s;
}

std::optional<Syllabus> mirror_syllabus(std::int64_t user_id, std::int64_t course_id,
                                        const std::optional<std::string>& canvas_text) {
    db::Connection conn(STORE);
    auto existing = read_syllabus(conn, user_id, course_id);
    // Any source other than "canvas" marks the student's own row, which is answered as it stands
    // before the Canvas text is even looked at.
    if (existing && existing->source != to_string(SyllabusSource::Canvas)) return existing;
    std::string trimmed(canvas_text ? text::trim(*canvas_text) : std::string_view{});
    if (trimmed.empty()) return existing;
    // A stored null text never equals the trimmed string, so such a Canvas row goes on to be
    // filled in.
    if (existing && existing->text == trimmed) return existing;

    // The conflict clause re-checks the source inside the write, so a syllabus the student pasted
    // since the read above is never overwritten by the mirror.
    db::Transaction tx(conn);
    // With no row yet this inserts one. On a conflict where the stored source is not 'canvas', the
    // WHERE turns the update into a no-op without raising an error.
    conn.run(R"sql(
        INSERT INTO class_syllabus (user_id, course_id, text, source, updated_at) VALUES (?, ?, ?, 'canvas', ?)
        ON CONFLICT (user_id, course_id) DO UPDATE SET
            text = excluded.text, source = excluded.source, updated_at = excluded.updated_at
        WHERE class_syllabus.source = 'canvas')sql",
             {user_id, course_id, trimmed, dates::now_iso()});
    // Read back instead of built from the local values, because the guarded write may have changed
    // nothing; the caller then gets the student's row that blocked it.
    auto current = read_syllabus(conn, user_id, course_id);
    tx.commit();
    return current;
}

}  // namespace tw::overrides
