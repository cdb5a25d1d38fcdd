#pragma once
// The text of a PDF, for uploads and fetched links alike: one reader, one set of refusals.

#include <expected>
#include <string>
#include <string_view>

namespace tw::pdf {

inline constexpr std::string_view UNREADABLE = "Couldn't read that PDF — it may be corrupted or protected.";
inline constexpr std::string_view SCANNED = "No readable text in that PDF — it looks scanned. OCR isn't supported yet.";

// The text of every page in reading order (a page without text gives an empty line), joined by
// line breaks and trimmed; UNREADABLE for bytes that are not a PDF or are locked, SCANNED when
// no page has any text.
[[nodiscard]] std::expected<std::string, std::string> text(std::string_view bytes);

}  // namespace tw::pdf
