/*
 * Keeps each class's memory cards, the student's pin and dismiss verdicts, the log of scans and
 * one instructor record per class in SQLite, and shapes them for JSON and for the model's prompt.
 * A background scan enters through start_scan, which stores a running row, and normally ends in
 * write_scan, which closes that row and merges the cards in a single transaction. Cards are
 * matched by user, class, kind and title, and student-owned cards are never revised by that merge.
 * Verdicts on scanned cards are also kept under that identity in a flag table, so a card inserted
 * anew picks its verdict up again. Reads go through one canonical order, on which the display
 * window depends.
 */
#include "classes/classmem.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/dates.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "records/db.hpp"

namespace tw::classmem {
namespace {

using Json = nlohmann::ordered_json;

auto logger() {
    return log::get("classmem");
}

// Runs on every preparation, hence IF NOT EXISTS throughout. The UNIQUE key on class_memory is the
// card identity: upsert_in looks cards up by it, and add_card and update_card turn its violation
// into a CardConflict. class_memory_flag repeats the same four columns instead of pointing at a
// card id, so a verdict outlives the card row it was given on.
constexpr std::string_view SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS class_memory (
    id INTEGER PRIMARY KEY,
    user_id INTEGER NOT NULL,
    course_id INTEGER NOT NULL,
    kind TEXT NOT NULL,
    title TEXT NOT NULL,
    content TEXT NOT NULL,
    origin TEXT NOT NULL,
    pinned INTEGER NOT NULL DEFAULT 0,
    dismissed INTEGER NOT NULL DEFAULT 0,
    source_ref TEXT,
    value_key TEXT,
    value_num REAL,
    occurred_at TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (user_id, course_id, kind, title)
);
CREATE INDEX IF NOT EXISTS idx_class_memory_course ON class_memory (user_id, course_id);
-- The penalty read of every assignment list (get_values) runs on these two alone: the cards that
-- carry a fact, and each card's place within its class and kind.
CREATE INDEX IF NOT EXISTS idx_class_memory_value ON class_memory
    (user_id, value_key, course_id, kind, pinned, dismissed, occurred_at, value_num) WHERE value_key IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_class_memory_place ON class_memory
    (user_id, course_id, kind, pinned, dismissed, occurred_at);
CREATE TABLE IF NOT EXISTS class_memory_flag (
    id INTEGER PRIMARY KEY,
    user_id INTEGER NOT NULL,
    course_id INTEGER NOT NULL,
    kind TEXT NOT NULL,
    title TEXT NOT NULL,
    pinned INTEGER NOT NULL DEFAULT 0,
    dismissed INTEGER NOT NULL DEFAULT 0,
    updated_at TEXT NOT NULL,
    UNIQUE (user_id, course_id, kind, title)
);
CREATE TABLE IF NOT EXISTS class_scan (
    id INTEGER PRIMARY KEY,
    user_id INTEGER NOT NULL,
    course_id INTEGER NOT NULL,
    status TEXT NOT NULL,
    started_at TEXT NOT NULL,
    finished_at TEXT,
    error TEXT,
    model TEXT,
    cost REAL
);
CREATE INDEX IF NOT EXISTS idx_class_scan_course ON class_scan (user_id, course_id, id);
CREATE TABLE IF NOT EXISTS class_instructor (
    user_id INTEGER NOT NULL,
    course_id INTEGER NOT NULL,
    name TEXT NOT NULL,
    school TEXT,
    rating REAL,
    difficulty REAL,
    would_take_again REAL,
    num_ratings INTEGER,
    department TEXT,
    tags_json TEXT,
    rmp_url TEXT,
    summary TEXT,
    summary_error TEXT,
    error TEXT,
    fetched_at TEXT NOT NULL,
    PRIMARY KEY (user_id, course_id)
);
)sql";

// Columns a deck of the current shape may lack, added in place.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> LATER_COLUMNS{
    {{"value_key", "TEXT"}, {"value_num", "REAL"}, {"occurred_at", "TEXT"}}};

// read_card takes these columns by name, so their order is free. A new card column has to be added
// here, in SCHEMA, in read_card and, for existing files, in LATER_COLUMNS.
constexpr std::string_view CARD_COLUMNS =
    "id, user_id, course_id, kind, title, content, origin, pinned, dismissed, source_ref, value_key, value_num, "
    "occurred_at, created_at, updated_at";
constexpr std::string_view SCAN_COLUMNS = "id, user_id, course_id, status, started_at, finished_at, error, model, cost";
// Besides naming what get_instructor reads, this is the column list of the INSERT in
// upsert_instructor. There the order counts: it must stay in step with the fifteen values bound in
// that call.
constexpr std::string_view INSTRUCTOR_COLUMNS =
    "user_id, course_id, name, school, rating, difficulty, would_take_again, num_ratings, department, tags_json, "
    "rmp_url, summary, summary_error, error, fetched_at";

// ---- Preparation of the database file ----
//
// Unlike the other stores, preparation may drop or rename a table; the storage convention runs it
// once per file, one preparation at a time, so a request and a background scan meeting a cold
// database never interleave here.

std::set<std::string> column_names(db::Connection& conn) {
    std::set<std::string> names;
    for (const auto& row : conn.query("PRAGMA table_info(class_memory)")) names.insert(row.text("name").value_or(""));
    return names;
}

