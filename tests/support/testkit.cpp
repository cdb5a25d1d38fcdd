/*
 * Builds the surroundings a test runs in and takes them down again. The order matters: the
 * environment is arranged first, config::load() then reads it, and a server starts only over a
 * loaded configuration. The fixtures hold their temp folder before their environment, so on
 * destruction the old variables come back before the folder is deleted. A LiveServer runs inside
 * the test's own process on a second thread, while a Process is a forked program whose output goes
 * through files.
 */
#include "support/testkit.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>

#include "core/config.hpp"
#include "core/keychain.hpp"
#include "shell/server.hpp"
#include "support/http_client.hpp"

namespace tw::test {

namespace fs = std::filesystem;

// create_directory answers true only for a folder it made itself, so a name already taken leads to
// another draw and two tests never share a folder.
TempDir::TempDir() {
    std::random_device rd;
    auto base = fs::temp_directory_path();
    for (;;) {
        path_ = base / ("tw-test-" + std::to_string(rd()));
        std::error_code ec;
        if (fs::create_directory(path_, ec)) break;
    }
}

// The error_code overload keeps a failed removal from throwing out of the destructor.
TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

// An empty optional records that the variable did not exist, so it is unset again, not left behind
// as an empty string.
ScopedEnv::~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
        if (old)
            setenv(name.c_str(), old->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
    // Only the first change of a name is saved. With X=a outside, set("X", "b") and then set("X",
    // "c") still restore a. The value is copied because setenv may invalidate the pointer getenv
    // gave.
    if (!saved_.contains(name)) {
        const char* old = std::getenv(name.c_str());
        saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::unset(const std::string& name) {
    if (!saved_.contains(name)) {
        const char* old = std::getenv(name.c_str());
        saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    unsetenv(name.c_str());
}

fs::path source_dir() {
    return TW_SOURCE_DIR;
}

// Needs a loaded configuration, since the path comes from it. The explicit flush makes a failed
// write show up here as a test failure.
void replace_database_with_garbage() {
    const fs::path db = config::settings().db_path;
    std::error_code ec;
    fs::remove(db, ec);
    std::ofstream garbage(db, std::ios::binary | std::ios::trunc);
    garbage << "this is not an SQLite database, only text long enough to fill a header";
    if (!garbage.flush()) ADD_FAILURE() << "could not write " << db;
}

namespace {

// Every variable the configuration reads; a test starts with none of them set.
constexpr const char* CONFIG_VARIABLES[] = {"CANVAS_BASE_URL",
                                            "CANVAS_TOKEN",
                                            "TW_SERVER_URL",
                                            "CANVAS_ENROLLMENT_STATE",
                                            "CANVAS_SOURCE",
                                            "USER_ID",
                                            "APP_PASSWORD",
                                            "APP_ALLOWED_HOSTS",
                                            "APP_SECRET",
                                            "TIMEZONE",
                                            "DB_PATH",
                                            "UPLOADS_DIR",
                                            "OPENROUTER_API_KEY",
                                            "AI_DEFAULT_MODEL",
                                            "AI_SCAN_MODEL",
                                            "AI_SUMMARY_MODEL",
                                            "AI_STUDY_MODEL",
                                            "AI_VISION_MODELS",
                                            "AI_PROMPT_CHAR_BUDGET",
                                            "AI_CLASS_PROMPT_CHAR_BUDGET",
                                            "AI_CLASS_CHAT_SOFT_CAP",
                                            "YOUTUBE_PROXY_URL",
                                            "TW_OPENROUTER_URL",
                                            "TW_RMP_URL",
                                            "TW_RMP_CREDENTIAL",
                                            "TW_YOUTUBE_URL",
                                            "TW_DATA_DIR"};

}  // namespace

Sandbox::Sandbox() {
    for (const char* name : CONFIG_VARIABLES) env_.unset(name);
    // TW_DATA_DIR is among the variables just cleared, so it has to be set after the loop.
    env_.set("TW_DATA_DIR", (dir() / "data").string());
    keychain::set_backend(std::make_shared<keychain::MemoryBackend>());
    reload();
}

void Sandbox::reload() {
    if (auto loaded = config::load(); !loaded) {
        std::fprintf(stderr, "the sandbox's configuration did not load: %s\n", loaded.error().c_str());
        // Outside a fixture there is no test to fail, so the program ends here; abort() runs no
        // destructors, and the temp folder stays on disk.
        std::abort();
    }
}

void SandboxedTest::SetUp() {
    for (const char* name : CONFIG_VARIABLES) env_.unset(name);
    env_.set("TW_DATA_DIR", (dir() / "data").string());
    // The keychain is a fresh in-memory one: tests never touch the user's real keychain.
    keychain::set_backend(std::make_shared<keychain::MemoryBackend>());
    // Runs after the defaults and before the load, so an override can replace even TW_DATA_DIR.
    configure(env_);
    reload();
}

void SandboxedTest::reload() {
    auto loaded = config::load();
    // A failed assertion returns from this function only, so a caller carries on; when it happens
    // during SetUp, GoogleTest skips the test body.
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
}

// The thread runs on the server, so it is declared after it and destroyed first. It must be joined
// by then, as destroying a joinable std::thread ends the program.
struct LiveServer::Impl {
    Impl(app::Frame frame, const app::ServerLimits& limits) : server(std::move(frame), limits) {}
    app::Server server;
    std::thread thread;
};

LiveServer::LiveServer() : LiveServer(app::Frame()) {}

LiveServer::LiveServer(app::Frame frame) : LiveServer(std::move(frame), app::ServerLimits{}) {}

LiveServer::LiveServer(app::Frame frame, const app::ServerLimits& limits)
    : impl_(std::make_unique<Impl>(std::move(frame), limits)) {
    // Port 0 lets the system pick a free one. Binding before the thread starts makes the number
    // known here.
    auto bound = impl_->server.bind("127.0.0.1", 0);
    if (!bound) throw std::runtime_error(bound.error());
    port_ = *bound;
    impl_->thread = std::thread([this] { impl_->server.listen(); });
    if (!eventually([this] { return impl_->server.is_running(); })) throw std::runtime_error("server did not start");
}

LiveServer::~LiveServer() {
    stop();
}

// May be called again, as the destructor does after a test's own stop(): the joinable() check
// skips a second join.
void LiveServer::stop() {
    impl_->server.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

app::Server& LiveServer::engine() {
    return impl_->server;
}

std::string LiveServer::url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

std::unique_ptr<httplib::Client> LiveServer::client() const {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", port_);
    c->set_connection_timeout(10);
    c->set_read_timeout(10);
    c->set_write_timeout(10);
    return c;
}

// Defined here because httplib::Client and LiveServer::Impl are complete types only in this file,
// and destroying the unique_ptr members needs that.
ServerTest::ServerTest() = default;
ServerTest::~ServerTest() = default;

void ServerTest::SetUp() {
    SandboxedTest::SetUp();
    server_ = std::make_unique<LiveServer>();
    client_ = server_->client();
}

void ServerTest::TearDown() {
    // The client goes first, so it is gone before the server stops and its thread is joined.
    client_.reset();
    server_.reset();
}

// The configuration is not loaded again, and the port is chosen anew. References taken earlier
// from http() or server() dangle afterwards.
void ServerTest::restart() {
    client_.reset();
    server_.reset();
    server_ = std::make_unique<LiveServer>();
    client_ = server_->client();
}

namespace {

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

Process::Process(std::vector<std::string> argv, const std::map<std::string, std::string>& env_changes) {
    static std::atomic<int> counter{0};
    // The process id separates test programs running side by side, the counter the children of one
    // program.
    auto base = std::filesystem::temp_directory_path() /
                ("tw-proc-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
    out_file_ = base.string() + ".out";
    err_file_ = base.string() + ".err";
    pid_t child = fork();
    if (child == 0) {
        for (const auto& [k, v] : env_changes) {
            if (v.empty())
                unsetenv(k.c_str());
            else
                setenv(k.c_str(), v.c_str(), 1);
        }
        FILE* out = std::fopen(out_file_.c_str(), "w");
        FILE* err = std::fopen(err_file_.c_str(), "w");
        if (out) dup2(fileno(out), 1);
        if (err) dup2(fileno(err), 2);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        // execv does not search PATH, so argv[0] must be a path. It returns only on failure; _exit
        // then skips the exit handlers and stdio buffers copied from the parent, and wait()
        // reports 127.
        execv(args[0], args.data());
        _exit(127);
    }
    pid_ = child;
}

Process::~Process() {
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        (void)wait(std::chrono::seconds(5));
    }
    std::error_code ec;
    std::filesystem::remove(out_file_, ec);
    std::filesystem::remove(err_file_, ec);
}

std::optional<int> Process::wait(std::chrono::milliseconds deadline) {
    // A child can be reaped only once, so its result is kept for later calls.
    if (status_) return status_;
    auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
        int raw = 0;
        pid_t done = waitpid(pid_, &raw, WNOHANG);
        if (done == pid_) {
            // An exit code of 3 gives 3; death by SIGKILL (9) gives 137.
            status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            return status_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

void Process::signal(int sig) {
    // Once the child is reaped its id may belong to another process, so nothing is sent.
    if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

// Reads the file as it is now, so a child still running may have written only part of its output.
std::string Process::out() const {
    return slurp(out_file_);
}
std::string Process::err() const {
    return slurp(err_file_);
}

}  // namespace tw::test
