// A stand-in for the daemon pelk that records how it was started and ends
// the way a test tells it. Built as "pelk" in a directory of its own, which a
// test puts first on PATH.
//
// Environment:
//   TEST_PELK_LOG     file that facts are appended to (nothing when unset)
//   TEST_PELK_END     comma-separated endings; the k-th start of this log uses
//                     the k-th item, the last one repeats (default "exit:0"):
//                       exit:N    exit with status N
//                       signal:N  raise signal N (default action, unblocked)
//                       sleep:MS  sleep MS milliseconds, then exit 0
//                       wait      sleep until a SIGTERM, then exit 0
//                       detach    fork a copy that goes on as "wait" (its
//                                 pid recorded as "detached"), exit 0
//                       traceme   PTRACE_TRACEME, then stop itself with
//                                 SIGSTOP: its parent, now its tracer, sees
//                                 it stopped
//   TEST_PELK_LINGER_MS  after the first SIGTERM in "wait", keep recording
//                     further SIGTERMs this long before exiting (default 300)
//   TEST_PELK_MAX_MS  in any mode, exit with status 99 after this long
//                     (default 30000), so no test leaves it running
//   TEST_PELK_NO_PDEATHSIG  when set, clear the parent-death signal (after
//                     recording it), so every SIGTERM is one sent on purpose
//
// Facts, one line each, "<pid> <key> <value>", each line one write() on an
// O_APPEND descriptor, so lines of overlapping runs never tear:
//   start <ns>          CLOCK_MONOTONIC at start
//   ppid <pid> / sid <sid> / pgid <pgid>
//   cwd <path>
//   argc <n>, then argv <i> <text> for each argument
//   mask <n,n,...|none> blocked signals at start
//   disp <signo> default|ignore|handler   for SIGUSR1, SIGTERM, SIGCHLD,
//                       SIGINT, SIGHUP and SIGPIPE
//   pdeathsig <n>       the parent-death signal it was started with
//   fd <n> <target>     what descriptors 0, 1 and 2 point to
//   extrafd <n> <target>  each other descriptor open at start
//   ready <argc>        all of the above is written
//   sigterm <ns>        each SIGTERM received while its parent lives
//   sigcont <ns>        each SIGCONT received (it ends a stop)
//   orphan-sigterm <ns> each SIGTERM received after its parent had ended
//                       (the kernel reparents before the parent-death signal;
//                       under qemu-user, whose threads end one by one, the
//                       parent may be a zombie with a thread left instead)
//   detached <pid>      the copy that "detach" leaves running
//   end <item> <ns>     just before ending as told
// Times are CLOCK_MONOTONIC nanoseconds read through the raw system call, so
// the tests' clock, preloaded for the supervisor and inherited, does not
// alter them.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <dirent.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace {

int log_fd = -1;
volatile sig_atomic_t sigterm_count, orphan_sigterm_count, sigcont_count;
pid_t start_ppid;

void on_sigterm(int) {
    if (getppid() == start_ppid) {
        sigterm_count = sigterm_count + 1;
    } else {
        orphan_sigterm_count = orphan_sigterm_count + 1;
    }
}

void on_sigcont(int) { sigcont_count = sigcont_count + 1; }

// The kernel's 64-bit clock call, whatever the width of time_t.
#ifdef SYS_clock_gettime64
constexpr long sys_clock_gettime = SYS_clock_gettime64;  // 32-bit targets
#else
constexpr long sys_clock_gettime = SYS_clock_gettime;
#endif
struct kernel_timespec {
    long long tv_sec, tv_nsec;
};

