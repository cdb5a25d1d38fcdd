/*
 * Takes in uploaded class files, extracts their text, and keeps a database row and a file on disk
 * for each. An Upload hides where the bytes come from: it carries a name, a size, a function that
 * reads the bytes and one that places them at a path. Saving checks the name and size, extracts
 * the text, inserts the row, places the file under a name made from the row id, and commits last.
 * Deleting goes the other way, with the row first and the file after.
 */
#include "records/materials.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <system_error>

#include "core/config.hpp"
#include "core/dates.hpp"
#include "core/log.hpp"
#include "core/pdf_text.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "records/db.hpp"

namespace tw::materials {
namespace {

namespace fs = std::filesystem;

auto logger() {
    return log::get("materials");
}

// The index covers the user and course filter used for listing. media_path is NOT NULL, so a new
// row starts with an empty string until its file has been placed.
constexpr std::string_view SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS class_material (
    id INTEGER PRIMARY KEY,
    user_id INTEGER NOT NULL,
    course_id INTEGER NOT NULL,
    filename TEXT NOT NULL,
    media_path TEXT NOT NULL,
    content_text TEXT NOT NULL,
    size INTEGER NOT NULL,
    created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_material_course ON class_material (user_id, course_id);
)sql";

constexpr std::string_view COLUMNS = "id, user_id, course_id, filename, media_path, content_text, size, created_at";

constexpr std::size_t MAX_NAME_CHARS = 120;

std::int64_t count_chars(std::string_view s) {
    return static_cast<std::int64_t>(text::char_count(s));
}

// SQLite's length() stops at the first NUL, which a text file may well hold; utf8_chars does not.
const db::Store STORE{
    {.name = "materials", .tables = {"class_material"}, .schema = SCHEMA, .functions = {{"utf8_chars", &count_chars}}}};

// Expects a row selected with COLUMNS, as it reads each of those columns by name.
Material from_row(const db::Row& row) {
    return {row.integer("id").value_or(0),        row.integer("user_id").value_or(0),
            row.integer("course_id").value_or(0), row.text("filename").value_or(""),
            row.text("media_path").value_or(""),  row.text("content_text").value_or(""),
            row.integer("size").value_or(0),      row.text("created_at").value_or("")};
}

// Characters that may stay in a name: letters and digits of any script, "_", ".", "-", space.
const regex::Regex& unsafe_chars() {
    // Compiled once, on the first call, and shared afterwards; C++ makes this initialisation
    // thread-safe.
    static const regex::Regex pattern = [] {
        regex::Regex p(R"([^\w.\- ])", {regex::Case::Sensitive, regex::Text::Unicode});
        if (!p.valid()) std::abort();  // the pattern is the program's own
        return p;
    }();
    return pattern;
}

std::string replace_unsafe(const std::string& name) {
    return unsafe_chars().replace_all(name, "_").value_or("");
}

// A material's file on disk is "<id>_<name>", cut to the 255 bytes a file name may hold (84
// three-byte characters already pass it) on a character boundary, keeping the extension.
std::string disk_name(std::int64_t id, std::string_view name) {
    constexpr std::size_t MAX_FILE_NAME_BYTES = 255;
    std::string out = std::to_string(id) + "_";
    if (out.size() + name.size() <= MAX_FILE_NAME_BYTES) return out.append(name);
    const auto dot = name.rfind('.');
    const std::string_view ext = dot == std::string_view::npos ? std::string_view{} : name.substr(dot);
    const std::string_view stem = name.substr(0, name.size() - ext.size());
    // With id 12 and ".pdf", 255 - 3 - 4 leaves 248 bytes for the stem. If the stem is all
    // three-byte characters, byte 248 lies inside one, so the loop steps back to 246 and keeps 82
    // whole characters. Reading stem[end] stays in range because a name that fits has already
    // returned above.
    std::size_t end = MAX_FILE_NAME_BYTES - out.size() - ext.size();
    while (end > 0 && (static_cast<unsigned char>(stem[end]) & 0xC0) == 0x80) --end;
    return out.append(stem.substr(0, end)).append(ext);
}

// The extension of a sanitised name, lower-cased: from its last ".", none when there is no "."
// or the name is only an extension (".pdf", "..").
std::string extension(std::string_view name) {
    // For ".pdf" the first character that is not a dot is at 1 and the last dot at 0, so there is
    // no extension. For "notes.PDF" the last dot is at 5, past the first letter, and the result is
    // ".pdf".
    auto first = name.find_first_not_of('.');
    if (first == std::string_view::npos) return "";
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot < first) return "";
    return text::lower(name.substr(dot));
}

}  // namespace

