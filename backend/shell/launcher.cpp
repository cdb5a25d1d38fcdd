#include "shell/launcher.hpp"

#include <malloc.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "core/json.hpp"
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

namespace {

namespace fs = std::filesystem;

constexpr std::string_view RAISE_SOCKET = "app.sock";
constexpr std::string_view RAISE_REQUEST = "raise";
constexpr std::string_view RAISE_ANSWER = "raised";
constexpr std::size_t MAX_TOKEN = 256;
constexpr std::chrono::seconds KNOCK_LIMIT{3};

// A Unix socket's address holds about a hundred bytes; a deeper data folder is reached through
// this process's handle on it. The handle, when one was needed, stays open with the address.
struct SocketAddress {
    sockaddr_un addr{};
    int dir_fd = -1;
    ~SocketAddress() {
        if (dir_fd >= 0) close(dir_fd);
    }
};

std::expected<std::unique_ptr<SocketAddress>, std::string> socket_address(const fs::path& dir) {
    auto address = std::make_unique<SocketAddress>();
    address->addr.sun_family = AF_UNIX;
    std::string path = (dir / RAISE_SOCKET).string();
    if (path.size() >= sizeof address->addr.sun_path) {
        address->dir_fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (address->dir_fd < 0) return std::unexpected(std::string("cannot open ") + dir.string());
        path = "/proc/self/fd/" + std::to_string(address->dir_fd) + "/" + std::string(RAISE_SOCKET);
    }
    std::memcpy(address->addr.sun_path, path.c_str(), path.size() + 1);
    return address;
}

void set_timeout(int fd, int option, std::chrono::milliseconds limit) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
    setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

// One line of at most `limit` bytes, without its newline; nothing on a time-out or a longer line.
std::optional<std::string> read_line(int fd, std::size_t limit) {
    std::string line;
    char c = 0;
    while (line.size() <= limit) {
        ssize_t got = read(fd, &c, 1);
        if (got == 1 && c == '\n') return line;
        if (got != 1) return std::nullopt;
        line.push_back(c);
    }
    return std::nullopt;
}

// A start-up token as the desktop writes it is printable ASCII; anything else is dropped.
std::string clean_token(std::string_view raw) {
    std::string token;
    for (char c : raw.substr(0, MAX_TOKEN))
        if (c > ' ' && c < 0x7f) token.push_back(c);
    return token;
}

bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t sent = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

}  // namespace

struct RaiseListener::Impl {
    fs::path socket_file;
    std::unique_ptr<SocketAddress> address;  // keeps a deep folder's handle open
    int listen_fd = -1;
    int wake[2] = {-1, -1};
    std::function<void(const std::string&)> on_raise;
    std::thread thread;

    void answer(int fd) const {
        // Only this user's programs may ring.
        ucred peer{};
        socklen_t len = sizeof peer;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != getuid()) return;
        set_timeout(fd, SO_RCVTIMEO, std::chrono::seconds(1));
        set_timeout(fd, SO_SNDTIMEO, std::chrono::seconds(1));
        auto line = read_line(fd, RAISE_REQUEST.size() + 1 + MAX_TOKEN);
        if (!line || line->rfind(RAISE_REQUEST, 0) != 0) return;
        std::string_view rest = std::string_view(*line).substr(RAISE_REQUEST.size());
        if (!rest.empty() && rest.front() != ' ') return;
        on_raise(clean_token(rest));
        (void)send_all(fd, std::string(RAISE_ANSWER) + "\n");
    }

    void run() const {
        for (;;) {
            pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents) return;
            if (!(fds[0].revents & POLLIN)) continue;
            int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            answer(fd);
            close(fd);
        }
    }
};

RaiseListener::RaiseListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::expected<std::unique_ptr<RaiseListener>, std::string> RaiseListener::open(
    const fs::path& data_dir, std::function<void(const std::string& token)> on_raise) {
    auto impl = std::make_unique<Impl>();
    impl->socket_file = data_dir / RAISE_SOCKET;
    impl->on_raise = std::move(on_raise);
    auto address = socket_address(data_dir);
    if (!address) return std::unexpected(address.error());
    impl->address = std::move(*address);
    auto fail = [&](const char* what) {
        std::string reason = std::string(what) + " " + impl->socket_file.string() + ": " + std::strerror(errno);
        if (impl->listen_fd >= 0) close(impl->listen_fd);
        return std::unexpected(reason);
    };
    impl->listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (impl->listen_fd < 0) return fail("no socket for");
    // A crashed holder's socket is in the way; the lock says no one else answers on it.
    unlink(impl->address->addr.sun_path);
    if (bind(impl->listen_fd, reinterpret_cast<const sockaddr*>(&impl->address->addr), sizeof impl->address->addr) != 0)
        return fail("cannot bind");
    chmod(impl->address->addr.sun_path, 0600);
    if (listen(impl->listen_fd, 8) != 0) return fail("cannot listen on");
    if (pipe2(impl->wake, O_CLOEXEC) != 0) return fail("no pipe for");
    impl->thread = std::thread([raw = impl.get()] { raw->run(); });
    return std::unique_ptr<RaiseListener>(new RaiseListener(std::move(impl)));
}

