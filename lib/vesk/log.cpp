// Front end, syslog and console sinks, timestamps, name getters and hex dump;
// the bounded path to the system log is syslog_bounded.cpp.
#include "vesk/log.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <string.h>
#include <syslog.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#include <wchar.h>

#include "decimal.h"
#include "format.h"
#include "syslog_bounded.h"

// Unwind tables for the frames between a console line's write and its
// caller, so that a thread cancelled there unwinds to the caller's own
// destructors and cleanup handlers. Per function, as the build asks: the
// rest of the library goes without, and so does the programs' copy.
#if defined(VESK_CONSOLE_UNWIND_TABLES)
#define VESK_UNWINDS __attribute__((optimize("unwind-tables")))
#if !defined(__ARM_EABI__)  // whose tables are .ARM.exidx, not call frames
// With -g and no tables on the command line, GCC sends the whole file's
// call frames to .debug_frame alone, which the unwinder never reads (and
// which strip takes): they go to .eh_frame too.
asm(".cfi_sections .eh_frame, .debug_frame");
#endif
#else
#define VESK_UNWINDS
#endif

#if defined(VESK_UNWIND_TABLES) && defined(__arm__) && defined(__ARM_EABI__)
// 32-bit ARM: each unwind table entry names one of the standard personality
// routines, which the unwinder (libgcc_s, loaded by glibc's cancellation)
// brings and calls at its own addresses. Weak stand-ins satisfy the names,
// so the library needs libc alone; they are never called, and a program
// that links the real ones gets those.
#define VESK_EHABI_ROUTINE(name)                                                        \
    extern "C" __attribute__((weak, visibility("hidden"))) int name(int, void *, void *) { \
        return 9; /* _URC_FAILURE */                                                    \
    }
VESK_EHABI_ROUTINE(__aeabi_unwind_cpp_pr0)
VESK_EHABI_ROUTINE(__aeabi_unwind_cpp_pr1)
VESK_EHABI_ROUTINE(__aeabi_unwind_cpp_pr2)
#undef VESK_EHABI_ROUTINE
#endif

using vesk::log_syslog_bounded;
using vesk::put_decimal;
using vesk::put_fields;
using vesk::syslog_bounded_setup;

