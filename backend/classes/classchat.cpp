/*
 * Runs the chat about one class: it stores the conversation per student and course, gathers what
 * is known about the course, and streams the model's reply. A turn enters through stream_reply,
 * which stores the question, reads the history back, takes the course picture from a timed cache
 * or reads it anew, and lets a budget plan decide which cards, sources and messages fit. The reply
 * is stored once it is complete. The cache is shared between threads under one mutex, while each
 * store function opens its own connection.
 */
#include "classes/classchat.hpp"

#include <algorithm>
#include <exception>
#include <map>
#include <mutex>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ai/budget.hpp"
#include "ai/turn.hpp"
#include "canvas/assignments.hpp"
#include "canvas/content.hpp"
#include "canvas/courses.hpp"
#include "classes/classmem.hpp"
#include "core/config.hpp"
#include "core/dates.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "records/db.hpp"

namespace tw::classchat {
namespace {

using OJson = nlohmann::ordered_json;

auto logger() {
    return log::get("classchat");
}

// The id is SQLite's rowid, which is why add_message can find its row through last_insert_rowid.
// The index matches get_messages: it filters on student and course, then yields the rows in id
// order.
constexpr std::string_view SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS class_chat (
    id INTEGER PRIMARY KEY,
    user_id INTEGER NOT NULL,
    course_id INTEGER NOT NULL,
    role TEXT NOT NULL,
    content TEXT NOT NULL,
    model TEXT,
    tokens_in INTEGER,
    tokens_out INTEGER,
    cost REAL,
    created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_class_chat_course ON class_chat (user_id, course_id, id);
)sql";

const db::Store STORE{{.name = "classchat", .tables = {"class_chat"}, .schema = SCHEMA}};

// Shared by the SELECTs whose rows go to message_of, which reads by column name; a field it reads
// has to be listed here.
constexpr std::string_view COLUMNS =
    "id, user_id, course_id, role, content, model, tokens_in, tokens_out, cost, created_at";

// The values follow the field order of Message. Columns declared NOT NULL fall back to zero or
// empty text, while the nullable ones stay optional, so an unknown cost is not mistaken for a cost
// of zero.
Message message_of(const db::Row& row) {
    return Message{
        row.integer("id").value_or(0),      row.integer("user_id").value_or(0), row.integer("course_id").value_or(0),
        row.text("role").value_or(""),      row.text("content").value_or(""),   row.text("model"),
        row.integer("tokens_in"),           row.integer("tokens_out"),          row.real("cost"),
        row.text("created_at").value_or("")};
}

// ---- the picture cache ----

using Clock = std::chrono::steady_clock;
using CacheKey = std::tuple<std::int64_t, std::int64_t, DataSource>;
// The expiry is on the steady clock, so setting the system time neither prolongs nor shortens an
// entry's life.
struct Cached {
    Clock::time_point expires;
    Picture picture;
};
// Held for every access to the cache, but not while Canvas is being read. An expired entry stays
// in the map until gather overwrites it or clear_cache empties the map.
std::mutex cache_mutex;
std::map<CacheKey, Cached> cache;

// Each part of the picture is read on its own; one that fails costs only itself.
template <typename Read>
void guarded(std::string_view part, std::int64_t course_id, Read&& read) {
    // What the reader had already put into the picture before it threw stays there, so a reader
    // should fetch first and store afterwards.
    try {
        read();
    } catch (const std::exception& e) {
        logger()->warn("course {}: the {} could not be read; chatting without it. {}", course_id, part, e.what());
    }
}

// One line per unit, such as "Week 1: Intro, Lab"; a unit without items is just its title, with no
// colon. Items beyond OUTLINE_ITEMS are left out without a mark.
std::string outline_text(const std::vector<canvas::OutlineUnit>& units) {
    std::vector<std::string> lines;
    for (const auto& unit : units) {
        if (unit.items.empty()) {
            lines.push_back(unit.title);
            continue;
        }
        // The smaller of the two counts keeps the end iterator inside the list; the cast gives the
        // signed type that iterator arithmetic uses.
        const auto shown = static_cast<std::ptrdiff_t>(std::min(unit.items.size(), OUTLINE_ITEMS));
        lines.push_back(
            fmt::format("{}: {}", unit.title, fmt::join(unit.items.begin(), unit.items.begin() + shown, ", ")));
    }
    return fmt::format("{}", fmt::join(lines, "\n"));
}

// The order of the last three readers fixes the citation numbers: syllabus, outline,
// announcements. With a syllabus, no outline and two announcements, the syllabus is [1] and the
// announcements are [2] and [3].
Picture read_picture(const canvas::Context& ctx, std::int64_t course_id) {
    Picture p;
    guarded("course list", course_id, [&] {
        auto list = canvas::get_courses(ctx);
        // The identity then stays unset and the prompt has no course line.
        if (!list.connected) return;
        for (const auto& c : list.courses) {
            if (c.id != course_id) continue;
            std::vector<std::string> parts{c.title};
            if (c.instructor && !c.instructor->empty()) parts.push_back(*c.instructor);
            if (c.term && !c.term->empty()) parts.push_back(*c.term);
            p.identity = fmt::format("{}", fmt::join(parts, " — "));
        }
    });
    guarded("grades", course_id, [&] {
        auto detail = canvas::get_grade_detail(ctx, course_id);
        p.grade = std::move(detail.grade);
        p.projection = std::move(detail.projection);
    });
    guarded("upcoming work", course_id, [&] {
        const canvas::PenaltyValues rates = [](std::int64_t user_id) {
            return classmem::get_values(user_id, classmem::LATE_PENALTY_RATE);
        };
        for (auto& a : canvas::get_assignments(ctx, course_id, rates).assignments)
            if (a.state == dates::STATE_UPCOMING) p.remaining.push_back(std::move(a));
        // Rows with a rank come first, lowest rank leading; rows without one compare as equal and
        // keep the order they arrived in. Ranks none, 2, none, 0 become 0, 2, none, none.
        std::stable_sort(p.remaining.begin(), p.remaining.end(), [](const auto& a, const auto& b) {
            if (!a.urgency_rank || !b.urgency_rank) return a.urgency_rank.has_value() && !b.urgency_rank.has_value();
            return *a.urgency_rank < *b.urgency_rank;
        });
        // Cut only after sorting, so that the rows dropped are those at the end of the sorted
        // order.
        if (p.remaining.size() > REMAINING_LIMIT) p.remaining.resize(REMAINING_LIMIT);
    });

    // Numbered from 1 in this order; a number is taken only by a source that is added.
    auto add = [&p](std::string_view kind, std::string title, std::string url, std::string text) {
        canvas::Source s;
        s.n = static_cast<std::int64_t>(p.sources.size()) + 1;
        s.kind = std::string(kind);
        s.title = std::move(title);
        s.canvas_url = std::move(url);
        s.content_text = std::move(text);
        p.sources.push_back(std::move(s));
    };
    guarded("syllabus", course_id, [&] {
        auto record = canvas::syllabus_of_record(ctx, course_id);
        if (record && !record->content_text.empty())
            add(canvas::KIND_SYLLABUS, std::string(SYLLABUS_TITLE), record->canvas_url, record->content_text);
    });
    guarded("outline", course_id, [&] {
        auto outline = canvas::get_outline(ctx, course_id);
        if (!outline.units.empty())
            add(canvas::KIND_OUTLINE, std::string(OUTLINE_TITLE), canvas::modules_link(ctx, course_id),
                outline_text(outline.units));
    });
    guarded("announcements", course_id, [&] {
        auto announcements = canvas::get_announcements(ctx, course_id);
        // Keeps the first ones in the order they were returned; there is no sorting by date here.
        if (announcements.size() > ANNOUNCEMENT_LIMIT) announcements.resize(ANNOUNCEMENT_LIMIT);
        for (auto& a : announcements) {
            std::string title = "Announcement: " + a.title;
            // The date is added only if it parses; otherwise the title stands alone.
            if (a.posted_at && dates::parse_date(*a.posted_at))
                title += " (" + dates::short_display(*a.posted_at) + ")";
            add(canvas::KIND_ANNOUNCEMENT, std::move(title), a.canvas_url.value_or(""), std::move(a.text));
        }
    });
    return p;
}

// ---- the prompt ----

// At most six significant digits, no trailing zeros: 10, 12.5.
std::string number(double v) {
    return fmt::format("{:.6g}", v);
}
std::string one_place(double v) {
    // Keeps the decimal even when it is zero, unlike number: 90 gives "90.0" here and "90" there.
    return fmt::format("{:.1f}", v);
}

// Filters out the placeholder text as well as the empty one, so a line does not read "due"
// followed by a statement that there is no date.
bool dated(std::string_view due_display) {
    return !due_display.empty() && due_display != dates::NO_DUE_DATE;
}

// The header and closing frame whatever is known and are left out together when there is neither a
// grade nor a projection. Either half can appear without the other.
void grade_block(const Picture& p, std::vector<std::string>& out) {
    if (!p.grade && !p.projection) return;
    out.emplace_back(GRADES_HEADER);
    if (p.grade) {
        const auto& g = *p.grade;
        // A lone dash stands for no grade, so it is skipped like an empty text.
        if (!g.overall.empty() && g.overall != "—")
            out.push_back("- Current grade (Canvas's own, over graded work only): " + g.overall +
                          (g.letter.empty() ? "" : " " + g.letter));
        for (const auto& row : g.breakdown)
            out.push_back(fmt::format("- Category {}: worth {}% of the grade, {}", row.cat, row.weight,
                                      row.score ? fmt::format("{}% so far", *row.score) : "nothing graded yet"));
        for (const auto& m : g.missing) out.push_back(fmt::format("- Missing: {} ({})", m.title, m.due));
    }
    if (p.projection) {
        const auto& pr = *p.projection;
        out.push_back(fmt::format(
            "- If every remaining point were missed the course grade would be {}%; if every remaining point were "
            "earned, {}%. {} percentage points of the final grade are still in play.",
            one_place(pr.floor), one_place(pr.ceiling), one_place(pr.swing)));
        for (const auto& t : pr.targets) {
            // A target A at 90 starts its line with "- A (90%+): ".
            const std::string head = fmt::format("- {} ({}%+): ", t.letter, number(t.overall));
            // The order of these tests matters. An absent need must be caught before it is
            // dereferenced, and a need of zero or less counts as secured before the reachable flag
            // is consulted. A need of 85 that is reachable reads "needs an average of 85.0%"; a
            // need of 112.5 that is not reads "would need 112.5%".
            if (!t.need)
                out.push_back(head + "nothing is left to grade — this course's grade is settled.");
            else if (*t.need <= 0)
                out.push_back(head + "already secured no matter what happens to the remaining work.");
            else if (t.reachable)
                out.push_back(
                    head + fmt::format("needs an average of {}% across ALL the remaining work.", one_place(*t.need)));
            else
                out.push_back(head + fmt::format("would need {}% across the remaining work, so it is out of reach "
                                                 "without extra credit or a regrade. Say so plainly rather than "
                                                 "softening it.",
                                                 one_place(*t.need)));
        }
        // These are the projection's own open items, a separate list from the picture's upcoming
        // work but held to the same limit.
        for (std::size_t i = 0; i < pr.remaining.size() && i < REMAINING_LIMIT; ++i) {
            const auto& w = pr.remaining[i];
            std::string line = "- Still open: " + w.title;
            if (w.category && !w.category->empty()) line += " [" + *w.category + "]";
            line += " — worth " + one_place(w.share) + " points of the final grade";
            if (dated(w.due_display)) line += ", due " + w.due_display;
            out.push_back(std::move(line));
        }
        out.push_back(fmt::format("These assume {}.", fmt::join(pr.assumptions, "; ")));
    }
    out.emplace_back(GRADES_CLOSING);
}

void upcoming_block(const Picture& p, std::vector<std::string>& out) {
    if (p.remaining.empty()) return;
    out.emplace_back(UPCOMING_HEADING);
    for (const auto& a : p.remaining) {
        std::string line = "- " + a.title;
        if (a.category && !a.category->empty()) line += " [" + *a.category + "]";
        // A date is shown only when the row has a due date and its display text is not the
        // placeholder; the rest say so openly, so the model need not guess.
        line += a.due_at && dated(a.due_display) ? " — due " + a.due_display : std::string(" — no due date");
        // Zero points are left out like absent ones.
        if (a.points && static_cast<double>(*a.points) != 0.0) line += ", " + number(*a.points) + " points";
        out.push_back(std::move(line));
    }
}

// Tells the page both stored ids and how far the conversation has come. The cap is only reported
// beside the count; nothing in the turn stops at it.
OJson done_event(std::int64_t message_id, std::int64_t user_message_id, std::int64_t count) {
    return {{"type", "done"},
            {"message_id", message_id},
            {"user_message_id", user_message_id},
            {"exchanges", count},
            {"cap", config::settings().ai_class_chat_soft_cap}};
}

// The turn from the student's stored message on; the caller turns a failure into an error event.
void run_turn(const Turn& t, http::EventSink& sink) {
    const std::int64_t user_id = t.ctx.user_id;
    // The student's words are kept whatever happens next.
    const Message asked = add_message(user_id, t.course_id, "user", t.content);
    // Read after the insert, so the history already includes the question just asked and it is not
    // added to the prompt separately.
    const std::vector<Message> history = get_messages(user_id, t.course_id);
    const Picture picture = gather(t.ctx, t.course_id);
    std::vector<prompt::MemoryCard> cards;
    // Class memory is optional to the turn: a failed read leaves the cards empty and the chat goes
    // on.
    try {
        cards = classmem::prompt_cards(user_id, t.course_id);
    } catch (const std::exception& e) {
        logger()->error("class memory read failed; chatting without it. {}", e.what());
    }

    const std::vector<budget::Card> card_sizes = turn::card_sizes(cards);
    // One entry per source in the picture's order, because the plan refers back to sources by
    // index. Skipping or reordering entries here would attach the wrong text to a citation.
    std::vector<budget::Source> source_sizes;
    source_sizes.reserve(picture.sources.size());
    for (const auto& s : picture.sources)
        source_sizes.push_back({s.n.value_or(0), s.title ? std::string_view(*s.title) : std::string_view{}, s.kind,
                                s.canvas_url ? std::string_view(*s.canvas_url) : std::string_view{},
                                s.content_text ? std::string_view(*s.content_text) : std::string_view{}});
    std::vector<budget::Message> message_sizes;
    message_sizes.reserve(history.size());
    for (const auto& m : history) message_sizes.push_back({m.content});
    const budget::Plan plan = budget::plan(card_sizes, source_sizes, message_sizes,
                                           config::settings().ai_class_prompt_char_budget, SOURCE_CAP_SHARE);

    std::vector<prompt::MemoryCard> kept_cards;
    for (std::size_t i : plan.cards) kept_cards.push_back(cards[i]);
    std::vector<canvas::Source> kept_sources;
    for (const auto& kept : plan.sources) {
        // The copy keeps the number given when the picture was read. If [2] does not fit, the
        // prompt holds [1] and [3], so a citation still matches its source.
        canvas::Source s = picture.sources[kept.index];
        // A source may be kept with shortened text; the cached picture is not touched.
        if (kept.clipped) s.content_text = *kept.clipped;
        kept_sources.push_back(std::move(s));
    }
    nlohmann::json messages = nlohmann::json::array();
    messages.push_back({{"role", "system"}, {"content", build_system_prompt(picture, kept_cards, kept_sources)}});
    // Messages before first_message are dropped, so the oldest go first. With 12 stored and
    // first_message at 4, the messages at indexes 4 to 11 are sent after the system prompt.
    for (std::size_t i = plan.first_message; i < history.size(); ++i)
        messages.push_back({{"role", history[i].role}, {"content", history[i].content}});

    // Goes out ahead of the reply. If the sink refuses it, the turn ends before the relay starts,
    // and the question stays stored without an answer.
    if (auto context = turn::context_event(plan); context && !sink.data(*context)) return;
    // The callback stores the completed reply before building the done event, since that event
    // carries the new row's id. The exchange count comes from the store and so includes this
    // question.
    turn::relay(messages, t.model, sink, [&](const turn::Completed& reply) {
        const Message answered = add_message(user_id, t.course_id, "assistant", reply.text, reply.model, reply.usage);
        return done_event(answered.id, asked.id, exchanges(user_id, t.course_id));
    });
}

}  // namespace

// ---- the conversation ----

nlohmann::ordered_json to_json(const Message& m) {
    // Every key is present and an unset value becomes null, unlike a source's JSON, which omits
    // it. Both arms are wrapped so that the lambda has one return type.
    auto or_null = [](const auto& v) { return v ? OJson(*v) : OJson(nullptr); };
    return {{"id", m.id},
            {"user_id", m.user_id},
            {"course_id", m.course_id},
            {"role", m.role},
            {"content", m.content},
            {"model", or_null(m.model)},
            {"tokens_in", or_null(m.tokens_in)},
            {"tokens_out", or_null(m.tokens_out)},
            {"cost", or_null(m.cost)},
            {"created_at", m.created_at}};
}

// Ids grow with insertion, so this order is the order of the conversation; created_at is not used
// for sorting.
std::vector<Message> get_messages(std::int64_t user_id, std::int64_t course_id) {
    db::Connection conn(STORE);
    std::vector<Message> out;
    for (const auto& row :
         conn.query(fmt::format("SELECT {} FROM class_chat WHERE user_id = ? AND course_id = ? ORDER BY id", COLUMNS),
                    {user_id, course_id}))
        out.push_back(message_of(row));
    return out;
}

// The insert and the read back share one transaction, so the caller gets the row as stored, with
// its id and time. A student's message comes without model or usage, which leaves those columns
// null.
Message add_message(std::int64_t user_id, std::int64_t course_id, std::string_view role, const std::string& content,
                    const std::optional<std::string>& model, const std::optional<ai::Usage>& usage) {
    db::Connection conn(STORE);
    db::Transaction tx(conn);
    conn.run(R"sql(
        INSERT INTO class_chat (user_id, course_id, role, content, model, tokens_in, tokens_out, cost, created_at)
        VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?))sql",
             {user_id, course_id, role, content, model, usage ? usage->tokens_in : std::nullopt,
              usage ? usage->tokens_out : std::nullopt, usage ? usage->cost : std::nullopt, dates::now_iso()});
    auto row =
        conn.query_one(fmt::format("SELECT {} FROM class_chat WHERE id = ?", COLUMNS), {conn.last_insert_rowid()});
    // Thrown before the commit, so a message that cannot be returned is not committed either.
    if (!row) throw db::Error(0, "database write failed: the new message could not be read back");
    tx.commit();
    return message_of(*row);
}