long long now_ns() {
    kernel_timespec ts;
    syscall(sys_clock_gettime, CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// poll() takes milliseconds: no time_t, and the tests' clock leaves it be.
void sleep_ms(long ms) { poll(nullptr, 0, static_cast<int>(ms)); }

__attribute__((format(printf, 2, 3))) void fact(const char *key, const char *fmt, ...) {
    if (log_fd < 0) return;
    // Room for the command-line fuzzer's 10 KB arguments.
    static char line[16384 + PATH_MAX];
    int len = snprintf(line, sizeof line, "%d %s ", static_cast<int>(getpid()), key);
    va_list ap;
    va_start(ap, fmt);
    len += vsnprintf(line + len, sizeof line - static_cast<size_t>(len) - 1, fmt, ap);
    va_end(ap);
    if (len > static_cast<int>(sizeof line) - 2) len = static_cast<int>(sizeof line) - 2;
    line[len++] = '\n';
    if (write(log_fd, line, static_cast<size_t>(len)) < 0) _exit(98);
}

// How many starts the log already holds: picks this start's ending.
int earlier_starts(const char *path) {
    FILE *f = fopen(path, "r");
    if (f == nullptr) return 0;
    int n = 0;
    char *line = nullptr;
    size_t size = 0;
    while (getline(&line, &size, f) > 0) {
        const char *key = strchr(line, ' ');
        if (key != nullptr && strncmp(key, " start ", 7) == 0) n++;
    }
    free(line);
    fclose(f);
    return n;
}

// Item k of the comma list, the last one when there are fewer.
void pick_ending(const char *list, int k, char *out, size_t size) {
    const char *item = list;
    for (int i = 0; i < k; i++) {
        const char *comma = strchr(item, ',');
        if (comma == nullptr) break;
        item = comma + 1;
    }
    const size_t len = strcspn(item, ",");
    snprintf(out, size, "%.*s", static_cast<int>(len), item);
}

long env_long(const char *name, long fallback) {
    const char *v = getenv(name);
    return v != nullptr && *v != '\0' ? strtol(v, nullptr, 10) : fallback;
}

const char *disposition(int sig) {
    struct sigaction sa;
    sigaction(sig, nullptr, &sa);
    if (sa.sa_handler == SIG_DFL) return "default";
    if (sa.sa_handler == SIG_IGN) return "ignore";
    return "handler";
}

// What pelk was started with, taken before its own SIGTERM handler exists.
struct start_state {
    sigset_t mask;
    const char *disp[6];
    int pdeathsig;
};
const int watched[6] = {SIGUSR1, SIGTERM, SIGCHLD, SIGINT, SIGHUP, SIGPIPE};

start_state take_start_state() {
    start_state st;
    sigprocmask(SIG_BLOCK, nullptr, &st.mask);
    for (int i = 0; i < 6; i++) st.disp[i] = disposition(watched[i]);
    st.pdeathsig = 0;
    prctl(PR_GET_PDEATHSIG, &st.pdeathsig);
    return st;
}

void record_start(int argc, char **argv, const start_state &st) {
    fact("ppid", "%d", static_cast<int>(getppid()));
    fact("sid", "%d", static_cast<int>(getsid(0)));
    fact("pgid", "%d", static_cast<int>(getpgrp()));
    char buf[PATH_MAX];
    fact("cwd", "%s", getcwd(buf, sizeof buf) != nullptr ? buf : "?");
    fact("argc", "%d", argc);
    for (int i = 0; i < argc; i++) fact("argv", "%d %s", i, argv[i]);

    char list[256] = "";
    size_t used = 0;
    for (int s = 1; s < NSIG && used < sizeof list - 8; s++) {
        if (sigismember(&st.mask, s) == 1) {
            used += static_cast<size_t>(
                snprintf(list + used, sizeof list - used, "%s%d", used ? "," : "", s));
        }
    }
    fact("mask", "%s", used ? list : "none");
    for (int i = 0; i < 6; i++) fact("disp", "%d %s", watched[i], st.disp[i]);
    fact("pdeathsig", "%d", st.pdeathsig);
    for (int fd = 0; fd < 3; fd++) {
        char link[32];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        const ssize_t n = readlink(link, buf, sizeof buf - 1);
        buf[n > 0 ? n : 0] = '\0';
        fact("fd", "%d %s", fd, n > 0 ? buf : "closed");
    }
    fact("ready", "%d", argc);
}

// Descriptors beyond 0, 1 and 2 at start, read before the log is opened.
constexpr int max_extra = 16;
int extra_count;
int extra_fd[max_extra];
char extra_target[max_extra][PATH_MAX];

void take_extra_fds() {
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) return;
    while (const dirent *e = readdir(d)) {
        const int fd = atoi(e->d_name);
        if (e->d_name[0] == '.' || fd < 3 || fd == dirfd(d) || extra_count == max_extra) continue;
        char link[64];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        char *target = extra_target[extra_count];
        const ssize_t n = readlink(link, target, PATH_MAX - 1);
        target[n > 0 ? n : 0] = '\0';
        extra_fd[extra_count++] = fd;
    }
    closedir(d);
}

void record_extra_fds() {
    for (int i = 0; i < extra_count; i++) fact("extrafd", "%d %s", extra_fd[i], extra_target[i]);
}

// Whether the parent it started with still runs: not ended, nor a zombie.
bool parent_runs() {
    char path[32];
    snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(start_ppid));
    FILE *f = fopen(path, "r");
    if (f == nullptr) return false;
    char stat[512];
    const size_t n = fread(stat, 1, sizeof stat - 1, f);
    fclose(f);
    stat[n] = '\0';
    const char *paren = strrchr(stat, ')');
    return paren != nullptr && paren[1] == ' ' && paren[2] != 'Z' && paren[2] != 'X';
}