// The early placeholder deck (no origin column). Its rows are moved aside, never destroyed.
void retire_placeholder(db::Connection& conn) {
    // An empty placeholder holds nothing of the student's, so it is simply dropped, and SQLite
    // drops its indexes along with it.
    auto count = conn.query_one("SELECT COUNT(*) AS n FROM class_memory")->integer("n").value_or(0);
    if (count == 0) {
        conn.exec("DROP TABLE class_memory");
        return;
    }
    // Without hyphens and colons the time can stand in an unquoted table name. 2025-03-04T05:06:07
    // becomes 20250304T050607, which is exactly 15 characters, so the cut below removes any
    // fraction or zone that follows.
    std::string stamp = dates::now_iso();
    std::erase_if(stamp, [](char c) { return c == '-' || c == ':'; });
    const std::string legacy = "class_memory_legacy_" + stamp.substr(0, 15);
    logger()->warn("class_memory has the placeholder shape and holds {} rows; moving it aside as {}", count, legacy);
    // A table name cannot be a bound parameter in SQLite, so it is joined into the statement. It
    // consists only of the fixed prefix and the clock's digits.
    conn.exec("ALTER TABLE class_memory RENAME TO " + legacy);
    // An index keeps its name when its table is renamed; left there it would stop the new deck
    // from getting its own.
    conn.exec("DROP INDEX IF EXISTS idx_class_memory_course");
}

// Brings a file of any earlier shape to the current one in three ordered steps: move a placeholder
// deck aside, add late columns to a deck that stays, then create whatever is absent. SQLite's
// schema changes are transactional, so a failure in between leaves the file as it was.
void prepare(db::Connection& conn) {
    db::Transaction tx(conn);
    auto columns = column_names(conn);
    if (!columns.empty() && !columns.contains("origin")) {
        retire_placeholder(conn);
        // The old table is gone under this name, so the set must be empty too. Otherwise the next
        // step would try to add columns to a table that no longer exists.
        columns.clear();
    }
    if (!columns.empty()) {
        for (const auto& [name, type] : LATER_COLUMNS)
            if (!columns.contains(std::string(name)))
                conn.exec(fmt::format("ALTER TABLE class_memory ADD COLUMN {} {}", name, type));
    }
    // This has to come after the columns are added: idx_class_memory_value names value_key,
    // value_num and occurred_at, and creating it on a deck without them would fail.
    conn.exec(SCHEMA);
    tx.commit();
}

// A moved-aside placeholder deck (class_memory_legacy_...) is kept for the student, not listed.
const db::Store STORE{{.name = "classmem",
                       .tables = {"class_memory", "class_memory_flag", "class_scan", "class_instructor"},
                       .schema = SCHEMA,
                       .prepare = &prepare}};

// ---- Cards ----

bool is_unique_violation(const db::Error& e) {
    return e.unique_violation();
}

// The canonical card order as SQL over the columns of `table`; the kind ranks come from KIND_ORDER.
std::string canonical_order(std::string_view table) {
    // `table` is a ready prefix with its dot, such as "c.", or empty. The expression sorts pinned
    // cards first, then by kind rank, then by latest occurred_at, with undated cards after dated
    // ones because the empty string sorts lowest, and finally by highest id. The 99 for an
    // unlisted kind has to agree with kind_rank.
    std::string rank = fmt::format("CASE {}kind", table);
    for (std::size_t i = 0; i < KIND_ORDER.size(); ++i) rank += fmt::format(" WHEN '{}' THEN {}", KIND_ORDER[i], i);
    rank += " ELSE 99 END";
    return fmt::format("({0}pinned <> 0) DESC, {1}, COALESCE({0}occurred_at, '') DESC, {0}id DESC", table, rank);
}
const std::string& order_by() {
    // Built on first use and kept, since KIND_ORDER is fixed. The static's initialization is
    // thread-safe in C++, so concurrent first calls are fine.
    static const std::string sql = canonical_order("");
    return sql;
}
const std::string& carrier_order() {
    static const std::string sql = canonical_order("c.");
    return sql;
}

// The display window: pinned cards always show and count towards nothing; an unpinned card shows
// while its kind has shown no more than its limit.
class Window {
public:
    explicit Window(int announcements) : announcements_(announcements) {}
    // Each call for an unpinned card uses up a place, so a card must be offered once, and cards
    // must come in canonical order for the newest of a kind to win the places.
    bool shows(std::string_view kind, bool pinned) {
        if (pinned) return true;
        auto it = counts_.find(kind);
        if (it == counts_.end()) it = counts_.emplace(std::string(kind), 0).first;
        int limit = kind == "announcement" ? announcements_ : KIND_WINDOW;
        // The count goes up before the comparison: with a limit of 2 the first two cards give 1
        // and 2 and show, the third gives 3 and does not. A limit of 0 hides every unpinned card
        // of that kind.
        return ++it->second <= limit;
    }

private:
    int announcements_;
    std::map<std::string, int, std::less<>> counts_;
};

