#include "core/pdf_module/poppler_pages.hpp"

#include <climits>
#include <memory>
#include <mutex>

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

namespace tw::pdf_module {
namespace {

Complain complaints = nullptr;

// Poppler writes its complaints about a damaged file to stderr unless told where they belong.
void on_poppler_message(const std::string& message, void*) {
    if (complaints != nullptr) complaints(message);
}

// One page of Helvetica text, enough to make poppler build its global state, the standard font's
// metrics and the UTF-8 output map; written whole, cross-reference table included, so that poppler
// has nothing to complain about.
std::string warm_up_pdf() {
    const std::string objects[] = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> "
        ">> >>",
        "<< /Length 35 >>\nstream\nBT /F1 12 Tf 20 100 Td (Warm) Tj ET\nendstream",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
    };
    std::string pdf = "%PDF-1.4\n";
    std::string xref = "xref\n0 6\n0000000000 65535 f \n";
    for (std::size_t i = 0; i < std::size(objects); ++i) {
        std::string offset = std::to_string(pdf.size());
        xref += std::string(10 - offset.size(), '0') + offset + " 00000 n \n";
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::string start = std::to_string(pdf.size());
    return pdf + xref + "trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n" + start + "\n%%EOF\n";
}

}  // namespace

void warm_up(Complain complain) {
    static std::once_flag once;
    std::call_once(once, [complain] {
        complaints = complain;
        poppler::set_debug_error_function(&on_poppler_message, nullptr);
        // Poppler's global state lives only while some document does: this one stays open, so
        // the state (and the folders it looked through when it was made) outlasts every later
        // document instead of being made again for each.
        static const std::string bytes = warm_up_pdf();
        static const std::unique_ptr<poppler::document> kept(
            poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
        (void)pages(bytes);
    });
}

std::optional<std::vector<std::string>> pages(std::string_view bytes) {
    if (bytes.empty() || bytes.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
    // The raw-data loader reads the caller's bytes in place; they outlive the document here.
    std::unique_ptr<poppler::document> doc(
        poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
    if (!doc || doc->is_locked()) return std::nullopt;
    const int count = doc->pages();
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        std::unique_ptr<poppler::page> page(doc->create_page(i));
        if (!page) {
            out.emplace_back();
            continue;
        }
        auto utf8 = page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
        out.emplace_back(utf8.begin(), utf8.end());
    }
    return out;
}

}  // namespace tw::pdf_module
