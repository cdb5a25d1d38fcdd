#pragma once
// The server program itself, for the benchmarks that weigh it from outside: on a free loopback
// port, over the demo account and a data folder of its own, without a password.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <sstream>
#include <vector>

#include <unistd.h>
#include <memory>
#include <optional>
#include <string>

#include <httplib.h>

#include "shell/launcher.hpp"
#include "support/testkit.hpp"

namespace tw::test {

struct ServerProgram {
    TempDir data;
    int port = 0;
    std::unique_ptr<Process> process;
};

// The program at `binary`, started and answering /api/config; nothing when it could not start or
// never answered within a minute (a sanitized build on a busy machine can take many seconds).
[[nodiscard]] inline std::unique_ptr<ServerProgram> start_server_program(const std::string& binary) {
    auto program = std::make_unique<ServerProgram>();
    auto port = launcher::free_loopback_port();
    if (!port) return nullptr;
    program->port = *port;
    program->process =
        std::make_unique<Process>(std::vector<std::string>{binary, "--port", std::to_string(*port)},
                                  std::map<std::string, std::string>{{"TW_DATA_DIR", program->data.path().string()},
                                                                     {"CANVAS_TOKEN", ""},
                                                                     {"CANVAS_BASE_URL", ""},
                                                                     {"CANVAS_SOURCE", "fixtures"},
                                                                     {"DBUS_SESSION_BUS_ADDRESS", ""},
                                                                     {"APP_PASSWORD", ""}});
    httplib::Client client("127.0.0.1", *port);
    const bool up = eventually(
        [&] {
            auto res = client.Get("/api/config");
            return res && res->status == 200;
        },
        std::chrono::seconds(60));
    return up ? std::move(program) : nullptr;
}

// The value at fraction `p` (0 to 1) of the sorted values, nearest rank; 0 for none.
[[nodiscard]] inline double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

// CPU seconds (user and system) a process has used so far; a busy machine stretches the wall
// clock but not this.
[[nodiscard]] inline double cpu_seconds(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // Fields after the command's closing parenthesis; utime and stime are the 12th and 13th.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 1; i <= 13 && rest >> field; ++i)
        if (i >= 12) ticks += std::stod(field);
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace tw::test
