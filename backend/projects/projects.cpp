/*
 * Stores each student's projects with their sources, chat threads and messages in one SQLite
 * store, and starts new projects. A start first looks for a stored project; failing that it
 * grounds the assignment, through Canvas or from a manual entry, and writes project, sources and
 * first thread in one transaction. Concurrent starts of one assignment share a single flight, and
 * the unique keys settle what still slips past it. Uploads join a project later under the next
 * free citation number. Reads turn rows into structs by column name, and the to_json functions
 * shape those for the page.
 */
#include "projects/projects.hpp"

#include <algorithm>
#include <system_error>

#include "core/config.hpp"
#include "core/dates.hpp"
#include "core/log.hpp"
#include "core/pool.hpp"
#include "core/text.hpp"
#include "records/db.hpp"
#include "records/materials.hpp"

namespace tw::projects {
namespace {

namespace fs = std::filesystem;

auto logger() {
    return log::get("projects");
}

// Two unique keys carry rules that the code relies on: one project per student and assignment,
// which lets snapshot_project notice a lost race, and one source per number within a project, so
// that [n] has one meaning. No foreign keys are declared, and threads and messages carry no user
// id, so ownership has to be checked through the project row.
constexpr std::string_view SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS project (
    id INTEGER PRIMARY KEY,
    user_id INTEGER NOT NULL,
    assignment_id INTEGER NOT NULL,
    course_id INTEGER NOT NULL,
    created_at TEXT NOT NULL,
    grounding_mode TEXT,
    UNIQUE (user_id, assignment_id)
);
CREATE TABLE IF NOT EXISTS source (
    id INTEGER PRIMARY KEY,
    project_id INTEGER NOT NULL,
    n INTEGER NOT NULL,
    kind TEXT NOT NULL,
    title TEXT,
    canvas_url TEXT,
    content_text TEXT,
    media_path TEXT,
    created_at TEXT NOT NULL,
    UNIQUE (project_id, n)
);
CREATE TABLE IF NOT EXISTS thread (
    id INTEGER PRIMARY KEY,
    project_id INTEGER NOT NULL,
    title TEXT NOT NULL,
    summary TEXT,
    created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS message (
    id INTEGER PRIMARY KEY,
    thread_id INTEGER NOT NULL,
    role TEXT NOT NULL,
    content TEXT NOT NULL,
    model TEXT,
    tokens_in INTEGER,
    tokens_out INTEGER,
    cost REAL,
    created_at TEXT NOT NULL,
    citation_check TEXT
);
CREATE INDEX IF NOT EXISTS idx_message_thread ON message (thread_id);
CREATE INDEX IF NOT EXISTS idx_thread_project ON thread (project_id);
)sql";

// Files made before projects had grounding modes, or replies their checked citations, lack the
// columns; a newer file skips these.
const db::Store STORE{{.name = "projects",
                       .tables = {"message", "project", "source", "thread"},
                       .schema = SCHEMA,
                       .upgrades = {"ALTER TABLE project ADD COLUMN grounding_mode TEXT",
                                    "ALTER TABLE message ADD COLUMN citation_check TEXT"}}};

// The row readers below fetch columns by name, so a column added to a struct belongs in the
// schema, the upgrades, this list and the reader alike.
constexpr std::string_view PROJECT_COLUMNS = "id, user_id, assignment_id, course_id, created_at, grounding_mode";
constexpr std::string_view SOURCE_COLUMNS =
    "id, project_id, n, kind, title, canvas_url, content_text, media_path, created_at";
constexpr std::string_view THREAD_COLUMNS = "id, project_id, title, summary, created_at";
constexpr std::string_view MESSAGE_COLUMNS =
    "id, thread_id, role, content, model, tokens_in, tokens_out, cost, created_at, citation_check";

// Both parts go into the SQL as they are. Pass only fixed text here and bind values through "?".
std::string select(std::string_view columns, std::string_view rest) {
    return "SELECT " + std::string(columns) + " " + std::string(rest);
}

// Required columns fall back to 0 or an empty text. The grounding mode stays optional, because
// projects made before that column existed have none.
Project project_of(const db::Row& r) {
    return {
        r.integer("id").value_or(0),        r.integer("user_id").value_or(0),  r.integer("assignment_id").value_or(0),
        r.integer("course_id").value_or(0), r.text("created_at").value_or(""), r.text("grounding_mode")};
}

SourceRow source_of(const db::Row& r) {
    return {r.integer("id").value_or(0),
            r.integer("project_id").value_or(0),
            r.integer("n").value_or(0),
            r.text("kind").value_or(""),
            r.text("title"),
            r.text("canvas_url"),
            r.text("content_text"),
            r.text("media_path"),
            r.text("created_at").value_or("")};
}

Thread thread_of(const db::Row& r) {
    return {r.integer("id").value_or(0), r.integer("project_id").value_or(0), r.text("title").value_or(""),
            r.text("summary"), r.text("created_at").value_or("")};
}

// A stored check as it was written; text that is not a JSON object reads as none.
std::optional<nlohmann::ordered_json> check_of(const std::optional<std::string>& stored) {
    if (!stored) return std::nullopt;
    // With exceptions switched off, broken JSON parses to a discarded value, which is not an
    // object and so ends as none on the next line.
    auto parsed = nlohmann::ordered_json::parse(*stored, nullptr, false);
    if (!parsed.is_object()) return std::nullopt;
    return parsed;
}

Message message_of(const db::Row& r) {
    return {r.integer("id").value_or(0),
            r.integer("thread_id").value_or(0),
            r.text("role").value_or(""),
            r.text("content").value_or(""),
            r.text("model"),
            r.integer("tokens_in"),
            r.integer("tokens_out"),
            r.real("cost"),
            r.text("created_at").value_or(""),
            check_of(r.text("citation_check"))};
}

// The unique key on student and assignment means that at most one row can match.
std::optional<Project> find_project(db::Connection& conn, std::int64_t user_id, std::int64_t assignment_id) {
    auto row = conn.query_one(select(PROJECT_COLUMNS, "FROM project WHERE user_id = ? AND assignment_id = ?"),
                              {user_id, assignment_id});
    if (!row) return std::nullopt;
    return project_of(*row);
}

// Ordered by citation number, so uploads follow the sources of the snapshot.
std::vector<SourceRow> sources_of(db::Connection& conn, std::int64_t project_id) {
    std::vector<SourceRow> out;
    for (const auto& row :
         conn.query(select(SOURCE_COLUMNS, "FROM source WHERE project_id = ? ORDER BY n"), {project_id}))
        out.push_back(source_of(row));
    return out;
}

std::vector<Thread> threads_of(db::Connection& conn, std::int64_t project_id) {
    std::vector<Thread> out;
    for (const auto& row :
         conn.query(select(THREAD_COLUMNS, "FROM thread WHERE project_id = ? ORDER BY id"), {project_id}))
        out.push_back(thread_of(row));
    return out;
}

// Everything the page shows of one project, or none when this student has not started it. Messages
// are not included; get_messages reads them per thread.
std::optional<Payload> payload_of(db::Connection& conn, std::int64_t user_id, std::int64_t assignment_id) {
    auto project = find_project(conn, user_id, assignment_id);
    if (!project) return std::nullopt;
    Payload p{*project, sources_of(conn, project->id), threads_of(conn, project->id)};
    return p;
}

// A thread of this student's projects, or none.
std::optional<Thread> owned_thread(db::Connection& conn, std::int64_t user_id, std::int64_t thread_id) {
    // A thread row does not name its student, so the join to project does the owner check. Someone
    // else's thread and one that does not exist give the same answer: none.
    auto row = conn.query_one(R"sql(
        SELECT t.id AS id, t.project_id AS project_id, t.title AS title, t.summary AS summary,
               t.created_at AS created_at
        FROM thread t JOIN project p ON p.id = t.project_id
        WHERE t.id = ? AND p.user_id = ?)sql",
                              {thread_id, user_id});
    if (!row) return std::nullopt;
    return thread_of(*row);
}

// Trimmed first and cut after, so leading blanks do not use up the allowance. The result may be
// empty; create_thread then makes up a name.
std::string thread_title(std::string_view title) {
    return std::string(text::first_chars(text::trim(title), THREAD_TITLE_CHARS));
}

// ---- uploads ----

// The extension of a sanitised name, lower-cased: from its last ".", none when there is no "."
// or the name is only an extension.
std::string extension(std::string_view name) {
    // Leading dots do not start an extension: ".pdf" has its first other character at 1 and its
    // last dot at 0, so it has none, while "notes.v2.PDF" gives ".pdf".
    auto first = name.find_first_not_of('.');
    if (first == std::string_view::npos) return "";
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot < first) return "";
    return text::lower(name.substr(dot));
}

