/* The daemon every supervisor in the benchmark runs. It appends one line per
 * event to the file named by PROBE_LOG, with CLOCK_MONOTONIC nanoseconds:
 *   start <ns> <pid> <ppid>   first thing in main
 *   term <ns> <pid>           as soon as SIGTERM arrives, then it exits
 *   end <ns> <pid>            when it ends on its own (PROBE_RUN_MS set)
 * Without PROBE_RUN_MS it runs until SIGTERM. SIGTERM is taken with
 * sigtimedwait, so the time is read right after the wakeup, not in a handler. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static long long now_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

/* One write with O_APPEND: lines of concurrent writers never mix. */
static void record(const char *what, long long ns) {
    const char *path = getenv("PROBE_LOG");
    if (path == NULL) return;
    char line[96];
    int n = snprintf(line, sizeof line, "%s %lld %ld %ld\n", what, ns, (long)getpid(),
                     (long)getppid());
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || n < 0) return;
    if (write(fd, line, (size_t)n) < 0) { /* nothing to do about it */ }
    close(fd);
}

int main(void) {
    const long long started = now_ns();
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, NULL);
    record("start", started);

    const char *run_ms = getenv("PROBE_RUN_MS");
    struct timespec limit = {0, 0};
    if (run_ms != NULL) {
        long ms = strtol(run_ms, NULL, 10);
        limit.tv_sec = ms / 1000;
        limit.tv_nsec = (ms % 1000) * 1000000L;
    }
    for (;;) {
        int sig = run_ms != NULL ? sigtimedwait(&term, NULL, &limit) : sigwaitinfo(&term, NULL);
        const long long t = now_ns();
        if (sig == SIGTERM) {
            record("term", t);
            return 0;
        }
        if (run_ms != NULL) {
            record("end", t);
            return 0;
        }
    }
}