// Columns that may be NULL stay optional, while the required ones fall back to 0 or an empty
// string. occurred_display is not a column and is left unset here; get_cards fills it.
Card read_card(const db::Row& row) {
    Card c;
    c.id = row.integer("id").value_or(0);
    c.user_id = row.integer("user_id").value_or(0);
    c.course_id = row.integer("course_id").value_or(0);
    c.kind = row.text("kind").value_or("");
    c.title = row.text("title").value_or("");
    c.content = row.text("content").value_or("");
    c.origin = row.text("origin").value_or("");
    c.pinned = row.integer("pinned").value_or(0) != 0;
    c.dismissed = row.integer("dismissed").value_or(0) != 0;
    c.source_ref = row.text("source_ref");
    c.value_key = row.text("value_key");
    c.value_num = row.real("value_num");
    c.occurred_at = row.text("occurred_at");
    c.created_at = row.text("created_at").value_or("");
    c.updated_at = row.text("updated_at").value_or("");
    return c;
}

// The owner is part of the condition, so another student's card id gives the same empty answer as
// an id that does not exist.
std::optional<Card> find_card(db::Connection& conn, std::int64_t user_id, std::int64_t card_id) {
    auto row = conn.query_one(fmt::format("SELECT {} FROM class_memory WHERE id = ? AND user_id = ?", CARD_COLUMNS),
                              {card_id, user_id});
    if (!row) return std::nullopt;
    return read_card(*row);
}

// Trimmed, then cut to MAX_CARD_CHARS characters (code points, not bytes).
std::string clip(std::string_view raw) {
    return std::string(text::first_chars(text::trim(raw), MAX_CARD_CHARS));
}

template <typename V>
Json or_null(const std::optional<V>& v) {
    return v ? Json(*v) : Json(nullptr);
}

// Shared by both card forms of to_json so that they cannot drift apart. The two flags go out as 1
// and 0, the way the table holds them, not as JSON booleans, and absent values go out as null
// rather than being left out.
void write_columns(Json& out, const Card& c) {
    out["id"] = c.id;
    out["user_id"] = c.user_id;
    out["course_id"] = c.course_id;
    out["kind"] = c.kind;
    out["title"] = c.title;
    out["content"] = c.content;
    out["origin"] = c.origin;
    out["pinned"] = c.pinned ? 1 : 0;
    out["dismissed"] = c.dismissed ? 1 : 0;
    out["source_ref"] = or_null(c.source_ref);
    out["value_key"] = or_null(c.value_key);
    out["value_num"] = or_null(c.value_num);
    out["occurred_at"] = or_null(c.occurred_at);
    out["created_at"] = c.created_at;
    out["updated_at"] = c.updated_at;
}

// ---- Instructor and scans ----

std::vector<Tag> decode_tags(const std::optional<std::string>& text) {
    std::vector<Tag> tags;
    if (!text) return tags;
    // With exceptions switched off, malformed text parses to a discarded value, which is not an
    // array, so damaged tags read as no tags instead of failing the whole instructor record.
    auto parsed = nlohmann::json::parse(*text, nullptr, false);
    if (!parsed.is_array()) return tags;
    for (const auto& item : parsed) {
        if (!item.is_object()) continue;
        auto name = item.find("name");
        auto count = item.find("count");
        // A tag is nothing without its name, so such an entry is dropped. A missing or non-numeric
        // count only leaves the tag at 0.
        if (name == item.end() || !name->is_string()) continue;
        Tag tag{name->get<std::string>(), 0};
        if (count != item.end() && count->is_number()) tag.count = count->get<std::int64_t>();
        tags.push_back(std::move(tag));
    }
    return tags;
}

// An empty list is stored as NULL, which decode_tags reads back as an empty list, so the round
// trip loses nothing.
std::optional<std::string> encode_tags(const std::vector<Tag>& tags) {
    if (tags.empty()) return std::nullopt;
    nlohmann::json out = nlohmann::json::array();
    for (const auto& t : tags) out.push_back({{"name", t.name}, {"count", t.count}});
    return out.dump();
}

// Scan is filled by position, so these values must follow the order of its fields, which is also
// the order start_scan relies on.
Scan read_scan(const db::Row& row) {
    return Scan{row.integer("id").value_or(0),
                row.integer("user_id").value_or(0),
                row.integer("course_id").value_or(0),
                row.text("status").value_or(""),
                row.text("started_at").value_or(""),
                row.text("finished_at"),
                row.text("error"),
                row.text("model"),
                row.real("cost")};
}

// At most six significant digits, no trailing zeros: 4.0 gives 4, 3.75 gives 3.75.
std::string number(double v) {
    return fmt::format("{:.6g}", v);
}

