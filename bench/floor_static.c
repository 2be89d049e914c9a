/* The C library's share of the supervisor, for the static block: a
 * fork/exec/wait/pause loop like floor_supervisor.c that also makes the
 * other calls the supervisor makes (options, daemon(), a datagram to
 * /dev/log with a UTC time, strerror), each once and plainly, with no
 * printf. Its size is what static linking costs before any code of one's
 * own.
 * In the foreground unless -d (--daemon) is given.
 * Usage: floor_static [-d] PAUSE_SECONDS PROGRAM [ARGS...] */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static int log_fd = -1;
static int foreground = 1;

/* "<pri>hh:mm:ss text": the clock and the socket, by hand. */
static void say(const char *text) {
    char line[256];
    struct timespec now;
    struct tm tm;
    clock_gettime(CLOCK_REALTIME, &now);
    gmtime_r(&now.tv_sec, &tm);
    size_t n = 0;
    memcpy(line, "<131>", 5);
    n = 5;
    const int fields[] = {tm.tm_hour, tm.tm_min, tm.tm_sec};
    for (int i = 0; i < 3; i++) {
        line[n++] = (char)('0' + fields[i] / 10);
        line[n++] = (char)('0' + fields[i] % 10);
        line[n++] = i < 2 ? ':' : ' ';
    }
    const size_t len = strlen(text);
    const size_t room = sizeof line - n;
    memcpy(line + n, text, len < room ? len : room);
    n += len < room ? len : room;
    if (send(log_fd, line, n, MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno == EAGAIN) {
        struct pollfd p = {log_fd, POLLOUT, 0};
        poll(&p, 1, 9);
    }
    if (foreground) write(STDOUT_FILENO, line, n);
}

static void open_log(void) {
    struct sockaddr_un addr = {AF_UNIX, "/dev/log"};
    int state;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state);
    log_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    connect(log_fd, (const struct sockaddr *)&addr, sizeof addr);
    pthread_setcancelstate(state, NULL);
}

int main(int argc, char **argv) {
    static const struct option options[] = {{"daemon", no_argument, NULL, 'd'}, {NULL, 0, NULL, 0}};
    const char *shortopts = getenv("POSIXLY_CORRECT") != NULL ? "+d" : "d";
    for (int opt; (opt = getopt_long(argc, argv, shortopts, options, NULL)) != -1;) {
        if (opt != 'd') return 2;
        foreground = 0;
    }
    if (argc - optind < 2) return 2;
    time_t pause_s = 0;  /* by hand: strtol would add 2 KB */
    for (const char *d = argv[optind]; *d >= '0' && *d <= '9'; d++) pause_s = pause_s * 10 + (*d - '0');
    char **child_argv = argv + optind + 1;
    const int null_fd = open("/dev/null", O_RDWR);
    if (null_fd > STDERR_FILENO) close(null_fd);
    sigset_t set, initial;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGCHLD);
    sigprocmask(SIG_BLOCK, &set, &initial);
    struct sigaction ignore = {0};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, NULL);
    open_log();
    if (!foreground && daemon(0, 0) != 0) {
        say(strerror(errno));
        return 4;
    }
    const pid_t self = getpid();
    for (;;) {
        const pid_t child = fork();
        if (child < 0) return 1;
        if (child == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != self) _exit(1);
            sigprocmask(SIG_SETMASK, &initial, NULL);
            execvp(child_argv[0], child_argv);
            _exit(127);
        }
        const int pidfd = (int)syscall(SYS_pidfd_open, child, 0);
        for (;;) {
            if (sigtimedwait(&set, NULL, NULL) == SIGUSR1) {
                kill(child, SIGTERM);
                waitpid(child, NULL, 0);
                exit(1);
            }
            if (waitpid(child, NULL, WNOHANG) == child) break;
        }
        if (pidfd >= 0) close(pidfd);
        say("ended");
        const struct timespec pause = {pause_s, 0};
        if (sigtimedwait(&set, NULL, &pause) == SIGUSR1) return 1;
    }
}
