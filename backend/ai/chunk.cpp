/*
 * Checks one JSON payload and picks out the few members a Chunk holds, in a single left-to-right
 * pass without building a document. read_chunk empties the caller's Chunk and runs a Reader, a
 * recursive-descent parser with one cursor, over the payload. Each value is parsed with a Slot
 * saying what its position means; objects and arrays derive their children's slots, and strings
 * and numbers use theirs to decide whether to store anything. The cursor never moves back for
 * another try: a false result passes up through every caller and ends the read.
 */
#include "ai/chunk.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace tw::ai::detail {

namespace {

// Where a value sits, as far as the chunk's five members are concerned.
enum class Slot {
    // A value nobody wants: still checked in full, but nothing in it is stored, since each child
    // of None is None too.
    None,
    Root,
    Model,
    Usage,
    Error,
    Choices,
    // Given by array() to the first element of choices only, so later choices are checked and
    // dropped.
    FirstChoice,
    Delta,
    Content,
    PromptTokens,
    CompletionTokens,
    Cost,
    ErrorMessage,
};

// Holds raw pointers into the payload and a reference to the Chunk, so both must outlive it.
// Values go straight into the Chunk as they are met, which is why a failed read can leave it half
// filled.
class Reader {
public:
    Reader(std::string_view text, Chunk& out) : p_(text.data()), end_(text.data() + text.size()), out_(out) {}

    // Exactly one value may fill the payload. Anything but whitespace after it fails, and so does
    // an empty payload, because value() finds no first character.
    bool read() {
        if (!value(Slot::Root, 0)) return false;
        skip_space();
        return p_ == end_;
    }

private:
    void skip_space() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }

    bool take(char c) {
        if (p_ == end_ || *p_ != c) return false;
        ++p_;
        return true;
    }

    // The first character settles the type. Whatever matches no case goes to number(), which
    // refuses it for want of a digit; that is how a stray ']' after a comma is caught. On success
    // the cursor stands just past the value, and the caller skips the whitespace that follows.
    bool value(Slot slot, int depth) {
        skip_space();
        if (p_ == end_) return false;
        switch (*p_) {
            case '{':
                return object(slot, depth + 1);
            case '[':
                return array(slot, depth + 1);
            case '"':
                return string(target(slot));
            case 't':
                return literal("true");
            case 'f':
                return literal("false");
            case 'n':
                return literal("null");
            default:
                return number(slot);
        }
    }

    // Clears the wanted string before handing it out, so with a repeated key the later string
    // replaces the earlier instead of being appended to it. A null result tells string() to check
    // without storing.
    std::string* target(Slot slot) {
        switch (slot) {
            case Slot::Model:
                out_.model.clear();
                return &out_.model;
            case Slot::Content:
                out_.content.clear();
                return &out_.content;
            case Slot::ErrorMessage:
                out_.error_message.emplace();
                return &*out_.error_message;
            default:
                return nullptr;
        }
    }

    // Steps from an object's slot to that of one member. choices[0].delta.content is reached as
    // Root, Choices, FirstChoice, Delta, Content, with array() making the step to FirstChoice. A
    // "content" key anywhere else gives None.
    static Slot member(Slot parent, std::string_view key) {
        switch (parent) {
            case Slot::Root:
                if (key == "model") return Slot::Model;
                if (key == "usage") return Slot::Usage;
                if (key == "error") return Slot::Error;
                if (key == "choices") return Slot::Choices;
                return Slot::None;
            case Slot::Usage:
                if (key == "prompt_tokens") return Slot::PromptTokens;
                if (key == "completion_tokens") return Slot::CompletionTokens;
                if (key == "cost") return Slot::Cost;
                return Slot::None;
            case Slot::Error:
                return key == "message" ? Slot::ErrorMessage : Slot::None;
            case Slot::FirstChoice:
                return key == "delta" ? Slot::Delta : Slot::None;
            case Slot::Delta:
                return key == "content" ? Slot::Content : Slot::None;
            default:
                return Slot::None;
        }
    }

