#pragma once
// The student's own class materials (notes, old tests, handouts): the extracted text lives in
// the row and is what every later feature reads; the bytes stay on disk only for the download.
// A file with no extractable text is refused, so no row ever holds an empty text. This module
// also owns the program's one text extractor and the upload-name sanitiser.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/fetch.hpp"
#include "http/http.hpp"

namespace tw::materials {

inline constexpr std::size_t MAX_BYTES = fetch::MAX_BYTES;  // 15 MiB, told to the student as 15 MB
inline constexpr std::array<std::string_view, 3> ACCEPTED = {".pdf", ".txt", ".md"};

inline constexpr std::string_view TOO_BIG = "That file is over 15 MB.";
inline constexpr std::string_view EMPTY_FILE = "That file is empty.";
inline constexpr std::string_view NO_TEXT = "That file has no text in it.";
inline constexpr std::string_view STORE_FAILED = "Couldn't store the file — check disk space and try again.";
// "Only .pdf, .txt, .md files for now — images and OCR come later." (the accepted list)
[[nodiscard]] const std::string& not_accepted_reason();

// A stored material, text included.
struct Material {
    std::int64_t id = 0;
    std::int64_t user_id = 0;
    std::int64_t course_id = 0;
    std::string filename;      // sanitised
    std::string media_path;    // absolute path of the stored bytes
    std::string content_text;  // never empty
    std::int64_t size = 0;     // bytes of the upload
    std::string created_at;
};
[[nodiscard]] nlohmann::ordered_json to_json(const Material& m);

// One line of a class's list: everything but the text, with its length in characters.
struct MaterialEntry {
    std::int64_t id = 0;
    std::string filename;
    std::int64_t size = 0;
    std::int64_t chars = 0;
    std::string created_at;
};
[[nodiscard]] nlohmann::ordered_json to_json(const MaterialEntry& e);
[[nodiscard]] MaterialEntry entry_of(const Material& m);

// A name any file system can carry: the last path component, every character other than a
// letter or digit (any script), "_", ".", "-" or space turned into "_", at most 120 characters;
// "upload" when nothing is left (or no name was given). Used for project uploads too.
[[nodiscard]] std::string _safe_name(std::string_view filename);

// The file's text, or the reason there is none; the one place a file format is understood.
// ".pdf" (any case): every page's text joined by line breaks; anything else: the bytes as UTF-8
// with invalid sequences replaced. Trimmed either way.
[[nodiscard]] std::expected<std::string, std::string> extract_text(std::string_view ext, std::string_view data);

// An uploaded file's bytes: held in memory and written out, or spooled into the uploads folder by
// the server already and moved into place (never copied or held whole in memory on the way).
struct Upload {
    std::string filename;  // as the page sent it; stores sanitise it
    std::uint64_t size = 0;
    std::function<std::optional<std::string>()> read;  // the whole bytes, for text extraction
    // Puts the bytes at `to`, creating its folder; on false nothing is left at `to`.
    std::function<bool(const std::filesystem::path& to)> place;

    [[nodiscard]] static Upload in_memory(std::string_view filename, std::string_view data);
    [[nodiscard]] static Upload spooled(std::string_view filename, const std::filesystem::path& file,
                                        std::uint64_t size);
};

// The part named "file" of an upload form: a file part, or a plain field saved under "upload".
// The error is `spool_failed` when the server could not spool the file (logged here, with its
// cause); nullopt when the form has no such part.
[[nodiscard]] std::optional<std::expected<Upload, std::string>> upload_of(const http::Req& req,
                                                                          std::string_view spool_failed);

// Stores an upload: refusals in order (type, size, emptiness, no text), then the row and the
// file together or neither. A spooled file is left where it is on a refusal.
[[nodiscard]] std::expected<Material, std::string> save_material(std::int64_t user_id, std::int64_t course_id,
                                                                 const Upload& upload);
[[nodiscard]] std::expected<Material, std::string> save_material(std::int64_t user_id, std::int64_t course_id,
                                                                 std::string_view filename, std::string_view data);
// The class's materials, newest first.
[[nodiscard]] std::vector<MaterialEntry> list_materials(std::int64_t user_id, std::int64_t course_id);
// The whole row, or none when no such material belongs to the user.
[[nodiscard]] std::optional<Material> get_material(std::int64_t user_id, std::int64_t material_id);
// False when no such material belongs to the user; otherwise the row goes (the file after it,
// best effort) and the answer is true.
[[nodiscard]] bool delete_material(std::int64_t user_id, std::int64_t material_id);

// The download's content type, by the stored name's extension.
[[nodiscard]] std::string content_type(std::string_view filename);

}  // namespace tw::materials
