#pragma once
// The student's own word on whether an assignment is done. Three states: a row with 1, a row with
// 0 (an uncheck that must survive the next Canvas fetch), and no row (Canvas decides).

#include <cstdint>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace tw::marks {

struct Mark {
    std::int64_t user_id = 0;
    std::int64_t assignment_id = 0;
    bool complete = false;
    std::string updated_at;
};
[[nodiscard]] nlohmann::ordered_json to_json(const Mark& mark);

// Assignment id -> done, for every mark row of the user; an assignment without a row is absent.
[[nodiscard]] std::map<std::int64_t, bool> get_marks(std::int64_t user_id);
// Assignment id -> the mark row (with when it was set), for every mark row of the user.
[[nodiscard]] std::map<std::int64_t, Mark> get_mark_records(std::int64_t user_id);
// Upserts the mark (rows are never deleted here) and answers what was stored.
Mark set_mark(std::int64_t user_id, std::int64_t assignment_id, bool complete);

}  // namespace tw::marks