    bool object(Slot slot, int depth) {
        // The root container has depth 1, so 256 nested levels pass and the 257th is refused. This
        // bounds the recursion through value(), and with it the stack used.
        if (depth > MAX_DEPTH) return false;
        ++p_;  // '{'
        // Figures gather here and reach the Chunk only when the object closes. usage_ points at
        // this local, so it is put back before a successful return; a failure skips that, which is
        // harmless as the whole read stops there.
        Usage pending;
        Usage* saved = usage_;
        bool any = false;
        if (slot == Slot::Usage) usage_ = &pending;
        // Set at the opening brace, so an error object counts even without a message, while an
        // error that is a string or null does not.
        if (slot == Slot::Error) out_.has_error = true;

        skip_space();
        if (!take('}')) {
            for (;;) {
                skip_space();
                // A key is required here also after a comma, which refuses a trailing one as in
                // {"a":1,}.
                if (p_ == end_ || *p_ != '"') return false;
                key_.clear();
                if (!string(&key_)) return false;
                skip_space();
                if (!take(':')) return false;
                // Any member counts, known or not, so a usage object holding only unknown keys
                // still replaces an earlier one.
                any = true;
                // The slot is worked out from key_ before value() runs. Nested objects reuse key_
                // for their own keys, so it must not be read again after this call.
                if (!value(member(slot, key_), depth)) return false;
                skip_space();
                if (take(',')) continue;
                if (take('}')) break;
                return false;
            }
        }
        usage_ = saved;
        // An empty usage object does not replace one seen before.
        if (slot == Slot::Usage && any) out_.usage = pending;
        return true;
    }

    bool array(Slot slot, int depth) {
        if (depth > MAX_DEPTH) return false;
        ++p_;  // '['
        skip_space();
        if (take(']')) return true;
        for (bool first = true;; first = false) {
            Slot item = slot == Slot::Choices && first ? Slot::FirstChoice : Slot::None;
            if (!value(item, depth)) return false;
            skip_space();
            if (take(',')) continue;
            return take(']');
        }
    }

    bool literal(std::string_view word) {
        // The length is compared first so that the view never reaches past the end. Letters left
        // over, as in "nullx", are refused by the caller, which expects a separator or the end.
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
            return false;
        p_ += word.size();
        return true;
    }

    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
    bool number(Slot slot) {
        const char* start = p_;
        auto digits = [this] {
            const char* from = p_;
            while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
            return p_ != from;
        };
        // The sign is optional, so the result is ignored.
        take('-');
        // A leading zero stands alone: for "01" the number ends after the 0, and the caller then
        // fails on the 1.
        if (take('0')) {
        } else if (!digits()) {
            return false;
        }
        bool whole = true;
        if (take('.')) {
            whole = false;
            if (!digits()) return false;
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            whole = false;
            // Takes one sign at most; in "1e+-2" the '-' is left over and digits() fails on it.
            if (!take('+')) take('-');
            if (!digits()) return false;
        }
        // These slots arise only inside a usage object, where object() has set usage_ for count()
        // to write through.
        if (usage_ && (slot == Slot::PromptTokens || slot == Slot::CompletionTokens || slot == Slot::Cost))
            count(slot, start, whole);
        return true;
    }

    // A usage figure: tokens are integers (an integral 3.0 counts), the cost any number.
    void count(Slot slot, const char* start, bool whole) {
        std::optional<std::int64_t> integer;
        double real = 0;
        bool has_real = std::from_chars(start, p_, real).ec == std::errc{};
        std::int64_t n = 0;
        // "12" is read directly, keeping all 64 bits. "3.0" and "1e2" are not whole as written, so
        // they go through the double and give 3 and 100; "2.5" gives no integer.
        if (whole && std::from_chars(start, p_, n).ec == std::errc{})
            integer = n;
        else if (has_real && real >= -0x1p63 && real < 0x1p63 && std::trunc(real) == real)
            integer = static_cast<std::int64_t>(real);
        // A figure that does not fit clears the field, so a repeated key cannot leave the earlier
        // number standing. A cost of 1e999 is out of a double's range and resets the cost.
        switch (slot) {
            case Slot::PromptTokens:
                usage_->tokens_in = integer;
                break;
            case Slot::CompletionTokens:
                usage_->tokens_out = integer;
                break;
            default:
                if (has_real)
                    usage_->cost = real;
                else
                    usage_->cost.reset();
                break;
        }
    }

    static int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // Reads exactly four hex digits, high digit first: "00e9" gives 14 * 16 + 9 = 233. The length
    // check up front covers all four reads.
    bool hex4(std::uint32_t& code) {
        if (end_ - p_ < 4) return false;
        code = 0;
        for (int i = 0; i < 4; ++i) {
            int h = hex(*p_++);
            if (h < 0) return false;
            code = code * 16 + static_cast<std::uint32_t>(h);
        }
        return true;
    }

