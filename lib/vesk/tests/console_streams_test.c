/* Console lines on every kind of stream stdio can write to, in every
 * buffering, while something else happens: the caller's own lines, another
 * thread's long lines, a thread holding the stream's lock, a storm of
 * signals, odd lines. Each row runs twice, each time in a child of its own:
 * once through fprintf (the C library's own answer), once through the
 * library. Each run checks that every line arrives once, whole and in
 * program order beside the caller's output, and that the stream's position
 * is right; then the two are compared: the bytes, ftell, ferror and feof,
 * and (natively, under strace) the system calls the lines cost. Plain C, so
 * that it runs against the library of every build (musl too) and under
 * qemu-user. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <locale.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#include <wchar.h>

#include "vesk/log.h"

#define TAG_INF "[\033[1m\033[32mINF\033[0m]"
#define TAG_WRN "[\033[1m\033[33mWRN\033[0m]"
#define LONG_LINE 10000 /* characters before the newline */
/* As many as it took to cut one when the console line took no lock (2 to 7
 * in 2,000 were); "--long-lines N" sets fewer under an emulator. */
#define LONG_LINES 2000
#define STORM_LINES 60
#define ROW_TIMEOUT_S 120

enum kind { PIPE, FILE_PLAIN, FILE_SEEKED, PTY, UNWRITTEN, COOKIE, MEMSTREAM, FMEM, WIDE, SOCKET,
            DEVNULL, KINDS };
/* DEFAULT: no setvbuf, and nothing written before the first console line. */
enum buffering { FULL, LINE, NONE, DEFAULT, BUFFERINGS };
/* ODD: an embedded NUL, a line longer than any buffer, multibyte text cut
 * anywhere, in a UTF-8 locale. */
enum event { QUIET, LONG_PRINTER, LOCK_HOLDER, STORM, ODD, EVENTS };

static const char *const kind_names[KINDS] = {
    "pipe", "file", "seeked file", "pty", "not yet written", "fopencookie", "open_memstream",
    "fmemopen", "wide", "socket", "/dev/null"};
static const char *const buffering_names[BUFFERINGS] = {"full", "line", "none", "default"};
static const char *const event_names[EVENTS] = {"quiet", "long lines", "lock holder", "storm",
                                                "odd lines"};

/* Why a cell of the table cannot apply; NULL where it runs. */
static const char *not_applicable(int on_stderr, enum kind k, enum buffering b, enum event e) {
    if (on_stderr && (e != QUIET || k == FILE_SEEKED || k == UNWRITTEN || k == WIDE ||
                      k == COOKIE || k == MEMSTREAM || k == FMEM))
        return "stdout's rows cover the rest";
    if (k == UNWRITTEN && b == DEFAULT)
        return "the same as the row with full buffering";
    if (k == FMEM && e == ODD)
        return "what fmemopen holds ends at its first NUL for whoever reads it";
    if (k == DEVNULL && e != QUIET && e != ODD)
        return "nothing reads /dev/null: nothing to check but the calls and the position";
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
    if (b == DEFAULT && e != QUIET && e != ODD)
        return "the first write decides the buffering; the other bufferings cover the rest";
    return NULL;
}

/* ---- The child's side: the stream, what is written, what arrived. */

static enum kind kind;
static int on_stderr; /* the row's stream is stderr, its lines warnings */
static int oracle;    /* this run prints through fprintf, not the library */
#define OUT (on_stderr ? stderr : stdout)
static int out_fd(void) { return on_stderr ? 2 : 1; }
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
/* The test's own messages: not stderr, which rows write to and whose state
 * a child must find as the C library leaves it. */
static FILE *report;

static void fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void fail(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    fprintf(report, "    ");
    vfprintf(report, fmt, args);
    fprintf(report, "\n");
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
    if (b == FULL) setvbuf(OUT, NULL, _IOFBF, BUFSIZ);
    if (b == LINE) setvbuf(OUT, NULL, _IOLBF, 0);
    if (b == NONE) setvbuf(OUT, NULL, _IONBF, 0);
}

