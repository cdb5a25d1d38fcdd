#pragma once
// Course content as plain text: the syllabus of record (Canvas's syllabus, repaired from the
// course home page or a linked file when Canvas's copy is only a stub, reconciled with the
// student's own copy), the module outline, announcements, pages, files and the text of one
// Canvas file. Raw Canvas HTML never leaves this module. The public reads never fail to their
// callers: each degrades to the stored copy, the canonical link, a link-only file, an empty list
// or `connected` false, and logs why.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "canvas/read.hpp"
#include "canvas/source.hpp"
#include "records/overrides.hpp"

namespace tw::canvas {

// A syllabus text shorter than this many characters after trimming (or empty) is a stub, such as
// a one-line link to a policy sheet.
inline constexpr std::size_t STUB_TEXT_CHARS = 200;
// A Canvas file larger than this is never downloaded (the same 15 MB as the student's uploads).
inline constexpr std::int64_t FILE_TEXT_MAX_BYTES = 15728640;

inline constexpr std::string_view SYLLABUS_TITLE = "Syllabus";
inline constexpr std::string_view SYLLABUS_TITLE_PASTED = "Syllabus (edited by you)";
inline constexpr std::string_view SYLLABUS_TITLE_URL = "Syllabus (fetched from your link)";
inline constexpr std::string_view SYLLABUS_TITLE_FRONT_PAGE = "Syllabus (from the course home page)";
inline constexpr std::string_view SYLLABUS_TITLE_LINKED_FILE = "Syllabus (from the linked file)";

// Which Canvas arm produced Canvas's syllabus text on one read; never stored.
enum class SyllabusOrigin { Syllabus, FrontPage, LinkedFile };
[[nodiscard]] std::string_view to_string(SyllabusOrigin origin);

// The syllabus of record: a source of kind "syllabus" with its provenance.
struct SyllabusRecord {
    std::string title;
    std::string canvas_url;    // where a person can open the class's syllabus
    std::string content_text;  // never empty
    overrides::SyllabusSource record_source = overrides::SyllabusSource::Canvas;
    SyllabusOrigin canvas_origin = SyllabusOrigin::Syllabus;
    std::optional<std::string> updated_at;  // the stored row's time; absent when nothing is stored

    [[nodiscard]] Source to_source() const;
};
[[nodiscard]] nlohmann::ordered_json to_json(const SyllabusRecord& record);

// The syllabus and the class's syllabus link, read together (the link is needed either way: in
// the record, or to point the student at Canvas when there is no syllabus).
struct SyllabusView {
    std::optional<SyllabusRecord> record;
    std::string link;
    // The record's text for a person to read: Canvas's with its paragraphs, list items and table
    // rows kept as lines, the student's copy as they wrote it. Empty without a record.
    std::string display_text;
};

// One entry of the course's files listing. The listing's own `url` is pre-signed (its verifier
// works as a bearer credential), so it is never the link.
struct FileStub {
    std::optional<std::int64_t> id;
    std::optional<std::string> title;
    std::string canvas_url;
    std::optional<std::string> content_type;
    std::optional<std::int64_t> size;

