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
    enum class End { Exited, Signalled, Deadline, TooMuch, Unwatched, NotStarted };
    End end = End::NotStarted;
    int code = 0;  // the exit status or the signal (0: none could be had)
    std::string out;
    std::string complaints;  // poppler's, from the reader's standard error
    std::string trouble;     // this side's own, when it could not start or watch the reader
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

    // The status of a child that has ended or been killed; none when it cannot be had (a program
    // that lets the system reap its children), which is no proof of a clean exit.
    std::optional<int> kill_and_reap() {
        // The group dies with it: what it may have started has no reason to live on. The leader
        // is not reaped yet, so its group id still names this group and no other.
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        int status = 0;
        pid_t done;
        while ((done = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        if (done < 0) return std::nullopt;
        return status;
    }

private:
    pid_t pid_;
};

std::string errno_text(int err) {
    return std::error_code(err, std::generic_category()).message();
}

// The reader's three standard streams, seen from this side: its input is a socket, so that
// writing to a reader that is gone fails with EPIPE instead of raising SIGPIPE in the server.
struct Streams {
    Fd in, out, err;                    // this side's ends
    Fd child_in, child_out, child_err;  // the reader's, closed here once it has started
};

std::expected<Streams, std::string> streams() {
    Streams s;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return std::unexpected("socketpair: " + errno_text(errno));
    s.child_in = Fd(pair[0]);
    s.in = Fd(pair[1]);
    if (::pipe2(pair, O_CLOEXEC) != 0) return std::unexpected("pipe: " + errno_text(errno));
    s.out = Fd(pair[0]);
    s.child_out = Fd(pair[1]);
    if (::pipe2(pair, O_CLOEXEC) != 0) return std::unexpected("pipe: " + errno_text(errno));
    s.err = Fd(pair[0]);
    s.child_err = Fd(pair[1]);
    return s;
}

// Starts the program with the given standard streams and nothing else of this process: no other
// descriptor (the server's sockets, its database), no environment (the server's holds the Canvas
// token and the app password), no blocked signal, in a process group of its own.
std::expected<pid_t, std::string> start(const fs::path& program, const Streams& s) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_adddup2(&actions, s.child_in.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, s.child_out.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, s.child_err.get(), STDERR_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // The signals a limit raises, and those a program may ignore, at their default.
    for (int sig : {SIGPIPE, SIGXCPU, SIGXFSZ, SIGSEGV, SIGABRT, SIGSYS, SIGTERM, SIGINT, SIGHUP})
        sigaddset(&defaults, sig);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);

    std::string path = program.string();
    char* argv[] = {path.data(), nullptr};
    char* envp[] = {nullptr};
    pid_t pid = -1;
    const int err = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (err != 0) return std::unexpected("cannot start " + path + ": " + errno_text(err));
    return pid;
}

// Runs the reader over the document: writes the bytes while reading its standard output and
// error (a reader that answers before it has read everything never blocks this side), and holds
// it to the deadline and the output cap.
Run run_reader(const Reader& reader, std::string_view input) {
    Run run;
    auto s = streams();
    if (!s) {
        run.trouble = s.error();
        return run;
    }
    auto pid = start(reader.program, *s);
    if (!pid) {
        run.trouble = pid.error();
        return run;
    }
    Child child(*pid);
    s->child_in.reset();
    s->child_out.reset();
    s->child_err.reset();
    auto unwatched = [&](const std::string& trouble) {
        run.end = Run::End::Unwatched;
        run.trouble = trouble;
        (void)child.kill_and_reap();
        return std::move(run);
    };
    // Through syscall(): glibc 2.36 declares pidfd_open without C linkage for C++.
    Fd exited(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));
    if (!exited.open()) return unwatched("pidfd_open: " + errno_text(errno));

    const auto deadline = Clock::now() + reader.deadline;
    std::size_t sent = 0;
    bool ended = false;
    char buffer[65536];
    while (!ended || s->out.open() || s->err.open()) {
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
        pollfd* in = watch(s->in, POLLOUT);
        pollfd* out = watch(s->out, POLLIN);
        pollfd* err = watch(s->err, POLLIN);
        pollfd* gone = ended ? nullptr : watch(exited, POLLIN);
        const int ready = ::poll(fds, n, static_cast<int>(left));
        if (ready < 0 && errno != EINTR) return unwatched("poll: " + errno_text(errno));
        if (ready <= 0) continue;
        if (in != nullptr && in->revents != 0) {
            ssize_t w = ::send(s->in.get(), input.data() + sent, input.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (w > 0) sent += static_cast<std::size_t>(w);
            // A reader that stops reading has said what it will; its status tells the rest.
            if (sent == input.size() || (w < 0 && errno != EAGAIN && errno != EINTR)) s->in.reset();
        }
        if (out != nullptr && out->revents != 0) {
            ssize_t r = ::read(s->out.get(), buffer, sizeof buffer);
            if (r > 0) {
                run.out.append(buffer, static_cast<std::size_t>(r));
                if (run.out.size() > reader.max_output) {
                    run.end = Run::End::TooMuch;
                    (void)child.kill_and_reap();
                    return run;
                }
            } else if (r == 0 || errno != EINTR) {
                s->out.reset();
            }
        }
        if (err != nullptr && err->revents != 0) {
            ssize_t r = ::read(s->err.get(), buffer, sizeof buffer);
            if (r > 0) {
                const std::size_t room = MAX_COMPLAINTS - std::min(MAX_COMPLAINTS, run.complaints.size());
                run.complaints.append(buffer, std::min(static_cast<std::size_t>(r), room));
            } else if (r == 0 || errno != EINTR) {
                s->err.reset();
            }
        }
        if (gone != nullptr && gone->revents != 0) {
            ended = true;
            s->in.reset();
        }
    }
    const auto status = child.kill_and_reap();
    if (status && WIFEXITED(*status)) {
        run.end = Run::End::Exited;
        run.code = WEXITSTATUS(*status);
    } else {
        run.end = Run::End::Signalled;
        run.code = status && WIFSIGNALED(*status) ? WTERMSIG(*status) : 0;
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
    if (sig == 0) return "an unknown status";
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
            logger()->error("the PDF reader did not start: {}", run.trouble);
            return refuse(UNREADABLE);
        case Run::End::Unwatched:
            logger()->error("a PDF was refused: its reader could not be watched ({}), so it was stopped", run.trouble);
            return refuse(UNSAFE);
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
