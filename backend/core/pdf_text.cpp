#include "core/pdf_text.hpp"

#include <climits>
#include <memory>
#include <mutex>

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include "core/log.hpp"
#include "core/text.hpp"

namespace tw::pdf {
namespace {

auto logger() {
    return log::get("pdf");
}

// Poppler writes its complaints about a damaged file to stderr; they belong in our log, quietly.
void on_poppler_message(const std::string& message, void*) {
    logger()->debug("poppler: {}", message);
}

void quiet_poppler() {
    static std::once_flag once;
    std::call_once(once, [] { poppler::set_debug_error_function(&on_poppler_message, nullptr); });
}

}  // namespace

std::expected<std::string, std::string> text(std::string_view bytes) {
    quiet_poppler();
    if (bytes.empty() || bytes.size() > static_cast<std::size_t>(INT_MAX))
        return std::unexpected(std::string(UNREADABLE));
    // The raw-data loader reads the caller's bytes in place; they outlive the document here.
    std::unique_ptr<poppler::document> doc(
        poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
    if (!doc || doc->is_locked()) return std::unexpected(std::string(UNREADABLE));

    std::string joined;
    const int pages = doc->pages();
    for (int i = 0; i < pages; ++i) {
        if (i > 0) joined += '\n';
        std::unique_ptr<poppler::page> page(doc->create_page(i));
        if (!page) continue;
        auto utf8 = page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
        // Poppler ends a page's last line with a break (and may add a form feed); the one line
        // break between pages says enough.
        std::string_view piece(utf8.data(), utf8.size());
        while (!piece.empty() && (piece.back() == '\n' || piece.back() == '\r' || piece.back() == '\f' ||
                                  piece.back() == ' ' || piece.back() == '\t'))
            piece.remove_suffix(1);
        joined.append(piece);
    }
    std::string out(text::trim(text::decode_utf8(joined)));
    if (out.empty()) return std::unexpected(std::string(SCANNED));
    return out;
}

}  // namespace tw::pdf
