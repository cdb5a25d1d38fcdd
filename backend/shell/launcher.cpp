#include "shell/launcher.hpp"

#include <malloc.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "core/net.hpp"
#include "shell/server.hpp"

namespace tw::launcher {

void ensure_std_streams() {
    int null_fd = -1;
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1) continue;
        if (null_fd == -1) null_fd = open("/dev/null", O_WRONLY);
        if (null_fd == -1) return;
        if (null_fd != fd) dup2(null_fd, fd);
    }
    if (null_fd > 2) close(null_fd);
}

void prepare_process() {
    std::signal(SIGXFSZ, SIG_IGN);
    // Memory goes back to the system after large requests. The server's threads are fixed in
    // number, so a few arenas serve them; a block of 1 MiB or more is mapped on its own and
    // unmapped when freed (a fixed threshold: glibc would otherwise raise it after the first
    // large free and keep every later upload's buffers in the heap); and a heap top this much
    // larger than its use is returned.
    mallopt(M_ARENA_MAX, 4);
    mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 4 * 1024 * 1024);
}

InstanceLock::~InstanceLock() {
    if (fd_ >= 0) close(fd_);
}

std::unique_ptr<InstanceLock> InstanceLock::acquire(const std::filesystem::path& file) {
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return nullptr;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return nullptr;
    }
    return std::unique_ptr<InstanceLock>(new InstanceLock(fd));
}

std::expected<int, std::string> free_loopback_port() {
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    if (sock < 0) return std::unexpected("no socket for the port check");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    int port = -1;
    if (bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    close(sock);
    if (port <= 0) return std::unexpected("no free port on 127.0.0.1");
    return port;
}

struct BackgroundServer::Impl {
    int port = 0;
    app::Server server;
    std::atomic<bool> failed{false};
    std::mutex mutex;
    std::string reason;
};

BackgroundServer::BackgroundServer(int port) : impl_(std::make_shared<Impl>()) {
    impl_->port = port;
    // The thread owns a share of the server, so the process may end while it still runs.
    std::thread([impl = impl_] {
        auto bound = impl->server.bind("127.0.0.1", impl->port);
        if (!bound) {
            std::lock_guard lock(impl->mutex);
            impl->reason = bound.error();
            impl->failed = true;
            return;
        }
        if (!impl->server.listen()) {
            std::lock_guard lock(impl->mutex);
            impl->reason = "the server stopped before it accepted connections";
            impl->failed = true;
        }
    }).detach();
}

BackgroundServer::~BackgroundServer() {
    request_exit();
}

std::expected<void, std::string> BackgroundServer::wait_started() {
    for (;;) {
        if (impl_->server.is_running()) return {};
        if (impl_->failed) {
            std::lock_guard lock(impl_->mutex);
            return std::unexpected(impl_->reason);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void BackgroundServer::request_exit() {
    impl_->server.stop();
}

std::string BackgroundServer::base_url() const {
    return "http://127.0.0.1:" + std::to_string(impl_->port);
}

std::expected<void, std::string> check_data_folder(const std::filesystem::path& dir) {
    auto refuse = [&](const std::string& why) {
        return std::unexpected("Tallyworth cannot use its data folder " + dir.string() + ": " + why + ".");
    };
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return refuse(ec.message());
    if (!std::filesystem::is_directory(dir, ec)) return refuse("it is not a folder");
    // Writing is what the database, the lock and the session secret need; try it.
    std::string probe = (dir / ".write-check.XXXXXX").string();
    int fd = mkstemp(probe.data());
    if (fd < 0) return refuse(std::strerror(errno));
    close(fd);
    unlink(probe.c_str());
    return {};
}

std::expected<int, std::string> smoke_status(const std::string& base_url) {
    constexpr std::chrono::milliseconds LIMIT = std::chrono::seconds(10);
    auto reply = net::fetch(net::RequestBuilder(base_url, "/api/config").timeout(LIMIT).total_timeout(LIMIT).build());
    if (!reply.connected) return std::unexpected("GET /api/config failed: " + reply.error);
    return static_cast<int>(reply.status);
}

}  // namespace tw::launcher
