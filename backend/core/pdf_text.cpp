#include "core/pdf_text.hpp"

#include <dlfcn.h>

#include <filesystem>
#include <vector>

#include "core/log.hpp"
#include "core/text.hpp"

namespace tw::pdf {
namespace {

auto logger() {
    return log::get("pdf");
}

void on_poppler_message(const std::string& message) {
    logger()->debug("poppler: {}", message);
}

using Pages = bool (*)(std::string_view, std::vector<std::string>*, void (*)(const std::string&));

// The reader module (pdf_module/poppler_pages.cpp), opened on first use: beside the program in a
// build folder, or in the library folder of an installed one.
Pages reader() {
    static const Pages pages = []() -> Pages {
        std::error_code ec;
        const auto bin = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
        std::string tried;
        for (const auto& file : {bin / "libtw_pdf.so", bin / ".." / TW_PDF_MODULE_DIR / "libtw_pdf.so"}) {
            void* module = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (module == nullptr) {
                tried += std::string(tried.empty() ? "" : "; ") + dlerror();
                continue;
            }
            if (auto entry = reinterpret_cast<Pages>(dlsym(module, "tw_pdf_pages"))) return entry;
            tried += "; " + file.string() + " has no reader";
        }
        logger()->error("the PDF reader could not be loaded, so no PDF can be read: {}", tried);
        return nullptr;
    }();
    return pages;
}

}  // namespace

std::expected<std::string, std::string> text(std::string_view bytes) {
    Pages pages_of = reader();
    std::vector<std::string> pages;
    if (pages_of == nullptr || !pages_of(bytes, &pages, &on_poppler_message))
        return std::unexpected(std::string(UNREADABLE));

    std::string joined;
    for (std::size_t i = 0; i < pages.size(); ++i) {
        if (i > 0) joined += '\n';
        // Poppler ends a page's last line with a break (and may add a form feed); the one line
        // break between pages says enough.
        std::string_view piece(pages[i]);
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