// Compared exactly, as in is_document, so the extension must come from extension(): lower-cased
// and with its dot.
bool is_image(std::string_view ext) {
    return std::find(std::begin(IMAGE_EXTS), std::end(IMAGE_EXTS), ext) != std::end(IMAGE_EXTS);
}

bool is_document(std::string_view ext) {
    return std::find(materials::ACCEPTED.begin(), materials::ACCEPTED.end(), ext) != materials::ACCEPTED.end();
}

// "<n>_<name>", cut to the 255 bytes a file name may hold on a character boundary, keeping the
// extension (a safe name may hold 120 characters of three bytes each).
std::string disk_name(std::int64_t n, std::string_view name) {
    constexpr std::size_t MAX_FILE_NAME_BYTES = 255;
    std::string out = std::to_string(n) + "_";
    if (out.size() + name.size() <= MAX_FILE_NAME_BYTES) return out.append(name);
    const auto dot = name.rfind('.');
    const std::string_view ext = dot == std::string_view::npos ? std::string_view{} : name.substr(dot);
    const std::string_view stem = name.substr(0, name.size() - ext.size());
    // What is left for the stem. For "12_" and ".pdf" that is 255 - 3 - 4 = 248 bytes. The loop
    // then steps back over UTF-8 continuation bytes: in a stem of three-byte characters the cut
    // moves from 248 to 246, after 82 whole ones. The name was too long as a whole, so `end` lies
    // inside the stem. The subtraction relies on a short extension, which the type check in
    // store_upload ensures.
    std::size_t end = MAX_FILE_NAME_BYTES - out.size() - ext.size();
    while (end > 0 && (static_cast<unsigned char>(stem[end]) & 0xC0) == 0x80) --end;
    return out.append(stem.substr(0, end)).append(ext);
}