    // Takes a code point already known not to be a surrogate. U+00E9 becomes C3 A9 and U+20AC
    // becomes E2 82 AC: the lead byte holds the top bits, each later byte six more.
    static void put_utf8(std::string& out, std::uint32_t c) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }

    // One well-formed UTF-8 sequence that starts with a byte of 0x80 or more.
    bool utf8() {
        auto byte = [this](std::size_t i) { return static_cast<unsigned char>(p_[i]); };
        auto cont = [&](std::size_t i) { return (byte(i) & 0xC0) == 0x80; };
        std::size_t left = static_cast<std::size_t>(end_ - p_);
        unsigned char b = byte(0);
        std::size_t n;
        // C0 and C1 could only begin overlong forms, so the range starts at C2. In every branch
        // the length is tested before the continuation bytes, which keeps byte() inside the
        // payload.
        if (b >= 0xC2 && b <= 0xDF) {
            n = 2;
            if (left < 2 || !cont(1)) return false;
        } else if (b >= 0xE0 && b <= 0xEF) {
            n = 3;
            if (left < 3 || !cont(1) || !cont(2)) return false;
            if (b == 0xE0 && byte(1) < 0xA0) return false;  // overlong
            if (b == 0xED && byte(1) > 0x9F) return false;  // a surrogate
        } else if (b >= 0xF0 && b <= 0xF4) {
            n = 4;
            if (left < 4 || !cont(1) || !cont(2) || !cont(3)) return false;
            if (b == 0xF0 && byte(1) < 0x90) return false;  // overlong
            if (b == 0xF4 && byte(1) > 0x8F) return false;  // beyond U+10FFFF
        } else {
            return false;
        }
        p_ += n;
        return true;
    }

    // A string; decoded into `into` when the chunk wants it, else only checked.
    bool string(std::string* into) {
        // The caller has already seen the opening quote, so it is skipped unchecked.
        ++p_;  // '"'
        for (;;) {
            // Plain ASCII is copied a run at a time; only a quote, a backslash, a control
            // character or a non-ASCII byte ends a run.
            const char* run = p_;
            while (p_ != end_) {
                auto c = static_cast<unsigned char>(*p_);
                if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
                ++p_;
            }
            if (into) into->append(run, p_);
            if (p_ == end_) return false;
            auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                ++p_;
                return true;
            }
            // JSON allows control characters in a string only as escapes, so a raw newline or tab
            // fails the payload.
            if (c < 0x20) return false;
            if (c >= 0x80) {
                const char* from = p_;
                if (!utf8()) return false;
                if (into) into->append(from, p_);
                continue;
            }
            ++p_;  // '\\'
            if (p_ == end_) return false;
            char e = *p_++;
            char plain = 0;
            switch (e) {
                case '"':
                    plain = '"';
                    break;
                case '\\':
                    plain = '\\';
                    break;
                case '/':
                    plain = '/';
                    break;
                case 'b':
                    plain = '\b';
                    break;
                case 'f':
                    plain = '\f';
                    break;
                case 'n':
                    plain = '\n';
                    break;
                case 'r':
                    plain = '\r';
                    break;
                case 't':
                    plain = '\t';
                    break;
                case 'u': {
                    std::uint32_t code = 0;
                    if (!hex4(code)) return false;
                    if (code >= 0xDC00 && code <= 0xDFFF) return false;  // a low surrogate alone
                    if (code >= 0xD800 && code <= 0xDBFF) {
                        std::uint32_t low = 0;
                        // A high surrogate must be followed at once by an escaped low one. D83D
                        // with DE00 gives 0x10000 + (0x3D shifted left by 10) + 0x200 = 0x1F600.
                        if (!take('\\') || !take('u') || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
                        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                    }
                    if (into) put_utf8(*into, code);
                    // Continues the outer loop, passing over the append of `plain`, which is unset
                    // for this escape.
                    continue;
                }
                default:
                    return false;
            }
            if (into) *into += plain;
        }
    }

    const char* p_;
    const char* end_;
    Chunk& out_;
    Usage* usage_ = nullptr;  // the usage object being read
    std::string key_;
};

}  // namespace

// One Chunk can serve a whole stream: every member is emptied first, so a payload without a model
// or usage does not show the previous one's.
bool read_chunk(std::string_view payload, Chunk& chunk) {
    // Cleared, not replaced: the strings keep their room from one chunk to the next.
    chunk.content.clear();
    chunk.model.clear();
    chunk.usage.reset();
    chunk.has_error = false;
    chunk.error_message.reset();
    return Reader(payload, chunk).read();
}

}  // namespace tw::ai::detail
