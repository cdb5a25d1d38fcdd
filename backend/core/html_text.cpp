#include "core/html_text.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>

#include "core/html_tokenizer.hpp"

namespace tw::html_text {
namespace {

// White space is Unicode's White_Space set plus the information separators U+001C to U+001F:
// the set a word splitter that knows Unicode treats as blanks, the no-break space included.
enum : std::uint8_t { PLAIN = 0, SPACE = 1, MAYBE_SPACE = 2 };

constexpr std::array<std::uint8_t, 256> BYTE_CLASS = [] {
    std::array<std::uint8_t, 256> t{};
    for (int c = 0x09; c <= 0x0D; ++c) t[c] = SPACE;
    for (int c = 0x1C; c <= 0x20; ++c) t[c] = SPACE;
    // Lead bytes of U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
    for (int c : {0xC2, 0xE1, 0xE2, 0xE3}) t[c] = MAYBE_SPACE;
    return t;
}();

// The length of the multi-byte space at p, or 0 when the bytes there are something else.
std::size_t unicode_space(const unsigned char* p, const unsigned char* end) {
    const auto left = end - p;
    switch (p[0]) {
        case 0xC2:
            return left >= 2 && (p[1] == 0x85 || p[1] == 0xA0) ? 2 : 0;
        case 0xE1:
            return left >= 3 && p[1] == 0x9A && p[2] == 0x80 ? 3 : 0;
        case 0xE2:
            if (left < 3) return 0;
            if (p[1] == 0x80)
                return (p[2] >= 0x80 && p[2] <= 0x8A) || p[2] == 0xA8 || p[2] == 0xA9 || p[2] == 0xAF ? 3 : 0;
            return p[1] == 0x81 && p[2] == 0x9F ? 3 : 0;
        case 0xE3:
            return left >= 3 && p[1] == 0x80 && p[2] == 0x80 ? 3 : 0;
        default:
            return 0;
    }
}

// Whether eight bytes (in memory order, as a little-endian word) go out unchanged: ASCII with no
// control characters and no two spaces in a row, nor a space first when one was just written.
// Each test may flag a byte that is fine (a borrow runs into the next byte), never the reverse.
inline bool copies_as_is(std::uint64_t x, bool after_space) {
    constexpr std::uint64_t ONES = 0x0101010101010101ULL;
    constexpr std::uint64_t HIGHS = 0x8080808080808080ULL;
    if (x & HIGHS) return false;
    if ((x - 0x20 * ONES) & ~x & HIGHS) return false;  // a byte below 0x20
    const std::uint64_t y = x ^ (0x20 * ONES);
    const std::uint64_t spaces = (y - ONES) & ~y & HIGHS;
    if (spaces & (spaces >> 8)) return false;
    return !(after_space && (spaces & 0x80));
}

// Appends text to one output buffer, collapsing every run of white space to one ' ' as it goes
// (runs that meet across pieces included) and never starting with one.
class Writer {
public:
    explicit Writer(std::string& out) : out_(out) {}

    void space() {
        if (!out_.empty() && out_.back() != ' ') out_.push_back(' ');
    }

    void text(std::string_view piece) {
        if (piece.empty()) return;
        const std::size_t old = out_.size();
        // Collapsing never lengthens a piece, so its own size bounds what it adds.
        out_.resize_and_overwrite(old + piece.size(), [&](char* buf, std::size_t) {
            char* w = buf + old;
            const auto* p = reinterpret_cast<const unsigned char*>(piece.data());
            const auto* end = p + piece.size();
            while (p != end) {
                // Eight bytes at a time while they need nothing done to them.
                if constexpr (std::endian::native == std::endian::little) {
                    while (end - p >= 8) {
                        std::uint64_t block;
                        std::memcpy(&block, p, 8);
                        if (!copies_as_is(block, w == buf || w[-1] == ' ')) break;
                        std::memcpy(w, p, 8);
                        p += 8;
                        w += 8;
                    }
                }
                // Then byte by byte up to the next eight.
                const auto* stop = end - p > 8 ? p + 8 : end;
                while (p < stop) {
                    const std::size_t n = BYTE_CLASS[*p] == PLAIN   ? 0
                                          : BYTE_CLASS[*p] == SPACE ? 1
                                                                    : unicode_space(p, end);
                    if (n == 0) {
                        *w++ = static_cast<char>(*p++);
                        continue;
                    }
                    p += n;
                    // Only collapsed white space is ever written as ' ', so the byte before tells.
                    if (w != buf && w[-1] != ' ') *w++ = ' ';
                }
            }
            return static_cast<std::size_t>(w - buf);
        });
    }

