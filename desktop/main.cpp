// tallyworth: the desktop launcher. Serves the app on a free loopback port in a background
// thread and opens a native window over it; `--smoke` checks /api/config instead and exits.

#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "core/config.hpp"
#include "core/log.hpp"
#include "core/pool.hpp"
#include "records/db.hpp"
#include "shell/launcher.hpp"

namespace {

std::string crash_log_path;  // set once the configuration is known

void write_crash_log(const char* what) {
    if (crash_log_path.empty()) return;
    int fd = open(crash_log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return;  // a failure to write the log is ignored
    const char* head = "Tallyworth crashed: ";
    (void)!write(fd, head, std::strlen(head));
    (void)!write(fd, what, std::strlen(what));
    (void)!write(fd, "\n\nCall trace:\n", 14);
    void* frames[128];
    int count = backtrace(frames, 128);
    backtrace_symbols_fd(frames, count, fd);
    close(fd);
}

// An exception that leaves main is not unwound by GCC, so the trace still shows where it began.
[[noreturn]] void on_terminate() {
    std::string what = "unknown failure";
    if (auto current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
    }
    write_crash_log(what.c_str());
    std::fprintf(stderr, "Tallyworth crashed: %s\n", what.c_str());
    std::abort();
}

void on_fatal_signal(int sig) {
    write_crash_log(strsignal(sig));
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

void on_window_destroyed(GtkWidget*, gpointer) {
    gtk_main_quit();
}

int run_window(const std::string& url) {
    if (!gtk_init_check(nullptr, nullptr)) throw std::runtime_error("cannot open a window: no display");
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Tallyworth");
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 850);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroyed), nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url.c_str());
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}

int run(bool smoke) {
    const auto& settings = tw::config::settings();
    // An unusable data folder is said plainly, not taken for another copy holding the lock.
    if (auto usable = tw::launcher::check_data_folder(settings.data_dir); !usable) {
        std::fprintf(stderr, "%s\n", usable.error().c_str());
        return 1;
    }
    crash_log_path = (settings.data_dir / "desktop-crash.log").string();
    std::set_terminate(on_terminate);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) std::signal(sig, on_fatal_signal);

    auto lock = tw::launcher::InstanceLock::acquire(settings.data_dir / "app.lock");
    if (!lock) {
        std::printf("%s\n", tw::launcher::ALREADY_RUNNING.data());
        return 1;
    }

    // On the desktop the user's session is the lock: no password gate.
    tw::config::clear_app_password();

    auto port = tw::launcher::free_loopback_port();
    if (!port) throw std::runtime_error(port.error());
    tw::log::set_level(spdlog::level::warn);
    tw::launcher::BackgroundServer server(*port);
    if (auto started = server.wait_started(); !started) {
        std::fprintf(stderr, "Tallyworth could not start its server: %s\n", started.error().c_str());
        return 1;
    }
    const std::string url = server.base_url();

    if (smoke) {
        auto status = tw::launcher::smoke_status(url);
        if (!status) throw std::runtime_error(status.error());
        bool ok = *status == 200;
        std::printf("smoke: %s/api/config -> %s\n", url.c_str(), ok ? "ok" : "FAILED");
        server.request_exit();
        return ok ? 0 : 1;
    }

    int rc = run_window(url);
    server.request_exit();
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    tw::launcher::ensure_std_streams();
    tw::launcher::prepare_process();
    if (auto loaded = tw::config::load(); !loaded) {
        std::fprintf(stderr, "%s\n", loaded.error().c_str());
        return 1;
    }
    bool smoke = false;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--smoke") == 0) smoke = true;

    int rc = run(smoke);
    // The server has stopped; background work (a scan, a study tool, a summary) gets a moment
    // to write its row, and one still waiting on a slow service is left behind.
    (void)tw::pool::shutdown_named(std::chrono::steady_clock::now() + std::chrono::seconds(1));
    tw::db::close_handles();  // the database file whole again, its WAL folded in
    // The server thread must not hold the process open: leave without waiting for it.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(rc);
}
