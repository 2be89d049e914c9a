// The bounded path to the system log (LOG_OPT_BOUNDED_SYSLOG) on the real
// socket: its datagrams beside vsyslog's through the same receiver, and what
// it does when the log stalls, goes away, comes back or is not a log at all.
// Run through with-private-devlog, so that /dev/log is this test's alone.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"
#include "vesk/log.h"

namespace {

using vesk_test::log_built;
using vesk_test::repeat;

constexpr const char devlog[] = "/dev/log";

long long now_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

sockaddr_un devlog_addr() {
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, devlog);
    return addr;
}

// A socket of the given type bound at /dev/log, in place of whatever was there.
int bind_devlog(int type) {
    std::string why;
    return vesk_test::bind_devlog(why, type);
}

// Sends to the receiver until its queue is full; returns how many it holds.
int fill_queue() {
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_un addr = devlog_addr();
    int held = 0;
    while (sendto(fd, "filler", 6, MSG_DONTWAIT, reinterpret_cast<const sockaddr *>(&addr),
                  sizeof addr) == 6) {
        held++;
    }
    close(fd);
    return held;
}

// The datagrams waiting at fd, read until none comes for ms.
std::vector<std::string> drain(int fd, int ms = 200) {
    std::vector<std::string> got;
    pollfd p = {fd, POLLIN, 0};
    while (poll(&p, 1, ms) == 1) {
        char buf[8192];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0) break;
        got.emplace_back(buf, static_cast<size_t>(n));
    }
    return got;
}

// "<pri>Mmm dd hh:mm:ss rest": the 15-character time of day blanked out.
std::string without_time(const std::string &gram) {
    const size_t close = gram.find('>');
    if (close == std::string::npos || gram.size() < close + 17 || gram[close + 16] != ' ') return gram;
    return gram.substr(0, close + 1) + "<time>" + gram.substr(close + 16);
}

class Bounded : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        receiver = vesk_test::bind_devlog(why);
        ASSERT_GE(receiver, 0) << why;
        // A count of dropped lines that an earlier test left (the library
        // keeps it across log_init) is reported here, not inside the test.
        log_init("d", LOG_OPT_BOUNDED_SYSLOG);
        log_base_subsystem("f", LOG_VESK_INFO, LOG_SUB_NONE, "set up");
        drain(receiver, 20);
    }
    void TearDown() override {
        if (receiver >= 0) close(receiver);
        unlink(devlog);
    }
    // Brings a stalled or missing log back (what was queued is thrown
    // away), logs a line and reads what then arrives.
    std::vector<std::string> revive_and_log(const char *text) {
        if (receiver < 0) receiver = bind_devlog(SOCK_DGRAM);
        drain(receiver, 0);
        log_base_subsystem("f", LOG_VESK_INFO, LOG_SUB_NONE, "%s", text);
        return drain(receiver);
    }
    int receiver = -1;
};

struct side_by_side_case {
    const char *name;
    const char *identity;  // null: none given
    unsigned options;
    std::function<void()> log;
};

const std::string func_250 = repeat('f', 250);
const std::string percent_func = repeat('%', 60);
const std::string text_2048 = repeat('t', 2048);

const side_by_side_case side_by_side[] = {
    {"the supervisor's lines", "pelkwatch", LOG_OPT_FUNC_NAMES | LOG_OPT_DEBUG,
     [] {
         log_base_subsystem("zudurezaz_opts", LOG_VESK_DEBUG, LOG_SUB_NONE, "runnning %s with args:", "pelk");
         log_base_subsystem("zudurezaz_poll", LOG_VESK_ERR, LOG_SUB_NONE, "pelk terminated due to sig %d", 9);
         log_base_subsystem("ds_usr_exit_handler", LOG_VESK_DEBUG, LOG_SUB_NONE, "Caught signal %d\n", 10);
     }},
    {"%m", "pelkwatch", LOG_OPT_FUNC_NAMES,
     [] {
         errno = ENOENT;
         log_base_subsystem("f", LOG_VESK_WARN, LOG_SUB_NONE, "open: %m");
         errno = 0;
         log_base_subsystem("f", LOG_VESK_ERR, LOG_SUB_IO, "%m and %d", 3);
     }},
    {"subsystems by argument, by marker, by base, and without a name", "d", LOG_OPT_DEBUG,
     [] {
         log_base_subsystem("f", LOG_VESK_INFO, LOG_SUB_WIFI, "arg");
         log_base_subsystem("f", LOG_VESK_DEBUG, LOG_SUB_CONF, "\x86marker");
         log_set_subsystem(LOG_SUB_OTA);
         log_base_subsystem("f", LOG_VESK_METRIC, LOG_SUB_NONE, "base");
         log_set_subsystem(LOG_SUB_NONE);
         log_base_subsystem("f", static_cast<log_level>(9), static_cast<log_subsystem>(20), "numbers");
     }},
    {"the 256-character fallback and a function name that does not fit", "d", LOG_OPT_FUNC_NAMES,
     [] {
         log_built("f", LOG_VESK_INFO, LOG_SUB_NONE, ("%d" + repeat('x', 246)).c_str(), 7);
         log_built(percent_func.c_str(), LOG_VESK_INFO, LOG_SUB_NONE, ("%d" + repeat('y', 124)).c_str(), 7);
         log_base_subsystem(func_250.c_str(), LOG_VESK_ERR, LOG_SUB_NONE, "m %d", 2);
     }},
    {"long expansions, up to 2048 bytes of message", "d", 0,
     [] {
         log_base_subsystem("f", LOG_VESK_INFO, LOG_SUB_NONE, "%s", repeat('a', 1000).c_str());
         log_base_subsystem("f", LOG_VESK_INFO, LOG_SUB_NONE, "%s", text_2048.c_str() + 7);
     }},
    {"identities: none, empty, '%', 70 characters", nullptr, 0,
     [] {
         log_base_subsystem("f", LOG_VESK_INFO, LOG_SUB_NONE, "no identity");
         log_set_identity("");
         log_base_subsystem("f", LOG_VESK_INFO, LOG_SUB_NONE, "empty");
         log_set_identity("50%s");
         log_base_subsystem("f", LOG_VESK_INFO, LOG_SUB_NONE, "percent");
         log_set_identity(repeat('n', 70).c_str());
         log_base_subsystem("f", LOG_VESK_INFO, LOG_SUB_NONE, "long");
     }},
};