/* Makes stdout the stream of the row, nothing written to it yet. */
static void open_stream(enum kind k, enum buffering b) {
    if (k == PIPE || k == UNWRITTEN || k == WIDE) {
        int p[2];
        if (pipe(p) != 0) abort();
        /* Small, so that a slow reader makes writes wait. */
        fcntl(p[1], F_SETPIPE_SZ, 4096);
        dup2(p[1], out_fd());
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
        dup2(slave_fd, out_fd());
        reader_fd = master;
    } else if (k == SOCKET) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) abort();
        dup2(sv[1], out_fd());
        close(sv[1]);
        reader_fd = sv[0];
    } else if (k == DEVNULL) {
        const int devnull = open("/dev/null", O_WRONLY);
        if (devnull < 0) abort();
        dup2(devnull, out_fd());
        close(devnull);
    } else if (k == FILE_PLAIN || k == FILE_SEEKED) {
        file_fd = mkstemp(file_path);
        if (file_fd < 0) abort();
        unlink(file_path);
        dup2(file_fd, out_fd());
    } else {
        open_memory_stream(k);
    }
    if (stdout == NULL) abort();
    /* Unwritten and left to the C library: stdout on a pipe becomes fully
     * buffered at its first write. */
    if (k != UNWRITTEN || b != FULL) set_buffering(b);
    if (k == WIDE && fwide(OUT, 1) <= 0) abort();
    if (reader_fd >= 0) start_thread(&reader, read_all);
}

/* Everything that reached the stream's far end, into got. */
static void collect(void) {
    fflush(OUT);
    if (reader_fd >= 0) {
        const int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, out_fd()); /* the stream's descriptor: the far end sees the end */
        close(devnull);
        if (slave_fd >= 0) close(slave_fd);
        pthread_join(reader, NULL);
    } else if (kind == DEVNULL) {
        /* nothing to read back */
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
        fputws(wide, OUT);
    } else {
        fputs(text, OUT);
    }
}

static const char *tag(void) { return on_stderr ? TAG_WRN : TAG_INF; }

/* A console line, through the library, or in the oracle's run through the C
 * library alone: one fprintf (fwprintf on a wide stream, its format
 * widened) of the line the library composes. */
#define CONSOLE(...)                                                                    \
    do {                                                                                \
        if (oracle)                                                                     \
            oracle_line(__VA_ARGS__);                                                   \
        else                                                                            \
            log_base_subsystem(__func__, on_stderr ? LOG_VESK_WARN : LOG_VESK_INFO,      \
                               LOG_SUB_NONE, __VA_ARGS__);                              \
    } while (0)

static void oracle_line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void oracle_line(const char *fmt, ...) {
    char line_fmt[512];
    snprintf(line_fmt, sizeof line_fmt, "%s t:  %s\n", tag(), fmt);
    va_list args;
    va_start(args, fmt);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    if (fwide(OUT, 0) > 0) {
        wchar_t wide_fmt[512];
        if (mbstowcs(wide_fmt, line_fmt, 512) == (size_t)-1) abort();
        vfwprintf(OUT, wide_fmt, args);
    } else {
        vfprintf(OUT, line_fmt, args);
    }
#pragma GCC diagnostic pop
    va_end(args);
}

/* A console line as it reads, for the message text. */
static void line_of(char *buf, size_t size, const char *text) {
    snprintf(buf, size, "%s t:  %s\n", tag(), text);
}

static char expect[4096];

static void log_line(const char *text) {
    errno = EDOM; /* the caller's, which the library keeps and fprintf may not */
    CONSOLE("%s", text);
    if (!oracle && errno != EDOM) fail("errno %d after a line, not the caller's EDOM", errno);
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
    flockfile(OUT);
    say("B1\n");
    pthread_mutex_lock(&holder_mutex);
    holder_locked = 1;
    pthread_cond_signal(&holder_cond);
    pthread_mutex_unlock(&holder_mutex);
    /* The other thread's line is on its way meanwhile. */
    const struct timespec wait = {0, 200000000};
    nanosleep(&wait, NULL);
    say("B2\n");
    funlockfile(OUT);
    return NULL;
}

static void lock_holder(void) {
    pthread_t t;
    start_thread(&t, hold_the_lock);
    pthread_mutex_lock(&holder_mutex);
    while (!holder_locked) pthread_cond_wait(&holder_cond, &holder_mutex);
    pthread_mutex_unlock(&holder_mutex);
    CONSOLE("%s", "A");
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
        CONSOLE("A%05d", logged++);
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
    fflush(OUT);
    const struct itimerval every_ms = {{0, 1000}, {0, 1000}};
    setitimer(ITIMER_REAL, &every_ms, NULL);
    for (; logged < STORM_LINES; logged++) {
        errno = EINTR; /* the caller's own, for %m */
        CONSOLE("A%05d %s", logged, logged % 2 == 0 ? "short" : body);
        if (errno != EINTR) storm_errno_kept = 0;
    }
    const struct itimerval off = {{0, 0}, {0, 0}};
    setitimer(ITIMER_REAL, &off, NULL);
    slow_reader = 0;
}

