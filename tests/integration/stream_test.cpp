// Server-sent events and multipart bodies through the real server.
#include <atomic>

#include <gtest/gtest.h>

#include "core/text.hpp"
#include "shell/server.hpp"
#include "support/http_client.hpp"

namespace tw {
namespace {

using http::Json;

class StreamTest : public test::SandboxedTest {
protected:
    void SetUp() override {
        SandboxedTest::SetUp();
        http::Router r;
        r.get("/api/count", [this](const http::Req&) {
            return http::event_stream([this](http::EventSink& sink) {
                for (int i = 0; i < 3; ++i)
                    if (!sink.event("token", Json{{"text", std::to_string(i)}})) return;
                (void)sink.event("done", Json::object());
            });
        });
        r.get("/api/forever", [this](const http::Req&) {
            return http::event_stream([this](http::EventSink& sink) {
                while (sink.event("tick", Json::object())) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                stopped = true;
            });
        });
        r.post("/api/upload", [](const http::Req& req) {
            Json files = Json::array();
            // The server spools every file part to disk before the handler runs.
            for (const auto& f : req.files)
                files.push_back(
                    {f.field, f.filename, f.spooled ? *text::read_file(f.spooled->path()) : "(in memory)", f.size});
            return http::ok(Json{{"files", files}, {"note", req.form_value("note").value_or("")}});
        });
        server = std::make_unique<test::LiveServer>(app::Frame(r, test::source_dir() / "site"));
    }
    void TearDown() override { server.reset(); }

    std::unique_ptr<test::LiveServer> server;
    std::atomic<bool> stopped{false};
};

TEST_F(StreamTest, EventsArriveInOrderAsChunks) {
    auto res = server->client()->Get("/api/count");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/event-stream");
    EXPECT_EQ(res->get_header_value("Transfer-Encoding"), "chunked");
    EXPECT_EQ(res->body,
              "event: token\ndata: {\"text\":\"0\"}\n\n"
              "event: token\ndata: {\"text\":\"1\"}\n\n"
              "event: token\ndata: {\"text\":\"2\"}\n\n"
              "event: done\ndata: {}\n\n");
}

TEST_F(StreamTest, ProducerStopsWhenTheClientGoesAway) {
    auto client = server->client();
    int received = 0;
    auto res = client->Get("/api/forever", [&](const char*, size_t) { return ++received < 5; });
    EXPECT_FALSE(res);  // we hung up
    EXPECT_TRUE(test::eventually([&] { return stopped.load(); }));
}

TEST_F(StreamTest, MultipartSeparatesFilesFromFields) {
    httplib::MultipartFormDataItems items = {
        {"file", "week 1 notes", "notes.txt", "text/plain"},
        {"note", "from the lecture", "", ""},
    };
    auto res = server->client()->Post("/api/upload", items);
    ASSERT_TRUE(res);
    auto body = Json::parse(res->body);
    EXPECT_EQ(body["files"], Json::parse(R"([["file", "notes.txt", "week 1 notes", 12]])"));
    EXPECT_EQ(body["note"], "from the lecture");
}

}  // namespace
}  // namespace tw