// A scan's deck written on an open transaction; `now` is the one time of all its rows.
UpsertCounts upsert_in(db::Connection& conn, std::int64_t user_id, std::int64_t course_id,
                       const std::vector<ScannedCard>& cards, std::string_view origin, const std::string& now) {
    UpsertCounts counts;
    // Each card takes one of three paths: inserted when its identity is new, skipped when the
    // stored card is the student's, otherwise revised in place. The lookup runs on the same
    // connection and sees earlier inserts of this batch, so with a scanned origin a title given
    // twice counts once as added and once as revised, and the later content stays.
    for (const auto& card : cards) {
        auto existing = conn.query_one(
            "SELECT id, origin FROM class_memory WHERE user_id = ? AND course_id = ? AND kind = ? AND title = ?",
            {user_id, course_id, card.kind, card.title});
        if (!existing) {
            // A verdict may be on record although the card itself is absent, for instance after
            // retire_instructor_cards deleted it. Taking it over here keeps a dismissed card from
            // coming back visible when a scan finds it again.
            auto flag = conn.query_one(
                "SELECT pinned, dismissed FROM class_memory_flag "
                "WHERE user_id = ? AND course_id = ? AND kind = ? AND title = ?",
                {user_id, course_id, card.kind, card.title});
            std::int64_t pinned = flag ? flag->integer("pinned").value_or(0) : 0;
            std::int64_t dismissed = flag ? flag->integer("dismissed").value_or(0) : 0;
            conn.run(R"sql(
                INSERT INTO class_memory (user_id, course_id, kind, title, content, origin, pinned, dismissed,
                    source_ref, value_key, value_num, occurred_at, created_at, updated_at)
                VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?))sql",
                     {user_id, course_id, card.kind, card.title, card.content, origin, pinned, dismissed,
                      card.source_ref, card.value_key, card.value_num, card.occurred_at, now, now});
            ++counts.added;
        } else if (existing->text("origin") == ORIGIN_STUDENT) {
            // The student's wording wins over the scan's: nothing in the row changes, not even
            // updated_at.
            ++counts.skipped;
        } else {
            // Pinned, dismissed, origin and created_at are deliberately absent from the SET list,
            // so a rescan refreshes the words and the fact but leaves the student's verdict
            // standing. An optional the new scan left empty does overwrite the old value with
            // NULL.
            conn.run(R"sql(
                UPDATE class_memory SET content = ?, source_ref = ?, value_key = ?, value_num = ?, occurred_at = ?,
                    updated_at = ?
                WHERE id = ?)sql",
                     {card.content, card.source_ref, card.value_key, card.value_num, card.occurred_at, now,
                      existing->integer("id").value_or(0)});
            ++counts.revised;
        }
    }
    return counts;
}

// Closes a scan row on an open transaction, only while it is still running when `only_running`;
// answers the row as stored, or nothing when no row changed.
std::optional<Scan> close_in(db::Connection& conn, std::int64_t scan_id, ScanStatus status,
                             const std::optional<std::string>& error, const std::optional<std::string>& model,
                             std::optional<double> cost, bool only_running) {
    // The 'running' literal must match to_string(ScanStatus::Running), which start_scan stores.
    // Having the test inside the UPDATE makes check and change one step, so of two callers that
    // both require a running row only the first closes it.
    auto changed = conn.run(fmt::format("UPDATE class_scan SET status = ?, finished_at = ?, error = ?, model = ?, "
                                        "cost = ? WHERE id = ?{}",
                                        only_running ? " AND status = 'running'" : ""),
                            {to_string(status), dates::now_iso(), error, model, cost, scan_id});
    // No changed row means the id is unknown or, with `only_running`, that the scan was closed
    // before.
    if (changed == 0) return std::nullopt;
    // Read on the same connection, so the update is visible before the commit. The row must exist,
    // since the UPDATE just matched it by id.
    auto row = conn.query_one(fmt::format("SELECT {} FROM class_scan WHERE id = ?", SCAN_COLUMNS), {scan_id});
    return read_scan(*row);
}

}  // namespace

// The position in KIND_ORDER, or 99 for a kind not listed there. add_card uses the 99 as its test
// for an unknown kind.
int kind_rank(std::string_view kind) {
    auto it = std::find(KIND_ORDER.begin(), KIND_ORDER.end(), kind);
    return it == KIND_ORDER.end() ? 99 : static_cast<int>(it - KIND_ORDER.begin());
}

Json to_json(const Card& card) {
    Json out = Json::object();
    write_columns(out, card);
    return out;
}

// The deck form adds occurred_display to each card, which the single-card form leaves out because
// only get_cards works it out.
Json to_json(const std::vector<Card>& deck) {
    Json out = Json::array();
    for (const auto& card : deck) {
        Json one = Json::object();
        write_columns(one, card);
        one["occurred_display"] = or_null(card.occurred_display);
        out.push_back(std::move(one));
    }
    return out;
}

Json to_json(const UpsertCounts& counts) {
    return {{"added", counts.added}, {"revised", counts.revised}, {"skipped", counts.skipped}};
}

// Without an `announcement_window` no limit applies to any kind. With one, the value sets the
// announcement limit only, and the other kinds keep KIND_WINDOW. When dismissed cards are included
// they take up places in the window like the others.
std::vector<Card> get_cards(std::int64_t user_id, std::int64_t course_id, Dismissed dismissed,
                            std::optional<int> announcement_window) {
    db::Connection conn(STORE);
    auto rows =
        conn.query(fmt::format("SELECT {} FROM class_memory WHERE user_id = ? AND course_id = ?{} ORDER BY {}",
                               CARD_COLUMNS, dismissed == Dismissed::Include ? "" : " AND dismissed = 0", order_by()),
                   {user_id, course_id});
    std::optional<Window> window;
    if (announcement_window) window.emplace(*announcement_window);
    std::vector<Card> cards;
    cards.reserve(rows.size());
    for (const auto& row : rows) {
        Card card = read_card(row);
        // The limit is applied here rather than in the query because it runs per kind and skips
        // pinned cards. It relies on the ORDER BY above: the cards that fall out are the later
        // ones of their kind.
        if (window && !window->shows(card.kind, card.pinned)) continue;
        if (card.occurred_at) card.occurred_display = dates::short_display(*card.occurred_at);
        cards.push_back(std::move(card));
    }
    return cards;
}

