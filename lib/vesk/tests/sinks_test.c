/* The sinks as a program of any libc sees them: golden console lines on
 * real pipes and the datagrams that reach a private /dev/log, with %m,
 * subsystem markers and the 256-character fallback. Plain C, so that it
 * links with the library built against a libc that has no C++ library
 * (musl). Where the libcs' syslog differs, the row for the libc this build
 * names (VESK_TEST_LIBC) holds. Run through with-private-devlog. */
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <sys/un.h>
#include <unistd.h>

#include "vesk/log.h"

#define OVERLAYFS_MAGIC 0x794c7630L
#define TAG_DBG "[\033[1m\033[34mDBG\033[0m]"
#define TAG_INF "[\033[1m\033[32mINF\033[0m]"
#define TAG_WRN "[\033[1m\033[33mWRN\033[0m]"
#define TAG_ERR "[\033[1m\033[31mERR\033[0m]"
#define MAX_GRAMS 4

static int is_musl;
static int receiver = -1;
static int failures;
static char out[2048], err[2048];

static void fail(const char *row, const char *what, const char *want, const char *got) {
    fprintf(stderr, "%s: %s\n  want \"%s\"\n  got  \"%s\"\n", row, what, want, got);
    failures++;
}

static void expect_str(const char *row, const char *what, const char *want, const char *got) {
    if (strcmp(want, got) != 0) fail(row, what, want, got);
}

/* Everything in a pipe's buffer, as a string. */
static void drain(int fd, char *buf, size_t size) {
    size_t n = 0;
    ssize_t got;
    while (n < size - 1 && (got = read(fd, buf + n, size - 1 - n)) > 0) n += (size_t)got;
    buf[n] = '\0';
}

/* Runs f with standard output and error on pipes; out and err get what
 * reached each. */
static void capture(void (*f)(void)) {
    int o[2], e[2];
    if (pipe(o) != 0 || pipe(e) != 0) abort();
    fflush(stdout);
    fflush(stderr);
    const int saved_out = dup(1), saved_err = dup(2);
    dup2(o[1], 1);
    dup2(e[1], 2);
    close(o[1]);
    close(e[1]);
    f();
    fflush(stdout);
    fflush(stderr);
    dup2(saved_out, 1);
    dup2(saved_err, 2);
    close(saved_out);
    close(saved_err);
    drain(o[0], out, sizeof out);
    drain(e[0], err, sizeof err);
    close(o[0]);
    close(e[0]);
}

/* The next datagram without "<PRI>Mmm dd hh:mm:ss ", or "(none)" after a
 * second without one; its priority in *pri. */
static void next_gram(int *pri, char *text, size_t size) {
    struct pollfd p = {receiver, POLLIN, 0};
    char raw[2048];
    ssize_t n = -1;
    *pri = -1;
    strcpy(text, "(none)");
    if (poll(&p, 1, 1000) == 1) n = recv(receiver, raw, sizeof raw - 1, 0);
    if (n < 0) return;
    raw[n] = '\0';
    char *end = NULL;
    const long value = raw[0] == '<' ? strtol(raw + 1, &end, 10) : -1;
    /* "Mmm dd hh:mm:ss " is 16 characters after the '>'. */
    const int stamp_ok = end != NULL && *end == '>' && strlen(end + 1) >= 16 && end[4] == ' ' &&
                         end[7] == ' ' && end[10] == ':' && end[13] == ':' && end[16] == ' ';
    if (!stamp_ok) {
        snprintf(text, size, "(not a syslog datagram) %.999s", raw);
        return;
    }
    *pri = (int)value;
    snprintf(text, size, "%.1999s", end + 17);
}

/* One expected datagram: "ident: text" as glibc sends it. musl's vsyslog
 * ends every message with a newline, adding one where the text has none. */
static void expect_gram(const char *row, int pri, const char *ident, const char *text) {
    char want[2048], got[2048];
    int got_pri;
    const size_t len = strlen(text);
    const int add_newline = is_musl && (len == 0 || text[len - 1] != '\n');
    snprintf(want, sizeof want, "%s: %s%s", ident, text, add_newline ? "\n" : "");
    next_gram(&got_pri, got, sizeof got);
    expect_str(row, "datagram", want, got);
    if (got_pri != pri) {
        char w[16], g[16];
        snprintf(w, sizeof w, "%d", pri);
        snprintf(g, sizeof g, "%d", got_pri);
        fail(row, "priority", w, g);
    }
}

