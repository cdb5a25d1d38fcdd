#include "canvas/source.hpp"

#include "core/json.hpp"

namespace tw::canvas {

nlohmann::ordered_json to_json(const Source& s) {
    nlohmann::ordered_json out;
    if (s.n) out["n"] = *s.n;
    out["kind"] = s.kind;
    out["title"] = json::or_null(s.title);
    out["canvas_url"] = json::or_null(s.canvas_url);
    out["content_text"] = json::or_null(s.content_text);
    out["media_path"] = json::or_null(s.media_path);
    return out;
}

}  // namespace tw::canvas
