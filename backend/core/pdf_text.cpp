#include "core/pdf_text.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "core/pdf_module/protocol.hpp"
#include "core/text.hpp"

namespace tw::pdf {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

auto logger() {
    return log::get("pdf");
}

constexpr std::string_view READER_NAME = "tallyworth-pdf";
constexpr std::size_t MAX_COMPLAINTS = 64 * 1024;  // of the reader's standard error, for the log

// The reader beside the program in a build folder, or in the library folder of an installed one.
const fs::path& found_reader() {
    static const fs::path program = []() -> fs::path {
        std::error_code ec;
        const auto bin = fs::read_symlink("/proc/self/exe", ec).parent_path();
        for (const auto& file : {bin / READER_NAME, bin / ".." / TW_PDF_READER_DIR / READER_NAME}) {
            if (access(file.c_str(), X_OK) == 0) return file.lexically_normal();
        }
        logger()->error("the PDF reader {} is neither beside {} nor in {}, so no PDF can be read", READER_NAME,
                        bin.string(), (bin / ".." / TW_PDF_READER_DIR).lexically_normal().string());
        return {};
    }();
    return program;
}

// ---- turns -------------------------------------------------------------------------------------

// A counting semaphore with a bounded line: MAX_READERS run, MAX_WAITING wait, the rest are
// turned away at once.
struct Turns {
    std::mutex mutex;
    std::condition_variable freed;
    std::size_t running = 0;
    std::size_t waiting = 0;
};

Turns& turns() {
    static Turns t;
    return t;
}

class Turn {
public:
    Turn() {
        auto& t = turns();
        std::unique_lock lock(t.mutex);
        if (t.running >= MAX_READERS) {
            if (t.waiting >= MAX_WAITING) return;
            ++t.waiting;
            t.freed.wait(lock, [&] { return t.running < MAX_READERS; });
            --t.waiting;
        }
        ++t.running;
        held_ = true;
    }
    ~Turn() {
        if (!held_) return;
        auto& t = turns();
        {
            std::lock_guard lock(t.mutex);
            --t.running;
        }
        t.freed.notify_one();
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    [[nodiscard]] bool held() const { return held_; }

private:
    bool held_ = false;
};

// ---- the child process -------------------------------------------------------------------------

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] bool open() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// How a reader's run ended, before its answer is looked at.
struct Run {
    enum class End { Exited, Signalled, Deadline, TooMuch, NotStarted };
    End end = End::NotStarted;
    int code = 0;  // the exit status or the signal
    std::string out;
    std::string complaints;
};

// The started reader: killed with its whole process group and reaped, whichever way the run
// leaves, so no process outlives it and none is left a zombie.
class Child {
public:
    explicit Child(pid_t pid) : pid_(pid) {}
    ~Child() {
        if (pid_ > 0) (void)kill_and_reap();
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    [[nodiscard]] pid_t pid() const { return pid_; }

    // Waits for the status of a child that has ended or been killed.
    int kill_and_reap() {
        // The group dies with it: what it may have started has no reason to live on. The leader
        // is not reaped yet, so its group id still names this group and no other.
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        return reap();
    }
    int reap() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return status;
    }

private:
    pid_t pid_;
};

// posix_spawn with its attributes and file actions, released on every path.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

std::string errno_text(int err) {
    return std::error_code(err, std::generic_category()).message();
}

// Starts the reader with the document's bytes on standard input (a socket, so that writing to a
// reader that is gone fails with EPIPE instead of a SIGPIPE for the whole program), reads its
// standard output and error while writing, and holds it to the deadline and the output cap.
Run run_reader(const Reader& reader, std::string_view input) {
    Run run;
    int in_pair[2];
    int out_pipe[2];
    int err_pipe[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in_pair) != 0) {
        run.complaints = "socketpair: " + errno_text(errno);
        return run;
    }
    Fd in_child(in_pair[0]), in_parent(in_pair[1]);
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
        run.complaints = "pipe: " + errno_text(errno);
        return run;
    }
    Fd out_parent(out_pipe[0]), out_child(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        run.complaints = "pipe: " + errno_text(errno);
        return run;
    }
    Fd err_parent(err_pipe[0]), err_child(err_pipe[1]);

    SpawnSetup setup;
    posix_spawn_file_actions_adddup2(&setup.actions, in_child.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, out_child.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, err_child.get(), STDERR_FILENO);
    // Nothing of the server's (its sockets, its database) reaches the reader.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
    // Its own process group, no signal blocked, and the signals a limit raises at their default.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGXCPU, SIGXFSZ, SIGSEGV, SIGABRT, SIGSYS, SIGTERM, SIGINT, SIGHUP})
        sigaddset(&defaults, sig);
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&setup.attr, 0);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    posix_spawnattr_setsigdefault(&setup.attr, &defaults);

    // No environment: the server's holds the Canvas token and the app password.
    std::string program = reader.program.string();
    char* argv[] = {program.data(), nullptr};
    char* envp[] = {nullptr};
    pid_t pid = -1;
    if (int err = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv, envp); err != 0) {
        run.complaints = "cannot start " + program + ": " + errno_text(err);
        return run;
    }
    Child child(pid);
    in_child.reset();
    out_child.reset();
    err_child.reset();
    // Through syscall(): glibc 2.36 declares pidfd_open without C linkage for C++.
    Fd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!exited.open()) {
        run.complaints = "pidfd_open: " + errno_text(errno);
        run.end = Run::End::Signalled;
        run.code = SIGKILL;
        return run;  // the child is killed and reaped on the way out
    }
    (void)::fcntl(in_parent.get(), F_SETFL, O_NONBLOCK);

    const auto deadline = Clock::now() + reader.deadline;
    std::size_t sent = 0;
    if (input.empty()) in_parent.reset();
    bool ended = false;
    char buffer[65536];
    while (!ended || out_parent.open() || err_parent.open()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            run.end = Run::End::Deadline;
            (void)child.kill_and_reap();
            return run;
        }
        pollfd fds[4];
        nfds_t n = 0;
        auto watch = [&](const Fd& fd, short events) -> pollfd* {
            if (!fd.open()) return nullptr;
            fds[n] = {fd.get(), events, 0};
            return &fds[n++];
        };
        pollfd* in = watch(in_parent, POLLOUT);
        pollfd* out = watch(out_parent, POLLIN);
        pollfd* err = watch(err_parent, POLLIN);
        pollfd* gone = ended ? nullptr : watch(exited, POLLIN);
        int ready = ::poll(fds, n, static_cast<int>(left));
        if (ready < 0 && errno != EINTR) {
            run.complaints = "poll: " + errno_text(errno);
            run.end = Run::End::Signalled;
            run.code = SIGKILL;
            return run;
        }
        if (ready <= 0) continue;
        if (in != nullptr && in->revents != 0) {
            ssize_t w = ::send(in_parent.get(), input.data() + sent, input.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (w > 0) sent += static_cast<std::size_t>(w);
            // A reader that stops reading has said what it will; its status tells the rest.
            if (sent == input.size() || (w < 0 && errno != EAGAIN && errno != EINTR)) in_parent.reset();
        }
        if (out != nullptr && out->revents != 0) {
            ssize_t r = ::read(out_parent.get(), buffer, sizeof buffer);
            if (r > 0) {
                run.out.append(buffer, static_cast<std::size_t>(r));
                if (run.out.size() > reader.max_output) {
                    run.end = Run::End::TooMuch;
                    (void)child.kill_and_reap();
                    return run;
                }
            } else if (r == 0 || errno != EINTR) {
                out_parent.reset();
            }
        }
        if (err != nullptr && err->revents != 0) {
            ssize_t r = ::read(err_parent.get(), buffer, sizeof buffer);
            if (r > 0) {
                run.complaints.append(buffer,
                                      std::min(static_cast<std::size_t>(r),
                                               MAX_COMPLAINTS - std::min(MAX_COMPLAINTS, run.complaints.size())));
            } else if (r == 0 || errno != EINTR) {
                err_parent.reset();
            }
        }
        if (gone != nullptr && gone->revents != 0) {
            ended = true;
            in_parent.reset();
        }
    }
    const int status = child.kill_and_reap();
    if (WIFEXITED(status)) {
        run.end = Run::End::Exited;
        run.code = WEXITSTATUS(status);
    } else {
        run.end = Run::End::Signalled;
        run.code = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }
    return run;
}

