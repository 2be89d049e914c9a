// zudurezaz: keeps the daemon pelk running, restarting it 10 seconds after
// every end, until a stop request (SIGUSR1, SIGTERM, SIGINT or SIGHUP) stops
// both.
//
// The stop signals and SIGCHLD stay blocked, taken by sigtimedwait where the
// supervisor waits. The stop signals are open only during daemon(), for a
// moment at each check, and in the poll that stands in for a refused
// sigtimedwait; their handler only sets the flag: a stop is acted on at
// known points and never in the middle of a log call. SIGCHLD's
// disposition is never changed.
#include "vesk/log.h"

#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "format.h"

#define PELK_NAME "pelk"

// Each message's format holds only what the static build's own printf
// knows (format.h); checked as it compiles, in every build.
#define ZUDUREZAZ_FIRST(fmt, ...) fmt
#define ZUDUREZAZ_CHECK_FORMAT(...)                                                \
    static_assert(vesk::format_supported(ZUDUREZAZ_FIRST(__VA_ARGS__, )),          \
                  "a conversion other than %%, %s, %d or %m")
// vesk_log_at as vesk/log.h has it, which every level's macro calls.
#undef vesk_log_at
#define vesk_log_at(level, subsystem, ...)                                        \
    do {                                                                          \
        ZUDUREZAZ_CHECK_FORMAT(__VA_ARGS__);                                      \
        if ((level) > LOG_VESK_DEBUG || log_debug_enabled())                      \
            log_base_subsystem(__func__, (level), (subsystem), __VA_ARGS__);      \
    } while (0)
#ifdef ZUDUREZAZ_OWN_FORMAT
#define zudurezaz_print_err(...) vesk::format_print_to(STDERR_FILENO, __VA_ARGS__)
#else
#define zudurezaz_print_err(...) fprintf(stderr, __VA_ARGS__)
#endif

// Linux 5.1 and 5.3, the same numbers on every architecture; a C library's
// headers older than the kernel may lack them.
#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif
#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif

// A debug line straight to the front end, which drops it unless debug
// lines are on, as they always are here: no call to ask first.
#define zudurezaz_debug(...) log_base_subsystem(__func__, LOG_VESK_DEBUG, LOG_SUB_NONE, __VA_ARGS__)

