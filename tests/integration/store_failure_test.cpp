// A database that fails, through the real server: one that stays busy, a read-only data folder,
// a full disk and a damaged file. Writes say why in words, reads answer as if the student had no
// records of that kind, and nothing answers a bare 500.
//
// The read-only folder, the full disk and the damaged file use the headless server as a process
// of its own: a file-size limit is set on the process, and a test that runs as root starts the
// server without the capabilities that let root write where permissions say no (setpriv drops
// CAP_DAC_OVERRIDE and its kin from the bounding set; chmod alone stops no root process).

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "classes/classmem.hpp"
#include "core/config.hpp"
#include "records/db.hpp"
#include "shell/launcher.hpp"
#include "support/http_client.hpp"

// Its own namespace: the names below would meet other files' in the same unity batch.
namespace tw::store_failure_test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;  // answers are compared with their key order

constexpr const char* BUSY = "Couldn’t save just now — the app is busy. Try again in a moment.";
constexpr const char* READ_ONLY = "Couldn’t save — the data folder is read-only.";
constexpr const char* FULL = "Couldn’t save — the disk is full.";
constexpr const char* DAMAGED = "Couldn’t save — the database file is damaged.";

struct Answer {
    int status = 0;
    json body;
};

Answer send(httplib::Client& client, const std::string& method, const std::string& path, const std::string& body = "") {
    auto res = method == "GET"     ? client.Get(path)
               : method == "PUT"   ? client.Put(path, body, "application/json")
               : method == "POST"  ? client.Post(path, body, "application/json")
               : method == "PATCH" ? client.Patch(path, body, "application/json")
                                   : client.Delete(path);
    if (!res) {
        ADD_FAILURE() << method << " " << path << ": no answer";
        return {};
    }
    return {res->status, json::parse(res->body, nullptr, false)};
}

// ---- a database that stays busy ------------------------------------------------------------------

class BusyStore : public test::ServerTest {
protected:
    void TearDown() override {
        db::set_write_patience({});
        ServerTest::TearDown();
    }
};

// Every route that writes, while another writer holds the database for longer than a write waits.
TEST_F(BusyStore, EveryWriteRouteSaysTheAppIsBusyAndKeepsWhatWasThere) {
    auto put_school = send(http(), "PUT", "/api/settings", R"({"school":"Lakeside College"})");
    ASSERT_EQ(put_school.status, 200);
    auto card = send(http(), "POST", "/api/classes/41021/memory", R"({"title":"Office hours","content":"Tue."})");
    ASSERT_EQ(card.body["saved"], true);
    const std::string card_path = "/api/memory/" + std::to_string(card.body["id"].get<std::int64_t>());
    httplib::MultipartFormDataItems items = {{"file", "Week 1 notes", "notes.txt", "text/plain"}};
    auto upload = http().Post("/api/classes/41021/materials", items);
    ASSERT_TRUE(upload);
    const auto material_id = json::parse(upload->body)["id"].get<std::int64_t>();
    auto scenario = send(http(), "POST", "/api/classes/41021/scenarios", R"({"name":"Plan","scores":{"3301302":150}})");
    ASSERT_EQ(scenario.body["saved"], true);
    const std::string scenario_path = "/api/scenarios/" + std::to_string(scenario.body["id"].get<std::int64_t>());

    struct Case {
        const char* name;
        const char* method;
        std::string path;
        std::string body;
        const char* outcome;  // the key the answer puts false
    };
    const Case cases[] = {
        {"syllabus", "PUT", "/api/classes/41021/syllabus", R"({"text":"Pasted syllabus"})", "saved"},
        {"new memory card", "POST", "/api/classes/41021/memory", R"({"title":"Quiz day","content":"Fri."})", "saved"},
        {"memory card edit", "PATCH", card_path, R"({"pinned":true})", "saved"},
        {"school", "PUT", "/api/settings", R"({"school":"Hillcrest"})", "saved"},
        {"preferences", "PUT", "/api/prefs", R"({"theme":"dark"})", "saved"},
        {"instructor pick", "PUT", "/api/classes/41023/instructor-setting", R"({"name":"Thomas Becker"})", "saved"},
        {"instructor pick cleared", "PUT", "/api/classes/41023/instructor-setting", R"({"name":""})", "saved"},
        {"material deleted", "DELETE", "/api/materials/" + std::to_string(material_id), "", "deleted"},
        {"new scenario", "POST", "/api/classes/41021/scenarios", R"({"name":"Other","scores":{}})", "saved"},
        {"scenario edit", "PUT", scenario_path, R"({"scores":{"3301302":10}})", "saved"},
        {"scenario deleted", "DELETE", scenario_path, "", "deleted"},
        {"letter scale", "PUT", "/api/classes/41023/letter-scale", R"({"entries":[{"name":"P","value":70}]})", "saved"},
    };
    db::set_write_patience({std::chrono::milliseconds(20), std::chrono::milliseconds(200)});
    {
        db::Connection holder;
        holder.exec("BEGIN IMMEDIATE");
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            auto answer = send(http(), c.method, c.path, c.body);
            EXPECT_EQ(answer.status, 200);
            EXPECT_EQ(answer.body, json({{c.outcome, false}, {"reason", BUSY}}));
        }
        holder.exec("ROLLBACK");
    }
    db::set_write_patience({});

    EXPECT_EQ(send(http(), "GET", "/api/settings").body, json({{"school", "Lakeside College"}, {"detected", ""}}));
    EXPECT_EQ(send(http(), "GET", "/api/prefs").body, json::object());
    EXPECT_EQ(send(http(), "GET", "/api/classes/41023/instructor-setting").body["overridden"], false);
    EXPECT_EQ(send(http(), "GET", "/api/classes/41021/syllabus").body["record_source"], "canvas");
    const auto cards = classmem::get_cards(config::user_id(), 41021);
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(cards[0].pinned, false);
    EXPECT_EQ(send(http(), "GET", "/api/classes/41021/materials").body["materials"].size(), 1u);
    const auto scenarios = send(http(), "GET", "/api/classes/41021/scenarios").body["scenarios"];
    ASSERT_EQ(scenarios.size(), 1u);
    EXPECT_EQ(scenarios[0]["scores"], json::parse(R"({"3301302":150.0})"));
    EXPECT_EQ(send(http(), "GET", "/api/classes/41023/letter-scale").body["yours"], nullptr);
}