// The pages of the reader's answer: each its length in decimal digits, a line break, the bytes.
std::optional<std::vector<std::string_view>> frames(std::string_view out) {
    std::vector<std::string_view> pages;
    while (!out.empty()) {
        std::size_t length = 0, i = 0;
        for (; i < out.size() && out[i] >= '0' && out[i] <= '9' && i < 12; ++i) length = length * 10 + (out[i] - '0');
        if (i == 0 || i >= out.size() || out[i] != '\n' || out.size() - i - 1 < length) return std::nullopt;
        pages.push_back(out.substr(i + 1, length));
        out.remove_prefix(i + 1 + length);
    }
    return pages;
}

std::string joined(const std::vector<std::string_view>& pages) {
    std::string joined;
    for (std::size_t i = 0; i < pages.size(); ++i) {
        if (i > 0) joined += '\n';
        // Poppler ends a page's last line with a break (and may add a form feed); the one line
        // break between pages says enough.
        std::string_view piece = pages[i];
        while (!piece.empty() && (piece.back() == '\n' || piece.back() == '\r' || piece.back() == '\f' ||
                                  piece.back() == ' ' || piece.back() == '\t'))
            piece.remove_suffix(1);
        joined.append(piece);
    }
    return std::string(text::trim(text::decode_utf8(joined)));
}

