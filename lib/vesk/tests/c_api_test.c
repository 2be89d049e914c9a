/* The library from C: both headers compile as C99, and the macros and the
 * functions link and behave as from C++. */
#include <stdio.h>
#include <string.h>

#include "vesk/log.h"
#include "vesk/nameval.h"

#define MAX_SEEN 8

static char seen[MAX_SEEN][128];
static int nseen;
static int failures;
static int evaluated;

static void check(int ok, int line, const char *what) {
    if (ok) return;
    fprintf(stderr, "c_api_test.c:%d: failed: %s\n", line, what);
    failures++;
}
#define CHECK(cond) check((cond) != 0, __LINE__, #cond)
#define CHECK_SEEN(i, want) \
    check((i) < nseen && strcmp(seen[i], (want)) == 0, __LINE__, (i) < nseen ? seen[i] : "(none)")

static void record(const char *func, log_level level, log_subsystem subsystem, const char *fmt,
                   va_list args) {
    char text[64];
    if (nseen >= MAX_SEEN) return;
    vsnprintf(text, sizeof text, fmt, args);
    snprintf(seen[nseen++], sizeof seen[0], "%u %d %s: %s", (unsigned)level, (int)subsystem,
             func != NULL ? func : "(null)", text);
}

static int count(void) { return ++evaluated; }

static void log_from_c(void) {
    static const unsigned char data[] = {0xde, 0xad};
    vesk_debug("debug %d", count());
    vesk_info("info %d", 1);
    vesk_sub_err(LOG_SUB_OTA, "err %s", "x");
    vesk_hex(LOG_VESK_INFO, LOG_SUB_NONE, "rx", data, sizeof data);
    log_base_subsystem("named", LOG_VESK_WARN, LOG_SUB_NONE, "\x85%zu", (size_t)3);
}

int main(void) {
    static const name_val table[] = {{"one", 1}, {"two", 2}, {NULL, -1}};
    char stamp[32];

    log_init("c-test", LOG_OPT_CONSOLE_OUT | LOG_OPT_NO_SYSLOG);
    log_set_console_func(record);
    log_from_c();
    CHECK(evaluated == 0);
    CHECK(nseen == 5);
    CHECK_SEEN(0, "4 -1 log_from_c: info 1");
    CHECK_SEEN(1, "6 14 log_from_c: err x");
    CHECK_SEEN(2, "4 -1 log_from_c: rx (2 bytes)");
    CHECK_SEEN(3, "4 -1 log_from_c: 0000:  DE AD ");
    CHECK_SEEN(4, "5 5 named: 3");

    log_set_options(LOG_OPT_DEBUG);
    CHECK(log_debug_enabled() == 1);
    nseen = 0;
    log_from_c();
    CHECK(evaluated == 1);
    CHECK_SEEN(0, "2 -1 log_from_c: debug 1");

    CHECK(lookup_by_name(table, "TWO") == 2);
    CHECK(lookup_by_name(table, "three") == -1);
    CHECK(log_get_level_val("Warning") == LOG_VESK_WARN);
    CHECK(log_get_subsystem_val("wifi") == LOG_SUB_WIFI);
    CHECK(strcmp(log_get_level_name(LOG_VESK_ERR), "error") == 0);
    CHECK(log_get_subsystem_name(LOG_SUB_NONE) == NULL);
    CHECK(log_get_timestamp(stamp, sizeof stamp) == 23);
    return failures == 0 ? 0 : 1;
}