const std::string& not_accepted_reason() {
    static const std::string reason = [] {
        std::string list;
        // The message is built from ACCEPTED, so it follows that list when a type is added or
        // removed.
        for (auto ext : ACCEPTED) list += (list.empty() ? "" : ", ") + std::string(ext);
        return "Only " + list + " files for now — images and OCR come later.";
    }();
    return reason;
}

nlohmann::ordered_json to_json(const Material& m) {
    return {{"id", m.id},
            {"user_id", m.user_id},
            {"course_id", m.course_id},
            {"filename", m.filename},
            {"media_path", m.media_path},
            {"content_text", m.content_text},
            {"size", m.size},
            {"created_at", m.created_at}};
}

nlohmann::ordered_json to_json(const MaterialEntry& e) {
    return {{"id", e.id}, {"filename", e.filename}, {"size", e.size}, {"chars", e.chars}, {"created_at", e.created_at}};
}

// Counts characters with the same function that SQL calls as utf8_chars, so an entry made from a
// saved material agrees with the one in the listing.
MaterialEntry entry_of(const Material& m) {
    return {m.id, m.filename, m.size, count_chars(m.content_text), m.created_at};
}

std::string _safe_name(std::string_view filename) {
    // Both slash styles count as separators on every platform, so "C:\docs\a?b.pdf" becomes
    // "a_b.pdf". A name ending in a slash leaves nothing after the cut and becomes "upload".
    auto cut = filename.find_last_of("/\\");
    std::string_view last = cut == std::string_view::npos ? filename : filename.substr(cut + 1);
    // Broken UTF-8 becomes U+FFFD first, which is no letter and so turns into "_".
    std::string name = replace_unsafe(text::decode_utf8(last));
    // The limit counts characters, not bytes: first_chars picks the prefix and its byte length is
    // used to shorten the string.
    name.resize(text::first_chars(name, MAX_NAME_CHARS).size());
    return name.empty() ? "upload" : name;
}

std::expected<std::string, std::string> extract_text(std::string_view ext, std::string_view data) {
    // PDFs go to the PDF reader with its result or error passed on unchanged. Everything else is
    // decoded as UTF-8 and trimmed, and text that is blank after that is refused.
    if (text::lower(ext) == ".pdf") return pdf::text(data);
    std::string decoded = text::decode_utf8(data);
    std::string_view trimmed = text::trim(decoded);
    if (trimmed.empty()) return std::unexpected(std::string(NO_TEXT));
    return std::string(trimmed);
}

