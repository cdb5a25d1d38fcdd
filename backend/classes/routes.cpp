#include "classes/routes.hpp"

#include "canvas/routes.hpp"
#include "classes/classchat.hpp"
#include "classes/classmem.hpp"
#include "classes/classscan.hpp"
#include "core/config.hpp"
#include "core/dates.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "records/db.hpp"
#include "records/overrides.hpp"
#include "records/saving.hpp"

// A write whose store fails answers `saved` false with the cause in words (records::saving); a
// read whose store fails answers what it has, logged.

namespace tw::classes {
namespace {

constexpr std::string_view NOT_READ = "This class hasn't been read yet.";

constexpr std::string_view BLANK_CARD = "A card needs a name and a note.";
constexpr std::string_view DUPLICATE_CARD = "This class already has a card with that name.";

struct CardIn {
    std::string kind;
    std::string title;
    std::string content;
};
struct CardEditIn {
    std::optional<std::string> title;
    std::optional<std::string> content;
    std::optional<bool> pinned;
    std::optional<bool> dismissed;
};

struct MessageIn {
    std::string content;
    std::optional<std::string> model;
    static MessageIn read(http::body::Reader& r) {
        MessageIn in{r.required_text("content"), r.optional_text("model")};
        if (in.model && text::is_blank(*in.model)) in.model.reset();  // no pick: the default model
        return in;
    }
};

auto logger() {
    return log::get("classes");
}

std::int64_t user_id() {
    return config::settings().user_id;
}

http::Res post_card(const http::Req& req) {
    auto in = http::body::parse<CardIn>(req, [](http::body::Reader& r) {
        return CardIn{r.text_or("kind", "rule"), r.required_text("title"), r.required_text("content")};
    });
    if (!in) return std::move(in.error());
    auto card = classmem::add_card(user_id(), req.path_int("course_id"), in->kind, in->title, in->content);
    if (!card) return http::ok({{"saved", false}, {"reason", DUPLICATE_CARD}});
    if (!*card) return http::ok({{"saved", false}, {"reason", BLANK_CARD}});
    auto answer = classmem::to_json(**card);
    answer["saved"] = true;
    return http::ok(answer);
}

http::Res patch_card(const http::Req& req) {
    auto in = http::body::parse<CardEditIn>(req, [](http::body::Reader& r) {
        return CardEditIn{r.optional_text("title"), r.optional_text("content"), r.optional_bool("pinned"),
                          r.optional_bool("dismissed")};
    });
    if (!in) return std::move(in.error());
    auto card =
        classmem::update_card(user_id(), req.path_int("card_id"), in->title, in->content, in->pinned, in->dismissed);
    if (!card) return http::ok({{"found", true}, {"saved", false}, {"reason", DUPLICATE_CARD}});
    if (!*card) return http::ok({{"found", false}});
    auto answer = classmem::to_json(**card);
    answer["saved"] = true;
    return http::ok(answer);
}

// The stored instructor reading; it never starts work (the class's first scan fills it).
http::Res get_instructor(const http::Req& req) {
    auto stored = classmem::get_instructor(user_id(), req.path_int("course_id"));
    if (!stored) return http::ok({{"found", false}, {"name", nullptr}, {"reason", NOT_READ}});
    const auto& f = stored->fields;
    if (f.error)
        return http::ok(
            {{"found", false}, {"name", f.name}, {"school", json::or_null(f.school)}, {"reason", *f.error}});
    auto tags = nlohmann::ordered_json::array();
    for (const auto& t : f.tags) tags.push_back({{"name", t.name}, {"count", t.count}});
    return http::ok(nlohmann::ordered_json{{"found", true},
                                           {"reason", nullptr},
                                           {"name", f.name},
                                           {"department", json::or_null(f.department)},
                                           {"school", json::or_null(f.school)},
                                           {"rating", json::or_null(f.rating)},
                                           {"difficulty", json::or_null(f.difficulty)},
                                           {"would_take_again", json::or_null(f.would_take_again)},
                                           {"num_ratings", json::or_null(f.num_ratings)},
                                           {"tags", tags},
                                           {"rmp_url", json::or_null(f.rmp_url)},
                                           {"summary", json::or_null(f.summary)},
                                           {"summary_error", json::or_null(f.summary_error)},
                                           {"fetched_at", stored->fetched_at}});
}

// ---- the deck and its scan ----

// When the scan last read the class, in the student's zone ("Dec 18, 3:04 PM"): only a scan that
// finished well has read it.
http::Json last_read_display(const std::optional<classmem::Scan>& scan) {
    if (!scan || scan->status != classmem::to_string(classmem::ScanStatus::Ok)) return nullptr;
    const auto when = dates::parse_date(scan->finished_at);
    if (!when) return nullptr;
    const auto labels = dates::labels(*when);
    return labels.day + ", " + labels.time;
}

// Reading a deck that was never scanned (or whose scan was abandoned) is what starts its scan; a
// scan that closed is run again only by the rescan route. With ?dismissed=1 the answer also lists
// the cards the student dismissed, so they can be restored.
http::Res get_memory(const http::Req& req) {
    auto ctx = canvas::context_param(req);
    if (!ctx) return std::move(ctx.error());
    const auto course_id = req.path_int("course_id");
    const bool with_dismissed = req.query_value("dismissed") == "1";
    auto answer = db::degrade(*logger(), "class memory read failed; answering an empty deck.", [&] {
        auto scan = classmem::latest_scan(ctx->user_id, course_id);
        if (!scan || classscan::is_stale(*scan)) scan = classscan::first_scan(*ctx, course_id);
        auto syllabus = overrides::get_syllabus(ctx->user_id, course_id);
        http::Json out{{"cards", classmem::to_json(classmem::get_cards(ctx->user_id, course_id))},
                       {"scan", scan ? classmem::to_json(*scan) : http::Json(nullptr)},
                       {"last_read_display", last_read_display(scan)},
                       {"has_syllabus", syllabus && syllabus->text && !text::is_blank(*syllabus->text)}};
        if (with_dismissed) {
            auto all = classmem::get_cards(ctx->user_id, course_id, classmem::Dismissed::Include, std::nullopt);
            std::erase_if(all, [](const classmem::Card& c) { return !c.dismissed; });
            out["dismissed"] = classmem::to_json(all);
        }
        return out;
    });
    if (answer) return http::ok(*answer);
    http::Json empty{
        {"cards", http::Json::array()}, {"scan", nullptr}, {"last_read_display", nullptr}, {"has_syllabus", false}};
    if (with_dismissed) empty["dismissed"] = http::Json::array();
    return http::ok(empty);
}

// Rescan: the scan already running, or a new one.
http::Res post_scan(const http::Req& req) {
    auto ctx = canvas::context_param(req);
    if (!ctx) return std::move(ctx.error());
    return http::ok(classmem::to_json(classscan::kick(*ctx, req.path_int("course_id"))));
}

// ---- the class chat ----

http::Res get_chat(const http::Req& req) {
    auto ctx = canvas::context_param(req);
    if (!ctx) return std::move(ctx.error());
    const auto course_id = req.path_int("course_id");
    auto stored = db::degrade(*logger(), "class chat read failed; answering an empty conversation.", [&] {
        return std::pair{classchat::get_messages(ctx->user_id, course_id),
                         classchat::exchanges(ctx->user_id, course_id)};
    });
    http::Json messages = http::Json::array();
    if (stored)
        for (const auto& m : stored->first) messages.push_back(classchat::to_json(m));
    // The same picture the next turn prompts with, so the page can link the [n] of earlier replies.
    http::Json sources = http::Json::array();
    for (const auto& s : classchat::gather(*ctx, course_id).sources)
        sources.push_back({{"n", json::or_null(s.n)},
                           {"kind", s.kind},
                           {"title", json::or_null(s.title)},
                           {"canvas_url", json::or_null(s.canvas_url)}});
    return http::ok({{"messages", std::move(messages)},
                     {"sources", std::move(sources)},
                     {"exchanges", stored ? stored->second : 0},
                     {"cap", config::settings().ai_class_chat_soft_cap}});
}

// Always an event stream once the request is well formed.
http::Res post_chat(const http::Req& req) {
    auto ctx = canvas::context_param(req);
    if (!ctx) return std::move(ctx.error());
    auto in = http::parse<MessageIn>(req);
    if (!in) return std::move(in.error());
    classchat::Turn turn{std::move(*ctx), req.path_int("course_id"), std::move(in->content), std::move(in->model)};
    return http::event_stream([turn = std::move(turn)](http::EventSink& sink) { classchat::stream_reply(turn, sink); });
}

http::Res delete_chat(const http::Req& req) {
    auto ctx = canvas::context_param(req);
    if (!ctx) return std::move(ctx.error());
    return http::ok({{"cleared", classchat::clear(ctx->user_id, req.path_int("course_id"))}});
}

}  // namespace

void register_routes(http::Router& router) {
    router.post("/api/classes/{course_id:int}/memory", records::saving(post_card));
    router.patch("/api/memory/{card_id:int}", records::saving(patch_card));
    router.get("/api/classes/{course_id:int}/memory", get_memory);
    router.post("/api/classes/{course_id:int}/scan", records::saving(post_scan));
    router.get("/api/classes/{course_id:int}/instructor", get_instructor);
    router.get("/api/classes/{course_id:int}/chat", get_chat);
    router.post("/api/classes/{course_id:int}/chat", post_chat);
    router.del("/api/classes/{course_id:int}/chat", records::saving(delete_chat, "cleared"));
}

}  // namespace tw::classes