/* An embedded NUL, a line longer than any buffer, and multibyte text with a
 * buffer's edge (8,192 bytes) inside a character; what they should read as,
 * into want. */
static char odd_long[9001], odd_multibyte[1 + 5000 * 2 + 1];
static char odd_want[32000];
static size_t odd_want_len;

static void want_line(const char *text, size_t n) {
    char head[64];
    const int h = snprintf(head, sizeof head, "%s t:  ", tag());
    memcpy(odd_want + odd_want_len, head, (size_t)h);
    memcpy(odd_want + odd_want_len + h, text, n);
    odd_want_len += (size_t)h + n;
    odd_want[odd_want_len++] = '\n';
}

static void odd_lines(void) {
    memset(odd_long, 'z', sizeof odd_long - 1);
    odd_multibyte[0] = 'x'; /* so that the line's 8,192nd byte falls inside a character */
    for (int i = 0; i < 5000; i++) memcpy(odd_multibyte + 1 + 2 * i, "\xc3\xa9", 2);
    CONSOLE("a%cb", 0);
    want_line("a\0b", 3);
    say("c1\n");
    memcpy(odd_want + odd_want_len, "c1\n", 3);
    odd_want_len += 3;
    CONSOLE("%s", odd_long);
    want_line(odd_long, sizeof odd_long - 1);
    CONSOLE("%s", odd_multibyte);
    want_line(odd_multibyte, sizeof odd_multibyte - 1);
    CONSOLE("%s", "short");
    want_line("short", 5);
}

/* ---- Checks. */

static void show(const char *what, const char *text, size_t n) {
    fprintf(report, "    %s (%zu bytes): \"", what, n);
    for (size_t i = 0; i < n && i < 300; i++) {
        const unsigned char c = (unsigned char)text[i];
        if (c >= 32 && c < 127) fputc(c, report); else fprintf(report, "\\x%02x", c);
    }
    fprintf(report, "%s\"\n", n > 300 ? "..." : "");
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
    if (cut > 0) fprintf(report, "    (%d pieces cut where stdio lost its buffer)\n", cut);
}

/* What a run hands to the parent, in memory shared with it: [0] the
 * oracle's run, [1] the library's. */
#define KEPT_BYTES (1 << 16)
struct outcome {
    long pos;
    int error, eof;
    size_t len;              /* all that arrived */
    char bytes[KEPT_BYTES];  /* its first bytes */
};
static struct outcome *outcomes;

/* The system calls between two marks are the lines' (strace, in the parent). */
static void mark_region(void) {
    const int saved = errno;
    if (write(-1, "vesk-region", 11) < 0) errno = saved;
}

static int run_row(enum buffering b, enum event e) {
    log_init("t", LOG_OPT_CONSOLE_OUT | LOG_OPT_NO_SYSLOG);
    /* musl writes an unbuffered wide stream one character at a time. */
    if (kind == WIDE && b == NONE && long_count > 50) long_count = 50;
    /* Before the stream's orientation, which takes the locale's conversion. */
    if (e == ODD && setlocale(LC_CTYPE, "C.UTF-8") == NULL && setlocale(LC_CTYPE, "C.utf8") == NULL)
        fail("no UTF-8 locale");
    open_stream(kind, b);
    if (kind != UNWRITTEN && b != DEFAULT) caller_line("c0\n");
    if (kind == FILE_SEEKED) fseek(OUT, 0, SEEK_END); /* stdio keeps the offset now */
    const size_t head = strlen(expect);
    mark_region();
    if (e == QUIET) {
        log_line("A1");
        caller_line("c1\n");
        log_line("A2");
    } else if (e == LOCK_HOLDER) {
        lock_holder();
    } else if (e == LONG_PRINTER) {
        long_printer();
    } else if (e == ODD) {
        odd_lines();
    } else {
        storm();
    }
    mark_region();
    struct outcome *out = &outcomes[oracle ? 0 : 1];
    out->error = ferror(OUT);
    out->eof = feof(OUT);
    /* The position after it all, and the caller's next line written there. */
    const long pos = ftell(OUT);
    out->pos = pos;
    fseek(OUT, 0, SEEK_CUR);
    say("end\n");
    collect();

    const size_t n = got_len;
    out->len = n;
    if (n > 0) memcpy(out->bytes, got, n < KEPT_BYTES ? n : KEPT_BYTES);
    if (kind == DEVNULL) return failures == 0 ? 0 : 1;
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
    } else if (e == ODD) {
        if (n != head + odd_want_len + 4 || memcmp(got + head, odd_want, odd_want_len) != 0) {
            fail("the odd lines are not each whole and in order");
            show("got ", got, n);
        }
    } else if (n >= head + 4) {
        check_numbered(got + head, n - head - 4, e == LONG_PRINTER ? long_count : 0,
                       e == STORM && b == FULL);
    }
    if (e == STORM && alarms == 0) fail("no SIGALRM came: the storm tested nothing");
    if (!storm_errno_kept && !oracle) fail("the caller's EINTR was not kept");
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
 * nobody reads, its caller's cleanup handler pushed. glibc: the line is a
 * cancellation point, as fprintf is, and the thread ends there. musl: stdio
 * has none, so neither has the line; the thread ends at its caller's next
 * one, once the reader takes the line. Both: the cleanup runs, no line is
 * cut, and the stream is not left locked. */
