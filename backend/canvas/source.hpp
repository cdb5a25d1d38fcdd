#pragma once
// The source record: one citable piece of course material. Its place in a list is its citation
// order and its truncation priority at once.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tw::canvas {

struct Source {
    std::optional<std::int64_t> n;  // set only where a number is fixed (enrichment children, stored rows)
    std::string kind;               // "description", "syllabus", "outline", "announcement", "module_item", "file", ...
    std::optional<std::string> title;
    std::optional<std::string> canvas_url;    // the link a citation opens
    std::optional<std::string> content_text;  // absent or empty: a link-only source
    std::optional<std::string> media_path;    // uploads only
};

// `n` is written only when set; the other keys always, absent as null.
[[nodiscard]] nlohmann::ordered_json to_json(const Source& source);

}  // namespace tw::canvas
