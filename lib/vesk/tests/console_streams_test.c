/* Console lines on every kind of stream stdio can write to, in every
 * buffering, while something else happens: the caller's own lines, another
 * thread's long lines, a thread holding the stream's lock, a storm of
 * signals. Each row runs in a child of its own and checks that every line
 * arrives once, whole and in program order beside the caller's output, and
 * that the stream's position is right. Plain C, so that it runs against the
 * library of every build (musl too) and under qemu-user. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#include <wchar.h>

#include "vesk/log.h"

#define TAG_INF "[\033[1m\033[32mINF\033[0m]"
#define LONG_LINE 10000 /* characters before the newline */
/* As many as it took to cut one when the console line took no lock (2 to 7
 * in 2,000 were); "--long-lines N" sets fewer under an emulator. */
#define LONG_LINES 2000
#define STORM_LINES 60
#define ROW_TIMEOUT_S 120

enum kind { PIPE, FILE_PLAIN, FILE_SEEKED, PTY, UNWRITTEN, COOKIE, MEMSTREAM, FMEM, WIDE, KINDS };
enum buffering { FULL, LINE, NONE, BUFFERINGS };
enum event { QUIET, LONG_PRINTER, LOCK_HOLDER, STORM, EVENTS };

static const char *const kind_names[KINDS] = {
    "pipe", "file", "seeked file", "pty", "not yet written", "fopencookie", "open_memstream",
    "fmemopen", "wide"};
static const char *const buffering_names[BUFFERINGS] = {"full", "line", "none"};
static const char *const event_names[EVENTS] = {"quiet", "long lines", "lock holder", "storm"};

/* Why a cell of the table cannot apply; NULL where it runs. */
static const char *not_applicable(enum kind k, enum buffering b, enum event e) {
#ifdef __GLIBC__
    if (b == NONE && e == LONG_PRINTER)
        return "glibc's own printf to an unbuffered stream writes what passes its 8 KiB "
               "helper buffer without the stream's lock: another thread's stdio lands inside "
               "its long line (a wide one crashes)";
    if (k == MEMSTREAM && b == NONE)
        return "glibc's unbuffered open_memstream crashes at its first write by itself";
#else
    (void)b;
    if (k == COOKIE || k == MEMSTREAM || k == FMEM)
        return "stdout is a constant outside glibc: no stream without a descriptor can stand in";
#endif
    if (k == UNWRITTEN && e != QUIET)
        return "the first line writes the stream; the pipe rows cover the rest";
    if (e == STORM && k != PIPE && k != PTY && k != WIDE)
        return "only a pipe's or a terminal's write waits for room and can be interrupted";
    return NULL;
}

/* ---- The child's side: the stream, what is written, what arrived. */

static enum kind kind;
static char file_path[] = "/tmp/vesk_streams.XXXXXX";
static int file_fd = -1;
static int slave_fd = -1;
static int reader_fd = -1;        /* read end of the pipe or pty master */
static pthread_t reader;
static volatile int slow_reader; /* read by the reader thread */
static volatile int stalled_reader; /* it takes nothing while set */
static int long_count = LONG_LINES;
static char *got;                 /* what arrived */
static size_t got_len, got_cap;
static int failures;

static void fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void fail(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    fprintf(stderr, "    ");
    vfprintf(stderr, fmt, args);
    fprintf(stderr, "\n");
    va_end(args);
    failures++;
}

static void take(const char *bytes, size_t n) {
    if (got_len + n + 1 > got_cap) {
        got_cap = (got_len + n + 1) * 2;
        got = realloc(got, got_cap);
        if (got == NULL) abort();
    }
    memcpy(got + got_len, bytes, n);
    got_len += n;
    got[got_len] = '\0';
}

