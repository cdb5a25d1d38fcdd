#pragma once
// Assignments the student typed in. They are handled like Canvas ones everywhere, under negative
// public ids: row 7 is assignment -7. Canvas ids are positive, so the two can never meet in the
// tables keyed by a bare assignment id. The row id never leaves this module.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tw::manual {

inline constexpr std::string_view TITLE_REQUIRED = "An assignment needs a title.";
inline constexpr std::string_view NOT_SAVED = "Couldn't save the assignment — try again.";

struct ManualAssignment {
    std::int64_t id = 0;  // the public id: the negated row id
    std::int64_t user_id = 0;
    std::optional<std::int64_t> course_id;  // absent: not attached to a class
    std::string title;
    std::optional<std::string> due_at;  // ISO-8601 date-time or a bare YYYY-MM-DD
    std::optional<double> points;
    std::optional<std::string> description;
    std::string created_at;
};
[[nodiscard]] nlohmann::ordered_json to_json(const ManualAssignment& a);

// Stores a new assignment with its title trimmed and the rest unchanged, and answers the stored
// row; a blank title is refused with TITLE_REQUIRED and stores nothing, and a store failure is
// refused with NOT_SAVED (logged with its cause); it never throws.
[[nodiscard]] std::expected<ManualAssignment, std::string> add(std::int64_t user_id, const std::string& title,
                                                               std::optional<std::int64_t> course_id = std::nullopt,
                                                               std::optional<std::string> due_at = std::nullopt,
                                                               std::optional<double> points = std::nullopt,
                                                               std::optional<std::string> description = std::nullopt);
// The user's manual assignments in creation order (-1, -2, ...), all or only one class's.
[[nodiscard]] std::vector<ManualAssignment> list_rows(std::int64_t user_id,
                                                      std::optional<std::int64_t> course_id = std::nullopt);
// The assignment with this public id; none for a zero or positive (Canvas) id or another user's row.
[[nodiscard]] std::optional<ManualAssignment> get(std::int64_t user_id, std::int64_t assignment_id);

}  // namespace tw::manual
