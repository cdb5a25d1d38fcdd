// Hostile PDFs uploaded through the real server: each one crashed poppler, ate the machine's
// memory or kept a worker busy for good when the server read PDFs in its own process. Now the
// reader runs jailed in a process of its own; each must be refused in words while the server
// goes on answering, with no row, no file and no process left behind.

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/config.hpp"
#include "core/pdf_text.hpp"
#include "support/children.hpp"
#include "support/http_client.hpp"
#include "support/testkit.hpp"

namespace tw {
namespace {
namespace hostile {

// A whole PDF of the given objects (object i + 1 is objects[i], the first the catalog), with a
// correct cross-reference table so that poppler reads it as written.
std::string pdf_of(const std::vector<std::string>& objects) {
    std::string pdf = "%PDF-1.7\n";
    std::string xref = "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (std::size_t i = 0; i < objects.size(); ++i) {
        const std::string offset = std::to_string(pdf.size());
        xref += std::string(10 - offset.size(), '0') + offset + " 00000 n \n";
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::string start = std::to_string(pdf.size());
    return pdf + xref + "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           start + "\n%%EOF\n";
}

std::string stream(const std::string& entries, const std::string& data) {
    return "<< " + entries + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
}

// One page (objects 1 to 4: catalog, page tree, page, its content) and the objects after it.
std::string one_page(const std::string& resources, const std::string& content_stream,
                     const std::vector<std::string>& more) {
    std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources " + resources + " /Contents 4 0 R >>",
        content_stream,
    };
    objects.insert(objects.end(), more.begin(), more.end());
    return pdf_of(objects);
}

std::string deflated(const std::string& data) {
    uLongf size = compressBound(data.size());
    std::string out(size, '\0');
    EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                        data.size(), 9),
              Z_OK);
    out.resize(size);
    return out;
}

// A zlib stream that inflates to `mib` MiB of zeros. Compressing a gigabyte would take seconds;
// after a full flush deflate starts afresh, so every MiB after the first compresses to the same
// bytes, which are simply repeated, and the stream ends with a final empty block and the
// checksum (Adler-32 of n zeros: 1 in the low half, n mod 65521 in the high one).
std::string zeros_deflated(std::size_t mib) {
    z_stream z{};
    EXPECT_EQ(deflateInit(&z, 9), Z_OK);
    std::string zeros(1 << 20, '\0');
    auto flushed = [&] {
        std::vector<Bytef> out(1 << 16);
        z.next_in = reinterpret_cast<Bytef*>(zeros.data());
        z.avail_in = static_cast<uInt>(zeros.size());
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        EXPECT_EQ(deflate(&z, Z_FULL_FLUSH), Z_OK);
        EXPECT_EQ(z.avail_in, 0u);
        return std::string(reinterpret_cast<const char*>(out.data()), out.size() - z.avail_out);
    };
    std::string out = flushed();  // the zlib header and the first MiB
    const std::string next = flushed();
    deflateEnd(&z);
    for (std::size_t i = 1; i < mib; ++i) out += next;
    out += std::string("\x03\x00", 2);
    const std::uint32_t adler = static_cast<std::uint32_t>(((mib << 20) % 65521) << 16 | 1);
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((adler >> shift) & 0xFF);
    return out;
}

const std::string IDENTITY = "<< /Registry (Adobe) /Ordering (Identity) /Supplement 0 >>";
const std::string DESCRIPTOR =
    "<< /Type /FontDescriptor /FontName /Hostile /Flags 4 /FontBBox [0 0 1000 1000] /ItalicAngle 0 /Ascent 800 "
    "/Descent -200 /CapHeight 700 /StemV 80 >>";
const std::string SHOW = stream("", "BT /F1 12 Tf 72 720 Td <0001> Tj ET");

