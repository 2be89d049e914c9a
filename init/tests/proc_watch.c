/* Watches the processes running pelk or zudurezaz (named by their
 * executable's file name, so that an init script named zudurezaz does not
 * count) in the /proc it sees, the test's pid namespace: scans it about
 * every millisecond, prints each start and end with the time since the
 * watch began and, once SIGTERM or SIGINT comes or MS milliseconds have
 * passed, the number of scans and the most of each seen in one scan. A zombie counts as ended. A zudurezaz whose
 * parent is one too is not counted as a supervisor: it is the child about to
 * become pelk (fork, then exec: it ends as zudurezaz and starts as pelk under
 * the same pid) or the background copy of one that detaches.
 *
 *   proc_watch [MS]     watch, printing
 *                         <ms> + <pid> <name> ppid <ppid>
 *                         <ms> - <pid> <name>
 *                         scans <n> max-pelk <n> max-supervisors <n>
 *   proc_watch --once   print "<pid> <name> <ppid>" for each one alive now
 */
#define _POSIX_C_SOURCE 200809L
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

enum { max_watched = 64 };

struct proc {
    int pid;
    int ppid;
    char name[64];
};

static volatile sig_atomic_t stop_requested;

static void on_stop(int sig) {
    (void)sig;
    stop_requested = 1;
}

static double now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec * 1e3 + (double)ts.tv_nsec / 1e6;
}

/* Reads the name (the executable's file name: a script named zudurezaz is
 * not the supervisor), state and ppid of one process; 0 when it is gone or a
 * zombie. */
static int read_proc(int pid, struct proc *p) {
    char path[32], buf[512];
    snprintf(path, sizeof path, "/proc/%d/exe", pid);
    ssize_t n = readlink(path, buf, sizeof buf - 1);
    if (n <= 0) return 0;
    buf[n] = '\0';
    char *deleted = strstr(buf, " (deleted)");
    if (deleted != NULL) *deleted = '\0';
    const char *slash = strrchr(buf, '/');
    snprintf(p->name, sizeof p->name, "%.63s", slash != NULL ? slash + 1 : buf);

    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return 0;
    buf[n] = '\0';
    const char *close_paren = strrchr(buf, ')');
    char state;
    if (close_paren == NULL || sscanf(close_paren + 1, " %c %d", &state, &p->ppid) != 2) return 0;
    p->pid = pid;
    return state != 'Z';
}

static int is_watched(const char *name) {
    return strcmp(name, "pelk") == 0 || strcmp(name, "zudurezaz") == 0;
}

/* The watched processes alive now; returns how many (at most max_watched). */
static int scan(struct proc *out) {
    DIR *d = opendir("/proc");
    if (d == NULL) {
        perror("/proc");
        exit(2);
    }
    int n = 0;
    const struct dirent *e;
    while ((e = readdir(d)) != NULL && n < max_watched) {
        char *end;
        const long pid = strtol(e->d_name, &end, 10);
        if (*end != '\0' || pid <= 0) continue;
        if (read_proc((int)pid, &out[n]) && is_watched(out[n].name)) n++;
    }
    closedir(d);
    return n;
}

static int find(const struct proc *list, int n, const struct proc *p) {
    for (int i = 0; i < n; i++) {
        if (list[i].pid == p->pid && strcmp(list[i].name, p->name) == 0) return 1;
    }
    return 0;
}

static int count_pelk(const struct proc *list, int n) {
    int c = 0;
    for (int i = 0; i < n; i++) c += strcmp(list[i].name, "pelk") == 0;
    return c;
}

static int count_supervisors(const struct proc *list, int n) {
    int c = 0;
    for (int i = 0; i < n; i++) {
        if (strcmp(list[i].name, "zudurezaz") != 0) continue;
        const struct proc parent = {list[i].ppid, 0, "zudurezaz"};
        c += !find(list, n, &parent);
    }
    return c;
}

int main(int argc, char **argv) {
    static struct proc before[max_watched], now[max_watched];
    if (argc > 1 && strcmp(argv[1], "--once") == 0) {
        const int n = scan(now);
        for (int i = 0; i < n; i++) printf("%d %s %d\n", now[i].pid, now[i].name, now[i].ppid);
        return 0;
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_stop;
    sigaction(SIGTERM, &sa, NULL);
    sigaction(SIGINT, &sa, NULL);
    setvbuf(stdout, NULL, _IOLBF, 0);

    const double start = now_ms();
    const double until = argc > 1 ? start + strtod(argv[1], NULL) : -1;
    const struct timespec tick = {0, 1000000};
    int n_before = 0, max_pelk = 0, max_supervisor = 0;
    long scans = 0;
    while (!stop_requested && (until < 0 || now_ms() < until)) {
        const int n = scan(now);
        const double t = now_ms() - start;
        scans++;
        for (int i = 0; i < n_before; i++) {
            if (!find(now, n, &before[i])) printf("%.1f - %d %s\n", t, before[i].pid, before[i].name);
        }
        for (int i = 0; i < n; i++) {
            if (!find(before, n_before, &now[i])) {
                printf("%.1f + %d %s ppid %d\n", t, now[i].pid, now[i].name, now[i].ppid);
            }
        }
        const int pelk = count_pelk(now, n), supervisor = count_supervisors(now, n);
        if (pelk > max_pelk) max_pelk = pelk;
        if (supervisor > max_supervisor) max_supervisor = supervisor;
        memcpy(before, now, sizeof now);
        n_before = n;
        nanosleep(&tick, NULL);
    }
    printf("scans %ld max-pelk %d max-supervisors %d\n", scans, max_pelk, max_supervisor);
    return 0;
}