// Checks, reading and text extraction all come before the transaction opens, so slow work on a
// large file does not hold it. Refusals come back as texts for the student, while database
// failures are thrown.
std::expected<SourceRow, std::string> store_upload(std::int64_t user_id, std::int64_t assignment_id,
                                                   const materials::Upload& bytes) {
    const std::string name = materials::_safe_name(bytes.filename);
    const std::string ext = extension(name);
    const bool image = is_image(ext);
    if (!image && !is_document(ext)) return std::unexpected(upload_types_reason());
    if (bytes.size == 0) return std::unexpected(std::string(EMPTY_UPLOAD));
    // Stays unset for an image, which is therefore stored with a null content_text.
    std::optional<std::string> text;
    if (image) {
        if (bytes.size > IMAGE_MAX_BYTES) return std::unexpected(std::string(IMAGE_TOO_BIG));
    } else {
        // Checked before read(), so an oversized file is never loaded into memory.
        if (bytes.size > materials::MAX_BYTES) return std::unexpected(std::string(FILE_TOO_BIG));
        auto data = bytes.read();
        if (!data) {
            logger()->error("an upload could not be read back from its spool file.");
            return std::unexpected(std::string(UPLOAD_NOT_STORED));
        }
        auto extracted = materials::extract_text(ext, *data);
        if (!extracted) return std::unexpected(extracted.error());
        text = std::move(*extracted);
    }

    // The number and the row in one transaction (the unique key keeps two uploads off one
    // number); it commits only once the bytes are on disk, so no [n] ever cites a missing file.
    db::Connection conn(STORE);
    db::Transaction tx(conn);
    auto project = find_project(conn, user_id, assignment_id);
    if (!project) return std::unexpected(std::string(NO_PROJECT));
    // The highest number plus one, not the count, so gaps in the numbering cannot lead to a number
    // in use: sources 1, 2 and 5 give 6. COALESCE turns the null of a project without sources into
    // 0, and its first upload gets 1.
    auto top = conn.query_one("SELECT COALESCE(MAX(n), 0) AS top FROM source WHERE project_id = ?", {project->id});
    const std::int64_t n = (top ? top->integer("top").value_or(0) : 0) + 1;
    // media_path starts out empty and is filled in once the file is in place. Both happen in the
    // same transaction, so the empty value is never committed.
    conn.run(R"sql(
        INSERT INTO source (project_id, n, kind, title, canvas_url, content_text, media_path, created_at)
        VALUES (?, ?, ?, ?, NULL, ?, '', ?))sql",
             {project->id, n, canvas::KIND_UPLOAD, name, text, dates::now_iso()});
    // The row holds the text now; the copy, which can be large, need not stay in memory during the
    // disk write.
    text.reset();
    const std::int64_t id = conn.last_insert_rowid();
    // <uploads_dir>/projects/<project id>/<n>_<name>. The number keeps two uploads of the same
    // name apart, and the absolute form keeps the stored path valid if the working directory
    // changes.
    const fs::path file =
        (fs::absolute(config::settings().uploads_dir) / "projects" / std::to_string(project->id) / disk_name(n, name))
            .lexically_normal();
    auto drop_file = [&] {
        // The error_code form of remove does not throw, which matters because this runs while
        // another exception is being handled.
        std::error_code ec;
        fs::remove(file, ec);
    };
    if (!bytes.place(file)) {
        logger()->error("project {} upload [{}]: disk write failed; dropping the row.", project->id, n);
        return std::unexpected(std::string(UPLOAD_NOT_STORED));  // the transaction rolls back
    }
    // From here on the file exists. If the update, the read-back or the commit throws, the file
    // goes as well, and the caller still sees the original exception.
    try {
        conn.run("UPDATE source SET media_path = ? WHERE id = ?", {file.string(), id});
        auto row = conn.query_one(select(SOURCE_COLUMNS, "FROM source WHERE id = ?"), {id});
        if (!row) throw db::Error(0, "database write failed: the new upload could not be read back");
        tx.commit();
        return source_of(*row);
    } catch (...) {
        drop_file();  // no row will point at it
        throw;
    }
}

