// Query strings, url-encoded forms and multipart bodies, as the server hands them to handlers.
#include "http/form.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/text.hpp"
#include "support/testkit.hpp"

namespace tw::http {
namespace {

TEST(Query, PairsAreDecodedOnceWithPlusAsSpace) {
    std::multimap<std::string, std::string> q;
    parse_query("a=1&b=two+words&c&&d=%2541&e=x%3Dy&a=2", q);
    EXPECT_EQ(q, (std::multimap<std::string, std::string>{
                     {"a", "1"}, {"a", "2"}, {"b", "two words"}, {"c", ""}, {"d", "%41"}, {"e", "x=y"}}));
}

TEST(Multipart, BoundaryFromTheContentType) {
    struct Case {
        const char* content_type;
        std::optional<std::string> boundary;
    };
    const Case cases[] = {
        {"multipart/form-data; boundary=----Web123", "----Web123"},
        {"Multipart/Form-Data;boundary=\"a;b c\"", "a;b c"},
        {"multipart/form-data; charset=utf-8; boundary=xyz", "xyz"},
        {"multipart/form-data", std::nullopt},
        {"multipart/form-data; boundary=", std::nullopt},
        {"multipart/mixed; boundary=xyz", std::nullopt},
        {"application/json", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content_type);
        EXPECT_EQ(multipart_boundary(c.content_type), c.boundary);
    }
    EXPECT_FALSE(multipart_boundary("multipart/form-data; boundary=" + std::string(71, 'x')));
}

TEST(Multipart, PartsWithFilesFieldsAndOddFraming) {
    // A browser-shaped body: a preamble, a file with a quoted name holding ';', a plain field,
    // padding after a delimiter, content that holds the boundary text without its line break.
    std::string body =
        "ignored preamble\r\n"
        "--XyZ\r\n"
        "Content-Disposition: form-data; name=\"file\"; filename=\"week 1; notes.txt\"\r\n"
        "Content-Type: text/plain\r\n"
        "\r\n"
        "line one\r\n--XyZ is not a delimiter here\r\n"
        "--XyZ  \r\n"
        "content-disposition: FORM-DATA; name=note\r\n"
        "\r\n"
        "from the lecture\r\n"
        "--XyZ\r\n"
        "Content-Disposition: form-data; name=\"empty\"; filename=\"\"\r\n"
        "\r\n"
        "\r\n"
        "--XyZ\r\n"
        "Content-Disposition: form-data; name=\"u\"; filename*=UTF-8''na%C3%AFve.txt\r\n"
        "\r\n"
        "\xEF\xBB\xBF bytes\r\n"
        "--XyZ--\r\n"
        "epilogue";
    // The same parts however the body arrives: whole, byte by byte, or in pieces that cut
    // delimiters, padding and headers anywhere.
    for (std::size_t piece :
         {body.size(), std::size_t{1}, std::size_t{2}, std::size_t{5}, std::size_t{7}, std::size_t{13}}) {
        SCOPED_TRACE(piece);
        MultipartReader reader("XyZ");
        for (std::size_t at = 0; at < body.size(); at += piece) {
            ASSERT_TRUE(reader.feed(std::string_view(body).substr(at, piece)));
        }
        auto parts = reader.finish();
        ASSERT_TRUE(parts) << parts.error();
        ASSERT_EQ(parts->size(), 4u);
        EXPECT_EQ((*parts)[0].name, "file");
        EXPECT_EQ((*parts)[0].filename, "week 1; notes.txt");
        EXPECT_EQ((*parts)[0].content_type, "text/plain");
        EXPECT_EQ((*parts)[0].content, "line one\r\n--XyZ is not a delimiter here");
        EXPECT_EQ((*parts)[1].name, "note");
        EXPECT_FALSE((*parts)[1].filename);
        EXPECT_EQ((*parts)[1].content, "from the lecture");
        EXPECT_EQ((*parts)[2].filename, "");
        EXPECT_EQ((*parts)[2].content, "");
        EXPECT_EQ((*parts)[3].filename, "na\xC3\xAFve.txt");
        EXPECT_EQ((*parts)[3].content, "\xEF\xBB\xBF bytes");
    }
}

TEST(Multipart, FilePartsAreSpooledToDiskAndGoWithTheirLastHolder) {
    test::TempDir spool;
    const std::string content = "line one\r\n--B is not a delimiter\r\n" + std::string(100'000, 'x');
    const std::string body = "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"notes.txt\"\r\n\r\n" +
                             content +
                             "\r\n--B\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhi\r\n"
                             "--B\r\nContent-Disposition: form-data; name=\"blank\"; filename=\"\"\r\n\r\n\r\n--B--";
    std::filesystem::path spooled;
    {
        MultipartReader reader("B", spool.path() / "uploads");
        for (std::size_t at = 0; at < body.size(); at += 4096) ASSERT_TRUE(reader.feed(body.substr(at, 4096)));
        auto parts = reader.finish();
        ASSERT_TRUE(parts) << parts.error();
        ASSERT_EQ(parts->size(), 3u);
        const FormPart& file = (*parts)[0];
        ASSERT_TRUE(file.spooled);
        EXPECT_FALSE(file.spool_error);
        EXPECT_EQ(file.content, "");
        EXPECT_EQ(file.size, 100'034u);
        spooled = file.spooled->path();
        EXPECT_EQ(spooled.parent_path(), spool.path() / "uploads");
        EXPECT_EQ(text::read_file(spooled), content);
        // A plain field, and a file input left empty, stay in memory.
        EXPECT_FALSE((*parts)[1].spooled);
        EXPECT_EQ((*parts)[1].content, "hi");
        EXPECT_FALSE((*parts)[2].spooled);

        Req req;
        take_parts(req, std::move(*parts));
        ASSERT_EQ(req.files.size(), 1u);
        EXPECT_EQ(req.files[0].size, 100'034u);
        EXPECT_TRUE(std::filesystem::exists(spooled));
    }
    EXPECT_FALSE(std::filesystem::exists(spooled));
    EXPECT_TRUE(std::filesystem::is_empty(spool.path() / "uploads"));

    // A file moved away before the last holder goes is left where it went.
    const std::filesystem::path kept = spool.path() / "kept.txt";
    {
        MultipartReader reader("B", spool.path());
        ASSERT_TRUE(reader.feed(body));
        auto parts = reader.finish();
        ASSERT_TRUE(parts);
        std::filesystem::rename((*parts)[0].spooled->path(), kept);
    }
    EXPECT_EQ(text::read_file(kept), content);
}

TEST(Multipart, AFileThatCannotBeSpooledIsNamedAndTheBodyStillRead) {
    test::TempDir dir;
    std::ofstream(dir.path() / "not-a-folder") << "x";
    MultipartReader reader("B", dir.path() / "not-a-folder" / "uploads");
    ASSERT_TRUE(
        reader.feed("--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n\r\nabc\r\n"
                    "--B\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhi\r\n--B--"));
    auto parts = reader.finish();
    ASSERT_TRUE(parts);
    ASSERT_EQ(parts->size(), 2u);
    EXPECT_FALSE((*parts)[0].spooled);
    EXPECT_EQ((*parts)[0].spool_error, "the file could not be written: Not a directory");
    EXPECT_EQ((*parts)[0].size, 3u);
    EXPECT_EQ((*parts)[1].content, "hi");
}

TEST(Multipart, AnUnfinishedBodyLeavesNoSpooledFile) {
    test::TempDir spool;
    {
        MultipartReader reader("B", spool.path());
        ASSERT_TRUE(reader.feed("--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n\r\n" +
                                std::string(70'000, 'a')));
        EXPECT_FALSE(std::filesystem::is_empty(spool.path()));
        EXPECT_FALSE(reader.finish());
    }
    EXPECT_TRUE(std::filesystem::is_empty(spool.path()));
}

TEST(Multipart, MalformedBodiesAreRefused) {
    const std::string disposition = "Content-Disposition: form-data; name=\"a\"\r\n\r\n";
    struct Case {
        const char* name;
        std::string body;
    };
    const Case cases[] = {
        {"no delimiter at all", "just text"},
        {"no closing delimiter", "--B\r\n" + disposition + "value"},
        {"headers never end", "--B\r\nContent-Disposition: form-data; name=\"a\"\r\nvalue\r\n--B--"},
        {"part without a name", "--B\r\nContent-Disposition: form-data\r\n\r\nv\r\n--B--"},
        {"part without a disposition", "--B\r\n\r\nv\r\n--B--"},
        {"not form-data", "--B\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\nv\r\n--B--"},
        {"header without colon", "--B\r\nbroken\r\n\r\nv\r\n--B--"},
        {"junk after a delimiter", "--Bjunk\r\n" + disposition + "v\r\n--B--"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(parse_multipart(c.body, "B"));
    }
    std::string many;
    for (int i = 0; i < 300; ++i) many += "--B\r\n" + disposition + "v\r\n";
    EXPECT_FALSE(parse_multipart(many + "--B--", "B"));
}

TEST(Multipart, RequestFormAndFilesAreFilled) {
    Req req;
    req.headers.emplace("Content-Type", "multipart/form-data; boundary=B");
    req.body =
        "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.pdf\"\r\nContent-Type: "
        "application/pdf\r\n\r\n"
        "%PDF-\r\n--B\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhi\r\n--B--\r\n";
    ASSERT_TRUE(read_form_body(req));
    ASSERT_EQ(req.files.size(), 1u);
    EXPECT_EQ(req.files[0].field, "file");
    EXPECT_EQ(req.files[0].filename, "a.pdf");
    EXPECT_EQ(req.files[0].content_type, "application/pdf");
    EXPECT_EQ(req.files[0].content, "%PDF-");
    EXPECT_EQ(req.form_value("note"), "hi");

    Req form;
    form.headers.emplace("Content-Type", "application/x-www-form-urlencoded; charset=UTF-8");
    form.body = "password=correct+horse&x=%26";
    ASSERT_TRUE(read_form_body(form));
    EXPECT_EQ(form.form_value("password"), "correct horse");
    EXPECT_EQ(form.form_value("x"), "&");

    Req json;
    json.headers.emplace("Content-Type", "application/json");
    json.body = "a=b";
    ASSERT_TRUE(read_form_body(json));
    EXPECT_TRUE(json.form.empty());

    Req broken;
    broken.headers.emplace("Content-Type", "multipart/form-data");
    EXPECT_FALSE(read_form_body(broken));
}

}  // namespace
}  // namespace tw::http
