#include "shell/settings_routes.hpp"

#include <algorithm>

#include "canvas/canvas.hpp"
#include "classes/instructor.hpp"
#include "records/overrides.hpp"
#include "core/config.hpp"
#include "core/text.hpp"
#include "core/json.hpp"

namespace tw::app {

namespace {

using http::Json;

std::int64_t user_id() { return config::settings().user_id; }

std::string trim(std::string_view s) { return std::string(text::trim(s)); }

using json::or_null;

// ---- connection ----

struct ConnectionIn {
    std::optional<std::string> base_url;
    std::optional<std::string> token;
};

Json connection_state() {
    auto pair = config::canvas_pair();
    return Json{{"configured", pair.token.has_value() && !pair.token->empty() && !pair.base_url.empty()},
                {"base_url", pair.base_url},
                {"name", or_null(overrides::get_setting(user_id(), "canvas_user"))},
                {"source", std::string(to_string(config::resolved_source()))}};
}

Json refused(std::string_view reason) {
    Json state = connection_state();
    state["saved"] = false;
    state["reason"] = std::string(reason);
    return state;
}

Json saved() {
    Json state = connection_state();
    state["saved"] = true;
    return state;
}

http::Res put_connection(const http::Req& req) {
    auto in = http::body::parse<ConnectionIn>(req, [](http::body::Reader& r) {
        return ConnectionIn{r.optional_text("base_url"), r.optional_text("token")};
    });
    if (!in) return std::move(in.error());
    std::string base = trim(in->base_url.value_or(""));
    std::string token = trim(in->token.value_or(""));

    if (base.empty() && token.empty()) {
        config::disconnect_canvas();
        (void)overrides::set_setting(user_id(), "canvas_user", std::nullopt);
        return http::ok(saved());
    }
    std::string normalized = canvas::normalize_canvas_url(base);
    if (normalized.empty()) return http::ok(refused(REASON_ADDRESS));
    if (token.empty()) return http::ok(refused(REASON_TOKEN));
    auto profile = canvas::whoami(normalized, token);
    if (!profile) return http::ok(refused(profile.error()));

    config::connect_canvas(normalized, token);
    std::optional<std::string> name;
    if (auto it = profile->find("name"); it != profile->end() && it->is_string()) name = it->get<std::string>();
    (void)overrides::set_setting(user_id(), "canvas_user", name);
    instructor::kick_detect_school(user_id());
    return http::ok(saved());
}

// ---- settings and preferences ----

struct SettingsIn {
    std::optional<std::string> school;
};

http::Res settings_answer() {
    instructor::kick_detect_school(user_id());
    std::string detected;
    if (auto cached = overrides::get_setting(user_id(), "school_auto")) {
        auto parsed = nlohmann::json::parse(*cached, nullptr, false);
        if (parsed.is_object()) {
            if (auto it = parsed.find("name"); it != parsed.end() && it->is_string()) detected = it->get<std::string>();
        }
    }
    return http::ok(Json{{"school", overrides::get_setting(user_id(), "school").value_or("")}, {"detected", detected}});
}

http::Res put_settings(const http::Req& req) {
    auto in = http::body::parse<SettingsIn>(req, [](http::body::Reader& r) {
        return SettingsIn{r.optional_text("school")};
    });
    if (!in) return std::move(in.error());
    (void)overrides::set_setting(user_id(), "school", in->school);
    return settings_answer();
}

http::Res prefs_answer() {
    if (auto stored = overrides::get_setting(user_id(), "prefs")) {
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
    (void)overrides::set_setting(user_id(), "prefs", value);
    return prefs_answer();
}

// ---- class name and instructor pick ----

const canvas::Course* find_course(const canvas::CourseList& list, std::int64_t course_id) {
    auto it = std::find_if(list.courses.begin(), list.courses.end(),
                           [course_id](const canvas::Course& c) { return c.id == course_id; });
    return it == list.courses.end() ? nullptr : &*it;
}

std::string instructor_key(std::int64_t course_id) { return "instructor:" + std::to_string(course_id); }

http::Res class_name(const http::Req& req) {
    auto source = http::source_param(req);
    if (!source) return std::move(source.error());
    auto list = canvas::get_courses(*source);
    const auto* course = find_course(list, req.path_int("course_id"));
    return http::ok(Json{{"connected", list.connected},
                         {"source", std::string(to_string(list.source))},
                         {"title", course ? Json(course->title) : Json(nullptr)},
                         {"canvas_title", course ? Json(course->canvas_title) : Json(nullptr)},
                         {"overridden", course != nullptr && course->title != course->canvas_title}});
}

Json instructor_answer(const canvas::CourseList& list, std::int64_t course_id) {
    const auto* course = find_course(list, course_id);
    auto stored = overrides::get_setting(user_id(), instructor_key(course_id));
    return Json{{"connected", list.connected},
                {"source", std::string(to_string(list.source))},
                {"teachers", course ? Json(course->teachers) : Json::array()},
                {"current", course ? or_null(course->instructor) : Json(nullptr)},
                {"overridden", stored.has_value() && !stored->empty()}};
}

http::Res get_instructor_setting(const http::Req& req) {
    auto source = http::source_param(req);
    if (!source) return std::move(source.error());
    return http::ok(instructor_answer(canvas::get_courses(*source), req.path_int("course_id")));
}

struct InstructorSettingIn {
    std::optional<std::string> name;
};

http::Res put_instructor_setting(const http::Req& req) {
    auto source = http::source_param(req);
    if (!source) return std::move(source.error());
    auto in = http::body::parse<InstructorSettingIn>(req, [](http::body::Reader& r) {
        return InstructorSettingIn{r.optional_text("name")};
    });
    if (!in) return std::move(in.error());
    auto course_id = req.path_int("course_id");
    std::string name = trim(in->name.value_or(""));
    if (name.empty()) {
        // Clearing hands the class back to the scan's resolved pick.
        (void)overrides::set_setting(user_id(), instructor_key(course_id), std::nullopt);
    } else {
        auto list = canvas::get_courses(*source);
        const auto* course = find_course(list, course_id);
        if (!course || std::find(course->teachers.begin(), course->teachers.end(), name) == course->teachers.end()) {
            return http::json(422, Json{{"detail", std::string(NOT_ON_ROSTER)}});
        }
        (void)overrides::set_setting(user_id(), instructor_key(course_id), name);
    }
    return http::ok(instructor_answer(canvas::get_courses(*source), course_id));
}

}  // namespace

void register_settings_routes(http::Router& router) {
    router.get("/api/connection", [](const http::Req&) { return http::ok(connection_state()); });
    router.put("/api/connection", put_connection);
    router.get("/api/settings", [](const http::Req&) { return settings_answer(); });
    router.put("/api/settings", put_settings);
    router.get("/api/prefs", [](const http::Req&) { return prefs_answer(); });
    router.put("/api/prefs", put_prefs);
    router.get("/api/classes/{course_id:int}/name", class_name);
    router.get("/api/classes/{course_id:int}/instructor-setting", get_instructor_setting);
    router.put("/api/classes/{course_id:int}/instructor-setting", put_instructor_setting);
}

}  // namespace tw::app