// ---- start ----

StartAnswer refused(const canvas::Context& ctx, std::string_view reason) {
    // A refusal concerns the assignment and not the connection, so `connected` is true. No payload
    // is set, and the reason is the only error.
    StartAnswer a;
    a.connected = true;
    a.source = ctx.source;
    a.errors.emplace_back(reason);
    return a;
}

// The answer for a project that is already stored. It carries no errors and does not set
// `created`; start_manual sets that flag itself afterwards.
StartAnswer existing(const canvas::Context& ctx, Payload payload) {
    StartAnswer a;
    a.connected = true;
    a.source = ctx.source;
    a.exists = true;
    a.payload = std::move(payload);
    return a;
}

// Starts a project for an assignment the student entered by hand. The class comes from the stored
// row, and the description, when it is not blank, becomes the only source. A row without a class
// is refused, since a project needs a course id.
StartAnswer start_manual(const canvas::Context& ctx, std::int64_t assignment_id) {
    auto row = manual::get(ctx.user_id, assignment_id);
    if (!row) return refused(ctx, UNKNOWN_MANUAL);
    if (!row->course_id) return refused(ctx, MANUAL_WITHOUT_CLASS);
    std::vector<canvas::Source> sources;
    // Kept in a variable of its own because `description` is a view into it.
    const std::string stored = row->description.value_or("");
    const std::string_view description = text::trim(stored);
    if (!description.empty()) {
        canvas::Source s;
        s.kind = std::string(canvas::KIND_DESCRIPTION);
        s.title = std::string(INSTRUCTIONS_TITLE);
        s.content_text = std::string(description);
        sources.push_back(std::move(s));
    }
    auto snap = snapshot_project(ctx.user_id, assignment_id, *row->course_id, sources, canvas::GroundingMode::Picked);
    StartAnswer a = existing(ctx, std::move(snap.payload));
    a.created = snap.created;
    return a;
}

