/*
 * Builds the fenced text that goes into prompts and digs JSON out of the replies. The extract
 * functions share one search: candidates() offers stretches of the reply in order, extract()
 * parses each, and the first value of the wanted type stops it. ask_until_usable() joins that
 * search to the model call, asking a second time when the caller's check turns the first value
 * down.
 */
#include "ai/prompt.hpp"

#include <cstddef>
#include <vector>

#include "core/log.hpp"
#include "core/text.hpp"

namespace tw::prompt {
namespace {

auto logger() {
    return log::get("prompt");
}

// Looked for anywhere in the reply, not just at the start of a line.
constexpr std::string_view FENCE = "```";

// The end (one past) of the bracketed stretch that starts at `from`, counting brackets outside
// strings, or npos when it never closes. A JSON value that starts there ends exactly there.
std::size_t bracket_end(std::string_view body, std::size_t from) {
    // Both bracket kinds share one count, so a mismatched pair such as "[}" also closes; callers
    // parse the stretch afterwards, which refuses it.
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = from; i < body.size(); ++i) {
        const char c = body[i];
        // Brackets inside strings do not count. A backslash skips the next character, so an
        // escaped quote does not end the string.
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
            continue;
        }
        switch (c) {
            case '"':
                in_string = true;
                break;
            case '[':
            case '{':
                ++depth;
                break;
            case ']':
            case '}':
                // The first character is an opener, so the depth reaches 0 only at its partner.
                // "[1]" from 0 gives 3.
                if (--depth == 0) return i + 1;
                break;
            default:
                break;
        }
    }
    return std::string_view::npos;
}

// The text must be one JSON value with nothing but whitespace around it; a parse error becomes
// nothing instead of an exception.
std::optional<Json> parse(std::string_view text) {
    Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

// A value of the wrong type does not end the search. When an array is wanted from {"items":[1,2]},
// the whole body parses but is refused, and the scan for '[' then finds [1,2]. Missing text is
// searched as empty.
std::optional<Json> extract(std::optional<std::string_view> text, char opener, bool (*is_wanted)(const Json&)) {
    const std::string_view body = text::trim(text.value_or(std::string_view{}));
    std::optional<Json> found;
    candidates(body, opener, [&](std::string_view candidate) {
        auto value = parse(candidate);
        if (!value || !is_wanted(*value)) return false;
        found = std::move(value);
        return true;
    });
    return found;
}

}  // namespace

std::string fence(std::optional<std::string_view> text, std::string_view tag) {
    const std::string close = "</" + std::string(tag) + ">";
    const std::string escaped = "<_" + std::string(tag) + ">";
    const std::string_view body = text.value_or(std::string_view{});
    std::string out;
    // Exact even when closing tags are replaced, since the replacement has the same length: for
    // "note" the two tags add 6 + 7 = 13 = 2 * 4 + 5.
    out.reserve(body.size() + 2 * tag.size() + 5);
    out += '<';
    out += tag;
    out += '>';
    std::size_t at = 0;
    for (std::size_t hit; (hit = body.find(close, at)) != std::string_view::npos; at = hit + close.size()) {
        out.append(body, at, hit - at);
        out += escaped;
    }
    // Copies what follows the last hit, or the whole body when there was none.
    out.append(body, at);
    out += close;
    return out;
}

std::vector<std::string> class_memory_lines(std::span<const MemoryCard> cards) {
    std::vector<std::string> lines;
    if (cards.empty()) return lines;
    // One more than the cards, for the heading.
    lines.reserve(cards.size() + 1);
    lines.emplace_back(MEMORY_HEADING);
    for (const auto& card : cards) {
        std::string line = "- [" + card.kind + "] " + card.title;
        if (card.occurred_display) line.append(" (").append(*card.occurred_display).append(")");
        line.append(": ").append(fence(card.content, TAG_NOTE));
        if (card.by_student) line.append(STUDENT_NOTE);
        lines.push_back(std::move(line));
    }
    return lines;
}

std::string source_line(std::int64_t n, std::string_view title, std::string_view kind, std::string_view text,
                        std::string_view without_text) {
    std::string line = "[" + std::to_string(n) + "] ";
    line.append(title.empty() ? kind : title);
    if (kind == "syllabus") line.append(SYLLABUS_NOTE);
    // Appended as it stands, so `without_text` must bring its own leading space: source 2, "Week
    // 1", with " (link only)" gives "[2] Week 1 (link only)".
    if (text.empty()) return line.append(without_text);
    return line.append(" — ").append(fence(text, TAG_SOURCE));
}