// Writes one line for each SIGTERM that came since the last look.
int seen_sigterms, seen_orphan_sigterms, seen_sigconts;
void note_sigterms() {
    while (seen_sigconts < sigcont_count) {
        seen_sigconts++;
        fact("sigcont", "%lld", now_ns());
    }
    while (seen_sigterms < sigterm_count) {
        seen_sigterms++;
        fact(parent_runs() ? "sigterm" : "orphan-sigterm", "%lld", now_ns());
    }
    while (seen_orphan_sigterms < orphan_sigterm_count) {
        seen_orphan_sigterms++;
        fact("orphan-sigterm", "%lld", now_ns());
    }
}

[[noreturn]] void end_with(const char *item, int status) {
    note_sigterms();
    fact("end", "%s %lld", item, now_ns());
    _exit(status);
}

}  // namespace

int main(int argc, char **argv) {
    take_extra_fds();
    const char *path = getenv("TEST_PELK_LOG");
    const int k = path != nullptr ? earlier_starts(path) : 0;
    if (path != nullptr) log_fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    fact("start", "%lld", now_ns());
    // A SIGTERM that comes while the facts are written is recorded too.
    const start_state st = take_start_state();
    if (getenv("TEST_PELK_NO_PDEATHSIG") != nullptr) prctl(PR_SET_PDEATHSIG, 0);
    start_ppid = getppid();
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_sigterm;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sa.sa_handler = on_sigcont;
    sigaction(SIGCONT, &sa, nullptr);
    record_extra_fds();
    record_start(argc, argv, st);

    const char *list = getenv("TEST_PELK_END");
    char item[64];
    pick_ending(list != nullptr && *list != '\0' ? list : "exit:0", k, item, sizeof item);
    const long arg = strchr(item, ':') != nullptr ? strtol(strchr(item, ':') + 1, nullptr, 10) : 0;
    const long long deadline = now_ns() + env_long("TEST_PELK_MAX_MS", 30000) * 1000000LL;
    const long linger_ms = env_long("TEST_PELK_LINGER_MS", 300);

    if (strncmp(item, "exit:", 5) == 0) end_with(item, static_cast<int>(arg));
    if (strncmp(item, "signal:", 7) == 0) {
        const int sig = static_cast<int>(arg);
        note_sigterms();
        fact("end", "%s %lld", item, now_ns());
        const struct rlimit no_core = {0, 0};  // SIGSEGV and SIGABRT leave no core file
        setrlimit(RLIMIT_CORE, &no_core);
        // An emulator (qemu-user) reports such a death on stderr, which is
        // the supervisor's console: keep it off there.
        const int null_fd = open("/dev/null", O_WRONLY);
        if (null_fd >= 0) dup2(null_fd, 2);
        signal(sig, SIG_DFL);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, sig);
        sigprocmask(SIG_UNBLOCK, &one, nullptr);
        raise(sig);
        _exit(97);
    }
    if (strcmp(item, "traceme") == 0) {
        note_sigterms();
        fact("end", "%s %lld", item, now_ns());
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(96);
        raise(SIGSTOP);
        _exit(0);
    }
    if (strcmp(item, "detach") == 0) {
        const pid_t copy = fork();
        if (copy == 0) {
            strcpy(item, "wait");  // the copy waits for a SIGTERM
        } else {
            fact("detached", "%d", static_cast<int>(copy));
            end_with(item, copy > 0 ? 0 : 95);
        }
    }
    const bool waits = strcmp(item, "wait") == 0;
    const long long until = waits ? deadline : now_ns() + arg * 1000000LL;
    long long linger_end = -1;
    while (now_ns() < deadline) {
        note_sigterms();
        if (!waits && now_ns() >= until) end_with(item, 0);
        if (waits && seen_sigterms + seen_orphan_sigterms > 0 && linger_end < 0) linger_end = now_ns() + linger_ms * 1000000LL;
        if (linger_end >= 0 && now_ns() >= linger_end) end_with(item, 0);
        sleep_ms(5);
    }
    end_with("timeout", 99);
}