StartAnswer start_canvas(const canvas::Context& ctx, std::int64_t assignment_id, std::int64_t course_id,
                         const links::YouTube& yt) {
    // Fits links::enrich to the shape that ground expects. base_n and known keep their defaults,
    // so children are numbered on from the length of the list. yt is captured by reference, so
    // this callable must not outlive the call.
    canvas::Enrich enrich = [&yt](std::vector<canvas::Source>& sources, std::int64_t course, const canvas::Context& c,
                                  std::optional<std::int64_t> assignment, std::optional<std::int64_t> quiz) {
        return links::enrich(sources, course, c, yt, assignment, quiz);
    };
    canvas::Grounding g = canvas::ground(ctx, course_id, assignment_id, enrich);
    StartAnswer a;
    a.source = g.source;
    // Nothing is stored without a connection, so the next start grounds the assignment afresh.
    if (!g.connected) {
        a.errors = std::move(g.errors);
        return a;
    }
    auto snap = snapshot_project(ctx.user_id, assignment_id, course_id, g.sources, g.mode);
    a.connected = true;
    a.exists = true;
    a.created = snap.created;
    a.payload = std::move(snap.payload);
    // When another start stored its project first, this grounding was thrown away. Its errors and
    // its need for picking say nothing about the project that is served, so they are left out.
    if (snap.created) {
        a.errors = std::move(g.errors);
        a.needs_picking = g.mode == canvas::GroundingMode::Spine;
    }
    return a;
}

// One set of flights for the whole process, made on first use. start_project and starts_waiting
// must see the same one.
pool::Flights<StartAnswer>& starts() {
    static pool::Flights<StartAnswer> flights;
    return flights;
}

}  // namespace

const std::string& upload_types_reason() {
    // Built once, on first use. The documents keep the order of their list, while the image
    // extensions are copied and sorted.
    static const std::string reason = [] {
        auto join = [](auto&& list) {
            std::string out;
            for (auto ext : list) out += (out.empty() ? "" : ", ") + std::string(ext);
            return out;
        };
        std::vector<std::string_view> images(std::begin(IMAGE_EXTS), std::end(IMAGE_EXTS));
        std::sort(images.begin(), images.end());
        return "Only " + join(materials::ACCEPTED) + " and " + join(images) + " files for now.";
    }();
    return reason;
}

// ---- rows as JSON ----------------------------------------------------------------------------------

nlohmann::ordered_json to_json(const Project& p) {
    return {{"id", p.id},
            {"user_id", p.user_id},
            {"assignment_id", p.assignment_id},
            {"course_id", p.course_id},
            {"created_at", p.created_at},
            {"grounding_mode", p.grounding_mode ? nlohmann::ordered_json(*p.grounding_mode) : nullptr}};
}

namespace {
// An unset value becomes a JSON null instead of a missing key, so the page always finds the same
// fields.
nlohmann::ordered_json or_null(const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}
}  // namespace

// Carries the citation number along, so code that numbers by n.value_or(place) keeps the stored
// number. The row's id, project and creation time have no counterpart here.
canvas::Source SourceRow::to_source() const {
    canvas::Source s;
    s.n = n;
    s.kind = kind;
    s.title = title;
    s.canvas_url = canvas_url;
    s.content_text = content_text;
    s.media_path = media_path;
    return s;
}

nlohmann::ordered_json to_json(const SourceRow& s) {
    return {{"id", s.id},
            {"project_id", s.project_id},
            {"n", s.n},
            {"kind", s.kind},
            {"title", or_null(s.title)},
            {"canvas_url", or_null(s.canvas_url)},
            {"content_text", or_null(s.content_text)},
            {"media_path", or_null(s.media_path)},
            {"created_at", s.created_at}};
}

nlohmann::ordered_json to_json(const Thread& t) {
    return {{"id", t.id},
            {"project_id", t.project_id},
            {"title", t.title},
            {"summary", or_null(t.summary)},
            {"created_at", t.created_at}};
}

// The citation check goes out as a nested object, not as the text it is stored as. Token counts
// and cost are null when unknown, which is not the same as 0.
nlohmann::ordered_json to_json(const Message& m) {
    return {{"id", m.id},
            {"thread_id", m.thread_id},
            {"role", m.role},
            {"content", m.content},
            {"model", or_null(m.model)},
            {"tokens_in", m.tokens_in ? nlohmann::ordered_json(*m.tokens_in) : nullptr},
            {"tokens_out", m.tokens_out ? nlohmann::ordered_json(*m.tokens_out) : nullptr},
            {"cost", m.cost ? nlohmann::ordered_json(*m.cost) : nullptr},
            {"created_at", m.created_at},
            {"citation_check", m.citation_check ? *m.citation_check : nlohmann::ordered_json(nullptr)}};
}

