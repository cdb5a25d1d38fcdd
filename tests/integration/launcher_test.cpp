// The launcher and the headless server as real processes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/launcher.hpp"
#include "support/children.hpp"
#include "support/http_client.hpp"
#include "support/pdf.hpp"
#include "support/xvfb.hpp"

namespace tw {
namespace {

namespace fs = std::filesystem;
using test::Process;

// The desktop launcher's tests exist in the builds that build it (the sanitizer builds leave it
// out); there, a missing launcher fails them.
#if TW_HAS_DESKTOP
class LauncherTest : public ::testing::Test {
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
    // A window start asks the holder to show its window; a holder that never answers leaves it
    // saying the same, before it needs a display.
    Process window({TW_DESKTOP_BIN}, env());
    EXPECT_EQ(window.wait(), 1);
    EXPECT_EQ(window.out(), "Tallyworth is already running.\n");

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
// The real window on a virtual X server. No window manager runs there, so a window is placed
// where it asks and the stacking order is the one the programs set.
class WindowTest : public LauncherTest {
protected:
    std::map<std::string, std::string> window_env(std::map<std::string, std::string> extra = {}) {
        auto e = env(display.window_env());
        for (auto& [k, v] : extra) e[k] = v;
        return e;
    }
    // The launcher in window mode, once its window is on the screen.
    std::unique_ptr<Process> open_window(std::map<std::string, std::string> extra = {}) {
        auto app = std::make_unique<Process>(std::vector<std::string>{TW_DESKTOP_BIN}, window_env(std::move(extra)));
        if (!test::eventually([&] { return !display.window_geometry("Tallyworth").empty(); },
                              std::chrono::seconds(20))) {
            ADD_FAILURE() << "no window on " << display.display() << ": " << app->out() << app->err();
            return nullptr;
        }
        return app;
    }
    std::string saved_geometry() {
        std::ifstream in(data() / "window.json");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    test::VirtualDisplay display;
};

TEST_F(WindowTest, WindowOpensAtTheSizeAndPlaceItWasLeft) {
    ASSERT_FALSE(display.display().empty());
    auto first = open_window();
    ASSERT_TRUE(first);
    // Centred on the 1400x950 screen (it may show at the corner for a moment while it is placed).
    EXPECT_TRUE(test::eventually([&] { return display.window_geometry("Tallyworth") == "1280x850+60+50"; }))
        << display.window_geometry("Tallyworth");

    // The user drags and resizes it; the new geometry is written once the changes pause.
    (void)display.tool({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^Tallyworth$", "windowsize", "900",
                        "600", "windowmove", "30", "40"});
    const std::string moved = R"({"width":900,"height":600,"x":30,"y":40,"maximized":false})"
                              "\n";
    EXPECT_TRUE(test::eventually([&] { return saved_geometry() == moved; })) << saved_geometry();
    first->signal(SIGTERM);  // closes the window like its close button
    EXPECT_EQ(first->wait(), 0) << first->err();
    EXPECT_EQ(saved_geometry(), moved);

    auto second = open_window();
    ASSERT_TRUE(second);
    EXPECT_TRUE(test::eventually([&] { return display.window_geometry("Tallyworth") == "900x600+30+40"; }))
        << display.window_geometry("Tallyworth");
}

TEST_F(WindowTest, ASecondStartBringsTheOpenWindowToTheFront) {
    ASSERT_FALSE(display.display().empty());
    auto first = open_window();
    ASSERT_TRUE(first);
    // Another program's window covers it.
    Process cover({"/usr/bin/xlogo", "-geometry", "1400x950+0+0"}, {{"DISPLAY", display.display()}});
    ASSERT_TRUE(test::eventually([&] {
        auto stack = display.stack();
        auto logo = std::find(stack.begin(), stack.end(), "xlogo");
        return logo != stack.end() && logo < std::find(stack.begin(), stack.end(), "Tallyworth");
    }));

    // The desktop's start-up token travels with the request, so the window may take the focus.
    Process again({TW_DESKTOP_BIN}, window_env({{"DESKTOP_STARTUP_ID", "menu/tallyworth/42-0-host_TIME1234"}}));
    EXPECT_EQ(again.wait(), 1) << again.err();
    EXPECT_EQ(again.out(), "Tallyworth is already running.\n");
    EXPECT_TRUE(test::eventually([&] {
        auto stack = display.stack();
        auto window = std::find(stack.begin(), stack.end(), "Tallyworth");
        return window != stack.end() && window < std::find(stack.begin(), stack.end(), "xlogo");
    })) << display.tool({"/usr/bin/xwininfo", "-root", "-children"});
    EXPECT_EQ(display.tool({"/usr/bin/xprop", "-name", "Tallyworth", "_NET_STARTUP_ID"}),
              "_NET_STARTUP_ID(UTF8_STRING) = \"menu/tallyworth/42-0-host_TIME1234\"\n");

    // A smoke check never shows a window: it still only says the app is running.
    Process smoke({TW_DESKTOP_BIN, "--smoke"}, env());
    EXPECT_EQ(smoke.wait(), 1);
    EXPECT_EQ(smoke.out(), "Tallyworth is already running.\n");
    EXPECT_FALSE(first->wait(std::chrono::milliseconds(0)));  // the first copy is untouched
}
#endif  // TW_HAS_DESKTOP

// The headless server needs no window: these run wherever the server is built.
class HeadlessTest : public ::testing::Test {
protected:
    std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) {
        std::map<std::string, std::string> e{{"TW_DATA_DIR", (tmp.path() / "data").string()},
                                             {"DBUS_SESSION_BUS_ADDRESS", ""},
                                             {"CANVAS_TOKEN", ""},
                                             {"APP_PASSWORD", ""},
                                             {"APP_ALLOWED_HOSTS", ""},
                                             {"USER_ID", ""}};
        for (auto& [k, v] : extra) e[k] = v;
        return e;
    }
    // Starts the headless server on a free loopback port and waits for its first answer.
    std::unique_ptr<Process> serve(int& port) {
        auto free = launcher::free_loopback_port();
        if (!free) return nullptr;
        port = *free;
        auto server =
            std::make_unique<Process>(std::vector<std::string>{TW_SERVER_BIN, "--port", std::to_string(port)}, env());
        httplib::Client client("127.0.0.1", port);
        client.set_connection_timeout(1);
        if (!test::eventually([&] {
                auto res = client.Get("/api/config");
                return res && res->status == 200;
            }))
            return nullptr;
        return server;
    }
    test::TempDir tmp;
};

TEST_F(HeadlessTest, HeadlessServerServesAndStopsOnSignal) {
    int port = 0;
    auto server = serve(port);
    ASSERT_TRUE(server);
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait(), 0);
    EXPECT_NE(server->err().find("Tallyworth serving on http://127.0.0.1:" + std::to_string(port)), std::string::npos);
}

// Poppler and the libraries it brings never enter the server: each PDF is read by the reader
// program in a process of its own, which is gone once the answer is.
TEST_F(HeadlessTest, PdfsAreReadOutsideTheServer) {
    int port = 0;
    auto server = serve(port);
    ASSERT_TRUE(server);
    httplib::Client client("127.0.0.1", port);
    auto maps = [&] {
        std::ifstream in("/proc/" + std::to_string(server->pid()) + "/maps");
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    ASSERT_NE(maps().find("tallyworth-server"), std::string::npos);

    httplib::MultipartFormDataItems items = {
        {"file", test::make_pdf({"Office hours: Tue 2pm"}), "syllabus.pdf", "application/pdf"}};
    auto res = client.Post("/api/classes/7/materials", items);
    ASSERT_TRUE(res);
    auto answer = nlohmann::json::parse(res->body);
    EXPECT_EQ(answer["saved"], true) << res->body;
    EXPECT_EQ(answer["chars"], 21);
    EXPECT_EQ(maps().find("libpoppler"), std::string::npos);
    EXPECT_EQ(test::children(server->pid()), std::vector<int>{});
}

// A file-size limit on the process makes a large write fail; the upload says so in words, keeps
// nothing, and the server goes on (SIGXFSZ would otherwise end it).
TEST_F(HeadlessTest, AFileSizeLimitFailsTheWriteInsteadOfEndingTheServer) {
    int port = 0;
    auto server = serve(port);
    ASSERT_TRUE(server);
    const rlimit limit{1 << 20, 1 << 20};
    ASSERT_EQ(prlimit(server->pid(), RLIMIT_FSIZE, &limit, nullptr), 0) << std::strerror(errno);

    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(10);
    // Trimmed, the text is one letter, so only the stored file passes the limit.
    httplib::MultipartFormDataItems items = {{"file", "x" + std::string(3 << 20, ' '), "notes.txt", "text/plain"}};
    auto res = client.Post("/api/classes/7/materials", items);
    ASSERT_TRUE(res);
    auto answer = nlohmann::json::parse(res->body);
    EXPECT_EQ(answer["saved"], false) << res->body;
    EXPECT_EQ(answer["reason"], "Couldn't store the file — check disk space and try again.");

    EXPECT_FALSE(server->wait(std::chrono::milliseconds(0)));
    auto config = client.Get("/api/config");
    ASSERT_TRUE(config);
    EXPECT_EQ(config->status, 200);
    auto listed = client.Get("/api/classes/7/materials");
    ASSERT_TRUE(listed);
    EXPECT_EQ(nlohmann::json::parse(listed->body)["materials"], nlohmann::json::array()) << listed->body;
    const fs::path uploads = tmp.path() / "data" / "uploads";
    std::size_t files = 0;
    if (fs::exists(uploads))
        for (const auto& entry : fs::recursive_directory_iterator(uploads)) files += entry.is_regular_file();
    EXPECT_EQ(files, 0u);
}

TEST_F(HeadlessTest, SigtermEndsWithinTwoSecondsWhateverClientsDo) {
    int port = 0;
    auto server = serve(port);
    ASSERT_TRUE(server);
    // One client trickles a request it never finishes; others sit idle on open connections.
    std::vector<std::unique_ptr<httplib::Client>> idle;
    int trickler = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(trickler, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string partial = "GET /api/config HTTP/1.1\r\nHo";
    ASSERT_EQ(send(trickler, partial.data(), partial.size(), MSG_NOSIGNAL), static_cast<ssize_t>(partial.size()));
    for (int i = 0; i < 10; ++i) {
        idle.push_back(std::make_unique<httplib::Client>("127.0.0.1", port));
        idle.back()->set_keep_alive(true);
        ASSERT_TRUE(idle.back()->Get("/api/config"));
    }
    auto begun = std::chrono::steady_clock::now();
    server->signal(SIGTERM);
    auto rc = server->wait(std::chrono::seconds(5));
    auto took = std::chrono::steady_clock::now() - begun;
    close(trickler);
    ASSERT_TRUE(rc.has_value());
    EXPECT_EQ(*rc, 0);
    EXPECT_LT(took, std::chrono::seconds(2));
}

TEST_F(HeadlessTest, UnusableDataFolderStopsTheStartWithItsName) {
    std::ofstream(tmp.path() / "blocker") << "a file where the data folder should be";
    auto folder = (tmp.path() / "blocker" / "data").string();
    Process server({TW_SERVER_BIN, "--port", "0"}, env({{"TW_DATA_DIR", folder}}));
    EXPECT_EQ(server.wait(), 1);
    EXPECT_NE(server.err().find("cannot use its data folder " + folder), std::string::npos) << server.err();
}

TEST_F(HeadlessTest, IPv6LoopbackNameIsAcceptedByDefault) {
    auto port = launcher::free_loopback_port();
    ASSERT_TRUE(port);
    Process server({TW_SERVER_BIN, "--host", "::1", "--port", std::to_string(*port)}, env());
    httplib::Client client("::1", *port);
    client.set_connection_timeout(1);
    std::optional<int> status;
    ASSERT_TRUE(test::eventually([&] {
        auto res = client.Get("/api/config", {{"Host", "[::1]:" + std::to_string(*port)}});
        if (res) status = res->status;
        return res.operator bool();
    })) << server.err();
    EXPECT_EQ(status, 200);
    auto foreign = client.Get("/api/config", {{"Host", "evil.example"}});
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->status, 400);
}

TEST_F(HeadlessTest, HeadlessServerRefusesTheNetworkWithoutAPassword) {
    Process open_server({TW_SERVER_BIN, "--host", "0.0.0.0", "--port", "0"}, env());
    EXPECT_EQ(open_server.wait(), 1);
    EXPECT_NE(open_server.err().find("set APP_PASSWORD"), std::string::npos);
}

// Whether something listens on every IPv4 address (0.0.0.0) at this port, as the kernel lists it.
bool listening_on_every_address(int port) {
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    char wanted[16];
    std::snprintf(wanted, sizeof wanted, "00000000:%04X", port);
    while (std::getline(tcp, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (local == wanted && state == "0A") return true;  // 0A: LISTEN
    }
    return false;
}

TEST_F(HeadlessTest, WithAPasswordTheServerListensBeyondLoopbackBehindTheGate) {
    auto port = launcher::free_loopback_port();
    ASSERT_TRUE(port);
    Process server({TW_SERVER_BIN, "--host", "0.0.0.0", "--port", std::to_string(*port)},
                   env({{"APP_PASSWORD", "correct horse"}}));
    httplib::Client client("127.0.0.1", *port);
    client.set_connection_timeout(1);
    ASSERT_TRUE(test::eventually([&] { return client.Get("/api/config").operator bool(); })) << server.err();
    EXPECT_TRUE(listening_on_every_address(*port));
    EXPECT_NE(server.err().find("Tallyworth serving on http://0.0.0.0:" + std::to_string(*port)), std::string::npos)
        << server.err();

    // The gate stands in front of everything but the sign-in.
    auto unsigned_read = client.Get("/api/courses");
    ASSERT_TRUE(unsigned_read);
    EXPECT_EQ(unsigned_read->status, 401);
    EXPECT_EQ(unsigned_read->body, R"({"authed":false,"reason":"Sign in first."})");
    auto signed_in = client.Post("/login", "password=correct+horse", "application/x-www-form-urlencoded");
    ASSERT_TRUE(signed_in);
    EXPECT_EQ(signed_in->status, 303);
    const std::string cookie = signed_in->get_header_value("Set-Cookie");
    auto read = client.Get("/api/courses", {{"Cookie", cookie.substr(0, cookie.find(';'))}});
    ASSERT_TRUE(read);
    EXPECT_EQ(read->status, 200);
    EXPECT_EQ(nlohmann::json::parse(read->body)["courses"].size(), 5u);
}

// APP_ALLOWED_HOSTS names hosts exactly, or every host under a domain with "*.domain", or any
// host with "*"; the port in the Host header never counts.
TEST_F(HeadlessTest, AllowedHostsTakeWildcards) {
    struct Case {
        const char* host;
        int status;
    };
    struct Setting {
        const char* allowed;
        std::vector<Case> cases;
    };
    const Setting settings[] = {
        {"*.school.test,tally.test",
         {{"app.school.test", 200},
          {"app.school.test:8443", 200},
          {"a.b.school.test", 200},
          {"tally.test", 200},
          {"school.test", 400},
          {"evilschool.test", 400},
          {"school.test.evil.example", 400},
          {"www.tally.test", 400},
          {"127.0.0.1", 400},
          {"localhost", 400}}},
        {"*", {{"anything.example", 200}, {"127.0.0.1", 200}}},
    };
    for (const auto& setting : settings) {
        SCOPED_TRACE(setting.allowed);
        auto port = launcher::free_loopback_port();
        ASSERT_TRUE(port);
        Process server({TW_SERVER_BIN, "--port", std::to_string(*port)}, env({{"APP_ALLOWED_HOSTS", setting.allowed}}));
        httplib::Client client("127.0.0.1", *port);
        client.set_connection_timeout(1);
        ASSERT_TRUE(test::eventually([&] { return client.Get("/api/config").operator bool(); })) << server.err();
        for (const auto& c : setting.cases) {
            SCOPED_TRACE(c.host);
            auto res = client.Get("/api/config", {{"Host", c.host}});
            ASSERT_TRUE(res);
            EXPECT_EQ(res->status, c.status) << res->body;
            if (c.status == 400) {
                EXPECT_EQ(res->body, "Invalid host header");
            }
        }
    }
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
