/*
 * Keeps named sets of hypothetical scores in one SQLite table, the scores of a row being a single
 * JSON text. Each operation on the table opens its own connection, and the writing ones commit a
 * transaction before they report success. The same reader, read_scores, checks scores from outside
 * and scores coming back from a row. Refusals the user can act on are returned as text, whereas
 * other database errors travel on as exceptions.
 */
#include "records/scenarios.hpp"

#include <charconv>
#include <cmath>

#include <fmt/core.h>

#include "core/dates.hpp"
#include "core/text.hpp"
#include "records/db.hpp"

namespace tw::scenarios {
namespace {

// The UNIQUE constraint is what detects a taken name; create and update only translate its
// violation. AUTOINCREMENT keeps the id of a deleted row from being given out again.
constexpr std::string_view SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS grade_scenario (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id INTEGER NOT NULL,
    course_id INTEGER NOT NULL,
    name TEXT NOT NULL,
    scores TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (user_id, course_id, name)
);
)sql";

const db::Store STORE{{.name = "scenarios", .tables = {"grade_scenario"}, .schema = SCHEMA}};

constexpr std::string_view COLUMNS = "id, user_id, course_id, name, scores, created_at, updated_at";

// A score far past any assignment's points is a slip of the keyboard, not a hypothesis.
constexpr double MAX_SCORE = 1e7;

// JSON keys must be strings, so ids are written in decimal: {7: 92.5, 9: no value} becomes
// {"7":92.5,"9":null}, which read_scores turns back into the same map.
nlohmann::json scores_json(const ScoreMap& scores) {
    auto out = nlohmann::json::object();
    for (const auto& [id, score] : scores) out[std::to_string(id)] = score ? nlohmann::json(*score) : nullptr;
    return out;
}

// Columns are looked up by name, so a column read here must also be in COLUMNS. Parsing is told
// not to throw: malformed text gives a discarded value, which is not an object, so read_scores
// refuses it and the scores stay empty.
Scenario from_row(const db::Row& row) {
    Scenario s{row.integer("id").value_or(0),
               row.integer("user_id").value_or(0),
               row.integer("course_id").value_or(0),
               row.text("name").value_or(""),
               {},
               row.text("created_at").value_or(""),
               row.text("updated_at").value_or("")};
    // Written by this module only; a damaged text reads as no scores rather than failing the list.
    if (auto parsed = read_scores(nlohmann::json::parse(row.text("scores").value_or("{}"), nullptr, false)))
        s.scores = std::move(*parsed);
    return s;
}

// Blankness and length are judged after trimming, and the trimmed form is what gets stored, so "
// Final " and "Final" count as the same name.
std::expected<std::string, std::string> checked_name(const std::string& name) {
    const auto trimmed = text::trim(name);
    if (trimmed.empty()) return std::unexpected(std::string(NAME_REQUIRED));
    if (text::char_count(trimmed) > MAX_NAME) return std::unexpected(std::string(NAME_TOO_LONG));
    return std::string(trimmed);
}

// Matching the user as well as the id makes another user's scenario look just like a missing one.
std::optional<Scenario> find(db::Connection& conn, std::int64_t user_id, std::int64_t scenario_id) {
    auto row = conn.query_one(fmt::format("SELECT {} FROM grade_scenario WHERE user_id = ? AND id = ?", COLUMNS),
                              {user_id, scenario_id});
    if (!row) return std::nullopt;
    return from_row(*row);
}

}  // namespace

nlohmann::ordered_json to_json(const Scenario& s) {
    auto scores = nlohmann::ordered_json::object();
    // The map is ordered by number, so 9 is written before 10, and the ordered JSON type keeps
    // that order.
    for (const auto& [id, score] : s.scores)
        scores[std::to_string(id)] = score ? nlohmann::ordered_json(*score) : nlohmann::ordered_json(nullptr);
    return {{"id", s.id},       {"course_id", s.course_id},   {"name", s.name},
            {"scores", scores}, {"created_at", s.created_at}, {"updated_at", s.updated_at}};
}

