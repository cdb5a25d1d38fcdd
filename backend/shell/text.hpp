#pragma once
// Small text helpers shared by every module. White space is Unicode's, not only ASCII's: a name
// typed with a no-break space or an ideographic space around it is still "only spaces".

#include <string>
#include <string_view>
#include <vector>

namespace tw::text {

// The text without white space at either end (UTF-8 in and out).
[[nodiscard]] std::string_view trim(std::string_view text);
[[nodiscard]] inline bool is_blank(std::string_view text) { return trim(text).empty(); }

// Every piece between separators, empty pieces included ("a,,b" gives "a", "", "b").
[[nodiscard]] std::vector<std::string_view> split(std::string_view text, char separator);

// ASCII lower case (scheme and host names, header values).
[[nodiscard]] std::string lower(std::string_view text);

}  // namespace tw::text
