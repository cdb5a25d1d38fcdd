// The launcher and the headless server as real processes.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "shell/launcher.hpp"
#include "support/testkit.hpp"

namespace tw {
namespace {

namespace fs = std::filesystem;
using test::Process;

// A program run as a child with its own data folder and no display, keychain or Canvas.
class ProgramTest : public ::testing::Test {
protected:
    std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) {
        std::map<std::string, std::string> e{{"TW_DATA_DIR", data().string()},
                                             {"DISPLAY", ""},
                                             {"WAYLAND_DISPLAY", ""},
                                             {"DBUS_SESSION_BUS_ADDRESS", ""},
                                             {"CANVAS_TOKEN", ""},
                                             {"APP_PASSWORD", ""},
                                             {"USER_ID", ""}};
        for (auto& [k, v] : extra) e[k] = v;
        return e;
    }
    fs::path data() const { return tmp.path() / "data"; }

    test::TempDir tmp;
};

class LauncherTest : public ProgramTest {
protected:
    void SetUp() override {
        if (!fs::exists(TW_DESKTOP_BIN)) GTEST_SKIP() << "the desktop launcher is not built here";
    }
};

// The headless server runs in every build, the sanitizer builds included.
using HeadlessTest = ProgramTest;

TEST_F(LauncherTest, SmokeModeChecksConfigAndExitsZero) {
    // The gate is off on the desktop even when a password is configured.
    Process smoke({TW_DESKTOP_BIN, "--smoke"}, env({{"APP_PASSWORD", "set-but-ignored"}}));
    ASSERT_EQ(smoke.wait(), 0) << smoke.err();
    EXPECT_TRUE(std::regex_match(smoke.out(), std::regex(R"(smoke: http://127\.0\.0\.1:\d+/api/config -> ok\n)")))
        << smoke.out();
    EXPECT_TRUE(fs::exists(data() / "app.lock"));
}

TEST_F(LauncherTest, SecondInstanceIsRefusedAndTheLockDiesWithItsHolder) {
    fs::create_directories(data());
    // Another process holds the lock, the way a running launcher does.
    // (-o: the lock stays with flock itself, not with the sleep it runs.)
    Process holder({"/usr/bin/flock", "-n", "-o", (data() / "app.lock").string(), "sleep", "30"}, {});
    ASSERT_TRUE(test::eventually([&] {
        Process probe({TW_DESKTOP_BIN, "--smoke"}, env());
        return probe.wait() == 1 && probe.out() == "Tallyworth is already running.\n";
    }));

    holder.signal(SIGKILL);  // a crash, not a clean exit
    ASSERT_TRUE(holder.wait().has_value());
    Process after({TW_DESKTOP_BIN, "--smoke"}, env());
    EXPECT_EQ(after.wait(), 0) << after.out() << after.err();
}

TEST_F(LauncherTest, UnexpectedFailureWritesTheCrashLogAndFreesTheLock) {
    // Window mode without a display cannot open its window: an unexpected failure.
    Process window({TW_DESKTOP_BIN}, env());
    auto rc = window.wait();
    ASSERT_TRUE(rc.has_value());
    EXPECT_NE(*rc, 0);
    std::ifstream log(data() / "desktop-crash.log");
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("cannot open a window"), std::string::npos) << text;
    EXPECT_NE(text.find("Call trace:"), std::string::npos);

    Process smoke({TW_DESKTOP_BIN, "--smoke"}, env());
    EXPECT_EQ(smoke.wait(), 0);
}

TEST_F(LauncherTest, MalformedSettingStopsBeforeTheMainRoutine) {
    Process bad({TW_DESKTOP_BIN, "--smoke"}, env({{"USER_ID", "1.0"}}));
    EXPECT_EQ(bad.wait(), 1);
    EXPECT_EQ(bad.err(), "USER_ID must be an integer (got '1.0'); fix it in .env.\n");
    EXPECT_FALSE(fs::exists(data() / "desktop-crash.log"));
}

TEST_F(HeadlessTest, HeadlessServerServesAndStopsOnSignal) {
    auto port = launcher::free_loopback_port();
    ASSERT_TRUE(port);
    Process server({TW_SERVER_BIN, "--port", std::to_string(*port)}, env());
    httplib::Client client("127.0.0.1", *port);
    client.set_connection_timeout(1);
    ASSERT_TRUE(test::eventually([&] {
        auto res = client.Get("/api/config");
        return res && res->status == 200;
    }));
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait(), 0);
    EXPECT_NE(server.err().find("Tallyworth serving on http://127.0.0.1:" + std::to_string(*port)), std::string::npos);
}

TEST_F(HeadlessTest, HeadlessServerRefusesTheNetworkWithoutAPassword) {
    Process open_server({TW_SERVER_BIN, "--host", "0.0.0.0", "--port", "0"}, env());
    EXPECT_EQ(open_server.wait(), 1);
    EXPECT_NE(open_server.err().find("set APP_PASSWORD"), std::string::npos);
}

}  // namespace
}  // namespace tw

namespace tw {
namespace {

// A copy of the server laid out as a package (bin/ beside share/tallyworth/) runs as the packaged
// build: its data lives under the home folder and the account service defaults to the built-in one.
class PackagedTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(tmp.path() / "pkg" / "bin");
        fs::create_directories(tmp.path() / "pkg" / "share" / "tallyworth");
        fs::copy(test::source_dir() / "site", tmp.path() / "pkg" / "share" / "tallyworth" / "site",
                 fs::copy_options::recursive);
        fs::copy_file(TW_SERVER_BIN, bin());
    }
    std::string bin() const { return (tmp.path() / "pkg" / "bin" / "tallyworth-server").string(); }

    nlohmann::json config_with(std::map<std::string, std::string> env) {
        auto port = launcher::free_loopback_port();
        env["HOME"] = (tmp.path() / "home").string();
        env["TW_DATA_DIR"] = "";
        env["DBUS_SESSION_BUS_ADDRESS"] = "";
        test::Process server({bin(), "--port", std::to_string(*port)}, env);
        httplib::Client client("127.0.0.1", *port);
        nlohmann::json body;
        EXPECT_TRUE(test::eventually([&] {
            auto res = client.Get("/api/config");
            if (res && res->status == 200) body = nlohmann::json::parse(res->body);
            return res && res->status == 200;
        }));
        server.signal(SIGTERM);
        (void)server.wait();
        return body;
    }

    test::TempDir tmp;
};

TEST_F(PackagedTest, AccountServiceDefaultsToTheBuiltInAddressUnlessSetEmpty) {
    const std::map<std::string, std::string> unset_env{{"TW_SERVER_URL", ""}};
    // An empty value in this map unsets the variable; "set but empty" needs the real empty string.
    auto unset_config = config_with(unset_env);
    EXPECT_EQ(unset_config["server_url"], TW_RELEASE_SERVER_URL);
    EXPECT_TRUE(fs::is_directory(tmp.path() / "home" / ".local" / "share" / "tallyworth"));

    setenv("TW_SERVER_URL", "", 1);  // inherited as set-but-empty
    auto off_config = config_with({});
    unsetenv("TW_SERVER_URL");
    EXPECT_EQ(off_config["server_url"], "");
}

}  // namespace
}  // namespace tw
