// Front end, syslog and console sinks, timestamps, name getters and hex dump.
#include "vesk/log.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr size_t fmt_buf_size = 256;
constexpr size_t id_size = 64;
constexpr log_subsystem no_subsystem = LOG_SUB_NONE;

void log_syslog_base(const char *func, log_level level, log_subsystem subsystem, const char *fmt,
                     va_list args);
void log_console_base(const char *func, log_level level, log_subsystem subsystem, const char *fmt,
                      va_list args);

}  // namespace

// Module state: one per process. At file scope, as the option word shares its
// name with the option enumeration. The option word, the base subsystem and
// the hooks may change while other threads log: they are read and written
// only through the atomic accessors below. The identity belongs to set-up.
static uint32_t vesk_log_options = LOG_OPT_NONE;
static char vesk_log_id_str[id_size];
static log_subsystem base_subsystem = LOG_SUB_SYSLOG;
static log_sink_func vesk_log_console_func = log_console_base;
static log_sink_func vesk_log_syslog_func = log_syslog_base;
// The bounded path's own view of the system log: glibc's defaults until
// log_set_identity opens it under LOG_LOCAL0.
static int vesk_syslog_facility = LOG_USER;
// The ident it sends: the identity buffer, or null for glibc's default, the
// program's short name. Every value it ever holds is a terminated string (or
// that default), so a line needs no order against set-up to read it.
static const char *vesk_syslog_ident;
// Its socket, made when the option is turned on and never closed: threads and
// forked children share it; a reconnect is a new connect() on the same
// descriptor. -1 before; -2 - pid while a thread of process pid makes it.
static int vesk_syslog_fd = -1;
// Lines the system log did not take since the last one it did (low half),
// and the process that dropped them (high half): a forked child does not
// report its parent's.
static uint64_t vesk_syslog_dropped;

extern "C" {

constexpr name_val vesk_log_level_names[] = {
    {"unknown", LOG_VESK_UNKNOWN}, {"debug2", LOG_VESK_DEBUG2}, {"debug", LOG_VESK_DEBUG},
    {"metric", LOG_VESK_METRIC},   {"info", LOG_VESK_INFO},     {"warning", LOG_VESK_WARN},
    {"error", LOG_VESK_ERR},       {"NULL", LOG_VESK_NUM_LEVELS}, {nullptr, -1},
};

constexpr name_val vesk_subsystem_names[] = {
    {"syslog", LOG_SUB_SYSLOG}, {"client", LOG_SUB_CLIENT},   {"conf", LOG_SUB_CONF},
    {"io", LOG_SUB_IO},         {"dnss", LOG_SUB_DNSS},       {"mod", LOG_SUB_MOD},
    {"server", LOG_SUB_SERVER}, {"ssl", LOG_SUB_SSL},         {"wifi", LOG_SUB_WIFI},
    {"gateway", LOG_SUB_GATEWAY}, {"proxy", LOG_SUB_PROXY},   {"cli", LOG_SUB_CLI},
    {"app", LOG_SUB_APP},       {"logger", LOG_SUB_LOGGER},   {"ota", LOG_SUB_OTA},
    {"NULL", LOG_SUB_NUM},      {nullptr, -1},
};

}  // extern "C"