static volatile int cleaned_up;
static void note_cleanup(void *unused) {
    (void)unused;
    cleaned_up = 1;
}

static void *log_for_ever(void *unused) {
    (void)unused;
    pthread_cleanup_push(note_cleanup, NULL);
    for (;;) {
        vesk_info("%s", "a line that waits for room in the pipe");
        pthread_testcancel();
    }
    pthread_cleanup_pop(0);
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
    nanosleep(&wait, NULL);
#ifdef __GLIBC__
    if (!cleaned_up) fail("the thread did not end in its line's write");
#else
    if (cleaned_up) fail("the thread ended inside its line");
#endif
    stalled_reader = 0;
    pthread_join(t, NULL);
    if (!cleaned_up) fail("the caller's cleanup handler did not run");
    say("end\n");
    collect();
    if (got_len < 4 || memcmp(got + got_len - 4, "end\n", 4) != 0) fail("the caller's line is lost");
    const char *line = TAG_INF " t:  a line that waits for room in the pipe\n";
    for (size_t at = 0; at + 4 < got_len; at += strlen(line)) {
        if (strncmp(got + at, line, strlen(line)) != 0) {
            fail("a line cut or torn at byte %zu", at);
            break;
        }
    }
    return failures == 0 ? 0 : 1;
}

/* Why the cancelled row cannot run; NULL where it runs. */
static const char *cancel_not_applicable(void) {
#ifdef __SANITIZE_ADDRESS__
    return "glibc unwinds a cancelled thread by a longjmp that ASan does not see, and "
           "ASan then reports the stack left behind as overflowed";
#else
    return NULL;
#endif
}

/* ---- A background writer to its terminal with tostop, SIGTTOU caught
 * without SA_RESTART: each write raises the signal that interrupts it.
 * fprintf returns after one signal, having written nothing; so must the
 * line, well within a second, however many lines. */
static volatile sig_atomic_t ttous;
static void note_ttou(int s) {
    (void)s;
    ttous = ttous + 1;
}

static int write_in_background(int tty) {
    log_init("t", LOG_OPT_CONSOLE_OUT | LOG_OPT_NO_SYSLOG);
    setpgid(0, 0); /* a group of its own, not the terminal's foreground one */
    struct sigaction act;
    memset(&act, 0, sizeof act);
    act.sa_handler = note_ttou;
    sigaction(SIGTTOU, &act, NULL);
    dup2(tty, 1);
    setvbuf(stdout, NULL, _IOLBF, 0);
    alarm(5); /* a spin ends the row as failed */
    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    struct outcome *out = &outcomes[oracle ? 0 : 1];
    int errno_kept = 1;
    for (int i = 0; i < 3; i++) {
        errno = EDOM;
        CONSOLE("line %d", i);
        if (errno != EDOM) errno_kept = 0;
    }
    clock_gettime(CLOCK_MONOTONIC, &end);
    const long ms = (long)(end.tv_sec - start.tv_sec) * 1000 + (end.tv_nsec - start.tv_nsec) / 1000000;
    out->error = ferror(stdout);
    out->pos = ttous;
    if (ms > 500) fail("3 lines took %ld ms", ms);
    if (ttous > 3 * 3) fail("%d SIGTTOU for 3 lines", (int)ttous);
    if (ttous == 0) fail("no SIGTTOU came: the row tested nothing");
    if (!oracle && !errno_kept) fail("the caller's errno was not kept");
    return failures == 0 ? 0 : 1;
}