// ---- the headless server over a database on disk --------------------------------------------------

enum class Privileges { Full, PermissionsBind };

class ServerOnDisk : public test::SandboxedTest {
protected:
    void configure(test::ScopedEnv& env) override {
        // The database in a folder of its own, apart from the data folder (which the server
        // refuses to start without being able to write to).
        env.set("DB_PATH", db_path().string());
    }
    void TearDown() override {
        if (fs::exists(db_path().parent_path()))
            fs::permissions(db_path().parent_path(), fs::perms::owner_all, fs::perm_options::add);
        db::close_handles();
    }
    [[nodiscard]] fs::path db_path() const { return dir() / "records" / "app.db"; }

    // The server on a free loopback port, once it answers.
    std::unique_ptr<test::Process> serve(Privileges privileges = Privileges::Full) {
        auto free = launcher::free_loopback_port();
        if (!free) return nullptr;
        port_ = *free;
        std::vector<std::string> argv{TW_SERVER_BIN, "--port", std::to_string(port_)};
        if (privileges == Privileges::PermissionsBind && geteuid() == 0)
            argv.insert(argv.begin(), {"/usr/bin/setpriv", "--bounding-set",
                                       "-dac_override,-dac_read_search,-fowner,-linux_immutable", "--"});
        auto server =
            std::make_unique<test::Process>(argv, std::map<std::string, std::string>{{"DBUS_SESSION_BUS_ADDRESS", ""}});
        client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
        client_->set_connection_timeout(1);
        client_->set_read_timeout(20);
        if (!test::eventually([&] {
                auto res = client_->Get("/api/config");
                return res && res->status == 200;
            }))
            return nullptr;
        return server;
    }
    static void stop(test::Process& server) {
        server.signal(SIGTERM);
        EXPECT_EQ(server.wait(), 0) << server.err();
    }
    httplib::Client& http() { return *client_; }

    // Writes a few records through a first run of the server, which ends cleanly: the file is
    // then whole, its WAL folded in.
    void store_some_records() {
        auto server = serve();
        ASSERT_TRUE(server);
        ASSERT_EQ(send(http(), "PUT", "/api/assignments/4/draft", R"({"text":"first"})").body["saved"], true);
        ASSERT_EQ(send(http(), "PUT", "/api/settings", R"({"school":"Lakeside College"})").status, 200);
        ASSERT_EQ(send(http(), "POST", "/api/marks", R"({"assignment_id":4,"complete":true})").status, 200);
        stop(*server);
    }

