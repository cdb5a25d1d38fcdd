/*
 * Sorts an assignment into offline, submitted or unsubmitted. Both overloads look for an offline
 * type first and read the student's submission only when there is none. They differ in taking the
 * types as raw JSON or as a parsed list, so a rule changed in one must be changed in the other.
 */
#include "canvas/submissions.hpp"

#include <algorithm>

namespace tw::submissions {

namespace {

bool is_offline_type(std::string_view type) {
    return std::find(OFFLINE_TYPES.begin(), OFFLINE_TYPES.end(), type) != OFFLINE_TYPES.end();
}

// The type checks come before get_ref, which must not be called on a non-string; an empty
// timestamp counts as none.
bool handed_in(const nlohmann::json& submission) {
    if (!submission.is_object()) return false;
    const auto it = submission.find("submitted_at");
    return it != submission.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

}  // namespace

std::string_view classify(const nlohmann::json& submission_types, const nlohmann::json& submission) {
    // A teacher-entered timestamp on a paper test does not make it handed in.
    if (submission_types.is_array())
        for (const auto& type : submission_types)
            if (type.is_string() && is_offline_type(type.get_ref<const std::string&>())) return OFFLINE;
    return handed_in(submission) ? SUBMITTED : UNSUBMITTED;
}

std::string_view classify(const std::optional<std::vector<std::string>>& submission_types,
                          const nlohmann::json& submission) {
    if (submission_types)
        for (const auto& type : *submission_types)
            if (is_offline_type(type)) return OFFLINE;
    return handed_in(submission) ? SUBMITTED : UNSUBMITTED;
}

}  // namespace tw::submissions
