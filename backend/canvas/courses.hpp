#pragma once
// The student's course list: the usable courses in Canvas order, normalised, with the student's
// class names and instructor picks applied.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "canvas/grades.hpp"
#include "canvas/read.hpp"

namespace tw::canvas {

// ---- courses -----------------------------------------------------------------------------------

struct Course {
    std::int64_t id = 0;
    std::int64_t user_id = 0;
    std::string title;  // the student's name for the class when one is stored
    std::optional<std::string> code;
    std::optional<std::string> term;
    std::optional<std::string> instructor;
    std::vector<std::string> teachers;
    std::string html_url;
    std::optional<grades::OverallGrade> grade;
    std::string canvas_title;  // Canvas's own name
    // The raw course's `apply_assignment_group_weights` (absent when it does not say); kept for
    // the grade math, not part of the record's JSON.
    std::optional<bool> apply_group_weights;
};
[[nodiscard]] nlohmann::ordered_json to_json(const Course& course);

struct CourseList {
    bool connected = false;
    DataSource source = DataSource::Fixtures;
    std::vector<Course> courses;
};

// The student's usable courses, in Canvas order, with class names and instructor picks applied.
[[nodiscard]] CourseList get_courses(const Context& ctx);

// Keeps courses with a name that are not locked by date (schools lock past courses, which then
// come back as bare objects).
[[nodiscard]] bool is_usable(const Json& raw);
// The course record before the student's names and picks; `canvas_title` is Canvas's name.
[[nodiscard]] Course normalize_course(const Context& ctx, const Json& raw);

}  // namespace tw::canvas
