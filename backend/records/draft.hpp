#pragma once
// The student's own prose per assignment, kept whole. A blank save deletes the row, so no empty
// draft is ever stored (and the deletion reaches the account mirror).

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tw::draft {

struct Draft {
    std::string text;                       // "" when there is none
    std::optional<std::string> updated_at;  // absent when there is none
};
[[nodiscard]] nlohmann::ordered_json to_json(const Draft& draft);

[[nodiscard]] Draft get_draft(std::int64_t user_id, std::int64_t assignment_id);
// Blank text (empty or white space only) deletes the row and answers the empty draft; any other
// text is stored unchanged, leading and trailing white space included.
Draft set_draft(std::int64_t user_id, std::int64_t assignment_id, const std::string& text);

}  // namespace tw::draft