static int run_tostop(void) {
    if (setsid() < 0) abort();
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) abort();
    const int tty = open(ptsname(master), O_RDWR); /* the session's terminal now */
    struct termios mode;
    if (tty < 0 || tcgetattr(tty, &mode) != 0) abort();
    cfmakeraw(&mode);
    mode.c_lflag |= TOSTOP;
    tcsetattr(tty, TCSANOW, &mode);
    const pid_t writer = fork();
    if (writer < 0) abort();
    if (writer == 0) _exit(write_in_background(tty));
    int status;
    waitpid(writer, &status, 0);
    if (!WIFEXITED(status)) fail("the writer ended with status %d", status);
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) failures++;
    fcntl(master, F_SETFL, O_NONBLOCK);
    char chunk[512];
    ssize_t n;
    while ((n = read(master, chunk, sizeof chunk)) > 0) take(chunk, (size_t)n);
    struct outcome *out = &outcomes[oracle ? 0 : 1];
    out->len = got_len;
    if (got_len > 0) memcpy(out->bytes, got, got_len < KEPT_BYTES ? got_len : KEPT_BYTES);
    return failures == 0 ? 0 : 1;
}

/* ---- A caller's dup2 or freopen between two lines: a pipe, then a
 * regular file; a seeked file, then a pipe. */
enum redirect { PIPE_THEN_DUP2_FILE, PIPE_THEN_FREOPEN_FILE, SEEKED_THEN_DUP2_PIPE,
                SEEKED_THEN_FREOPEN_PIPE, REDIRECTS };
static const char *const redirect_names[REDIRECTS] = {
    "a pipe, then a file by dup2", "a pipe, then a file by freopen",
    "a seeked file, then a pipe by dup2", "a seeked file, then a pipe by freopen"};

static void read_file_into(int fd) {
    char chunk[4096];
    ssize_t n;
    for (off_t at = 0; (n = pread(fd, chunk, sizeof chunk, at)) > 0; at += n) take(chunk, (size_t)n);
}

static int run_redirected(enum redirect r) {
    log_init("t", LOG_OPT_CONSOLE_OUT | LOG_OPT_NO_SYSLOG);
    const int from_pipe = r == PIPE_THEN_DUP2_FILE || r == PIPE_THEN_FREOPEN_FILE;
    kind = from_pipe ? PIPE : FILE_SEEKED;
    open_stream(kind, LINE);
    say("c0\n");
    if (!from_pipe) fseek(stdout, 0, SEEK_END);
    CONSOLE("%s", "A1");
    char path[] = "/tmp/vesk_redirect.XXXXXX";
    int p[2] = {-1, -1};
    const int file = from_pipe ? mkstemp(path) : -1;
    if (!from_pipe && pipe(p) != 0) abort();
    const int target = from_pipe ? file : p[1];
    char proc_path[64];
    snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", target);
    if (r == PIPE_THEN_DUP2_FILE || r == SEEKED_THEN_DUP2_PIPE) {
        dup2(target, 1);
    } else if (freopen(proc_path, "w", stdout) == NULL) {
        fail("freopen: %s", strerror(errno));
    }
    setvbuf(stdout, NULL, _IOLBF, 0);
    CONSOLE("%s", "A2");
    say("c1\n");
    CONSOLE("%s", "A3");
    struct outcome *out = &outcomes[oracle ? 0 : 1];
    out->pos = ftell(stdout);
    fflush(stdout);
    /* What reached the first place, then the second. */
    if (from_pipe) {
        const int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        pthread_join(reader, NULL);
        read_file_into(file);
        unlink(path);
    } else {
        read_file_into(file_fd);
        take("|", 1);
        close(p[1]);
        const int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        char chunk[512];
        ssize_t n;
        fcntl(p[0], F_SETFL, O_NONBLOCK);
        while ((n = read(p[0], chunk, sizeof chunk)) > 0) take(chunk, (size_t)n);
    }
    out->len = got_len;
    memcpy(out->bytes, got, got_len < KEPT_BYTES ? got_len : KEPT_BYTES);
    char want[256];
    snprintf(want, sizeof want,
             from_pipe ? "c0\n%s t:  A1\n%s t:  A2\nc1\n%s t:  A3\n"
                       : "c0\n%s t:  A1\n|%s t:  A2\nc1\n%s t:  A3\n",
             TAG_INF, TAG_INF, TAG_INF);
    if (strcmp(got, want) != 0) {
        fail("not each line once and in order, where it was sent");
        show("want", want, strlen(want));
        show("got ", got, got_len);
    }
    return failures == 0 ? 0 : 1;
}