namespace {

// A line of the loop without conversions, most of its lines: one argument
// less to fill at each call.
__attribute__((noinline)) void zudurezaz_poll_line(log_level level, const char *line) {
    log_base_subsystem("zudurezaz_poll", level, LOG_SUB_NONE, "%s", line);
}

// "<call> failed: %m" under func's name: the three such lines share one
// call's room.
__attribute__((noinline)) void zudurezaz_failed(const char *func, const char *call) {
    ZUDUREZAZ_CHECK_FORMAT("%s failed: %m");
    log_base_subsystem(func, LOG_VESK_ERR, LOG_SUB_NONE, "%s failed: %m", call);
}

constexpr int max_pelk_args = 7;
constexpr time_t restart_pause_s = 10;
// "pelk", the pass-through arguments, "-f" and the null pointer.
constexpr size_t pelk_argv_slots = 1 + max_pelk_args + 1 + 1;
static_assert(pelk_argv_slots == 10);

const char *cmdname = "";
const char *pelk_argv[pelk_argv_slots];
// Only the loop reads and writes it; the handler merely records the request.
pid_t ds_pelk_pid;
// A pidfd for it, if above 0 (never one of 0 to 2): the stop's signals go
// to that very process, even where its id has been freed and given to
// another one since the last look (SIGCHLD ignored). None before Linux 5.3.
int pelk_fd;
// pelk made the supervisor its tracer and stopped: reported by the wait,
// yet not ended. A stopped tracee waits for its tracer, so the stop does
// not wait for it; it goes on (or ends, by SIGKILL) when the supervisor
// has ended.
bool ds_pelk_traced;
volatile sig_atomic_t ds_stop_signal;

const struct option options[] = {
    {"no_pelk", no_argument, nullptr, 'n'},
    {"foreground", no_argument, nullptr, 'f'},
    {nullptr, 0, nullptr, 0},
};

// The signals whose disposition the supervisor sets: the stop signals, then
// SIGPIPE, which it ignores (a console reader gone costs console lines only).
constexpr int own_signals[] = {SIGUSR1, SIGTERM, SIGINT, SIGHUP, SIGPIPE};
constexpr size_t own_signal_count = sizeof own_signals / sizeof own_signals[0];
static_assert(own_signals[own_signal_count - 1] == SIGPIPE);

// What the supervisor was started with, handed on unchanged to pelk.
sigset_t initial_mask;
struct sigaction initial_actions[own_signal_count];
// The stop signals caught: SIGUSR1 always, the others unless inherited as
// ignored (nohup keeps its meaning).
sigset_t stop_set;
// The stop signals and SIGCHLD, the signals that end a wait for the child.
sigset_t child_wait_set;
// With SIGCHLD ignored the kernel reaps the child and sends no SIGCHLD.
bool sigchld_ignored;
// The last wait failed other than with ECHILD: pelk may still be running.
bool wait_failed;

void ds_usr_exit_handler(int s) { ds_stop_signal = s; }

// Opens (SIG_UNBLOCK) or closes (SIG_BLOCK) the stop signals. Out of line:
// seven places do it.
__attribute__((noinline)) void zudurezaz_stop_signals(int how) { sigprocmask(how, &stop_set, nullptr); }

// The end of the pause, or of the stop's wait for pelk: one at a time.
struct timespec wait_end;

// Starts a wait of restart_pause_s on the monotonic clock.
void zudurezaz_wait_start() {
    clock_gettime(CLOCK_MONOTONIC, &wait_end);
    wait_end.tv_sec += restart_pause_s;
}

// Sets left to what remains of the wait; false once it has run out. Out of
// line: the pause and the stop's wait share one copy.
__attribute__((noinline)) bool zudurezaz_time_left(struct timespec *left) {
    clock_gettime(CLOCK_MONOTONIC, left);
    left->tv_sec = wait_end.tv_sec - left->tv_sec;
    left->tv_nsec = wait_end.tv_nsec - left->tv_nsec;
    if (left->tv_nsec < 0) {
        left->tv_sec--;
        left->tv_nsec += 1000000000L;
    }
    return left->tv_sec >= 0;
}

// sigtimedwait for set; where the system refuses it (a filter older than
// 32-bit ARM's 64-bit-time calls), a poll of a tenth of a second with the
// stop signals open, which a stop request cuts short. The signal's number,
// else 0 or -1. A SIGCHLD is not seen then: the callers look again anyway.
int zudurezaz_sigwait(const sigset_t *set, const struct timespec *timeout) {
    const int sig = sigtimedwait(set, nullptr, timeout);
    if (sig > 0 || errno == EAGAIN || errno == EINTR) return sig;
    static bool told;
    if (!told) {
        told = true;
        // Under the loop's name, which its other lines carry.
        zudurezaz_failed("zudurezaz_poll", "sigtimedwait");
    }
    ds_stop_signal = 0;
    zudurezaz_stop_signals(SIG_UNBLOCK);
    poll(nullptr, 0, 100);
    zudurezaz_stop_signals(SIG_BLOCK);
    return ds_stop_signal;
}

// Blocks until SIGCHLD or a stop signal comes, for at most timeout (null:
// no limit); the signal's number, or -1.
int zudurezaz_await_event(const struct timespec *timeout) {
    // No SIGCHLD will come, or the one that came went to a failed wait:
    // look again every second (and not at once: a lasting failure must
    // not spin).
    static const struct timespec second = {1, 0};
    if ((sigchld_ignored || wait_failed) && (timeout == nullptr || timeout->tv_sec > 0)) timeout = &second;
    return zudurezaz_sigwait(&child_wait_set, timeout);
}

// Reaps what has ended: pelk's id; -1 once pelk is gone (ECHILD: the kernel
// reaped it, SIGCHLD being ignored); 0 while it runs, and after any other
// failure (wait_failed), which leaves it running. Other children, handed
// down by a shell that exec'd the supervisor, are reaped quietly.
pid_t zudurezaz_reap(int *status) {
    for (;;) {
        // With SIGCHLD ignored the kernel reaps them all: ask for pelk alone.
        pid_t pid = waitpid(sigchld_ignored ? ds_pelk_pid : -1, status, WNOHANG);
        wait_failed = false;
        if (pid < 0 && errno != ECHILD) {
            wait_failed = true;
            pid = 0;
        }
        if (pid <= 0 || pid == ds_pelk_pid) return pid;
    }
}

// sig to pelk through its pidfd; by its id where there is none, or the
// system refuses the call (a filter that allows pidfd_open alone): logged,
// and the pidfd left for the stop's other signal, so once per process.
// ESRCH: pelk has ended, nothing to send.
void zudurezaz_signal_pelk(int sig) {
    if (pelk_fd > 0) {
        if (syscall(SYS_pidfd_send_signal, pelk_fd, sig, nullptr, 0) == 0 || errno == ESRCH) return;
        pelk_fd = 0;
        zudurezaz_failed("ds_usr_exit_handler", "pidfd_send_signal");
    }
    kill(ds_pelk_pid, sig);
}

// SIGCONT, then SIGTERM, to pelk, each if it is still there (a look that
// fails other than with ECHILD counts as there): false once it has gone.
// SIGCONT ends a job-control stop, under which SIGTERM would wait; it
// comes first, as pelk may end on SIGTERM. Each look comes before its
// signal and pelk_fd was opened before it, so a pidfd that the look finds
// running is pelk's own. Without one, the id is signalled: with SIGCHLD
// ignored, a pelk that ends between a look and its kill may already have
// handed its id on, a window of microseconds.
bool zudurezaz_term_pelk() {
    static constexpr int sigs[] = {SIGCONT, SIGTERM};
    int status;
    for (const int sig : sigs) {
        if (ds_pelk_pid == 0 || zudurezaz_reap(&status) != 0) return false;
        zudurezaz_signal_pelk(sig);
    }
    return true;
}

// After the stop's signals: until pelk has ended, for at most the restart
// pause (on the pause's clock), never killing it harder. A second stop
// request ends the wait at once.
void zudurezaz_await_pelk() {
    zudurezaz_wait_start();
    int status;
    for (struct timespec left; zudurezaz_reap(&status) == 0 && zudurezaz_time_left(&left);) {
        const int sig = zudurezaz_await_event(&left);
        if (sig > 0 && sig != SIGCHLD) return;
    }
}

// The stop request's work, done outside signal context: pelk is stopped
// and gone, then the supervisor ends with 1 for SIGUSR1, else by the signal
// itself, as its sender would see without the supervisor's handler. Logged
// under the handler's name, which the log's lines have always carried.
[[noreturn]] void ds_usr_exit(int s) {
    ZUDUREZAZ_CHECK_FORMAT("Caught signal %d\n");
    log_base_subsystem("ds_usr_exit_handler", LOG_VESK_DEBUG, LOG_SUB_NONE,
                       "Caught signal %d\n", s);
    if (zudurezaz_term_pelk() && !ds_pelk_traced) zudurezaz_await_pelk();
    int code = 1;
    if (s != SIGUSR1) {
        static struct sigaction default_action;  // zeros: SIG_DFL
        sigaction(s, &default_action, nullptr);
        kill(getpid(), s);
        zudurezaz_stop_signals(SIG_UNBLOCK);
        // Still here: PID 1 of a pid namespace, whose own signals the
        // kernel drops. The status a shell gives a process ended by s.
        code = 128 + s;
    }
    exit(code);
}

// Acts on a request that came in while the stop signals were blocked: the
// handler takes it as they open.
void zudurezaz_check_stop() {
    zudurezaz_stop_signals(SIG_UNBLOCK);
    zudurezaz_stop_signals(SIG_BLOCK);
    if (ds_stop_signal != 0) ds_usr_exit(ds_stop_signal);
}

void zudurezaz_signals_init() {
    // Used first for every signal it sets, and SIGCHLD: blocked before any
    // handler exists. Its lasting value is set below. Static, so it starts
    // empty (all zeros), as stop_set does: no sigemptyset to import.
    for (const int s : own_signals) sigaddset(&child_wait_set, s);
    sigaddset(&child_wait_set, SIGCHLD);
    sigprocmask(SIG_BLOCK, &child_wait_set, &initial_mask);

    // Taken as ignored where the look fails: a look every second works
    // either way.
    struct sigaction chld;
    chld.sa_handler = SIG_IGN;
    sigaction(SIGCHLD, nullptr, &chld);
    sigchld_ignored = chld.sa_handler == SIG_IGN;

    // Static, so all zeros without a memset: flags 0, no restart of calls.
    static struct sigaction sigUsrHandler;
    for (size_t i = 0; i < own_signal_count; i++) {
        const int s = own_signals[i];
        sigaction(s, nullptr, &initial_actions[i]);
        if (s == SIGPIPE) {
            sigUsrHandler.sa_handler = SIG_IGN;
        } else if (s == SIGUSR1 || initial_actions[i].sa_handler != SIG_IGN) {
            sigUsrHandler.sa_handler = ds_usr_exit_handler;
            sigaddset(&stop_set, s);
        } else {
            continue;
        }
        sigaction(s, &sigUsrHandler, nullptr);
    }
    child_wait_set = stop_set;
    sigaddset(&child_wait_set, SIGCHLD);
}

[[noreturn]] void zudurezaz_usage() {
#define ZUDUREZAZ_USAGE                                                            \
    "usage: %s [--no_pelk] [--foreground] -- [flags_for_pelk]\n"                   \
    "       %s [-nf] -- [flags_for_pelk]\n"
    ZUDUREZAZ_CHECK_FORMAT(ZUDUREZAZ_USAGE);
    zudurezaz_print_err(ZUDUREZAZ_USAGE, cmdname, cmdname);
    exit(1);
}

// The text after the last '/' of argv[0]; argc 0 leaves argv[0] null.
// Never null, which lets the build drop the library's no-identity path.
__attribute__((returns_nonnull)) const char *zudurezaz_cmdname(const char *argv0) {
    if (argv0 == nullptr) return "";
    // By hand: strrchr would be one more libc import for a one-time scan.
    const char *name = argv0;
    for (const char *c = argv0; *c != '\0'; c++) {
        if (*c == '/') name = c + 1;
    }
    return name;
}

// Descriptors 0 to 2 that were closed at start go to /dev/null: else a
// descriptor opened later would take one of them, and console lines would
// be written into it. False when one stays closed (no /dev/null to open).
bool zudurezaz_std_fds() {
    for (;;) {
        const int fd = open("/dev/null", O_RDWR);
        if (fd > STDERR_FILENO) {
            close(fd);
            return true;
        }
        if (fd < 0) break;
    }
    // Without /dev/null, they may all be open anyway. The raw fcntl: the
    // function would be one more import.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
        if (syscall(SYS_fcntl, fd, F_GETFD) < 0) return false;
    }
    return true;
}

