#pragma once
// The grounding source: one citable piece of course material. A list of them is in citation
// order, which is also the order a prompt that runs out of room drops them in (from the tail).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tw::canvas {

inline constexpr std::string_view KIND_DESCRIPTION = "description";
inline constexpr std::string_view KIND_SYLLABUS = "syllabus";
inline constexpr std::string_view KIND_OUTLINE = "outline";
inline constexpr std::string_view KIND_ANNOUNCEMENT = "announcement";
inline constexpr std::string_view KIND_MODULE_ITEM = "module_item";
inline constexpr std::string_view KIND_FILE = "file";
inline constexpr std::string_view KIND_LINKED = "linked";
inline constexpr std::string_view KIND_VIDEO = "video";
inline constexpr std::string_view KIND_UPLOAD = "upload";

struct Source {
    // The citation number, [n] in prompts and replies. Within a grounding result only the children
    // link enrichment appends carry one; the others are numbered by their place in the list.
    std::optional<std::int64_t> n;
    std::string kind;
    std::optional<std::string> title;
    std::optional<std::string> canvas_url;    // the link a citation opens; identity for enrichment
    std::optional<std::string> content_text;  // plain text; absent or empty: a link-only source
    std::optional<std::string> media_path;    // the stored file of an upload
    // The syllabus record's provenance, carried along to the page and never stored.
    std::optional<std::string> record_source;
    std::optional<std::string> canvas_origin;
    std::optional<std::string> updated_at;
};

// The record as JSON: keys in the order above, an unset key left out (not null).
[[nodiscard]] nlohmann::ordered_json to_json(const Source& source);
// A record read back from JSON (a stored row, a cached list); a member missing, null or of
// another type is unset.
[[nodiscard]] Source source_from_json(const nlohmann::json& object);

// How a prompt names the source: its marker, a space and its title, or its kind when the title
// is empty ("[3] Week 2 slides", "[4] video").
[[nodiscard]] std::string heading(const Source& source, std::int64_t n);

}  // namespace tw::canvas
