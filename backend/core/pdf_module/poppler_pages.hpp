#pragma once
// The poppler side of the PDF reader: the one place a PDF's pages are turned into text. Only the
// jailed reader program (reader.cpp) runs it for the server; a benchmark calls it in-process to
// weigh what the jail costs.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::pdf_module {

using Complain = void (*)(const std::string& message);

// Sets poppler up and reads a small built-in document once, so that everything poppler creates or
// opens on first use (its global settings, the UTF-8 output map, the standard font metrics) is in
// place before the reader gives up opening files. Complaints about damaged files go to
// `complain` from then on.
void warm_up(Complain complain);

// Each page's text in reading order, as poppler lays it out; none for bytes that are not a PDF or
// a locked one.
[[nodiscard]] std::optional<std::vector<std::string>> pages(std::string_view bytes);

}  // namespace tw::pdf_module
