#pragma once
// The student's what-if scenarios: for one class, hypothetical scores under a name of the
// student's choosing, kept so that they outlive the page. Several per class; a name is used once
// per class.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tw::scenarios {

// Assignment id -> a hypothetical score, or null for the row as it really is.
using ScoreMap = std::map<std::int64_t, std::optional<double>>;

inline constexpr std::size_t MAX_NAME = 80;
inline constexpr std::size_t MAX_SCORES = 2000;

inline constexpr std::string_view NAME_REQUIRED = "A scenario needs a name.";
inline constexpr std::string_view NAME_TOO_LONG = "A scenario's name is at most 80 characters.";
// {}: the name.
inline constexpr std::string_view NAME_TAKEN = "This class already has a scenario named “{}”.";
inline constexpr std::string_view GONE = "That scenario isn’t there any more.";

struct Scenario {
    std::int64_t id = 0;
    std::int64_t user_id = 0;
    std::int64_t course_id = 0;
    std::string name;
    ScoreMap scores;
    std::string created_at;
    std::string updated_at;
};
// {id, course_id, name, scores: {"<assignment id>": score or null}, created_at, updated_at}.
[[nodiscard]] nlohmann::ordered_json to_json(const Scenario& scenario);

// Scores as a request gives them: an object from assignment id (decimal digits, as text) to a
// number or null. The reason in words when it is not.
[[nodiscard]] std::expected<ScoreMap, std::string> read_scores(const nlohmann::json& scores);

// The class's scenarios, oldest first.
[[nodiscard]] std::vector<Scenario> list(std::int64_t user_id, std::int64_t course_id);
// A new scenario; refused in words for a blank, long or taken name. A store failure throws.
[[nodiscard]] std::expected<Scenario, std::string> create(std::int64_t user_id, std::int64_t course_id,
                                                          const std::string& name, const ScoreMap& scores);
// Renames it and/or replaces its scores (what is absent stays); refused as for create, or GONE.
[[nodiscard]] std::expected<Scenario, std::string> update(std::int64_t user_id, std::int64_t scenario_id,
                                                          const std::optional<std::string>& name,
                                                          const std::optional<ScoreMap>& scores);
// Whether there was one to remove.
bool remove(std::int64_t user_id, std::int64_t scenario_id);

}  // namespace tw::scenarios