namespace {

// The checks run from cheap to costly: extension, size limit, empty file, and only then reading
// and extracting. A refusal at any of these happens before the database is opened, so it leaves
// neither row nor file.
std::expected<Material, std::string> store(std::int64_t user_id, std::int64_t course_id, const Upload& bytes) {
    const std::string name = _safe_name(bytes.filename);
    const std::string ext = extension(name);
    if (std::find(ACCEPTED.begin(), ACCEPTED.end(), ext) == ACCEPTED.end())
        return std::unexpected(not_accepted_reason());
    if (bytes.size > MAX_BYTES) return std::unexpected(std::string(TOO_BIG));
    if (bytes.size == 0) return std::unexpected(std::string(EMPTY_FILE));
    // Starts out as a failure, which is what remains if the read yields no data.
    std::expected<std::string, std::string> text = std::unexpected(std::string(STORE_FAILED));
    // The read must come before the file is placed, because placing a spooled upload moves it away
    // from the path that read uses.
    if (auto data = bytes.read()) text = extract_text(ext, *data);
    if (!text) return std::unexpected(text.error());

    // The row comes first so that its id can name the file; the transaction commits only once
    // the bytes are on disk, so a failed write leaves no row behind.
    db::Connection conn(STORE);
    db::Transaction tx(conn);
    conn.run(R"sql(
        INSERT INTO class_material (user_id, course_id, filename, media_path, content_text, size, created_at)
        VALUES (?, ?, ?, '', ?, ?, ?))sql",
             {user_id, course_id, name, *text, static_cast<std::int64_t>(bytes.size), dates::now_iso()});
    // The text is already in the row and will be read back from it below, so this copy is released
    // to avoid holding two of a large document.
    text->clear();
    text->shrink_to_fit();
    const std::int64_t id = conn.last_insert_rowid();
    // For user 3, course 40 and row 12, "notes.pdf" goes to 3/40/12_notes.pdf under the uploads
    // folder. The path is made absolute because it is stored in the row and must still work if the
    // process later runs from another directory.
    const fs::path file = (fs::absolute(config::settings().uploads_dir) / std::to_string(user_id) /
                           std::to_string(course_id) / disk_name(id, name))
                              .lexically_normal();
    auto drop_file = [&] {
        std::error_code ec;
        fs::remove(file, ec);
    };
    if (!bytes.place(file)) {
        logger()->error("material {}: disk write failed; dropping the row.", id);
        return std::unexpected(std::string(STORE_FAILED));  // the transaction rolls back
    }
    // From here on the file exists, so an exception must remove it as well. The transaction is
    // declared outside this block and rolls back the row as the rethrown exception leaves the
    // function.
    try {
        conn.run("UPDATE class_material SET media_path = ? WHERE id = ?", {file.string(), id});
        auto row = conn.query_one("SELECT " + std::string(COLUMNS) + " FROM class_material WHERE id = ?", {id});
        if (!row) throw db::Error(0, "database write failed: the new material could not be read back");
        tx.commit();
        return from_row(*row);
    } catch (...) {
        drop_file();  // no row will point at it
        throw;
    }
}

// Bytes in memory: a view of the caller's, or `kept` alive by the upload itself.
Upload from_memory(std::string_view filename, std::string_view data, std::shared_ptr<const std::string> kept) {
    // Both functions capture the view together with kept. When kept is null, the caller must keep
    // the bytes alive for as long as the Upload is used; otherwise the shared pointer does so.
    return {std::string(filename), data.size(), [data, kept] { return std::optional<std::string>(data); },
            [data, kept](const fs::path& to) {
                std::error_code ec;
                fs::create_directories(to.parent_path(), ec);
                if (ec) return false;
                std::ofstream out(to, std::ios::binary | std::ios::trunc);
                if (out) out.write(data.data(), static_cast<std::streamsize>(data.size()));
                // Closing flushes the buffered bytes, so a full disk may show up only here. The
                // stream state is therefore tested after the close, and a partly written file is
                // removed.
                out.close();
                if (out.fail()) fs::remove(to, ec);
                return !out.fail();
            }};
}

}  // namespace

Upload Upload::in_memory(std::string_view filename, std::string_view data) {
    return from_memory(filename, data, nullptr);
}

Upload Upload::spooled(std::string_view filename, const fs::path& file, std::uint64_t size) {
    // Only the path is captured, so the spool file must still exist when either function runs.
    return {std::string(filename), size, [file] { return text::read_file(file); },
            [file](const fs::path& to) {
                std::error_code ec;
                fs::create_directories(to.parent_path(), ec);
                // A rename moves the file without copying its bytes. It fails when the two paths
                // are on different file systems, and the save then ends as a failed disk write.
                if (!ec) fs::rename(file, to, ec);
                return !ec;
            }};
}

