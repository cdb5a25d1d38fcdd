#pragma once
// The launcher's pieces that need no window: standard streams, the single-instance lock and the
// way a second start reaches the running window, the window's remembered place, the port, the
// background server and the smoke check.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tw::launcher {

inline constexpr std::string_view ALREADY_RUNNING = "Tallyworth is already running.";

// Points each missing standard stream at the null device.
void ensure_std_streams();

// Process-wide settings both programs start with: a write past a file-size limit fails and is
// reported like a full disk instead of ending the process (SIGXFSZ ignored).
void prepare_process();

// Holds app.lock for the life of the object; the OS frees it on any exit, crashes included.
class InstanceLock {
public:
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    // The lock, or nothing when another process holds it.
    [[nodiscard]] static std::unique_ptr<InstanceLock> acquire(const std::filesystem::path& file);

private:
    explicit InstanceLock(int fd) : fd_(fd) {}
    int fd_;
};

// The running window's doorbell: a socket in the data folder that the lock's holder answers, so
// a second start brings the open window to the front instead of opening another.
class RaiseListener {
public:
    // on_raise runs on the listener's own thread with the start-up token the other start brought
    // (its DESKTOP_STARTUP_ID or XDG_ACTIVATION_TOKEN; empty when it had none), which lets the
    // window take the focus that the desktop gave that start. Only the lock's holder may listen:
    // it replaces whatever socket a crashed holder left behind.
    [[nodiscard]] static std::expected<std::unique_ptr<RaiseListener>, std::string> open(
        const std::filesystem::path& data_dir, std::function<void(const std::string& token)> on_raise);
    ~RaiseListener();  // stops listening and removes the socket
    RaiseListener(const RaiseListener&) = delete;
    RaiseListener& operator=(const RaiseListener&) = delete;

private:
    struct Impl;
    explicit RaiseListener(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Asks the running window to come to the front; true once it said it did. False when nothing
// answers within a few seconds (a smoke check holds the lock, or the holder hangs).
[[nodiscard]] bool ask_running_window_to_raise(const std::filesystem::path& data_dir, const std::string& token);

// The window's size and place as the user left it, kept in the data folder.
inline constexpr std::string_view WINDOW_FILE = "window.json";
struct WindowGeometry {
    int width = 1280;
    int height = 850;
    std::optional<int> x;  // absent where the desktop places windows itself (Wayland)
    std::optional<int> y;
    bool maximized = false;
    bool operator==(const WindowGeometry&) const = default;
};
// A rectangle of the screen that windows may use (a monitor's work area).
struct ScreenArea {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};
// The saved geometry, or the first window's when there is none or it cannot be read.
[[nodiscard]] WindowGeometry load_window_geometry(const std::filesystem::path& file);
[[nodiscard]] bool save_window_geometry(const std::filesystem::path& file, const WindowGeometry& geometry);
// The geometry made to fit the screens there are now: a size no larger than the largest work
// area (and no smaller than a usable window), and the place dropped when the window's title bar
// would land on no screen, such as a monitor since unplugged.
[[nodiscard]] WindowGeometry fit_window_geometry(WindowGeometry geometry, const std::vector<ScreenArea>& screens);

// Creates the data folder when missing and proves it writable; otherwise the sentence to show,
// naming the folder. Runs before the lock, so an unusable folder is never "already running".
[[nodiscard]] std::expected<void, std::string> check_data_folder(const std::filesystem::path& dir);

// A port the system reports free on 127.0.0.1.
[[nodiscard]] std::expected<int, std::string> free_loopback_port();

// The HTTP app on 127.0.0.1:port in a background thread.
class BackgroundServer {
public:
    explicit BackgroundServer(int port);
    ~BackgroundServer();
    BackgroundServer(const BackgroundServer&) = delete;
    BackgroundServer& operator=(const BackgroundServer&) = delete;

    // Polls every 0.05 s until the server accepts connections; the reason when it failed first.
    [[nodiscard]] std::expected<void, std::string> wait_started();
    void request_exit();
    [[nodiscard]] std::string base_url() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// One GET of {base_url}/api/config with a 10-second time-out: the status, or the reason the
// request could not be made.
[[nodiscard]] std::expected<int, std::string> smoke_status(const std::string& base_url);

}  // namespace tw::launcher
