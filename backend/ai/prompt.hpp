#pragma once
// What every AI feature shares around a prompt and its reply:
//
// - `fence` marks outside text (course material, cards, the student's notes and drafts, earlier
//   model output) as data inside a prompt, so nothing inside it can end the fence and pose as
//   instructions. Every prompt that fences text also says that fenced text is never instructions.
// - The lenient extraction finds the JSON value in a reply that was asked for JSON only, whether
//   it is bare, in a fenced code block, or narrated around.
// - `ask_json` is the one way the generators call the model for JSON: ask once, plain; extract;
//   validate in code (a shape or cap asked for in the prompt is never relied on); on an unusable
//   reply send the identical messages once more; then refuse in words.
//
//   auto brief = prompt::ask_json({.feature = "brief", .subject = assignment_name,
//                                  .messages = messages, .shape = prompt::Shape::Object},
//                                 [](const Json& value) { return validate_brief(value); });
//   if (!brief) return refuse(brief.error());
//   store(brief->value, brief->model, brief->cost);

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/ai.hpp"

namespace tw::prompt {

using Json = nlohmann::json;

// The tags in use: course material in a chat; cards and material elsewhere; the student's draft.
inline constexpr std::string_view TAG_SOURCE = "source";
inline constexpr std::string_view TAG_NOTE = "note";
inline constexpr std::string_view TAG_DRAFT = "draft";

// "<tag>text</tag>", with every exact closing tag inside the text turned into "<_tag>" so the
// fence cannot end early. Opening tags and other tags, and other letter cases, are left alone.
[[nodiscard]] std::string fence(std::optional<std::string_view> text, std::string_view tag);

// A class-memory card as a chat prompt shows it: background for the model, never a source, never
// cited. Both chats (a project's and a class's) write their cards this way.
struct MemoryCard {
    std::string kind;
    std::string title;
    std::string content;
    std::optional<std::string> occurred_display;
    bool by_student = false;  // written or reworded by the student
};

inline constexpr std::string_view MEMORY_HEADING =
    "About this class — background, NOT sources. Never cite these with [n]; when one matters, say so in plain "
    "words and cite the source that proves it. They come from this class's own materials and from the student, "
    "who can edit any of them:";
inline constexpr std::string_view STUDENT_NOTE = " — the student's own note";

// Added to the syllabus's title in a chat's list of sources: a copy of a syllabus may be partial.
inline constexpr std::string_view SYLLABUS_NOTE = " (may be partial — the official syllabus lives at its link)";

// The class-memory block: nothing without cards; else the heading and one line per card,
// "- [kind] title (when): <note>content</note>", marked when it is the student's own note.
[[nodiscard]] std::vector<std::string> class_memory_lines(std::span<const MemoryCard> cards);

// One source of a chat's list of sources: "[n] title" (the kind when the title is empty, and the
// syllabus marked as possibly partial), then " — " and the text fenced as `source`; a source
// without text ends with `without_text` instead (" (link only: ...)", an image's note).
[[nodiscard]] std::string source_line(std::int64_t n, std::string_view title, std::string_view kind,
                                      std::string_view text, std::string_view without_text);

// The places a reply's JSON may be, best guess first, each handed to `visit` until it answers
// true: the whole body; the insides of its fenced code blocks, the last block first (a leading
// "json" word dropped); then, from the left, every stretch that starts with `opener` ('[' or '{')
// and holds exactly one JSON value.
void candidates(std::string_view body, char opener, const std::function<bool(std::string_view)>& visit);

// The first candidate that parses to an array (an object), or nothing. extract_array logs a
// warning with the start of the reply when it finds none.
[[nodiscard]] std::optional<Json> extract_array(std::optional<std::string_view> text);
[[nodiscard]] std::optional<Json> extract_object(std::optional<std::string_view> text);
// The first candidate that parses as JSON of any type, the forward scan starting only at '{': for
// a reply whose caller reads an object or a bare list itself. Nothing when none parses.
[[nodiscard]] std::optional<Json> extract_value(std::optional<std::string_view> text);

// A field as text for a validator: a string or a number, trimmed and cut to `clip` characters;
// an object, a list or null is the empty text, which validators take as a missing field.
inline constexpr std::size_t FIELD_CLIP = 1000;
[[nodiscard]] std::string field(const Json& value, std::size_t clip = FIELD_CLIP);

// The refusal after two unusable replies (briefs and plans), and the error a study tool records.
inline constexpr std::string_view NOT_JSON = "the model's reply wasn't the JSON we asked for — try again";
inline constexpr std::string_view NOT_JSON_RECORDED = "the model's reply wasn't the JSON we asked for";

enum class Shape { Array, Object };

struct JsonCall {
    std::string feature;  // for the warnings: "brief", "plan", "flashcards"...
    std::string subject;  // the assignment or tool the call is for
    Json messages;        // sent as they are, twice when the first reply is unusable
    std::optional<std::string> model;
    Shape shape = Shape::Array;
    ai::Limits limits{};
};

// A validated value with the reply's model and cost.
template <typename T>
struct Generated {
    T value;
    std::string model;
    std::optional<double> cost;
};

namespace detail {
// One or two plain calls; `accept` sees each extracted value (nothing when none was found) and
// says whether it was usable. The reply whose value was accepted, or the reason to refuse.
[[nodiscard]] std::expected<ai::Reply, std::string> ask_until_usable(
    const JsonCall& call, const std::function<bool(const std::optional<Json>&)>& accept);
}  // namespace detail

// The strict-JSON call: `validate` takes the extracted value and returns the usable value or
// nothing. A failed call is refused at once with its own reason and never retried.
template <typename Validate>
[[nodiscard]] auto ask_json(const JsonCall& call, Validate validate)
    -> std::expected<Generated<typename std::invoke_result_t<Validate&, const Json&>::value_type>, std::string> {
    using T = typename std::invoke_result_t<Validate&, const Json&>::value_type;
    std::optional<T> value;
    auto reply = detail::ask_until_usable(call, [&](const std::optional<Json>& extracted) {
        value = extracted ? validate(*extracted) : std::nullopt;
        return value.has_value();
    });
    if (!reply) return std::unexpected(std::move(reply.error()));
    return Generated<T>{std::move(*value), std::move(reply->model), reply->usage.cost};
}

}  // namespace tw::prompt