namespace {

constexpr size_t fmt_buf_size = 256;
constexpr size_t id_size = 64;
static_assert(vesk::syslog_ident_max >= id_size - 1);
constexpr log_subsystem no_subsystem = LOG_SUB_NONE;

void log_syslog_base(const char *func, log_level level, log_subsystem subsystem, const char *fmt,
                     va_list args);
VESK_UNWINDS void log_console_base(const char *func, log_level level, log_subsystem subsystem,
                                   const char *fmt, va_list args);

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

#ifdef VESK_OWN_FORMAT
// Its own printf writes each line to the descriptor: no stdio stream, whose
// code and buffer a static program would otherwise carry for this alone.
int log_get_console_stream(log_level level) { return level < LOG_VESK_WARN ? STDOUT_FILENO : STDERR_FILENO; }
#else
FILE *log_get_console_stream(log_level level) { return level < LOG_VESK_WARN ? stdout : stderr; }
#endif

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

// ---- Writing a console line: under the stream's lock, in order with the
// caller's own output on that stream, whole and once.
//
// A signal caught without SA_RESTART interrupts a write that waits for room
// (a full pipe, a stopped terminal). stdio then cannot say how much of the
// line went out, nor can errno after vfprintf tell that interruption from
// the caller's own EINTR (put back for %m): a retry may repeat the line, and
// a failure that sets no errno may look like the interruption for ever. So
// where stdio would write the line at once anyway, it is expanded into a
// buffer of its own and written past stdio with counts: only what was not
// taken is tried again, and only after an interruption. Everywhere else it
// is one call into stdio under the lock, never retried: a retry after a
// partial write is what doubles a line, and an interrupted flush of a buffer
// loses what the buffer held, retried or not.

#ifdef VESK_OWN_FORMAT
// Each line in one write where it fits format_print's 256 bytes, never
// twice.
void console_print(int fd, const char *fmt, va_list args, int saved_errno) {
    errno = saved_errno;
    vesk::format_print(fd, fmt, args);
}
#elif defined(VESK_CONSOLE_UNINTERRUPTED)
// A program whose console writes no caught signal can interrupt, on streams
// that stay byte-oriented (the build says so for the supervisor): vfprintf
// alone keeps every promise, and locks the stream itself.
void console_print(FILE *stream, const char *fmt, va_list args, int saved_errno) {
    errno = saved_errno;
    vfprintf(stream, fmt, args);
}
#else
constexpr size_t console_line_size = 8192;
// Longest format a wide-oriented stream gets whole through its own interface.
constexpr size_t console_wide_format_size = 1024;

#ifndef __GLIBC__
// musl's stdout: a stream left at its default buffering starts out
// line-buffered and turns fully buffered at stdio's first write to it unless
// it is a terminal. Nothing outside stdio can tell whether that first write
// has happened, so the library lets stdio write stdout once before it writes
// past it. Read and set under stdout's lock.
bool stdout_written_by_stdio;
#endif

// Past stdio only where all three hold; each answers one way a write past it
// would break a promise of stdio's. All are told without a system call: the
// line then costs its one write, as fprintf's does.
//
// 1. stdio would write the line at once: nothing pending (else the line
//    would overtake the caller's earlier output), and the stream unbuffered
//    or line-buffered (else stdio would still hold it). <stdio_ext.h> says
//    so on glibc, musl and uClibc-ng, though not alike: an unbuffered
//    stream has no buffer (0) on musl, and on glibc a flag says so even
//    before the first write gives it one (stderr); a glibc stream not yet
//    written otherwise has its buffering still to be decided. What stdio
//    cannot say yet counts as not at once.
bool console_stdio_writes_at_once(FILE *stream) {
    if (__fpending(stream) != 0) return false;
#ifndef __GLIBC__
    if (stream == stdout && !stdout_written_by_stdio) return false;
#endif
    if (__flbf(stream) != 0) return true;
#if defined(__GLIBC__) && !defined(__UCLIBC__)
    constexpr int glibc_unbuffered = 0x0002;  // _IO_UNBUFFERED, part of its ABI
    return (stream->_flags & glibc_unbuffered) != 0;
#elif defined(__GLIBC__)  // uClibc-ng: the careful reading
    return __fbufsize(stream) == 1;
#else
    return __fbufsize(stream) == 0;
#endif
}

// 2. A descriptor, and stdio does not keep the position itself. A stream
//    without one (fopencookie, open_memstream, fmemopen) has no way past
//    stdio at all. glibc caches the offset once the stream is seeked (which
//    fails on a pipe, a socket or a terminal), and ftell and the next write
//    would then miss a write past it; musl and uClibc-ng ask the kernel.
bool console_descriptor_free(FILE *stream, int fd) {
    if (fd < 0) return false;
#if defined(__GLIBC__) && !defined(__UCLIBC__)
    return stream->_offset == -1;  // not known: stdio asks the kernel too
#else
    (void)stream;
    return true;
#endif
}

// A background process writing to its terminal with tostop raises SIGTTOU
// by that very write, and again at every retry. Asked only after an
// interruption, so that the usual line makes no call for it.
bool console_write_stops_itself(int fd) {
    const pid_t foreground = tcgetpgrp(fd);
    if (foreground < 0 || foreground == getpgrp()) return false;
    struct termios mode;
    return tcgetattr(fd, &mode) == 0 && (mode.c_lflag & TOSTOP) != 0;
}

// An interrupted write is tried again for what it did not take: a signal
// from elsewhere (a timer, a child's end) is outlasted. A signal the write
// raises itself would come back at each try, so there the line ends, as
// stdio's call does, after one.
VESK_UNWINDS void console_write(int fd, const char *text, size_t n) {
    while (n > 0) {
        const ssize_t put = write(fd, text, n);
        if (put < 0 && errno == EINTR && !console_write_stops_itself(fd)) continue;
        if (put <= 0) return;  // any other failure ends the line
        text += put;
        n -= static_cast<size_t>(put);
    }
}

// A wide-oriented stream through its own interface: the format widened in
// the program's locale, then one vfwprintf, so the bytes are those of
// fwprintf with the same format and arguments, at any length. False where
// the format does not widen (not text in the locale, or too long).
VESK_UNWINDS bool console_print_wide(FILE *stream, const char *fmt, va_list args, int saved_errno) {
    wchar_t wide_fmt[console_wide_format_size];
    mbstate_t state;
    memset(&state, 0, sizeof state);
    const char *rest = fmt;
    const size_t n = mbsrtowcs(wide_fmt, &rest, console_wide_format_size, &state);
    if (n == static_cast<size_t>(-1) || rest != nullptr) return false;
    errno = saved_errno;
    vfwprintf(stream, wide_fmt, args);
    return true;
}

// 3. The stream is locked for the whole line: taken before the check, the
//    line expanded whole into the buffer, let go after its last byte. So no
//    other thread's stdio adds to the buffer after the check or writes while
//    the line is half out, and a caller holding the lock across lines
//    (flockfile) is waited for. The lock is recursive: stdio's own calls
//    under it, and a caller's flockfile around the call, are fine.
//
// A wide-oriented stream takes the same way past stdio: those are the bytes
// its own output would be (but for a width or precision given to multibyte
// text, which counts bytes here). Elsewhere it gets the line through the
// wide interface.
VESK_UNWINDS void console_print_locked(FILE *stream, const char *fmt, va_list args, int saved_errno) {
    const int fd = fileno(stream);
    const bool at_once = console_stdio_writes_at_once(stream) && console_descriptor_free(stream, fd);
    const bool wide = fwide(stream, 0) > 0;
    if (at_once) {
        char line[console_line_size];
        va_list copy;
        va_copy(copy, args);
        errno = saved_errno;
        const int n = vsnprintf(line, sizeof line, fmt, copy);
        va_end(copy);
        if (n >= 0 && static_cast<size_t>(n) < sizeof line) {
            console_write(fd, line, static_cast<size_t>(n));
            return;
        }
    }
#ifndef __GLIBC__
    if (stream == stdout) stdout_written_by_stdio = true;
#endif
    // A line longer than the buffer, too: once, not tried again.
    if (wide) {
        if (!console_print_wide(stream, fmt, args, saved_errno)) {
            char line[console_line_size];
            errno = saved_errno;
            if (vsnprintf(line, sizeof line, fmt, args) >= 0) fwprintf(stream, L"%s", line);
        }
        return;
    }
    errno = saved_errno;
    vfprintf(stream, fmt, args);
}

#ifdef __GLIBC__
// A cancellation point, as glibc's fprintf is: a thread cancelled in the
// line's write unwinds through here (the library has unwind tables for it),
// letting the stream's lock go and running its caller's own cleanup.
void console_unlock(void *stream) { funlockfile(static_cast<FILE *>(stream)); }

VESK_UNWINDS void console_print(FILE *stream, const char *fmt, va_list args, int saved_errno) {
    flockfile(stream);
    pthread_cleanup_push(console_unlock, stream);
    console_print_locked(stream, fmt, args, saved_errno);
    pthread_cleanup_pop(1);
}
#else
// No cancellation point, as musl's stdio calls are none: musl's cancellation
// runs no C++ destructors, so a cancel inside could leave a caller's lock held.
void console_print(FILE *stream, const char *fmt, va_list args, int saved_errno) {
    int cancel_state;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
    flockfile(stream);
    console_print_locked(stream, fmt, args, saved_errno);
    funlockfile(stream);
    pthread_setcancelstate(cancel_state, &cancel_state);
}
#endif
#endif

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
#ifdef VESK_SYSLOG_BOUNDED_ONLY
    // Whatever the options say: this copy has no other way.
    log_syslog_bounded(log_get_syslog_severity(level), composed, args, saved_errno);
#else
    errno = saved_errno;
    vsyslog(log_get_syslog_severity(level), composed, args);
#endif
}

