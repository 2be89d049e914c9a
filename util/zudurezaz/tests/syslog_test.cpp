// What the supervisor sends to the system log: the datagrams at /dev/log,
// and the lines a real rsyslogd writes from them. Runs through
// with-private-devlog, so /dev/log here belongs to this test alone.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>

#include "harness.h"

namespace {

bool exited_with(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

// Without a private /dev the real /dev/log would be taken over: never.
#define REQUIRE_PRIVATE_DEVLOG()                                                   \
    do {                                                                           \
        if (getenv("WITH_PRIVATE_DEVLOG_INSIDE") == nullptr)                       \
            GTEST_SKIP() << "run through lib/vesk/tests/with-private-devlog";      \
    } while (0)

// One datagram: its priority and what follows the syslog timestamp.
struct Gram {
    int pri;
    std::string text;
    bool operator==(const Gram &o) const { return pri == o.pri && text == o.text; }
};

void PrintTo(const Gram &g, std::ostream *os) { *os << "<" << g.pri << ">" << ::testing::PrintToString(g.text); }

class Syslog : public SupervisorTest {
protected:
    void SetUp() override {
        SupervisorTest::SetUp();
        REQUIRE_PRIVATE_DEVLOG();
        unlink("/dev/log");
        sock_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(sock_, 0);
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        strcpy(addr.sun_path, "/dev/log");
        ASSERT_EQ(bind(sock_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0) << strerror(errno);
    }
    void TearDown() override {
        if (sock_ >= 0) close(sock_);
        unlink("/dev/log");
        SupervisorTest::TearDown();
    }
    // Collects datagrams until n have come, for at most ms.
    std::vector<Gram> grams(size_t n, int ms = 3000) {
        static const std::regex head(R"(^<(\d+)>[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d ([\s\S]*)$)");
        wait_until(
            [&] {
                char buf[2048];
                ssize_t len;
                while ((len = recv(sock_, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
                    const std::string raw(buf, static_cast<size_t>(len));
                    std::smatch m;
                    if (std::regex_match(raw, m, head)) {
                        got_.push_back(Gram{std::stoi(m[1]), m[2]});
                    } else {
                        ADD_FAILURE() << "not a syslog datagram: " << raw;
                    }
                }
                return got_.size() >= n;
            },
            ms);
        return got_;
    }

private:
    int sock_ = -1;
    std::vector<Gram> got_;
};

// local0 (16 * 8) plus debug (7) is 135, plus err (3) is 131.
TEST_F(Syslog, DatagramsCarryPriorityIdentAndText) {
    env["TEST_PELK_END"] = "signal:9";
    Spawn s;
    s.argv0 = "/usr/sbin/pelkwatch";
    s.args = {"-f"};
    start(s);
    ASSERT_TRUE(wait_for_output("due to sig 9\n", true));
    signal_supervisor(SIGUSR1);
    EXPECT_TRUE(exited_with(finish(), 1));
    EXPECT_EQ(grams(5), (std::vector<Gram>{
                            {135, "pelkwatch: [debug] zudurezaz_opts: runnning pelk with args:"},
                            {135, "pelkwatch: [debug] zudurezaz_opts: -f"},
                            {135, "pelkwatch: [debug] zudurezaz_poll: starting pelk fork"},
                            {131, "pelkwatch: [error] zudurezaz_poll: pelk terminated due to sig 9"},
                            {135, "pelkwatch: [debug] ds_usr_exit_handler: Caught signal 10\n"},
                        }));
}

// In the background the console is gone but syslog still hears everything.
TEST_F(Syslog, TheBackgroundCopyLogsToSyslog) {
    start({"--", "-x"});
    EXPECT_TRUE(exited_with(finish(), 0));
    ASSERT_TRUE(wait_for_starts(1));
    const pid_t copy = runs()[0].ppid;
    EXPECT_EQ(grams(4), (std::vector<Gram>{
                            {135, "zudurezaz: [debug] zudurezaz_opts: runnning pelk with args:"},
                            {135, "zudurezaz: [debug] zudurezaz_opts: -x"},
                            {135, "zudurezaz: [debug] zudurezaz_opts: -f"},
                            {135, "zudurezaz: [debug] zudurezaz_poll: starting pelk fork"},
                        }));
    // The supervisor's syslog socket is open by now; pelk has none of it.
    EXPECT_EQ(runs()[0].extra_fds, std::vector<std::string>{});
    stop_background_copy(copy);
}

// daemon()'s fork fails (an unprivileged user allowed one process): the
// error, with %m expanded, goes to syslog alone, and the status is 4.
TEST_F(Syslog, DaemonFailedEndsWithFour) {
    REQUIRE_RUNNABLE_AS_NOBODY();
    ASSERT_EQ(chmod("/dev/log", 0666), 0);  // uid 65534 must be able to send
    // LeakSanitizer's check at exit needs a task of its own, which the
    // process limit refuses (sanitized builds only).
    add_asan_option("detect_leaks=0");
    Spawn s;
    s.as_nobody = true;
    s.nproc = 1;
    start(s);
    const int status = finish();
    EXPECT_TRUE(exited_with(status, 4)) << status;
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
    EXPECT_EQ(grams(1), (std::vector<Gram>{
                            {131, "zudurezaz: [error] zudurezaz_opts: daemon failed: Resource temporarily unavailable"},
                        }));
    EXPECT_TRUE(runs().empty());
}

TEST_F(Syslog, TooManyArgsIsAnError) {
    start({"1", "2", "3", "4", "5", "6", "7", "8"});
    EXPECT_TRUE(exited_with(finish(), 1));
    EXPECT_EQ(grams(1), (std::vector<Gram>{{131, "zudurezaz: [error] zudurezaz_opts: too many args to pelk"}}));
}

// argv[0] ending in '/': syslog is opened with an empty ident.
TEST_F(Syslog, EmptyIdentity) {
    Spawn s;
    s.argv0 = "sbin/";
    s.args = {"-f"};
    start(s);
    ASSERT_TRUE(wait_for_starts(1));
    signal_supervisor(SIGUSR1);
    EXPECT_TRUE(exited_with(finish(), 1));
    const std::vector<Gram> g = grams(3);
    ASSERT_GE(g.size(), 3u);
    EXPECT_EQ(g[2], (Gram{135, ": [debug] zudurezaz_poll: starting pelk fork"}));
}

// argc 0 (or the kernel's lone empty argument): the same empty ident, from
// the background copy.
TEST_F(Syslog, EmptyArgv) {
    Spawn s;
    s.empty_argv = true;
    start(s);
    EXPECT_TRUE(exited_with(finish(), 0));
    ASSERT_TRUE(wait_for_starts(1));
    const pid_t copy = runs()[0].ppid;
    const std::vector<Gram> g = grams(3);
    ASSERT_GE(g.size(), 3u);
    EXPECT_EQ(g[2], (Gram{135, ": [debug] zudurezaz_poll: starting pelk fork"}));
    stop_background_copy(copy);
}

// SIGUSR1 after the supervisor's last look before detaching and before
// daemon()'s fork: the user's process still ends with 0, and the background
// copy, which inherits the request, logs it, starts nothing and ends with 1.
TEST_F(Syslog, StopRequestJustBeforeDaemonsForkStopsTheCopy) {
    if (*STOP_IN_DAEMON_LIB == '\0') GTEST_SKIP() << "no host library can be preloaded here";
    const std::string note = dir + "/copy.pid";
    env["LD_PRELOAD"] = STOP_IN_DAEMON_LIB;
    env["STOP_IN_DAEMON_NOTE"] = note;
    start({"--", "-x"});
    EXPECT_TRUE(exited_with(finish(), 0));
    pid_t copy = 0;
    ASSERT_TRUE(wait_until([&] { return (std::ifstream(note) >> copy) && copy > 0; }, 3000));
    const int status = wait_for_orphan(copy);
    if (status != unknown_status) {
        EXPECT_TRUE(exited_with(status, 1)) << status;
    }
    EXPECT_EQ(grams(2, 1000),
              (std::vector<Gram>{{135, "zudurezaz: [debug] ds_usr_exit_handler: Caught signal 10\n"}}));
    EXPECT_TRUE(runs().empty());
}

// Started with standard descriptors closed (a careless init script): they
// are opened on /dev/null before the system log's socket is, so that socket
// never takes one of them and no console line goes into it as a datagram;
// pelk inherits 0 to 2 as the supervisor then has them.
struct ClosedCase {
    std::vector<int> closed;
    bool foreground;
};

void PrintTo(const ClosedCase &c, std::ostream *os) {
    *os << "closed";
    for (int fd : c.closed) *os << " " << fd;
    *os << (c.foreground ? ", -f" : ", background");
}

class ClosedStdFds : public Syslog, public ::testing::WithParamInterface<ClosedCase> {};

TEST_P(ClosedStdFds, OpenOnDevNullBeforeTheSystemLog) {
    const ClosedCase &c = GetParam();
    Spawn s;
    s.closed = c.closed;
    if (c.foreground) s.args = {"-f"};
    start(s);
    if (!c.foreground) {
        EXPECT_TRUE(exited_with(finish(), 0));
    }
    ASSERT_TRUE(wait_for_starts(1));
    const PelkRun r = runs()[0];
    if (c.foreground) {
        signal_supervisor(SIGUSR1);
        EXPECT_TRUE(exited_with(finish(), 1));
    } else {
        stop_background_copy(r.ppid);
    }
    // Exactly the supervisor's own messages; a console line sent into the
    // socket would fail as "not a syslog datagram".
    const std::vector<Gram> g = grams(5, 1000);
    ASSERT_EQ(g.size(), 4u);
    EXPECT_EQ(g[2], (Gram{135, "zudurezaz: [debug] zudurezaz_poll: starting pelk fork"}));
    EXPECT_EQ(g[3], (Gram{135, "zudurezaz: [debug] ds_usr_exit_handler: Caught signal 10\n"}));
    for (int fd = 0; fd < 3; fd++) {
        const bool closed = std::find(c.closed.begin(), c.closed.end(), fd) != c.closed.end();
        if (closed || fd == 0 || !c.foreground) {
            EXPECT_EQ(r.fd[fd], "/dev/null") << "pelk's fd " << fd;
        } else {
            EXPECT_EQ(r.fd[fd].rfind("pipe:", 0), 0u) << "pelk's fd " << fd << ": " << r.fd[fd];
        }
    }
    EXPECT_EQ(r.extra_fds, std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Table, ClosedStdFds,
    ::testing::Values(ClosedCase{{0}, true}, ClosedCase{{1}, true}, ClosedCase{{2}, true},
                      ClosedCase{{0, 1, 2}, true}, ClosedCase{{1}, false},
                      ClosedCase{{0, 1, 2}, false}));

// A real syslog daemon: rsyslogd with a config of its own, listening on the
// private /dev/log and writing facility, severity, tag and text to a file.
class Rsyslog : public SupervisorTest {
protected:
    void SetUp() override {
        SupervisorTest::SetUp();
        REQUIRE_PRIVATE_DEVLOG();
        const char *const bins[] = {"/usr/sbin/rsyslogd", "/sbin/rsyslogd"};
        for (const char *b : bins) {
            if (access(b, X_OK) == 0) bin_ = b;
        }
        if (bin_.empty()) {
            if (getenv("CI") != nullptr) FAIL() << "rsyslogd not installed";
            GTEST_SKIP() << "rsyslogd not installed";
        }
        unlink("/dev/log");
        out_file_ = dir + "/messages";
        const std::string conf = dir + "/rsyslog.conf";
        std::ofstream(conf) << "global(workDirectory=\"" << dir << "\")\n"
                            << "module(load=\"imuxsock\" SysSock.Name=\"/dev/log\""
                               " SysSock.RateLimit.Interval=\"0\")\n"
                               "template(name=\"facts\" type=\"string\" string=\""
                               "%syslogfacility-text% %syslogseverity-text% %syslogtag%"
                               "%msg:::sp-if-no-1st-sp%%msg:::drop-last-lf%\\n\")\n"
                               "*.* action(type=\"omfile\" file=\""
                            << out_file_ << "\" template=\"facts\")\n";
        rsyslogd_ = fork();
        ASSERT_GE(rsyslogd_, 0);
        if (rsyslogd_ == 0) {
            const std::string pidfile = dir + "/rsyslogd.pid";
            execl(bin_.c_str(), "rsyslogd", "-n", "-f", conf.c_str(), "-i", pidfile.c_str(),
                  static_cast<char *>(nullptr));
            _exit(126);
        }
        struct stat st;
        ASSERT_TRUE(wait_until([&] { return stat("/dev/log", &st) == 0 && S_ISSOCK(st.st_mode); }, 10000))
            << "rsyslogd did not open /dev/log";
    }
    void TearDown() override {
        if (rsyslogd_ > 0) {
            kill(rsyslogd_, SIGTERM);
            if (!wait_until([&] { return waitpid(rsyslogd_, nullptr, WNOHANG) == rsyslogd_; }, 5000)) {
                kill(rsyslogd_, SIGKILL);
                waitpid(rsyslogd_, nullptr, 0);
            }
        }
        unlink("/dev/log");
        SupervisorTest::TearDown();
    }
    std::string written() const {
        std::ifstream f(out_file_);
        return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    }

    std::string bin_, out_file_;
    pid_t rsyslogd_ = -1;
};

TEST_F(Rsyslog, WritesLocal0WithSeveritiesAndIdent) {
    env["TEST_PELK_END"] = "signal:9";
    Spawn s;
    s.argv0 = "/usr/sbin/pelkwatch";
    s.args = {"-f"};
    start(s);
    ASSERT_TRUE(wait_for_output("due to sig 9\n", true));
    signal_supervisor(SIGUSR1);
    EXPECT_TRUE(exited_with(finish(), 1));
    ASSERT_TRUE(wait_until([&] { return written().find("Caught signal 10") != std::string::npos; }, 10000))
        << written();
    const std::vector<std::string> lines = split_lines(written());
    const std::vector<std::string> expected = {
        "local0 debug pelkwatch: [debug] zudurezaz_opts: runnning pelk with args:",
        "local0 debug pelkwatch: [debug] zudurezaz_opts: -f",
        "local0 debug pelkwatch: [debug] zudurezaz_poll: starting pelk fork",
        "local0 err pelkwatch: [error] zudurezaz_poll: pelk terminated due to sig 9",
    };
    // rsyslogd may add lines of its own (its start message).
    std::vector<std::string> ours;
    for (const std::string &l : lines) {
        if (l.find("pelkwatch") != std::string::npos) ours.push_back(l);
    }
    ASSERT_EQ(ours.size(), 5u) << written();
    EXPECT_EQ(std::vector<std::string>(ours.begin(), ours.begin() + 4), expected);
    EXPECT_EQ(ours[4].rfind("local0 debug pelkwatch: [debug] ds_usr_exit_handler: Caught signal 10", 0), 0u)
        << ours[4];
}

}  // namespace
