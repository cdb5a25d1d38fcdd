/*
 * Turns HTTP requests about projects, uploads, threads, messages and assignments into calls on the
 * projects store and the chat code, and their results into JSON. Handlers with a JSON body parse
 * it into a small struct through its static `read`, and a parse error is returned before the store
 * is touched. Reads go through `db::degrade`, so a failing store gives the same answer as finding
 * nothing. Writes are wrapped in `records::saving` when `register_routes` binds them, except
 * posting a message, which answers as an event stream.
 */
#include "projects/routes.hpp"

#include <algorithm>

#include "canvas/routes.hpp"
#include "core/config.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/youtube.hpp"
#include "projects/links.hpp"
#include "projects/projects.hpp"
#include "records/db.hpp"
#include "records/materials.hpp"
#include "records/saving.hpp"

// Every answer is 200 with its refusal in words (a store that fails included, through
// records::saving); only a malformed request is a 422.

namespace tw::projects {
namespace {

auto logger() {
    return log::get("projects");
}

// The braces in `read` evaluate left to right, so fields are read in the order they are listed,
// which must also be the order the members are declared in. The other body structs here rely on
// the same rule.
struct ProjectIn {
    std::int64_t assignment_id;
    std::int64_t course_id;
    static ProjectIn read(http::body::Reader& r) {
        return {r.required_int("assignment_id"), r.required_int("course_id")};
    }
};
struct ThreadIn {
    std::optional<std::string> title;
    static ThreadIn read(http::body::Reader& r) { return {r.optional_text("title")}; }
};
struct RenameIn {
    std::string title;
    static RenameIn read(http::body::Reader& r) { return {r.required_text("title")}; }
};
struct MessageIn {
    std::string content;
    std::optional<std::string> model;
    static MessageIn read(http::body::Reader& r) {
        MessageIn in{r.required_text("content"), r.optional_text("model")};
        // A model of "  " ends up the same as a missing one. Content gets no such blank check
        // here.
        if (in.model && text::is_blank(*in.model)) in.model.reset();  // no pick: the default model
        return in;
    }
};
struct AssignmentIn {
    std::string title;
    std::optional<std::int64_t> course_id;
    std::optional<std::string> due_at;
    std::optional<double> points;
    std::optional<std::string> description;
    static AssignmentIn read(http::body::Reader& r) {
        return {r.required_text("title"), r.optional_int("course_id"), r.optional_text("due_at"),
                r.optional_number("points"), r.optional_text("description")};
    }
};

// How videos are asked about, as configured when the request came.
links::YouTube youtube_calls() {
    return links::YouTube{youtube::settings_from_config()};
}

// All four keys are present in either case, so without a project the page gets a null project and
// two empty arrays.
http::Json payload_answer(const std::optional<Payload>& payload) {
    http::Json sources = http::Json::array();
    http::Json threads = http::Json::array();
    if (payload) {
        for (const auto& s : payload->sources) sources.push_back(to_json(s));
        for (const auto& t : payload->threads) threads.push_back(to_json(t));
    }
    return {{"exists", payload.has_value()},
            {"project", payload ? to_json(payload->project) : http::Json(nullptr)},
            {"sources", std::move(sources)},
            {"threads", std::move(threads)}};
}

http::Res post_project(const http::Req& req) {
    auto ctx = canvas::context_param(req);
    if (!ctx) return std::move(ctx.error());
    auto in = http::parse<ProjectIn>(req);
    if (!in) return std::move(in.error());
    return http::ok(to_json(start_project(*ctx, in->assignment_id, in->course_id, youtube_calls())));
}

http::Res get_project_route(const http::Req& req) {
    const auto assignment_id = req.path_int("assignment_id");
    // Two optionals are nested here: the outer is empty when the read failed, the inner when no
    // project exists. `value_or` flattens them into one.
    auto payload = db::degrade(*logger(), "project read failed; answering no project.", [&] {
                       return get_project(config::user_id(), assignment_id);
                   }).value_or(std::nullopt);
    return http::ok(payload_answer(payload));
}

http::Res post_upload(const http::Req& req) {
    // The part named "file"; a part without a file name arrives as a plain field and is saved
    // under "upload".
    const auto assignment_id = req.path_int("assignment_id");
    const auto user_id = config::user_id();
    // The result has two layers. An empty outer optional means the request had no such part and is
    // a 422, while an error inside it is a refusal in words, answered with 200.
    auto upload = materials::upload_of(req, UPLOAD_NOT_STORED);
    if (!upload) return http::unprocessable({{{"body", "file"}, "field required", "value_error.missing"}});
    std::expected<SourceRow, std::string> saved =
        *upload ? add_upload(user_id, assignment_id, **upload) : std::unexpected(upload->error());
    if (!saved) return http::ok({{"saved", false}, {"reason", saved.error()}});
    return http::ok({{"saved", true}, {"source", to_json(*saved)}});
}

http::Res post_thread(const http::Req& req) {
    auto in = http::parse<ThreadIn>(req);
    if (!in) return std::move(in.error());
    auto thread = create_thread(config::user_id(), req.path_int("assignment_id"), in->title);
    if (!thread) return http::ok({{"created", false}, {"reason", NO_PROJECT}});
    // The flag is added beside the thread's own fields, not around them.
    auto answer = to_json(*thread);
    answer["created"] = true;
    return http::ok(answer);
}

http::Res patch_thread(const http::Req& req) {
    auto in = http::parse<RenameIn>(req);
    if (!in) return std::move(in.error());
    // This has to come before `rename_thread`, which leaves refusing a blank title to its caller.
    if (text::is_blank(in->title)) return http::ok({{"saved", false}, {"reason", THREAD_NEEDS_NAME}});
    auto thread = rename_thread(config::user_id(), req.path_int("thread_id"), in->title);
    if (!thread) return http::ok({{"found", false}});
    auto answer = to_json(*thread);
    answer["saved"] = true;
    return http::ok(answer);
}

// Always an event stream once the request is well formed, an unknown thread included.
http::Res post_message(const http::Req& req, const chat::CardReader& cards) {
    auto ctx = canvas::context_param(req);
    if (!ctx) return std::move(ctx.error());
    auto in = http::parse<MessageIn>(req);
    if (!in) return std::move(in.error());
    // The context and body are moved from here, so neither may be used below. The lambda owns the
    // turn and its own copy of `cards`, and so does not depend on this handler's locals.
    chat::Turn turn{std::move(*ctx), req.path_int("thread_id"), std::move(in->content), std::move(in->model)};
    return http::event_stream(
        [turn = std::move(turn), cards](http::EventSink& sink) { chat::stream_reply(turn, cards, sink); });
}

http::Res get_messages_route(const http::Req& req) {
    const auto thread_id = req.path_int("thread_id");
    auto messages = db::degrade(*logger(), "message read failed; answering no thread.", [&] {
        std::optional<std::vector<Message>> rows;
        // `get_messages` takes only a thread id and checks no owner, so `get_thread` must find the
        // thread for this student first. Without it, any thread id would return its messages.
        if (get_thread(config::user_id(), thread_id)) rows = get_messages(thread_id);
        return rows;
    });
    http::Json rows = http::Json::array();
    // False for both a failed read and an unknown thread. A thread with no messages yet still
    // answers true, with an empty list.
    const bool exists = messages && *messages;
    if (exists)
        for (const auto& m : **messages) rows.push_back(to_json(m));
    return http::ok({{"exists", exists}, {"messages", std::move(rows)}});
}

http::Res post_assignment(const http::Req& req) {
    auto ctx = canvas::context_param(req);
    if (!ctx) return std::move(ctx.error());
    auto in = http::parse<AssignmentIn>(req);
    if (!in) return std::move(in.error());
    return http::ok(to_json(create_assignment(*ctx, in->title, in->course_id, std::move(in->due_at), in->points,
                                              std::move(in->description), youtube_calls())));
}

}  // namespace

// The name passed to `records::saving` matches the flag that route's answers carry: "created" for
// projects, threads and assignments, while uploads and renames, which answer "saved", use the
// default. A new write route should keep the two in step.
void register_routes(http::Router& router, chat::CardReader cards) {
    router.post("/api/projects", records::saving(post_project, "created"));
    router.get("/api/projects/{assignment_id:int}", get_project_route);
    router.post("/api/projects/{assignment_id:int}/uploads", records::saving(post_upload), http::UPLOAD_BODY_LIMIT);
    router.post("/api/projects/{assignment_id:int}/threads", records::saving(post_thread, "created"));
    router.patch("/api/threads/{thread_id:int}", records::saving(patch_thread));
    router.post("/api/threads/{thread_id:int}/messages",
                [cards = std::move(cards)](const http::Req& req) { return post_message(req, cards); });
    router.get("/api/threads/{thread_id:int}/messages", get_messages_route);
    router.post("/api/assignments", records::saving(post_assignment, "created"));
}

}  // namespace tw::projects