// Removes the stored conversation only. The cached picture stays, as it holds course facts and no
// messages.
std::int64_t clear(std::int64_t user_id, std::int64_t course_id) {
    db::Connection conn(STORE);
    db::Transaction tx(conn);
    auto deleted = conn.run("DELETE FROM class_chat WHERE user_id = ? AND course_id = ?", {user_id, course_id});
    tx.commit();
    return deleted;
}

// Counts the student's messages, not the replies: three questions of which one got no answer make
// three exchanges.
std::int64_t exchanges(std::int64_t user_id, std::int64_t course_id) {
    db::Connection conn(STORE);
    auto row =
        conn.query_one("SELECT COUNT(*) AS n FROM class_chat WHERE user_id = ? AND course_id = ? AND role = 'user'",
                       {user_id, course_id});
    return row ? row->integer("n").value_or(0) : 0;
}

// ---- the picture ----

Picture gather(const canvas::Context& ctx, std::int64_t course_id) {
    // The data source is part of the key, so switching it does not bring up a picture read from
    // the other one.
    const CacheKey key{ctx.user_id, course_id, ctx.source};
    {
        std::lock_guard lock(cache_mutex);
        // The returned copy is made while the lock is held, because another thread may replace or
        // clear the entry as soon as it is released.
        if (auto it = cache.find(key); it != cache.end() && Clock::now() < it->second.expires)
            return it->second.picture;
    }
    // Read outside the lock: two turns that miss at once both read, and the later store wins with
    // the same content.
    Picture picture = read_picture(ctx, course_id);
    std::lock_guard lock(cache_mutex);
    // The lifetime starts when the read has finished, not when it began, so a slow read does not
    // use it up.
    cache.insert_or_assign(key, Cached{Clock::now() + GATHER_TTL, picture});
    return picture;
}

