#pragma once
// A virtual X server for the tests of the real window, on a display number it picks itself, and
// the X tools that look at (and move) what is on it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "support/testkit.hpp"

namespace tw::test {

class VirtualDisplay {
public:
    VirtualDisplay() {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            int null_fd = open("/dev/null", O_RDWR);
            dup2(null_fd, 0);
            dup2(null_fd, 1);
            dup2(null_fd, 2);
            const std::string fd = std::to_string(fds[1]);
            // -noreset: by default the server resets when its last client leaves, and a window
            // starting in that moment finds no display.
            execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1400x950x24", "-nolisten", "tcp",
                  "-noreset", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        // Xvfb writes the display's number once it accepts clients.
        std::string number;
        pollfd wait_for{fds[0], POLLIN, 0};
        char c = 0;
        while (poll(&wait_for, 1, 10000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
        close(fds[0]);
        if (!number.empty()) display_ = ":" + number;
    }
    ~VirtualDisplay() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    // ":N", or empty when the server did not start.
    [[nodiscard]] const std::string& display() const { return display_; }

    // What the window needs on a virtual display in a container: no WebKit sandbox (it needs user
    // namespaces), no GPU, and no desktop session to talk to.
    [[nodiscard]] std::map<std::string, std::string> window_env() const {
        return {{"DISPLAY", display_},
                {"WAYLAND_DISPLAY", ""},
                {"DBUS_SESSION_BUS_ADDRESS", ""},
                {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1"},
                {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
                {"LIBGL_ALWAYS_SOFTWARE", "1"}};
    }

    // An X tool's standard output (xwininfo, xprop, xdotool), run against this display.
    [[nodiscard]] std::string tool(std::vector<std::string> argv) const {
        Process p(std::move(argv), {{"DISPLAY", display_}});
        (void)p.wait(std::chrono::seconds(10));
        return p.out();
    }

    // The names of the top-level windows, top-most first.
    [[nodiscard]] std::vector<std::string> stack() const {
        std::vector<std::string> names;
        std::string listing = tool({"/usr/bin/xwininfo", "-root", "-children"});
        std::size_t at = 0;
        while ((at = listing.find("\n     0x", at)) != std::string::npos) {
            ++at;
            auto open = listing.find('"', at);
            auto close = open == std::string::npos ? open : listing.find('"', open + 1);
            auto end = listing.find('\n', at);
            if (close != std::string::npos && close < end) names.push_back(listing.substr(open + 1, close - open - 1));
        }
        return names;
    }

    // The window titled `name` as "WIDTHxHEIGHT+X+Y", or empty when there is none.
    [[nodiscard]] std::string window_geometry(const std::string& name) const {
        const std::string info = tool({"/usr/bin/xwininfo", "-name", name});
        auto field = [&](const std::string& key) {
            auto at = info.find(key);
            if (at == std::string::npos) return std::string();
            at = info.find_first_not_of(' ', at + key.size());
            return info.substr(at, info.find('\n', at) - at);
        };
        const std::string x = field("Absolute upper-left X:"), y = field("Absolute upper-left Y:");
        const std::string width = field("Width:"), height = field("Height:");
        if (x.empty() || y.empty() || width.empty() || height.empty()) return "";
        return width + "x" + height + "+" + x + "+" + y;
    }

private:
    pid_t pid_ = -1;
    std::string display_;
};

}  // namespace tw::test