// The whole body and the block insides are offered unparsed, so `visit` must cope with text that
// is not JSON. The views point into `body`.
void candidates(std::string_view body, char opener, const std::function<bool(std::string_view)>& visit) {
    if (visit(body)) return;

    // The insides of the fenced blocks are the odd pieces between fences; the last comes first.
    std::vector<std::string_view> pieces;
    for (std::size_t at = 0;;) {
        const std::size_t hit = body.find(FENCE, at);
        pieces.push_back(body.substr(at, hit == std::string_view::npos ? std::string_view::npos : hit - at));
        if (hit == std::string_view::npos) break;
        at = hit + FENCE.size();
    }
    const auto count = static_cast<std::ptrdiff_t>(pieces.size());
    // Two fences make three pieces and the walk starts at 1; an unclosed third makes four and it
    // starts at 3, so a block cut off before its closing fence is tried too. Without fences the
    // start is -1 and the loop is skipped, which is why the index is signed.
    for (std::ptrdiff_t i = count % 2 == 0 ? count - 1 : count - 2; i >= 1; i -= 2) {
        std::string_view inside = text::trim(pieces[static_cast<std::size_t>(i)]);
        if (inside.size() >= 4 && text::lower(inside.substr(0, 4)) == "json") inside = text::trim(inside.substr(4));
        if (visit(inside)) return;
    }

    for (std::size_t at = body.find(opener); at != std::string_view::npos; at = body.find(opener, at + 1)) {
        const std::size_t end = bracket_end(body, at);
        // Goes on instead of stopping, because a later opener may still close: in "[ see [1]" the
        // first bracket never does, but the second yields [1].
        if (end == std::string_view::npos) continue;
        const std::string_view stretch = body.substr(at, end - at);
        if (!parse(stretch)) continue;
        if (visit(stretch)) return;
    }
}

// Only the first 200 characters of the reply are logged.
std::optional<Json> extract_array(std::optional<std::string_view> text) {
    auto found = extract(text, '[', [](const Json& v) { return v.is_array(); });
    if (!found) {
        const std::string_view body = text::trim(text.value_or(std::string_view{}));
        logger()->warn("study reply was not a JSON array: {}", text::first_chars(body, 200));
    }
    return found;
}

std::optional<Json> extract_object(std::optional<std::string_view> text) {
    return extract(text, '{', [](const Json& v) { return v.is_object(); });
}

// A bare list must be the whole body or a whole block to come back as a list; from 'Here:
// [{"a":1}]' the scan returns the inner object.
std::optional<Json> extract_value(std::optional<std::string_view> text) {
    return extract(text, '{', [](const Json&) { return true; });
}

// Trimmed before it is cut, so outer whitespace does not use up the limit. The number 3 gives "3"
// and true gives "true".
std::string field(const Json& value, std::size_t clip) {
    std::string out;
    if (value.is_string())
        out = value.get_ref<const std::string&>();
    else if (value.is_number() || value.is_boolean())
        out = value.dump();
    else
        return {};
    return std::string(text::first_chars(text::trim(out), clip));
}

namespace detail {

std::expected<ai::Reply, std::string> ask_until_usable(const JsonCall& call,
                                                       const std::function<bool(const std::optional<Json>&)>& accept) {
    for (int attempt = 1; attempt <= 2; ++attempt) {
        auto answer = ai::ask_ai(call.messages, call.model, call.limits);
        // A provider or route failure is never retried.
        if (!answer.ok || !answer.reply) return std::unexpected(std::move(answer.reason));
        // A view into the reply, so it must not be used once the reply is moved out below; the
        // extracted value holds its own data.
        const std::string_view content = answer.reply->content;
        auto value = call.shape == Shape::Array ? extract_array(content) : extract_object(content);
        // Called even when nothing was extracted, so the caller can drop what it kept from the
        // first attempt.
        if (accept(value)) return std::move(*answer.reply);
        logger()->warn("{}: unusable reply on attempt {} for {}", call.feature, attempt, call.subject);
    }
    // Reached only after two replies arrived and neither was accepted.
    return std::unexpected(std::string(NOT_JSON));
}

}  // namespace detail
}  // namespace tw::prompt