namespace {

// Relaxed atomics: a word-sized load or store costs what a plain one does on
// x86-64 and ARM, and no message needs an order among them.
static_assert(__atomic_always_lock_free(sizeof(uint32_t), nullptr));
static_assert(__atomic_always_lock_free(sizeof(log_sink_func), nullptr));

template <class T>
T load_relaxed(const T &var) {
    return __atomic_load_n(&var, __ATOMIC_RELAXED);
}

template <class T>
void store_relaxed(T &var, T val) {
    __atomic_store_n(&var, val, __ATOMIC_RELAXED);
}

uint32_t current_options() { return load_relaxed(vesk_log_options); }

log_sink_func current_console_func() { return load_relaxed(vesk_log_console_func); }

log_sink_func current_syslog_func() { return load_relaxed(vesk_log_syslog_func); }

// The getters index the tables by value, so row i must hold value i.
constexpr bool rows_hold_their_index(const name_val *table, size_t rows) {
    for (size_t i = 0; i < rows; i++) {
        if (table[i].name == nullptr || table[i].val != static_cast<int32_t>(i)) return false;
    }
    return true;
}
static_assert(sizeof vesk_log_level_names / sizeof *vesk_log_level_names == LOG_VESK_NUM_LEVELS + 2);
static_assert(sizeof vesk_subsystem_names / sizeof *vesk_subsystem_names == LOG_SUB_NUM + 2);
static_assert(rows_hold_their_index(vesk_log_level_names, LOG_VESK_NUM_LEVELS + 1));
static_assert(rows_hold_their_index(vesk_subsystem_names, LOG_SUB_NUM + 1));
static_assert(vesk_log_level_names[LOG_VESK_NUM_LEVELS + 1].name == nullptr);
static_assert(vesk_subsystem_names[LOG_SUB_NUM + 1].name == nullptr);
static_assert(sizeof(log_level) == 4 && sizeof(log_subsystem) == 4);

bool log_level_dropped(log_level level) {
    return level <= LOG_VESK_DEBUG && (current_options() & LOG_OPT_DEBUG) == 0;
}

log_subsystem log_parse_subsystem(const char **fmt) {
    const unsigned char first = static_cast<unsigned char>(**fmt);
    if (first < LOG_SUB_MARKER || first >= LOG_SUB_MARKER + LOG_SUB_NUM) return no_subsystem;
    ++*fmt;
    return static_cast<log_subsystem>(first - LOG_SUB_MARKER);
}

// ---- Composing a sink's format. Pieces are copied by hand (a printf call
// per piece would cost more than the message itself); the running length
// counts every character, also those past the end, exactly as snprintf's
// result would, so "too long" is simply len >= fmt_buf_size.

bool too_long(size_t len) { return len >= fmt_buf_size; }

void append_n(char *buf, size_t &len, const char *text, size_t n) {
    if (len < fmt_buf_size) memcpy(buf + len, text, n < fmt_buf_size - len ? n : fmt_buf_size - len);
    len += n;
}

void put(char *buf, size_t &len, char c) { append_n(buf, len, &c, 1); }

void append(char *buf, size_t &len, const char *text) { append_n(buf, len, text, strlen(text)); }

// A literal's length is known at compile time.
template <size_t n>
void append_lit(char *buf, size_t &len, const char (&text)[n]) {
    append_n(buf, len, text, n - 1);
}

// Caller text: each '%' doubled, so it prints as itself and takes no argument.
void append_literal(char *buf, size_t &len, const char *text) {
    for (;;) {
        size_t plain = 0;
        while (text[plain] != '\0' && text[plain] != '%') plain++;
        append_n(buf, len, text, plain);
        if (text[plain] == '\0') return;
        append_lit(buf, len, "%%");
        text += plain + 1;
    }
}

// Writes val in decimal with at least width (at most 10) digits at text + n;
// returns the new end.
size_t put_decimal(char *text, size_t n, unsigned val, size_t width) {
    char digits[10];
    size_t count = 0;
    do {
        // val / 10 as a multiply by its exact reciprocal (right for every
        // 32-bit val): ARMv7-A cores without a divide instruction would
        // otherwise link libgcc's division routine, 600 bytes at -Os.
        const unsigned tenth = static_cast<unsigned>((uint64_t{val} * 0xCCCCCCCDu) >> 35);
        digits[count++] = static_cast<char>('0' + (val - tenth * 10));
        val = tenth;
    } while (val != 0 || count < width);  // leading zeros are digits of 0
    while (count > 0) text[n++] = digits[--count];
    return n;
}

// Writes fields in decimal as layout shows them: a digit d stands for the
// next field with at least d digits, anything else for itself.
size_t put_fields(char *text, size_t n, const unsigned *fields, const char *layout) {
    for (; *layout != '\0'; layout++) {
        const char c = *layout;
        if (c >= '1' && c <= '9') {
            n = put_decimal(text, n, *fields++, static_cast<size_t>(c - '0'));
        } else {
            text[n++] = c;
        }
    }
    return n;
}

void terminate(char *buf, size_t len) {
    if (!too_long(len)) buf[len] = '\0';
}

// A name the tables do not give shows as the value in decimal.
const char *name_or_number(const char *name, uint32_t val, char (&digits)[12]) {
    if (name != nullptr) return name;
    digits[put_decimal(digits, 0, val, 1)] = '\0';
    return digits;
}

// ---- Level mappings.

int log_get_syslog_severity(log_level level) {
    if (level <= LOG_VESK_DEBUG) return LOG_DEBUG;
    if (level <= LOG_VESK_INFO) return LOG_INFO;
    if (level == LOG_VESK_WARN) return LOG_WARNING;
    return LOG_ERR;
}

const char *log_get_console_tag(log_level level) {
    if (level <= LOG_VESK_DEBUG) return "[\033[1m\033[34mDBG\033[0m]";
    if (level <= LOG_VESK_INFO) return "[\033[1m\033[32mINF\033[0m]";
    if (level == LOG_VESK_WARN) return "[\033[1m\033[33mWRN\033[0m]";
    return "[\033[1m\033[31mERR\033[0m]";
}

FILE *log_get_console_stream(log_level level) { return level < LOG_VESK_WARN ? stdout : stderr; }

// ---- The bounded path to the system log (LOG_OPT_BOUNDED_SYSLOG): glibc's
// datagram, composed here and sent through a socket of the library's own, so
// that a log that stops reading costs a line at most 10 ms, never a hang.

constexpr int syslog_wait_ms = 10;
constexpr size_t syslog_text_max = 2048;  // message bytes sent; the rest is cut
// The ident is the identity (at most 63) or the program's short name, a file
// name (NAME_MAX, 255): longer ones are cut.
constexpr size_t syslog_ident_max = 255;
static_assert(syslog_ident_max >= id_size - 1);
// "<191>", "Mmm dd hh:mm:ss ", the ident and ": ".
constexpr size_t syslog_head_max = 5 + 16 + syslog_ident_max + 2;
constexpr size_t syslog_gram_size = syslog_head_max + syslog_text_max + 1;

// "<pri>Mmm dd hh:mm:ss ident: " in the local time, as glibc's vsyslog
// writes it (strftime "%h %e %T", C locale); returns its length.
size_t syslog_head(char *gram, int pri) {
    static constexpr char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    size_t n = 0;
    gram[n++] = '<';
    n = put_decimal(gram, n, static_cast<unsigned>(pri), 1);
    gram[n++] = '>';
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm local;
    if (localtime_r(&now.tv_sec, &local) == nullptr) {
        // glibc's form when the time cannot be broken down.
        gram[n++] = ':';
        gram[n++] = ' ';
        return n;
    }
    // tm_mon is 0 to 11: no "% 12", which would link a division on ARMv7-A.
    memcpy(gram + n, months + 3 * static_cast<unsigned>(local.tm_mon), 3);
    const unsigned fields[] = {static_cast<unsigned>(local.tm_mday), static_cast<unsigned>(local.tm_hour),
                               static_cast<unsigned>(local.tm_min), static_cast<unsigned>(local.tm_sec)};
    const size_t day = n + 4;
    n = put_fields(gram, n + 3, fields, " 2 2:2:2 ");
    if (gram[day] == '0') gram[day] = ' ';  // the day as "%e": space-padded
    const char *ident = __atomic_load_n(&vesk_syslog_ident, __ATOMIC_RELAXED);
    if (ident == nullptr) ident = program_invocation_short_name;
    for (size_t i = 0; i < syslog_ident_max && ident[i] != '\0'; i++) gram[n++] = ident[i];
    gram[n++] = ':';
    gram[n++] = ' ';
    return n;
}

// (Re)attaches the socket to whatever listens at /dev/log now: a restarted
// daemon whose old socket is closed, or nothing (early boot), which
// costs this one failed call.
bool syslog_connect(int fd) {
    // sockaddr_un cut after the path: 11 bytes, not 110.
    static const struct {
        sa_family_t family;
        char path[sizeof "/dev/log"];
    } addr = {AF_UNIX, "/dev/log"};
    static_assert(offsetof(struct sockaddr_un, sun_path) == offsetof(decltype(addr), path));
    return connect(fd, reinterpret_cast<const struct sockaddr *>(&addr), sizeof addr) == 0;
}

// The socket, made and connected when the option is turned on (and again at
// a line if that failed). A mark says it is being made: a line of another
// thread meanwhile counts as dropped, so no thread ever makes a second one.
// The set-up is never left half done: it cannot be cancelled (connect is a
// cancellation point), and a forked child, whose copy of a mark no thread
// will finish, sees that it is its parent's and takes it over. Connected
// before it is published, so that no line sends while it connects.
int syslog_socket() {
    int fd = __atomic_load_n(&vesk_syslog_fd, __ATOMIC_ACQUIRE);
    if (fd >= 0) return fd;
    const int saved_errno = errno;  // a set-up call keeps the caller's
    const int mark = -2 - static_cast<int>(getpid());
    if (fd == mark ||
        !__atomic_compare_exchange_n(&vesk_syslog_fd, &fd, mark, false, __ATOMIC_ACQUIRE,
                                     __ATOMIC_ACQUIRE)) {
        errno = saved_errno;
        return -1;
    }
    int cancel_state;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
    fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);  // -1 on failure: tried again later
    if (fd >= 0) syslog_connect(fd);  // no log yet is fine: connected again at a line
    __atomic_store_n(&vesk_syslog_fd, fd, __ATOMIC_RELEASE);
    pthread_setcancelstate(cancel_state, nullptr);
    errno = saved_errno;
    return fd;
}

