// Preloaded into the supervisor by the storm: records every fork, kill,
// pidfd (opened, and signalled through) and child reaped, making the real
// call. It changes nothing the supervisor does; it only lets the storm see
// whom a stop request signalled, and what it had reaped first.
// Each record is one write() on an O_APPEND descriptor opened for it, so no
// descriptor is left for pelk to inherit.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

__attribute__((format(printf, 1, 2))) void note(const char *fmt, ...) {
    const char *path = getenv("HARDENING_OBSERVE");
    if (path == nullptr) return;
    char line[96];
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    if (write(fd, line, static_cast<size_t>(n)) < 0) {
    }
    close(fd);
}

template <typename F>
F real(const char *name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" pid_t fork(void) {
    static const auto real_fork = real<pid_t (*)(void)>("fork");
    const pid_t pid = real_fork();
    if (pid > 0) {
        const int saved = errno;
        note("fork %d\n", static_cast<int>(pid));
        errno = saved;
    }
    return pid;
}

extern "C" int kill(pid_t pid, int sig) {
    static const auto real_kill = real<int (*)(pid_t, int)>("kill");
    const int r = real_kill(pid, sig);
    const int saved = errno;
    note("kill %d %d %d\n", static_cast<int>(pid), sig, r);
    errno = saved;
    return r;
}

extern "C" pid_t waitpid(pid_t pid, int *status, int options) {
    static const auto real_waitpid = real<pid_t (*)(pid_t, int *, int)>("waitpid");
    const pid_t r = real_waitpid(pid, status, options);
    const int saved = errno;
    if (r > 0) note("reap %d\n", static_cast<int>(r));
    errno = saved;
    return r;
}

// The supervisor's pidfd calls: six arguments passed on, as glibc's own
// syscall() takes them, whatever the call needs.
extern "C" long syscall(long number, ...) {
    static const auto real_syscall = real<long (*)(long, ...)>("syscall");
    va_list ap;
    va_start(ap, number);
    long a[6];
    for (long &arg : a) arg = va_arg(ap, long);
    va_end(ap);
    const long r = real_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
    const int saved = errno;
    if (number == SYS_pidfd_open) note("pidfd %ld %ld\n", a[0], r);
    if (number == SYS_pidfd_send_signal) note("pidfd_kill %ld %ld %ld\n", a[0], a[1], r);
    errno = saved;
    return r;
}
