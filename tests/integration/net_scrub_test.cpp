// A service that quotes our credentials back in its refusal: the quote is masked before anyone
// logs or shows it, whichever way the answer was read.
#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "canvas/courses.hpp"
#include "core/net.hpp"
#include "core/text.hpp"
#include "support/testkit.hpp"

namespace tw {
namespace {

constexpr const char* TOKEN = "7~SuperSecretCanvasToken1234567890";
constexpr const char* KEY = "sk-or-v1-abcdef0123456789";
constexpr const char* DEVICE = "dev-token-0a1b2c3d4e5f";

// How the service quotes what it was sent; the request's path picks it.
enum class Quote {
    Body,    // refusal (401): the credentials in the body
    Header,  // refusal (401): the credentials in header values
    Split,   // refusal (401): in the body, sent in two writes that cut the bearer token in two
    Accept,  // success (200): in the body, which is the service's data
};

// The descriptor of this process's socket bound to `address`: the client's end of a loopback
// connection whose other end the service holds.
int socket_bound_to(const sockaddr_in& address) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        auto fd = text::to_int(entry.path().filename().string());
        if (!fd) continue;
        sockaddr_in local{};
        socklen_t size = sizeof local;
        if (getsockname(static_cast<int>(*fd), reinterpret_cast<sockaddr*>(&local), &size) != 0) continue;
        if (local.sin_family == AF_INET && local.sin_port == address.sin_port &&
            local.sin_addr.s_addr == address.sin_addr.s_addr)
            return static_cast<int>(*fd);
    }
    return -1;
}