static void *read_all(void *unused) {
    (void)unused;
    char chunk[512];
    const struct timespec pause = {0, 300000};
    for (;;) {
        while (stalled_reader) nanosleep(&pause, NULL);
        const ssize_t n = read(reader_fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return NULL; /* EOF, or EIO once a pty's other end is closed */
        take(chunk, (size_t)n);
        if (slow_reader) nanosleep(&pause, NULL);
    }
}


/* Streams without a descriptor, in place of stdout: glibc's stdout is a
 * variable, musl's a constant. */
#ifdef __GLIBC__
static char *mem_buf; /* open_memstream's */
static size_t mem_size;
static char *fmem_buf; /* fmemopen's, and fopencookie's */
static size_t fmem_cap, cookie_len;

static ssize_t cookie_write(void *unused, const char *bytes, size_t n) {
    (void)unused;
    if (cookie_len + n > fmem_cap) n = fmem_cap - cookie_len;
    memcpy(fmem_buf + cookie_len, bytes, n);
    cookie_len += n;
    return (ssize_t)n;
}

static void open_memory_stream(enum kind k) {
    fmem_cap = LONG_LINES * (LONG_LINE + 1) + 99999 * 30;
    fmem_buf = calloc(1, fmem_cap);
    if (fmem_buf == NULL) abort();
    if (k == COOKIE) {
        const cookie_io_functions_t io = {NULL, cookie_write, NULL, NULL};
        stdout = fopencookie(NULL, "w", io);
    } else if (k == FMEM) {
        stdout = fmemopen(fmem_buf, fmem_cap, "w");
    } else {
        stdout = open_memstream(&mem_buf, &mem_size);
    }
}

static void collect_memory_stream(void) {
    if (kind == MEMSTREAM) {
        take(mem_buf, mem_size);
    } else if (kind == COOKIE) {
        take(fmem_buf, cookie_len);
    } else {
        take(fmem_buf, strnlen(fmem_buf, fmem_cap));
    }
}
#else
static void open_memory_stream(enum kind k) { (void)k; abort(); }
static void collect_memory_stream(void) { abort(); }
#endif

/* SIGALRM blocked in every thread but the one that logs. */
static void start_thread(pthread_t *t, void *(*f)(void *)) {
    sigset_t alarm, old;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, &old);
    if (pthread_create(t, NULL, f, NULL) != 0) abort();
    pthread_sigmask(SIG_SETMASK, &old, NULL);
}

static void set_buffering(enum buffering b) {
    if (b == FULL) setvbuf(stdout, NULL, _IOFBF, BUFSIZ);
    if (b == LINE) setvbuf(stdout, NULL, _IOLBF, 0);
    if (b == NONE) setvbuf(stdout, NULL, _IONBF, 0);
}

/* Makes stdout the stream of the row, nothing written to it yet. */
static void open_stream(enum kind k, enum buffering b) {
    if (k == PIPE || k == UNWRITTEN || k == WIDE) {
        int p[2];
        if (pipe(p) != 0) abort();
        /* Small, so that a slow reader makes writes wait. */
        fcntl(p[1], F_SETPIPE_SZ, 4096);
        dup2(p[1], 1);
        close(p[1]);
        reader_fd = p[0];
    } else if (k == PTY) {
        const int master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) abort();
        slave_fd = open(ptsname(master), O_RDWR | O_NOCTTY);
        struct termios raw;
        if (slave_fd < 0 || tcgetattr(slave_fd, &raw) != 0) abort();
        cfmakeraw(&raw); /* no "\n" turned into "\r\n" */
        tcsetattr(slave_fd, TCSANOW, &raw);
        dup2(slave_fd, 1);
        reader_fd = master;
    } else if (k == FILE_PLAIN || k == FILE_SEEKED) {
        file_fd = mkstemp(file_path);
        if (file_fd < 0) abort();
        unlink(file_path);
        dup2(file_fd, 1);
    } else {
        open_memory_stream(k);
    }
    if (stdout == NULL) abort();
    /* Unwritten and left to the C library: stdout on a pipe becomes fully
     * buffered at its first write. */
    if (k != UNWRITTEN || b != FULL) set_buffering(b);
    if (k == WIDE && fwide(stdout, 1) <= 0) abort();
    if (reader_fd >= 0) start_thread(&reader, read_all);
}

/* Everything that reached the stream's far end, into got. */
static void collect(void) {
    fflush(stdout);
    if (reader_fd >= 0) {
        const int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1); /* the stream's descriptor: the far end sees the end */
        close(devnull);
        if (slave_fd >= 0) close(slave_fd);
        pthread_join(reader, NULL);
    } else if (file_fd >= 0) {
        char chunk[4096];
        ssize_t n;
        for (off_t at = 0; (n = pread(file_fd, chunk, sizeof chunk, at)) > 0; at += n)
            take(chunk, (size_t)n);
    } else {
        collect_memory_stream();
    }
}

/* The caller's own output, in the stream's orientation. */
static void say(const char *text) {
    if (kind == WIDE) {
        wchar_t wide[64];
        mbstowcs(wide, text, 64);
        fputws(wide, stdout);
    } else {
        fputs(text, stdout);
    }
}

/* A console line as it reads, for the message text. */
static void line_of(char *buf, size_t size, const char *text) {
    snprintf(buf, size, TAG_INF " t:  %s\n", text);
}

static char expect[4096];

static void log_line(const char *text) {
    vesk_info("%s", text);
    char line[256];
    line_of(line, sizeof line, text);
    strcat(expect, line);
}

