#pragma once
// The launcher's pieces that need no window: standard streams, the single-instance lock, the
// port, the background server and the smoke check.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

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
