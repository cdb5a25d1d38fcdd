// The .deb as a student installs it: built by CPack (the package_build step before these tests),
// checked with Debian's own tools, unpacked with dpkg-deb into a temporary root and run from
// there with a temporary home folder.
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/launcher.hpp"
#include "support/http_client.hpp"
#include "support/pdf.hpp"
#include "support/xvfb.hpp"

namespace tw {
namespace {

namespace fs = std::filesystem;
using test::Process;

const fs::path PACKAGE = TW_PACKAGE_FILE;

std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every file under `dir`, relative to it.
std::set<std::string> files_under(const fs::path& dir) {
    std::set<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        if (entry.is_regular_file()) files.insert(fs::relative(entry.path(), dir).string());
    return files;
}

struct Ran {
    std::optional<int> status;
    std::string out;
    std::string err;
};

Ran run(std::vector<std::string> argv, std::chrono::seconds deadline = std::chrono::seconds(60)) {
    Process p(std::move(argv), {});
    auto status = p.wait(deadline);
    return {status, p.out(), p.err()};
}

class PackageTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::is_regular_file(PACKAGE)) << PACKAGE;
        auto unpacked = run({"/usr/bin/dpkg-deb", "-x", PACKAGE.string(), root().string()});
        ASSERT_EQ(unpacked.status, 0) << unpacked.err;
        fs::create_directories(home());
        fs::create_directories(work());
    }

    fs::path root() const { return tmp.path() / "root"; }
    fs::path home() const { return tmp.path() / "home"; }
    fs::path work() const { return tmp.path() / "work"; }  // the working folder the programs start in
    fs::path share() const { return root() / "usr" / "share"; }
    fs::path data() const { return home() / ".local" / "share" / "tallyworth"; }

    // A student's session: a home folder and nothing of this checkout's or this machine's settings.
    std::map<std::string, std::string> student_env(std::map<std::string, std::string> extra = {}) const {
        std::map<std::string, std::string> e{{"HOME", home().string()}, {"XDG_DATA_HOME", ""},
                                             {"TW_DATA_DIR", ""},       {"DB_PATH", ""},
                                             {"UPLOADS_DIR", ""},       {"TW_SERVER_URL", ""},
                                             {"CANVAS_BASE_URL", ""},   {"CANVAS_TOKEN", ""},
                                             {"CANVAS_SOURCE", ""},     {"APP_PASSWORD", ""},
                                             {"APP_ALLOWED_HOSTS", ""}, {"USER_ID", ""},
                                             {"TIMEZONE", ""},          {"DISPLAY", ""},
                                             {"WAYLAND_DISPLAY", ""},   {"DBUS_SESSION_BUS_ADDRESS", ""}};
        for (auto& [k, v] : extra) e[k] = v;
        return e;
    }

    // A program of the package, started in `cwd` (the working folder decides which .env is read).
    std::vector<std::string> in_folder(const fs::path& cwd, std::vector<std::string> argv) const {
        argv.insert(argv.begin(), {"/usr/bin/env", "-C", cwd.string()});
        return argv;
    }

    // The unpacked headless server on a free loopback port, once it answers.
    std::unique_ptr<Process> serve(int& port, const fs::path& cwd, std::map<std::string, std::string> extra = {}) {
        auto free = launcher::free_loopback_port();
        if (!free) return nullptr;
        port = *free;
        auto server = std::make_unique<Process>(
            in_folder(cwd, {(root() / "usr/bin/tallyworth-server").string(), "--port", std::to_string(port)}),
            student_env(std::move(extra)));
        httplib::Client client("127.0.0.1", port);
        client.set_connection_timeout(1);
        if (!test::eventually([&] {
                auto res = client.Get("/api/config");
                return res && res->status == 200;
            })) {
            ADD_FAILURE() << "the unpacked server did not answer: " << server->err();
            return nullptr;
        }
        return server;
    }

    test::TempDir tmp;
};

