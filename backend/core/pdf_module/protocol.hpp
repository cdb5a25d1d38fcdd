#pragma once
// What the jailed PDF reader (tallyworth-pdf, reader.cpp) and the server (core/pdf_text.cpp) agree
// on. The document's bytes go in on standard input, closed at the end. Each page's text comes out
// on standard output in reading order, as its length in decimal digits, a line break, and then
// that many bytes. Poppler's complaints go to standard error, one a line. The exit status says
// how it went; a signal, any other status or output that breaks the framing means the reader
// failed, and so the document is not read.

namespace tw::pdf_module {

inline constexpr int EXIT_READ = 0;       // every page was written
inline constexpr int EXIT_FAILED = 1;     // input or output broke off
inline constexpr int EXIT_NOT_A_PDF = 3;  // not a PDF, or a locked one: nothing was written
inline constexpr int EXIT_NO_JAIL = 4;    // the limits could not be set, so nothing was read
inline constexpr int EXIT_NO_MEMORY = 5;  // the address-space limit was reached while reading

}  // namespace tw::pdf_module