/* ---- The parent: each run in a child, within a time limit. */

static const char *strace_path; /* natively: the system calls are counted */
static int strace_failed;       /* it could not attach, where it must */

/* The child's status, or -1 if it did not end within the limit. */
static int finish(pid_t pid, long *ms) {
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
        return -1;
    }
    clock_gettime(CLOCK_MONOTONIC, &end);
    *ms = (long)(end.tv_sec - start.tv_sec) * 1000 + (end.tv_nsec - start.tv_nsec) / 1000000;
    return status;
}

/* strace attached to pid (all its threads, and those it starts), its
 * output into path; 0 where it could not attach. */
static pid_t attach_strace(pid_t pid, const char *path) {
    char target[16];
    snprintf(target, sizeof target, "%d", (int)pid);
    const pid_t tracer = fork();
    if (tracer < 0) abort();
    if (tracer == 0) {
        execl(strace_path, strace_path, "-f", "-qq", "-o", path, "-p", target, (char *)NULL);
        _exit(127);
    }
    char status_path[64];
    snprintf(status_path, sizeof status_path, "/proc/%d/status", (int)pid);
    for (int tries = 0; tries < 500; tries++) {
        FILE *f = fopen(status_path, "r");
        char line[128];
        int traced = 0;
        while (f != NULL && fgets(line, sizeof line, f) != NULL)
            if (strncmp(line, "TracerPid:", 10) == 0) traced = atoi(line + 10) != 0;
        if (f != NULL) fclose(f);
        if (traced) return tracer;
        usleep(10000);
    }
    kill(tracer, SIGKILL);
    waitpid(tracer, NULL, 0);
    return 0;
}

/* The calls that the thread which marked the region made inside it; -1 if
 * no region was marked. */
static long count_region(const char *path) {
    FILE *f = fopen(path, "r");
    if (f == NULL) return -1;
    char line[4096];
    long calls = -1;
    int marker_pid = -1;
    while (fgets(line, sizeof line, f) != NULL) {
        char *rest;
        const int pid = (int)strtol(line, &rest, 10);
        while (*rest == ' ') rest++;
        const int mark = strstr(rest, "\"vesk-region\"") != NULL;
        if (marker_pid < 0) {
            if (mark) marker_pid = pid, calls = 0;
            continue;
        }
        if (pid != marker_pid) continue;
        if (mark) break;
        /* A call another thread's interrupted is finished by its "resumed"
         * line: counted once, at its start. Signals and exits are no calls. */
        if (strncmp(rest, "<...", 4) != 0 && strncmp(rest, "---", 3) != 0 &&
            strncmp(rest, "+++", 3) != 0)
            calls++;
    }
    fclose(f);
    return calls;
}

enum special { ROW, CLOSED, CANCELLED, TOSTOP_ROW, REDIRECTED };

struct row {
    enum special what;
    int on_stderr;
    enum kind k;
    enum buffering b;
    enum event e;
    enum redirect r;
};

static int run_child(const struct row *row) {
    kind = row->k;
    on_stderr = row->on_stderr;
    if (row->what == ROW) return run_row(row->b, row->e);
    if (row->what == CLOSED) return run_closed(row->b);
    if (row->what == CANCELLED) return run_cancelled();
    if (row->what == TOSTOP_ROW) return run_tostop();
    return run_redirected(row->r);
}

/* One run of the row, the oracle's or the library's: its status (-1: out of
 * time) and, where counted, its system calls (else -1). */
