#pragma once
// What Canvas holds for the student on one assignment: handed in, not handed in, or nothing
// that could be handed in online.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tw::submissions {

inline constexpr std::string_view OFFLINE = "offline";
inline constexpr std::string_view SUBMITTED = "submitted";
inline constexpr std::string_view UNSUBMITTED = "unsubmitted";

// Submission types that cannot be handed in online (a paper test, an attendance mark).
inline constexpr std::array<std::string_view, 2> OFFLINE_TYPES = {"none", "on_paper"};

// `submission_types` and the student's raw `submission` object as Canvas sends them; null,
// missing or mistyped inputs count as absent.
[[nodiscard]] std::string_view classify(const nlohmann::json& submission_types, const nlohmann::json& submission);
[[nodiscard]] std::string_view classify(const std::optional<std::vector<std::string>>& submission_types,
                                        const nlohmann::json& submission);

}  // namespace tw::submissions