// A pidfd for pid, or -1. Never one of 0 to 2, which may have stayed
// closed: opened again until above them, the ones below closed after.
int zudurezaz_pidfd(pid_t pid) {
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0 || fd > STDERR_FILENO) return fd;
    const int above = zudurezaz_pidfd(pid);
    close(fd);
    return above;
}

void zudurezaz_opts(int argc, char **argv) {
    const char *const name = zudurezaz_cmdname(argv[0]);
    cmdname = name;
    bool no_pelk = false;
    bool foreground = false;
    // 0, not 1: a full reset in glibc, musl and uClibc-ng alike.
    optind = 0;
    // musl ignores POSIXLY_CORRECT; a leading '+' stops at the first
    // non-option on every libc, as the variable does in glibc.
    const char *shortopts = "+fn" + (getenv("POSIXLY_CORRECT") == nullptr);
    for (int opt; (opt = getopt_long(argc, argv, shortopts, options, nullptr)) != -1;) {
        if (opt == 'n') {
            no_pelk = true;
        } else if (opt == 'f') {
            foreground = true;
        } else {
            zudurezaz_usage();
        }
    }
    if (no_pelk) exit(1);
    zudurezaz_check_stop();  // logging is not set up: ends silently

    // Before the system log's socket is made.
    const bool console = zudurezaz_std_fds() && foreground;
    // Line by line into a pipe or file too (an init's log): not held back
    // until a buffer fills, nor lost with a SIGKILL.
#ifndef ZUDUREZAZ_OWN_FORMAT  // which writes each line at once anyway
    if (foreground) setvbuf(stdout, nullptr, _IOLBF, 0);
#endif
    // Bounded: a stalled system log must not hold up a restart or a stop.
    log_init(name, LOG_OPT_FUNC_NAMES | LOG_OPT_DEBUG | LOG_OPT_BOUNDED_SYSLOG);
    if (console) log_set_options(LOG_OPT_CONSOLE_OUT | LOG_OPT_TIMESTAMPS);

    // argc 0 leaves optind past argv's terminator: no arguments then.
    const int count = argc > optind ? argc - optind : 0;
    char **args = argv + (argc > optind ? optind : argc);
    if (count > max_pelk_args) {
        vesk_err("too many args to pelk");
        exit(1);
    }
    if (!foreground) {
        // A request pending now would be lost with the process that exits.
        zudurezaz_check_stop();
        // Open during the call, they only set the flag, which the background
        // copy inherits: a request before daemon's fork stops the copy.
        // Not SIGHUP, ignored meanwhile: the user's process may lead a
        // terminal's session, and its end hangs the terminal up on the copy.
        static struct sigaction ignore;
        ignore.sa_handler = SIG_IGN;
        struct sigaction hup;
        sigaction(SIGHUP, &ignore, &hup);
        zudurezaz_stop_signals(SIG_UNBLOCK);
        if (daemon(0, 0) != 0) {
            zudurezaz_failed(__func__, "daemon");
            exit(4);
        }
        zudurezaz_stop_signals(SIG_BLOCK);
        sigaction(SIGHUP, &hup, nullptr);
        zudurezaz_check_stop();
    }

    pelk_argv[0] = PELK_NAME;
    zudurezaz_debug("runnning %s with args:", PELK_NAME);
    int n = 0;
    for (; n < count; n++) {
        pelk_argv[n + 1] = args[n];
        zudurezaz_debug("%s", args[n]);
    }
    pelk_argv[n + 1] = "-f";
    zudurezaz_debug("%s", "-f");
    pelk_argv[n + 2] = nullptr;
}

