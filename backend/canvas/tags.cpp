#include "canvas/tags.hpp"

#include <algorithm>

namespace tw::tags {

std::string_view classify(const canvas::Assignment& row) {
    if (row.excused.value_or(false)) return EXCUSED;
    if (row.submission == submissions::SUBMITTED) return SUBMITTED;
    if (row.score && *row.score > 0.0) return GRADED;
    // Paper work cannot be handed in online, so only a zero says it was missed.
    if (row.submission == submissions::OFFLINE) return row.score && *row.score == 0.0 ? MISSING : OFFLINE;
    if (row.missing.value_or(false)) return MISSING;
    return UNSUBMITTED;
}

bool is_done(std::string_view tag) {
    return std::find(DONE.begin(), DONE.end(), tag) != DONE.end();
}

}  // namespace tw::tags