VESK_UNWINDS void log_console_base(const char *func, log_level level, log_subsystem,
                                   const char *fmt, va_list args) {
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
VESK_UNWINDS __attribute__((noinline)) void log_dispatch(const char *func, log_level level,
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
VESK_UNWINDS void log_hex_null_buffer(const char *func, log_level level, log_subsystem subsystem,
                                      const char *msg, size_t len, const char *plural) {
    if (msg != nullptr && msg[0] != '\0') {
        log_base_subsystem(func, level, subsystem, "%s (%zu byte%s, null buffer)", msg, len,
                           plural);
    } else {
        log_base_subsystem(func, level, subsystem, "%zu byte%s, null buffer", len, plural);
    }
}

}  // namespace

extern "C" {

void log_set_identity(const char *identity) {
    // POSIX lets any libc call set errno, even one that succeeds.
    const int saved_errno = errno;
#ifdef VESK_SYSLOG_BOUNDED_ONLY
    // Nothing here ever calls the C library's syslog.
#define closelog()
#define openlog(ident, option, facility)
#endif
    closelog();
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
    vesk::syslog_bounded_identity(identity != nullptr ? vesk_log_id_str : nullptr);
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

VESK_UNWINDS void log_base_subsystem(const char *func, log_level level, log_subsystem subsystem,
                                     const char *fmt, ...) {
    // Kept apart from the body so that a dropped message costs a few instructions.
    // A null format is no message: nothing is logged, and no hook sees it.
    if (log_level_dropped(level) || fmt == nullptr) return;
    va_list args;
    va_start(args, fmt);
    log_dispatch(func, level, subsystem, fmt, args);
    va_end(args);
}

VESK_UNWINDS void log_base_hex(const char *func, log_level level, log_subsystem subsystem,
                                const char *msg, const void *buf, size_t len) {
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
