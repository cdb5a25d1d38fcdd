#include "records/routes.hpp"

#include <algorithm>

#include "core/config.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "records/db.hpp"
#include "records/draft.hpp"
#include "records/marks.hpp"
#include "records/materials.hpp"
#include "records/overrides.hpp"
#include "records/saving.hpp"
#include "records/scenarios.hpp"

// A store that fails never answers 500 here: every write goes through saving(), which answers
// `saved` false with the cause in words, and a read answers as if the student had no records of
// its kind (logged once).

namespace tw::records {
namespace {

using config::user_id;

// A draft is the student's whole prose for one assignment, saved whole on every autosave: 8 MiB
// is far beyond any essay, yet keeps one request from holding a worker with a huge string.
constexpr std::size_t DRAFT_BODY_LIMIT = 8 * 1024 * 1024;

auto logger() {
    return log::get("records");
}

// An upload carries the file (at most the materials limit, refused in words beyond it) plus the
// multipart framing; a megabyte of slack keeps "over 15 MB" the store's answer, not a bare 413.
constexpr std::size_t UPLOAD_BODY_LIMIT = materials::MAX_BYTES + 1024 * 1024;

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
    static DueOverrideIn read(http::body::Reader& r) {
        return {r.required_int("assignment_id"), r.optional_text("due_at")};
    }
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
    const auto assignment_id = req.path_int("assignment_id");
    auto stored = db::degrade(*logger(), "draft read failed; answering no draft.",
                              [&] { return draft::get_draft(user_id(), assignment_id); });
    return http::ok(draft::to_json(stored.value_or(draft::Draft{})));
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

// ---- what-if scenarios ----

struct ScenarioIn {
    std::optional<std::string> name;
    std::optional<http::Json> scores;
    static ScenarioIn read(http::body::Reader& r) { return {r.optional_text("name"), r.optional_json("scores")}; }
};

// The body's scores, or the 422 that names what is wrong with them.
std::expected<std::optional<scenarios::ScoreMap>, http::Res> scenario_scores(const ScenarioIn& in) {
    if (!in.scores) return std::nullopt;
    auto scores = scenarios::read_scores(*in.scores);
    if (!scores) return std::unexpected(http::unprocessable({{{"body", "scores"}, scores.error(), "value_error"}}));
    return std::optional(std::move(*scores));
}

http::Res scenario_answer(const std::expected<scenarios::Scenario, std::string>& stored) {
    if (!stored) return http::ok(http::Json{{"saved", false}, {"reason", stored.error()}});
    http::Json answer = scenarios::to_json(*stored);
    answer["saved"] = true;
    return http::ok(answer);
}

http::Res get_scenarios(const http::Req& req) {
    const auto course_id = req.path_int("course_id");
    auto stored = db::degrade(*logger(), "scenario read failed; answering no scenarios.",
                              [&] { return scenarios::list(user_id(), course_id); });
    http::Json list = http::Json::array();
    for (const auto& s : stored.value_or(std::vector<scenarios::Scenario>{})) list.push_back(scenarios::to_json(s));
    return http::ok(http::Json{{"scenarios", std::move(list)}});
}

http::Res post_scenario(const http::Req& req) {
    auto in = http::parse<ScenarioIn>(req);
    if (!in) return std::move(in.error());
    auto scores = scenario_scores(*in);
    if (!scores) return std::move(scores.error());
    return scenario_answer(scenarios::create(user_id(), req.path_int("course_id"), in->name.value_or(""),
                                             scores->value_or(scenarios::ScoreMap{})));
}

http::Res put_scenario(const http::Req& req) {
    auto in = http::parse<ScenarioIn>(req);
    if (!in) return std::move(in.error());
    auto scores = scenario_scores(*in);
    if (!scores) return std::move(scores.error());
    return scenario_answer(scenarios::update(user_id(), req.path_int("scenario_id"), in->name, *scores));
}

http::Res delete_scenario(const http::Req& req) {
    return http::ok(http::Json{{"deleted", scenarios::remove(user_id(), req.path_int("scenario_id"))}});
}

http::Res get_materials(const http::Req& req) {
    const auto course_id = req.path_int("course_id");
    auto entries = db::degrade(*logger(), "materials read failed; answering no materials.",
                               [&] { return materials::list_materials(user_id(), course_id); });
    http::Json list = http::Json::array();
    for (const auto& entry : entries.value_or(decltype(entries)::value_type{}))
        list.push_back(materials::to_json(entry));
    return http::ok(http::Json{{"materials", std::move(list)}});
}

http::Res post_material(const http::Req& req) {
    // The part named "file"; a part without a file name arrives as a plain field and is saved
    // under "upload".
    const auto course_id = req.path_int("course_id");
    auto upload = materials::upload_of(req, materials::STORE_FAILED);
    if (!upload) return http::unprocessable({{{"body", "file"}, "field required", "value_error.missing"}});
    std::expected<materials::Material, std::string> saved =
        *upload ? materials::save_material(user_id(), course_id, **upload) : std::unexpected(upload->error());
    if (!saved) return http::ok(http::Json{{"saved", false}, {"reason", saved.error()}});
    http::Json answer = materials::to_json(materials::entry_of(*saved));
    answer["saved"] = true;
    return http::ok(answer);
}

http::Res delete_material(const http::Req& req) {
    return http::ok(http::Json{{"deleted", materials::delete_material(user_id(), req.path_int("material_id"))}});
}

// RFC 6266: a plain ASCII name for old clients, and the exact UTF-8 name in filename* when they
// differ. Stored names hold no quote or backslash, so the quoted form needs no escapes.
std::string attachment(const std::string& name) {
    std::string fallback;
    for (std::size_t i = 0; i < name.size(); ++i) {
        auto c = static_cast<unsigned char>(name[i]);
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\')
            fallback += static_cast<char>(c);
        else if ((c & 0xC0) != 0x80)
            fallback += '_';  // one stand-in per character
    }
    std::string value = "attachment; filename=\"" + fallback + "\"";
    if (fallback != name) value += "; filename*=UTF-8''" + text::percent_encode(name);
    return value;
}

http::Res get_material_file(const http::Req& req) {
    const auto material_id = req.path_int("material_id");
    auto material = db::degrade(*logger(), "material read failed; answering not found.", [&] {
                        return materials::get_material(user_id(), material_id);
                    }).value_or(std::nullopt);
    std::optional<std::string> bytes;
    if (material) bytes = text::read_file(material->media_path);
    if (!bytes) return http::text(404, "not found");
    http::Res res = http::text(200, std::move(*bytes), materials::content_type(material->filename));
    res.headers.emplace_back("Content-Disposition", attachment(material->filename));
    // Served as what it is named, never as what a browser might guess (an HTML-looking .txt).
    res.headers.emplace_back("X-Content-Type-Options", "nosniff");
    return res;
}

}  // namespace

void register_routes(http::Router& router) {
    router.post("/api/marks", saving(post_mark));
    router.get("/api/assignments/{assignment_id:int}/draft", get_draft);
    router.put("/api/assignments/{assignment_id:int}/draft", saving(put_draft), DRAFT_BODY_LIMIT);
    router.post("/api/overrides/due", saving(post_due));
    router.post("/api/overrides/penalty", saving(post_penalty));
    router.post("/api/overrides/class-name", saving(post_class_name));
    router.get("/api/classes/{course_id:int}/scenarios", get_scenarios);
    router.post("/api/classes/{course_id:int}/scenarios", saving(post_scenario));
    router.put("/api/scenarios/{scenario_id:int}", saving(put_scenario));
    router.del("/api/scenarios/{scenario_id:int}", saving(delete_scenario, "deleted"));
    router.get("/api/classes/{course_id:int}/materials", get_materials);
    router.post("/api/classes/{course_id:int}/materials", saving(post_material), UPLOAD_BODY_LIMIT);
    router.del("/api/materials/{material_id:int}", saving(delete_material, "deleted"));
    router.get("/api/materials/{material_id:int}/file", get_material_file);
}

}  // namespace tw::records