static void caller_line(const char *text) {
    say(text);
    strcat(expect, text);
}

/* ---- The events. */

static pthread_mutex_t holder_mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t holder_cond = PTHREAD_COND_INITIALIZER;
static int holder_locked;

static void *hold_the_lock(void *unused) {
    (void)unused;
    flockfile(stdout);
    say("B1\n");
    pthread_mutex_lock(&holder_mutex);
    holder_locked = 1;
    pthread_cond_signal(&holder_cond);
    pthread_mutex_unlock(&holder_mutex);
    /* The other thread's line is on its way meanwhile. */
    const struct timespec wait = {0, 200000000};
    nanosleep(&wait, NULL);
    say("B2\n");
    funlockfile(stdout);
    return NULL;
}

static void lock_holder(void) {
    pthread_t t;
    start_thread(&t, hold_the_lock);
    pthread_mutex_lock(&holder_mutex);
    while (!holder_locked) pthread_cond_wait(&holder_cond, &holder_mutex);
    pthread_mutex_unlock(&holder_mutex);
    vesk_info("%s", "A");
    pthread_join(t, NULL);
    /* B1 and B2 are one block, which the line waits for. */
    strcat(expect, "B1\nB2\n");
    char line[256];
    line_of(line, sizeof line, "A");
    strcat(expect, line);
}

static volatile int printer_done;
static char long_text[LONG_LINE - 5 + 1];
static wchar_t long_wide[LONG_LINE - 5 + 1];

static void *print_long_lines(void *unused) {
    (void)unused;
    for (int i = 0; i < long_count; i++) {
        if (kind == WIDE) {
            wprintf(L"L%04d%ls\n", i, long_wide);
        } else {
            printf("L%04d%s\n", i, long_text);
        }
    }
    __atomic_store_n(&printer_done, 1, __ATOMIC_SEQ_CST);
    return NULL;
}

static int logged; /* numbered lines logged by the long-lines and storm events */

static void long_printer(void) {
    memset(long_text, 'x', LONG_LINE - 5);
    for (int i = 0; i < LONG_LINE - 5; i++) long_wide[i] = L'x';
    pthread_t t;
    start_thread(&t, print_long_lines);
    /* Paced, so that the lines spread over the whole print. */
    const struct timespec pace = {0, 20000};
    while (!__atomic_load_n(&printer_done, __ATOMIC_SEQ_CST) && logged < 99999) {
        vesk_info("A%05d", logged++);
        nanosleep(&pace, NULL);
    }
    pthread_join(t, NULL);
}

static volatile sig_atomic_t alarms;
static void note_alarm(int s) {
    (void)s;
    alarms = alarms + 1;
}

static int storm_errno_kept = 1;

static void storm(void) {
    static char body[5001];
    memset(body, 'y', 5000);
    struct sigaction act;
    memset(&act, 0, sizeof act);
    act.sa_handler = note_alarm; /* no SA_RESTART */
    sigaction(SIGALRM, &act, NULL);
    slow_reader = 1;
    /* What stdio held before is not this row's to lose. */
    fflush(stdout);
    const struct itimerval every_ms = {{0, 1000}, {0, 1000}};
    setitimer(ITIMER_REAL, &every_ms, NULL);
    for (; logged < STORM_LINES; logged++) {
        errno = EINTR; /* the caller's own, for %m */
        vesk_info("A%05d %s", logged, logged % 2 == 0 ? "short" : body);
        if (errno != EINTR) storm_errno_kept = 0;
    }
    const struct itimerval off = {{0, 0}, {0, 0}};
    setitimer(ITIMER_REAL, &off, NULL);
    slow_reader = 0;
}

/* ---- Checks. */

static void show(const char *what, const char *text, size_t n) {
    fprintf(stderr, "    %s (%zu bytes): \"", what, n);
    for (size_t i = 0; i < n && i < 300; i++) {
        const unsigned char c = (unsigned char)text[i];
        if (c >= 32 && c < 127) fputc(c, stderr); else fprintf(stderr, "\\x%02x", c);
    }
    fprintf(stderr, "%s\"\n", n > 300 ? "..." : "");
}

/* The numbered console line num of the long-lines (short) or the storm
 * event, without its newline. */
static size_t numbered_line(char *buf, size_t size, int num, int storm_line) {
    const int n = snprintf(buf, size, TAG_INF " t:  A%05d", num);
    size_t len = (size_t)n;
    if (storm_line && num % 2 == 0) {
        memcpy(buf + len, " short", 6);
        len += 6;
    } else if (storm_line) {
        buf[len++] = ' ';
        memset(buf + len, 'y', 5000);
        len += 5000;
    }
    return len;
}

