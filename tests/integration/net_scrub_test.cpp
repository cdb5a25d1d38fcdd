// A service that quotes our credentials back in its refusal: the quote is masked before anyone
// logs or shows it.
#include <gtest/gtest.h>

#include "canvas/courses.hpp"
#include "core/net.hpp"
#include "support/http_client.hpp"

namespace tw {
namespace {

constexpr const char* TOKEN = "7~SuperSecretCanvasToken1234567890";

// A loopback service that refuses every request but /ok, quoting what it was sent.
class EchoingService {
public:
    EchoingService() {
        service.Get(".*", [](const httplib::Request& req, httplib::Response& res) {
            std::string auth = req.get_header_value("Authorization");
            std::string key = req.get_header_value("X-Api-Key");
            if (req.path == "/ok") {
                res.set_content("{\"echo\":\"" + auth + "\"}", "application/json");
                return;
            }
            res.status = 401;
            res.set_header("WWW-Authenticate", "Bearer error=\"" + auth + "\"");
            res.set_content(R"({"errors":[{"message":"Invalid access token )" + auth + " / " + key + R"("}]})",
                            "application/json");
        });
        port = service.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { service.listen_after_bind(); });
        EXPECT_TRUE(test::eventually([this] { return service.is_running(); }));
    }
    ~EchoingService() {
        service.stop();
        thread.join();
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

    httplib::Server service;
    std::thread thread;
    int port = 0;
};

TEST(CredentialScrub, RefusalsNeverCarryTheCredentialsWeSent) {
    EchoingService echo;
    auto url = [&](const std::string& path) { return echo.url(path); };
    net::Request request;
    request.url = url("/api/v1/users/self");
    request.headers = {"Authorization: Bearer " + std::string(TOKEN), "X-Api-Key: sk-or-v1-abcdef0123456789"};
    auto reply = net::fetch(request);
    ASSERT_TRUE(reply.connected);
    EXPECT_EQ(reply.status, 401);
    EXPECT_EQ(reply.body.find(TOKEN), std::string::npos) << reply.body;
    EXPECT_EQ(reply.body.find("sk-or-v1-abcdef0123456789"), std::string::npos) << reply.body;
    EXPECT_NE(reply.body.find("Invalid access token [redacted] / [redacted]"), std::string::npos) << reply.body;
    EXPECT_EQ(reply.header("www-authenticate")->find(TOKEN), std::string::npos);

    // A successful answer is the service's data and stays as it came.
    request.url = url("/ok");
    EXPECT_NE(net::fetch(request).body.find(TOKEN), std::string::npos);
}

class CanvasEchoTest : public test::SandboxedTest {};

TEST_F(CanvasEchoTest, RejectedTokenReasonHidesTheToken) {
    EchoingService echo;
    auto result = canvas::whoami(echo.url(""), TOKEN);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().find(TOKEN), std::string::npos) << result.error();
    EXPECT_NE(result.error().find("[redacted]"), std::string::npos) << result.error();
}

}  // namespace
}  // namespace tw
