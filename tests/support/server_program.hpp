#pragma once
// The server program itself, for the benchmarks that weigh it from outside: on a free loopback
// port, over the demo account and a data folder of its own, without a password.

#include <chrono>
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
// never answered within ten seconds.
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
        std::chrono::seconds(10));
    return up ? std::move(program) : nullptr;
}

}  // namespace tw::test
