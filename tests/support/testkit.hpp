#pragma once
// The fixture ladder every test climbs: a temp folder, then a loaded configuration that points
// into it, then (for integration tests) the real server on a loopback port.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

// The HTTP client of the integration tests (support/http_client.hpp); unit tests never see it.
namespace httplib {
class Client;
}

namespace tw::app {
class Frame;
struct ServerLimits;
class Server;
}  // namespace tw::app

namespace tw::test {

// A fresh folder, removed with everything in it when the object dies.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Sets environment variables for the life of the object and restores the old values after.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    void set(const std::string& name, const std::string& value);
    void unset(const std::string& name);

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// The same sandbox outside a test fixture (benchmarks): a temporary data folder, every
// configuration variable cleared, an in-memory keychain, the configuration loaded. A
// configuration that does not load ends the program.
class Sandbox {
public:
    Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    [[nodiscard]] const std::filesystem::path& dir() const { return tmp_.path(); }
    [[nodiscard]] ScopedEnv& env() { return env_; }
    // Loads the configuration again after changing variables through env().
    void reload();

private:
    TempDir tmp_;
    ScopedEnv env_;
};

// A test with its own data folder and a configuration loaded from a clean environment:
// DB_PATH, UPLOADS_DIR and the data folder live in the temp folder, Canvas is unset and the
// keychain is out of reach. Override configure() to set more variables before the load.
class SandboxedTest : public ::testing::Test {
protected:
    void SetUp() override;
    virtual void configure(ScopedEnv& /*env*/) {}
    // Reloads the configuration after changing variables through env().
    void reload();

    [[nodiscard]] const std::filesystem::path& dir() const { return tmp_.path(); }
    [[nodiscard]] ScopedEnv& env() { return env_; }

private:
    TempDir tmp_;
    ScopedEnv env_;
};

// The real HTTP app on 127.0.0.1 and a free port, in this process, stopped on destruction.
class LiveServer {
public:
    LiveServer();
    explicit LiveServer(app::Frame frame);                          // a server over a given route table
    LiveServer(app::Frame frame, const app::ServerLimits& limits);  // ... with its own deadlines and caps
    ~LiveServer();
    LiveServer(const LiveServer&) = delete;
    LiveServer& operator=(const LiveServer&) = delete;

    [[nodiscard]] int port() const { return port_; }
    [[nodiscard]] std::string url() const;
    // A client with 10-second time-outs; Host is 127.0.0.1:port.
    [[nodiscard]] std::unique_ptr<httplib::Client> client() const;
    [[nodiscard]] app::Server& engine();
    // Stops the server now (the destructor does it otherwise), e.g. to time a shutdown.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
};

// A SandboxedTest with the server running over its configuration.
class ServerTest : public SandboxedTest {
protected:
    ServerTest();
    ~ServerTest() override;
    void SetUp() override;
    void TearDown() override;
    [[nodiscard]] httplib::Client& http() { return *client_; }
    [[nodiscard]] LiveServer& server() { return *server_; }
    // Restarts the server (same data folder), for tests of what survives a restart.
    void restart();

private:
    std::unique_ptr<LiveServer> server_;
    std::unique_ptr<httplib::Client> client_;
};

// Polls until pred() holds or the deadline passes; every wait in a test has a deadline.
template <typename Pred>
[[nodiscard]] bool eventually(Pred pred, std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
    auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

[[nodiscard]] std::filesystem::path source_dir();

// Puts a file that is not a database where the configured database is: from then on every store
// read and write fails, as with a corrupted disk. The old file is removed first, since one
// overwritten in place could still be read through the connections the stores keep open.
void replace_database_with_garbage();

}  // namespace tw::test

namespace tw::test {

// A child process with its standard output and error captured; killed on destruction if still
// running. The environment is this process's plus the given changes (an empty value unsets).
class Process {
public:
    Process(std::vector<std::string> argv, const std::map<std::string, std::string>& env_changes);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    [[nodiscard]] int pid() const { return pid_; }
    // The exit code (or 128 + signal), or nothing when it did not end within the deadline.
    [[nodiscard]] std::optional<int> wait(std::chrono::milliseconds deadline = std::chrono::seconds(20));
    void signal(int sig);
    [[nodiscard]] std::string out() const;
    [[nodiscard]] std::string err() const;

private:
    int pid_ = -1;
    std::optional<int> status_;
    std::filesystem::path out_file_;
    std::filesystem::path err_file_;
};

}  // namespace tw::test
