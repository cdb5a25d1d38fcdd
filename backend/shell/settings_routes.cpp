#include "shell/settings_routes.hpp"

#include <algorithm>

#include "ai/ai.hpp"
#include "canvas/courses.hpp"
#include "canvas/routes.hpp"
#include "classes/instructor.hpp"
#include "core/config.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "records/db.hpp"
#include "records/overrides.hpp"
#include "records/saving.hpp"

namespace tw::app {

namespace {

using http::Json;

using config::user_id;
namespace keys = overrides::keys;

auto logger() {
    return log::get("settings");
}

std::string trim(std::string_view s) {
    return std::string(text::trim(s));
}

using json::or_null;

// One stored setting for an answer that degrades: a store that fails reads as nothing stored.
std::optional<std::string> setting(std::string_view what, std::string_view key) {
    return db::degrade(*logger(), what, [&] { return overrides::get_setting(user_id(), key); }).value_or(std::nullopt);
}

// ---- connection ----

struct ConnectionIn {
    std::optional<std::string> base_url;
    std::optional<std::string> token;
    static ConnectionIn read(http::body::Reader& r) { return {r.optional_text("base_url"), r.optional_text("token")}; }
};

Json connection_state() {
    auto pair = config::canvas_pair();
    // The connection lives in the keychain and memory: an unreadable store costs only the name.
    auto name = setting("Canvas user name read failed; answering without it.", keys::CANVAS_USER);
    return Json{{"configured", pair.token.has_value() && !pair.token->empty() && !pair.base_url.empty()},
                {"base_url", pair.base_url},
                {"name", or_null(name)},
                {"source", std::string(to_string(config::resolved_source()))}};
}

// Which field a refusal concerns, so the screen can put the reason beside it.
enum class Field { Address, Token, None };

Json refused(std::string_view reason, Field field) {
    Json state = connection_state();
    state["saved"] = false;
    state["reason"] = std::string(reason);
    state["field"] = field == Field::Address ? Json("base_url") : field == Field::Token ? Json("token") : Json(nullptr);
    return state;
}

Json saved() {
    Json state = connection_state();
    state["saved"] = true;
    return state;
}

http::Res put_connection(const http::Req& req) {
    auto in = http::parse<ConnectionIn>(req);
    if (!in) return std::move(in.error());
    std::string base = trim(in->base_url.value_or(""));
    std::string token = trim(in->token.value_or(""));

    if (base.empty() && token.empty()) {
        config::disconnect_canvas();
        auto cleared = db::attempt([] { return overrides::set_setting(user_id(), keys::CANVAS_USER, std::nullopt); });
        if (!cleared) logger()->error("Canvas user name not cleared: {}", cleared.error());
        return http::ok(saved());
    }
    std::string normalized = canvas::normalize_canvas_url(base);
    if (normalized.empty()) return http::ok(refused(REASON_ADDRESS, Field::Address));
    if (token.empty()) return http::ok(refused(REASON_TOKEN, Field::Token));
    auto profile = canvas::whoami(normalized, token);
    if (!profile) {
        // Canvas answered and refused the token, or the address gave no Canvas answer.
        const bool token_refused = profile.error().starts_with("Canvas rejected the token");
        return http::ok(refused(profile.error(), token_refused ? Field::Token : Field::Address));
    }

    // The name is stored before the pair is swapped: a store that fails leaves the previous
    // connection whole and says so, instead of a new pair with the old student's name.
    auto stored = db::attempt([&] { return overrides::set_setting(user_id(), keys::CANVAS_USER, profile->name); });
    if (!stored) {
        logger()->error("connection not saved: {}", stored.error());
        return http::ok(refused(REASON_NOT_SAVED, Field::None));
    }
    config::connect_canvas(normalized, token);
    instructor::kick_detect_school(user_id(), config::canvas_pair().base_url);
    return http::ok(saved());
}

// ---- the student's OpenRouter key ----

struct AiKeyIn {
    std::optional<std::string> key;
    static AiKeyIn read(http::body::Reader& r) { return {r.optional_text("key")}; }
};

// The AI status after a key change; the key itself is never in an answer.
Json ai_key_answer(bool saved, std::optional<std::string> reason = std::nullopt) {
    Json answer{{"ai", Json::parse(ai::status().dump())}, {"saved", saved}};
    if (reason) answer["reason"] = *reason;
    return answer;
}

http::Res put_ai_key(const http::Req& req) {
    auto in = http::parse<AiKeyIn>(req);
    if (!in) return std::move(in.error());
    std::string key = trim(in->key.value_or(""));
    if (key.empty()) {
        config::clear_openrouter_key();
        return http::ok(ai_key_answer(true));
    }
    if (auto problem = ai::check_openrouter_key(key)) return http::ok(ai_key_answer(false, *problem));
    config::set_openrouter_key(key);
    logger()->info("OpenRouter key set from the settings screen");
    return http::ok(ai_key_answer(true));
}

// ---- settings and preferences ----

struct SettingsIn {
    std::optional<std::string> school;
    static SettingsIn read(http::body::Reader& r) { return {r.optional_text("school")}; }
};

http::Res settings_answer() {
    instructor::kick_detect_school(user_id(), config::canvas_pair().base_url);
    std::string detected;
    if (auto cached = setting("detected school read failed; answering none.", keys::SCHOOL_AUTO)) {
        auto parsed = nlohmann::json::parse(*cached, nullptr, false);
        if (parsed.is_object()) {
            if (auto it = parsed.find("name"); it != parsed.end() && it->is_string()) detected = it->get<std::string>();
        }
    }
    auto school = setting("school read failed; answering none.", keys::SCHOOL);
    return http::ok(Json{{"school", school.value_or("")}, {"detected", detected}});
}

http::Res put_settings(const http::Req& req) {
    auto in = http::parse<SettingsIn>(req);
    if (!in) return std::move(in.error());
    auto before = overrides::get_setting(user_id(), keys::SCHOOL);
    auto after = overrides::set_setting(user_id(), keys::SCHOOL, in->school);
    // A detection that found nothing waits a day before it is tried again, unless the student
    // changed the school meanwhile: clearing it should look for the school afresh.
    if ((after ? std::optional<std::string>(after->value) : std::nullopt) != before)
        instructor::forget_missed_school(user_id());
    return settings_answer();
}

http::Res prefs_answer() {
    if (auto stored = setting("preferences read failed; answering none.", keys::PREFS)) {
        Json parsed = Json::parse(*stored, nullptr, false);
        if (parsed.is_object()) return http::ok(parsed);
    }
    return http::ok(Json::object());
}

http::Res put_prefs(const http::Req& req) {
    auto body = http::body::object(req);
    if (!body) return std::move(body.error());
    // An empty object clears the blob: no row is left behind.
    std::optional<std::string> value;
    if (!body->empty()) value = body->dump();
    (void)overrides::set_setting(user_id(), keys::PREFS, value);
    return prefs_answer();
}

// ---- class name and instructor pick ----

const canvas::Course* find_course(const canvas::CourseList& list, std::int64_t course_id) {
    auto it = std::find_if(list.courses.begin(), list.courses.end(),
                           [course_id](const canvas::Course& c) { return c.id == course_id; });
    return it == list.courses.end() ? nullptr : &*it;
}

http::Res class_name(const http::Req& req) {
    auto ctx = canvas::context_param(req);
    if (!ctx) return std::move(ctx.error());
    auto list = canvas::get_courses(*ctx);
    const auto* course = find_course(list, req.path_int("course_id"));
    Json answer = http::sourced(list.connected, list.source);
    answer["title"] = course ? Json(course->title) : Json(nullptr);
    answer["canvas_title"] = course ? Json(course->canvas_title) : Json(nullptr);
    answer["overridden"] = course != nullptr && course->title != course->canvas_title;
    return http::ok(answer);
}

Json instructor_answer(const canvas::CourseList& list, std::int64_t course_id) {
    const auto* course = find_course(list, course_id);
    auto stored = setting("instructor pick read failed; answering none.", keys::instructor(course_id));
    Json answer = http::sourced(list.connected, list.source);
    answer["teachers"] = course ? Json(course->teachers) : Json::array();
    answer["current"] = course ? or_null(course->instructor) : Json(nullptr);
    answer["overridden"] = stored.has_value() && !stored->empty();
    return answer;
}

http::Res get_instructor_setting(const http::Req& req) {
    auto ctx = canvas::context_param(req);
    if (!ctx) return std::move(ctx.error());
    return http::ok(instructor_answer(canvas::get_courses(*ctx), req.path_int("course_id")));
}

struct InstructorSettingIn {
    std::optional<std::string> name;
    static InstructorSettingIn read(http::body::Reader& r) { return {r.optional_text("name")}; }
};

http::Res put_instructor_setting(const http::Req& req) {
    auto ctx = canvas::context_param(req);
    if (!ctx) return std::move(ctx.error());
    auto in = http::parse<InstructorSettingIn>(req);
    if (!in) return std::move(in.error());
    auto course_id = req.path_int("course_id");
    std::string name = trim(in->name.value_or(""));
    // One course-list read either way: clearing reads the list after the write, so the answer shows
    // the pick that takes over; setting checks the roster on the list it answers with.
    if (name.empty()) {
        // Clearing hands the class back to the scan's resolved pick.
        (void)overrides::set_setting(user_id(), keys::instructor(course_id), std::nullopt);
        return http::ok(instructor_answer(canvas::get_courses(*ctx), course_id));
    }
    auto list = canvas::get_courses(*ctx);
    // Without Canvas's answer the roster is unknown, not empty: say so, and store nothing.
    if (!list.connected) return http::json(422, Json{{"detail", std::string(CANVAS_UNREACHABLE)}});
    auto it = std::find_if(list.courses.begin(), list.courses.end(),
                           [course_id](const canvas::Course& c) { return c.id == course_id; });
    if (it == list.courses.end() || std::find(it->teachers.begin(), it->teachers.end(), name) == it->teachers.end())
        return http::json(422, Json{{"detail", std::string(NOT_ON_ROSTER)}});
    (void)overrides::set_setting(user_id(), keys::instructor(course_id), name);
    it->instructor = name;
    return http::ok(instructor_answer(list, course_id));
}

}  // namespace

void register_settings_routes(http::Router& router) {
    router.get("/api/connection", [](const http::Req&) { return http::ok(connection_state()); });
    router.put("/api/connection", put_connection);
    router.get("/api/settings", [](const http::Req&) { return settings_answer(); });
    router.put("/api/settings", records::saving(put_settings));
    router.put("/api/settings/ai-key", put_ai_key);
    router.get("/api/prefs", [](const http::Req&) { return prefs_answer(); });
    router.put("/api/prefs", records::saving(put_prefs));
    router.get("/api/classes/{course_id:int}/name", class_name);
    router.get("/api/classes/{course_id:int}/instructor-setting", get_instructor_setting);
    router.put("/api/classes/{course_id:int}/instructor-setting", records::saving(put_instructor_setting));
}

}  // namespace tw::app
