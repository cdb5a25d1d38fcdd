#pragma once
// The text of a PDF, for uploads and fetched links alike: one reader, one set of refusals.
//
// Poppler does not run in this process. Each document goes to the reader program (tallyworth-pdf,
// core/pdf_module/) in a process of its own that limits its memory, CPU time, files and system
// calls before it reads a byte, and this side adds a wall-clock deadline and a cap on the text.
// A document that crashes it or runs into a limit is refused in words; the server goes on.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tw::pdf {

inline constexpr std::string_view UNREADABLE = "Couldn't read that PDF — it may be corrupted or protected.";
inline constexpr std::string_view SCANNED = "No readable text in that PDF — it looks scanned. OCR isn't supported yet.";
inline constexpr std::string_view UNSAFE =
    "This PDF could not be read safely — it may be damaged or built to overwhelm the reader, so it was set aside.";
inline constexpr std::string_view BUSY = "Too many PDFs are being read right now — try this one again in a minute.";

// The reader's whole answer (every page's text plus a few bytes of framing a page) may be this
// long; more than any course document carries, and far less than a stored row should hold.
inline constexpr std::size_t MAX_TEXT_BYTES = 16 * 1024 * 1024;
// The reader's own CPU limit is 10 seconds; this catches one that waits instead of working.
inline constexpr std::chrono::milliseconds DEADLINE{15'000};
// Readers at once: the machine's other work keeps the rest of its cores.
inline constexpr std::size_t MAX_READERS = 2;
// Documents that may wait for a reader; one more is refused with BUSY at once. Uploads wait on
// the server's upload lane (sixteen handlers), so running plus waiting fill that lane and no more.
inline constexpr std::size_t MAX_WAITING = 14;

// The text of every page in reading order (a page without text gives an empty line), joined by
// line breaks and trimmed; UNREADABLE for bytes that are not a PDF or are locked, SCANNED when
// no page has any text, UNSAFE when the reader crashed, ran into a limit or the deadline, or
// answered too much, BUSY when too many documents wait already.
[[nodiscard]] std::expected<std::string, std::string> text(std::string_view bytes);

// A reader program and the bounds the parent holds it to; text() uses the one found beside the
// running program (a build folder) or in the library folder of an installed one.
struct Reader {
    std::filesystem::path program;
    std::chrono::milliseconds deadline = DEADLINE;
    std::size_t max_output = MAX_TEXT_BYTES;
};
[[nodiscard]] std::expected<std::string, std::string> text(std::string_view bytes, const Reader& reader);

// Documents being read and waiting for a reader right now.
struct Load {
    std::size_t running = 0;
    std::size_t waiting = 0;
};
[[nodiscard]] Load load();

}  // namespace tw::pdf
