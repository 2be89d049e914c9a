// Careless callers: null pointers and zero sizes given to every public call
// that takes them end in the documented result, never in a crash.
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"
#include "vesk/log.h"
#include "vesk/nameval.h"

namespace {

std::vector<std::string> calls;

void record(const char *func, log_level level, log_subsystem subsystem, const char *fmt,
            va_list args) {
    char text[256];
    vsnprintf(text, sizeof text, fmt, args);
    calls.push_back(std::to_string(level) + " " + std::to_string(static_cast<int32_t>(subsystem)) +
                    " " + (func != nullptr ? func : "(null)") + ": " + text);
}

TEST(Careless, NullNamesAndTablesAreInNoTable) {
    static const name_val table[] = {{"one", 1}, {nullptr, -1}};
    EXPECT_EQ(log_get_level_val(nullptr), -1);
    EXPECT_EQ(log_get_subsystem_val(nullptr), -1);
    EXPECT_EQ(lookup_by_name(table, nullptr), -1);
    EXPECT_EQ(lookup_by_name(nullptr, "one"), -1);
    EXPECT_EQ(lookup_by_name(nullptr, nullptr), -1);
    EXPECT_EQ(lookup_by_name(table, "ONE"), 1);  // and a real name still found
}

TEST(Careless, TimestampWithoutRoomWritesNothing) {
    char buf[8];
    memset(buf, '#', sizeof buf);
    EXPECT_EQ(log_get_timestamp(buf, 0), 0u);
    EXPECT_EQ(std::string(buf, sizeof buf), std::string(sizeof buf, '#'));
    EXPECT_EQ(log_get_timestamp(nullptr, 32), 0u);
    EXPECT_EQ(log_get_timestamp(buf, 1), 0u);  // room for the terminator only, as before
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(log_get_timestamp(buf, sizeof buf), 7u);
}

struct hex_case {
    const char *name;
    const char *title;
    size_t len;
    std::vector<std::string> expect;
};

// A null buffer with a length: the header says so and no row is read. A
// null buffer of length 0 is a valid empty dump and reads as before.
const hex_case null_buffer_cases[] = {
    {"titled", "rx", 4, {"4 3 f: rx (4 bytes, null buffer)"}},
    {"untitled", nullptr, 40, {"4 3 f: 40 bytes, null buffer"}},
    {"one byte", "", 1, {"4 3 f: 1 byte, null buffer"}},
    {"empty", "rx", 0, {"4 3 f: rx (0 bytes)"}},
};

TEST(Careless, HexDumpOfANullBuffer) {
    for (const hex_case &c : null_buffer_cases) {
        SCOPED_TRACE(c.name);
        log_init("careless", LOG_OPT_CONSOLE_OUT | LOG_OPT_NO_SYSLOG);
        log_set_console_func(record);
        calls.clear();
        log_base_hex("f", LOG_VESK_INFO, LOG_SUB_IO, c.title, nullptr, c.len);
        EXPECT_EQ(calls, c.expect);
    }
}

TEST(Careless, NullFormatLogsNothing) {
    log_init("careless", LOG_OPT_CONSOLE_OUT | LOG_OPT_DEBUG);
    log_set_console_func(record);
    log_set_syslog_func(record);
    calls.clear();
    vesk_test::log_built("f", LOG_VESK_ERR, LOG_SUB_IO, nullptr, 1);
    vesk_test::log_built("f", LOG_VESK_DEBUG, LOG_SUB_NONE, nullptr, 1);
    EXPECT_EQ(calls, std::vector<std::string>{});
    log_base_subsystem("f", LOG_VESK_ERR, LOG_SUB_IO, "after %d", 1);
    EXPECT_EQ(calls, (std::vector<std::string>{"6 3 f: after 1", "6 3 f: after 1"}));
}

// A null hook puts the library's own sink back (the system log's is shown
// in the syslog test, where a receiver listens).
TEST(Careless, NullConsoleHookIsTheDefaultSink) {
    log_init("careless", LOG_OPT_CONSOLE_OUT | LOG_OPT_NO_SYSLOG);
    log_set_console_func(record);
    log_set_console_func(nullptr);
    calls.clear();
    const vesk_test::console_bytes got = vesk_test::capture_console(
        [] { log_base_subsystem("f", LOG_VESK_INFO, LOG_SUB_NONE, "shown %d", 2); });
    EXPECT_EQ(calls, std::vector<std::string>{});
    EXPECT_EQ(got.out, std::string(vesk_test::tag_inf) + " careless:  shown 2\n");
}

}  // namespace