void log_complaints(const std::string& complaints) {
    std::string_view rest = complaints;
    while (!rest.empty()) {
        auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        if (!line.empty()) logger()->debug("poppler: {}", line);
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
}

std::string signal_name(int sig) {
    const char* abbrev = sigabbrev_np(sig);
    return abbrev != nullptr ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
}

}  // namespace

std::expected<std::string, std::string> text(std::string_view bytes) {
    const fs::path& program = found_reader();
    if (program.empty()) return std::unexpected(std::string(UNREADABLE));
    return text(bytes, Reader{program});
}

std::expected<std::string, std::string> text(std::string_view bytes, const Reader& reader) {
    auto refuse = [](std::string_view reason) { return std::unexpected(std::string(reason)); };
    if (bytes.empty()) return refuse(UNREADABLE);
    Turn turn;
    if (!turn.held()) {
        logger()->warn("a PDF was turned away: {} are being read and {} wait already", MAX_READERS, MAX_WAITING);
        return refuse(BUSY);
    }
    Run run = run_reader(reader, bytes);
    log_complaints(run.complaints);
    switch (run.end) {
        case Run::End::NotStarted:
            logger()->error("the PDF reader did not start: {}", run.complaints);
            return refuse(UNREADABLE);
        case Run::End::Deadline:
            logger()->warn("a PDF was refused: its reader was still at work after {} ms", reader.deadline.count());
            return refuse(UNSAFE);
        case Run::End::TooMuch:
            logger()->warn("a PDF was refused: its text passed {} bytes", reader.max_output);
            return refuse(UNSAFE);
        case Run::End::Signalled:
            logger()->warn("a PDF was refused: its reader ended with {}", signal_name(run.code));
            return refuse(UNSAFE);
        case Run::End::Exited:
            break;
    }
    switch (run.code) {
        case pdf_module::EXIT_READ:
            break;
        case pdf_module::EXIT_NOT_A_PDF:
            return refuse(UNREADABLE);
        case pdf_module::EXIT_NO_JAIL:
            logger()->error("a PDF was refused: its reader could not limit itself, so it read nothing");
            return refuse(UNSAFE);
        case pdf_module::EXIT_NO_MEMORY:
            logger()->warn("a PDF was refused: its reader ran out of its memory");
            return refuse(UNSAFE);
        default:
            logger()->warn("a PDF was refused: its reader exited with status {}", run.code);
            return refuse(UNSAFE);
    }
    auto pages = frames(run.out);
    if (!pages) {
        logger()->warn("a PDF was refused: its reader's answer was not in pages");
        return refuse(UNSAFE);
    }
    std::string out = joined(*pages);
    if (out.empty()) return refuse(SCANNED);
    return out;
}

Load load() {
    auto& t = turns();
    std::lock_guard lock(t.mutex);
    return {t.running, t.waiting};
}

}  // namespace tw::pdf