// All or nothing: the first bad entry refuses the whole object, and no partial map is returned.
std::expected<ScoreMap, std::string> read_scores(const nlohmann::json& scores) {
    if (!scores.is_object()) return std::unexpected("Scores go as an object from assignment id to a score or null.");
    if (scores.size() > MAX_SCORES) return std::unexpected(fmt::format("At most {} scores at once.", MAX_SCORES));
    ScoreMap out;
    for (const auto& [key, value] : scores.items()) {
        std::int64_t id = 0;
        const char* first = key.data();
        const char* last = key.data() + key.size();
        const bool digits = !key.empty() && key.find_first_not_of("-0123456789") == std::string::npos;
        // from_chars stops at the first character it cannot use, so end must reach last: "12-3"
        // parses as 12 and is refused for the rest. An id too large for 64 bits is refused through
        // ec.
        auto [end, ec] = std::from_chars(first, last, id);
        if (!digits || ec != std::errc() || end != last)
            return std::unexpected(fmt::format("“{}” is not an assignment id.", key));
        // A null stays in the map as an entry without a value, which differs from an id that is
        // absent. Numbers may be negative, but beyond MAX_SCORE in either direction they are
        // refused.
        if (value.is_null()) {
            out[id] = std::nullopt;
        } else if (value.is_number() && std::isfinite(value.get<double>()) &&
                   std::abs(value.get<double>()) <= MAX_SCORE) {
            out[id] = value.get<double>();
        } else {
            return std::unexpected(fmt::format("The score for {} is not a number.", key));
        }
    }
    return out;
}

std::vector<Scenario> list(std::int64_t user_id, std::int64_t course_id) {
    db::Connection conn(STORE);
    std::vector<Scenario> out;
    for (const auto& row : conn.query(
             fmt::format("SELECT {} FROM grade_scenario WHERE user_id = ? AND course_id = ? ORDER BY id", COLUMNS),
             {user_id, course_id}))
        out.push_back(from_row(row));
    return out;
}

std::expected<Scenario, std::string> create(std::int64_t user_id, std::int64_t course_id, const std::string& name,
                                            const ScoreMap& scores) {
    auto checked = checked_name(name);
    if (!checked) return std::unexpected(std::move(checked.error()));
    const std::string now = dates::now_iso();
    db::Connection conn(STORE);
    try {
        db::Transaction tx(conn);
        conn.run(
            "INSERT INTO grade_scenario (user_id, course_id, name, scores, created_at, updated_at) "
            "VALUES (?, ?, ?, ?, ?, ?)",
            {user_id, course_id, *checked, scores_json(scores).dump(), now, now});
        // SQLite keeps this id per connection, so it has to be read before conn inserts anything
        // else.
        const auto id = conn.last_insert_rowid();
        tx.commit();
        return Scenario{id, user_id, course_id, *checked, scores, now, now};
    } catch (const db::Error& e) {
        // Letting the insert fail, rather than looking for the name first, leaves no gap in which
        // another request could take it.
        if (!e.unique_violation()) throw;
        return std::unexpected(fmt::format(fmt::runtime(NAME_TAKEN), *checked));
    }
}

std::expected<Scenario, std::string> update(std::int64_t user_id, std::int64_t scenario_id,
                                            const std::optional<std::string>& name,
                                            const std::optional<ScoreMap>& scores) {
    std::optional<std::string> checked;
    if (name) {
        auto c = checked_name(*name);
        if (!c) return std::unexpected(std::move(c.error()));
        checked = std::move(*c);
    }
    db::Connection conn(STORE);
    try {
        db::Transaction tx(conn);
        // Read inside the transaction that writes, because the UPDATE below sets every editable
        // column and needs the stored value of whichever one the caller left out.
        auto current = find(conn, user_id, scenario_id);
        if (!current) return std::unexpected(std::string(GONE));
        if (checked) current->name = *checked;
        if (scores) current->scores = *scores;
        // Moves forward even when neither a name nor scores were given.
        current->updated_at = dates::now_iso();
        conn.run("UPDATE grade_scenario SET name = ?, scores = ?, updated_at = ? WHERE user_id = ? AND id = ?",
                 {current->name, scores_json(current->scores).dump(), current->updated_at, user_id, scenario_id});
        tx.commit();
        return *current;
    } catch (const db::Error& e) {
        // Only a rename can break the constraint, as user_id and course_id are not touched, so
        // checked holds the name here. Giving a scenario its present name again is no conflict.
        if (!e.unique_violation()) throw;
        return std::unexpected(fmt::format(fmt::runtime(NAME_TAKEN), checked.value_or("")));
    }
}

bool remove(std::int64_t user_id, std::int64_t scenario_id) {
    db::Connection conn(STORE);
    db::Transaction tx(conn);
    // The count of deleted rows is the answer: zero for an unknown id and for one that belongs to
    // another user.
    const bool removed =
        conn.run("DELETE FROM grade_scenario WHERE user_id = ? AND id = ?", {user_id, scenario_id}) > 0;
    tx.commit();
    return removed;
}

}  // namespace tw::scenarios
