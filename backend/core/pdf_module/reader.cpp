// tallyworth-pdf: reads one PDF's text for the server, in a process of its own. A damaged or
// hostile document can crash poppler, inflate a stream to gigabytes or make it draw forever; here
// that costs this process, never the server. So before it reads a byte the program limits itself:
// memory, CPU time, no files written, and a system-call filter that leaves it standard input,
// standard output and error, memory and exiting. Poppler is set up before the filter, so nothing
// it opens on first use is missing afterwards; any later open fails cleanly.
//
// Protocol (input, output, exit status): core/pdf_module/protocol.hpp.

#include <seccomp.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <string>
#include <string_view>

#include "core/pdf_module/poppler_pages.hpp"
#include "core/pdf_module/protocol.hpp"

namespace {

namespace module = tw::pdf_module;

constexpr rlim_t ADDRESS_SPACE = 512ull * 1024 * 1024;
constexpr rlim_t CPU_SECONDS = 10;  // then SIGXCPU; a second more and the kernel's SIGKILL
constexpr int NICENESS = 10;        // the server's own threads come first on a busy machine

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void complain(const std::string& message) {
    std::string line = message;
    for (char& c : line)
        if (c == '\n') c = ' ';
    line += '\n';
    (void)write_all(STDERR_FILENO, line);
}

bool limit(int resource, rlim_t soft, rlim_t hard) {
    const rlimit value{soft, hard};
    return setrlimit(resource, &value) == 0;
}

// The limits that hold from the start: poppler's own set-up fits well within them.
bool limit_resources() {
    return limit(RLIMIT_AS, ADDRESS_SPACE, ADDRESS_SPACE) && limit(RLIMIT_CPU, CPU_SECONDS, CPU_SECONDS + 1) &&
           limit(RLIMIT_FSIZE, 0, 0) && limit(RLIMIT_CORE, 0, 0);
}

// After poppler's set-up: no descriptor beyond the three standard ones, and only the system calls
// that reading standard input, writing standard output and error, managing memory, exiting and
// aborting need (poppler aborts when an allocation fails). Opening a file answers EPERM, which
// poppler takes as a missing file; any other call ends the process with SIGSYS.
bool filter_system_calls() {
    if (!limit(RLIMIT_NOFILE, 3, 3)) return false;
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_KILL_PROCESS);
    if (ctx == nullptr) return false;
    auto allow = [&](int call, auto... conditions) {
        return seccomp_rule_add(ctx, SCMP_ACT_ALLOW, call, sizeof...(conditions), conditions...) == 0;
    };
    auto refuse = [&](int call) { return seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), call, 0) == 0; };
    // Memory may be mapped, never made executable: a hostile document gets no place for code.
    const auto no_exec = SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0);
    const auto self = static_cast<scmp_datum_t>(getpid());
    bool ok = allow(SCMP_SYS(read), SCMP_A0(SCMP_CMP_EQ, STDIN_FILENO)) &&
              allow(SCMP_SYS(write), SCMP_A0(SCMP_CMP_EQ, STDOUT_FILENO)) &&
              allow(SCMP_SYS(write), SCMP_A0(SCMP_CMP_EQ, STDERR_FILENO)) && allow(SCMP_SYS(mmap), no_exec) &&
              allow(SCMP_SYS(mprotect), no_exec) && allow(SCMP_SYS(munmap)) && allow(SCMP_SYS(mremap)) &&
              allow(SCMP_SYS(madvise)) && allow(SCMP_SYS(brk)) && allow(SCMP_SYS(futex)) &&
              allow(SCMP_SYS(clock_gettime)) && allow(SCMP_SYS(exit)) && allow(SCMP_SYS(exit_group)) &&
              allow(SCMP_SYS(rt_sigreturn)) && allow(SCMP_SYS(rt_sigprocmask)) && allow(SCMP_SYS(rt_sigaction)) &&
              allow(SCMP_SYS(getpid)) && allow(SCMP_SYS(gettid)) &&
              allow(SCMP_SYS(tgkill), SCMP_A0(SCMP_CMP_EQ, self)) && refuse(SCMP_SYS(open)) && refuse(SCMP_SYS(openat));
    ok = ok && seccomp_load(ctx) == 0;
    seccomp_release(ctx);
    return ok;
}

bool read_input(std::string& bytes) {
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
}

int run() {
    if (!limit_resources()) return module::EXIT_NO_JAIL;
    module::warm_up(&complain);
    // Start-up at the server's priority, so that a busy machine does not slow every document;
    // the reading, which a hostile document can stretch to the CPU limit, at a lower one.
    if (setpriority(PRIO_PROCESS, 0, NICENESS) != 0 || !filter_system_calls()) return module::EXIT_NO_JAIL;

    std::string bytes;
    if (!read_input(bytes)) return module::EXIT_FAILED;
    auto pages = module::pages(bytes);
    if (!pages) return module::EXIT_NOT_A_PDF;
    for (const auto& page : *pages) {
        if (!write_all(STDOUT_FILENO, std::to_string(page.size()) + "\n") || !write_all(STDOUT_FILENO, page))
            return module::EXIT_FAILED;
    }
    return module::EXIT_READ;
}

}  // namespace

int main() {
    try {
        return run();
    } catch (const std::bad_alloc&) {
        return module::EXIT_NO_MEMORY;
    }
}
