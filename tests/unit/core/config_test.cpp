#include "core/config.hpp"

#include <pwd.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "core/keychain.hpp"
#include "core/log.hpp"
#include "support/testkit.hpp"

namespace tw::config {
namespace {

using test::SandboxedTest;

TEST(ConfigRules, IntegerSettingsAcceptDigitsOnly) {
    struct Case {
        const char* raw;
        std::optional<std::int64_t> value;
    };
    const Case cases[] = {
        {"1", 1},
        {"007", 7},
        {"48000", 48000},
        {"", std::nullopt},
        {"-1", std::nullopt},
        {"+1", std::nullopt},
        {"1.0", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"99999999999999999999", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        auto got = parse_strict_int("USER_ID", c.raw);
        if (c.value) {
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(*got, *c.value);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), std::string("USER_ID must be an integer (got '") + c.raw + "'); fix it in .env.");
        }
    }
}

TEST(ConfigRules, ListsAreTrimmedAndEmptyItemsDropped) {
    EXPECT_EQ(split_list(" a.example , ,b.example,,  "), (std::vector<std::string>{"a.example", "b.example"}));
    EXPECT_TRUE(split_list("").empty());
    EXPECT_EQ(strip_trailing_slashes("https://x.edu///"), "https://x.edu");
}

// The packaged build keeps its data where the desktop's base-directory rules say.
TEST(ConfigRules, PackagedDataFolderFollowsXdgDataHome) {
    struct Case {
        const char* name;
        std::optional<std::string> xdg;
        std::optional<std::string> home;
        std::string expected;
    };
    const Case cases[] = {
        {"xdg unset", std::nullopt, "/home/sam", "/home/sam/.local/share/tallyworth"},
        {"xdg empty", "", "/home/sam", "/home/sam/.local/share/tallyworth"},
        {"xdg absolute", "/data/sam", "/home/sam", "/data/sam/tallyworth"},
        {"xdg relative is ignored", "data/sam", "/home/sam", "/home/sam/.local/share/tallyworth"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScopedEnv env;
        c.xdg ? env.set("XDG_DATA_HOME", *c.xdg) : env.unset("XDG_DATA_HOME");
        c.home ? env.set("HOME", *c.home) : env.unset("HOME");
        EXPECT_EQ(packaged_data_dir(), c.expected);
    }
    // Without HOME, the account's own home folder.
    test::ScopedEnv env;
    env.unset("XDG_DATA_HOME");
    env.unset("HOME");
    EXPECT_EQ(packaged_data_dir(), std::filesystem::path(getpwuid(getuid())->pw_dir) / ".local/share/tallyworth");
}

class ConfigTest : public SandboxedTest {};

TEST_F(ConfigTest, DotEnvNeverOverridesASetVariable) {
    auto nested = dir() / "a" / "b";
    std::filesystem::create_directories(nested);
    std::ofstream(dir() / "a" / ".env") << "# demo settings\n"
                                           "TIMEZONE=America/Chicago\n"
                                           "export USER_ID=\"42\"\n"
                                           "CANVAS_SOURCE=fixtures  # inline note\n"
                                           "AI_DEFAULT_MODEL='acme/model=large'\n"
                                           "not a setting\n";
    env().set("TIMEZONE", "Europe/Paris");
    env().unset("USER_ID");
    env().unset("CANVAS_SOURCE");
    env().unset("AI_DEFAULT_MODEL");
    load_dotenv(nested);  // found one folder up
    reload();
    EXPECT_EQ(settings().timezone, "Europe/Paris");
    EXPECT_EQ(settings().user_id, 42);
    EXPECT_EQ(settings().canvas_source, "fixtures");
    EXPECT_EQ(settings().ai_default_model, "acme/model=large");
}

TEST_F(ConfigTest, MalformedIntegerStopsTheStart) {
    for (const char* bad : {"", "-1", "1.0", " 1"}) {
        SCOPED_TRACE(bad);
        env().set("USER_ID", bad);
        auto loaded = load();
        ASSERT_FALSE(loaded.has_value());
        EXPECT_EQ(loaded.error(), std::string("USER_ID must be an integer (got '") + bad + "'); fix it in .env.");
    }
    env().set("USER_ID", "007");
    env().set("AI_CLASS_CHAT_SOFT_CAP", "twelve");
    auto loaded = load();
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error(), "AI_CLASS_CHAT_SOFT_CAP must be an integer (got 'twelve'); fix it in .env.");
    env().unset("AI_CLASS_CHAT_SOFT_CAP");
    reload();
    EXPECT_EQ(settings().user_id, 7);
}

TEST_F(ConfigTest, DefaultsAndDerivedModels) {
    const auto& s = settings();
    EXPECT_EQ(s.canvas_enrollment_state, "active");
    EXPECT_EQ(s.canvas_source, "auto");
    EXPECT_EQ(s.user_id, 1);
    EXPECT_EQ(s.allowed_hosts, (std::vector<std::string>{"127.0.0.1", "localhost", "testserver"}));
    EXPECT_EQ(s.timezone, "UTC");
    EXPECT_EQ(s.db_path, dir() / "data" / "app.db");
    EXPECT_EQ(s.server_url, "");  // a development checkout never talks to the released service
    EXPECT_EQ(s.ai_scan_model, s.ai_default_model);

    env().set("AI_DEFAULT_MODEL", "acme/model-1");
    env().set("AI_STUDY_MODEL", "acme/study");
    env().set("APP_ALLOWED_HOSTS", " tw.example , ,*.campus.edu ");
    env().set("TW_SERVER_URL", "https://accounts.example//");
    reload();
    EXPECT_EQ(settings().ai_scan_model, "acme/model-1");
    EXPECT_EQ(settings().ai_summary_model, "acme/model-1");
    EXPECT_EQ(settings().ai_study_model, "acme/study");
    EXPECT_EQ(settings().allowed_hosts, (std::vector<std::string>{"tw.example", "*.campus.edu"}));
    EXPECT_EQ(settings().server_url, "https://accounts.example");
}

TEST_F(ConfigTest, VisionModelsSortedAndDefaultModelUsedWhenNoneGiven) {
    env().set("AI_VISION_MODELS", "z/vision, a/vision ,,");
    env().set("AI_DEFAULT_MODEL", "a/vision");
    reload();
    EXPECT_EQ(settings().ai_vision_models, (std::vector<std::string>{"a/vision", "z/vision"}));
    EXPECT_TRUE(supports_vision());
    EXPECT_TRUE(supports_vision("z/vision"));
    EXPECT_FALSE(supports_vision("b/text-only"));
}

TEST_F(ConfigTest, SourceFollowsTheTokenAcrossConnectAndDisconnect) {
    EXPECT_EQ(resolved_source(), DataSource::Fixtures);
    connect_canvas("https://school.instructure.com/", "tok-1");
    EXPECT_EQ(resolved_source(), DataSource::Live);
    EXPECT_EQ(canvas_pair().base_url, "https://school.instructure.com");
    EXPECT_EQ(canvas_pair().token, "tok-1");
    disconnect_canvas();
    EXPECT_EQ(resolved_source(), DataSource::Fixtures);
    EXPECT_EQ(canvas_pair().base_url, "");
    EXPECT_FALSE(canvas_pair().token.has_value());

    env().set("CANVAS_SOURCE", "live");
    reload();
    EXPECT_EQ(resolved_source(), DataSource::Live);  // stays live without a token
    env().set("CANVAS_SOURCE", "sometimes");
    reload();
    EXPECT_EQ(resolved_source(), DataSource::Fixtures);  // anything else behaves as auto
}

TEST_F(ConfigTest, PairComesFromEnvironmentThenKeychain) {
    auto chain = std::make_shared<keychain::MemoryBackend>();
    keychain::set_backend(chain);
    ASSERT_TRUE(chain->set("canvas_base_url", "https://kc.instructure.com//"));
    ASSERT_TRUE(chain->set("canvas_token", "kc-token"));
    env().set("CANVAS_TOKEN", "");  // empty falls through to the keychain
    reload();
    EXPECT_EQ(canvas_pair().base_url, "https://kc.instructure.com");
    EXPECT_EQ(canvas_pair().token, "kc-token");

    env().set("CANVAS_TOKEN", "env-token");
    env().set("CANVAS_BASE_URL", "https://env.instructure.com/");
    reload();
    EXPECT_EQ(canvas_pair().base_url, "https://env.instructure.com");
    EXPECT_EQ(canvas_pair().token, "env-token");
}

TEST_F(ConfigTest, FailedKeychainWriteStillConnectsAndWarns) {
    auto chain = std::make_shared<keychain::MemoryBackend>();
    chain->fail_writes = true;
    keychain::set_backend(chain);
    log::Capture capture;
    connect_canvas("https://x.instructure.com", "secret-token");
    EXPECT_EQ(canvas_pair().token, "secret-token");
    EXPECT_TRUE(capture.contains("keychain write failed for canvas_token; the value lasts until the app closes."));
    for (const auto& line : capture.lines()) EXPECT_EQ(line.find("secret-token"), std::string::npos);
}

}  // namespace
}  // namespace tw::config