static int run_once(const struct row *row, int as_oracle, int counted, long *calls, long *ms) {
    char trace[] = "/tmp/vesk_streams_trace.XXXXXX";
    const int trace_fd = counted ? mkstemp(trace) : -1;
    if (trace_fd >= 0) close(trace_fd);
    int go[2];
    if (pipe(go) != 0) abort();
    const pid_t pid = fork();
    if (pid < 0) abort();
    if (pid == 0) {
        close(go[1]);
#ifdef PR_SET_PTRACER
        prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
#endif
        char c;
        if (read(go[0], &c, 1) != 1) _exit(2);
        close(go[0]);
        oracle = as_oracle;
        /* The oracle's long lines are the reference, not the race hunted:
         * a tenth of them keeps the table's time. */
        if (oracle && long_count > 200) long_count = 200;
        _exit(run_child(row));
    }
    close(go[0]);
    const pid_t tracer = trace_fd >= 0 ? attach_strace(pid, trace) : 0;
    if (trace_fd >= 0 && tracer == 0) {
        /* No ptrace here (a container, say): the other checks still run. */
        fprintf(report, "strace cannot attach here: the system calls are not counted\n");
        strace_path = NULL;
        const char *strict = getenv("ZUDUREZAZ_STRICT");
        if (strict != NULL && strcmp(strict, "1") == 0) strace_failed = 1;
    }
    if (write(go[1], "g", 1) != 1) abort();
    close(go[1]);
    const int status = finish(pid, ms);
    *calls = -1;
    if (tracer > 0) {
        waitpid(tracer, NULL, 0);
        *calls = count_region(trace);
    }
    if (trace_fd >= 0 && getenv("VESK_KEEP_TRACES") == NULL) unlink(trace);
    if (trace_fd >= 0 && getenv("VESK_KEEP_TRACES") != NULL) fprintf(report, "    trace: %s\n", trace);
    return status;
}