nlohmann::ordered_json to_json(const StartAnswer& a) {
    // Without a payload both lists stay empty arrays and the project is null, so the answer has
    // the same keys either way.
    nlohmann::ordered_json sources = nlohmann::ordered_json::array();
    nlohmann::ordered_json threads = nlohmann::ordered_json::array();
    if (a.payload) {
        for (const auto& s : a.payload->sources) sources.push_back(to_json(s));
        for (const auto& t : a.payload->threads) threads.push_back(to_json(t));
    }
    return {{"connected", a.connected},
            {"source", std::string(to_string(a.source))},
            {"exists", a.exists},
            {"created", a.created},
            {"project", a.payload ? to_json(a.payload->project) : nlohmann::ordered_json(nullptr)},
            {"sources", std::move(sources)},
            {"threads", std::move(threads)},
            {"errors", a.errors},
            {"needs_picking", a.needs_picking}};
}

// A refusal carries only its reason. With `created` set, `assignment` must hold a value, because
// it is read here without a test; create_assignment sets both.
nlohmann::ordered_json to_json(const NewAssignment& a) {
    if (!a.created) return {{"created", false}, {"reason", a.reason}};
    return {{"created", true},
            {"assignment", manual::to_json(*a.assignment)},
            {"project", a.project ? to_json(*a.project) : nlohmann::ordered_json(nullptr)}};
}

// ---- the project ---------------------------------------------------------------------------------------

std::optional<Payload> get_project(std::int64_t user_id, std::int64_t assignment_id) {
    db::Connection conn(STORE);
    return payload_of(conn, user_id, assignment_id);
}

// Writes a project with its sources and its first thread, or, when the student already has one for
// this assignment, leaves that as it is and returns it with `created` false. The sources passed in
// are then dropped.
Snapshot snapshot_project(std::int64_t user_id, std::int64_t assignment_id, std::int64_t course_id,
                          const std::vector<canvas::Source>& sources, std::optional<canvas::GroundingMode> mode) {
    db::Connection conn(STORE);
    bool created = true;
    try {
        // Project, sources and first thread commit together, so no reader finds a project with
        // half its sources or without a thread.
        db::Transaction tx(conn);
        const std::string now = dates::now_iso();
        std::optional<std::string> mode_text;
        if (mode) mode_text = std::string(canvas::to_string(*mode));
        // This insert comes first, so a project that already exists trips the unique key before
        // any source is written.
        conn.run(R"sql(
            INSERT INTO project (user_id, assignment_id, course_id, created_at, grounding_mode)
            VALUES (?, ?, ?, ?, ?))sql",
                 {user_id, assignment_id, course_id, now, mode_text});
        const std::int64_t project_id = conn.last_insert_rowid();
        for (std::size_t i = 0; i < sources.size(); ++i) {
            const canvas::Source& s = sources[i];
            // A parent is numbered by its place; enrichment's children already carry the numbers
            // that follow, the same ones their markers in the parents' texts show.
            const std::int64_t n = s.n.value_or(static_cast<std::int64_t>(i) + 1);
            conn.run(R"sql(
                INSERT INTO source (project_id, n, kind, title, canvas_url, content_text, media_path, created_at)
                VALUES (?, ?, ?, ?, ?, ?, ?, ?))sql",
                     {project_id, n, s.kind, s.title, s.canvas_url, s.content_text, s.media_path, now});
        }
        conn.run("INSERT INTO thread (project_id, title, created_at) VALUES (?, ?, ?)",
                 {project_id, FIRST_THREAD_TITLE, now});
        tx.commit();
    } catch (const db::Error& e) {
        // Another start of the same assignment won the race: serve its project, keep nothing.
        if (!e.unique_violation() || find_project(conn, user_id, assignment_id) == std::nullopt) throw;
        // The transaction went out of scope before the handler ran, so the look-up above saw only
        // committed rows. That tells the two unique keys apart: two sources sharing a number also
        // violate one, but leave no project behind and are thrown on.
        created = false;
    }
    // Read back from the store in both cases, so the caller gets real row ids whether this call or
    // another one made the project.
    auto payload = payload_of(conn, user_id, assignment_id);
    if (!payload) throw db::Error(0, "database write failed: the new project could not be read back");
    return {std::move(*payload), created};
}

