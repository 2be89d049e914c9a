// What a stalled system log costs the caller, per line, with the library's
// bounded syslog path on.
//
//   log_stalled ROUNDS LINES
//       binds /dev/log (replacing what is there: only in a private /dev) and
//       never reads it while it measures. Each round fills the receiver's
//       queue from a socket of its own, then logs LINES lines, each timed
//       (CLOCK_MONOTONIC), and prints one time in nanoseconds per line. After
//       a round the queue is emptied and one more line must get through, so
//       that the next round starts from a log that takes lines again.
//       A line that blocks ends the program (SIGALRM) instead of the run.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "log_cases.h"

namespace {

long long now_ns() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// Sends to /dev/log until the receiver's queue is full; returns how many went.
int fill_queue(int filler) {
    static const char line[] = "<134>Jan  1 00:00:00 filler: queue full";
    int sent = 0;
    while (send(filler, line, sizeof line - 1, MSG_DONTWAIT) >= 0) sent++;
    return sent;
}

// How many datagrams are waiting; reads them all.
int drain_count(int fd) {
    char buf[4096];
    int n = 0;
    while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) >= 0) n++;
    return n;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: log_stalled ROUNDS LINES\n");
        return 2;
    }
    const long rounds = strtol(argv[1], nullptr, 10);
    const long lines = strtol(argv[2], nullptr, 10);
    const int devlog = bench_bind_devlog();
    const int filler = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, "/dev/log");
    if (devlog < 0 || filler < 0 ||
        connect(filler, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
        perror("log_stalled: /dev/log");
        return 1;
    }
    // A line at a time: a run cut short by SIGALRM still shows how far it got.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const log_case *c = log_case_find("syslog_bounded");
    c->setup();
    c->run();  // one line through before any is timed
    drain_count(devlog);
    alarm(static_cast<unsigned>(10 + rounds * lines / 100));
    for (long r = 0; r < rounds; r++) {
        if (fill_queue(filler) == 0) {
            fprintf(stderr, "log_stalled: the queue took nothing\n");
            return 1;
        }
        for (long i = 0; i < lines; i++) {
            const long long t0 = now_ns();
            c->run();
            printf("%lld\n", now_ns() - t0);
        }
        drain_count(devlog);
        c->run();
        if (drain_count(devlog) == 0) {
            fprintf(stderr, "log_stalled: no line got through once the log read again\n");
            return 1;
        }
    }
    return 0;
}
