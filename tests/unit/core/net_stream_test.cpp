/*
 * Runs the streaming client and the plain fetch against a fake chat endpoint inside the test. Each
 * test first queues an answer or sets a gate on the router, then sends the fixture's request,
 * since the answer must be in place before the exchange begins. A Stream is pulled one line at a
 * time until it reports End or Failed, and the tests check that both results stay put when it is
 * pulled again. The stop token, idle limit and body limit all travel in the Request.
 */
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "core/net.hpp"
#include "fakes/fake_openrouter.hpp"

namespace tw::net {
namespace {

using test::ChatAnswer;
using test::FakeChat;
using test::FakeOpenRouter;

class NetStream : public ::testing::Test {
protected:
    NetStream() { router.set_key(std::nullopt); }

    Request post() const {
        Request r;
        r.method = "POST";
        r.url = router.base_url() + FakeOpenRouter::PATH;
        r.body = "{}";
        r.idle_timeout = std::chrono::seconds(5);
        r.timing = Timing::Exact;
        return r;
    }

    FakeOpenRouter router;
};

TEST_F(NetStream, LinesAreWholeWhateverPiecesTheyArriveIn) {
    ChatAnswer a;
    a.streamed = true;
    // Pieces are cut inside words on purpose. "first li" and "ne\r\n" must join into "first line"
    // with the CRLF removed, the lone "\n" is an empty line, and "third" counts although no line
    // break ends it.
    a.parts = {"first li", "ne\r\nsecond\n", "\n", "thi", "rd"};
    a.gap = std::chrono::milliseconds(20);
    router.chat().push(a);

    Stream s(post());
    ASSERT_TRUE(s.connected());
    EXPECT_EQ(s.status(), 200);
    EXPECT_EQ(s.header("content-type"), "text/event-stream");
    std::vector<std::string> lines;
    std::string_view line;
    Stream::Pull pull;
    while ((pull = s.next(line)) == Stream::Pull::Line) lines.emplace_back(line);
    EXPECT_EQ(pull, Stream::Pull::End);
    EXPECT_EQ(lines, (std::vector<std::string>{"first line", "second", "", "third"}));
    EXPECT_EQ(s.next(line), Stream::Pull::End);
    EXPECT_TRUE(s.error().empty());
}

// The reader went away: a stop from another thread ends a pull that waits on a silent sender, the
// sender sees its connection closed, and a stop raised before the exchange never starts it.
TEST_F(NetStream, AStopDropsTheConnectionAtOnce) {
    // With no role chunk and no keep-alives ahead of it, the first line pulled is the "One" event.
    // After that the sender stalls and sends only keep-alives.
    router.chat().push(FakeChat::stream({"One"}, [](FakeChat::StreamShape& shape) {
        shape.keepalives = 0;
        shape.role_chunk = false;
        shape.stall_after = 1;
        shape.keepalive_every = std::chrono::milliseconds(5);
    }));
    std::stop_source stop;
    Request r = post();
    // Far longer than the test should take, so the failure below comes from the stop and not from
    // the idle limit.
    r.idle_timeout = std::chrono::seconds(30);
    r.stop = stop.get_token();
    Stream s(r);
    ASSERT_TRUE(s.connected());
    std::string_view line;
    ASSERT_EQ(s.next(line), Stream::Pull::Line);
    EXPECT_TRUE(line.starts_with("data: ")) << line;
    Stream::Pull pull;
    {
        // The jthread joins at the end of this block, so request_stop() has returned before the
        // checks that follow.
        std::jthread stopper([&stop] { stop.request_stop(); });
        while ((pull = s.next(line)) == Stream::Pull::Line) {  // keep-alives until the stop lands
        }
    }
    EXPECT_EQ(pull, Stream::Pull::Failed);
    EXPECT_TRUE(s.stopped());
    EXPECT_EQ(s.next(line), Stream::Pull::Failed);
    EXPECT_TRUE(router.chat().await_abandoned(1));

    // The request still holds the same token, and a stop once requested cannot be taken back.
    Stream never(r);
    EXPECT_FALSE(never.connected());
    EXPECT_TRUE(never.stopped());
}

TEST_F(NetStream, AnErrorAnswerIsReadWholeByRest) {
    // Written as nlohmann dumps it, without spaces and with the keys in sorted order, so parsing
    // and dumping again gives the same bytes to compare.
    std::string body = R"({"error":{"code":429,"message":")" + std::string(100000, 'x') + R"("}})";
    router.chat().push(FakeChat::json(nlohmann::json::parse(body), 429));
    Stream s(post());
    ASSERT_TRUE(s.connected());
    EXPECT_EQ(s.status(), 429);
    EXPECT_EQ(s.rest(), body);
    std::string_view line;
    EXPECT_EQ(s.next(line), Stream::Pull::End);
}

TEST_F(NetStream, NothingHeldBeyondTheLimit) {
    // One line of over 5000 bytes against a limit of 1000: the stream connects, then fails while
    // gathering the line.
    router.chat().push(FakeChat::sse({std::string(5000, 'a')}));
    Request r = post();
    r.max_body = 1000;
    Stream s(r);
    ASSERT_TRUE(s.connected());
    std::string_view line;
    EXPECT_EQ(s.next(line), Stream::Pull::Failed);
    EXPECT_EQ(s.error(), "the answer is larger than allowed");
}

TEST_F(NetStream, ANamedReadTimeOutIsKeptByPlainExchangesToo) {
    // Holds the answer for 500 ms, so the 100 ms limit below runs out first.
    router.chat().set_gate([](const FakeChat::Request&) -> std::optional<ChatAnswer> {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        return std::nullopt;
    });
    Request r = post();
    r.idle_timeout = std::chrono::milliseconds(100);
    Reply reply = fetch(r);
    EXPECT_FALSE(reply.connected);
    EXPECT_TRUE(reply.timed_out);

    r.idle_timeout = std::chrono::seconds(3);
    r.method = "GET";  // a GET that carries a body is still a GET
    reply = fetch(r);
    EXPECT_EQ(reply.status, 404);  // the endpoint knows only POST
}

}  // namespace
}  // namespace tw::net
