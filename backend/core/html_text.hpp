#pragma once
// FIXME: stand-in until the real module lands
// A crude tag stripper with the real reduction's name: tags become blanks, a few entities are
// decoded, and white space collapses to single spaces on one line.

#include <string>
#include <string_view>

namespace tw::html_text {

[[nodiscard]] inline std::string html_text(std::string_view html) {
    std::string raw;
    raw.reserve(html.size());
    for (std::size_t i = 0; i < html.size(); ++i) {
        if (html[i] == '<') {
            auto close = html.find('>', i);
            if (close == std::string_view::npos) break;
            raw += ' ';
            i = close;
            continue;
        }
        if (html[i] == '&') {
            static constexpr std::pair<std::string_view, std::string_view> entities[] = {
                {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&nbsp;", " "}};
            bool decoded = false;
            for (auto [name, value] : entities) {
                if (html.substr(i, name.size()) == name) {
                    raw += value;
                    i += name.size() - 1;
                    decoded = true;
                    break;
                }
            }
            if (decoded) continue;
        }
        raw += html[i];
    }
    std::string out;
    bool gap = false;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(raw[i]);
        bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
        if (c == 0xC2 && i + 1 < raw.size() && static_cast<unsigned char>(raw[i + 1]) == 0xA0) {
            space = true;
            ++i;
        }
        if (space) {
            gap = !out.empty();
            continue;
        }
        if (gap) out += ' ';
        gap = false;
        out += raw[i];
    }
    return out;
}

}  // namespace tw::html_text
