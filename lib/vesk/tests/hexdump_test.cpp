// Hex dumps as whole transcripts: what reaches a hook, and what reaches the
// console through the real sink.
#include <stdio.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"
#include "vesk/log.h"

namespace {

using bytes = std::vector<unsigned char>;

std::vector<std::string> lines;

void record(const char *func, log_level level, log_subsystem subsystem, const char *fmt,
            va_list args) {
    char text[256];
    vsnprintf(text, sizeof text, fmt, args);
    lines.push_back(std::to_string(level) + " " + std::to_string(static_cast<int32_t>(subsystem)) +
                    " " + (func != nullptr ? func : "(null)") + " [" + fmt + "]: " + text);
}

bytes counting(size_t n) {
    bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = static_cast<unsigned char>(i);
    return b;
}

struct hex_case {
    const char *name;
    unsigned options;
    log_level level;
    log_subsystem subsystem;
    const char *title;
    bytes data;
    std::vector<std::string> texts;  // what each line expands to, in order
};

const std::string row16 = "0000:  00 01 02 03  04 05 06 07  08 09 0A 0B  0C 0D 0E 0F  ";

const hex_case hex_cases[] = {
    {"0 bytes: header only, plural", 0, LOG_VESK_INFO, LOG_SUB_NONE, nullptr, {}, {"0 bytes"}},
    {"0 bytes, empty title counts as none", 0, LOG_VESK_INFO, LOG_SUB_NONE, "", {}, {"0 bytes"}},
    {"0 bytes with a title", 0, LOG_VESK_INFO, LOG_SUB_NONE, "rx", {}, {"rx (0 bytes)"}},
    {"1 byte: singular, one row", 0, LOG_VESK_INFO, LOG_SUB_NONE, nullptr, {0xAB},
     {"1 byte", "0000:  AB "}},
    {"3 bytes titled rx", 0, LOG_VESK_INFO, LOG_SUB_NONE, "rx", {1, 2, 0xFE},
     {"rx (3 bytes)", "0000:  01 02 FE "}},
    {"5 bytes: the first group closed by a space", 0, LOG_VESK_INFO, LOG_SUB_NONE, nullptr,
     counting(5), {"5 bytes", "0000:  00 01 02 03  04 "}},
    {"16 bytes: one full row", 0, LOG_VESK_INFO, LOG_SUB_NONE, nullptr, counting(16),
     {"16 bytes", row16}},
    {"17 bytes: a second row at 0010", 0, LOG_VESK_WARN, LOG_SUB_APP, "blk", counting(17),
     {"blk (17 bytes)", row16, "0010:  10 "}},
    {"debug level without debug enabled: nothing", 0, LOG_VESK_DEBUG, LOG_SUB_NONE, "rx",
     counting(3), {}},
    {"debug level with debug enabled", LOG_OPT_DEBUG, LOG_VESK_DEBUG, LOG_SUB_NONE, "rx",
     counting(3), {"rx (3 bytes)", "0000:  00 01 02 "}},
    {"marker-range bytes in title and data are text", 0, LOG_VESK_INFO, LOG_SUB_DNSS, "\x86",
     {0x86, 0x80, 0x8E}, {"\x86 (3 bytes)", "0000:  86 80 8E "}},
};

std::string tag_of(log_level level) {
    switch (level) {
    case LOG_VESK_DEBUG: return vesk_test::tag_dbg;
    case LOG_VESK_INFO: return vesk_test::tag_inf;
    case LOG_VESK_WARN: return vesk_test::tag_wrn;
    default: return "?";
    }
}

TEST(HexDump, TranscriptThroughAHook) {
    for (const hex_case &c : hex_cases) {
        SCOPED_TRACE(c.name);
        log_init("hex", LOG_OPT_CONSOLE_OUT | LOG_OPT_NO_SYSLOG | c.options);
        log_set_console_func(record);
        lines.clear();
        log_base_hex("dumper", c.level, c.subsystem, c.title, c.data.data(), c.data.size());
        // The header's format begins with '%'; rows pass as "%s", so no
        // title or data byte can be taken for a marker.
        const bool titled = c.title != nullptr && c.title[0] != '\0';
        std::vector<std::string> expect;
        for (const std::string &t : c.texts) {
            const char *fmt = !expect.empty() ? "%s" : titled ? "%s (%zu byte%s)" : "%zu byte%s";
            expect.push_back(std::to_string(c.level) + " " +
                             std::to_string(static_cast<int32_t>(c.subsystem)) + " dumper [" +
                             fmt + "]: " + t);
        }
        EXPECT_EQ(lines, expect);
    }
}

TEST(HexDump, TranscriptOnTheConsole) {
    for (const hex_case &c : hex_cases) {
        SCOPED_TRACE(c.name);
        log_init("", LOG_OPT_CONSOLE_OUT | LOG_OPT_NO_SYSLOG | LOG_OPT_FUNC_NAMES | c.options);
        const vesk_test::console_bytes got = vesk_test::capture_console([&c] {
            log_base_hex("dumper", c.level, c.subsystem, c.title, c.data.data(), c.data.size());
        });
        std::string expect;
        for (const std::string &t : c.texts) expect += tag_of(c.level) + " dumper()  " + t + "\n";
        EXPECT_EQ(c.level == LOG_VESK_WARN ? got.err : got.out, expect);
        EXPECT_EQ(c.level == LOG_VESK_WARN ? got.out : got.err, "");
    }
}

TEST(HexDump, OffsetsPastFFFFTakeMoreDigits) {
    log_init("hex", LOG_OPT_CONSOLE_OUT | LOG_OPT_NO_SYSLOG);
    log_set_console_func(record);
    lines.clear();
    const bytes data = counting(0x10000 + 20);
    log_base_hex(nullptr, LOG_VESK_INFO, LOG_SUB_NONE, nullptr, data.data(), data.size());
    ASSERT_EQ(lines.size(), 1u + 4096u + 2u);
    EXPECT_EQ(lines[0], "4 -1 (null) [%zu byte%s]: 65556 bytes");
    EXPECT_EQ(lines[1], "4 -1 (null) [%s]: " + row16);
    EXPECT_EQ(lines[4096],
              "4 -1 (null) [%s]: FFF0:  F0 F1 F2 F3  F4 F5 F6 F7  F8 F9 FA FB  FC FD FE FF  ");
    EXPECT_EQ(lines[4097], "4 -1 (null) [%s]: 1" + row16);
    EXPECT_EQ(lines[4098], "4 -1 (null) [%s]: 10010:  10 11 12 13  ");
}

}  // namespace