    static std::size_t count(const std::string& text, const std::string& fragment) {
        std::size_t n = 0;
        for (auto at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++n;
        return n;
    }

private:
    int port_ = 0;
    std::unique_ptr<httplib::Client> client_;
};

struct WriteCase {
    const char* name;
    const char* method;
    const char* path;
    const char* body;
};
const WriteCase WRITES[] = {
    {"draft", "PUT", "/api/assignments/4/draft", R"({"text":"second"})"},
    {"school", "PUT", "/api/settings", R"({"school":"Hillcrest"})"},
    {"mark", "POST", "/api/marks", R"({"assignment_id":4,"complete":false})"},
};

TEST_F(ServerOnDisk, AReadOnlyDataFolderReadsAsNoRecordsAndWritesSayWhy) {
    store_some_records();
    fs::permissions(db_path(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    fs::permissions(db_path().parent_path(), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                                 fs::perms::group_exec | fs::perms::others_read |
                                                 fs::perms::others_exec);

    auto server = serve(Privileges::PermissionsBind);
    ASSERT_TRUE(server);
    EXPECT_EQ(send(http(), "GET", "/api/config").body["database"],
              json({{"ok", false}, {"problem", "the data folder is read-only"}}));

    // Twice each: the cause is logged once.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(send(http(), "GET", "/api/assignments/4/draft").body, json({{"text", ""}, {"updated_at", nullptr}}));
        EXPECT_EQ(send(http(), "GET", "/api/settings").body, json({{"school", ""}, {"detected", ""}}));
        auto list = send(http(), "GET", "/api/assignments");
        EXPECT_EQ(list.status, 200);
        EXPECT_EQ(list.body["connected"], true);
    }
    for (const auto& c : WRITES) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(send(http(), c.method, c.path, c.body).body, json({{"saved", false}, {"reason", READ_ONLY}}));
    }
    stop(*server);
    EXPECT_EQ(count(server->err(), "draft read failed; answering no draft."), 1u) << server->err();
    EXPECT_EQ(count(server->err(), "mark store read failed"), 1u) << server->err();
}

// A file-size limit on the server stands in for a full disk (root too is held to it).
TEST_F(ServerOnDisk, AFullDiskFailsTheWriteInWordsAndKeepsWhatWasSaved) {
    auto server = serve();
    ASSERT_TRUE(server);
    ASSERT_EQ(send(http(), "PUT", "/api/assignments/4/draft", R"({"text":"first"})").body["saved"], true);
    const rlimit limit{1 << 20, 1 << 20};
    ASSERT_EQ(prlimit(server->pid(), RLIMIT_FSIZE, &limit, nullptr), 0) << std::strerror(errno);

    const json essay{{"text", std::string(2 << 20, 'w')}};
    EXPECT_EQ(send(http(), "PUT", "/api/assignments/4/draft", essay.dump()).body,
              json({{"saved", false}, {"reason", FULL}}));
    EXPECT_EQ(send(http(), "GET", "/api/assignments/4/draft").body["text"], "first");
    // What still fits is saved: the server goes on.
    EXPECT_EQ(send(http(), "PUT", "/api/assignments/4/draft", R"({"text":"second"})").body["saved"], true);
    EXPECT_EQ(send(http(), "GET", "/api/assignments/4/draft").body["text"], "second");
}

std::string bytes_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The drafts table's page turns to garbage while the server is down. The next start finds it,
// says so in the log and in /api/config, reads what is still sound, and never writes to the file.
TEST_F(ServerOnDisk, ADamagedFileIsFoundAtStartAndNeverWritten) {
    store_some_records();
    std::int64_t page = 0, page_size = 0;
    {
        db::Connection conn;
        page =
            *conn.query_one("SELECT rootpage FROM sqlite_schema WHERE name = 'assignment_draft'")->integer("rootpage");
        page_size = *conn.query_one("PRAGMA page_size")->integer("page_size");
    }
    db::close_handles();
    {
        std::fstream file(db_path(), std::ios::binary | std::ios::in | std::ios::out);
        file.seekp((page - 1) * page_size);
        file << std::string(static_cast<std::size_t>(page_size), '\xA5');
    }
    const std::string damaged = bytes_of(db_path());

    auto server = serve();
    ASSERT_TRUE(server);
    EXPECT_EQ(send(http(), "GET", "/api/config").body["database"],
              json({{"ok", false}, {"problem", "the database file is damaged"}}));
    EXPECT_NE(server->err().find("database check: " + db_path().string() + " is damaged ("), std::string::npos)
        << server->err();

    EXPECT_EQ(send(http(), "GET", "/api/assignments/4/draft").body, json({{"text", ""}, {"updated_at", nullptr}}));
    // The settings table is sound, and still read.
    EXPECT_EQ(send(http(), "GET", "/api/settings").body, json({{"school", "Lakeside College"}, {"detected", ""}}));
    for (const auto& c : WRITES) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(send(http(), c.method, c.path, c.body).body, json({{"saved", false}, {"reason", DAMAGED}}));
    }
    stop(*server);
    EXPECT_EQ(bytes_of(db_path()), damaged);
}

}  // namespace
}  // namespace tw::store_failure_test
