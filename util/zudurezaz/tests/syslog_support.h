// The system log's end of the supervisor's tests: a receiver of the test's
// own bound at /dev/log, or a real syslog daemon listening there and writing
// what it hears to a file in the test's folder. For programs run through
// lib/vesk/tests/with-private-devlog, where /dev/log is the test's alone.
#ifndef ZUDUREZAZ_TESTS_SYSLOG_SUPPORT_H
#define ZUDUREZAZ_TESTS_SYSLOG_SUPPORT_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <ostream>
#include <string>
#include <vector>

#include "harness.h"

// Without a private /dev the real /dev/log would be taken over: never.
#define REQUIRE_PRIVATE_DEVLOG()                                                   \
    do {                                                                           \
        if (getenv("WITH_PRIVATE_DEVLOG_INSIDE") == nullptr)                       \
            GTEST_SKIP() << "run through lib/vesk/tests/with-private-devlog";      \
    } while (0)

// One message as the log took it: its priority (local0 is 128, plus the
// severity: debug 7, warning 4, err 3) and what follows the timestamp.
struct Gram {
    int pri;
    std::string text;
    bool operator==(const Gram &o) const { return pri == o.pri && text == o.text; }
};

void PrintTo(const Gram &g, std::ostream *os);

// Those of grams whose text starts with "<ident>:".
std::vector<Gram> with_ident(const std::vector<Gram> &grams, const std::string &ident);

// A datagram socket bound at /dev/log, in place of whatever was there.
int bind_devlog();
// Sends datagrams ("filler: <n>") to /dev/log until its receiver's queue is
// full; how many went.
int fill_devlog_queue();
// The datagrams waiting at a bound socket, without waiting for more.
std::vector<Gram> receive_grams(int fd);
// The same, each as it came.
std::vector<std::string> receive_raw(int fd);

enum class Daemon { rsyslogd, busybox };

void PrintTo(Daemon d, std::ostream *os);

// A daemon started in the foreground on /dev/log, writing to file.
struct SyslogDaemon {
    Daemon kind = Daemon::rsyslogd;
    pid_t pid = -1;
    std::string file;
};

// The daemon's program, or "" when it is not installed.
std::string daemon_program(Daemon d);
// Starts it with its output in dir and waits (bounded) until it has bound
// /dev/log; false, with the reason in why, when it did not.
bool start_daemon(SyslogDaemon &d, const std::string &program, const std::string &dir, std::string &why);
// Ends it, stopped with SIGSTOP or not.
void stop_daemon(SyslogDaemon &d);
// What it wrote, each line back as a Gram.
std::vector<Gram> daemon_lines(const SyslogDaemon &d);

// Whether the run says it lacks that daemon knowingly: its name in the
// comma-separated ZUDUREZAZ_ABSENT_DAEMONS (the emulated device's image).
bool daemon_known_absent(Daemon d);

// A daemon that is not installed: a failure in a strict run
// (ZUDUREZAZ_STRICT=1) unless known to be absent, a skip elsewhere.
#define REQUIRE_DAEMON(program, d)                                                 \
    do {                                                                           \
        if ((program).empty()) {                                                   \
            if (daemon_known_absent(d))                                            \
                GTEST_SKIP() << ::testing::PrintToString(d)                        \
                             << " not installed, as ZUDUREZAZ_ABSENT_DAEMONS says"; \
            if (strict_run()) FAIL() << ::testing::PrintToString(d) << " not installed"; \
            GTEST_SKIP() << ::testing::PrintToString(d) << " not installed";      \
        }                                                                          \
    } while (0)

#endif