// The same receiver hears vsyslog and the bounded path say the same thing.
TEST_F(Bounded, SendsWhatVsyslogSendsApartFromTheTime) {
    for (const side_by_side_case &c : side_by_side) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> got[2];
        for (unsigned bounded = 0; bounded < 2; bounded++) {
            log_init(c.identity, c.options | (bounded != 0 ? unsigned{LOG_OPT_BOUNDED_SYSLOG} : 0u));
            c.log();
            for (const std::string &g : drain(receiver)) got[bounded].push_back(without_time(g));
        }
        ASSERT_FALSE(got[0].empty());
        EXPECT_EQ(got[1], got[0]);
    }
    // The case table's timestamps were really there, in glibc's form.
    log_init("t", LOG_OPT_BOUNDED_SYSLOG);
    log_base_subsystem("f", LOG_VESK_INFO, LOG_SUB_NONE, "x");
    const std::vector<std::string> one = drain(receiver);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_NE(without_time(one[0]), one[0]);
    EXPECT_EQ(without_time(one[0]), "<134><time> t: [info] x");
}

TEST_F(Bounded, LongerMessagesAreCutNotDropped) {
    log_init("d", LOG_OPT_BOUNDED_SYSLOG);
    log_base_subsystem("f", LOG_VESK_INFO, LOG_SUB_NONE, "%s%s", text_2048.c_str(), "beyond");
    const std::vector<std::string> got = drain(receiver);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(without_time(got[0]), "<134><time> d: [info] " + text_2048.substr(0, 2048 - 7));
}

TEST_F(Bounded, ErrnoIsTheCallersOnReturn) {
    log_init("d", LOG_OPT_BOUNDED_SYSLOG);
    close(receiver);  // every send fails, and so does the reconnect
    receiver = -1;
    errno = EILSEQ;
    log_base_subsystem("f", LOG_VESK_ERR, LOG_SUB_NONE, "%m");
    EXPECT_EQ(errno, EILSEQ);
}

// A receiver that never reads: one bounded wait, then no more waiting; once
// it reads again the count comes first, then the line.
TEST_F(Bounded, StalledLogCostsOneShortWaitAndIsCounted) {
    log_init("d", LOG_OPT_BOUNDED_SYSLOG);
    log_base_subsystem("f", LOG_VESK_INFO, LOG_SUB_NONE, "connects");
    drain(receiver);
    ASSERT_GT(fill_queue(), 0);

    const long long start = now_ms();
    log_base_subsystem("f", LOG_VESK_INFO, LOG_SUB_NONE, "waits, then is dropped");
    const long long first = now_ms() - start;
    for (int i = 0; i < 200; i++) log_base_subsystem("f", LOG_VESK_INFO, LOG_SUB_NONE, "dropped %d", i);
    const long long rest = now_ms() - start - first;
    // Generous bounds for a loaded machine; the figures are in bench/.
    EXPECT_LT(first, 500);
    EXPECT_LT(rest, 500);

    const std::vector<std::string> got = revive_and_log("flows again");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(without_time(got[0]), "<132><time> d: [warning-syslog] system log stalled, lines dropped: 201");
    EXPECT_EQ(without_time(got[1]), "<134><time> d: [info] flows again");
    // Counted once: the next line comes alone.
    EXPECT_EQ(revive_and_log("alone").size(), 1u);
}

