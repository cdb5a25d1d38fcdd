#pragma once
// The student's corrections Canvas cannot supply (manual due dates, late-penalty rates, class
// names, the syllabus of record) and the program's small key-value settings. The student's word
// is the top of every precedence chain: nothing Canvas or a scan says overwrites these rows.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tw::overrides {

struct DueOverride {
    std::int64_t user_id = 0;
    std::int64_t assignment_id = 0;
    std::optional<std::string> due_at;  // absent: cleared
    std::string updated_at;
};
struct PenaltyOverride {
    std::int64_t user_id = 0;
    std::int64_t course_id = 0;
    std::optional<double> penalty_rate;  // a fraction per day late; absent: cleared
    std::string updated_at;
};
struct NameOverride {
    std::int64_t user_id = 0;
    std::int64_t course_id = 0;
    std::optional<std::string> name;  // absent: Canvas's title stands
    std::string updated_at;
};
struct Setting {
    std::int64_t user_id = 0;
    std::string key;
    std::string value;
    std::string updated_at;
};

// Where a syllabus of record came from. A Canvas row is a mirror; the others belong to the student.
enum class SyllabusSource { Canvas, Pasted, Url };
[[nodiscard]] std::string_view to_string(SyllabusSource source);

struct Syllabus {
    std::int64_t user_id = 0;
    std::int64_t course_id = 0;
    std::optional<std::string> text;
    std::string source;  // "canvas", "pasted" or "url"
    std::string updated_at;
};

[[nodiscard]] nlohmann::ordered_json to_json(const DueOverride& o);
[[nodiscard]] nlohmann::ordered_json to_json(const PenaltyOverride& o);
[[nodiscard]] nlohmann::ordered_json to_json(const NameOverride& o);
[[nodiscard]] nlohmann::ordered_json to_json(const Setting& s);
[[nodiscard]] nlohmann::ordered_json to_json(const Syllabus& s);

// Overrides. Clearing keeps the row with a null value; the getters list only values that are set.
[[nodiscard]] std::map<std::int64_t, std::string> get_due_overrides(std::int64_t user_id);
DueOverride set_due_override(std::int64_t user_id, std::int64_t assignment_id, std::optional<std::string> due_at);
[[nodiscard]] std::map<std::int64_t, double> get_penalty_overrides(std::int64_t user_id);
// No range check: the student's rate is taken as given.
PenaltyOverride set_penalty_override(std::int64_t user_id, std::int64_t course_id, std::optional<double> penalty_rate);
[[nodiscard]] std::map<std::int64_t, std::string> get_name_overrides(std::int64_t user_id);
// The name is trimmed; a blank name clears it (back to Canvas's title).
NameOverride set_name_override(std::int64_t user_id, std::int64_t course_id, const std::optional<std::string>& name);

// The keys of user_setting, in one place.
namespace keys {
inline constexpr std::string_view CANVAS_USER = "canvas_user";  // the connected student's name
inline constexpr std::string_view SCHOOL = "school";            // the school the student typed
inline constexpr std::string_view SCHOOL_AUTO = "school_auto";  // detection's cached answer (JSON)
inline constexpr std::string_view PREFS = "prefs";              // the page's preference blob (JSON)
// The student's instructor pick for a class.
[[nodiscard]] inline std::string instructor(std::int64_t course_id) {
    return "instructor:" + std::to_string(course_id);
}
// The letter scale the student typed for a class (JSON: a list of {name, value}).
[[nodiscard]] inline std::string letter_scale(std::int64_t course_id) {
    return "letter_scale:" + std::to_string(course_id);
}
// The class scan's resolved instructor for a class (JSON: pick, how, teachers).
[[nodiscard]] inline std::string instructor_auto(std::int64_t course_id) {
    return "instructor_auto:" + std::to_string(course_id);
}
}  // namespace keys

// Settings. A cleared key leaves no row: the account sync counts rows to tell a used install
// from a fresh one.
[[nodiscard]] std::optional<std::string> get_setting(std::int64_t user_id, std::string_view key);
// Trims the value; a blank or absent value deletes the row and answers none.
std::optional<Setting> set_setting(std::int64_t user_id, std::string_view key, const std::optional<std::string>& value);
// Course id -> instructor name, from "instructor:{id}" (the student's pick) and
// "instructor_auto:{id}" (the scan's, a JSON object's `pick`); the student's pick wins.
[[nodiscard]] std::map<std::int64_t, std::string> get_instructor_picks(std::int64_t user_id);
// Course id -> the letter scale the student typed for it, as stored ("letter_scale:{id}").
[[nodiscard]] std::map<std::int64_t, std::string> get_letter_scales(std::int64_t user_id);

// The syllabus of record.
[[nodiscard]] std::optional<Syllabus> get_syllabus(std::int64_t user_id, std::int64_t course_id);
// Blank text deletes the row (the class goes back to the Canvas mirror); other text is stored unchanged.
std::optional<Syllabus> set_syllabus(std::int64_t user_id, std::int64_t course_id,
                                     const std::optional<std::string>& text,
                                     SyllabusSource source = SyllabusSource::Pasted);
// Keeps the Canvas mirror current and answers the effective row: the student's own row is never
// touched, a blank Canvas text removes nothing, and an unchanged text writes nothing.
std::optional<Syllabus> mirror_syllabus(std::int64_t user_id, std::int64_t course_id,
                                        const std::optional<std::string>& canvas_text);

}  // namespace tw::overrides