// There are three outcomes: nothing when the request has no "file" field, an error when its upload
// could not be spooled, and otherwise an Upload. The spool error is checked first, so such a file
// is never treated as an in-memory one.
std::optional<std::expected<Upload, std::string>> upload_of(const http::Req& req, std::string_view spool_failed) {
    auto file = std::find_if(req.files.begin(), req.files.end(), [](const auto& f) { return f.field == "file"; });
    if (file != req.files.end() && file->spool_error) {
        logger()->error("an upload could not be spooled: {}", *file->spool_error);
        return std::unexpected(std::string(spool_failed));
    }
    // The Upload holds only the path, so the request's spooled file has to outlive the save.
    if (file != req.files.end() && file->spooled)
        return Upload::spooled(file->filename, file->spooled->path(), file->size);
    if (file != req.files.end()) return Upload::in_memory(file->filename, file->content);
    if (auto plain = req.form_value("file")) {
        // The form value is a local that ends with this function, so its bytes move into shared
        // ownership. The view passed on the next line points into that same string and stays valid
        // with it.
        auto kept = std::make_shared<const std::string>(std::move(*plain));
        return from_memory("upload", *kept, kept);
    }
    return std::nullopt;
}

std::expected<Material, std::string> save_material(std::int64_t user_id, std::int64_t course_id, const Upload& upload) {
    return store(user_id, course_id, upload);
}

// The bytes are only viewed, not copied up front. That is enough here because the save finishes
// before this call returns.
std::expected<Material, std::string> save_material(std::int64_t user_id, std::int64_t course_id,
                                                   std::string_view filename, std::string_view data) {
    return store(user_id, course_id, Upload::in_memory(filename, data));
}

std::vector<MaterialEntry> list_materials(std::int64_t user_id, std::int64_t course_id) {
    db::Connection conn(STORE);
    // Characters are counted inside SQLite, so the full text of each document is not loaded just
    // to list it. Descending ids put the newest material first.
    auto rows = conn.query(R"sql(
        SELECT id, filename, size, utf8_chars(content_text) AS chars, created_at FROM class_material
        WHERE user_id = ? AND course_id = ? ORDER BY id DESC)sql",
                           {user_id, course_id});
    std::vector<MaterialEntry> out;
    out.reserve(rows.size());
    for (const auto& row : rows)
        out.push_back({row.integer("id").value_or(0), row.text("filename").value_or(""),
                       row.integer("size").value_or(0), row.integer("chars").value_or(0),
                       row.text("created_at").value_or("")});
    return out;
}

std::optional<Material> get_material(std::int64_t user_id, std::int64_t material_id) {
    db::Connection conn(STORE);
    // Matching on user_id too makes another user's material look the same as one that does not
    // exist.
    auto row = conn.query_one("SELECT " + std::string(COLUMNS) + " FROM class_material WHERE id = ? AND user_id = ?",
                              {material_id, user_id});
    if (!row) return std::nullopt;
    return from_row(*row);
}

bool delete_material(std::int64_t user_id, std::int64_t material_id) {
    std::string media_path;
    {
        // The path has to be read before the DELETE, as it is known only from the row. The inner
        // block ends the transaction and closes the connection before the disk is touched.
        db::Connection conn(STORE);
        db::Transaction tx(conn);
        auto row = conn.query_one("SELECT media_path FROM class_material WHERE id = ? AND user_id = ?",
                                  {material_id, user_id});
        // Returns false for an unknown id or another user's material, with nothing changed.
        if (!row) return false;
        media_path = row->text("media_path").value_or("");
        conn.run("DELETE FROM class_material WHERE id = ? AND user_id = ?", {material_id, user_id});
        tx.commit();
    }
    // The row rules: once it is gone the material is gone, whatever becomes of the file.
    std::error_code ec;
    // The error_code overload reports failure without throwing, so a file that cannot be removed
    // leads to a warning and the call still returns true.
    if (!media_path.empty()) fs::remove(media_path, ec);  // a file already gone is not an error
    if (ec) logger()->warn("material {}: file removal failed; the row is gone regardless.", material_id);
    return true;
}

std::string content_type(std::string_view filename) {
    // The extension comes back in lower case, so "NOTES.MD" is served as Markdown. Any name that
    // is neither .pdf nor .md, including one without an extension, is served as plain text.
    std::string ext = extension(filename);
    if (ext == ".pdf") return "application/pdf";
    if (ext == ".md") return "text/markdown; charset=utf-8";
    return "text/plain; charset=utf-8";
}

}  // namespace tw::materials