// A stored project is answered at once. Otherwise the first caller does the grounding, and callers
// with the same student and assignment wait for its result.
StartAnswer start_project(const canvas::Context& ctx, std::int64_t assignment_id, std::int64_t course_id,
                          const links::YouTube& yt) {
    // Start is idempotent: even a partial snapshot is permanent (its errors were told when it was
    // made), and only an explicit refresh tops it up.
    if (auto stored = get_project(ctx.user_id, assignment_id)) return existing(ctx, std::move(*stored));

    // A double click, or the page and a retry at once: one grounding, one project.
    const std::string key = std::to_string(ctx.user_id) + ":" + std::to_string(assignment_id);
    auto [answer, how] = starts().run(key, [&] {
        // Looked up again inside the flight: another one may have finished between the first look
        // and this one starting, and grounding again would be wasted work.
        if (auto stored = get_project(ctx.user_id, assignment_id)) return existing(ctx, std::move(*stored));
        // Negative ids are assignments entered by hand. Their class is read from the stored row,
        // so course_id is not used on this path.
        if (assignment_id < 0) return start_manual(ctx, assignment_id);
        return start_canvas(ctx, assignment_id, course_id, yt);
    });
    // A caller that joined did not create anything. It gets the project as a stored one, without
    // the first caller's `created` flag and errors. An answer without a payload is passed on
    // unchanged, so each waiting caller learns the reason.
    if (how == pool::Kicked::joined && answer.payload) return existing(ctx, std::move(*answer.payload));
    return answer;
}

std::size_t starts_waiting() {
    return starts().waiting();
}

// Stores a manual assignment and, when it has a class, starts its project straight away. Without a
// class there is no project yet, since start_manual would refuse it.
NewAssignment create_assignment(const canvas::Context& ctx, const std::string& title,
                                std::optional<std::int64_t> course_id, std::optional<std::string> due_at,
                                std::optional<double> points, std::optional<std::string> description,
                                const links::YouTube& yt) {
    NewAssignment out;
    const std::string trimmed(text::trim(title));
    // A title of blanks only is refused before anything is stored.
    if (trimmed.empty()) {
        out.reason = std::string(manual::TITLE_REQUIRED);
        return out;
    }
    auto row = manual::add(ctx.user_id, trimmed, course_id, std::move(due_at), points, std::move(description));
    if (!row) {
        out.reason = row.error();
        return out;
    }
    out.created = true;
    // The page attaches the files the student chose while creating it to this project.
    if (course_id) out.project = start_project(ctx, row->id, *course_id, yt);
    // Moved out last, because starting the project still needs the row's id.
    out.assignment = std::move(*row);
    return out;
}

// ---- uploads -------------------------------------------------------------------------------------------

std::expected<SourceRow, std::string> add_upload(std::int64_t user_id, std::int64_t assignment_id,
                                                 const materials::Upload& upload) {
    return store_upload(user_id, assignment_id, upload);
}

// ---- threads and messages ------------------------------------------------------------------------------

std::optional<ThreadContext> get_thread(std::int64_t user_id, std::int64_t thread_id) {
    db::Connection conn(STORE);
    auto thread = owned_thread(conn, user_id, thread_id);
    if (!thread) return std::nullopt;
    // The student is checked again on the project row itself, although owned_thread has already
    // joined on it. A thread without its project gives none and not a half-filled context.
    auto project = conn.query_one(select(PROJECT_COLUMNS, "FROM project WHERE id = ? AND user_id = ?"),
                                  {thread->project_id, user_id});
    if (!project) return std::nullopt;
    return ThreadContext{std::move(*thread), project_of(*project), sources_of(conn, thread->project_id)};
}

// Adds a thread to the student's project, or gives none when there is no project. The early return
// leaves the transaction uncommitted, but nothing has been written by then.
std::optional<Thread> create_thread(std::int64_t user_id, std::int64_t assignment_id,
                                    const std::optional<std::string>& title) {
    db::Connection conn(STORE);
    db::Transaction tx(conn);
    auto project = find_project(conn, user_id, assignment_id);
    if (!project) return std::nullopt;
    std::string name = thread_title(title.value_or(""));
    if (name.empty()) {
        // Counted in the same transaction as the insert. A new project already has its first
        // thread, so the first unnamed one added here becomes "Chat 2".
        auto count = conn.query_one("SELECT COUNT(*) AS count FROM thread WHERE project_id = ?", {project->id});
        name = "Chat " + std::to_string((count ? count->integer("count").value_or(0) : 0) + 1);
    }
    conn.run("INSERT INTO thread (project_id, title, created_at) VALUES (?, ?, ?)",
             {project->id, name, dates::now_iso()});
    // last_insert_rowid belongs to this connection and to its latest insert, so no other insert
    // may come between.
    auto row = conn.query_one(select(THREAD_COLUMNS, "FROM thread WHERE id = ?"), {conn.last_insert_rowid()});
    if (!row) throw db::Error(0, "database write failed: the new thread could not be read back");
    tx.commit();
    return thread_of(*row);
}