/* The numbered lines of the long-lines and storm events: each long line and
 * each console line whole, each sequence in order and complete. With
 * may_lose, stdio's own loss of a fully buffered stream's buffer is let
 * pass: lines missing or cut where it lost them, but none repeated or
 * reordered. */
static void check_numbered(const char *body, size_t n, int long_lines, int may_lose) {
    static char want[5100];
    int next_long = 0, next_log = 0, cut = 0;
    for (const char *p = body, *end = body + n; p < end;) {
        const char *nl = memchr(p, '\n', (size_t)(end - p));
        const size_t len = nl != NULL ? (size_t)(nl - p) : (size_t)(end - p);
        int num = -1;
        int ok = 0;
        if (len == LONG_LINE && sscanf(p, "L%4d", &num) == 1) {
            ok = num == next_long && strspn(p + 5, "x") == LONG_LINE - 5;
            next_long += ok;
        } else if (sscanf(p, TAG_INF " t:  A%5d", &num) == 1 &&
                   (num == next_log || (may_lose && num > next_log))) {
            const size_t w = numbered_line(want, sizeof want, num, long_lines == 0);
            ok = len == w && memcmp(p, want, w) == 0;
            next_log = num + 1; /* even when cut: the next one may not repeat it */
        }
        if (!ok && may_lose) {
            cut++;
        } else if (!ok) {
            fail("after %d console lines and %d long ones, a line torn, repeated or out of order:",
                 next_log, next_long);
            show("it reads", p, len);
            return;
        }
        p += len + 1;
    }
    if (next_long != long_lines) fail("%d long lines of %d", next_long, long_lines);
    if (!may_lose && next_log != logged) fail("%d console lines of %d", next_log, logged);
    if (cut > 0) fprintf(stderr, "    (%d pieces cut where stdio lost its buffer)\n", cut);
}

static int run_row(enum buffering b, enum event e) {
    log_init("t", LOG_OPT_CONSOLE_OUT | LOG_OPT_NO_SYSLOG);
    /* musl writes an unbuffered wide stream one character at a time. */
    if (kind == WIDE && b == NONE && long_count > 50) long_count = 50;
    open_stream(kind, b);
    if (kind != UNWRITTEN) caller_line("c0\n");
    if (kind == FILE_SEEKED) fseek(stdout, 0, SEEK_END); /* stdio keeps the offset now */
    const size_t head = strlen(expect);
    if (e == QUIET) {
        log_line("A1");
        caller_line("c1\n");
        log_line("A2");
    } else if (e == LOCK_HOLDER) {
        lock_holder();
    } else if (e == LONG_PRINTER) {
        long_printer();
    } else {
        storm();
    }
    /* The position after it all, and the caller's next line written there. */
    const long pos = ftell(stdout);
    fseek(stdout, 0, SEEK_CUR);
    say("end\n");
    collect();

    const size_t n = got_len;
    if (n < 4 || memcmp(got + n - 4, "end\n", 4) != 0) fail("the caller's last line is not last");
    if (pos >= 0 && (size_t)pos != n - 4) fail("ftell gave %ld, %zu bytes were there", pos, n - 4);
    if (strncmp(got, expect, head) != 0) fail("the caller's first line is not first");
    if (e == QUIET || e == LOCK_HOLDER) {
        strcat(expect, "end\n");
        if (strcmp(got, expect) != 0) {
            fail("not the lines in program order");
            show("want", expect, strlen(expect));
            show("got ", got, n);
        }
    } else if (n >= head + 4) {
        check_numbered(got + head, n - head - 4, e == LONG_PRINTER ? long_count : 0,
                       e == STORM && b == FULL);
    }
    if (e == STORM && alarms == 0) fail("no SIGALRM came: the storm tested nothing");
    if (!storm_errno_kept) fail("the caller's EINTR was not kept");
    return failures == 0 ? 0 : 1;
}

/* ---- A descriptor closed under the stream: the call returns and keeps
 * errno. */
static int run_closed(enum buffering b) {
    set_buffering(b);
    log_init("t", LOG_OPT_CONSOLE_OUT | LOG_OPT_NO_SYSLOG);
    close(1);
    for (int i = 0; i < 500; i++) {
        errno = EIO;
        vesk_info("line %d, more than a buffer holds in all", i);
        if (errno != EIO) {
            fail("errno %d after line %d, not EIO", errno, i);
            break;
        }
    }
    return failures == 0 ? 0 : 1;
}

/* ---- A thread cancelled while its line waits for room in a pipe that
 * nobody reads: it ends there, as in stdio's own write, and does not leave
 * the stream locked. */
