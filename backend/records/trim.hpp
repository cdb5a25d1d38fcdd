#pragma once
// Trimming of the student's texts. White space is Unicode's, not only ASCII's: a name typed with a
// no-break space or an ideographic space around it is still "only spaces" when nothing else is there.

#include <string>
#include <string_view>

namespace tw::records {

// The text without white space at either end (UTF-8 in and out).
[[nodiscard]] std::string_view trim(std::string_view text);
[[nodiscard]] inline bool is_blank(std::string_view text) { return trim(text).empty(); }

}  // namespace tw::records
