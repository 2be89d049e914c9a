/* vesk: leveled logging to syslog and the console. */
#ifndef VESK_LOG_H
#define VESK_LOG_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "nameval.h"

#ifdef __cplusplus
extern "C" {
#define VESK_U32_ENUM : uint32_t
#else
#define VESK_U32_ENUM
#endif

#if defined(__GNUC__)
#define VESK_PRINTF(fmt_idx, arg_idx) __attribute__((format(printf, fmt_idx, arg_idx)))
#else
#define VESK_PRINTF(fmt_idx, arg_idx)
#endif

/* Message levels; a name table row i holds level i. */
enum log_level VESK_U32_ENUM {
    LOG_VESK_UNKNOWN = 0,
    LOG_VESK_DEBUG2 = 1,
    LOG_VESK_DEBUG = 2,
    LOG_VESK_METRIC = 3,
    LOG_VESK_INFO = 4,
    LOG_VESK_WARN = 5,
    LOG_VESK_ERR = 6,
    LOG_VESK_NUM_LEVELS = 7
};
typedef enum log_level log_level;

/* Message subsystems; (log_subsystem)-1 means none is given. */
enum log_subsystem VESK_U32_ENUM {
    LOG_SUB_SYSLOG = 0,
    LOG_SUB_CLIENT = 1,
    LOG_SUB_CONF = 2,
    LOG_SUB_IO = 3,
    LOG_SUB_DNSS = 4,
    LOG_SUB_MOD = 5,
    LOG_SUB_SERVER = 6,
    LOG_SUB_SSL = 7,
    LOG_SUB_WIFI = 8,
    LOG_SUB_GATEWAY = 9,
    LOG_SUB_PROXY = 10,
    LOG_SUB_CLI = 11,
    LOG_SUB_APP = 12,
    LOG_SUB_LOGGER = 13,
    LOG_SUB_OTA = 14,
    LOG_SUB_NUM = 15
};
typedef enum log_subsystem log_subsystem;

/* The "no subsystem" value, spelled so that C and C++ accept it alike. */
#define LOG_SUB_NONE ((log_subsystem)0xFFFFFFFFu)

/* A format may start with this byte plus a subsystem (0x80..0x8E) to name
 * the message's subsystem inline; the byte is removed before output. */
#define LOG_SUB_MARKER 0x80

/* Option bits. */
enum vesk_log_options VESK_U32_ENUM {
    LOG_OPT_NONE = 0,
    LOG_OPT_CONSOLE_OUT = 1, /* also print to stdout/stderr */
    LOG_OPT_TIMESTAMPS = 2,  /* console lines start with a UTC timestamp */
    LOG_OPT_FUNC_NAMES = 4,  /* lines name the calling function */
    LOG_OPT_NO_SYSLOG = 8,   /* do not send to the system log */
    LOG_OPT_DEBUG = 16,      /* let levels 0 to 2 through */
    LOG_OPT_BOUNDED_SYSLOG = 32 /* wait at most 10 ms for the system log, else drop */
};

/* Level and subsystem names, each ended by a "NULL" row and the end row. */
extern const name_val vesk_log_level_names[];
extern const name_val vesk_subsystem_names[];

/* A sink expands fmt with args and writes the result somewhere. */
typedef void (*log_sink_func)(const char *func, log_level level, log_subsystem subsystem,
                              const char *fmt, va_list args);

/* Set-up: before other threads start, or while none logs. No function of
 * the library changes errno. */
void log_init(const char *identity, unsigned int options);
void log_set_identity(const char *identity);

/* These may run while other threads log. A null func puts the library's
 * own sink back. */
void log_set_options(unsigned int options);
void log_clear_options(unsigned int options);
void log_set_subsystem(log_subsystem subsystem);
void log_set_console_func(log_sink_func func);
void log_set_syslog_func(log_sink_func func);

/* Logs one message; %m names the caller's errno. A null fmt logs nothing. */
void log_base_subsystem(const char *func, log_level level, log_subsystem subsystem,
                        const char *fmt, ...) VESK_PRINTF(4, 5);

/* Logs len bytes of buf as a header line and rows of 16 hex bytes; a null
 * buf with a len other than 0 logs a header that says so, and no rows. */
void log_base_hex(const char *func, log_level level, log_subsystem subsystem, const char *msg,
                  const void *buf, size_t len);

uint8_t log_debug_enabled(void);
const char *log_get_level_name(log_level val);
const char *log_get_subsystem_name(log_subsystem val);
int log_get_level_val(const char *str);
int log_get_subsystem_val(const char *str);

/* Writes "YYYY-MM-DDTHH:MM:SS.mmm" (UTC) into buf; returns its length,
 * at most size - 1. With size 0 or a null buf it writes nothing, returns 0. */
size_t log_get_timestamp(char *buf, size_t size);

/* One-line call sites that name the calling function. Levels 0 to 2 are
 * tested first, so their arguments are not evaluated when filtered out. */
#define vesk_log_at(level, subsystem, ...)                                        \
    do {                                                                          \
        if ((level) > LOG_VESK_DEBUG || log_debug_enabled())                      \
            log_base_subsystem(__func__, (level), (subsystem), __VA_ARGS__);      \
    } while (0)

#define vesk_debug2(...) vesk_log_at(LOG_VESK_DEBUG2, LOG_SUB_NONE, __VA_ARGS__)
#define vesk_debug(...) vesk_log_at(LOG_VESK_DEBUG, LOG_SUB_NONE, __VA_ARGS__)
#define vesk_metric(...) vesk_log_at(LOG_VESK_METRIC, LOG_SUB_NONE, __VA_ARGS__)
#define vesk_info(...) vesk_log_at(LOG_VESK_INFO, LOG_SUB_NONE, __VA_ARGS__)
#define vesk_warn(...) vesk_log_at(LOG_VESK_WARN, LOG_SUB_NONE, __VA_ARGS__)
#define vesk_err(...) vesk_log_at(LOG_VESK_ERR, LOG_SUB_NONE, __VA_ARGS__)

#define vesk_sub_debug2(sub, ...) vesk_log_at(LOG_VESK_DEBUG2, (sub), __VA_ARGS__)
#define vesk_sub_debug(sub, ...) vesk_log_at(LOG_VESK_DEBUG, (sub), __VA_ARGS__)
#define vesk_sub_metric(sub, ...) vesk_log_at(LOG_VESK_METRIC, (sub), __VA_ARGS__)
#define vesk_sub_info(sub, ...) vesk_log_at(LOG_VESK_INFO, (sub), __VA_ARGS__)
#define vesk_sub_warn(sub, ...) vesk_log_at(LOG_VESK_WARN, (sub), __VA_ARGS__)
#define vesk_sub_err(sub, ...) vesk_log_at(LOG_VESK_ERR, (sub), __VA_ARGS__)

#define vesk_hex(level, sub, msg, buf, len)                                       \
    do {                                                                          \
        if ((level) > LOG_VESK_DEBUG || log_debug_enabled())                      \
            log_base_hex(__func__, (level), (sub), (msg), (buf), (len));          \
    } while (0)

#ifdef __cplusplus
}
#endif

#undef VESK_U32_ENUM

#endif
