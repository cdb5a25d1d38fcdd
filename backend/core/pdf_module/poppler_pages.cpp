// The PDF reader proper, built as a module that the program opens the first time it reads a PDF
// (core/pdf_text.cpp): poppler and the font, colour and crypto libraries it brings cost a few
// megabytes of memory and some start-up time that most runs never need.
//
// The entry point has C linkage so that dlsym finds it by name; the module is built with the
// program, so the C++ types in its signature are the program's own.

#include <climits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

namespace {

using Complain = void (*)(const std::string&);
Complain complain = nullptr;

// Poppler writes its complaints about a damaged file to stderr; they belong in the program's log.
void on_poppler_message(const std::string& message, void*) {
    if (complain != nullptr) complain(message);
}

}  // namespace

// Each page's text in reading order, as poppler lays it out; false for bytes that are not a PDF
// or a locked one.
extern "C" __attribute__((visibility("default"))) bool tw_pdf_pages(std::string_view bytes,
                                                                    std::vector<std::string>* pages,
                                                                    Complain on_complaint) {
    static std::once_flag once;
    std::call_once(once, [on_complaint] {
        complain = on_complaint;
        poppler::set_debug_error_function(&on_poppler_message, nullptr);
    });
    if (bytes.empty() || bytes.size() > static_cast<std::size_t>(INT_MAX)) return false;
    // The raw-data loader reads the caller's bytes in place; they outlive the document here.
    std::unique_ptr<poppler::document> doc(
        poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
    if (!doc || doc->is_locked()) return false;
    const int count = doc->pages();
    pages->clear();
    pages->reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        std::unique_ptr<poppler::page> page(doc->create_page(i));
        if (!page) {
            pages->emplace_back();
            continue;
        }
        auto utf8 = page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
        pages->emplace_back(utf8.begin(), utf8.end());
    }
    return true;
}