// Lines dropped, the log takes lines again, then a fork, and the child logs
// and ends (as the supervisor's child whose exec failed): the count is the
// parent's to report, once. A child that drops lines of its own reports
// those alone.
TEST_F(Bounded, AForkedChildReportsOnlyWhatItDropped) {
    for (const int child_drops : {0, 2}) {
        SCOPED_TRACE(child_drops);
        log_init("d", LOG_OPT_BOUNDED_SYSLOG);
        log_base_subsystem("f", LOG_VESK_INFO, LOG_SUB_NONE, "connects");
        drain(receiver);
        ASSERT_GT(fill_queue(), 0);
        for (int i = 0; i < 4; i++) log_base_subsystem("f", LOG_VESK_INFO, LOG_SUB_NONE, "dropped %d", i);
        drain(receiver, 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (child_drops != 0) {
                fill_queue();
                for (int i = 0; i < child_drops; i++) {
                    log_base_subsystem("f", LOG_VESK_INFO, LOG_SUB_NONE, "child dropped %d", i);
                }
                drain(receiver, 0);
            }
            log_base_subsystem("f", LOG_VESK_INFO, LOG_SUB_NONE, "child");
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        log_base_subsystem("f", LOG_VESK_INFO, LOG_SUB_NONE, "parent");
        std::vector<std::string> got;
        for (const std::string &g : drain(receiver)) got.push_back(without_time(g));
        const std::string count = "<132><time> d: [warning-syslog] system log stalled, lines dropped: ";
        std::vector<std::string> want;
        if (child_drops != 0) want.push_back(count + std::to_string(child_drops));
        want.push_back("<134><time> d: [info] child");
        want.push_back(count + "4");
        want.push_back("<134><time> d: [info] parent");
        EXPECT_EQ(got, want);
    }
}

// A program started with descriptors 0 to 2 closed, and nothing to fill
// them: the log's socket takes none of them (its console lines would go into
// the system log), and the log still hears the line. In a child, as the
// socket is made once per process.
TEST_F(Bounded, TheSocketNeverTakesDescriptorsZeroToTwo) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        for (int fd = 0; fd < 3; fd++) close(fd);
        log_init("d", LOG_OPT_BOUNDED_SYSLOG);
        log_base_subsystem("f", LOG_VESK_INFO, LOG_SUB_NONE, "closed");
        int taken = 0;
        for (int fd = 0; fd < 3; fd++) taken += fcntl(fd, F_GETFD) >= 0 ? 1 : 0;
        _exit(taken);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "descriptors of 0 to 2 taken: " << status;
    std::vector<std::string> got;
    for (const std::string &g : drain(receiver)) got.push_back(without_time(g));
    EXPECT_EQ(got, std::vector<std::string>{"<134><time> d: [info] closed"});
}

// The log goes away and comes back in another shape each time.
struct outage_case {
    const char *name;
    std::function<int()> replace;  // what is at /dev/log meanwhile; an fd to close after
};

const outage_case outages[] = {
    {"nothing at /dev/log (early boot)", [] { return -1; }},
    {"a regular file", [] { return open(devlog, O_CREAT | O_WRONLY | O_CLOEXEC, 0600); }},
    {"a stream socket that never accepts",
     [] {
         const int fd = bind_devlog(SOCK_STREAM);
         if (fd >= 0) listen(fd, 1);
         return fd;
     }},
    {"a datagram socket that is gone (its path left behind)",
     [] {
         const int fd = bind_devlog(SOCK_DGRAM);
         close(fd);
         return -1;
     }},
};

TEST_F(Bounded, OutagesCostNoWaitAndTheNewLogHearsTheCount) {
    for (const outage_case &c : outages) {
        SCOPED_TRACE(c.name);
        log_init("d", LOG_OPT_BOUNDED_SYSLOG);
        log_base_subsystem("f", LOG_VESK_INFO, LOG_SUB_NONE, "connected");
        ASSERT_EQ(drain(receiver).size(), 1u);
        close(receiver);
        receiver = -1;
        unlink(devlog);
        const int held = c.replace();

        const long long start = now_ms();
        for (int i = 0; i < 3; i++) log_base_subsystem("f", LOG_VESK_INFO, LOG_SUB_NONE, "lost %d", i);
        EXPECT_LT(now_ms() - start, 500);

        if (held >= 0) close(held);
        const std::vector<std::string> got = revive_and_log("back");
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(without_time(got[0]), "<132><time> d: [warning-syslog] system log stalled, lines dropped: 3");
        EXPECT_EQ(without_time(got[1]), "<134><time> d: [info] back");
    }
}

// Without the option the program's own openlog and setlogmask still apply.
TEST_F(Bounded, WithoutTheOptionTheSinkSharesTheProgramsSyslog) {
    log_init("d", 0);
    const int old_mask = setlogmask(LOG_UPTO(LOG_WARNING));
    log_base_subsystem("f", LOG_VESK_INFO, LOG_SUB_NONE, "masked");
    log_set_options(LOG_OPT_BOUNDED_SYSLOG);
    log_base_subsystem("f", LOG_VESK_INFO, LOG_SUB_NONE, "not masked");
    setlogmask(old_mask);
    const std::vector<std::string> got = drain(receiver);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(without_time(got[0]), "<134><time> d: [info] not masked");
}

}  // namespace