TEST_F(PackageTest, ControlFieldsNameTheReleaseAndTheLibrariesTheProgramsLink) {
    EXPECT_EQ(PACKAGE.filename().string(), std::string("tallyworth_0.1.0~beta.2_") + TW_DEB_ARCH + ".deb");
    auto fields = run({"/usr/bin/dpkg-deb", "-f", PACKAGE.string(), "Package", "Version", "Architecture", "Section"});
    EXPECT_EQ(fields.out, std::string("Package: tallyworth\nVersion: 0.1.0~beta.2\nArchitecture: ") + TW_DEB_ARCH +
                              "\nSection: education\n");

    // Computed by dpkg-shlibdeps from what the three programs link, plus the time-zone data.
    auto depends = run({"/usr/bin/dpkg-deb", "-f", PACKAGE.string(), "Depends"});
    ASSERT_EQ(depends.status, 0) << depends.err;
    std::set<std::string> names;
    std::istringstream list(depends.out);
    for (std::string item; std::getline(list, item, ',');) {
        item.erase(0, item.find_first_not_of(" \n"));
        names.insert(item.substr(0, item.find_first_of(" \n")));
    }
    EXPECT_EQ(names, (std::set<std::string>{"libc6", "libcurl4", "libdate-tz3", "libfmt9", "libgcc-s1", "libglib2.0-0",
                                            "libgtk-3-0", "libical3", "libpcre2-8-0", "libpoppler-cpp0v5",
                                            "libseccomp2", "libspdlog1.10-fmt9", "libsqlite3-0", "libssl3",
                                            "libstdc++6", "libwebkit2gtk-4.1-0", "tzdata"}))
        << depends.out;
}

TEST_F(PackageTest, EachPartIsWhereTheDesktopAndTheProgramsLook) {
    const char* programs[] = {"usr/bin/tallyworth", "usr/bin/tallyworth-server", "usr/lib/tallyworth/tallyworth-pdf"};
    for (const char* program : programs) {
        SCOPED_TRACE(program);
        ASSERT_TRUE(fs::is_regular_file(root() / program));
        EXPECT_EQ(fs::status(root() / program).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    }
    const char* files[] = {"usr/share/applications/tallyworth.desktop",
                           "usr/share/icons/hicolor/scalable/apps/tallyworth.svg",
                           "usr/share/metainfo/app.tallyworth.Tallyworth.metainfo.xml",
                           "usr/share/man/man1/tallyworth.1.gz",
                           "usr/share/man/man1/tallyworth-server.1.gz",
                           "usr/share/doc/tallyworth/copyright",
                           "usr/share/doc/tallyworth/changelog.gz"};
    for (const char* file : files) EXPECT_TRUE(fs::is_regular_file(root() / file)) << file;
    // Nothing outside /usr, and the whole site and demo account of the checkout.
    std::vector<std::string> top;
    for (const auto& entry : fs::directory_iterator(root())) top.push_back(entry.path().filename().string());
    EXPECT_EQ(top, std::vector<std::string>{"usr"});
    EXPECT_EQ(files_under(share() / "tallyworth" / "site"), files_under(test::source_dir() / "site"));
    EXPECT_EQ(files_under(share() / "tallyworth" / "fixtures"), files_under(test::source_dir() / "fixtures"));
}

// lintian's errors would stop the package at any Debian archive; its warnings are fixed, not
// accepted (the experimental remark on the PDF reader in /usr/lib/tallyworth is by design).
TEST_F(PackageTest, LintianFindsNoErrorAndNoWarning) {
    auto lint = run({"/usr/bin/lintian", "--tag-display-limit", "0", PACKAGE.string()}, std::chrono::seconds(300));
    ASSERT_TRUE(lint.status.has_value());
    std::vector<std::string> reported;
    std::istringstream lines(lint.out);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("E: ") || line.starts_with("W: ")) reported.push_back(line);
    EXPECT_EQ(reported, std::vector<std::string>{}) << lint.out << lint.err;
    EXPECT_EQ(lint.status, 0) << lint.out << lint.err;
}

