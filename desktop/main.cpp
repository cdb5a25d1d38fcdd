// tallyworth: the desktop launcher. Serves the app on a free loopback port in a background
// thread and opens a native window over it; `--smoke` checks /api/config instead and exits.

#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gdk/gdkx.h>
#include <glib-unix.h>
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

// The window and what the launcher remembers of it; lives as long as the window loop.
struct Window {
    GtkWindow* window = nullptr;
    std::filesystem::path geometry_file;
    tw::launcher::WindowGeometry geometry;
    tw::launcher::WindowGeometry saved;
    bool placed_by_us = false;  // X11 lets a program place its window; Wayland does not
    guint save_timer = 0;

    void save() {
        if (save_timer) g_source_remove(save_timer);
        save_timer = 0;
        if (geometry != saved && tw::launcher::save_window_geometry(geometry_file, geometry)) saved = geometry;
    }
};

void on_window_destroyed(GtkWidget*, gpointer data) {
    static_cast<Window*>(data)->window = nullptr;
    if (gtk_main_level() > 0) gtk_main_quit();  // not when the loop already ended on a signal
}

// A drag or a resize is many changes: the file is written once they pause, so a crash or a
// power cut still keeps where the window was.
constexpr guint SAVE_AFTER_MS = 300;

gboolean save_geometry(gpointer data) {
    auto* w = static_cast<Window*>(data);
    w->save_timer = 0;
    w->save();
    return G_SOURCE_REMOVE;
}

void geometry_changed(Window* w) {
    if (!w->save_timer) w->save_timer = g_timeout_add(SAVE_AFTER_MS, save_geometry, w);
}

// Size and place as the user leaves them; a maximized window keeps the size it returns to.
gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (gtk_window_is_maximized(w->window)) return FALSE;
    gtk_window_get_size(w->window, &w->geometry.width, &w->geometry.height);
    if (w->placed_by_us) {
        int x = 0, y = 0;
        gtk_window_get_position(w->window, &x, &y);
        w->geometry.x = x;
        w->geometry.y = y;
    }
    geometry_changed(w);
    return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* w = static_cast<Window*>(data);
    w->geometry.maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    geometry_changed(w);
    return FALSE;
}

// A second start rang: runs on the window loop, with the start-up token it brought, so the
// desktop lets the window take the focus the user just asked for.
struct RaiseRequest {
    Window* window;
    std::string token;
};

gboolean raise_window(gpointer data) {
    std::unique_ptr<RaiseRequest> request(static_cast<RaiseRequest*>(data));
    if (GtkWindow* window = request->window->window) {
        if (!request->token.empty()) gtk_window_set_startup_id(window, request->token.c_str());
        gtk_window_deiconify(window);
        gtk_window_present(window);
    }
    return G_SOURCE_REMOVE;
}

gboolean quit_on_signal(gpointer) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

std::vector<tw::launcher::ScreenArea> screen_areas(GdkDisplay* display) {
    std::vector<tw::launcher::ScreenArea> screens;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
        GdkRectangle area{};
        gdk_monitor_get_workarea(gdk_display_get_monitor(display, i), &area);
        screens.push_back({area.x, area.y, area.width, area.height});
    }
    return screens;
}

int run_window(const std::string& url, const std::filesystem::path& data_dir) {
    g_set_prgname("tallyworth");  // the desktop matches the window to tallyworth.desktop by it
    if (!gtk_init_check(nullptr, nullptr)) throw std::runtime_error("cannot open a window: no display");
    gtk_window_set_default_icon_name("tallyworth");
    GdkDisplay* display = gdk_display_get_default();

    Window w;
    w.geometry_file = data_dir / tw::launcher::WINDOW_FILE;
    w.placed_by_us = GDK_IS_X11_DISPLAY(display);
    w.saved = tw::launcher::load_window_geometry(w.geometry_file);
    w.geometry = tw::launcher::fit_window_geometry(w.saved, screen_areas(display));
    if (!w.placed_by_us) w.geometry.x = w.geometry.y = std::nullopt;

    w.window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(w.window, "Tallyworth");
    gtk_window_set_default_size(w.window, w.geometry.width, w.geometry.height);
    if (w.geometry.x)
        gtk_window_move(w.window, *w.geometry.x, *w.geometry.y);
    else
        gtk_window_set_position(w.window, GTK_WIN_POS_CENTER);
    if (w.geometry.maximized) gtk_window_maximize(w.window);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(w.window), view);
    g_signal_connect(w.window, "destroy", G_CALLBACK(on_window_destroyed), &w);
    g_signal_connect(w.window, "configure-event", G_CALLBACK(on_configure), &w);
    g_signal_connect(w.window, "window-state-event", G_CALLBACK(on_window_state), &w);
    // Logging out or `kill` closes the window the way its close button does.
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, quit_on_signal, nullptr);

    // Without the doorbell a second start only says the app is running; the window still works.
    auto listener = tw::launcher::RaiseListener::open(data_dir, [&w](const std::string& token) {
        g_idle_add(raise_window, new RaiseRequest{&w, token});
    });
    if (!listener) std::fprintf(stderr, "Tallyworth cannot hear a second start: %s\n", listener.error().c_str());

    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url.c_str());
    gtk_widget_show_all(GTK_WIDGET(w.window));
    gtk_main();

    if (listener) listener->reset();  // no ring reaches a window that is gone
    if (w.window) gtk_widget_destroy(GTK_WIDGET(w.window));
    w.save();
    return 0;
}

// The token the desktop gave this start to hand focus on (X11 startup notification, Wayland
// activation); a second start passes it to the running window.
std::string startup_token() {
    for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"})
        if (const char* value = std::getenv(name); value && *value) return value;
    return "";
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
        // Starting the app again means "show me the app": the open window comes to the front.
        // This start still ends as a second start always has, with its words and status 1.
        if (!smoke) (void)tw::launcher::ask_running_window_to_raise(settings.data_dir, startup_token());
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

    int rc = run_window(url, settings.data_dir);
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
