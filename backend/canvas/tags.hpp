#pragma once
// The one label that explains where an assignment sits, and which labels take it off the
// student's plate.

#include <array>
#include <string_view>

#include "canvas/assignment.hpp"
#include "canvas/submissions.hpp"

namespace tw::tags {

inline constexpr std::string_view EXCUSED = "excused";
inline constexpr std::string_view SUBMITTED = "submitted";
inline constexpr std::string_view GRADED = "graded";
inline constexpr std::string_view MISSING = "missing";
inline constexpr std::string_view OFFLINE = "offline";
inline constexpr std::string_view UNSUBMITTED = "unsubmitted";

// Tags that count as done unless the student's own mark says otherwise.
inline constexpr std::array<std::string_view, 3> DONE = {GRADED, EXCUSED, SUBMITTED};

inline constexpr const auto& OFFLINE_TYPES = submissions::OFFLINE_TYPES;

// Reads `excused`, `submission`, `score` and `missing` of the row.
[[nodiscard]] std::string_view classify(const canvas::Assignment& row);
[[nodiscard]] bool is_done(std::string_view tag);

}  // namespace tw::tags