static void expect_no_gram(const char *row) {
    struct pollfd p = {receiver, POLLIN, 0};
    if (poll(&p, 1, 100) == 1) {
        char text[2048];
        int pri;
        next_gram(&pri, text, sizeof text);
        fail(row, "no datagram", "", text);
    }
}

/* Formats built at run time: the boundary rows. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
static void log_built(const char *func, log_level level, const char *fmt, int arg) {
    log_base_subsystem(func, level, LOG_SUB_NONE, fmt, arg);
}
#pragma GCC diagnostic pop

static char long_fmt[300];
static char long_ident[41];
static int errno_after;

static void supervisor_debug(void) {
    log_base_subsystem("zudurezaz_poll", LOG_VESK_DEBUG, LOG_SUB_NONE, "ended %d", 3);
}
static void marker(void) { log_base_subsystem("f", LOG_VESK_DEBUG, LOG_SUB_CONF, "\x86started"); }
static void severities(void) {
    log_base_subsystem("f", LOG_VESK_METRIC, LOG_SUB_NONE, "m");
    log_base_subsystem("f", LOG_VESK_INFO, LOG_SUB_WIFI, "i");
    log_base_subsystem("f", LOG_VESK_WARN, LOG_SUB_NONE, "w");
    log_base_subsystem("f", LOG_VESK_ERR, LOG_SUB_NONE, "e");
}
static void percent_m(void) {
    errno = ENOENT;
    log_base_subsystem("f", LOG_VESK_ERR, LOG_SUB_NONE, "open: %m");
    errno_after = errno;
}
static void percent_m_no_error(void) {
    errno = 0;
    log_base_subsystem("f", LOG_VESK_WARN, LOG_SUB_NONE, "link down: %m");
}
static void fits(void) { log_built("f", LOG_VESK_DEBUG, long_fmt, 7); }
static void plain(void) { log_base_subsystem("f", LOG_VESK_INFO, LOG_SUB_NONE, "x"); }
static void hex(void) {
    static const unsigned char frame[] = {0x7e, 0x01, 0x02, 0x03, 0x7e};
    log_base_hex("rx", LOG_VESK_INFO, LOG_SUB_IO, "frame", frame, sizeof frame);
}
static void trailing_newline(void) {
    log_base_subsystem("f", LOG_VESK_DEBUG, LOG_SUB_NONE, "Caught signal %d\n", 10);
}

/* A format of n characters: "%d" and n - 2 'x'. */
static void set_long_fmt(size_t n) {
    memset(long_fmt, 'x', n);
    memcpy(long_fmt, "%d", 2);
    long_fmt[n] = '\0';
}

static void check_console(const char *row, const char *want_out, const char *want_err) {
    expect_str(row, "stdout", want_out, out);
    expect_str(row, "stderr", want_err, err);
}

