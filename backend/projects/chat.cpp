/*
 * Carries one chat turn from the student's message to the stored reply. The turn is first
 * prepared: the message is saved, a character budget picks what fits, and the prompt is built from
 * that. The model's reply is then relayed to the page, and a completion callback checks its
 * citations, stores it and starts the summary. The facts cache and the replaceable checker are
 * shared by all turns, each under its own mutex, which is not held during a Canvas call or a
 * check. Source rows travel by shared_ptr because jobs on the check pool can outlive the turn.
 */
#include "projects/chat.hpp"

#include <openssl/evp.h>

#include <cmath>
#include <future>
#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "ai/ai.hpp"
#include "ai/prompt.hpp"
#include "ai/turn.hpp"
#include "canvas/assignments.hpp"
#include "core/config.hpp"
#include "core/dates.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/pool.hpp"
#include "core/text.hpp"
#include "projects/threadsum.hpp"
#include "records/db.hpp"

namespace tw::chat {
namespace {

using OJson = nlohmann::ordered_json;

auto logger() {
    return log::get("chat");
}

// ---- the facts cache ----

using FactsClock = std::chrono::steady_clock;
// The expiry is on the steady clock, so a change of the system time neither stretches nor shortens
// an entry's life.
struct CachedFacts {
    FactsClock::time_point expires;
    Facts facts;
};
std::mutex facts_mutex;
// Keyed by {course_id, assignment_id} and guarded by facts_mutex. An expired entry stays until a
// successful lookup overwrites it or the cache is cleared.
std::map<std::pair<std::int64_t, std::int64_t>, CachedFacts> facts_cache;

// A points value as Canvas wrote it: 10 stays 10, 10.5 stays 10.5, and 100.0 stays 100.0.
std::string points_text(const canvas::Number& points) {
    if (points.is_integer()) return fmt::format("{}", static_cast<std::int64_t>(static_cast<double>(points)));
    std::string text = fmt::format("{}", static_cast<double>(points));
    // A text that already has a point or an exponent is left alone, and the finite test keeps
    // "inf" from becoming "inf.0".
    if (std::isfinite(static_cast<double>(points)) && text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

// Every started group of 3 bytes takes 4 characters: 5 bytes give 4 * ((5 + 2) / 3) = 8.
// EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator and is not
// in the count it returns.
std::string base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int written =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(std::max(written, 0)));
    return out;
}

// "png" from "/x/3_Graph.PNG"; a .jpg is image/jpeg.
std::string image_subtype(std::string_view path) {
    std::string ext = text::lower(std::filesystem::path(path).extension().string());
    if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
    return ext == "jpg" ? "jpeg" : ext;
}

bool has_text(const std::optional<std::string>& text) {
    return text && !text->empty();
}

// A file that also has text counts as a text source and is not attached; an empty text counts as
// none.
bool is_image(const projects::SourceRow& s) {
    return s.media_path && !has_text(s.content_text);
}

// ---- the checker ----

std::vector<citecheck::Citation> real_check(const std::string& reply, std::int64_t project_id,
                                            const std::vector<projects::SourceRow>& sources) {
    return citecheck::check(reply, *citecheck::project_index(project_id, sources));
}

std::mutex checker_mutex;
// Guarded by checker_mutex and never left empty, so a job can call its copy without a test.
Checker checker = real_check;

// Hands out a copy, so the check runs without the lock and a set_checker during it affects only
// later turns.
Checker current_checker() {
    std::lock_guard lock(checker_mutex);
    return checker;
}

// Keeps the shape of a real result, with an empty citations array, so readers of `citations` need
// no special case.
nlohmann::ordered_json skipped_check(std::string_view reason) {
    return {{"citations", nlohmann::ordered_json::array()}, {"skipped", reason}};
}

// The project's index is built while the model writes, so the reply's check finds it ready.
void warm_index(std::int64_t project_id, const std::shared_ptr<const std::vector<projects::SourceRow>>& sources) {
    // The job holds its own reference to the rows, as the turn may end first. A failure is only
    // logged, since the real check asks for the index again itself.
    const bool queued = pool::named(pool::Name::check).submit([project_id, sources] {
        try {
            (void)citecheck::project_index(project_id, *sources);
        } catch (const std::exception& e) {
            logger()->warn("citation index for project {} not built: {}", project_id, e.what());
        }
    });
    if (!queued) logger()->warn("citation index for project {} not queued; the check builds it.", project_id);
}

// Memory is optional: without a reader, or when it throws, the turn goes on with no cards.
std::vector<Card> read_cards(const CardReader& reader, std::int64_t user_id, std::int64_t course_id) {
    if (!reader) return {};
    try {
        return reader(user_id, course_id);
    } catch (const std::exception& e) {
        logger()->error("class memory read failed; chatting without it. {}", e.what());
        return {};
    }
}

// The turn from its prepared request on; the caller turns a store failure into an error event.
void run_turn(const Turn& turn, const CardReader& card_reader, http::EventSink& sink) {
    auto prepared = prepare_turn(turn, card_reader);
    if (!prepared) {
        (void)sink.data(turn::error_event(UNKNOWN_THREAD));
        return;
    }
    // A refused event ends the turn before the model is called; the student's message is already
    // stored by then.
    if (prepared->context && !sink.data(*prepared->context)) return;
    warm_index(prepared->project_id, prepared->sources);

    turn::relay(prepared->messages, turn.model, sink, [&](const turn::Completed& reply) {
        // The check comes before the store, because its result is saved in the same row as the
        // reply. The wait is bounded, so a slow check delays the row by no more than the limit.
        const auto checked = check_reply(reply.text, prepared->project_id, prepared->sources);
        const projects::Message answered =
            projects::add_message(turn.thread_id, "assistant", reply.text, reply.model, reply.usage, checked);
        // Gets the summary as it was read before this turn, plus the two new texts. A failure is
        // logged and `done` still follows.
        if (auto kicked = threadsum::kick(turn.thread_id, prepared->summary, turn.content, reply.text); !kicked)
            logger()->warn("summary kick failed; the reply is unaffected. {}", kicked.error());
        // Between usage and done; a page gone by now misses only these, the reply is stored.
        if (checked) {
            // The ordered JSON keeps insertion order, so `type` comes first and the stored check's
            // fields follow it.
            turn::OJson check_event = {{"type", "check"}};
            for (const auto& [key, value] : checked->items()) check_event[key] = value;
            (void)sink.data(check_event);
        }
        return turn::OJson{{"type", "done"}, {"message_id", answered.id}, {"user_message_id", prepared->asked.id}};
    });
}

}  // namespace

// ---- facts ----

nlohmann::ordered_json to_json(const Facts& facts) {
    OJson rubric = OJson::array();
    for (const auto& c : facts.rubric) rubric.push_back(canvas::to_json(c));
    return {{"title", facts.title},
            {"course", facts.course},
            {"due_display", facts.due_display},
            {"points", json::or_null(facts.points)},
            {"due_at", json::or_null(facts.due_at)},
            {"rubric", std::move(rubric)}};
}

std::optional<Facts> assignment_facts(const canvas::Context& ctx, std::int64_t course_id, std::int64_t assignment_id) {
    const auto key = std::pair{course_id, assignment_id};
    {
        // The lock covers only the lookup and is released before Canvas is asked, so a slow answer
        // does not hold up other turns. Two turns that miss together may both ask, and the later
        // one overwrites the entry.
        std::lock_guard lock(facts_mutex);
        if (auto it = facts_cache.find(key); it != facts_cache.end() && FactsClock::now() < it->second.expires)
            return it->second.facts;
    }
    canvas::AssignmentList list;
    try {
        list = canvas::get_assignments(ctx, course_id);
    } catch (const std::exception& e) {
        logger()->warn("assignment facts lookup failed; chatting without them. {}", e.what());
        return std::nullopt;
    }
    // Neither this case, nor a thrown error, nor an unlisted assignment is cached, so the next
    // call asks Canvas again.
    if (!list.connected) return std::nullopt;
    for (const auto& a : list.assignments) {
        if (a.id != assignment_id) continue;
        Facts facts{a.title,
                    a.course.value_or(""),
                    a.due_display.empty() ? std::string(dates::NO_DUE_DATE) : a.due_display,
                    a.points,
                    a.due_at,
                    a.rubric};
        std::lock_guard lock(facts_mutex);
        // An expired entry may still sit under this key; a plain insert would keep it and its old
        // time.
        facts_cache.insert_or_assign(key, CachedFacts{FactsClock::now() + FACTS_TTL, facts});
        return facts;
    }
    return std::nullopt;
}

void clear_facts_cache() {
    std::lock_guard lock(facts_mutex);
    facts_cache.clear();
}

// ---- the prompt ----

std::string build_system_prompt(const PromptInput& in) {
    std::string out;
    // The line feed goes before each line but the first, so the prompt does not end in one.
    auto line = [&out](std::string_view text) {
        if (!out.empty()) out += '\n';
        out.append(text);
    };
    line(OPENING);
    if (in.facts) {
        const Facts& f = *in.facts;
        // Reads like "Assignment: Essay (History) — due Friday, 10.5 points."; the course and the
        // points drop out when absent.
        std::string facts = "Assignment: " + f.title;
        if (!f.course.empty()) facts.append(" (").append(f.course).append(")");
        facts.append(" — due ").append(f.due_display);
        if (f.points) facts.append(", ").append(points_text(*f.points)).append(" points");
        facts += '.';
        line(facts);
    }
    if (!in.plan.cards.empty()) {
        std::vector<Card> kept;
        kept.reserve(in.plan.cards.size());
        // The plan holds positions in in.cards, so the span must be the same list, in the same
        // order, that the budget was given.
        for (std::size_t i : in.plan.cards) kept.push_back(in.cards[i]);
        for (const auto& l : prompt::class_memory_lines(kept)) line(l);
    }
    line(SOURCES_HEADING);
    for (const auto& kept : in.plan.sources) {
        // kept.index is the place in the list, while s.n is the number shown. Printing s.n keeps
        // the prompt's [n] in step with the numbers the citation check uses.
        const projects::SourceRow& s = in.sources[kept.index];
        // The budget's clipped text goes before the full one; using the full text here would
        // overrun what the plan allowed.
        std::string_view text;
        if (kept.clipped)
            text = *kept.clipped;
        else if (s.content_text)
            text = *s.content_text;
        const std::string link = " (link only: " + s.canvas_url.value_or("") + ")";
        line(prompt::source_line(s.n, s.title.value_or(""), s.kind, text,
                                 s.media_path ? (in.vision ? IMAGE_ATTACHED : IMAGE_UNVIEWABLE) : link));
    }
    if (!in.siblings.empty()) {
        line(SIBLINGS_HEADING);
        for (const auto& sib : in.siblings) line("- " + sib.title + ": " + sib.summary);
    }
    line(CLOSING);
    return out;
}

nlohmann::json content_blocks(std::string_view text, std::span<const Image> images) {
    nlohmann::json blocks = nlohmann::json::array();
    blocks.push_back({{"type", "text"}, {"text", text}});
    for (const auto& image : images) {
        // A file that cannot be read is skipped, so the result may hold the text block alone.
        auto bytes = text::read_file(image.path);
        if (!bytes) {
            logger()->warn("image source [{}] unreadable at {}; sending without it.", image.n, image.path);
            continue;
        }
        blocks.push_back(
            {{"type", "image_url"},
             {"image_url", {{"url", "data:image/" + image_subtype(image.path) + ";base64," + base64(*bytes)}}}});
    }
    return blocks;
}

// ---- checked citations ----

Checker set_checker(Checker replacement) {
    std::lock_guard lock(checker_mutex);
    Checker previous = std::move(checker);
    // Falling back to real_check keeps the stored function callable; calling an empty
    // std::function throws.
    checker = replacement ? std::move(replacement) : Checker(real_check);
    return previous;
}

std::optional<nlohmann::ordered_json> check_reply(
    const std::string& reply, std::int64_t project_id,
    const std::shared_ptr<const std::vector<projects::SourceRow>>& sources) {
    // Without markers there is nothing to check: no job is queued, and run_turn sends no check
    // event.
    if (!citecheck::has_markers(reply)) return std::nullopt;
    // The job owns everything it reads: a turn that stops waiting leaves it to finish alone.
    auto answer = std::make_shared<std::promise<std::vector<citecheck::Citation>>>();
    // This future comes from a promise, so destroying it does not block as one from std::async
    // would. That lets the function return at the limit while the job runs on.
    auto checked = answer->get_future();
    // A null pointer becomes an empty list, since the job dereferences it.
    auto sources_held = sources ? sources : std::make_shared<const std::vector<projects::SourceRow>>();
    const bool queued =
        pool::named(pool::Name::check).submit([answer, run = current_checker(), reply, project_id, sources_held] {
            try {
                answer->set_value(run(reply, project_id, *sources_held));
            } catch (...) {
                // Carries the error over to this thread, where get() below throws it again.
                answer->set_exception(std::current_exception());
            }
        });
    if (!queued) {
        logger()->warn("citation check not queued; the reply goes unchecked.");
        return skipped_check(CHECK_FAILED);
    }
    const std::chrono::milliseconds limit{config::settings().ai_citation_check_ms};
    // The limit also counts the time the job spends queued, so a busy pool can use it up before
    // the check starts.
    if (checked.wait_for(limit) != std::future_status::ready) {
        logger()->warn("citation check past {} ms; the reply goes unchecked.", limit.count());
        return skipped_check(CHECK_TOO_SLOW);
    }
    try {
        OJson citations = OJson::array();
        for (const auto& c : checked.get()) citations.push_back(citecheck::to_json(c));
        return OJson{{"citations", std::move(citations)}};
    } catch (const std::exception& e) {
        logger()->error("citation check failed; the reply goes unchecked. {}", e.what());
        return skipped_check(CHECK_FAILED);
    }
}

// ---- a turn ----

std::optional<Prepared> prepare_turn(const Turn& turn, const CardReader& card_reader) {
    const std::int64_t user_id = turn.ctx.user_id;
    // The lookup takes the user's id and comes before any write, so a thread it does not find
    // leaves nothing behind.
    auto found = projects::get_thread(user_id, turn.thread_id);
    if (!found) return std::nullopt;
    // The student's words are kept whatever happens next.
    Prepared out{projects::add_message(turn.thread_id, "user", turn.content),
                 found->thread.summary,
                 std::nullopt,
                 nlohmann::json::array(),
                 found->project.id,
                 nullptr};
    // Read after the new message is stored, so the list includes it; the code below takes
    // history.back() as the newest turn.
    const std::vector<projects::Message> history = projects::get_messages(turn.thread_id);
    const std::vector<Card> cards = read_cards(card_reader, user_id, found->project.course_id);

    const std::vector<budget::Card> card_sizes = turn::card_sizes(cards);
    std::vector<budget::Source> source_sizes;
    source_sizes.reserve(found->sources.size());
    // Pushed in the order of found->sources, because the plan's kept.index is later used on that
    // list. A missing title, link or text is passed as empty.
    for (const auto& s : found->sources)
        source_sizes.push_back({s.n, s.title ? std::string_view(*s.title) : std::string_view{}, s.kind,
                                s.canvas_url ? std::string_view(*s.canvas_url) : std::string_view{},
                                s.content_text ? std::string_view(*s.content_text) : std::string_view{}});
    std::vector<budget::Message> message_sizes;
    message_sizes.reserve(history.size());
    for (const auto& m : history) message_sizes.push_back({m.content});
    const budget::Plan plan =
        budget::plan(card_sizes, source_sizes, message_sizes, config::settings().ai_prompt_char_budget);
    out.context = turn::context_event(plan);

    const bool vision = config::supports_vision(turn.model);
    const auto facts = assignment_facts(turn.ctx, found->project.course_id, found->project.assignment_id);
    const auto siblings = projects::sibling_summaries(found->project.id, turn.thread_id);
    // PromptInput holds references and spans, so these locals have to live until the call returns.
    const std::string system = build_system_prompt({found->sources, plan, cards, facts, siblings, vision});

    out.messages.push_back({{"role", "system"}, {"content", system}});
    // History before the plan's first message is left out: with 5 messages and first_message 3,
    // those at 3 and 4 follow the system prompt.
    for (std::size_t i = plan.first_message; i < history.size(); ++i)
        out.messages.push_back({{"role", history[i].role}, {"content", history[i].content}});

    std::vector<Image> images;
    for (const auto& kept : plan.sources) {
        const auto& s = found->sources[kept.index];
        // Only sources the budget kept are looked at, so an image dropped from the prompt is not
        // attached either.
        if (is_image(s)) images.push_back({s.n, *s.media_path});
    }
    // Replaces the newest message with its block form. This relies on the plan keeping that
    // message; otherwise back() would be the system prompt.
    if (vision && !images.empty())
        out.messages.back() = {{"role", "user"}, {"content", content_blocks(history.back().content, images)}};
    // The move empties found->sources, so it has to come after the last use of the plan's indexes.
    out.sources = std::make_shared<const std::vector<projects::SourceRow>>(std::move(found->sources));
    return out;
}

// A store failure is reported with the reason from save_reason; other exceptions send a fixed text
// and leave the detail to the log.
void stream_reply(const Turn& turn, const CardReader& cards, http::EventSink& sink) {
    try {
        run_turn(turn, cards, sink);
    } catch (const db::Error& e) {
        logger()->error("chat turn failed in the store: {}", e.what());
        (void)sink.data(turn::error_event(db::save_reason(e)));
    } catch (const std::exception& e) {
        logger()->error("chat turn failed: {}", e.what());
        (void)sink.data(turn::error_event("the chat failed — try again"));
    }
}

}  // namespace tw::chat
