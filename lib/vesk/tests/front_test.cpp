// The front end with recording hooks: filter, marker byte, subsystem,
// hook order, argument lists, errno, options and hooks read per message.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"
#include "vesk/log.h"

namespace {

using vesk_test::capture_console;

std::vector<std::string> calls;
std::vector<int> errno_at_entry;

// One line per hook call: hook, level, subsystem (signed), function, text.
void record(const char *hook, const char *func, log_level level, log_subsystem subsystem,
            const char *fmt, va_list args) {
    errno_at_entry.push_back(errno);
    char text[512];
    vsnprintf(text, sizeof text, fmt, args);
    calls.push_back(std::string(hook) + " " + std::to_string(level) + " " +
                    std::to_string(static_cast<int32_t>(subsystem)) + " " +
                    (func != nullptr ? func : "(null)") + ": " + text);
}

void console_rec(const char *func, log_level level, log_subsystem subsystem, const char *fmt,
                 va_list args) {
    record("console", func, level, subsystem, fmt, args);
}

void syslog_rec(const char *func, log_level level, log_subsystem subsystem, const char *fmt,
                va_list args) {
    record("syslog", func, level, subsystem, fmt, args);
}

// Sets the library up with the given options and both hooks recording.
void init_recording(unsigned options) {
    log_init("front", options);
    log_set_console_func(console_rec);
    log_set_syslog_func(syslog_rec);
    calls.clear();
    errno_at_entry.clear();
}

constexpr auto all_bits_level = static_cast<log_level>(0xFFFFFFFFu);

struct front_case {
    const char *name;
    unsigned options;
    std::function<void()> log;
    std::vector<std::string> expect;
};

const front_case front_cases[] = {
    {"supervisor's options: debug goes to syslog only", 20,
     [] { log_base_subsystem("f", LOG_VESK_DEBUG, LOG_SUB_NONE, "n=%d", 1); },
     {"syslog 2 -1 f: n=1"}},
    {"console turned on: console hook first, then syslog", 20 | 3,
     [] { log_base_subsystem("f", LOG_VESK_DEBUG, LOG_SUB_NONE, "n=%d", 1); },
     {"console 2 -1 f: n=1", "syslog 2 -1 f: n=1"}},
    {"levels 0 to 2 dropped without the debug option", LOG_OPT_CONSOLE_OUT,
     [] {
         log_base_subsystem("f", LOG_VESK_UNKNOWN, LOG_SUB_NONE, "0");
         log_base_subsystem("f", LOG_VESK_DEBUG2, LOG_SUB_NONE, "1");
         log_base_subsystem("f", LOG_VESK_DEBUG, LOG_SUB_NONE, "2");
     },
     {}},
    {"level 3 passes without the debug option", 0,
     [] { log_base_subsystem("f", LOG_VESK_METRIC, LOG_SUB_NONE, "m"); }, {"syslog 3 -1 f: m"}},
    {"a level of all bits set counts as high and passes", 0,
     [] { log_base_subsystem("f", all_bits_level, LOG_SUB_NONE, "x"); },
     {"syslog 4294967295 -1 f: x"}},
    {"the debug option lets level 0 through", LOG_OPT_DEBUG,
     [] { log_base_subsystem(nullptr, LOG_VESK_UNKNOWN, LOG_SUB_NONE, "u"); },
     {"syslog 0 -1 (null): u"}},
    {"console only", LOG_OPT_CONSOLE_OUT | LOG_OPT_NO_SYSLOG,
     [] { log_base_subsystem("f", LOG_VESK_INFO, LOG_SUB_NONE, "c"); }, {"console 4 -1 f: c"}},
    {"neither console nor syslog", LOG_OPT_NO_SYSLOG,
     [] { log_base_subsystem("f", LOG_VESK_ERR, LOG_SUB_NONE, "lost"); }, {}},
    {"marker 0x86 overrides the argument and is removed", 0,
     [] { log_base_subsystem("f", LOG_VESK_INFO, LOG_SUB_CONF, "\x86srv %d", 1); },
     {"syslog 4 6 f: srv 1"}},
    {"marker range ends: 0x80 and 0x8E", 0,
     [] {
         log_base_subsystem("f", LOG_VESK_INFO, LOG_SUB_NONE, "\x80" "a");
         log_base_subsystem("f", LOG_VESK_INFO, LOG_SUB_NONE, "\x8E" "b");
     },
     {"syslog 4 0 f: a", "syslog 4 14 f: b"}},
    {"0x8F and 0x7F are no markers: byte kept, argument stands", 0,
     [] {
         log_base_subsystem("f", LOG_VESK_INFO, LOG_SUB_CONF, "\x8F" "x");
         log_base_subsystem("f", LOG_VESK_INFO, LOG_SUB_CONF, "\x7F" "y");
     },
     {"syslog 4 2 f: \x8F" "x", "syslog 4 2 f: \x7F" "y"}},
    {"after log_init the base subsystem is -1", 0,
     [] { log_base_subsystem("f", LOG_VESK_INFO, LOG_SUB_NONE, "b"); }, {"syslog 4 -1 f: b"}},
    {"log_set_subsystem fills in for -1 only", 0,
     [] {
         log_set_subsystem(LOG_SUB_WIFI);
         log_base_subsystem("f", LOG_VESK_INFO, LOG_SUB_NONE, "w");
         log_base_subsystem("f", LOG_VESK_INFO, LOG_SUB_IO, "i");
         log_base_subsystem("f", LOG_VESK_INFO, LOG_SUB_NONE, "\x83" "m");
     },
     {"syslog 4 8 f: w", "syslog 4 3 f: i", "syslog 4 3 f: m"}},
    {"log_set_subsystem stores any value", 0,
     [] {
         log_set_subsystem(static_cast<log_subsystem>(20));
         log_base_subsystem("f", LOG_VESK_INFO, LOG_SUB_NONE, "t");
     },
     {"syslog 4 20 f: t"}},
    {"each hook expands its own fresh argument list", LOG_OPT_CONSOLE_OUT,
     [] {
         log_base_subsystem("f", LOG_VESK_WARN, LOG_SUB_NONE, "%d %s %zu %.1f %c", -5, "abc",
                            static_cast<size_t>(7), 2.5, 'z');
     },
     {"console 5 -1 f: -5 abc 7 2.5 z", "syslog 5 -1 f: -5 abc 7 2.5 z"}},
};

TEST(Front, HookCallsPerCase) {
    for (const front_case &c : front_cases) {
        SCOPED_TRACE(c.name);
        init_recording(c.options);
        c.log();
        EXPECT_EQ(calls, c.expect);
    }
}

TEST(Front, DroppedMessageFormatIsNotRead) {
    // The format lies on a page that cannot be read: reading its marker
    // byte for a dropped message would crash the test.
    const long page = sysconf(_SC_PAGESIZE);
    void *guard = mmap(nullptr, static_cast<size_t>(page), PROT_NONE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(guard, MAP_FAILED);
    init_recording(LOG_OPT_CONSOLE_OUT);
    vesk_test::log_built("f", LOG_VESK_DEBUG, LOG_SUB_NONE, static_cast<const char *>(guard), 0);
    EXPECT_TRUE(calls.empty());
    munmap(guard, static_cast<size_t>(page));
}

void console_turning_syslog_on(const char *func, log_level level, log_subsystem subsystem,
                               const char *fmt, va_list args) {
    log_clear_options(LOG_OPT_NO_SYSLOG);
    record("console", func, level, subsystem, fmt, args);
}

void console_turning_syslog_off(const char *func, log_level level, log_subsystem subsystem,
                                const char *fmt, va_list args) {
    log_set_options(LOG_OPT_NO_SYSLOG);
    record("console", func, level, subsystem, fmt, args);
}

void other_syslog(const char *func, log_level level, log_subsystem subsystem, const char *fmt,
                  va_list args) {
    record("other", func, level, subsystem, fmt, args);
}

void console_replacing_syslog(const char *func, log_level level, log_subsystem subsystem,
                              const char *fmt, va_list args) {
    log_set_syslog_func(other_syslog);
    record("console", func, level, subsystem, fmt, args);
}

TEST(Front, ConsoleHookChangesApplyToTheSameMessage) {
    init_recording(LOG_OPT_CONSOLE_OUT | LOG_OPT_NO_SYSLOG);
    log_set_console_func(console_turning_syslog_on);
    log_base_subsystem("f", LOG_VESK_INFO, LOG_SUB_NONE, "on");
    EXPECT_EQ(calls, (std::vector<std::string>{"console 4 -1 f: on", "syslog 4 -1 f: on"}));

    init_recording(LOG_OPT_CONSOLE_OUT);
    log_set_console_func(console_turning_syslog_off);
    log_base_subsystem("f", LOG_VESK_INFO, LOG_SUB_NONE, "off");
    EXPECT_EQ(calls, (std::vector<std::string>{"console 4 -1 f: off"}));

    init_recording(LOG_OPT_CONSOLE_OUT);
    log_set_console_func(console_replacing_syslog);
    log_base_subsystem("f", LOG_VESK_INFO, LOG_SUB_NONE, "swap");
    EXPECT_EQ(calls, (std::vector<std::string>{"console 4 -1 f: swap", "other 4 -1 f: swap"}));
}

void console_spoiling_errno(const char *func, log_level level, log_subsystem subsystem,
                            const char *fmt, va_list args) {
    record("console", func, level, subsystem, fmt, args);
    errno = EIO;
}

TEST(Front, EachHookSeesTheCallersErrnoAndTheCallerKeepsIt) {
    init_recording(LOG_OPT_CONSOLE_OUT);
    log_set_console_func(console_spoiling_errno);
    errno = EACCES;
    log_base_subsystem("f", LOG_VESK_ERR, LOG_SUB_NONE, "%m");
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(errno_at_entry, (std::vector<int>{EACCES, EACCES}));
    const std::string expanded = strerror(EACCES);
    EXPECT_EQ(calls, (std::vector<std::string>{"console 6 -1 f: " + expanded,
                                               "syslog 6 -1 f: " + expanded}));
}

TEST(Front, LogInitRestoresTheSinksAndReplacesTheOptions) {
    init_recording(LOG_OPT_DEBUG);
    log_init("", LOG_OPT_CONSOLE_OUT | LOG_OPT_NO_SYSLOG);
    const vesk_test::console_bytes got = capture_console([] {
        log_base_subsystem("f", LOG_VESK_DEBUG, LOG_SUB_NONE, "dropped");
        log_base_subsystem("f", LOG_VESK_INFO, LOG_SUB_NONE, "shown");
    });
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(got.out, std::string(vesk_test::tag_inf) + "  shown\n");
    EXPECT_EQ(got.err, "");
}

TEST(Front, OptionsSetAndClearAndDebugQuery) {
    log_init("front", 20);
    EXPECT_EQ(log_debug_enabled(), 1);
    log_clear_options(LOG_OPT_DEBUG);
    EXPECT_EQ(log_debug_enabled(), 0);
    log_set_console_func(console_rec);
    log_set_syslog_func(syslog_rec);
    calls.clear();
    // Each call turns only its own bits on or off.
    log_set_options(LOG_OPT_CONSOLE_OUT);
    log_set_options(LOG_OPT_DEBUG);
    EXPECT_EQ(log_debug_enabled(), 1);
    log_base_subsystem("f", LOG_VESK_DEBUG, LOG_SUB_NONE, "both");
    log_clear_options(LOG_OPT_CONSOLE_OUT);
    EXPECT_EQ(log_debug_enabled(), 1);
    log_base_subsystem("f", LOG_VESK_DEBUG, LOG_SUB_NONE, "syslog");
    EXPECT_EQ(calls, (std::vector<std::string>{"console 2 -1 f: both", "syslog 2 -1 f: both",
                                               "syslog 2 -1 f: syslog"}));
}

TEST(Front, NameGetters) {
    const char *const levels[] = {"unknown", "debug2", "debug",  "metric",
                                  "info",    "warning", "error"};
    for (uint32_t v = 0; v < 7; v++) EXPECT_STREQ(log_get_level_name(static_cast<log_level>(v)), levels[v]);
    EXPECT_EQ(log_get_level_name(LOG_VESK_NUM_LEVELS), nullptr);
    EXPECT_EQ(log_get_level_name(all_bits_level), nullptr);

    const char *const subsystems[] = {"syslog", "client", "conf",  "io",  "dnss",
                                      "mod",    "server", "ssl",   "wifi", "gateway",
                                      "proxy",  "cli",    "app",   "logger", "ota"};
    for (uint32_t v = 0; v < 15; v++) {
        EXPECT_STREQ(log_get_subsystem_name(static_cast<log_subsystem>(v)), subsystems[v]);
    }
    EXPECT_EQ(log_get_subsystem_name(LOG_SUB_NUM), nullptr);
    EXPECT_EQ(log_get_subsystem_name(LOG_SUB_NONE), nullptr);
}

int evaluated;

int count_evaluation() { return ++evaluated; }

void macro_caller() {
    vesk_debug("debug %d", count_evaluation());
    vesk_debug2("debug2 %d", count_evaluation());
    vesk_sub_debug(LOG_SUB_APP, "sub debug %d", count_evaluation());
    const unsigned char bytes[] = {1};
    vesk_hex(LOG_VESK_DEBUG, LOG_SUB_NONE, "hex", (count_evaluation(), bytes), 1);
    vesk_info("info %d", 4);
    vesk_sub_warn(LOG_SUB_OTA, "warn");
}

TEST(Front, MacrosSkipFilteredArgumentsAndNameTheCaller) {
    init_recording(0);
    evaluated = 0;
    macro_caller();
    EXPECT_EQ(evaluated, 0);
    EXPECT_EQ(calls, (std::vector<std::string>{"syslog 4 -1 macro_caller: info 4",
                                               "syslog 5 14 macro_caller: warn"}));

    init_recording(LOG_OPT_DEBUG);
    macro_caller();
    EXPECT_EQ(evaluated, 4);
    EXPECT_EQ(calls, (std::vector<std::string>{
                         "syslog 2 -1 macro_caller: debug 1", "syslog 1 -1 macro_caller: debug2 2",
                         "syslog 2 12 macro_caller: sub debug 3",
                         "syslog 2 -1 macro_caller: hex (1 byte)",
                         "syslog 2 -1 macro_caller: 0000:  01 ", "syslog 4 -1 macro_caller: info 4",
                         "syslog 5 14 macro_caller: warn"}));
}

}  // namespace
