#include "records/routes.hpp"

#include "records/draft.hpp"
#include "records/marks.hpp"
#include "records/overrides.hpp"
#include "core/config.hpp"

// Store failures are not caught here: a db::Error reaching the frame is logged and answered 500.

namespace tw::records {
namespace {

using config::user_id;

struct MarkIn {
    std::int64_t assignment_id;
    bool complete;
    static MarkIn read(http::body::Reader& r) { return {r.required_int("assignment_id"), r.required_bool("complete")}; }
};
struct DraftIn {
    std::string text;
    static DraftIn read(http::body::Reader& r) { return {r.text_or("text", "")}; }
};
struct DueOverrideIn {
    std::int64_t assignment_id;
    std::optional<std::string> due_at;
    static DueOverrideIn read(http::body::Reader& r) { return {r.required_int("assignment_id"), r.optional_text("due_at")}; }
};
struct PenaltyOverrideIn {
    std::int64_t course_id;
    std::optional<double> penalty_rate;
    static PenaltyOverrideIn read(http::body::Reader& r) {
        return {r.required_int("course_id"), r.optional_number("penalty_rate")};
    }
};
struct NameOverrideIn {
    std::int64_t course_id;
    std::optional<std::string> name;
    static NameOverrideIn read(http::body::Reader& r) { return {r.required_int("course_id"), r.optional_text("name")}; }
};

http::Res post_mark(const http::Req& req) {
    auto in = http::parse<MarkIn>(req);
    if (!in) return std::move(in.error());
    return http::ok(marks::to_json(marks::set_mark(user_id(), in->assignment_id, in->complete)));
}

http::Res get_draft(const http::Req& req) {
    return http::ok(draft::to_json(draft::get_draft(user_id(), req.path_int("assignment_id"))));
}

http::Res put_draft(const http::Req& req) {
    auto in = http::parse<DraftIn>(req);
    if (!in) return std::move(in.error());
    auto answer = draft::to_json(draft::set_draft(user_id(), req.path_int("assignment_id"), in->text));
    answer["saved"] = true;
    return http::ok(answer);
}

http::Res post_due(const http::Req& req) {
    auto in = http::parse<DueOverrideIn>(req);
    if (!in) return std::move(in.error());
    return http::ok(overrides::to_json(overrides::set_due_override(user_id(), in->assignment_id, in->due_at)));
}

http::Res post_penalty(const http::Req& req) {
    auto in = http::parse<PenaltyOverrideIn>(req);
    if (!in) return std::move(in.error());
    return http::ok(overrides::to_json(overrides::set_penalty_override(user_id(), in->course_id, in->penalty_rate)));
}

http::Res post_class_name(const http::Req& req) {
    auto in = http::parse<NameOverrideIn>(req);
    if (!in) return std::move(in.error());
    return http::ok(overrides::to_json(overrides::set_name_override(user_id(), in->course_id, in->name)));
}

}  // namespace

void register_routes(http::Router& router) {
    router.post("/api/marks", post_mark);
    router.get("/api/assignments/{assignment_id:int}/draft", get_draft);
    router.put("/api/assignments/{assignment_id:int}/draft", put_draft);
    router.post("/api/overrides/due", post_due);
    router.post("/api/overrides/penalty", post_penalty);
    router.post("/api/overrides/class-name", post_class_name);
}

}  // namespace tw::records
