#pragma once
// Projects: one assignment's AI workspace, kept in four tables (the project, its numbered
// sources, its chat threads and their messages). Start project snapshots the assignment's course
// material once: every grounding source is stored with its citation number, and that number is
// the document's for the life of the project ([3] means the same thing in every thread, forever).
// Later additions (uploads here; refresh and picks elsewhere) take numbers after the highest; a
// number is never reused, moved or deleted, though a row's text may be refilled in place.
//
//   auto answer = projects::start_project(ctx, assignment_id, course_id, yt);   // at the route
//   if (!answer.connected) ...   // Canvas did not answer: nothing was written, press again
//
// Every operation takes the student first and reads only that student's projects. A store
// failure throws db::Error (the route answers it in words); Canvas failures are values.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/ai.hpp"
#include "canvas/grounding.hpp"
#include "canvas/read.hpp"
#include "canvas/source.hpp"
#include "projects/links.hpp"
#include "records/manual.hpp"
#include "records/materials.hpp"

namespace tw::projects {

// Uploads: images are kept as they are (a vision model may look at them), documents as text.
inline constexpr std::string_view IMAGE_EXTS[] = {".jpg", ".png", ".jpeg", ".webp"};
inline constexpr std::size_t IMAGE_MAX_BYTES = 5242880;  // 5 MiB, told to the student as 5 MB
// The kinds link enrichment appends under their parents.
inline constexpr std::string_view CHILD_KINDS[] = {canvas::KIND_VIDEO, canvas::KIND_LINKED};
inline constexpr std::size_t THREAD_TITLE_CHARS = 120;

inline constexpr std::string_view FIRST_THREAD_TITLE = "Chat";
inline constexpr std::string_view INSTRUCTIONS_TITLE = "Instructions";

inline constexpr std::string_view NO_PROJECT = "No project for this assignment.";
inline constexpr std::string_view UNKNOWN_MANUAL = "Unknown manual assignment.";
inline constexpr std::string_view MANUAL_WITHOUT_CLASS = "Give this assignment a class first.";
inline constexpr std::string_view EMPTY_UPLOAD = "That file is empty.";
inline constexpr std::string_view IMAGE_TOO_BIG = "That image is over 5 MB.";
inline constexpr std::string_view FILE_TOO_BIG = "That file is over 15 MB.";
inline constexpr std::string_view UPLOAD_NOT_STORED = "Couldn't store the file — check disk space and try again.";
inline constexpr std::string_view THREAD_NEEDS_NAME = "A chat needs a name.";
// "Only .pdf, .txt, .md and .jpeg, .jpg, .png, .webp files for now."
[[nodiscard]] const std::string& upload_types_reason();

// ---- rows ----------------------------------------------------------------------------------------

struct Project {
    std::int64_t id = 0;
    std::int64_t user_id = 0;
    std::int64_t assignment_id = 0;  // a Canvas id, or a manual assignment's negative id
    std::int64_t course_id = 0;
    std::string created_at;
    std::optional<std::string> grounding_mode;  // "broad", "anchored", "spine", "picked"
};
[[nodiscard]] nlohmann::ordered_json to_json(const Project& p);

struct SourceRow {
    std::int64_t id = 0;
    std::int64_t project_id = 0;
    std::int64_t n = 0;  // the citation number
    std::string kind;
    std::optional<std::string> title;
    std::optional<std::string> canvas_url;
    std::optional<std::string> content_text;
    std::optional<std::string> media_path;  // uploads: the stored file's absolute path
    std::string created_at;