// A composite font whose CMap names itself as the CMap it builds on: poppler follows it until
// the stack runs out (SIGSEGV).
std::string self_using_cmap() {
    const std::string cmap =
        "/CIDInit /ProcSet findresource begin 12 dict begin begincmap /CMapName /Loop def 1 begincodespacerange "
        "<0000> <FFFF> endcodespacerange endcmap CMapName currentdict /CMap defineresource pop end end";
    return one_page("<< /Font << /F1 5 0 R >> >>", SHOW,
                    {"<< /Type /Font /Subtype /Type0 /BaseFont /Hostile /Encoding 6 0 R /DescendantFonts [7 0 R] >>",
                     stream("/Type /CMap /CMapName /Loop /CIDSystemInfo " + IDENTITY + " /UseCMap 6 0 R", cmap),
                     "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /Hostile /CIDSystemInfo " + IDENTITY +
                         " /FontDescriptor 8 0 R >>",
                     DESCRIPTOR});
}

// A font's CID-to-glyph map that inflates to a gigabyte: poppler keeps it whole, as twice as
// many bytes of integers, and aborts when the memory runs out.
std::string inflating_glyph_map() {
    return one_page("<< /Font << /F1 5 0 R >> >>", SHOW,
                    {"<< /Type /Font /Subtype /Type0 /BaseFont /Hostile /Encoding /Identity-H /DescendantFonts [6 0 "
                     "R] >>",
                     "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /Hostile /CIDSystemInfo " + IDENTITY +
                         " /FontDescriptor 7 0 R /CIDToGIDMap 8 0 R >>",
                     DESCRIPTOR, stream("/Filter /FlateDecode", zeros_deflated(1024))});
}

// Ten million graphics-state saves, none restored: each keeps a copy of the whole state.
std::string nested_saves() {
    std::string saves;
    saves.reserve(20'000'000);
    for (int i = 0; i < 10'000'000; ++i) saves += "q ";
    return one_page("<< >>", stream("/Filter /FlateDecode", deflated(saves)), {});
}

// Forms that each draw the next one twice, `levels` deep: 2^levels draws from a few kilobytes.
std::string fan_out(int levels) {
    std::vector<std::string> forms;
    for (int i = 0; i < levels; ++i) {
        const std::string form = "/Type /XObject /Subtype /Form /BBox [0 0 612 792]";
        if (i + 1 < levels)
            forms.push_back(
                stream(form + " /Resources << /XObject << /N " + std::to_string(6 + i) + " 0 R >> >>", "/N Do /N Do"));
        else
            forms.push_back(stream(form, "0 0 1 1 re f"));
    }
    return one_page("<< /XObject << /N 5 0 R >> >>", stream("", "/N Do"), forms);
}

}  // namespace hostile

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

class PdfJailTest : public test::ServerTest {
protected:
    // A client of its own for each upload: a refused PDF may wait its turn for a minute.
    json upload(const std::string& filename, const std::string& data) {
        httplib::Client client("127.0.0.1", server().port());
        client.set_read_timeout(150, 0);
        client.set_write_timeout(30, 0);
        httplib::MultipartFormDataItems items = {{"file", data, filename, "application/pdf"}};
        auto res = client.Post("/api/classes/7/materials", items);
        if (!res) return {{"transport error", httplib::to_string(res.error())}};
        if (res->status != 200) return {{"status", res->status}};
        return json::parse(res->body, nullptr, false);
    }

    // How long /api/config takes to answer, or none when it does not answer 200.
    std::optional<Clock::duration> config_time(httplib::Client& client) {
        const auto start = Clock::now();
        auto res = client.Get("/api/config");
        if (!res || res->status != 200) return std::nullopt;
        return Clock::now() - start;
    }