std::map<std::int64_t, double> get_values(std::int64_t user_id, std::string_view value_key) {
    // Read on every assignment list, so the display window is applied inside one query rather
    // than through a get_cards per class: a carrying card is visible when pinned, or when its
    // place among the unpinned cards of its class and kind (canonical order: date, then newest)
    // is within the limit, the count the Window above keeps. Each class's first visible carrier
    // in canonical order comes first.
    db::Connection conn(STORE);
    // The inner count includes the card itself through `o.id >= c.id`, so the first card of a kind
    // has place 1. If three unpinned cards of a kind are dated the 9th, 5th and 2nd, the one of
    // the 5th counts itself and the 9th, has place 2, and is visible when the limit is 2 or more.
    // Dismissed cards are left out of both sides, as they are in a get_cards that excludes them.
    auto rows = conn.query(fmt::format(R"sql(
        SELECT c.course_id, c.value_num FROM class_memory AS c
        WHERE c.user_id = ?1 AND c.value_key = ?2 AND c.value_num IS NOT NULL AND c.dismissed = 0
            AND (c.pinned <> 0 OR (
                SELECT COUNT(*) FROM class_memory AS o
                WHERE o.user_id = c.user_id AND o.course_id = c.course_id AND o.kind = c.kind
                    AND o.pinned = 0 AND o.dismissed = 0
                    AND (COALESCE(o.occurred_at, '') > COALESCE(c.occurred_at, '')
                         OR (COALESCE(o.occurred_at, '') = COALESCE(c.occurred_at, '') AND o.id >= c.id))
                ) <= CASE c.kind WHEN 'announcement' THEN ?3 ELSE ?4 END)
        ORDER BY c.course_id, {})sql",
                                       carrier_order()),
                           {user_id, value_key, ANNOUNCEMENT_WINDOW, KIND_WINDOW});
    // try_emplace keeps the first value of a class and ignores later ones. Since rows come sorted
    // by class and then canonically, a pinned carrier of 10 beats an unpinned one of 20 in the
    // same class. A class without a visible carrier has no entry at all.
    std::map<std::int64_t, double> values;
    for (const auto& row : rows)
        values.try_emplace(row.integer("course_id").value_or(0), row.real("value_num").value_or(0.0));
    return values;
}

// Merges a deck without touching any scan row; write_scan is the form that ties the merge to a
// scan. The deck goes in whole or not at all, and its rows share one timestamp.
UpsertCounts upsert_scanned(std::int64_t user_id, std::int64_t course_id, const std::vector<ScannedCard>& cards,
                            std::string_view origin) {
    db::Connection conn(STORE);
    db::Transaction tx(conn);
    UpsertCounts counts = upsert_in(conn, user_id, course_id, cards, origin, dates::now_iso());
    tx.commit();
    return counts;
}

// Deletes the class's instructor cards under any title but `keep_title`, pinned and dismissed ones
// included, and answers how many went. Cards the student wrote stay. The flag rows are not
// touched, so a deleted title that a later scan brings back regains its verdict.
int retire_instructor_cards(std::int64_t user_id, std::int64_t course_id, std::string_view keep_title) {
    db::Connection conn(STORE);
    db::Transaction tx(conn);
    auto deleted = conn.run(R"sql(
        DELETE FROM class_memory
        WHERE user_id = ? AND course_id = ? AND kind = 'instructor' AND origin <> 'student' AND title <> ?)sql",
                            {user_id, course_id, keep_title});
    tx.commit();
    return static_cast<int>(deleted);
}

std::expected<std::optional<Card>, CardConflict> add_card(std::int64_t user_id, std::int64_t course_id,
                                                          std::string_view kind, std::string_view title,
                                                          std::string_view content) {
    // An unknown kind is not refused but filed under the first kind of KIND_ORDER.
    std::string_view stored_kind = kind_rank(kind) == 99 ? KIND_ORDER[0] : kind;
    std::string clean_title = clip(title);
    std::string clean_content = clip(content);
    // A blank title or content is answered with an empty optional as the success value, so callers
    // must tell three outcomes apart: a card, nothing stored, and a conflict.
    if (clean_title.empty() || clean_content.empty()) return std::optional<Card>{};

    const std::string now = dates::now_iso();
    db::Connection conn(STORE);
    std::int64_t id = 0;
    {
        db::Transaction tx(conn);
        try {
            conn.run(R"sql(
                INSERT INTO class_memory (user_id, course_id, kind, title, content, origin, pinned, dismissed,
                    created_at, updated_at)
                VALUES (?, ?, ?, ?, ?, 'student', 0, 0, ?, ?))sql",
                     {user_id, course_id, stored_kind, clean_title, clean_content, now, now});
        } catch (const db::Error& e) {
            // Only a clash of identity becomes a CardConflict; every other database failure goes
            // on to the caller. Leaving by this return skips the commit.
            if (!is_unique_violation(e)) throw;
            return std::unexpected(CardConflict{e.what()});
        }
        // The id belongs to the last insert of this connection, so it has to be fetched before
        // anything else is inserted on it.
        id = conn.last_insert_rowid();
        tx.commit();
    }
    return find_card(conn, user_id, id);
}