// In the child: pelk gets the mask and dispositions the supervisor started
// with, and SIGTERM when the supervisor (parent, whose id was read at the
// fork) ends, however it ends. Returns only when neither PATH nor the
// working directory has it.
void zudurezaz_exec_pelk(pid_t parent) {
    // The raw calls: the functions would be two more imports.
    syscall(SYS_prctl, PR_SET_PDEATHSIG, static_cast<unsigned long>(SIGTERM));
    // The parent ended before the line above: nobody would stop this pelk.
    if (syscall(SYS_getppid) != parent) _exit(1);
    for (size_t i = 0; i < own_signal_count; i++) sigaction(own_signals[i], &initial_actions[i], nullptr);
    sigprocmask(SIG_SETMASK, &initial_mask, nullptr);
    char *const *argv = const_cast<char *const *>(pelk_argv);
    execvp(PELK_NAME, argv);
    static const char fallback[] = "./" PELK_NAME;  // "./%s" with the daemon's name
    static_assert(sizeof fallback <= 20);
    char pelk_loc[20];
    memcpy(pelk_loc, fallback, sizeof fallback);
    pelk_argv[0] = pelk_loc;
    execvp(pelk_loc, argv);
}

// Sleeps the whole pause; only the stop request cuts it short.
// sigtimedwait runs late by the timer slack (50 us), not by select's 0.1%.
void zudurezaz_pause() {
    zudurezaz_wait_start();
    for (struct timespec left; zudurezaz_time_left(&left);) {
        const int sig = zudurezaz_sigwait(&stop_set, &left);
        if (sig > 0) ds_usr_exit(sig);
    }
}

