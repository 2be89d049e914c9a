// Every public call leaves errno as it found it, also where the C library
// underneath sets it: the first time conversion of a process whose zone file
// is missing (glibc: ENOENT), a console write to a pipe nobody reads (EPIPE),
// closelog() of a log never opened (musl: EBADF). Each test runs in a
// process of its own with TZ naming a missing file (see CMakeLists.txt), so
// that it makes the process's first time conversion.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"
#include "vesk/log.h"
#include "vesk/nameval.h"

namespace {

constexpr int caller_errno = 4242;  // no call of the C library sets this

struct errno_case {
    const char *call;
    std::function<void()> run;
};

const name_val table[] = {{"one", 1}, {nullptr, -1}};
const unsigned char bytes[20] = {1, 2, 3};
char stamp[32];

void ignore_sink(const char *, log_level, log_subsystem, const char *, va_list) {}

const errno_case errno_cases[] = {
    // First: the zone file is read at the process's first conversion.
    {"log_get_timestamp", [] { log_get_timestamp(stamp, sizeof stamp); }},
    {"log_get_timestamp, no room", [] { log_get_timestamp(stamp, 0); }},
    {"log_init", [] { log_init("errno", LOG_OPT_CONSOLE_OUT | LOG_OPT_NO_SYSLOG); }},
    {"log_set_identity", [] { log_set_identity("other"); }},
    {"log_set_identity, null", [] { log_set_identity(nullptr); }},
    {"log_set_options", [] { log_set_options(LOG_OPT_TIMESTAMPS | LOG_OPT_DEBUG); }},
    {"log_set_options, the bounded path's socket", [] { log_set_options(LOG_OPT_BOUNDED_SYSLOG); }},
    {"log_base_subsystem, console", [] { log_base_subsystem("f", LOG_VESK_INFO, LOG_SUB_IO, "%m"); }},
    {"log_base_subsystem, console error", [] { log_base_subsystem("f", LOG_VESK_ERR, LOG_SUB_NONE, "x"); }},
    {"log_base_hex", [] { log_base_hex("f", LOG_VESK_WARN, LOG_SUB_NONE, "b", bytes, sizeof bytes); }},
    {"log_base_hex, null buffer", [] { log_base_hex("f", LOG_VESK_INFO, LOG_SUB_NONE, "b", nullptr, 3); }},
    {"log_clear_options", [] { log_clear_options(LOG_OPT_TIMESTAMPS); }},
    {"log_set_subsystem", [] { log_set_subsystem(LOG_SUB_APP); }},
    {"log_set_console_func", [] { log_set_console_func(ignore_sink); }},
    {"log_set_syslog_func", [] { log_set_syslog_func(nullptr); }},
    {"log_debug_enabled", [] { log_debug_enabled(); }},
    {"log_get_level_name", [] { log_get_level_name(LOG_VESK_NUM_LEVELS); }},
    {"log_get_subsystem_name", [] { log_get_subsystem_name(LOG_SUB_NONE); }},
    {"log_get_level_val", [] { log_get_level_val("nope"); }},
    {"log_get_subsystem_val", [] { log_get_subsystem_val(nullptr); }},
    {"lookup_by_name", [] { lookup_by_name(table, "ONE"); }},
};

TEST(Errno, EveryPublicCallLeavesItAsItFoundIt) {
    // Both console streams on a pipe whose reader is gone: each write fails.
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, nullptr);
    fflush(stdout);
    const int saved_out = dup(STDOUT_FILENO);
    const int saved_err = dup(STDERR_FILENO);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    close(p[0]);
    dup2(p[1], STDOUT_FILENO);
    dup2(p[1], STDERR_FILENO);
    close(p[1]);
    std::vector<std::string> changed;
    for (const errno_case &c : errno_cases) {
        errno = caller_errno;
        c.run();
        if (errno != caller_errno) changed.push_back(std::string(c.call) + ": " + std::to_string(errno));
        fflush(stdout);
    }
    errno = 0;
    fputs("probe\n", stderr);
    const int probe = errno;
    dup2(saved_out, STDOUT_FILENO);
    dup2(saved_err, STDERR_FILENO);
    close(saved_out);
    close(saved_err);
    clearerr(stdout);
    clearerr(stderr);
    ASSERT_EQ(probe, EPIPE) << "the console writes did not fail as this test needs";
    EXPECT_EQ(changed, std::vector<std::string>{});
}

// The bounded path's header carries the local time: its first line is the
// first conversion, and %m must still name the caller's error. Needs a
// private /dev/log (with-private-devlog).
TEST(Errno, PercentMOnTheFirstBoundedLine) {
    std::string why;
    const int fd = vesk_test::bind_devlog(why);
    ASSERT_GE(fd, 0) << why;
    log_init("errno", LOG_OPT_BOUNDED_SYSLOG);
    errno = EACCES;
    log_base_subsystem("f", LOG_VESK_ERR, LOG_SUB_NONE, "open: %m");
    EXPECT_EQ(errno, EACCES);
    pollfd p = {fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    char buf[512];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    const std::string got(buf, static_cast<size_t>(n));
    const std::string tail = std::string("errno: [error] open: ") + strerror(EACCES);
    EXPECT_TRUE(got.size() > tail.size() && got.compare(got.size() - tail.size(), tail.size(), tail) == 0)
        << got;
    close(fd);
    unlink("/dev/log");
}

}  // namespace
