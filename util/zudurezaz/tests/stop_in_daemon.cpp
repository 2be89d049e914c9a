// Preloaded into the supervisor: a stop request that comes after its last
// look before detaching and before daemon()'s own fork. It sends SIGUSR1 (or
// the signal numbered by STOP_IN_DAEMON_SIGNAL) to its own process, then
// makes the real call; the background copy writes its process id to the file
// named by STOP_IN_DAEMON_NOTE.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

extern "C" int daemon(int nochdir, int noclose) {
    static const auto real_daemon = reinterpret_cast<int (*)(int, int)>(dlsym(RTLD_NEXT, "daemon"));
    const char *sig = getenv("STOP_IN_DAEMON_SIGNAL");
    kill(getpid(), sig != nullptr ? atoi(sig) : SIGUSR1);
    const int result = real_daemon(nochdir, noclose);
    const int saved = errno;
    const char *path = getenv("STOP_IN_DAEMON_NOTE");
    if (result == 0 && path != nullptr) {
        char text[24];
        const int n = snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
        const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
            if (write(fd, text, static_cast<size_t>(n)) < 0) {
            }
            close(fd);
        }
    }
    errno = saved;
    return result;
}