static void *log_for_ever(void *unused) {
    (void)unused;
    for (;;) vesk_info("%s", "a line that waits for room in the pipe");
    return NULL;
}

static int run_cancelled(void) {
    log_init("t", LOG_OPT_CONSOLE_OUT | LOG_OPT_NO_SYSLOG);
    open_stream(PIPE, LINE);
    pthread_t t;
    stalled_reader = 1;
    start_thread(&t, log_for_ever);
    const struct timespec wait = {0, 100000000};
    nanosleep(&wait, NULL);
    pthread_cancel(t);
    pthread_join(t, NULL);
    stalled_reader = 0;
    say("end\n");
    collect();
    if (got_len < 4 || memcmp(got + got_len - 4, "end\n", 4) != 0) fail("the caller's line is lost");
    return failures == 0 ? 0 : 1;
}

/* Why the cancelled row cannot run; NULL where it runs. */
static const char *cancel_not_applicable(void) {
#ifdef __SANITIZE_ADDRESS__
    return "glibc unwinds a cancelled thread by a longjmp that ASan does not see, and "
           "ASan then reports the stack left behind as overflowed";
#elif !defined(__GLIBC__)
    return "a console line is no cancellation point outside glibc, as stdio's calls are none "
           "on musl (whose cancellation would run no C++ destructor in the caller)";
#else
    return NULL;
#endif
}

/* ---- The parent: each row in a child, within a time limit. */

static int finish(pid_t pid, const char *name) {
    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    int status = 0;
    pid_t ended = 0;
    for (int waited = 0; ended == 0 && waited < ROW_TIMEOUT_S * 100; waited++) {
        ended = waitpid(pid, &status, WNOHANG);
        if (ended == 0) usleep(10000);
    }
    if (ended == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        fprintf(stderr, "FAILED %s: did not return within %d s\n", name, ROW_TIMEOUT_S);
        return 1;
    }
    clock_gettime(CLOCK_MONOTONIC, &end);
    const long ms = (long)(end.tv_sec - start.tv_sec) * 1000 + (end.tv_nsec - start.tv_nsec) / 1000000;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        fprintf(stderr, "ok     %s (%ld ms)\n", name, ms);
        return 0;
    }
    fprintf(stderr, "FAILED %s (status %d)\n", name, status);
    return 1;
}

int main(int argc, char **argv) {
    /* [--long-lines N] [KIND/BUFFERING/EVENT]: that row alone, by names. */
    int arg = 1;
    if (argc > arg + 1 && strcmp(argv[arg], "--long-lines") == 0) {
        long_count = atoi(argv[arg + 1]);
        arg += 2;
    }
    const char *only = argc > arg ? argv[arg] : NULL;
    int failed = 0, ran = 0;
    fflush(stderr);
    for (int k = 0; k < KINDS; k++) {
        for (int b = 0; b < BUFFERINGS; b++) {
            for (int e = 0; e < EVENTS; e++) {
                char name[96];
                snprintf(name, sizeof name, "%s/%s/%s", kind_names[k], buffering_names[b],
                         event_names[e]);
                if (only != NULL && strcmp(only, name) != 0) continue;
                const char *why = not_applicable((enum kind)k, (enum buffering)b, (enum event)e);
                if (why != NULL) {
                    fprintf(stderr, "n/a    %s: %s\n", name, why);
                    continue;
                }
                const pid_t pid = fork();
                if (pid < 0) abort();
                if (pid == 0) {
                    kind = (enum kind)k;
                    _exit(run_row((enum buffering)b, (enum event)e));
                }
                failed += finish(pid, name);
                ran++;
            }
        }
    }
    for (int b = 0; b < BUFFERINGS && only == NULL; b++) {
        char name[64];
        snprintf(name, sizeof name, "close(1) under stdout/%s", buffering_names[b]);
        const pid_t pid = fork();
        if (pid < 0) abort();
        if (pid == 0) _exit(run_closed((enum buffering)b));
        failed += finish(pid, name);
        ran++;
    }
    const char *no_cancel = cancel_not_applicable();
    if (only == NULL && no_cancel != NULL)
        fprintf(stderr, "n/a    a thread cancelled while its line waits: %s\n", no_cancel);
    if (only == NULL && no_cancel == NULL) {
        const pid_t pid = fork();
        if (pid < 0) abort();
        if (pid == 0) _exit(run_cancelled());
        failed += finish(pid, "a thread cancelled while its line waits");
        ran++;
    }
    fprintf(stderr, "%d rows, %d failed\n", ran, failed);
    return failed == 0 && ran > 0 ? 0 : 1;
}