// Sends one datagram, never blocking; may_wait allows one wait for room in
// a full queue (a connected datagram socket polls writable only then), of at
// most syslog_wait_ms: poll keeps to the millisecond, where the socket's own
// send timeout is rounded up to kernel ticks (16 ms for 10 at 250 Hz).
bool syslog_send(const char *gram, size_t n, bool may_wait) {
    const int fd = syslog_socket();
    if (fd < 0) return false;  // -2 included
    bool waited = !may_wait;
    bool reconnected = false;
    for (;;) {
        if (send(fd, gram, n, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return true;
        if (errno == EAGAIN) {
            if (waited) return false;
            // Then one more try, whatever ended the wait (room, the time,
            // a signal). A millisecond is held back for the timer's slack
            // and the wake-up.
            waited = true;
            struct pollfd p = {fd, POLLOUT, 0};
            poll(&p, 1, syslog_wait_ms - 1);
            continue;
        }
        // Not connected, or the receiver went away: once more, to whatever
        // listens at the path now. (A full queue is no reason: the receiver
        // is there, and threads keep sending on the socket meanwhile.)
        if (reconnected || !syslog_connect(fd)) return false;
        reconnected = true;
    }
}

// vsyslog's datagram for fmt and args: the head, then at most
// syslog_text_max bytes of the message; returns its length.
size_t syslog_compose(char *gram, int severity, const char *fmt, va_list args, int saved_errno) {
    const size_t head = syslog_head(gram, vesk_syslog_facility | severity);
    // After the head: its first localtime_r may read a missing zone file.
    errno = saved_errno;
    const int text = vsnprintf(gram + head, syslog_text_max + 1, fmt, args);
    if (text <= 0) return head;
    const size_t sent = static_cast<size_t>(text);
    return head + (sent < syslog_text_max ? sent : syslog_text_max);
}

// The line that tells how many were lost; a stalled log is not waited for
// again until it takes a line.
bool syslog_send_dropped(char *gram, uint32_t lost) {
    static constexpr char text[] = "[warning-syslog] system log stalled, lines dropped: ";
    const size_t head = syslog_head(gram, vesk_syslog_facility | LOG_WARNING);
    memcpy(gram + head, text, sizeof text - 1);
    return syslog_send(gram, put_decimal(gram, head + sizeof text - 1, lost, 1), false);
}

static_assert(__atomic_always_lock_free(sizeof(uint64_t), nullptr));

// This process in the high half of vesk_syslog_dropped.
uint64_t dropped_by_me() { return uint64_t{static_cast<uint32_t>(getpid())} << 32; }

// Adds to the count of lines the system log did not take; a count left by
// the parent of a forked child is replaced, not added to.
__attribute__((noinline)) void syslog_count_dropped(uint32_t delta) {
    const uint64_t me = dropped_by_me();
    uint64_t old = __atomic_load_n(&vesk_syslog_dropped, __ATOMIC_RELAXED);
    while (!__atomic_compare_exchange_n(&vesk_syslog_dropped, &old,
                                        ((old >> 32 << 32) == me ? old : me) + delta, true,
                                        __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
}

// Claims whole the count this process has to report, so that a thread
// logging meanwhile does not report it too; 0 when there is none.
__attribute__((noinline)) uint32_t syslog_claim_dropped() {
    const uint64_t old = __atomic_exchange_n(&vesk_syslog_dropped, 0, __ATOMIC_RELAXED);
    return (old >> 32 << 32) == dropped_by_me() ? static_cast<uint32_t>(old) : 0;
}

// vsyslog's datagram, sent without ever waiting long, after the count of
// the lines lost before it; errno is the caller's for %m.
void log_syslog_bounded(int severity, const char *fmt, va_list args, int saved_errno) {
    static_assert(syslog_gram_size >= syslog_head_max + syslog_text_max + 1);
    char gram[syslog_gram_size];
    if (__atomic_load_n(&vesk_syslog_dropped, __ATOMIC_RELAXED) != 0) {
        const uint32_t lost = syslog_claim_dropped();
        if (lost != 0 && !syslog_send_dropped(gram, lost)) {
            syslog_count_dropped(lost + 1);  // still unreported, and this line
            return;
        }
    }
    const size_t n = syslog_compose(gram, severity, fmt, args, saved_errno);
    if (!syslog_send(gram, n, true)) syslog_count_dropped(1);
}

// 23 characters for years up to 9999; room for any unsigned year.
constexpr size_t timestamp_size = 32;

// log_get_timestamp for a buffer of size 1 or more; errno is the caller's
// to keep.
size_t write_timestamp(char *buf, size_t size) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm utc;
    // "%04d-%02d-%02dT%02d:%02d:%02d.%03u", by hand: a printf call would cost
    // more than the rest of a console line. A time the C library cannot
    // break down (a year beyond int) reads "0000-00-00T00:00:00.000".
    unsigned fields[7] = {};
    if (gmtime_r(&now.tv_sec, &utc) != nullptr) {
        fields[0] = static_cast<unsigned>(utc.tm_year + 1900);
        fields[1] = static_cast<unsigned>(utc.tm_mon + 1);
        fields[2] = static_cast<unsigned>(utc.tm_mday);
        fields[3] = static_cast<unsigned>(utc.tm_hour);
        fields[4] = static_cast<unsigned>(utc.tm_min);
        fields[5] = static_cast<unsigned>(utc.tm_sec);
        fields[6] = static_cast<unsigned>(now.tv_nsec / 1000000);
    }
    char text[timestamp_size];
    const size_t n = put_fields(text, 0, fields, "4-2-2T2:2:2.3");
    // Cut like snprintf: at most size - 1 characters and the terminator.
    const size_t kept = n < size ? n : size - 1;
    memcpy(buf, text, kept);
    buf[kept] = '\0';
    return kept;
}

// ---- Writing a console line whole and once. A signal caught without
// SA_RESTART interrupts a write that waits for room (a full pipe, a stopped
// terminal). After vfprintf, errno cannot tell that interruption from the
// caller's own EINTR (put back for %m), nor can anything say how much of the
// line was written, so a retry may repeat it and a failure that sets no
// errno may look like the interruption for ever. So the line is expanded
// first, into a buffer of its own, and written with counts: only what was
// not taken is tried again, and only after an interruption.

constexpr size_t console_line_size = 8192;

#ifdef __GLIBC__
// glibc's stdio, interrupted while it writes out its buffer, drops what the
// buffer held yet may count it as taken: no count from it can be trusted.
// A line it would write at once (the stream unbuffered or line-buffered,
// byte-oriented, holding nothing) is written past it with write(2). Others
// go to vfprintf once, as stdio holds them in its buffer anyway; a write
// of that buffer that is interrupted loses it, retried or not. The flags
// are libio's (public until glibc 2.27, unchanged since).
bool console_writes_at_once(const FILE *stream) {
    constexpr int unbuffered = 0x0002;
    constexpr int line_buffered = 0x0200;
    return (stream->_flags & (unbuffered | line_buffered)) != 0 && stream->_mode <= 0 &&
           stream->_IO_write_ptr == stream->_IO_write_base;
}

void console_write(FILE *stream, const char *text, size_t n) {
    while (n > 0) {
        const ssize_t put = write(stream->_fileno, text, n);
        if (put < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text += put;
        n -= static_cast<size_t>(put);
    }
}
#else
// musl's fwrite counts exactly what reached the file, in any buffering.
bool console_writes_at_once(const FILE *) { return true; }

void console_write(FILE *stream, const char *text, size_t n) {
    while (n > 0) {
        errno = 0;  // a failure that sets none ends the line
        const size_t put = fwrite(text, 1, n, stream);
        text += put;
        n -= put;
        if (n != 0 && errno != EINTR) return;
    }
}
#endif

// A line longer than the buffer goes to vfprintf once, not tried again.
void console_print(FILE *stream, const char *fmt, va_list args, int saved_errno) {
    if (console_writes_at_once(stream)) {
        char line[console_line_size];
        va_list copy;
        va_copy(copy, args);
        errno = saved_errno;
        const int n = vsnprintf(line, sizeof line, fmt, copy);
        va_end(copy);
        if (n >= 0 && static_cast<size_t>(n) < sizeof line) {
            console_write(stream, line, static_cast<size_t>(n));
            return;
        }
    }
    errno = saved_errno;
    vfprintf(stream, fmt, args);
}

// ---- Sinks.

void log_syslog_base(const char *func, log_level level, log_subsystem subsystem, const char *fmt,
                     va_list args) {
    const int saved_errno = errno;
    char fmt_buf[fmt_buf_size];
    size_t len = 0;
    char digits[12];
    append_lit(fmt_buf, len, "[");
    append(fmt_buf, len, name_or_number(log_get_level_name(level), level, digits));
    if (subsystem != no_subsystem) {
        append_lit(fmt_buf, len, "-");
        append(fmt_buf, len, name_or_number(log_get_subsystem_name(subsystem), subsystem, digits));
    }
    append_lit(fmt_buf, len, "] ");
    if (too_long(len)) return;
    if ((current_options() & LOG_OPT_FUNC_NAMES) != 0 && func != nullptr) {
        append_literal(fmt_buf, len, func);
        append_lit(fmt_buf, len, ": ");
        if (too_long(len)) len = 0;
    }
    append(fmt_buf, len, fmt);
    terminate(fmt_buf, len);
    const char *composed = too_long(len) ? fmt : fmt_buf;
    if ((current_options() & LOG_OPT_BOUNDED_SYSLOG) != 0) {
        log_syslog_bounded(log_get_syslog_severity(level), composed, args, saved_errno);
        return;
    }
    errno = saved_errno;
    vsyslog(log_get_syslog_severity(level), composed, args);
}

void log_console_base(const char *func, log_level level, log_subsystem, const char *fmt,
                      va_list args) {
    const int saved_errno = errno;
    char fmt_buf[fmt_buf_size];
    size_t len = 0;
    if ((current_options() & LOG_OPT_TIMESTAMPS) != 0) {
        len += write_timestamp(fmt_buf, fmt_buf_size);
        put(fmt_buf, len, ' ');
    }
    append(fmt_buf, len, log_get_console_tag(level));
    put(fmt_buf, len, ' ');
    const bool has_identity = vesk_log_id_str[0] != '\0';
    if (has_identity) {
        append_literal(fmt_buf, len, vesk_log_id_str);
        append_lit(fmt_buf, len, ": ");
        if (too_long(len)) len = 0;
    }
    if ((current_options() & LOG_OPT_FUNC_NAMES) != 0 && func != nullptr) {
        // "ident: " becomes "ident::" before the function name.
        if (has_identity && len != 0) fmt_buf[len - 1] = ':';
        append_literal(fmt_buf, len, func);
        append_lit(fmt_buf, len, "() ");
        if (too_long(len)) len = 0;
    }
    put(fmt_buf, len, ' ');
    append(fmt_buf, len, fmt);
    put(fmt_buf, len, '\n');
    terminate(fmt_buf, len);
    console_print(log_get_console_stream(level), too_long(len) ? fmt : fmt_buf, args, saved_errno);
}

// ---- Front end.

// Hands one message to the hooks: the console's first, then the syslog's.
// Each gets a copy of the untouched list, as good as a freshly started one.
__attribute__((noinline)) void log_dispatch(const char *func, log_level level,
                                            log_subsystem subsystem, const char *fmt,
                                            va_list args) {
    // %m must name the caller's error, whatever the hooks do to errno.
    const int saved_errno = errno;
    log_subsystem sub = log_parse_subsystem(&fmt);
    if (sub == no_subsystem) {
        sub = subsystem == no_subsystem ? load_relaxed(base_subsystem) : subsystem;
    }
    va_list copy;
    // Options and hooks are read at each step: the console hook may change them.
    if ((current_options() & LOG_OPT_CONSOLE_OUT) != 0) {
        errno = saved_errno;
        va_copy(copy, args);
        current_console_func()(func, level, sub, fmt, copy);
        va_end(copy);
    }
    if ((current_options() & LOG_OPT_NO_SYSLOG) == 0) {
        errno = saved_errno;
        va_copy(copy, args);
        current_syslog_func()(func, level, sub, fmt, copy);
        va_end(copy);
    }
    errno = saved_errno;
}

// ---- Hex dump.

constexpr size_t hex_row_size = 100;
constexpr size_t hex_row_limit = 98;  // each piece's bound, terminator included
constexpr size_t hex_row_bytes = 16;
// Widest row: 16 offset digits, ":  ", 16 bytes of "XX " and 4 group spaces.
static_assert(16 + 3 + hex_row_bytes * 3 + hex_row_bytes / 4 < hex_row_limit);

// Formats the row of up to 16 bytes at off, exactly as "%04zX:  " followed by
// "%2.2X %s" per byte with an extra space closing each group of four.
void log_hex_row(char (&row)[hex_row_size], const unsigned char *bytes, size_t off, size_t len) {
    static constexpr char digits[] = "0123456789ABCDEF";
    const int head = snprintf(row, hex_row_limit, "%04zX:  ", off);
    size_t pos = head < 0 ? 0 : static_cast<size_t>(head);
    for (size_t i = 0; i < hex_row_bytes && off < len; i++, off++) {
        row[pos++] = digits[bytes[off] >> 4];
        row[pos++] = digits[bytes[off] & 0xF];
        row[pos++] = ' ';
        if ((i + 1) % 4 == 0) row[pos++] = ' ';
    }
    row[pos] = '\0';
}

// Bytes promised but no buffer: a header that says so stands for the rows.
void log_hex_null_buffer(const char *func, log_level level, log_subsystem subsystem,
                         const char *msg, size_t len, const char *plural) {
    if (msg != nullptr && msg[0] != '\0') {
        log_base_subsystem(func, level, subsystem, "%s (%zu byte%s, null buffer)", msg, len,
                           plural);
    } else {
        log_base_subsystem(func, level, subsystem, "%zu byte%s, null buffer", len, plural);
    }
}

// What the bounded path needs before its first line, made by the set-up
// calls that turn it on. (The ident needs nothing: see vesk_syslog_ident.)
void syslog_bounded_setup(unsigned int options) {
    if ((options & LOG_OPT_BOUNDED_SYSLOG) != 0) syslog_socket();
}

}  // namespace

extern "C" {

void log_set_identity(const char *identity) {
    // POSIX lets any libc call set errno, even one that succeeds.
    const int saved_errno = errno;
    closelog();
    vesk_syslog_facility = LOG_LOCAL0;
    if (identity == nullptr) {
        vesk_log_id_str[0] = '\0';
        openlog(nullptr, 0, LOG_LOCAL0);
    } else {
        // The system log keeps this pointer; it is rewritten only while
        // closed. The last byte stays the terminator.
        size_t n = 0;
        for (; n < id_size - 1 && identity[n] != '\0'; n++) vesk_log_id_str[n] = identity[n];
        vesk_log_id_str[n] = '\0';
        openlog(vesk_log_id_str, 0, LOG_LOCAL0);
    }
    store_relaxed(vesk_syslog_ident, identity != nullptr ? static_cast<const char *>(vesk_log_id_str) : nullptr);
    errno = saved_errno;
}

void log_init(const char *identity, unsigned int options) {
    store_relaxed(vesk_log_console_func, log_console_base);
    store_relaxed(vesk_log_syslog_func, log_syslog_base);
    store_relaxed(base_subsystem, no_subsystem);
    // The identity before the options that send it.
    log_set_identity(identity);
    syslog_bounded_setup(options);
    store_relaxed(vesk_log_options, uint32_t{options});
}

void log_set_options(unsigned int options) {
    syslog_bounded_setup(options);
    __atomic_fetch_or(&vesk_log_options, options, __ATOMIC_RELAXED);
}

void log_clear_options(unsigned int options) {
    __atomic_fetch_and(&vesk_log_options, ~options, __ATOMIC_RELAXED);
}

void log_set_subsystem(log_subsystem subsystem) { store_relaxed(base_subsystem, subsystem); }

// Null puts back the library's own sink: a hook is never null.
void log_set_console_func(log_sink_func func) {
    store_relaxed(vesk_log_console_func, func != nullptr ? func : log_console_base);
}

void log_set_syslog_func(log_sink_func func) {
    store_relaxed(vesk_log_syslog_func, func != nullptr ? func : log_syslog_base);
}

uint8_t log_debug_enabled(void) { return (current_options() & LOG_OPT_DEBUG) != 0 ? 1 : 0; }

const char *log_get_level_name(log_level val) {
    return val < LOG_VESK_NUM_LEVELS ? vesk_log_level_names[val].name : nullptr;
}

const char *log_get_subsystem_name(log_subsystem val) {
    return val < LOG_SUB_NUM ? vesk_subsystem_names[val].name : nullptr;
}

int log_get_level_val(const char *str) { return lookup_by_name(vesk_log_level_names, str); }

int log_get_subsystem_val(const char *str) { return lookup_by_name(vesk_subsystem_names, str); }

void log_base_subsystem(const char *func, log_level level, log_subsystem subsystem,
                        const char *fmt, ...) {
    // Kept apart from the body so that a dropped message costs a few instructions.
    // A null format is no message: nothing is logged, and no hook sees it.
    if (log_level_dropped(level) || fmt == nullptr) return;
    va_list args;
    va_start(args, fmt);
    log_dispatch(func, level, subsystem, fmt, args);
    va_end(args);
}

void log_base_hex(const char *func, log_level level, log_subsystem subsystem, const char *msg,
                  const void *buf, size_t len) {
    // The header passes the filter exactly when every row does.
    if (log_level_dropped(level)) return;
    const int saved_errno = errno;  // the rows' snprintf may set it
    const char *plural = len == 1 ? "" : "s";
    if (buf == nullptr && len != 0) {
        log_hex_null_buffer(func, level, subsystem, msg, len, plural);
    } else if (msg != nullptr && msg[0] != '\0') {
        log_base_subsystem(func, level, subsystem, "%s (%zu byte%s)", msg, len, plural);
    } else {
        log_base_subsystem(func, level, subsystem, "%zu byte%s", len, plural);
    }
    const unsigned char *bytes = static_cast<const unsigned char *>(buf);
    char row[hex_row_size];
    for (size_t off = 0; bytes != nullptr && off < len; off += hex_row_bytes) {
        log_hex_row(row, bytes, off, len);
        log_base_subsystem(func, level, subsystem, "%s", row);
    }
    errno = saved_errno;
}

size_t log_get_timestamp(char *buf, size_t size) {
    if (buf == nullptr || size == 0) return 0;  // no room even for the terminator
    const int saved_errno = errno;  // the first reading of the zone file may set it
    const size_t n = write_timestamp(buf, size);
    errno = saved_errno;
    return n;
}

}  // extern "C"