    [[nodiscard]] Source to_source() const;  // kind "file", no text yet
};
[[nodiscard]] nlohmann::ordered_json to_json(const FileStub& file);

// One item of one module, flattened; every key is present, absent when Canvas gives no value.
struct ModuleItem {
    std::optional<std::int64_t> id;
    std::optional<std::string> module;
    std::optional<std::int64_t> module_id;
    std::optional<std::string> title;
    std::optional<std::string> type;  // "Page", "File", "Assignment", "SubHeader", ...
    std::optional<std::string> canvas_url;
    std::optional<std::string> external_url;
    std::optional<std::int64_t> content_id;
    std::optional<std::string> page_url;  // the slug of a Page item
    std::optional<std::int64_t> position;
};
[[nodiscard]] nlohmann::ordered_json to_json(const ModuleItem& item);

struct Announcement {
    std::string title;
    std::string text;
    std::optional<std::string> posted_at;  // `posted_at`, else `created_at`
    std::optional<std::string> canvas_url;
};
[[nodiscard]] nlohmann::ordered_json to_json(const Announcement& announcement);

// One item of a unit as the class page links it: its kind in the page's words ("header", "page",
// "file", "assignment" or "link") and where Canvas shows it (absent for a header).
struct OutlineEntry {
    std::string title;
    std::string kind;
    std::optional<std::string> html_url;
};
[[nodiscard]] nlohmann::ordered_json to_json(const OutlineEntry& entry);
// The page's word for a Canvas module item type.
[[nodiscard]] std::string_view outline_kind(std::string_view type);

struct OutlineUnit {
    std::string title;
    std::vector<std::string> items;     // the non-empty item titles, in order
    std::vector<OutlineEntry> entries;  // the same items, with their kind and link
};
[[nodiscard]] nlohmann::ordered_json to_json(const OutlineUnit& unit);

struct Outline {
    bool connected = false;
    DataSource source = DataSource::Fixtures;
    std::vector<OutlineUnit> units;
};

// The text of one Canvas file, or why not. Both absent: a type that has no text for us (the
// source stays a link only); `error` ("file:" and the title) only for a failed read or extraction.
struct FileText {
    std::optional<std::string> text;
    std::optional<std::string> error;
};

// ---- the reads -----------------------------------------------------------------------------------

// The syllabus of record, or none when neither Canvas nor the store holds any text. Reading it
// refreshes the store's Canvas mirror.
[[nodiscard]] std::optional<SyllabusRecord> syllabus_of_record(const Context& ctx, std::int64_t course_id);
// The syllabus of record together with the class's syllabus link.
[[nodiscard]] SyllabusView syllabus_view(const Context& ctx, std::int64_t course_id);
// Where a person can open the class's syllabus: the visible navigation's syllabus tab, else
// Canvas's own syllabus page.
[[nodiscard]] std::string syllabus_link(const Context& ctx, std::int64_t course_id);

// The text of a course file link or a direct download link (`title` and `canvas_url` are read).
// Reads the file object first and downloads nothing unreadable or over the size limit.
[[nodiscard]] FileText file_text(const Context& ctx, const Source& source);

// Newest first; undated ones last; empty on any failure.
[[nodiscard]] std::vector<Announcement> get_announcements(const Context& ctx, std::int64_t course_id);
// One unit per module in Canvas order, empty modules included.
[[nodiscard]] Outline get_outline(const Context& ctx, std::int64_t course_id);
[[nodiscard]] std::vector<OutlineUnit> get_module_outline(const Context& ctx, std::int64_t course_id);
// The class's Modules page.
[[nodiscard]] std::string modules_link(const Context& ctx, std::int64_t course_id);

// ---- raw readers and their normalisation ------------------------------------------------------------

// Every module with an `items` list. Canvas may leave out the items of a module it finds too
// large to inline; those are read from the module's own items listing, and a module whose
// listing fails is kept with no items.
[[nodiscard]] Result<Json> read_modules(const Context& ctx, std::int64_t course_id);

[[nodiscard]] FileStub normalize_file(const Context& ctx, const Json& raw, std::int64_t course_id);
[[nodiscard]] ModuleItem normalize_module_item(const Json& module, const Json& item);

// ---- the syllabus's pieces, for their callers' tests ------------------------------------------

[[nodiscard]] bool is_syllabus_stub(const std::optional<std::string>& text);

struct CanvasSyllabusText {
    std::optional<std::string> text;  // absent when empty
    SyllabusOrigin origin = SyllabusOrigin::Syllabus;
    std::string display;  // the same text in lines (html_text::html_lines of the winning HTML)
};
// Canvas's best text: the syllabus body, else the front page, else (live only) a linked file;
// a fallback runs only while the best so far is a stub and wins only when strictly longer.
[[nodiscard]] CanvasSyllabusText canvas_syllabus_text(const Context& ctx, std::int64_t course_id,
                                                      const std::optional<std::string>& raw_body);
// The text of the first Canvas file the raw syllabus body links that gives any.
[[nodiscard]] std::optional<std::string> syllabus_file_text(const Context& ctx, std::int64_t course_id,
                                                            std::string_view raw_body);
// Reconciles Canvas's text with the store (the student's copy wins) and builds the record.
[[nodiscard]] std::optional<SyllabusRecord> syllabus_record(const Context& ctx, std::int64_t course_id,
                                                            const std::optional<std::string>& canvas_text,
                                                            SyllabusOrigin origin = SyllabusOrigin::Syllabus);
// The same with the class's syllabus link already read (a caller that read it beside the body).
[[nodiscard]] std::optional<SyllabusRecord> syllabus_record(const Context& ctx, std::int64_t course_id,
                                                            const std::optional<std::string>& canvas_text,
                                                            SyllabusOrigin origin, const std::string& link);
[[nodiscard]] std::string syllabus_url(const Context& ctx, std::int64_t course_id);

}  // namespace tw::canvas
