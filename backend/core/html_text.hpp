#pragma once
// HTML to one line of plain text, for every Canvas HTML text and every fetched web page before it
// is stored, cited or put into a prompt.
//
// Links keep their target after their text as " (href) " and embedded frames as " (src) " when the
// address begins with "http", so link enrichment and the model can still see where they lead.
// Canvas's screen-reader notes (span class "screenreader-only") are dropped, and so is whatever a
// reader never sees as text: the contents of script, style, noscript and template. Block tags keep
// words apart; other tags glue their neighbours ("<b>Due</b>." reads "Due."). All white space,
// Unicode's included, collapses to single spaces, with none at either end.

#include <string>
#include <string_view>

namespace tw::html_text {

// Never fails: malformed HTML gives whatever text it holds, and absent HTML (pass "") gives "".
[[nodiscard]] std::string html_text(std::string_view html);

// The same text for a person to read: one line per paragraph, heading, list item ("• " first)
// and table row (its cells joined by " · "), lines joined by "\n", with no empty line. White space
// inside a line collapses as above.
[[nodiscard]] std::string html_lines(std::string_view html);

}  // namespace tw::html_text
