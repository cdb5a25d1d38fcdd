/*
 * Converts a source record to JSON and back, and builds the heading that names it in a prompt. The
 * two conversions share their key names, so a field added to one must be added to the other or it
 * is lost on the way through.
 */
#include "canvas/source.hpp"

#include "core/json.hpp"

namespace tw::canvas {

nlohmann::ordered_json to_json(const Source& source) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    auto put = [&](const char* key, const std::optional<std::string>& value) {
        if (value) out[key] = *value;
    };
    if (source.n) out["n"] = *source.n;
    // Written even when it is empty; a record read without a kind gets the empty string, not an
    // unset value.
    out["kind"] = source.kind;
    put("title", source.title);
    put("canvas_url", source.canvas_url);
    put("content_text", source.content_text);
    put("media_path", source.media_path);
    put("record_source", source.record_source);
    put("canvas_origin", source.canvas_origin);
    put("updated_at", source.updated_at);
    return out;
}

Source source_from_json(const nlohmann::json& object) {
    Source s;
    s.n = json::integer(object, "n");
    s.kind = json::text(object, "kind").value_or("");
    s.title = json::text(object, "title");
    s.canvas_url = json::text(object, "canvas_url");
    s.content_text = json::text(object, "content_text");
    s.media_path = json::text(object, "media_path");
    s.record_source = json::text(object, "record_source");
    s.canvas_origin = json::text(object, "canvas_origin");
    s.updated_at = json::text(object, "updated_at");
    return s;
}

std::string heading(const Source& source, std::int64_t n) {
    // Both arms are strings inside the record, so the reference binds without a copy.
    const std::string& name = source.title && !source.title->empty() ? *source.title : source.kind;
    return "[" + std::to_string(n) + "] " + name;
}

}  // namespace tw::canvas