// An absent argument leaves its field alone. The answer is the stored card after the edit, an
// empty optional when the student has no such card, or a CardConflict when the new title is
// already taken within the class and kind.
std::expected<std::optional<Card>, CardConflict> update_card(std::int64_t user_id, std::int64_t card_id,
                                                             const std::optional<std::string>& title,
                                                             const std::optional<std::string>& content,
                                                             std::optional<bool> pinned,
                                                             std::optional<bool> dismissed) {
    std::optional<std::string> new_title, new_content;
    if (title) new_title = clip(*title);
    if (content) new_content = clip(*content);

    db::Connection conn(STORE);
    // This first read lets the refusals and the empty edit below answer without opening a
    // transaction. It is not the basis of the write, which reads the card again.
    auto stored = find_card(conn, user_id, card_id);
    if (!stored) return std::optional<Card>{};
    // A blank given word refuses the whole edit, a pin or a dismissal in the same call included.
    if ((new_title && new_title->empty()) || (new_content && new_content->empty())) return stored;
    // With nothing to change the card goes back untouched, so updated_at keeps its value.
    if (!title && !content && !pinned && !dismissed) return stored;

    // What counts is that a word was given, not that it differs: sending the old title again still
    // makes the card the student's.
    const bool words = title || content;
    const bool verdict = pinned || dismissed;
    const std::string now = dates::now_iso();
    {
        db::Transaction tx(conn);
        // Read again under the write lock: a scan may have revised the card since.
        auto card = find_card(conn, user_id, card_id);
        if (!card) return std::optional<Card>{};
        // Taken before the origin is overwritten below, because a retitle needs to know what the
        // card was when the edit began.
        const bool was_scanned = card->origin != ORIGIN_STUDENT;

        // A retitled scanned card leaves its old identity; a flag left under it would make a fresh
        // device's rescan re-create the old card with the verdict, beside the renamed one.
        if (new_title && was_scanned)
            conn.run("DELETE FROM class_memory_flag WHERE user_id = ? AND course_id = ? AND kind = ? AND title = ?",
                     {user_id, card->course_id, card->kind, card->title});

        // The edit is laid over the fresh copy, and the UPDATE then writes all editable columns
        // from it. Fields that were not given thus keep what the latest scan wrote.
        if (new_title) card->title = *new_title;
        if (new_content) card->content = *new_content;
        if (pinned) card->pinned = *pinned;
        if (dismissed) card->dismissed = *dismissed;
        if (words) {
            // New words make the card the student's; the fact it carried was the scan's reading.
            card->origin = ORIGIN_STUDENT;
            card->value_key.reset();
            card->value_num.reset();
        }
        try {
            conn.run(R"sql(
                UPDATE class_memory SET title = ?, content = ?, origin = ?, pinned = ?, dismissed = ?,
                    value_key = ?, value_num = ?, updated_at = ?
                WHERE id = ? AND user_id = ?)sql",
                     {card->title, card->content, card->origin, card->pinned, card->dismissed, card->value_key,
                      card->value_num, now, card_id, user_id});
        } catch (const db::Error& e) {
            if (!is_unique_violation(e)) throw;
            return std::unexpected(CardConflict{e.what()});  // the transaction rolls back here
        }

        // Pin and dismiss are no authorship: a scanned card keeps its origin and its verdict lives
        // in the flag row of its identity. A student card is mirrored whole and needs none.
        if (verdict && card->origin != ORIGIN_STUDENT) {
            // The flag row exists only while there is a verdict to remember. Unpinning a card that
            // is also dismissed stores 0 and 1; unpinning one that is not dismissed leaves both
            // false, and the row is deleted.
            if (!card->pinned && !card->dismissed)
                conn.run("DELETE FROM class_memory_flag WHERE user_id = ? AND course_id = ? AND kind = ? AND title = ?",
                         {user_id, card->course_id, card->kind, card->title});
            else
                conn.run(R"sql(
                    INSERT INTO class_memory_flag (user_id, course_id, kind, title, pinned, dismissed, updated_at)
                    VALUES (?, ?, ?, ?, ?, ?, ?)
                    ON CONFLICT (user_id, course_id, kind, title) DO UPDATE SET
                        pinned = excluded.pinned, dismissed = excluded.dismissed, updated_at = excluded.updated_at)sql",
                         {user_id, card->course_id, card->kind, card->title, card->pinned, card->dismissed, now});
        }
        tx.commit();
    }
    // Read back after the commit so that the caller gets the row as stored.
    return find_card(conn, user_id, card_id);
}

std::optional<Card> get_card(std::int64_t user_id, std::int64_t card_id) {
    db::Connection conn(STORE);
    return find_card(conn, user_id, card_id);
}

// ---- Instructor ----