    // " (address) ": the target of a link or an embed, after its text.
    void target(std::string_view address) {
        text(" (");
        text(address);
        text(") ");
    }

    void finish() {
        if (!out_.empty() && out_.back() == ' ') out_.pop_back();
    }

private:
    std::string& out_;
};

enum class Tag : std::uint8_t { Other, Block, A, Span, Iframe, Template, Hidden };

Tag classify(std::string_view name) {
    switch (name.size()) {
        case 1:
            if (name == "a") return Tag::A;
            if (name == "p") return Tag::Block;
            break;
        case 2:
            if (name[0] == 'h' && ((name[1] >= '1' && name[1] <= '6') || name[1] == 'r')) return Tag::Block;
            if (name == "br" || name == "li" || name == "ol" || name == "ul" || name == "td" || name == "th" ||
                name == "tr")
                return Tag::Block;
            break;
        case 3:
            if (name == "div" || name == "pre") return Tag::Block;
            break;
        case 4:
            if (name == "span") return Tag::Span;
            break;
        case 5:
            if (name == "table") return Tag::Block;
            if (name == "style") return Tag::Hidden;
            break;
        case 6:
            if (name == "iframe") return Tag::Iframe;
            if (name == "script") return Tag::Hidden;
            break;
        case 7:
            if (name == "article" || name == "section") return Tag::Block;
            break;
        case 8:
            if (name == "template") return Tag::Template;
            if (name == "noscript") return Tag::Hidden;
            break;
        case 10:
            if (name == "blockquote") return Tag::Block;
            break;
        default:
            break;
    }
    return Tag::Other;
}

bool is_web_address(std::optional<std::string_view> value) {
    return value && value->starts_with("http");
}

// Canvas follows external links with a span holding "(Links to an external site.)" for screen readers.
bool is_screen_reader_note(const html::Token& tag) {
    const auto classes = tag.attribute("class");
    return classes && classes->find("screenreader-only") != std::string_view::npos;
}

}  // namespace

std::string html_text(std::string_view html) {
    std::string out;
    Writer writer(out);
    html::Tokenizer tokenizer(html);

    // Each skipped region nests in its own tag only: a screen-reader note in spans, a template in
    // templates (a template's markup is inert, so its spans do not count against an open note).
    int note_depth = 0;
    int template_depth = 0;
    bool hidden_text = false;  // the raw text of a script, style or noscript comes next
    std::string link;          // the address of the open link, when it has one
    bool in_link = false;

    while (const html::Token* token = tokenizer.next()) {
        switch (token->kind) {
            case html::TokenKind::Characters:
                if (!hidden_text && note_depth == 0 && template_depth == 0) writer.text(token->data);
                break;
            case html::TokenKind::StartTag: {
                hidden_text = false;
                // What a tree builder would do: the contents of script, style, title and the like
                // are text up to their own end tag, whatever they hold.
                if (const auto state = html::content_state(token->name); state != html::State::Data)
                    tokenizer.set_state(state);
                const Tag tag = classify(token->name);
                if (tag == Tag::Template) {
                    ++template_depth;
                    break;
                }
                if (template_depth > 0) break;
                if (note_depth > 0) {
                    if (tag == Tag::Span) ++note_depth;
                    break;
                }
                switch (tag) {
                    case Tag::Hidden:
                        hidden_text = true;
                        break;
                    case Tag::Span:
                        if (is_screen_reader_note(*token)) note_depth = 1;
                        break;
                    case Tag::A:
                        if (const auto href = token->attribute("href"); is_web_address(href)) {
                            link.assign(*href);
                            in_link = true;
                        }
                        break;
                    case Tag::Iframe:
                        if (const auto src = token->attribute("src"); is_web_address(src)) writer.target(*src);
                        break;
                    case Tag::Block:
                        writer.space();
                        break;
                    default:
                        break;
                }
                break;
            }
            case html::TokenKind::EndTag: {
                hidden_text = false;
                const Tag tag = classify(token->name);
                if (template_depth > 0) {
                    if (tag == Tag::Template) --template_depth;
                    break;
                }
                if (note_depth > 0) {
                    if (tag == Tag::Span) --note_depth;
                    break;
                }
                if (tag == Tag::A && in_link) {
                    writer.target(link);
                    in_link = false;
                } else if (tag == Tag::Block) {
                    writer.space();
                }
                break;
            }
            case html::TokenKind::Comment:
            case html::TokenKind::Doctype:
                break;
        }
    }
    writer.finish();
    return out;
}

std::string html_lines(std::string_view html) {
    std::string out;
    std::string line;
    Writer writer(line);
    html::Tokenizer tokenizer(html);
    int note_depth = 0;
    int template_depth = 0;
    bool hidden_text = false;
    std::string link;
    bool in_link = false;
    bool cell_open = false;  // a cell of the current row has text before this one

    auto end_line = [&] {
        writer.finish();
        if (!line.empty() && line != "•") {
            if (!out.empty()) out.push_back('\n');
            out.append(line);
        }
        line.clear();
        cell_open = false;
    };

    while (const html::Token* token = tokenizer.next()) {
        switch (token->kind) {
            case html::TokenKind::Characters:
                if (!hidden_text && note_depth == 0 && template_depth == 0) writer.text(token->data);
                break;
            case html::TokenKind::StartTag: {
                hidden_text = false;
                if (const auto state = html::content_state(token->name); state != html::State::Data)
                    tokenizer.set_state(state);
                const Tag tag = classify(token->name);
                if (tag == Tag::Template) {
                    ++template_depth;
                    break;
                }
                if (template_depth > 0) break;
                if (note_depth > 0) {
                    if (tag == Tag::Span) ++note_depth;
                    break;
                }
                if (tag == Tag::Hidden) {
                    hidden_text = true;
                } else if (tag == Tag::Span) {
                    if (is_screen_reader_note(*token)) note_depth = 1;
                } else if (tag == Tag::A) {
                    if (const auto href = token->attribute("href"); is_web_address(href)) {
                        link.assign(*href);
                        in_link = true;
                    }
                } else if (tag == Tag::Iframe) {
                    if (const auto src = token->attribute("src"); is_web_address(src)) writer.target(*src);
                } else if (tag == Tag::Block) {
                    if (token->name == "td" || token->name == "th") {
                        writer.finish();
                        if (cell_open && !line.empty()) writer.text(" · ");
                    } else {
                        end_line();
                        if (token->name == "li") writer.text("• ");
                    }
                }
                break;
            }
            case html::TokenKind::EndTag: {
                hidden_text = false;
                const Tag tag = classify(token->name);
                if (template_depth > 0) {
                    if (tag == Tag::Template) --template_depth;
                    break;
                }
                if (note_depth > 0) {
                    if (tag == Tag::Span) --note_depth;
                    break;
                }
                if (tag == Tag::A && in_link) {
                    writer.target(link);
                    in_link = false;
                } else if (tag == Tag::Block) {
                    if (token->name == "td" || token->name == "th")
                        cell_open = cell_open || !line.empty();
                    else
                        end_line();
                }
                break;
            }
            case html::TokenKind::Comment:
            case html::TokenKind::Doctype:
                break;
        }
    }
    end_line();
    return out;
}

}  // namespace tw::html_text
