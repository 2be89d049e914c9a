// Preloaded into the supervisor by the storm: records every fork and kill
// it makes, then makes the real call. It changes nothing the supervisor
// does; it only lets the storm see whom a stop request signalled.
// Each record is one write() on an O_APPEND descriptor opened for it, so no
// descriptor is left for pelk to inherit.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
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
