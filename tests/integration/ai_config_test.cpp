// The AI status in /api/config over real HTTP: whether AI is ready and by which route, never
// the key or the device token.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/keychain.hpp"
#include "support/http_client.hpp"
#include "support/testkit.hpp"

// Its own namespace: these tests read answers as plain JSON, which other files in the same
// unity batch name differently.
namespace tw::ai_config_test {
namespace {

using nlohmann::json;

class AiConfigTest : public test::SandboxedTest {
protected:
    // A server started over the configuration as it is now, as the program would start.
    json ai() {
        test::LiveServer server;
        auto res = server.client()->Get("/api/config");
        EXPECT_TRUE(res);
        if (!res) return nullptr;
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->body.find("sk-or-secret-key"), std::string::npos) << res->body;
        EXPECT_EQ(res->body.find("dev-token-secret"), std::string::npos) << res->body;
        return json::parse(res->body)["ai"];
    }
};

TEST_F(AiConfigTest, TellsTheRouteWithoutItsCredential) {
    EXPECT_EQ(ai(), json::parse(R"({"ready":false,"route":null,"default_model":"nvidia/nemotron-3-super-120b-a12b:free",
                                    "vision_models":["google/gemini-2.0-flash-exp:free"],"key_origin":null})"));

    env().set("OPENROUTER_API_KEY", "sk-or-secret-key");
    env().set("AI_VISION_MODELS", "x/b,x/a");
    reload();
    EXPECT_EQ(ai(), json::parse(
                        R"({"ready":true,"route":"OpenRouter","default_model":"nvidia/nemotron-3-super-120b-a12b:free",
                                    "vision_models":["x/a","x/b"],"key_origin":"environment"})"));

    // A device token kept in the keychain by an earlier run is the proxy's credential after start.
    env().unset("OPENROUTER_API_KEY");
    env().set("TW_SERVER_URL", "http://127.0.0.1:9");
    reload();
    ASSERT_TRUE(keychain::keychain_set("account_token", "dev-token-secret"));
    auto proxied = ai();
    EXPECT_EQ(proxied["route"], "AI proxy");
    EXPECT_EQ(proxied["ready"], true);
}

}  // namespace
}  // namespace tw::ai_config_test
