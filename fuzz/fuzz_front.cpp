// The front end of log_base_subsystem through its two public hooks: the
// level filter, the subsystem marker byte (0x80 to 0x8E, removed; anything
// else kept), the base subsystem, the order of the hooks, options read at
// each step (the console hook may turn syslog off for the same message),
// a fresh argument list for each hook, and errno kept for %m. Careless
// callers: a null format reaches no hook; a timestamp into no room (size 0
// or a null buffer) writes nothing and returns 0, else is cut like snprintf.
#include "fuzz_input.h"
#include "vesk/log.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace {

struct hook_call {
    char which;  // 'c' console, 's' syslog
    const char *func;
    uint32_t level;
    uint32_t sub;
    const char *fmt;
    std::string text;
    int errno_seen;
};

hook_call calls[4];
int ncalls;
bool console_turns_syslog_off;

void record(char which, const char *func, log_level level, log_subsystem sub, const char *fmt,
            va_list args) {
    if (ncalls == 4) abort();
    hook_call &c = calls[ncalls++];
    c.errno_seen = errno;
    c.which = which;
    c.func = func;
    c.level = level;
    c.sub = sub;
    c.fmt = fmt;
    char buf[512];
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wformat-nonliteral"
    vsnprintf(buf, sizeof buf, fmt, args);
#pragma clang diagnostic pop
    c.text = buf;
    errno = 0;  // a hook may clobber errno; the next one must not see it
}

void console_hook(const char *func, log_level level, log_subsystem sub, const char *fmt,
                  va_list args) {
    record('c', func, level, sub, fmt, args);
    if (console_turns_syslog_off) log_set_options(LOG_OPT_NO_SYSLOG);
}

void syslog_hook(const char *func, log_level level, log_subsystem sub, const char *fmt,
                 va_list args) {
    record('s', func, level, sub, fmt, args);
}

[[noreturn]] void fail(const char *what, long want, long got) {
    fprintf(stderr, "%s: want %ld, got %ld\n", what, want, got);
    abort();
}

void check_timestamp(size_t size, bool null_buf) {
    char buf[48];
    memset(buf, '#', sizeof buf);
    const size_t got = log_get_timestamp(null_buf ? nullptr : buf, size);
    const bool room = !null_buf && size != 0;
    const size_t want = !room ? 0 : size - 1 < 23 ? size - 1 : 23;
    if (got != want) fail("timestamp length", static_cast<long>(want), static_cast<long>(got));
    if (room && buf[want] != '\0') fail("timestamp terminator", 0, buf[want]);
    for (size_t i = room ? want + 1 : 0; i < sizeof buf; i++) {
        if (buf[i] != '#') fail("timestamp wrote past its end at", static_cast<long>(want), static_cast<long>(i));
    }
}

uint32_t pick_u32(uint8_t b, fuzz_input &in) {
    static const uint32_t odd[] = {0xFFFFFFFFu, 0xFFFFFFFEu, 0x7FFFFFFFu, 0x80u};
    if (b < 200) return b % 20;
    if (b < 240) return odd[b % 4];
    return next_u32(in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_input in = {data, size, 0};
    const uint32_t options = next_byte(in) & 31u;
    const uint32_t level = pick_u32(next_byte(in), in);
    const uint32_t sub_arg = pick_u32(next_byte(in), in);
    const uint8_t flags = next_byte(in);
    const uint32_t base = pick_u32(next_byte(in), in);
    uint8_t first = next_byte(in);
    if (first == '%') first = '!';  // would shift the conversions
    console_turns_syslog_off = (flags & 2) != 0;

    // The format: one fuzzed first byte (NUL makes it empty), then two
    // conversions whose arguments each hook must see from the start.
    char fmt[8] = {static_cast<char>(first), '%', 'd', '.', '%', 's', '\0'};
    const int number = static_cast<int>(next_u32(in));
    const std::string word = next_text(in, next_byte(in) % 40);
    // A careless caller; 0 (also past the input's end) is none.
    const uint8_t careless = next_byte(in);
    const bool null_fmt = (careless & 1) != 0;
    if (careless != 0) check_timestamp((careless >> 2) % 40, (careless & 2) != 0);

    log_init("front", options);
    if ((flags & 1) != 0) log_set_subsystem(static_cast<log_subsystem>(base));
    log_set_console_func(console_hook);
    log_set_syslog_func(syslog_hook);
    ncalls = 0;
    const int caller_errno = 1 + (flags >> 2);
    errno = caller_errno;
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wformat-nonliteral"
    log_base_subsystem("fn", static_cast<log_level>(level), static_cast<log_subsystem>(sub_arg),
                       null_fmt ? nullptr : fmt, number, word.c_str());
#pragma clang diagnostic pop
    if (errno != caller_errno) fail("errno after the call", caller_errno, errno);

    // The model.
    const bool passes = level > 2 || (options & LOG_OPT_DEBUG) != 0;
    const bool marked = first >= 0x80 && first <= 0x8E;
    const uint32_t base_now = (flags & 1) != 0 ? base : 0xFFFFFFFFu;
    const uint32_t sub = marked ? first - 0x80u : sub_arg == 0xFFFFFFFFu ? base_now : sub_arg;
    const char *fmt_seen = marked ? fmt + 1 : fmt;
    // An empty format (first byte NUL) expands to nothing.
    std::string text;
    if (first != 0) {
        if (!marked) text = std::string(1, static_cast<char>(first));
        text += std::to_string(number) + "." + word;
    }
    char order[3] = {};
    int n = 0;
    if (passes && !null_fmt && (options & LOG_OPT_CONSOLE_OUT) != 0) order[n++] = 'c';
    const bool syslog_off = (options & LOG_OPT_NO_SYSLOG) != 0 ||
                            (n == 1 && console_turns_syslog_off);
    if (passes && !null_fmt && !syslog_off) order[n++] = 's';

    if (ncalls != n) fail("hook calls", n, ncalls);
    for (int i = 0; i < n; i++) {
        const hook_call &c = calls[i];
        if (c.which != order[i]) fail("hook order", order[i], c.which);
        if (strcmp(c.func, "fn") != 0) fail("function name", 0, 1);
        if (c.level != level) fail("level", level, c.level);
        if (c.sub != sub) fail("subsystem", sub, c.sub);
        if (c.fmt != fmt_seen) fail("format offset", fmt_seen - fmt, c.fmt - fmt);
        if (c.errno_seen != caller_errno) fail("errno in the hook", caller_errno, c.errno_seen);
        if (c.text != text) {
            fprintf(stderr, "expanded: want [%s] got [%s]\n", text.c_str(), c.text.c_str());
            abort();
        }
    }
    return 0;
}
