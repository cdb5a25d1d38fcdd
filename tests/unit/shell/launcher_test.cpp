// The launcher's window-less pieces: the doorbell a second start rings, and the window's
// remembered size and place.
#include "shell/launcher.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>

#include <gtest/gtest.h>

#include "support/testkit.hpp"

namespace tw::launcher {
namespace {

namespace fs = std::filesystem;

// What the listener heard, guarded: it hears on a thread of its own.
struct Rings {
    // Guards tokens: the callback and heard() both take it, since they run on different threads.
    std::mutex mutex;
    std::vector<std::string> tokens;
    // The callback captures this, so the Rings object must outlive the listener holding it. The
    // tests declare Rings first, which makes it the last of the two to be destroyed.
    std::function<void(const std::string&)> recorder() {
        return [this](const std::string& token) {
            std::lock_guard lock(mutex);
            tokens.push_back(token);
        };
    }
    // Returns a copy made under the lock, so a comparison can go through it while the listener is
    // still running.
    std::vector<std::string> heard() {
        std::lock_guard lock(mutex);
        return tokens;
    }
};

TEST(RaiseTest, ASecondStartReachesTheRunningWindowWithItsToken) {
    test::TempDir tmp;
    Rings rings;
    auto listener = RaiseListener::open(tmp.path(), rings.recorder());
    ASSERT_TRUE(listener) << listener.error();
    // Masking with perms::all leaves just the nine read, write and execute bits; they must come to
    // 0600, so other accounts can't ring.
    EXPECT_EQ(fs::status(tmp.path() / "app.sock").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // The answer comes after the window was told, so what it heard is there once the call returns.
    EXPECT_TRUE(ask_running_window_to_raise(tmp.path(), "gnome-shell/tallyworth/1234-0-host_TIME56789"));
    // An empty token is still a ring: the call succeeds and the callback gets an empty string.
    EXPECT_TRUE(ask_running_window_to_raise(tmp.path(), ""));
    // Only printable ASCII travels: a token cannot smuggle a second line or blanks.
    EXPECT_TRUE(ask_running_window_to_raise(tmp.path(), "a b\nraise c\t\x01"));
    // Three calls give three rings, in order. In the last token both spaces, the newline, the tab
    // and the 0x01 byte drop out and the rest closes up, so "a b", "raise c" becomes "abraisec", a
    // single token.
    EXPECT_EQ(rings.heard(),
              (std::vector<std::string>{"gnome-shell/tallyworth/1234-0-host_TIME56789", "", "abraisec"}));

    // The arrow reaches through the result to the listener it holds, so this destroys the listener
    // itself. The socket file must go with it, and later calls then get no answer.
    listener->reset();
    EXPECT_FALSE(fs::exists(tmp.path() / "app.sock"));
    EXPECT_FALSE(ask_running_window_to_raise(tmp.path(), ""));
}

TEST(RaiseTest, NoListenerOrACrashedOnesSocketMeansNoAnswer) {
    test::TempDir tmp;
    EXPECT_FALSE(ask_running_window_to_raise(tmp.path(), ""));

    // A holder that died leaves its socket file with no one behind it.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = (tmp.path() / "app.sock").string();
    // The extra byte is the terminating null; path and null together must fit in sun_path.
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    // Closing a bound socket doesn't unlink its path, so the file stays while a connect to it is
    // refused.
    close(fd);
    ASSERT_TRUE(fs::exists(path));
    EXPECT_FALSE(ask_running_window_to_raise(tmp.path(), ""));

    // The next holder takes its place.
    Rings rings;
    // A plain bind fails on a path that already exists, so open has to cope with the leftover
    // file.
    auto listener = RaiseListener::open(tmp.path(), rings.recorder());
    ASSERT_TRUE(listener) << listener.error();
    EXPECT_TRUE(ask_running_window_to_raise(tmp.path(), "t"));
    EXPECT_EQ(rings.heard(), std::vector<std::string>{"t"});
}

TEST(RaiseTest, OnlyTheRaiseRequestRings) {
    test::TempDir tmp;
    Rings rings;
    auto listener = RaiseListener::open(tmp.path(), rings.recorder());
    ASSERT_TRUE(listener) << listener.error();
    // Near misses: another word, a word that merely begins with "raise", and the right word with a
    // 600-character token, 607 bytes in all.
    const std::vector<std::string> requests{"hello\n", "raised x\n", "raise " + std::string(600, 'x') + "\n"};
    for (const auto& request : requests) {
        SCOPED_TRACE(request.substr(0, 10));
        // A raw socket is used because the request must go out exactly as written here, not as the
        // asking function would form it.
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string path = (tmp.path() / "app.sock").string();
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
        char reply[16];
        // Zero is an orderly close and -1 an error such as a reset; either means no reply bytes
        // came.
        EXPECT_LE(read(fd, reply, sizeof reply), 0);  // closed without an answer
        close(fd);
    }
    // The listener must still serve after the refused requests, and the single token heard shows
    // that none of them reached the callback.
    EXPECT_TRUE(ask_running_window_to_raise(tmp.path(), "after"));
    EXPECT_EQ(rings.heard(), std::vector<std::string>{"after"});
}

// A socket's address holds about a hundred bytes; a data folder deeper than that still works.
TEST(RaiseTest, ADeepDataFolderStillRings) {
    test::TempDir tmp;
    fs::path deep = tmp.path();
    // Each level adds 26 characters with its separator, so eight add 208.
    for (int i = 0; i < 8; ++i) deep /= "a-rather-long-folder-name";
    fs::create_directories(deep);
    // Checks the premise: with a shorter path the test would pass without trying the long case.
    ASSERT_GT((deep / "app.sock").string().size(), sizeof(sockaddr_un{}.sun_path));
    Rings rings;
    auto listener = RaiseListener::open(deep, rings.recorder());
    ASSERT_TRUE(listener) << listener.error();
    EXPECT_TRUE(fs::exists(deep / "app.sock"));
    EXPECT_TRUE(ask_running_window_to_raise(deep, "deep"));
    EXPECT_EQ(rings.heard(), std::vector<std::string>{"deep"});
    listener->reset();
    EXPECT_FALSE(fs::exists(deep / "app.sock"));
}

TEST(WindowGeometryTest, SavedGeometryReadsBackAndABadFileGivesTheFirstWindow) {
    test::TempDir tmp;
    const auto file = tmp.path() / "window.json";
    const WindowGeometry first{1280, 850, std::nullopt, std::nullopt, false};
    EXPECT_EQ(load_window_geometry(file), first);  // none saved yet

    // The negative x must survive the round trip: loading doesn't fit the place to any screen.
    const WindowGeometry placed{900, 600, -40, 30, true};
    ASSERT_TRUE(save_window_geometry(file, placed));
    EXPECT_EQ(load_window_geometry(file), placed);
    EXPECT_FALSE(fs::exists(tmp.path() / "window.json.part"));
    const WindowGeometry unplaced{700, 500, std::nullopt, std::nullopt, false};
    // Saving over a placed window must also clear the old x and y, or the load would bring back
    // -40 and 30.
    ASSERT_TRUE(save_window_geometry(file, unplaced));
    EXPECT_EQ(load_window_geometry(file), unplaced);

    struct Case {
        const char* name;
        const char* text;
        WindowGeometry expected;
    };
    // A bad size discards the whole file, while a missing or far-off coordinate drops only the
    // place and keeps 900 by 600.
    const Case cases[] = {
        {"not JSON", "{\"width\": 900,", first},
        {"no height", R"({"width": 900})", first},
        {"a zero size", R"({"width": 0, "height": 600})", first},
        {"an absurd size", R"({"width": 90000, "height": 600})", first},
        {"sizes as text", R"({"width": "900", "height": "600"})", first},
        {"only x", R"({"width": 900, "height": 600, "x": 5})", {900, 600, std::nullopt, std::nullopt, false}},
        {"a place far off",
         R"({"width": 900, "height": 600, "x": 5, "y": 99999999})",
         {900, 600, std::nullopt, std::nullopt, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before it is loaded.
        std::ofstream(file, std::ios::trunc) << c.text;
        EXPECT_EQ(load_window_geometry(file), c.expected);
    }
}

TEST(WindowGeometryTest, GeometryIsFittedToTheScreensThereAreNow) {
    // This area starts at y 32, so it covers x from 0 to 1366 and y from 32 to 768.
    const std::vector<ScreenArea> laptop{{0, 32, 1366, 736}};
    const std::vector<ScreenArea> two{{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
    struct Case {
        const char* name;
        WindowGeometry saved;
        std::vector<ScreenArea> screens;
        WindowGeometry expected;
    };
    // Sizes are clamped, but a place is either kept or dropped whole, not shifted. At x 1330 just
    // 36 of the 1366 columns remain and the place goes; at 1302 there are 64 and it stays. The 480
    // by 360 minimum yields to a 400 by 300 screen, and with no screens the geometry comes back
    // unchanged.
    const Case cases[] = {
        {"fits as it is", {1000, 700, 100, 100, false}, laptop, {1000, 700, 100, 100, false}},
        {"larger than the work area", {1900, 1000, 0, 40, true}, laptop, {1366, 736, 0, 40, true}},
        {"too small to use", {100, 50, 10, 40, false}, laptop, {480, 360, 10, 40, false}},
        {"on the second monitor", {1000, 700, 2000, 100, false}, two, {1000, 700, 2000, 100, false}},
        {"second monitor unplugged",
         {1000, 700, 2000, 100, false},
         laptop,
         {1000, 700, std::nullopt, std::nullopt, false}},
        {"title bar under the top panel",
         {1000, 700, 100, 0, false},
         laptop,
         {1000, 700, std::nullopt, std::nullopt, false}},
        {"only an edge left on screen",
         {1000, 700, 1330, 100, false},
         laptop,
         {1000, 700, std::nullopt, std::nullopt, false}},
        {"a grip's width left on screen", {1000, 700, 1302, 100, false}, laptop, {1000, 700, 1302, 100, false}},
        {"no place saved",
         {1000, 700, std::nullopt, std::nullopt, false},
         laptop,
         {1000, 700, std::nullopt, std::nullopt, false}},
        {"a screen smaller than the least window",
         {1280, 850, 0, 0, false},
         {{0, 0, 400, 300}},
         {400, 300, 0, 0, false}},
        {"no screens known", {1280, 850, 5, 5, false}, {}, {1280, 850, 5, 5, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fit_window_geometry(c.saved, c.screens), c.expected);
    }
}

}  // namespace
}  // namespace tw::launcher
