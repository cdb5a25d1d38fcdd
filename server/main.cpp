// tallyworth-server: the HTTP app without a window, for development and hosting.
//   tallyworth-server [--host 127.0.0.1] [--port 8000]

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/config.hpp"
#include "core/log.hpp"
#include "core/pool.hpp"
#include "records/db.hpp"
#include "shell/launcher.hpp"
#include "shell/server.hpp"

namespace {

constexpr std::chrono::seconds BACKGROUND_GRACE{1};

bool is_loopback(const std::string& host) {
    if (host == "localhost") return true;
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

int usage() {
    std::fputs("usage: tallyworth-server [--host HOST] [--port PORT]\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    tw::launcher::prepare_process();
    std::string host = "127.0.0.1";
    int port = 8000;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if ((arg == "--host" || arg == "--port") && i + 1 < argc) {
            std::string value = argv[++i];
            if (arg == "--host") {
                host = value;
            } else {
                char* end = nullptr;
                long p = std::strtol(value.c_str(), &end, 10);
                if (*end != '\0' || p < 0 || p > 65535) return usage();
                port = static_cast<int>(p);
            }
        } else {
            return usage();
        }
    }

    if (auto loaded = tw::config::load(); !loaded) {
        std::fprintf(stderr, "%s\n", loaded.error().c_str());
        return 1;
    }
    auto log = tw::log::get("server");
    tw::log::set_level(spdlog::level::info);

    // An unusable data folder would otherwise surface as failed requests much later.
    if (auto usable = tw::launcher::check_data_folder(tw::config::settings().data_dir); !usable) {
        log->error("{}", usable.error());
        return 1;
    }

    // A gate that nothing enforces would put the student's data on the network.
    if (!is_loopback(host) && !tw::config::app_password()) {
        log->error("refusing to listen on {}: set APP_PASSWORD to serve beyond this machine.", host);
        return 1;
    }

    // Signals go to one waiting thread, which stops the server cleanly.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    tw::app::Server server;
    auto bound = server.bind(host, port);
    if (!bound) {
        log->error("{}", bound.error());
        return 1;
    }
    std::thread waiter([&] {
        int sig = 0;
        sigwait(&signals, &sig);
        log->info("stopping on signal {}", sig);
        server.stop();
    });
    waiter.detach();

    log->info("Tallyworth serving on http://{}:{}", host.find(':') == std::string::npos ? host : "[" + host + "]",
              *bound);
    bool served = server.listen();
    // stop() has already given answers in progress their grace period. A handler still waiting
    // on a slow service must not hold the exit (nor meet the statics being destroyed under it).
    server.stop();
    // Background work (a scan, a study tool, a summary) gets a moment to write its row; one
    // still waiting on a slow service is left behind like a stuck handler.
    (void)tw::pool::shutdown_named(std::chrono::steady_clock::now() + BACKGROUND_GRACE);
    tw::db::close_handles();  // the database file whole again, its WAL folded in
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(served ? 0 : 1);
}