// Drops the pictures of all students and courses at once.
void clear_cache() {
    std::lock_guard lock(cache_mutex);
    cache.clear();
}

std::string build_system_prompt(const Picture& picture, std::span<const prompt::MemoryCard> cards,
                                std::span<const canvas::Source> sources) {
    std::vector<std::string> lines;
    lines.emplace_back(OPENING);
    if (picture.identity) lines.push_back("Course: " + *picture.identity + ".");
    grade_block(picture, lines);
    upcoming_block(picture, lines);
    for (auto& line : prompt::class_memory_lines(cards)) lines.push_back(std::move(line));
    lines.emplace_back(SOURCES_HEADING);
    for (const auto& s : sources)
        lines.push_back(prompt::source_line(s.n.value_or(0), s.title.value_or(""), s.kind, s.content_text.value_or(""),
                                            " (link only: " + s.canvas_url.value_or("") + ")"));
    lines.emplace_back(CLOSING);
    return fmt::format("{}", fmt::join(lines, "\n"));
}

// Turns a standard exception from the turn into an error event on the stream. Store failures have
// their own handler so that the student is told the reason; other failures get a general message,
// with the details only in the log. The result of the last send is ignored because nothing follows
// it.
void stream_reply(const Turn& t, http::EventSink& sink) {
    try {
        run_turn(t, sink);
    } catch (const db::Error& e) {
        logger()->error("class chat turn failed in the store: {}", e.what());
        (void)sink.data(turn::error_event(db::save_reason(e)));
    } catch (const std::exception& e) {
        logger()->error("class chat turn failed: {}", e.what());
        (void)sink.data(turn::error_event("the chat failed — try again"));
    }
}

}  // namespace tw::classchat
