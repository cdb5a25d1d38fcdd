#pragma once
// Small, valid PDFs written byte by byte, so tests need no PDF tool: one page per entry, each
// line of an entry drawn as a line of Helvetica text. An empty entry is a page with no text
// (a grey box stands in for a scan).

#include <string>
#include <vector>

namespace tw::test {

inline std::string make_pdf(const std::vector<std::string>& pages) {
    auto escape = [](const std::string& line) {
        std::string out;
        for (char c : line) {
            if (c == '(' || c == ')' || c == '\\') out += '\\';
            out += c;
        }
        return out;
    };
    std::vector<std::string> objects;  // object i + 1
    const std::size_t count = pages.size();
    std::string kids;
    for (std::size_t i = 0; i < count; ++i) kids += std::to_string(4 + 2 * i) + " 0 R ";
    objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
    objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(count) + " >>");
    objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
    for (std::size_t i = 0; i < count; ++i) {
        objects.push_back(
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
            "/Contents " +
            std::to_string(5 + 2 * i) + " 0 R >>");
        std::string stream;
        if (pages[i].empty()) {
            stream = "0.5 g 72 72 468 648 re f\n";
        } else {
            stream = "BT /F1 12 Tf 14 TL 72 720 Td\n";
            std::size_t start = 0;
            for (;;) {
                auto end = pages[i].find('\n', start);
                stream += "(" + escape(pages[i].substr(start, end - start)) + ") Tj T*\n";
                if (end == std::string::npos) break;
                start = end + 1;
            }
            stream += "ET\n";
        }
        objects.push_back("<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "endstream");
    }
    std::string pdf = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = pdf.size();
    pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (auto off : offsets) {
        std::string n = std::to_string(off);
        pdf += std::string(10 - n.size(), '0') + n + " 00000 n \n";
    }
    pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

}  // namespace tw::test
