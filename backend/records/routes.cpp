#include "records/routes.hpp"

#include "core/log.hpp"
#include "records/db.hpp"
#include "records/draft.hpp"
#include "records/marks.hpp"
#include "records/overrides.hpp"
#include "core/config.hpp"

// Store failures are not caught here, except a database that stayed busy past a write's patience:
// that is the student's "try again", answered as a refusal. Any other db::Error reaching the frame
// is logged and answered 500.

namespace tw::records {
namespace {

// A draft is the student's whole prose for one assignment, saved whole on every autosave: 8 MiB
// is far beyond any essay, yet keeps one request from holding a worker with a huge string.
constexpr std::size_t DRAFT_BODY_LIMIT = 8 * 1024 * 1024;

// Wraps a writing handler: a database busy beyond the write's patience answers `saved` false.
http::Handler saving(http::Handler handler) {
    return [handler = std::move(handler)](const http::Req& req) {
        try {
            return handler(req);
        } catch (const db::Error& e) {
            if (!e.busy()) throw;
            log::get("records")->warn("{} {}: {}", req.method, req.path, e.what());
            return http::ok(http::Json{{"saved", false}, {"reason", std::string(db::BUSY_REASON)}});
        }
    };
}

struct MarkIn {
    std::int64_t assignment_id;
    bool complete;
};
struct DraftIn {
    std::string text;
};
struct DueOverrideIn {
    std::int64_t assignment_id;
    std::optional<std::string> due_at;
};
struct PenaltyOverrideIn {
    std::int64_t course_id;
    std::optional<double> penalty_rate;
};
struct NameOverrideIn {
    std::int64_t course_id;
    std::optional<std::string> name;
};

std::int64_t user_id() { return config::settings().user_id; }

http::Res post_mark(const http::Req& req) {
    auto in = http::body::parse<MarkIn>(
        req, [](http::body::Reader& r) { return MarkIn{r.required_int("assignment_id"), r.required_bool("complete")}; });
    if (!in) return std::move(in.error());
    return http::ok(marks::to_json(marks::set_mark(user_id(), in->assignment_id, in->complete)));
}

http::Res get_draft(const http::Req& req) {
    return http::ok(draft::to_json(draft::get_draft(user_id(), req.path_int("assignment_id"))));
}

http::Res put_draft(const http::Req& req) {
    auto in = http::body::parse<DraftIn>(req, [](http::body::Reader& r) { return DraftIn{r.text_or("text", "")}; });
    if (!in) return std::move(in.error());
    auto answer = draft::to_json(draft::set_draft(user_id(), req.path_int("assignment_id"), in->text));
    answer["saved"] = true;
    return http::ok(answer);
}

http::Res post_due(const http::Req& req) {
    auto in = http::body::parse<DueOverrideIn>(req, [](http::body::Reader& r) {
        return DueOverrideIn{r.required_int("assignment_id"), r.optional_text("due_at")};
    });
    if (!in) return std::move(in.error());
    return http::ok(overrides::to_json(overrides::set_due_override(user_id(), in->assignment_id, in->due_at)));
}

http::Res post_penalty(const http::Req& req) {
    auto in = http::body::parse<PenaltyOverrideIn>(req, [](http::body::Reader& r) {
        return PenaltyOverrideIn{r.required_int("course_id"), r.optional_number("penalty_rate")};
    });
    if (!in) return std::move(in.error());
    return http::ok(overrides::to_json(overrides::set_penalty_override(user_id(), in->course_id, in->penalty_rate)));
}

http::Res post_class_name(const http::Req& req) {
    auto in = http::body::parse<NameOverrideIn>(req, [](http::body::Reader& r) {
        return NameOverrideIn{r.required_int("course_id"), r.optional_text("name")};
    });
    if (!in) return std::move(in.error());
    return http::ok(overrides::to_json(overrides::set_name_override(user_id(), in->course_id, in->name)));
}

}  // namespace

void register_routes(http::Router& router) {
    router.post("/api/marks", saving(post_mark));
    router.get("/api/assignments/{assignment_id:int}/draft", get_draft);
    router.put("/api/assignments/{assignment_id:int}/draft", saving(put_draft), DRAFT_BODY_LIMIT);
    router.post("/api/overrides/due", saving(post_due));
    router.post("/api/overrides/penalty", saving(post_penalty));
    router.post("/api/overrides/class-name", saving(post_class_name));
}

}  // namespace tw::records
