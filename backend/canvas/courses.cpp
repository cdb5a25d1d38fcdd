// The course list: raw courses from Canvas or courses.json, kept when usable, normalised, then
// given the student's class names and instructor picks.

#include <algorithm>

#include "canvas/courses.hpp"

#include <fmt/format.h>
#include "core/json.hpp"
#include "core/log.hpp"
#include "records/db.hpp"
#include "records/overrides.hpp"

namespace tw::canvas {

namespace {

auto logger() {
    return log::get("canvas");
}

std::optional<std::string> text_at(const Json& object, const char* key) {
    return json::text(object, key);
}
std::optional<std::int64_t> int_at(const Json& object, const char* key) {
    return json::integer(object, key);
}

}  // namespace

nlohmann::ordered_json to_json(const Course& c) {
    nlohmann::ordered_json out;
    out["id"] = c.id;
    out["user_id"] = c.user_id;
    out["title"] = c.title;
    out["code"] = json::or_null(c.code);
    out["term"] = json::or_null(c.term);
    out["instructor"] = json::or_null(c.instructor);
    out["teachers"] = c.teachers;
    out["html_url"] = c.html_url;
    out["grade"] = c.grade ? grades::to_json(*c.grade) : nlohmann::ordered_json(nullptr);
    // The grade as the class page's Grade section writes it, so a header and the section agree.
    if (c.grade) out["grade"]["display"] = fmt::format("{}%", grades::round_half_even(c.grade->score, 0));
    out["canvas_title"] = c.canvas_title;
    return out;
}

bool is_usable(const Json& raw) {
    if (!raw.is_object()) return false;
    auto name = text_at(raw, "name");
    if (!name || name->empty()) return false;
    auto restricted = raw.find("access_restricted_by_date");
    return !(restricted != raw.end() && restricted->is_boolean() && restricted->get<bool>());
}

Course normalize_course(const Context& ctx, const Json& raw) {
    Course c;
    c.id = int_at(raw, "id").value_or(0);
    c.user_id = ctx.user_id;
    c.title = text_at(raw, "name").value_or("");
    c.canvas_title = c.title;
    c.code = text_at(raw, "course_code");
    if (auto term = raw.find("term"); term != raw.end()) c.term = text_at(*term, "name");
    if (auto teachers = raw.find("teachers"); teachers != raw.end() && teachers->is_array()) {
        for (const auto& t : *teachers) {
            auto name = text_at(t, "display_name");
            if (name && !name->empty()) c.teachers.push_back(*name);
        }
        // Canvas's first-listed teacher, absent when that teacher has no display name.
        if (!teachers->empty()) {
            auto first = text_at((*teachers)[0], "display_name");
            if (first && !first->empty()) c.instructor = first;
        }
    }
    // Canvas course objects carry no link of their own.
    c.html_url = link_base(ctx) + "/courses/" + std::to_string(c.id);
    c.grade = grades::overall(raw);
    c.apply_group_weights = grades::applies_group_weights(raw);
    return c;
}

CourseList get_courses(const Context& ctx) {
    CourseList list;
    list.source = ctx.source;
    auto raw = share(resources::COURSES, ctx);
    if (!raw) {
        const Failure& f = raw.error();
        if (f.kind == FailureKind::Rejected) {
            logger()->warn("get_courses: Canvas rejected the request (HTTP {}){}", f.status, reason_suffix(f));
        } else if (f.kind != FailureKind::Disconnected) {
            logger()->error("get_courses failed (source={}); serving disconnected. {}", to_string(list.source),
                            f.message);
        }
        return list;
    }

    for (const auto& course : **raw) {
        if (is_usable(course)) list.courses.push_back(normalize_course(ctx, course));
    }

    const auto user_id = ctx.user_id;
    auto names = db::degrade(*logger(), "name override read failed; serving Canvas titles.",
                             [&] { return overrides::get_name_overrides(user_id); });
    for (auto& c : list.courses) {
        c.canvas_title = c.title;
        if (!names) continue;
        if (auto it = names->find(c.id); it != names->end()) c.title = it->second;
    }

    auto picks = db::degrade(*logger(), "instructor pick read failed; serving Canvas's first-listed teacher.",
                             [&] { return overrides::get_instructor_picks(user_id); });
    for (auto& c : list.courses) {
        if (!picks) break;
        auto it = picks->find(c.id);
        if (it == picks->end()) continue;
        // A pick that is no longer on the roster is ignored.
        if (std::find(c.teachers.begin(), c.teachers.end(), it->second) != c.teachers.end()) c.instructor = it->second;
    }

    // A scale the student typed for a class gives its letter; a scale Canvas holds gave Canvas's.
    auto scales = db::degrade(*logger(), "letter scale read failed; serving Canvas's letters.",
                              [&] { return overrides::get_letter_scales(user_id); });
    for (auto& c : list.courses) {
        if (!scales || !c.grade) continue;
        auto it = scales->find(c.id);
        if (it == scales->end()) continue;
        if (auto scale = grades::student_scale(Json::parse(it->second, nullptr, false)))
            c.grade->letter = grades::letter_for(*scale, c.grade->score);
    }

    list.connected = true;
    return list;
}

}  // namespace tw::canvas