static int status_ok(int status) { return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

/* The oracle's run, then the library's; they must agree. */
static int run_twice(const char *name, const struct row *row) {
    const int exact = row->what == REDIRECTED || row->what == TOSTOP_ROW ||
                      (row->what == ROW && (row->e == QUIET || row->e == LOCK_HOLDER || row->e == ODD));
    const int counted = strace_path != NULL && row->what == ROW && (row->e == QUIET || row->e == ODD);
    long calls[2], ms[2];
    int status[2];
    memset(outcomes, 0, 2 * sizeof *outcomes);
    status[0] = run_once(row, 1, counted, &calls[0], &ms[0]);
    status[1] = run_once(row, 0, counted, &calls[1], &ms[1]);
    const struct outcome *o = &outcomes[0], *l = &outcomes[1];
    char notes[256] = "";
    int bad = 0;
    if (!status_ok(status[1])) {
        fprintf(report, "    the library's run %s\n", status[1] < 0 ? "did not end in time" : "failed");
        bad = 1;
    }
    /* Only a storm may make fprintf itself lose or tear a line. */
    if (!status_ok(status[0]) && !(row->what == ROW && row->e == STORM)) {
        fprintf(report, "    the oracle's run %s\n", status[0] < 0 ? "did not end in time" : "failed");
        bad = 1;
    } else if (!status_ok(status[0])) {
        strcat(notes, WIFSIGNALED(status[0]) ? ", fprintf itself crashed"
                                             : ", fprintf itself lost or tore lines");
    }
    if (exact && (o->len != l->len || memcmp(o->bytes, l->bytes, o->len < KEPT_BYTES ? o->len : KEPT_BYTES) != 0)) {
        fprintf(report, "    other bytes than fprintf's\n");
        show("fprintf's", o->bytes, o->len < KEPT_BYTES ? o->len : KEPT_BYTES);
        show("library's", l->bytes, l->len < KEPT_BYTES ? l->len : KEPT_BYTES);
        bad = 1;
    }
    if (row->what == TOSTOP_ROW) {
        /* fprintf takes one SIGTTOU a line; the line may take a few. */
        char count[64];
        snprintf(count, sizeof count, ", %ld SIGTTOU (fprintf %ld)", l->pos, o->pos);
        strcat(notes, count);
    } else if (exact && o->pos != l->pos) {
        fprintf(report, "    ftell %ld, fprintf's %ld\n", l->pos, o->pos);
        bad = 1;
    }
    if (o->eof != l->eof) {
        fprintf(report, "    feof %d, fprintf's %d\n", l->eof, o->eof);
        bad = 1;
    }
    if (o->error != l->error) {
        /* A failed write past stdio leaves the indicator alone. */
        if (o->error && !l->error) {
            strcat(notes, ", ferror set by fprintf only");
        } else {
            fprintf(report, "    ferror %d, fprintf's %d\n", l->error, o->error);
            bad = 1;
        }
    }
    if (counted && strace_path == NULL) {
        bad |= strace_failed;
    } else if (counted && (calls[0] < 0 || calls[1] < 0)) {
        fprintf(report, "    the system calls could not be counted\n");
        bad = 1;
    } else if (counted) {
        char count[64];
        snprintf(count, sizeof count, ", calls %ld (fprintf %ld)", calls[1], calls[0]);
        strcat(notes, count);
        if (calls[1] > calls[0]) {
            fprintf(report, "    %ld system calls, fprintf's %ld\n", calls[1], calls[0]);
            bad = 1;
        }
    }
    fprintf(report, "%s %s (%ld ms%s)\n", bad ? "FAILED" : "ok    ", name, ms[1], notes);
    return bad;
}

int main(int argc, char **argv) {
    /* [--long-lines N] [--strace PATH] [ROW]: that row alone, by its name. */
    int arg = 1;
    for (; argc > arg + 1 && strncmp(argv[arg], "--", 2) == 0; arg += 2) {
        if (strcmp(argv[arg], "--long-lines") == 0) long_count = atoi(argv[arg + 1]);
        if (strcmp(argv[arg], "--strace") == 0) strace_path = argv[arg + 1];
    }
    const char *only = argc > arg ? argv[arg] : NULL;
    report = fdopen(dup(2), "w");
    if (report == NULL) abort();
    setvbuf(report, NULL, _IONBF, 0);
    outcomes = mmap(NULL, 2 * sizeof *outcomes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (outcomes == MAP_FAILED) abort();
    if (strace_path != NULL && access(strace_path, X_OK) != 0) {
        const char *strict = getenv("ZUDUREZAZ_STRICT");
        fprintf(report, "no strace at %s: the system calls are not counted\n", strace_path);
        if (strict != NULL && strcmp(strict, "1") == 0) return 1;
        strace_path = NULL;
    }
    int failed = 0, ran = 0;
    char name[128];
    for (int err = 0; err < 2; err++)
    for (int k = 0; k < KINDS; k++) {
        for (int b = 0; b < BUFFERINGS; b++) {
            for (int e = 0; e < EVENTS; e++) {
                snprintf(name, sizeof name, "%s%s/%s/%s", err ? "stderr: " : "", kind_names[k],
                         buffering_names[b], event_names[e]);
                if (only != NULL && strcmp(only, name) != 0) continue;
                const char *why = not_applicable(err, (enum kind)k, (enum buffering)b, (enum event)e);
                if (why != NULL) {
                    if (!err) fprintf(report, "n/a    %s: %s\n", name, why);
                    continue;
                }
                const struct row row = {ROW, err, (enum kind)k, (enum buffering)b, (enum event)e, 0};
                failed += run_twice(name, &row);
                ran++;
            }
        }
    }
    for (int b = 0; b < DEFAULT; b++) {
        snprintf(name, sizeof name, "close(1) under stdout/%s", buffering_names[b]);
        if (only != NULL && strcmp(only, name) != 0) continue;
        const struct row row = {CLOSED, 0, PIPE, (enum buffering)b, QUIET, 0};
        failed += run_twice(name, &row);
        ran++;
    }
    for (int r = 0; r < REDIRECTS; r++) {
        snprintf(name, sizeof name, "%s", redirect_names[r]);
        if (only != NULL && strcmp(only, name) != 0) continue;
        const struct row row = {REDIRECTED, 0, PIPE, LINE, QUIET, (enum redirect)r};
        failed += run_twice(name, &row);
        ran++;
    }
    snprintf(name, sizeof name, "a background writer to its terminal with tostop");
    if (only == NULL || strcmp(only, name) == 0) {
        const struct row row = {TOSTOP_ROW, 0, PTY, LINE, QUIET, 0};
        failed += run_twice(name, &row);
        ran++;
    }
    snprintf(name, sizeof name, "a thread cancelled while its line waits");
    const char *no_cancel = cancel_not_applicable();
    if ((only == NULL || strcmp(only, name) == 0) && no_cancel != NULL)
        fprintf(report, "n/a    %s: %s\n", name, no_cancel);
    if ((only == NULL || strcmp(only, name) == 0) && no_cancel == NULL) {
        const struct row row = {CANCELLED, 0, PIPE, LINE, QUIET, 0};
        long calls, ms;
        const int status = run_once(&row, 0, 0, &calls, &ms);
        fprintf(report, "%s %s (%ld ms)\n", status_ok(status) ? "ok    " : "FAILED", name, ms);
        failed += !status_ok(status);
        ran++;
    }
    fprintf(report, "%d rows, %d failed\n", ran, failed);
    return failed == 0 && ran > 0 ? 0 : 1;
}