RaiseListener::~RaiseListener() {
    (void)!write(impl_->wake[1], "x", 1);
    if (impl_->thread.joinable()) impl_->thread.join();
    unlink(impl_->address->addr.sun_path);
    close(impl_->listen_fd);
    close(impl_->wake[0]);
    close(impl_->wake[1]);
}

bool ask_running_window_to_raise(const fs::path& data_dir, const std::string& token) {
    auto address = socket_address(data_dir);
    if (!address) return false;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    set_timeout(fd, SO_SNDTIMEO, KNOCK_LIMIT);
    set_timeout(fd, SO_RCVTIMEO, KNOCK_LIMIT);
    bool raised = false;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&(*address)->addr), sizeof(*address)->addr) == 0 &&
        send_all(fd, std::string(RAISE_REQUEST) + " " + clean_token(token) + "\n")) {
        auto reply = read_line(fd, RAISE_ANSWER.size());
        raised = reply && *reply == RAISE_ANSWER;
    }
    close(fd);
    return raised;
}

namespace {

constexpr int MIN_WIDTH = 480;
constexpr int MIN_HEIGHT = 360;
constexpr int MAX_SIDE = 16384;
// How much of the title bar must stay on a screen for the window to be grabbed and moved.
constexpr int GRAB_WIDTH = 64;
constexpr int TITLE_HEIGHT = 32;

}  // namespace

WindowGeometry load_window_geometry(const fs::path& file) {
    WindowGeometry geometry;
    std::ifstream in(file);
    if (!in) return geometry;
    auto saved = json::Json::parse(in, nullptr, /*allow_exceptions=*/false);
    auto width = json::integer(saved, "width");
    auto height = json::integer(saved, "height");
    if (!width || !height || *width < 1 || *height < 1 || *width > MAX_SIDE || *height > MAX_SIDE) return geometry;
    geometry.width = static_cast<int>(*width);
    geometry.height = static_cast<int>(*height);
    auto x = json::integer(saved, "x");
    auto y = json::integer(saved, "y");
    if (x && y && std::abs(*x) <= MAX_SIDE * 4 && std::abs(*y) <= MAX_SIDE * 4) {
        geometry.x = static_cast<int>(*x);
        geometry.y = static_cast<int>(*y);
    }
    geometry.maximized = json::boolean(saved, "maximized").value_or(false);
    return geometry;
}

bool save_window_geometry(const fs::path& file, const WindowGeometry& geometry) {
    json::Ordered saved = {{"width", geometry.width},
                           {"height", geometry.height},
                           {"x", json::or_null(geometry.x)},
                           {"y", json::or_null(geometry.y)},
                           {"maximized", geometry.maximized}};
    // Written aside and moved into place, so a crash mid-write leaves the old file whole.
    fs::path part = file;
    part += ".part";
    {
        std::ofstream out(part, std::ios::trunc);
        out << saved.dump() << "\n";
        if (!out.flush()) return false;
    }
    std::error_code ec;
    fs::rename(part, file, ec);
    if (ec) fs::remove(part, ec);
    return !ec;
}

WindowGeometry fit_window_geometry(WindowGeometry geometry, const std::vector<ScreenArea>& screens) {
    int widest = screens.empty() ? MAX_SIDE : 0;
    int tallest = screens.empty() ? MAX_SIDE : 0;
    for (const auto& s : screens) {
        widest = std::max(widest, s.width);
        tallest = std::max(tallest, s.height);
    }
    geometry.width = std::clamp(geometry.width, std::min(MIN_WIDTH, widest), widest);
    geometry.height = std::clamp(geometry.height, std::min(MIN_HEIGHT, tallest), tallest);
    if (geometry.x && geometry.y && !screens.empty()) {
        const int x = *geometry.x;
        const int y = *geometry.y;
        bool reachable = std::any_of(screens.begin(), screens.end(), [&](const ScreenArea& s) {
            int overlap = std::min(x + geometry.width, s.x + s.width) - std::max(x, s.x);
            return overlap >= GRAB_WIDTH && y >= s.y && y + TITLE_HEIGHT <= s.y + s.height;
        });
        if (!reachable) geometry.x = geometry.y = std::nullopt;
    }
    return geometry;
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