std::optional<Thread> rename_thread(std::int64_t user_id, std::int64_t thread_id, const std::string& title) {
    db::Connection conn(STORE);
    db::Transaction tx(conn);
    // The owner check is part of the update itself. No changed row means that the thread does not
    // exist or belongs to another student, and both are answered with none.
    const auto changed = conn.run(R"sql(
        UPDATE thread SET title = ?
        WHERE id = ? AND project_id IN (SELECT id FROM project WHERE user_id = ?))sql",
                                  {thread_title(title), thread_id, user_id});
    if (changed == 0) return std::nullopt;
    // Read before the commit but on the same connection, so it already shows the new title.
    auto thread = owned_thread(conn, user_id, thread_id);
    tx.commit();
    return thread;
}

// Takes no user id: the caller must already know that the thread is the student's, for example
// from get_thread. An unknown thread id changes nothing and raises no error.
void set_summary(std::int64_t thread_id, const std::string& summary) {
    db::Connection conn(STORE);
    db::Transaction tx(conn);
    conn.run("UPDATE thread SET summary = ? WHERE id = ?", {summary, thread_id});
    tx.commit();
}

// The messages in the order they were added. As with set_summary, the owner is not checked here,
// and an unknown thread gives an empty list.
std::vector<Message> get_messages(std::int64_t thread_id) {
    db::Connection conn(STORE);
    std::vector<Message> out;
    for (const auto& row :
         conn.query(select(MESSAGE_COLUMNS, "FROM message WHERE thread_id = ? ORDER BY id"), {thread_id}))
        out.push_back(message_of(row));
    return out;
}

// Appends one message and returns it as stored, with its id and time. The caller vouches for the
// thread: neither its owner nor its existence is checked.
Message add_message(std::int64_t thread_id, std::string_view role, const std::string& content,
                    const std::optional<std::string>& model, const std::optional<ai::Usage>& usage,
                    const std::optional<nlohmann::ordered_json>& citation_check) {
    db::Connection conn(STORE);
    db::Transaction tx(conn);
    // Stored as JSON text, which check_of parses again on reading. Without a check the column
    // stays null.
    std::optional<std::string> check;
    if (citation_check) check = citation_check->dump();
    // Without usage the token counts and the cost are stored as null, so an unknown figure cannot
    // be mistaken for zero.
    conn.run(R"sql(
        INSERT INTO message (thread_id, role, content, model, tokens_in, tokens_out, cost, created_at, citation_check)
        VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?))sql",
             {thread_id, role, content, model, usage ? usage->tokens_in : std::nullopt,
              usage ? usage->tokens_out : std::nullopt, usage ? usage->cost : std::nullopt, dates::now_iso(), check});
    auto row = conn.query_one(select(MESSAGE_COLUMNS, "FROM message WHERE id = ?"), {conn.last_insert_rowid()});
    if (!row) throw db::Error(0, "database write failed: the new message could not be read back");
    tx.commit();
    return message_of(*row);
}

// What the project's other threads have come to, oldest thread first. Threads start without a
// summary and are left out until set_summary has given them one; the excluded thread is normally
// the one being answered.
std::vector<SiblingSummary> sibling_summaries(std::int64_t project_id, std::int64_t exclude_thread_id) {
    db::Connection conn(STORE);
    std::vector<SiblingSummary> out;
    for (const auto& row : conn.query(R"sql(
             SELECT title, summary FROM thread
             WHERE project_id = ? AND id != ? AND summary IS NOT NULL ORDER BY id)sql",
                                      {project_id, exclude_thread_id}))
        out.push_back({row.text("title").value_or(""), row.text("summary").value_or("")});
    return out;
}

}  // namespace tw::projects
