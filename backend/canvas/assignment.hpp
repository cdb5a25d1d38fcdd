#pragma once
// The normalised assignment: one shape for Canvas and manual assignments, built once and then
// classified, ranked and stamped by the grade and urgency modules.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.hpp"

namespace tw::canvas {

// A number as Canvas sent it. Arithmetic reads it as a double; on the way out an integer stays an
// integer (10, not 10.0), so points and scores reach the page exactly as Canvas wrote them.
class Number {
public:
    constexpr Number() = default;
    constexpr Number(double value) : value_(value) {}
    template <std::integral I>
    requires(!std::same_as<I, bool>) constexpr Number(I value) : value_(static_cast<double>(value)) {
        if (std::in_range<std::int64_t>(value)) whole_ = static_cast<std::int64_t>(value);
    }

    constexpr operator double() const { return value_; }
    [[nodiscard]] constexpr bool is_integer() const { return whole_.has_value(); }

    // Absent unless the value is a JSON number.
    template <typename BasicJson>
    [[nodiscard]] static std::optional<Number> read(const BasicJson& value) {
        if (value.is_number_unsigned()) return Number(value.template get<std::uint64_t>());
        if (value.is_number_integer()) return Number(value.template get<std::int64_t>());
        if (value.is_number_float()) return Number(value.template get<double>());
        return std::nullopt;
    }

    template <typename BasicJson>
    friend void to_json(BasicJson& out, const Number& number) {
        if (number.whole_)
            out = *number.whole_;
        else
            out = number.value_;
    }

private:
    double value_ = 0.0;
    std::optional<std::int64_t> whole_;
};

struct RubricCriterion {
    std::string description;
    std::optional<Number> points;
};

struct Assignment {
    std::int64_t id = 0;  // negative for a manual assignment
    std::optional<std::int64_t> course_id;
    std::int64_t user_id = 0;
    std::string title;
    std::optional<std::string> course;
    std::optional<std::string> due_at;  // effective: the manual date when set, else Canvas's
    std::optional<std::string> canvas_due_at;
    std::optional<std::string> due_override;
    bool due_conflict = false;
    std::string due_display;
    std::string due_time_display;
    std::optional<std::string> due_local_date;
    std::optional<std::string> lock_at;
    std::optional<Number> points;
    std::optional<std::int64_t> assignment_group_id;
    std::optional<std::string> category;
    double weight = 0.0;
    std::string submission;
    std::optional<std::vector<std::string>> submission_types;
    // From the student's embedded submission object.
    std::optional<std::string> submitted_at;
    std::optional<bool> missing;
    std::optional<bool> late;
    std::optional<bool> excused;
    std::optional<Number> score;
    std::optional<std::string> graded_at;
    std::optional<Number> points_deducted;
    std::optional<Number> seconds_late;
    std::optional<std::string> html_url;
    std::vector<RubricCriterion> rubric;
    bool manual = false;
    std::string tag;
    std::string state;
    std::optional<std::int64_t> seconds_until_due;
    // Canvas's own date in the student's zone, shown beside the student's when they differ.
    std::optional<std::string> canvas_due_display;
    std::optional<std::string> canvas_due_time_display;
    std::optional<bool> canvas_due_earlier;  // on a conflict: whether Canvas's date comes first
    std::optional<std::string> countdown;    // "in 25 min", beside seconds_until_due
    // When the student's own mark made the row done, and that day as a label ("Dec 16").
    std::optional<std::string> marked_done_at;
    std::optional<std::string> marked_done_display;

    // Added by later operations. `ranked` and `impact_stamped` record that the operation ran,
    // so that its key is written (possibly as null) even when it left no value.
    std::optional<std::int64_t> urgency_rank;
    std::optional<double> impact;
    std::optional<std::vector<std::string>> feedback;
    bool ranked = false;
    bool impact_stamped = false;
};

[[nodiscard]] nlohmann::ordered_json to_json(const RubricCriterion& criterion);
// Keys in record order; the three added keys appear only once their operation has run.
[[nodiscard]] nlohmann::ordered_json to_json(const Assignment& row);
void to_json(nlohmann::ordered_json& out, const Assignment& row);
// The same object as to_json, written straight as JSON text: the list's hot path.
void write_json(json::Writer& w, const Assignment& row);

}  // namespace tw::canvas