TEST_F(PackageTest, MenuEntryAndSoftwareCentreDescriptionValidate) {
    const fs::path entry = share() / "applications" / "tallyworth.desktop";
    auto desktop = run({"/usr/bin/desktop-file-validate", entry.string()});
    EXPECT_EQ(desktop.status, 0) << desktop.out << desktop.err;
    EXPECT_EQ(desktop.out, "");  // not even a hint

    auto metainfo = run({"/usr/bin/appstreamcli", "validate", "--no-net", "--explain",
                         (share() / "metainfo" / "app.tallyworth.Tallyworth.metainfo.xml").string()});
    EXPECT_EQ(metainfo.status, 0) << metainfo.out << metainfo.err;
    // The installed tree as a whole: the description names the menu entry, which names an icon that exists.
    auto tree = run({"/usr/bin/appstreamcli", "validate-tree", "--no-net", "--explain", root().string()});
    EXPECT_EQ(tree.status, 0) << tree.out << tree.err;

    const std::string text = read_file(entry);
    for (const char* line : {"\nType=Application\n", "\nName=Tallyworth\n", "\nExec=tallyworth\n",
                             "\nIcon=tallyworth\n", "\nCategories=Education;\n", "\nTerminal=false\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    const std::string info = read_file(share() / "metainfo" / "app.tallyworth.Tallyworth.metainfo.xml");
    EXPECT_NE(info.find(R"(<launchable type="desktop-id">tallyworth.desktop</launchable>)"), std::string::npos);
    EXPECT_NE(info.find(R"(<release version="0.1.0~beta.2" date="2026-12-18"/>)"), std::string::npos);
}

TEST_F(PackageTest, SmokeCheckRunsFromTheUnpackedRootWithItsDataUnderHome) {
    Process smoke(in_folder(work(), {(root() / "usr/bin/tallyworth").string(), "--smoke"}), student_env());
    ASSERT_EQ(smoke.wait(), 0) << smoke.out() << smoke.err();
    EXPECT_TRUE(std::regex_match(smoke.out(), std::regex(R"(smoke: http://127\.0\.0\.1:\d+/api/config -> ok\n)")))
        << smoke.out();
    EXPECT_TRUE(fs::is_regular_file(data() / "app.lock"));
    EXPECT_EQ(files_under(work()), std::set<std::string>{});
}

TEST_F(PackageTest, HeadlessServerServesTheSharedSiteAndTheDemoAccount) {
    int port = 0;
    auto server = serve(port, work());
    ASSERT_TRUE(server);
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(20);

    auto page = client.Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    // The installed page, with Today's modules named where its marker stood.
    std::string expected = read_file(share() / "tallyworth" / "site" / "index.html");
    const std::string marker = "<!-- the first screen's modules -->";
    ASSERT_NE(expected.find(marker), std::string::npos);
    expected.replace(expected.find(marker), marker.size(),
                     "<link rel=\"modulepreload\" href=\"/static/js/screens/today.js\">\n"
                     "<link rel=\"modulepreload\" href=\"/static/js/parts/worklist.js\">\n"
                     "<link rel=\"modulepreload\" href=\"/static/js/parts/course.js\">\n"
                     "<link rel=\"modulepreload\" href=\"/static/js/parts/format.js\">\n"
                     "<link rel=\"modulepreload\" href=\"/static/js/parts/states.js\">\n");
    EXPECT_EQ(page->body, expected);
    auto icon = client.Get("/static/icon.svg");
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->body, read_file(share() / "tallyworth" / "site" / "static" / "icon.svg"));

    auto courses = client.Get("/api/courses");
    ASSERT_TRUE(courses);
    auto listed = nlohmann::json::parse(courses->body);
    EXPECT_EQ(listed["source"], "fixtures");
    EXPECT_EQ(listed["courses"].size(), 5u) << courses->body;

    // The packaged build talks to the released account service unless told otherwise.
    auto config = nlohmann::json::parse(client.Get("/api/config")->body);
    EXPECT_EQ(config["server_url"], "https://api.tallyworth.app");
    EXPECT_EQ(config["version"], "v0.1.0-beta.2");

    // A PDF is read by the reader in /usr/lib/tallyworth, and its bytes land in the data folder.
    httplib::MultipartFormDataItems items = {
        {"file", test::make_pdf({"Office hours: Tue 2pm"}), "syllabus.pdf", "application/pdf"}};
    auto uploaded = client.Post("/api/classes/7/materials", items);
    ASSERT_TRUE(uploaded);
    auto answer = nlohmann::json::parse(uploaded->body);
    EXPECT_EQ(answer["saved"], true) << uploaded->body;
    EXPECT_EQ(answer["chars"], 21);

    server->signal(SIGTERM);
    EXPECT_EQ(server->wait(), 0) << server->err();
    EXPECT_TRUE(fs::is_regular_file(data() / "app.db"));
    EXPECT_EQ(files_under(data() / "uploads").size(), 1u);
    EXPECT_EQ(files_under(work()), std::set<std::string>{});
}

TEST_F(PackageTest, DataFolderFollowsXdgDataHomeAndDotEnvIsReadFromTheWorkingFolderUp) {
    // A .env one folder above the working folder; the working folder of a menu start is home.
    const fs::path project = work() / "term-project";
    fs::create_directories(project);
    std::ofstream(work() / ".env") << "TW_SERVER_URL=http://127.0.0.1:9/\n";
    const fs::path xdg = tmp.path() / "xdg-data";

    int port = 0;
    auto server = serve(port, project, {{"XDG_DATA_HOME", xdg.string()}});
    ASSERT_TRUE(server);
    httplib::Client client("127.0.0.1", port);
    auto config = nlohmann::json::parse(client.Get("/api/config")->body);
    EXPECT_EQ(config["server_url"], "http://127.0.0.1:9");
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait(), 0) << server->err();
    EXPECT_TRUE(fs::is_directory(xdg / "tallyworth"));
    EXPECT_FALSE(fs::exists(data()));

    // Set but empty turns the account service off, in the environment as in the file.
    std::ofstream(work() / ".env", std::ios::trunc) << "TW_SERVER_URL=\n";
    auto off = serve(port, project);
    ASSERT_TRUE(off);
    httplib::Client off_client("127.0.0.1", port);
    EXPECT_EQ(nlohmann::json::parse(off_client.Get("/api/config")->body)["server_url"], "");
}