    void expect_nothing_stored() {
        auto listed = http().Get("/api/classes/7/materials");
        ASSERT_TRUE(listed);
        EXPECT_EQ(json::parse(listed->body, nullptr, false)["materials"], json::array());
        std::vector<std::string> files;
        std::error_code ec;
        const fs::path uploads = config::settings().uploads_dir;
        for (auto it = fs::recursive_directory_iterator(uploads, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            if (it->is_regular_file()) files.push_back(it->path().string());
        EXPECT_EQ(files, std::vector<std::string>{});
        EXPECT_EQ(test::children(), std::vector<int>{});
    }
};

TEST_F(PdfJailTest, EachHostilePdfIsRefusedAndTheServerGoesOn) {
    struct Case {
        const char* name;
        std::string pdf;
    };
    const Case cases[] = {
        {"a CMap that uses itself", hostile::self_using_cmap()},
        {"a glyph map that inflates to 1 GiB", hostile::inflating_glyph_map()},
        {"ten million saves", hostile::nested_saves()},
        {"forms fanning out 40 deep", hostile::fan_out(40)},
    };
    auto config = server().client();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_LT(c.pdf.size(), 1'100'000u);
        auto answer = upload("hostile.pdf", c.pdf);
        EXPECT_EQ(answer, json({{"saved", false}, {"reason", pdf::UNSAFE}}));
        auto took = config_time(*config);
        ASSERT_TRUE(took);
        // Still answering, not stalled behind the reader; its speed is the benchmarks' to judge.
        EXPECT_LT(*took, 2s);
        expect_nothing_stored();
    }
    // The reader still reads ordinary documents afterwards.
    auto fine = hostile::one_page("<< /Font << /F1 5 0 R >> >>",
                                  hostile::stream("", "BT /F1 12 Tf 72 720 Td (Week 3 notes) Tj ET"),
                                  {"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"});
    auto saved = upload("notes.pdf", fine);
    EXPECT_EQ(saved["saved"], true) << saved.dump();
    EXPECT_EQ(saved["chars"], 12);
}

TEST_F(PdfJailTest, SixteenAtOnceWaitTheirTurnWhileTheServerAnswers) {
    const std::string pdf = hostile::fan_out(40);
    const auto start = Clock::now();
    std::vector<std::future<json>> uploads;
    for (int i = 0; i < 16; ++i)
        uploads.push_back(
            std::async(std::launch::async, [&, i] { return upload("fan" + std::to_string(i) + ".pdf", pdf); }));

    // Measured while the documents hold every reader and every place in the line.
    ASSERT_TRUE(test::eventually(
        [] {
            auto now = pdf::load();
            return now.running == pdf::MAX_READERS && now.waiting == pdf::MAX_WAITING;
        },
        30s));
    auto config = server().client();
    std::vector<Clock::duration> times;
    std::size_t failed = 0;
    // Eight turns of two readers, each ended by its 10 s CPU limit: about 80 s on a quiet
    // machine; the bound here leaves room for one the test shares with other suites.
    const auto give_up = start + 4min;
    auto done = [&] {
        return std::all_of(uploads.begin(), uploads.end(),
                           [](auto& u) { return u.wait_for(0s) == std::future_status::ready; });
    };
    while (!done() && Clock::now() < give_up) {
        if (auto took = config_time(*config))
            times.push_back(*took);
        else
            ++failed;
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(done()) << "not every upload was answered within four minutes";
    RecordProperty("all_refused_after_s",
                   std::to_string(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count()));
    EXPECT_EQ(failed, 0u);
    ASSERT_GE(times.size(), 100u);
    std::sort(times.begin(), times.end());
    const auto p99 = times[times.size() * 99 / 100];
    RecordProperty("config_p99_us", std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(p99).count()));
    RecordProperty("config_requests", std::to_string(times.size()));
    // No answer stalls behind the readers; the p99 itself is recorded above, not judged on a
    // machine whose load the test does not control.
    EXPECT_LT(times.back(), 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(p99).count() << " ms p99 over "
                                << times.size() << " requests";

    std::size_t unsafe = 0, busy = 0;
    for (auto& u : uploads) {
        json answer = u.get();
        EXPECT_EQ(answer["saved"], false) << answer.dump();
        unsafe += answer["reason"] == pdf::UNSAFE;
        busy += answer["reason"] == pdf::BUSY;
    }
    // Every one waited its turn on the upload lane: none was turned away as busy.
    EXPECT_EQ(unsafe, 16u);
    EXPECT_EQ(busy, 0u);
    expect_nothing_stored();
}

}  // namespace
}  // namespace tw