Json to_json(const Instructor& in) {
    // Tags come out as an array even when there are none, while the other unknown fields come out
    // as null.
    const auto& f = in.fields;
    Json tags = Json::array();
    for (const auto& t : f.tags) tags.push_back(Json{{"name", t.name}, {"count", t.count}});
    return {{"user_id", in.user_id},
            {"course_id", in.course_id},
            {"name", f.name},
            {"school", or_null(f.school)},
            {"rating", or_null(f.rating)},
            {"difficulty", or_null(f.difficulty)},
            {"would_take_again", or_null(f.would_take_again)},
            {"num_ratings", or_null(f.num_ratings)},
            {"department", or_null(f.department)},
            {"tags", std::move(tags)},
            {"rmp_url", or_null(f.rmp_url)},
            {"summary", or_null(f.summary)},
            {"summary_error", or_null(f.summary_error)},
            {"error", or_null(f.error)},
            {"fetched_at", in.fetched_at}};
}

// Replaces the whole record of the class: a field absent from `fields` overwrites an earlier value
// with NULL instead of keeping it. The result is built from what was bound, not read back, and
// carries the same fetched_at as the row.
Instructor upsert_instructor(std::int64_t user_id, std::int64_t course_id, const InstructorFields& fields) {
    Instructor written{user_id, course_id, fields, dates::now_iso()};
    db::Connection conn(STORE);
    db::Transaction tx(conn);
    conn.run(fmt::format(R"sql(
        INSERT INTO class_instructor ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)
        ON CONFLICT (user_id, course_id) DO UPDATE SET
            name = excluded.name, school = excluded.school, rating = excluded.rating,
            difficulty = excluded.difficulty, would_take_again = excluded.would_take_again,
            num_ratings = excluded.num_ratings, department = excluded.department, tags_json = excluded.tags_json,
            rmp_url = excluded.rmp_url, summary = excluded.summary, summary_error = excluded.summary_error,
            error = excluded.error, fetched_at = excluded.fetched_at)sql",
                         INSTRUCTOR_COLUMNS),
             {user_id, course_id, fields.name, fields.school, fields.rating, fields.difficulty, fields.would_take_again,
              fields.num_ratings, fields.department, encode_tags(fields.tags), fields.rmp_url, fields.summary,
              fields.summary_error, fields.error, written.fetched_at});
    tx.commit();
    return written;
}

std::optional<Instructor> get_instructor(std::int64_t user_id, std::int64_t course_id) {
    db::Connection conn(STORE);
    auto row = conn.query_one(
        fmt::format("SELECT {} FROM class_instructor WHERE user_id = ? AND course_id = ?", INSTRUCTOR_COLUMNS),
        {user_id, course_id});
    if (!row) return std::nullopt;
    Instructor in;
    in.user_id = row->integer("user_id").value_or(user_id);
    in.course_id = row->integer("course_id").value_or(course_id);
    // Filled by position in the order of InstructorFields, which differs from the column order:
    // the tags come last here although tags_json sits in the middle of the row.
    in.fields = InstructorFields{row->text("name").value_or(""),
                                 row->text("school"),
                                 row->real("rating"),
                                 row->real("difficulty"),
                                 row->real("would_take_again"),
                                 row->integer("num_ratings"),
                                 row->text("department"),
                                 row->text("rmp_url"),
                                 row->text("summary"),
                                 row->text("summary_error"),
                                 row->text("error"),
                                 decode_tags(row->text("tags_json"))};
    in.fetched_at = row->text("fetched_at").value_or("");
    return in;
}

// Joins whatever figures exist. A rating of 4.5 with 12 ratings, a difficulty of 3 and 80 for
// would_take_again give "RateMyProfessors: 4.5/5 across 12 ratings, difficulty 3/5, 80% would take
// again." The name and colon at the start are what with_instructor_stats looks for, so the two
// must change together.
std::string stats_line(const InstructorFields& data) {
    std::vector<std::string> parts;
    if (data.rating) {
        // Without a count the rating stands alone rather than "across no ratings".
        parts.push_back(data.num_ratings ? fmt::format("{}/5 across {} ratings", number(*data.rating),
                                                       number(static_cast<double>(*data.num_ratings)))
                                         : fmt::format("{}/5", number(*data.rating)));
    }
    if (data.difficulty) parts.push_back(fmt::format("difficulty {}/5", number(*data.difficulty)));
    if (data.would_take_again) parts.push_back(fmt::format("{}% would take again", number(*data.would_take_again)));
    if (parts.empty()) return fmt::format("RateMyProfessors has a page for {} but no ratings yet.", data.name);
    return fmt::format("RateMyProfessors: {}.", fmt::join(parts, ", "));
}

// Works on a copy and stores nothing, so the figures shown are those of the current instructor
// record and never become part of a card's saved text.
std::vector<Card> with_instructor_stats(const std::vector<Card>& cards, std::int64_t user_id, std::int64_t course_id) {
    std::vector<Card> out = cards;
    // The outer optional says whether the record was looked up, the inner one whether there is
    // one. A class without a record is therefore not queried again for each further instructor
    // card.
    std::optional<std::optional<Instructor>> instructor;  // read once, when a card needs it
    for (auto& card : out) {
        // A card that already quotes the figures is left alone, so they do not appear twice.
        if (card.kind != "instructor" || card.content.find("RateMyProfessors:") != std::string::npos) continue;
        if (!instructor) instructor = get_instructor(user_id, course_id);
        // Difficulty or would_take_again without a rating is not enough: the card then stays as it
        // is.
        if (!*instructor || !(*instructor)->fields.rating) continue;
        card.content += " (" + stats_line((*instructor)->fields) + ")";
    }
    return out;
}