// The menu entry's Exec line, run as the desktop runs it (the program found on the PATH), opens
// the window, which the desktop can match to the entry by its class.
TEST_F(PackageTest, MenuEntryOpensTheWindow) {
    test::VirtualDisplay display;
    ASSERT_FALSE(display.display().empty());
    const std::string text = read_file(share() / "applications" / "tallyworth.desktop");
    auto at = text.find("\nExec=");
    ASSERT_NE(at, std::string::npos);
    at += 6;
    std::istringstream exec(text.substr(at, text.find('\n', at) - at));
    std::vector<std::string> argv{"/usr/bin/env", "-C", home().string(),
                                  "PATH=" + (root() / "usr/bin").string() + ":/usr/bin:/bin"};
    for (std::string word; exec >> word;) argv.push_back(word);

    auto env = student_env(display.window_env());
    env["XDG_DATA_DIRS"] = share().string() + ":/usr/share";  // where the desktop finds the icon
    Process app(argv, env);
    ASSERT_TRUE(
        test::eventually([&] { return !display.window_geometry("Tallyworth").empty(); }, std::chrono::seconds(20)))
        << app.out() << app.err();
    EXPECT_EQ(display.tool({"/usr/bin/xprop", "-name", "Tallyworth", "WM_CLASS"}),
              "WM_CLASS(STRING) = \"tallyworth\", \"Tallyworth\"\n");
    // The icon comes from the package's hicolor icon, found through the desktop's data folders.
    EXPECT_TRUE(test::eventually([&] {
        return display.tool({"/usr/bin/xprop", "-name", "Tallyworth", "_NET_WM_ICON"}).find("Icon (48 x 48)") !=
               std::string::npos;
    }));
    // Its place is kept in the data folder under the home folder.
    EXPECT_TRUE(test::eventually([&] { return fs::is_regular_file(data() / "window.json"); }));
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait(), 0) << app.err();
}

}  // namespace
}  // namespace tw
