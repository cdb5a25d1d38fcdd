/*
 * Sends uploads, lists, downloads and deletes of class materials to a running server over HTTP,
 * then checks the answers against the stored rows and the files left in the uploads folder. A
 * refused upload must leave neither a row nor a file, so most refusals are checked on both sides.
 * The fixture's helpers wrap the three JSON routes, while downloads and malformed requests are
 * sent directly because their status and headers matter. Exact counts of rows and files rely on
 * each test starting with an empty store.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/config.hpp"
#include "core/net.hpp"
#include "records/materials.hpp"
#include "support/http_client.hpp"
#include "support/http_json.hpp"
#include "support/pdf.hpp"
#include "support/testkit.hpp"

namespace tw {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Every regular file under `dir`, at any depth.
std::vector<fs::path> files_under(const fs::path& dir) {
    // The error-code overloads turn a folder that does not exist into an empty list instead of an
    // exception. An error while walking ends the loop with what was found so far, which suits a
    // folder the server is changing at the same time.
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_regular_file()) out.push_back(it->path());
    return out;
}

class MaterialsRoutesTest : public test::ServerTest {
protected:
    // Expects status 200 for refusals too, because the route reports those through "saved" and
    // "reason". The field name can be changed to test a form without the expected part.
    json upload(std::int64_t course_id, const std::string& filename, const std::string& data,
                const std::string& field = "file") {
        httplib::MultipartFormDataItems items = {{field, data, filename, "application/octet-stream"}};
        auto res = http().Post("/api/classes/" + std::to_string(course_id) + "/materials", items);
        EXPECT_TRUE(res);
        // Without a response there is nothing to parse, so the caller gets a null value and the
        // failure is already recorded. Parsing is told not to throw, so a malformed body shows up
        // as a failed comparison.
        if (!res) return nullptr;
        EXPECT_EQ(res->status, 200) << res->body;
        return json::parse(res->body, nullptr, false);
    }
    json list(std::int64_t course_id) {
        return test::get_json(http(), "/api/classes/" + std::to_string(course_id) + "/materials");
    }
    json remove(std::int64_t id) {
        return test::send_json(http(), "DELETE", "/api/materials/" + std::to_string(id), "");
    }
};

TEST_F(MaterialsRoutesTest, AcceptedUploadsAreStoredWithTheirText) {
    struct Case {
        const char* name;
        std::string filename;
        std::string data;
        std::string text;   // the text stored for the class
        std::size_t chars;  // its length in characters
    };
    // Text is trimmed at the end and counted in characters, not bytes. The markdown is 18 bytes
    // but 17 characters once its last newline is gone. In the Latin-1 text each invalid byte
    // becomes one replacement character: 3 + 1 + 1 + 2 + 1 + 2 = 10. The last case is 15 × 1024 ×
    // 1024 = 15728640 bytes, the largest size accepted.
    const Case cases[] = {
        {"small PDF", "syllabus.pdf", test::make_pdf({"Office hours: Tue 2pm"}), "Office hours: Tue 2pm", 21},
        {"two-page PDF", "two.pdf", test::make_pdf({"Page one", "Page two"}), "Page one\nPage two", 17},
        {"upper-case .PDF", "SCAN.PDF", test::make_pdf({"Shouting"}), "Shouting", 8},
        {"markdown", "notes.md", "# Unit 1\n- limits\n", "# Unit 1\n- limits", 17},
        {"text with invalid UTF-8", "latin1.txt", "caf\xE9 cr\xE8me",
         "caf\xEF\xBF\xBD cr\xEF\xBF\xBD"
         "me",
         10},
        {"exactly 15 MB", "big.txt", std::string(15 * 1024 * 1024, 'z'), std::string(15 * 1024 * 1024, 'z'), 15728640},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = upload(7, c.filename, c.data);
        // Fatal on failure, since a refusal carries no id for the lookup below.
        ASSERT_EQ(answer["saved"], true);
        EXPECT_EQ(answer["filename"], c.filename);
        EXPECT_EQ(answer["size"], c.data.size());
        auto material = materials::get_material(1, answer["id"].get<std::int64_t>());
        ASSERT_TRUE(material);
        EXPECT_EQ(material->content_text, c.text);
        // Comparing the dumped text also fixes the order of the keys, which the ordered JSON type
        // keeps.
        EXPECT_EQ(answer.dump(), json({{"id", material->id},
                                       {"filename", c.filename},
                                       {"size", c.data.size()},
                                       {"chars", c.chars},
                                       {"created_at", material->created_at},
                                       {"saved", true}})
                                     .dump());
    }
    EXPECT_EQ(list(7)["materials"].size(), std::size(cases));
    // Every upload was spooled on its way in; only the stored ones' files are left.
    EXPECT_EQ(files_under(config::settings().uploads_dir).size(), std::size(cases));
}

TEST_F(MaterialsRoutesTest, AnUploadCutOffMidwayLeavesNothingBehind) {
    // The header promises 5,000,000 bytes, but only the part's header and 1,000,000 bytes of
    // content follow, with no closing boundary. The server is therefore still waiting for the rest
    // when the connection closes.
    const std::string head =
        "POST /api/classes/7/materials HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Type: multipart/form-data; boundary=B\r\nContent-Length: 5000000\r\n\r\n"
        "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"notes.txt\"\r\n\r\n";
    const std::string sent = head + std::string(1'000'000, 'n');
    // A raw socket is used because an ordinary HTTP client would send the complete body it
    // announced.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(server().port()));
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // MSG_NOSIGNAL makes a connection closed by the server show up as a failed send rather than a
    // signal that ends the test program.
    ASSERT_EQ(::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(sent.size()));
    // The part is on its way to disk while the body still arrives.
    EXPECT_TRUE(test::eventually([&] { return files_under(config::settings().uploads_dir).size() == 1; }));
    ::close(fd);  // the client goes away mid-body
    // The server notices the closed connection in its own time, so the folder is polled until the
    // partial file is gone.
    EXPECT_TRUE(test::eventually([&] { return files_under(config::settings().uploads_dir).empty(); }));
    EXPECT_TRUE(list(7)["materials"].empty());
}

// An uploads folder that cannot be made: the upload says why in the student's words, and no row
// is stored.
class UnwritableUploadsTest : public MaterialsRoutesTest {
protected:
    void configure(test::ScopedEnv& env) override {
        // A regular file stands where a parent folder is needed, so creating the uploads folder
        // fails whatever permissions the test runs with.
        std::ofstream(dir() / "a-file") << "x";
        env.set("UPLOADS_DIR", (dir() / "a-file" / "uploads").string());
    }
};

TEST_F(UnwritableUploadsTest, TheUploadIsRefusedWithItsReason) {
    EXPECT_EQ(upload(7, "notes.txt", "Week 1"),
              json({{"saved", false}, {"reason", "Couldn't store the file — check disk space and try again."}}));
    EXPECT_TRUE(list(7)["materials"].empty());
}

// What the upload route refuses, seen only over HTTP: the answer, and a class that still lists
// nothing, with no file left behind in the uploads folder.
TEST_F(MaterialsRoutesTest, RefusedUploadsSayWhyAndKeepNothing) {
    struct Case {
        const char* name;
        std::string filename;
        std::string data;
        const char* reason;
    };
    // The size case is a single byte past the accepted maximum, 15728641. The last two separate a
    // PDF that cannot be parsed from a valid one whose page holds no text, and each has its own
    // reason.
    const Case cases[] = {
        {"wrong type", "essay.docx", "PK\x03\x04", "Only .pdf, .txt, .md files for now — images and OCR come later."},
        {"no extension", "README", "plain words", "Only .pdf, .txt, .md files for now — images and OCR come later."},
        {"empty", "empty.txt", "", "That file is empty."},
        {"one byte over 15 MB", "bigger.txt", std::string(15 * 1024 * 1024 + 1, 'z'), "That file is over 15 MB."},
        {"a PDF that is not one", "broken.pdf", "%PDF-1.4\n1 0 obj <<",
         "Couldn't read that PDF — it may be corrupted or protected."},
        {"a PDF with no text", "scan.pdf", test::make_pdf({""}),
         "No readable text in that PDF — it looks scanned. OCR isn't supported yet."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(upload(7, c.filename, c.data).dump(), json({{"saved", false}, {"reason", c.reason}}).dump());
    }

    // A body past the route's own limit is refused before the handler sees it.
    httplib::MultipartFormDataItems huge = {{"file", std::string(17 * 1024 * 1024, 'z'), "huge.txt", "text/plain"}};
    auto too_big = http().Post("/api/classes/7/materials", huge);
    ASSERT_TRUE(too_big);
    // The body limit lies above the file limit: a file one byte over 15 MB still gets a JSON
    // reason with status 200, while this 17 MB body gets a bare 413.
    EXPECT_EQ(too_big->status, 413);
    // A body that is not a form has no file in it.
    auto not_a_form = http().Post("/api/classes/7/materials", R"({"file": "notes"})", "application/json");
    ASSERT_TRUE(not_a_form);
    EXPECT_EQ(not_a_form->status, 422);

    EXPECT_EQ(list(7)["materials"], json::array());
    EXPECT_TRUE(files_under(config::settings().uploads_dir).empty());
}

TEST_F(MaterialsRoutesTest, PartWithoutFileNameIsAnUploadAndNoPartIs422) {
    // With an empty file name the client leaves the filename attribute out of the part. The field
    // is still called "file", so the route treats it as an upload and refuses it by extension
    // rather than with 422.
    auto answer = upload(7, "", "plain words", "file");
    EXPECT_EQ(answer["saved"], false);  // "upload" has no accepted extension
    EXPECT_EQ(answer["reason"], "Only .pdf, .txt, .md files for now — images and OCR come later.");

    // This part has an acceptable file name but the wrong field name, so the route finds no upload
    // in the form.
    httplib::MultipartFormDataItems wrong = {{"document", "text", "a.txt", "text/plain"}};
    auto res = http().Post("/api/classes/7/materials", wrong);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 422);
    EXPECT_TRUE(list(7)["materials"].empty());
}

TEST_F(MaterialsRoutesTest, ListDownloadAndDelete) {
    // The stored name loses its directories and has its parentheses replaced: "../../Week 1
    // (intro).md" becomes "Week 1 _intro_.md".
    auto first = upload(7, "../../Week 1 (intro).md", "# Intro");
    auto second = upload(7, "résumé.txt", "Résumé text");
    auto pdf = upload(7, "slides.pdf", test::make_pdf({"Slide"}));
    (void)upload(8, "elsewhere.txt", "other class");

    auto listed = list(7)["materials"];
    // The upload to class 8 is not counted. The newest comes first, so the PDF is at 0 and the
    // first upload at 2.
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0]["id"], pdf["id"]);
    EXPECT_EQ(listed[2]["filename"], "Week 1 _intro_.md");
    // Size is in bytes and chars in characters: "Résumé text" has 11 characters, and its two
    // accented letters take two bytes each, which makes 13.
    EXPECT_EQ(listed[1], json({{"id", second["id"]},
                               {"filename", "résumé.txt"},
                               {"size", 13},
                               {"chars", 11},
                               {"created_at", second["created_at"]}}));

    auto md = http().Get("/api/materials/" + first["id"].dump() + "/file");
    ASSERT_TRUE(md);
    EXPECT_EQ(md->status, 200);
    EXPECT_EQ(md->body, "# Intro");
    EXPECT_EQ(md->get_header_value("Content-Type"), "text/markdown; charset=utf-8");
    EXPECT_EQ(md->get_header_value("Content-Disposition"), "attachment; filename=\"Week 1 _intro_.md\"");
    EXPECT_EQ(md->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(md->get_header_value_count("X-Content-Type-Options"), 1u);  // sent once, not once per layer

    // Read through our own client: cpp-httplib's decodes percent escapes in header values.
    net::Request raw;
    raw.url = server().url() + "/api/materials/" + second["id"].dump() + "/file";
    auto txt = net::fetch(raw);
    ASSERT_TRUE(txt.ok()) << txt.error;
    EXPECT_EQ(txt.header("Content-Type"), "text/plain; charset=utf-8");
    // The plain name swaps each accented letter for one underscore, for clients that read only
    // ASCII. The second form carries the real name in UTF-8, where é is the bytes C3 A9.
    EXPECT_EQ(txt.header("Content-Disposition"),
              "attachment; filename=\"r_sum_.txt\"; filename*=UTF-8''r%C3%A9sum%C3%A9.txt");
    EXPECT_EQ(txt.body, "Résumé text");

    auto slides = http().Get("/api/materials/" + pdf["id"].dump() + "/file");
    ASSERT_TRUE(slides);
    EXPECT_EQ(slides->get_header_value("Content-Type"), "application/pdf");
    EXPECT_TRUE(slides->body.starts_with("%PDF-"));

    // The file gone by hand: the download is 404, the delete still succeeds.
    fs::remove(materials::get_material(1, first["id"].get<std::int64_t>())->media_path);
    auto gone = http().Get("/api/materials/" + first["id"].dump() + "/file");
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->status, 404);
    EXPECT_EQ(gone->body, "not found");
    EXPECT_EQ(remove(first["id"].get<std::int64_t>()), json({{"deleted", true}}));
    // The first delete removed the row, so a repeat reports false instead of an error.
    EXPECT_EQ(remove(first["id"].get<std::int64_t>()), json({{"deleted", false}}));
    EXPECT_EQ(http().Get("/api/materials/" + first["id"].dump() + "/file")->status, 404);
    EXPECT_EQ(list(7)["materials"].size(), 2u);
}

TEST_F(MaterialsRoutesTest, AnotherUsersMaterialIsOutOfReach) {
    // Saved directly for user 2 in the same class, since requests made here act as user 1.
    // Matching the class alone must not be enough to reach it.
    auto theirs = materials::save_material(2, 7, "private.txt", "someone else's notes");
    ASSERT_TRUE(theirs);
    EXPECT_TRUE(list(7)["materials"].empty());
    auto file = http().Get("/api/materials/" + std::to_string(theirs->id) + "/file");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->status, 404);
    EXPECT_EQ(file->body, "not found");
    // The answers are the same as for an id that does not exist, so they do not reveal that the
    // material is there. The checks below confirm that the refused delete touched neither the row
    // nor the file.
    EXPECT_EQ(remove(theirs->id), json({{"deleted", false}}));
    EXPECT_TRUE(materials::get_material(2, theirs->id));
    EXPECT_TRUE(fs::exists(theirs->media_path));
}

}  // namespace
}  // namespace tw