// A loopback service that quotes back the credential headers of each request, one connection at
// a time. For Split it holds the second write until the client has taken in every byte of the
// first (acknowledged by the client's kernel, then read out of its socket), so the token reaches
// the client in two reads.
class QuotingService {
public:
    QuotingService() {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(listen(listener_, 8), 0);
        socklen_t size = sizeof address;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~QuotingService() {
        stopping_ = true;
        shutdown(listener_, SHUT_RDWR);  // wakes accept()
        thread_.join();
        close(listener_);
    }

    [[nodiscard]] std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

private:
    void serve() {
        for (;;) {
            sockaddr_in peer{};
            socklen_t size = sizeof peer;
            int fd = accept(listener_, reinterpret_cast<sockaddr*>(&peer), &size);
            if (fd < 0) return;
            answer(fd, peer);
            close(fd);
            if (stopping_) return;
        }
    }

    static void send_all(int fd, std::string_view bytes) {
        while (!bytes.empty()) {
            auto sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent <= 0) return;
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
    }

    void answer(int fd, const sockaddr_in& peer) {
        std::string request;
        char chunk[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            auto got = recv(fd, chunk, sizeof chunk, 0);
            if (got <= 0) return;
            request.append(chunk, static_cast<std::size_t>(got));
        }
        auto lines = text::split(std::string_view(request).substr(0, request.find("\r\n\r\n")), '\n');
        std::string path(text::split(lines.at(0), ' ').at(1));
        std::vector<std::string> quoted;
        for (std::size_t i = 1; i < lines.size(); ++i) {
            auto colon = lines[i].find(':');
            std::string name = text::lower(text::trim(lines[i].substr(0, colon)));
            if (name == "authorization" || name == "x-api-key" || name == "x-auth-token")
                quoted.emplace_back(text::trim(lines[i].substr(colon + 1)));
        }
        std::string all;
        for (const auto& q : quoted) all += (all.empty() ? "" : " / ") + q;

        Quote quote = path == "/header"   ? Quote::Header
                      : path == "/split"  ? Quote::Split
                      : path == "/accept" ? Quote::Accept
                                          : Quote::Body;
        std::string body = R"({"errors":[{"message":"Invalid access token )" + all + R"("}]})" + "\n";
        std::string head = quote == Quote::Accept ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 401 Unauthorized\r\n";
        if (quote == Quote::Header) {
            for (std::size_t i = 0; i < quoted.size(); ++i)
                head += "X-Quote-" + std::to_string(i) + ": error=\"" + quoted[i] + "\"\r\n";
            body = "refused\n";
        }
        head +=
            "Content-Type: application/json\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n\r\n";
        if (quote != Quote::Split) {
            send_all(fd, head + body);
            return;
        }
        // The first write ends in the middle of the token.
        auto cut = body.find(TOKEN) + std::string_view(TOKEN).size() / 2;
        send_all(fd, head + body.substr(0, cut));
        int client = socket_bound_to(peer);
        EXPECT_GE(client, 0);
        EXPECT_TRUE(test::eventually([&] {
            int unacknowledged = -1, unread = -1;
            return ioctl(fd, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0 &&
                   ioctl(client, FIONREAD, &unread) == 0 && unread == 0;
        }));
        send_all(fd, body.substr(cut));
    }

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// What the client handed out: the body (a stream's lines joined by "\n") and the headers.
struct Answer {
    long status = 0;
    std::string body;
    std::multimap<std::string, std::string> headers;
};

Answer from_reply(const net::Reply& reply) {
    EXPECT_TRUE(reply.connected) << reply.error;
    return {reply.status, reply.body, reply.headers};
}

TEST(CredentialScrub, EveryPathMasksWhatWeSentInARefusal) {
    QuotingService service;
    const std::string bearer = std::string("Bearer ") + TOKEN;

    struct Path {
        const char* name;
        std::function<Answer(net::Request)> read;
    };
    const Path paths[] = {
        {"easy handle (coarse time-out)",
         [](net::Request r) {
             r.idle_timeout = std::chrono::seconds(5);
             return from_reply(net::fetch(r));
         }},
        {"read as a stream (exact time-out)",
         [](net::Request r) {
             r.idle_timeout = std::chrono::seconds(5);
             r.timing = net::Timing::Exact;
             return from_reply(net::fetch(r));
         }},
        {"stream, line by line",
         [](net::Request r) {
             r.idle_timeout = std::chrono::seconds(5);
             net::Stream stream(r);
             EXPECT_TRUE(stream.connected()) << stream.error();
             Answer out{stream.status(), {}, stream.headers()};
             std::string_view line;
             while (stream.next(line) == net::Stream::Pull::Line) out.body += std::string(line) + "\n";
             EXPECT_EQ(stream.error(), "");
             return out;
         }},
    };
    const std::string masked = R"({"errors":[{"message":"Invalid access token [redacted] / [redacted] / [redacted]"}]})"
                               "\n";
    struct Case {
        const char* name;
        const char* path;
        long status;
        std::string body;
        std::map<std::string, std::string> quote_headers;
    };
    const Case cases[] = {
        {"quoted in the body", "/body", 401, masked, {}},
        {"quoted in headers",
         "/header",
         401,
         "refused\n",
         {{"x-quote-0", "error=\"[redacted]\""},
          {"x-quote-1", "error=\"[redacted]\""},
          {"x-quote-2", "error=\"[redacted]\""}}},
        {"token split across two reads", "/split", 401, masked, {}},
        {"a success is left as it came",
         "/accept",
         200,
         R"({"errors":[{"message":"Invalid access token )" + bearer + " / " + KEY + " / " + DEVICE + R"("}]})" + "\n",
         {}},
    };
    for (const auto& path : paths) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(path.name) + ", " + c.name);
            net::Request request;
            request.url = service.url(c.path);
            request.headers = {"Authorization: " + bearer, std::string("X-Api-Key: ") + KEY,
                               std::string("X-Auth-Token: ") + DEVICE};
            Answer answer = path.read(request);
            EXPECT_EQ(answer.status, c.status);
            EXPECT_EQ(answer.body, c.body);
            std::map<std::string, std::string> quote_headers;
            for (const auto& [name, value] : answer.headers)
                if (name.starts_with("x-quote-")) quote_headers[name] = value;
            EXPECT_EQ(quote_headers, c.quote_headers);
        }
    }
}

class CanvasEchoTest : public test::SandboxedTest {};

TEST_F(CanvasEchoTest, RejectedTokenReasonHidesTheToken) {
    QuotingService service;
    auto result = canvas::whoami(service.url(""), TOKEN);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Canvas rejected the token (HTTP 401) — Invalid access token [redacted].");
}

}  // namespace
}  // namespace tw
