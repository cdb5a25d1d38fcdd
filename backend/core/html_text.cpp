#include "core/html_text.hpp"

#include "core/text.hpp"

namespace tw::html_text {

// FIXME: replaced by the tokenizer-based reduction. A crude stripper: drops tags, comments and
// the insides of script and style, and decodes nothing.
std::string html_text(std::string_view html) {
    std::string out;
    std::size_t i = 0;
    while (i < html.size()) {
        if (html[i] != '<') {
            out += html[i++];
            continue;
        }
        if (html.substr(i, 4) == "<!--") {
            auto end = html.find("-->", i + 4);
            i = end == std::string_view::npos ? html.size() : end + 3;
            continue;
        }
        auto close = html.find('>', i);
        if (close == std::string_view::npos) break;
        std::string tag = text::lower(html.substr(i + 1, close - i - 1));
        i = close + 1;
        for (std::string_view raw : {"script", "style"}) {
            if (tag.starts_with(raw)) {
                auto end = text::lower(html.substr(i)).find("</" + std::string(raw));
                i = end == std::string::npos ? html.size() : i + end;
            }
        }
        out += ' ';
    }
    return std::string(text::trim(out));
}

}  // namespace tw::html_text