static void rows(void) {
    const unsigned console = LOG_OPT_CONSOLE_OUT;
    char want[1024];

    log_init("pelkwatch", LOG_OPT_FUNC_NAMES | LOG_OPT_DEBUG | console);
    capture(supervisor_debug);
    check_console("debug, function names", TAG_DBG " pelkwatch::zudurezaz_poll()  ended 3\n", "");
    expect_gram("debug, function names", 135, "pelkwatch", "[debug] zudurezaz_poll: ended 3");

    capture(trailing_newline);
    check_console("message with its own newline", TAG_DBG " pelkwatch::f()  Caught signal 10\n\n", "");
    expect_gram("message with its own newline", 135, "pelkwatch", "[debug] f: Caught signal 10\n");

    log_init("pelkwatch", LOG_OPT_DEBUG | console);
    capture(marker);
    check_console("marker byte", TAG_DBG " pelkwatch:  started\n", "");
    expect_gram("marker byte", 135, "pelkwatch", "[debug-server] started");

    log_init("pelkwatch", console);
    capture(severities);
    check_console("severities", TAG_INF " pelkwatch:  m\n" TAG_INF " pelkwatch:  i\n",
                  TAG_WRN " pelkwatch:  w\n" TAG_ERR " pelkwatch:  e\n");
    expect_gram("severities", 134, "pelkwatch", "[metric] m");
    expect_gram("severities", 134, "pelkwatch", "[info-wifi] i");
    expect_gram("severities", 132, "pelkwatch", "[warning] w");
    expect_gram("severities", 131, "pelkwatch", "[error] e");

    capture(percent_m);
    check_console("%m", "", TAG_ERR " pelkwatch:  open: No such file or directory\n");
    expect_gram("%m", 131, "pelkwatch", "[error] open: No such file or directory");
    if (errno_after != ENOENT) fail("%m", "errno after the call", "ENOENT", strerror(errno_after));

    /* strerror(0) is the libc's own text. */
    const char *no_error = is_musl ? "No error information" : "Success";
    capture(percent_m_no_error);
    snprintf(want, sizeof want, TAG_WRN " pelkwatch:  link down: %s\n", no_error);
    check_console("%m with errno 0", "", want);
    snprintf(want, sizeof want, "[warning] link down: %s", no_error);
    expect_gram("%m with errno 0", 132, "pelkwatch", want);

    capture(hex);
    check_console("hex dump",
                  TAG_INF " pelkwatch:  frame (5 bytes)\n" TAG_INF " pelkwatch:  0000:  7E 01 02 03  7E \n", "");
    expect_gram("hex dump", 134, "pelkwatch", "[info-io] frame (5 bytes)");
    expect_gram("hex dump", 134, "pelkwatch", "[info-io] 0000:  7E 01 02 03  7E ");

    /* "[debug] " and 247 characters fill the 256-byte buffer with its
     * terminator; one more and the caller's format goes out alone. The
     * console line, "[DBG] pelkwatch:  " in colour, fills it sooner. */
    log_init("pelkwatch", LOG_OPT_DEBUG | console);
    set_long_fmt(247);
    capture(fits);
    snprintf(want, sizeof want, "[debug] 7%s", long_fmt + 2);
    expect_gram("247 after the prefix", 135, "pelkwatch", want);
    snprintf(want, sizeof want, "7%s", long_fmt + 2);
    expect_str("247 after the prefix", "stdout (fallback: the format alone)", want, out);
    set_long_fmt(248);
    capture(fits);
    snprintf(want, sizeof want, "7%s", long_fmt + 2);
    expect_gram("248 after the prefix", 135, "pelkwatch", want);
    expect_str("248 after the prefix", "stdout", want, out);
    set_long_fmt(20);
    capture(fits);
    snprintf(want, sizeof want, TAG_DBG " pelkwatch:  7%s\n", long_fmt + 2);
    expect_str("short format", "stdout", want, out);
    snprintf(want, sizeof want, "[debug] 7%s", long_fmt + 2);
    expect_gram("short format", 135, "pelkwatch", want);

    /* The library keeps 63 characters of the identity; musl's syslog keeps
     * 31 of those. */
    memset(long_ident, 'n', 40);
    long_ident[40] = '\0';
    log_init(long_ident, 0);
    plain();
    expect_gram("40-character identity", 134, is_musl ? long_ident + 9 : long_ident, "[info] x");

    /* No identity: the system log's default, glibc's program name and
     * musl's empty ident. */
    log_init(NULL, 0);
    plain();
    expect_gram("no identity", 134, is_musl ? "" : "vesk_sinks_test", "[info] x");

    log_init("pelkwatch", LOG_OPT_NO_SYSLOG | console);
    capture(plain);
    check_console("console only", TAG_INF " pelkwatch:  x\n", "");
    expect_no_gram("console only");
}

int main(void) {
    struct statfs fs;
    /* Never the machine's real /dev/log. */
    if (statfs("/dev", &fs) != 0 || (long)fs.f_type != OVERLAYFS_MAGIC) {
        fprintf(stderr, "/dev is not a private overlay: run through with-private-devlog\n");
        return 77;
    }
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, "/dev/log");
    unlink(addr.sun_path);
    receiver = socket(AF_UNIX, SOCK_DGRAM, 0);
    if (receiver < 0 || bind(receiver, (struct sockaddr *)&addr, sizeof addr) != 0) {
        perror("/dev/log");
        return 1;
    }
    is_musl = strcmp(VESK_TEST_LIBC, "musl") == 0;
    rows();
    printf("%s: %d failed\n", VESK_TEST_LIBC, failures);
    return failures == 0 ? 0 : 1;
}