void zudurezaz_poll() {
    for (;;) {
        zudurezaz_check_stop();
        zudurezaz_poll_line(LOG_VESK_DEBUG, "starting pelk fork");
        zudurezaz_check_stop();
        const pid_t self = getpid();
        const pid_t pid = fork();
        if (pid < 0) {
            zudurezaz_poll_line(LOG_VESK_ERR, "fork failed");
            return;
        }
        if (pid == 0) {
            zudurezaz_exec_pelk(self);
            zudurezaz_poll_line(LOG_VESK_ERR, "unable to start " PELK_NAME);
            // Not exit(): that would flush the parent's stdio buffers again.
            _exit(127);
        }
        ds_pelk_pid = pid;
        ds_pelk_traced = false;
        if (pelk_fd > 0) close(pelk_fd);  // the last pelk's
        pelk_fd = zudurezaz_pidfd(pid);
        // Until pelk's own end, acting on a stop request meanwhile. A wait
        // that fails other than with ECHILD is logged and pelk waited for
        // again: it may well be running.
        int status = 0;
        pid_t ended;
        while ((ended = zudurezaz_reap(&status)) == 0) {
            if (wait_failed) zudurezaz_poll_line(LOG_VESK_ERR, "wait error");
            const int sig = zudurezaz_await_event(nullptr);
            if (sig > 0 && sig != SIGCHLD) ds_usr_exit(sig);
        }
        // Once reaped, its id may be reused: never signal it again.
        ds_pelk_traced = ended > 0 && WIFSTOPPED(status);
        if (ended < 0 || (ended == ds_pelk_pid && !ds_pelk_traced)) ds_pelk_pid = 0;
        if (ended < 0) {
            zudurezaz_poll_line(LOG_VESK_ERR, "wait error");
        } else if (WIFSIGNALED(status)) {
            vesk_err("pelk terminated due to sig %d", WTERMSIG(status));
        } else if (WIFEXITED(status)) {
            zudurezaz_poll_line(LOG_VESK_DEBUG, "pelk ended normally");
        } else {
            zudurezaz_poll_line(LOG_VESK_ERR, "pelk terminated abnormally");
        }
        zudurezaz_pause();  // takes a pending request at once
    }
}

}  // namespace

int main(int argc, char **argv) {
    zudurezaz_signals_init();
    zudurezaz_opts(argc, argv);
    zudurezaz_poll();
    return 1;  // only a failed fork ends the loop: not 0, which means success
}
