#include "log_cases.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include "vesk/log.h"

namespace {

// The message of every case: a format with two arguments, as a daemon logs.
constexpr const char *func_name = "bench_func";
constexpr const char *message_fmt = "sent %d bytes to %s";
int message_bytes = 42;
const char *message_peer = "gateway";

// The floors' formats give the very text the sinks compose (checked by
// log_cost check): level prefix and function name in syslog; timestamp,
// info tag, identity and function name on the console.
constexpr const char *syslog_floor_fmt = "[info] bench_func: sent %d bytes to %s";
constexpr const char *console_floor_fmt =
    "%04d-%02d-%02dT%02d:%02d:%02d.%03u [\033[1m\033[32mINF\033[0m] bench::bench_func()  "
    "sent %d bytes to %s\n";

constexpr const char *console_warning_floor_fmt =
    "%04d-%02d-%02dT%02d:%02d:%02d.%03u [\033[1m\033[33mWRN\033[0m] bench::bench_func()  "
    "sent %d bytes to %s\n";

unsigned char hex_data[hex_dump_bytes];

__attribute__((noinline, format(printf, 2, 3))) void floor_vsyslog(int priority, const char *fmt,
                                                                   ...) {
    va_list args;
    va_start(args, fmt);
    vsyslog(priority, fmt, args);
    va_end(args);
}

__attribute__((noinline, format(printf, 2, 3))) void floor_vfprintf(FILE *out, const char *fmt,
                                                                    ...) {
    va_list args;
    va_start(args, fmt);
    vfprintf(out, fmt, args);
    va_end(args);
}

void ignore_message(const char *, log_level, log_subsystem, const char *, va_list) {}

void setup_syslog() { log_init("bench", LOG_OPT_FUNC_NAMES); }

// The library's own socket, as the supervisor logs.
void setup_syslog_bounded() { log_init("bench", LOG_OPT_FUNC_NAMES | LOG_OPT_BOUNDED_SYSLOG); }

void setup_console() {
    log_init("bench", LOG_OPT_CONSOLE_OUT | LOG_OPT_TIMESTAMPS | LOG_OPT_FUNC_NAMES |
                          LOG_OPT_NO_SYSLOG);
}

// Standard output on a line-buffered pipe, as under a supervisor or a
// terminal logger: where a console line goes past stdio.
void setup_console_pipe() {
    setup_console();
    if (bench_console_pipe < 0) {
        int ends[2];
        if (pipe(ends) != 0) return;
        fcntl(ends[0], F_SETFL, O_NONBLOCK);
        fflush(stdout);
        dup2(ends[1], 1);
        close(ends[1]);
        bench_console_pipe = ends[0];
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
}

// Standard error on that pipe too: unbuffered, as it starts out.
void setup_console_stderr_pipe() {
    setup_console_pipe();
    dup2(1, 2);
}

void setup_dropped() { log_init("bench", LOG_OPT_FUNC_NAMES); }

void setup_hex() {
    log_init("bench", LOG_OPT_NONE);
    log_set_syslog_func(ignore_message);
    for (size_t i = 0; i < hex_dump_bytes; i++) hex_data[i] = static_cast<unsigned char>(i * 7);
}

void setup_nothing() {}

void run_message() {
    log_base_subsystem(func_name, LOG_VESK_INFO, LOG_SUB_NONE, message_fmt, message_bytes,
                       message_peer);
}

void run_warning() {
    log_base_subsystem(func_name, LOG_VESK_WARN, LOG_SUB_NONE, message_fmt, message_bytes,
                       message_peer);
}

void run_syslog_floor() { floor_vsyslog(LOG_INFO, syslog_floor_fmt, message_bytes, message_peer); }

void run_console_floor() {
    struct timeval now;
    gettimeofday(&now, nullptr);
    struct tm utc;
    gmtime_r(&now.tv_sec, &utc);
    floor_vfprintf(stdout, console_floor_fmt, utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                   utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<unsigned>(now.tv_usec / 1000),
                   message_bytes, message_peer);
}

void run_console_stderr_floor() {
    struct timeval now;
    gettimeofday(&now, nullptr);
    struct tm utc;
    gmtime_r(&now.tv_sec, &utc);
    floor_vfprintf(stderr, console_warning_floor_fmt, utc.tm_year + 1900, utc.tm_mon + 1,
                   utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                   static_cast<unsigned>(now.tv_usec / 1000), message_bytes, message_peer);
}

void run_dropped() {
    log_base_subsystem(func_name, LOG_VESK_DEBUG, LOG_SUB_NONE, message_fmt, message_bytes,
                       message_peer);
}

void run_hex() {
    log_base_hex(func_name, LOG_VESK_INFO, LOG_SUB_NONE, nullptr, hex_data, hex_dump_bytes);
}

// The plain way to hex a block: one snprintf per byte, 16 to a row.
char hex_floor_row[64];
void run_hex_floor() {
    for (size_t off = 0; off < hex_dump_bytes; off += 16) {
        size_t pos = 0;
        for (size_t i = off; i < off + 16; i++) {
            pos += static_cast<size_t>(
                snprintf(hex_floor_row + pos, sizeof hex_floor_row - pos, "%02X ", hex_data[i]));
        }
    }
}

}  // namespace

const log_case log_cases[] = {
    {"syslog", setup_syslog, run_message, 1},
    {"syslog_floor", setup_syslog, run_syslog_floor, 1},
    {"syslog_bounded", setup_syslog_bounded, run_message, 1},
    {"console", setup_console, run_message, 1},
    {"console_floor", setup_console, run_console_floor, 1},
    {"dropped", setup_dropped, run_dropped, 1},
    {"hex", setup_hex, run_hex, hex_dump_bytes},
    {"hex_floor", setup_hex, run_hex_floor, hex_dump_bytes},
    // Last: standard output stays on the pipe afterwards.
    {"console_pipe", setup_console_pipe, run_message, 1},
    {"console_pipe_floor", setup_console_pipe, run_console_floor, 1},
    // After them: standard error stays on the pipe too.
    {"console_stderr_pipe", setup_console_stderr_pipe, run_warning, 1},
    {"console_stderr_pipe_floor", setup_console_stderr_pipe, run_console_stderr_floor, 1},
    {nullptr, setup_nothing, setup_nothing, 0},
};

int bench_console_pipe = -1;

const log_case *log_case_find(const char *name) {
    for (const log_case *c = log_cases; c->name != nullptr; c++) {
        if (strcmp(c->name, name) == 0) return c;
    }
    return nullptr;
}

int bench_bind_devlog() {
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, "/dev/log");
    unlink(addr.sun_path);  // a receiver that has gone leaves its name behind
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

size_t bench_drain(int fd, char *buf, size_t size) {
    char scratch[1024];
    size_t last = 0;
    for (;;) {
        const ssize_t n = recv(fd, scratch, sizeof scratch - 1, MSG_DONTWAIT);
        if (n <= 0) return last;
        last = static_cast<size_t>(n);
        if (buf != nullptr && size > 0) {
            const size_t keep = last < size - 1 ? last : size - 1;
            memcpy(buf, scratch, keep);
            buf[keep] = '\0';
        }
    }
}