    // The citable record, with its number.
    [[nodiscard]] canvas::Source to_source() const;
};
[[nodiscard]] nlohmann::ordered_json to_json(const SourceRow& s);

struct Thread {
    std::int64_t id = 0;
    std::int64_t project_id = 0;
    std::string title;
    std::optional<std::string> summary;
    std::string created_at;
};
[[nodiscard]] nlohmann::ordered_json to_json(const Thread& t);

struct Message {
    std::int64_t id = 0;  // its order is the conversation's
    std::int64_t thread_id = 0;
    std::string role;  // "user" or "assistant"
    std::string content;
    std::optional<std::string> model;
    std::optional<std::int64_t> tokens_in;
    std::optional<std::int64_t> tokens_out;
    std::optional<double> cost;
    std::string created_at;
    // A reply's checked citations as its `check` event carried them, without the type:
    // {citations} or {citations, skipped}. None for the student's rows, replies without markers
    // and replies stored before citations were checked.
    std::optional<nlohmann::ordered_json> citation_check;
};
[[nodiscard]] nlohmann::ordered_json to_json(const Message& m);

// A project with its sources by number and its threads by id: what most answers carry.
struct Payload {
    Project project;
    std::vector<SourceRow> sources;
    std::vector<Thread> threads;
};

// ---- the project ---------------------------------------------------------------------------------

[[nodiscard]] std::optional<Payload> get_project(std::int64_t user_id, std::int64_t assignment_id);

struct Snapshot {
    Payload payload;
    bool created = false;  // false: a start that raced this one had already made the project
};
// The project, its sources numbered in list order (enrichment's children keep the numbers they
// carry) and its first thread, in one transaction: all of it or none of it.
[[nodiscard]] Snapshot snapshot_project(std::int64_t user_id, std::int64_t assignment_id, std::int64_t course_id,
                                        const std::vector<canvas::Source>& sources,
                                        std::optional<canvas::GroundingMode> mode);

struct StartAnswer {
    bool connected = false;
    DataSource source = DataSource::Fixtures;
    bool exists = false;
    bool created = false;
    std::optional<Payload> payload;
    std::vector<std::string> errors;
    bool needs_picking = false;  // grounded on the course's spine alone: the student should pick
};
[[nodiscard]] nlohmann::ordered_json to_json(const StartAnswer& a);

// Start project: the stored project when there is one (Start is idempotent; only a refresh tops
// a project up); else a manual assignment's instructions, or the assignment's grounding with its
// links followed, snapshotted once. Starts of one assignment at the same time make one project
// from one grounding. Canvas not answering writes nothing, so the press can simply be repeated.
[[nodiscard]] StartAnswer start_project(const canvas::Context& ctx, std::int64_t assignment_id, std::int64_t course_id,
                                        const links::YouTube& yt);
// Starts now waiting for the same assignment's start that another request runs.
[[nodiscard]] std::size_t starts_waiting();

// A manual assignment, and its project at once when it has a class.
struct NewAssignment {
    bool created = false;
    std::optional<manual::ManualAssignment> assignment;
    std::optional<StartAnswer> project;
    std::string reason;  // when not created
};
[[nodiscard]] nlohmann::ordered_json to_json(const NewAssignment& a);
[[nodiscard]] NewAssignment create_assignment(const canvas::Context& ctx, const std::string& title,
                                              std::optional<std::int64_t> course_id, std::optional<std::string> due_at,
                                              std::optional<double> points, std::optional<std::string> description,
                                              const links::YouTube& yt);

// ---- uploads -------------------------------------------------------------------------------------

// Stores a file the student adds to a project as its next source: refusals in order (type,
// emptiness, size, no text), then the project, the row and the file together or none of them.
[[nodiscard]] std::expected<SourceRow, std::string> add_upload(std::int64_t user_id, std::int64_t assignment_id,
                                                               const materials::Upload& upload);

// ---- threads and messages ------------------------------------------------------------------------

// A thread with what a chat turn needs of its project.
struct ThreadContext {
    Thread thread;
    Project project;
    std::vector<SourceRow> sources;  // by number
};
// None when the thread does not exist or belongs to another student's project.
[[nodiscard]] std::optional<ThreadContext> get_thread(std::int64_t user_id, std::int64_t thread_id);
// The title trimmed and cut to THREAD_TITLE_CHARS; a blank one becomes "Chat " and the project's
// thread count plus one. None without a project.
[[nodiscard]] std::optional<Thread> create_thread(std::int64_t user_id, std::int64_t assignment_id,
                                                  const std::optional<std::string>& title);
// None when the thread is absent or another student's. The caller refuses a blank title.
[[nodiscard]] std::optional<Thread> rename_thread(std::int64_t user_id, std::int64_t thread_id,
                                                  const std::string& title);
// Only the summary writer calls it, with an id from a chat turn already scoped to the student.
void set_summary(std::int64_t thread_id, const std::string& summary);
[[nodiscard]] std::vector<Message> get_messages(std::int64_t thread_id);
[[nodiscard]] Message add_message(std::int64_t thread_id, std::string_view role, const std::string& content,
                                  const std::optional<std::string>& model = std::nullopt,
                                  const std::optional<ai::Usage>& usage = std::nullopt,
                                  const std::optional<nlohmann::ordered_json>& citation_check = std::nullopt);

struct SiblingSummary {
    std::string title;
    std::string summary;
};
// The project's other threads that have a summary, by id.
[[nodiscard]] std::vector<SiblingSummary> sibling_summaries(std::int64_t project_id, std::int64_t exclude_thread_id);

}  // namespace tw::projects
