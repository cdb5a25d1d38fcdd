#include "core/json.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "core/text.hpp"

namespace tw::json {

std::optional<std::string> text(const Json& object, std::string_view key) {
    const Json* v = field(object, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::optional<std::int64_t> integer(const Json& object, std::string_view key) {
    const Json* v = field(object, key);
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) {
        auto u = v->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v->is_number_integer()) return v->get<std::int64_t>();
    if (v->is_number_float()) {
        double d = v->get<double>();
        if (d >= -0x1p63 && d < 0x1p63 && d == static_cast<double>(static_cast<std::int64_t>(d)))
            return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

std::optional<double> number(const Json& object, std::string_view key) {
    const Json* v = field(object, key);
    if (!v || !v->is_number()) return std::nullopt;
    return v->get<double>();
}

std::optional<bool> boolean(const Json& object, std::string_view key) {
    const Json* v = field(object, key);
    if (!v || !v->is_boolean()) return std::nullopt;
    return v->get<bool>();
}

}  // namespace tw::json

namespace tw::json {

namespace {

// The ASCII bytes a JSON string cannot hold as they are.
constexpr auto NEEDS_ESCAPE = [] {
    std::array<bool, 128> table{};
    for (int c = 0; c < 0x20; ++c) table[static_cast<std::size_t>(c)] = true;
    table['"'] = table['\\'] = true;
    return table;
}();

}  // namespace

Writer& Writer::open(char bracket) {
    separate();
    out_ += bracket;
    filled_.push_back(0);
    return *this;
}

Writer& Writer::close(char bracket) {
    out_ += bracket;
    filled_.pop_back();
    return *this;
}

Writer& Writer::null() {
    separate();
    out_ += "null";
    return *this;
}

Writer& Writer::value(bool b) {
    separate();
    out_ += b ? "true" : "false";
    return *this;
}

Writer& Writer::integer(std::int64_t n) {
    separate();
    char buffer[24];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, n).ptr;
    out_.append(buffer, end);
    return *this;
}

Writer& Writer::value(double d) {
    if (!std::isfinite(d)) return null();
    separate();
    char buffer[40];
    const double magnitude = std::fabs(d);
    // Plain notation for ordinary magnitudes, a whole number keeping its ".0" so it reads back as
    // a floating-point number; an exponent otherwise.
    const bool plain = magnitude == 0 || (magnitude >= 1e-4 && magnitude < 1e15);
    auto end = std::to_chars(buffer, buffer + sizeof buffer, d,
                             plain ? std::chars_format::fixed : std::chars_format::scientific)
                   .ptr;
    out_.append(buffer, end);
    if (plain && std::string_view(buffer, static_cast<std::size_t>(end - buffer)).find('.') == std::string_view::npos)
        out_ += ".0";
    return *this;
}

Writer& Writer::value(std::string_view s) {
    separate();
    string(s);
    return *this;
}

void Writer::string(std::string_view s) {
    static constexpr char HEX[] = "0123456789abcdef";
    out_.reserve(out_.size() + s.size() + 2);
    out_ += '"';
    std::size_t run = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80 && !NEEDS_ESCAPE[c]) {  // the common case, first
            ++i;
            continue;
        }
        if (c >= 0x80) {
            const std::size_t len = text::well_formed_length(s, i);
            if (len == 0) {  // ill-formed: the rare slow way, once for the whole string
                out_.resize(out_.size() - 1);
                string_repaired(s);
                return;
            }
            i += len;
            continue;
        }
        out_.append(s.data() + run, i - run);
        run = ++i;
        switch (c) {
            case '"':
                out_ += "\\\"";
                break;
            case '\\':
                out_ += "\\\\";
                break;
            case '\b':
                out_ += "\\b";
                break;
            case '\f':
                out_ += "\\f";
                break;
            case '\n':
                out_ += "\\n";
                break;
            case '\r':
                out_ += "\\r";
                break;
            case '\t':
                out_ += "\\t";
                break;
            default:
                out_ += "\\u00";
                out_ += HEX[c >> 4];
                out_ += HEX[c & 0xF];
        }
    }
    out_.append(s.data() + run, s.size() - run);
    out_ += '"';
}

void Writer::string_repaired(std::string_view s) {
    const std::string repaired = text::decode_utf8(s);
    string(repaired);
}

}  // namespace tw::json