// Takes the deck with get_cards' default arguments and adds the instructor figures before handing
// it to the prompt. The strings can be moved out because the loop runs over a temporary of its
// own; origin is not moved and is still readable for the last field.
std::vector<prompt::MemoryCard> prompt_cards(std::int64_t user_id, std::int64_t course_id) {
    std::vector<prompt::MemoryCard> cards;
    for (auto& c : with_instructor_stats(get_cards(user_id, course_id), user_id, course_id))
        cards.push_back({std::move(c.kind), std::move(c.title), std::move(c.content), std::move(c.occurred_display),
                         c.origin == ORIGIN_STUDENT});
    return cards;
}

// ---- Scans ----

std::string_view to_string(ScanStatus status) {
    // These words are stored in class_scan, and close_in compares against one of them, so changing
    // them would orphan existing rows. Any value other than Running and Ok reads as "error".
    switch (status) {
        case ScanStatus::Running:
            return "running";
        case ScanStatus::Ok:
            return "ok";
        case ScanStatus::Error:
            break;
    }
    return "error";
}

Json to_json(const Scan& s) {
    return {{"id", s.id},
            {"user_id", s.user_id},
            {"course_id", s.course_id},
            {"status", s.status},
            {"started_at", s.started_at},
            {"finished_at", or_null(s.finished_at)},
            {"error", or_null(s.error)},
            {"model", or_null(s.model)},
            {"cost", or_null(s.cost)}};
}

// The latest scan is the one with the highest id, not the latest started_at, so two scans begun in
// the same instant still have a clear order.
std::optional<Scan> latest_scan(std::int64_t user_id, std::int64_t course_id) {
    db::Connection conn(STORE);
    auto row = conn.query_one(
        fmt::format("SELECT {} FROM class_scan WHERE user_id = ? AND course_id = ? ORDER BY id DESC LIMIT 1",
                    SCAN_COLUMNS),
        {user_id, course_id});
    if (!row) return std::nullopt;
    return read_scan(*row);
}

std::optional<Scan> get_scan(std::int64_t scan_id) {
    db::Connection conn(STORE);
    auto row = conn.query_one(fmt::format("SELECT {} FROM class_scan WHERE id = ?", SCAN_COLUMNS), {scan_id});
    if (!row) return std::nullopt;
    return read_scan(*row);
}

// Commits the row at once, so other connections can see the scan as running while its work goes
// on. The returned id is what the closing calls need; finish time, error, model and cost stay
// empty until then.
Scan start_scan(std::int64_t user_id, std::int64_t course_id) {
    Scan scan{0, user_id, course_id, std::string(to_string(ScanStatus::Running)), dates::now_iso(), {}, {}, {}, {}};
    db::Connection conn(STORE);
    db::Transaction tx(conn);
    conn.run("INSERT INTO class_scan (user_id, course_id, status, started_at) VALUES (?, ?, ?, ?)",
             {user_id, course_id, scan.status, scan.started_at});
    scan.id = conn.last_insert_rowid();
    tx.commit();
    return scan;
}

// Closes the scan whatever its state, overwriting the result of one already closed. Nothing comes
// back when the id is unknown.
std::optional<Scan> finish_scan(std::int64_t scan_id, ScanStatus status, const std::optional<std::string>& error,
                                const std::optional<std::string>& model, std::optional<double> cost) {
    db::Connection conn(STORE);
    db::Transaction tx(conn);
    auto closed = close_in(conn, scan_id, status, error, model, cost, false);
    tx.commit();
    return closed;
}

// Unlike finish_scan, it leaves a closed scan as it is and answers nothing, so a late failure
// report cannot replace a result already recorded.
std::optional<Scan> finish_running_scan(std::int64_t scan_id, ScanStatus status,
                                        const std::optional<std::string>& error,
                                        const std::optional<std::string>& model, std::optional<double> cost) {
    db::Connection conn(STORE);
    db::Transaction tx(conn);
    auto closed = close_in(conn, scan_id, status, error, model, cost, true);
    tx.commit();
    return closed;
}

// The regular end of a successful scan. Status and cards are committed together, so no reader
// finds a scan marked ok whose cards are not there yet.
std::optional<ScanWrite> write_scan(std::int64_t user_id, std::int64_t course_id, std::int64_t scan_id,
                                    const std::vector<ScannedCard>& cards, const std::optional<std::string>& model,
                                    std::optional<double> cost) {
    db::Connection conn(STORE);
    db::Transaction tx(conn);
    // Closing comes first because it doubles as the permission to write: if the scan was closed
    // elsewhere in the meantime, its deck is dropped. Should the merge below throw, the
    // transaction never commits and the scan stays running.
    auto closed = close_in(conn, scan_id, ScanStatus::Ok, std::nullopt, model, cost, true);
    if (!closed) return std::nullopt;  // rolled back: nothing written
    ScanWrite written{upsert_in(conn, user_id, course_id, cards, ORIGIN_SCANNED, dates::now_iso()), *closed};
    tx.commit();
    return written;
}

}  // namespace tw::classmem
