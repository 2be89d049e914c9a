// The console sink on real file descriptors: the exact bytes that reach
// standard output and standard error.
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <wchar.h>

#include <functional>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "test_support.h"
#include "vesk/log.h"

namespace {

using vesk_test::capture_console;
using vesk_test::log_built;
using vesk_test::repeat;
using vesk_test::tag_dbg;
using vesk_test::tag_err;
using vesk_test::tag_inf;
using vesk_test::tag_wrn;

constexpr unsigned console_only = LOG_OPT_CONSOLE_OUT | LOG_OPT_NO_SYSLOG;

std::string s(const char *text) { return text; }

struct console_case {
    const char *name;
    const char *identity;
    unsigned options;
    std::function<void()> log;
    std::string out;
    std::string err;
};

const std::string long_identity = repeat('i', 70);

const console_case console_cases[] = {
    {"levels: tag, colour and stream", "", LOG_OPT_DEBUG,
     [] {
         const unsigned levels[] = {0, 1, 2, 3, 4, 5, 6, 9};
         for (unsigned l : levels) {
             log_base_subsystem("f", static_cast<log_level>(l), LOG_SUB_NONE, "%u", l);
         }
     },
     s(tag_dbg) + "  0\n" + tag_dbg + "  1\n" + tag_dbg + "  2\n" + tag_inf + "  3\n" + tag_inf +
         "  4\n",
     s(tag_wrn) + "  5\n" + tag_err + "  6\n" + tag_err + "  9\n"},
    {"identity without function names: one colon", "pelkwatch", 0,
     [] { log_base_subsystem("zudurezaz_poll", LOG_VESK_INFO, LOG_SUB_NONE, "up %d", 1); },
     s(tag_inf) + " pelkwatch:  up 1\n", ""},
    {"identity and function name: two colons", "pelkwatch", LOG_OPT_FUNC_NAMES,
     [] { log_base_subsystem("zudurezaz_poll", LOG_VESK_ERR, LOG_SUB_NONE, "down"); }, "",
     s(tag_err) + " pelkwatch::zudurezaz_poll()  down\n"},
    {"function name without identity", "", LOG_OPT_FUNC_NAMES,
     [] { log_base_subsystem("zudurezaz_poll", LOG_VESK_INFO, LOG_SUB_NONE, "x"); },
     s(tag_inf) + " zudurezaz_poll()  x\n", ""},
    {"function names on, none given", "pelkwatch", LOG_OPT_FUNC_NAMES,
     [] { log_base_subsystem(nullptr, LOG_VESK_INFO, LOG_SUB_NONE, "x"); },
     s(tag_inf) + " pelkwatch:  x\n", ""},
    {"null identity: none shown", nullptr, LOG_OPT_FUNC_NAMES,
     [] { log_base_subsystem("f", LOG_VESK_WARN, LOG_SUB_NONE, "x"); }, "", s(tag_wrn) + " f()  x\n"},
    {"identity cut to 63 characters", long_identity.c_str(), 0,
     [] { log_base_subsystem("f", LOG_VESK_INFO, LOG_SUB_NONE, "x"); },
     s(tag_inf) + " " + repeat('i', 63) + ":  x\n", ""},
    {"'%' in identity and function name print as themselves", "%s%d", LOG_OPT_FUNC_NAMES,
     [] { log_base_subsystem("f%n", LOG_VESK_INFO, LOG_SUB_NONE, "v=%d", 5); },
     s(tag_inf) + " %s%d::f%n()  v=5\n", ""},
    {"marker byte removed, subsystem not shown", "", 0,
     [] { log_base_subsystem("f", LOG_VESK_INFO, LOG_SUB_CONF, "\x86" "x"); },
     s(tag_inf) + "  x\n", ""},
    {"only the tag before: a format of 234 is composed", "", 0,
     [] { log_built("f", LOG_VESK_INFO, LOG_SUB_NONE, ("%d" + repeat('x', 232)).c_str(), 7); },
     s(tag_inf) + "  7" + repeat('x', 232) + "\n", ""},
    {"only the tag before: a format of 235 falls back, no newline", "", 0,
     [] { log_built("f", LOG_VESK_INFO, LOG_SUB_NONE, ("%d" + repeat('x', 233)).c_str(), 7); },
     "7" + repeat('x', 233), ""},
    {"function name with '%' counted doubled: 20 more fit", "pelkwatch", LOG_OPT_FUNC_NAMES,
     [] {
         log_built(repeat('%', 100).c_str(), LOG_VESK_INFO, LOG_SUB_NONE,
                   ("%d" + repeat('y', 18)).c_str(), 7);
     },
     s(tag_inf) + " pelkwatch::" + repeat('%', 100) + "()  7" + repeat('y', 18) + "\n", ""},
    {"function name with '%' counted doubled: 21 more fall back", "pelkwatch", LOG_OPT_FUNC_NAMES,
     [] {
         log_built(repeat('%', 100).c_str(), LOG_VESK_INFO, LOG_SUB_NONE,
                   ("%d" + repeat('y', 19)).c_str(), 7);
     },
     "7" + repeat('y', 19), ""},
    {"function name that does not fit: the prefix is dropped", "pelkwatch", LOG_OPT_FUNC_NAMES,
     [] { log_base_subsystem(repeat('f', 240).c_str(), LOG_VESK_WARN, LOG_SUB_NONE, "m %d", 2); },
     "", " m 2\n"},
};

TEST(Console, LinesPerCase) {
    for (const console_case &c : console_cases) {
        SCOPED_TRACE(c.name);
        log_init(c.identity, console_only | c.options);
        const vesk_test::console_bytes got = capture_console(c.log);
        EXPECT_EQ(got.out, c.out);
        EXPECT_EQ(got.err, c.err);
    }
}

const std::regex stamp_re(R"(^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})\.\d{3}$)");

// The UTC time that a timestamp names, or -1 when it does not match.
time_t stamp_time(const std::string &stamp) {
    std::smatch m;
    if (!std::regex_match(stamp, m, stamp_re)) return -1;
    struct tm t = {};
    t.tm_year = std::stoi(m[1]) - 1900;
    t.tm_mon = std::stoi(m[2]) - 1;
    t.tm_mday = std::stoi(m[3]);
    t.tm_hour = std::stoi(m[4]);
    t.tm_min = std::stoi(m[5]);
    t.tm_sec = std::stoi(m[6]);
    return timegm(&t);
}

TEST(Console, TimestampLeadsTheLineInUtc) {
    // A zone 14 hours from UTC shows that the stamp does not follow it.
    setenv("TZ", "XYZ-14", 1);
    tzset();
    log_init("pelkwatch", console_only | LOG_OPT_TIMESTAMPS | LOG_OPT_FUNC_NAMES);
    const time_t before = time(nullptr);
    const vesk_test::console_bytes got = capture_console([] {
        log_base_subsystem("zudurezaz_poll", LOG_VESK_DEBUG2, LOG_SUB_NONE, "dropped");
        log_base_subsystem("zudurezaz_poll", LOG_VESK_INFO, LOG_SUB_NONE, "up");
        log_base_subsystem("zudurezaz_poll", LOG_VESK_ERR, LOG_SUB_NONE, "down");
    });
    // time() may lag the clock that stamps by a tick: read that clock.
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const time_t after = now.tv_sec;
    unsetenv("TZ");
    tzset();

    const std::string lines[] = {got.out, got.err};
    const std::string rests[] = {s(tag_inf) + " pelkwatch::zudurezaz_poll()  up\n",
                                 s(tag_err) + " pelkwatch::zudurezaz_poll()  down\n"};
    for (int i = 0; i < 2; i++) {
        ASSERT_GT(lines[i].size(), 24u) << lines[i];
        const time_t t = stamp_time(lines[i].substr(0, 23));
        EXPECT_GE(t, before) << lines[i];
        EXPECT_LE(t, after) << lines[i];
        EXPECT_EQ(lines[i].substr(23), " " + rests[i]);
    }
}

TEST(Console, TimestampCountsTowardsTheFallback) {
    // Timestamp and space take 24 more: 210 still fit after the tag, 211 do not.
    log_init("", console_only | LOG_OPT_TIMESTAMPS);
    const vesk_test::console_bytes got = capture_console([] {
        log_built("f", LOG_VESK_INFO, LOG_SUB_NONE, ("%d" + repeat('x', 208)).c_str(), 1);
        log_built("f", LOG_VESK_INFO, LOG_SUB_NONE, ("%d" + repeat('x', 209)).c_str(), 2);
    });
    ASSERT_GT(got.out.size(), 24u);
    EXPECT_NE(stamp_time(got.out.substr(0, 23)), -1) << got.out;
    EXPECT_EQ(got.out.substr(23),
              " " + s(tag_inf) + "  1" + repeat('x', 208) + "\n" + "2" + repeat('x', 209));
}

TEST(Console, GetTimestampWritesAndCuts) {
    char full[64];
    char cut[16];
    memset(cut, '#', sizeof cut);
    const size_t n = log_get_timestamp(full, sizeof full);
    EXPECT_EQ(n, 23u);
    EXPECT_EQ(strlen(full), 23u);
    EXPECT_NE(stamp_time(full), -1) << full;

    EXPECT_EQ(log_get_timestamp(cut, 10), 9u);
    EXPECT_EQ(cut[9], '\0');
    EXPECT_EQ(cut[10], '#');  // nothing beyond the given size
    char again[64];
    log_get_timestamp(again, sizeof again);
    // The day may have turned between the calls.
    EXPECT_TRUE(strncmp(cut, full, 9) == 0 || strncmp(cut, again, 9) == 0) << cut;

    memset(cut, '#', sizeof cut);
    EXPECT_EQ(log_get_timestamp(cut, 1), 0u);
    EXPECT_EQ(cut[0], '\0');
    EXPECT_EQ(cut[1], '#');

    EXPECT_EQ(log_get_timestamp(full, 24), 23u);
    EXPECT_EQ(log_get_timestamp(full, 23), 22u);
}

#ifdef __GLIBC__
// glibc's vfprintf fails on a wide-oriented stream and sets no errno: with
// the caller's EINTR in errno (for %m) the call still returns, at once.
TEST(Console, WideStreamWithTheCallersEintrReturns) {
    fflush(stdout);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Reopened, so that the stream has no orientation yet.
        if (freopen("/dev/null", "w", stdout) == nullptr || fwide(stdout, 1) <= 0) _exit(4);
        log_init("id", console_only);
        errno = EINTR;
        vesk_info("read interrupted: %m");
        _exit(errno == EINTR ? 0 : 3);
    }
    int status = 0;
    pid_t ended = 0;
    for (int waited_ms = 0; ended == 0 && waited_ms < 5000; waited_ms += 10) {
        ended = waitpid(pid, &status, WNOHANG);
        if (ended == 0) usleep(10000);
    }
    if (ended == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    EXPECT_EQ(ended, pid) << "the call did not return within 5 s";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}
#endif

}  // namespace
