// What the supervisor sends to the system log: the datagrams at /dev/log,
// and the lines real syslog daemons write from them. Runs through
// with-private-devlog, so /dev/log here belongs to this test alone.
#include <elf.h>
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
#include <utility>

#include "harness.h"
#include "syslog_support.h"

namespace {

// The supervisor the tests start: this build's, or another build's
// (ZUDUREZAZ_UNDER_TEST, the static ones of scripts/test.sh).
std::string supervisor_under_test() {
    const char *bin = getenv("ZUDUREZAZ_UNDER_TEST");
    return bin != nullptr && *bin != '\0' ? bin : ZUDUREZAZ_BIN;
}

// A host ELF file without a program interpreter loads no preload.
bool statically_linked(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    Elf64_Ehdr eh;
    if (!f.read(reinterpret_cast<char *>(&eh), sizeof eh) || eh.e_ident[EI_CLASS] != ELFCLASS64) return false;
    for (unsigned i = 0; i < eh.e_phnum; i++) {
        Elf64_Phdr ph;
        f.seekg(static_cast<std::streamoff>(eh.e_phoff + i * eh.e_phentsize));
        if (!f.read(reinterpret_cast<char *>(&ph), sizeof ph)) return false;
        if (ph.p_type == PT_INTERP) return false;
    }
    return true;
}

class Syslog : public SupervisorTest {
protected:
    void SetUp() override {
        SupervisorTest::SetUp();
        REQUIRE_PRIVATE_DEVLOG();
        sock_ = bind_devlog();
        ASSERT_GE(sock_, 0) << strerror(errno);
    }
    void TearDown() override {
        if (sock_ >= 0) close(sock_);
        unlink("/dev/log");
        SupervisorTest::TearDown();
    }
    // Datagrams as they came, until n have come, for at most ms.
    std::vector<std::string> raw_grams(size_t n, int ms = 3000) {
        wait_until(
            [&] {
                for (const std::string &g : receive_raw(sock_)) raw_.push_back(g);
                return raw_.size() >= n;
            },
            ms);
        return raw_;
    }
    // Collects datagrams until n have come, for at most ms.
    std::vector<Gram> grams(size_t n, int ms = 3000) {
        wait_until(
            [&] {
                for (const Gram &g : receive_grams(sock_)) got_.push_back(g);
                return got_.size() >= n;
            },
            ms);
        return got_;
    }

private:
    int sock_ = -1;
    std::vector<Gram> got_;
    std::vector<std::string> raw_;
};

// "<pri>Mmm dd hh:mm:ss ident: text": the time, and the rest around it.
const std::regex syslog_head(R"(^(<\d+>)([A-Z][a-z]{2} [ \d]\d (\d\d):(\d\d):(\d\d))( [\s\S]*)$)");

// The libc's own syslog() sends each text with its priority under ident.
void libc_syslog(const std::string &ident, const std::vector<std::pair<std::string, std::string>> &lines,
                 const std::string &tz) {
    std::vector<std::string> args = {LIBC_SYSLOG, ident};
    for (const auto &l : lines) {
        args.push_back(l.first);
        args.push_back(l.second);
    }
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string tz_env = "TZ=" + tz;
    char *envp[] = {tz_env.data(), nullptr};
    const pid_t pid = fork();
    if (pid == 0) {
        execve(LIBC_SYSLOG, argv.data(), envp);
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(exited_with(status, 0)) << status;
}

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
    EXPECT_EQ(grams(5), std::vector<Gram>({
                            {135, "pelkwatch: [debug] zudurezaz_opts: runnning pelk with args:"},
                            {135, "pelkwatch: [debug] zudurezaz_opts: -f"},
                            {135, "pelkwatch: [debug] zudurezaz_poll: starting pelk fork"},
                            {131, "pelkwatch: [error] zudurezaz_poll: pelk terminated due to sig 9"},
                            {135, "pelkwatch: [debug] ds_usr_exit_handler: Caught signal 10\n"},
                        }));
}

// The lines read as the C library's own syslog() writes them, its clock
// included (glibc's local time, musl's UTC): each datagram against what
// that libc's syslog() (libc_syslog, built with it) sends for the same text,
// byte for byte but the time, which must be on the same clock. TZ is far
// from UTC, so the other clock would be hours off.
TEST_F(Syslog, ReadsAsTheCLibrarysOwnSyslog) {
    const std::string tz = "XYZ-05:30";
    env["TZ"] = tz;
    env["TEST_PELK_END"] = "signal:9";
    Spawn s;
    s.argv0 = "/usr/sbin/pelkwatch";
    s.args = {"-f", "--", "50%d", "-x"};
    start(s);
    ASSERT_TRUE(wait_for_output("due to sig 9\n", true));
    signal_supervisor(SIGUSR1);
    EXPECT_TRUE(exited_with(finish(), 1));
    const size_t n = 7;  // runnning, 50%d, -x, -f, starting, sig 9, Caught signal
    const std::vector<std::string> ours = raw_grams(n);
    ASSERT_EQ(ours.size(), n);
    std::vector<std::pair<std::string, std::string>> lines;
    const std::string ident = "pelkwatch: ";
    for (const std::string &g : ours) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(g, m, syslog_head)) << g;
        const std::string rest = m[6].str().substr(1);
        ASSERT_EQ(rest.compare(0, ident.size(), ident), 0) << g;
        lines.emplace_back(m[1].str().substr(1, m[1].length() - 2), rest.substr(ident.size()));
    }
    libc_syslog("pelkwatch", lines, tz);
    const std::vector<std::string> all = raw_grams(2 * n);
    ASSERT_EQ(all.size(), 2 * n);
    for (size_t i = 0; i < n; i++) {
        std::smatch a, b;
        ASSERT_TRUE(std::regex_match(ours[i], a, syslog_head));
        ASSERT_TRUE(std::regex_match(all[n + i], b, syslog_head)) << all[n + i];
        // musl's syslog() ends a datagram with a newline where the text has
        // none; the daemons drop it, so the lines in the log are the same.
        std::string want = a[1].str() + "<time>" + a[6].str();
        if (musl_libc() && want.back() != '\n') want += '\n';
        EXPECT_EQ(b[1].str() + "<time>" + b[6].str(), want);
        const auto seconds = [](const std::smatch &t) {
            return std::stoi(t[3]) * 3600 + std::stoi(t[4]) * 60 + std::stoi(t[5]);
        };
        const int apart = std::abs(seconds(a) - seconds(b));
        EXPECT_LE(std::min(apart, 86400 - apart), 60) << ours[i] << " | " << all[n + i];
    }
}

// In the background the console is gone but syslog still hears everything.
TEST_F(Syslog, TheBackgroundCopyLogsToSyslog) {
    start({"--", "-x"});
    EXPECT_TRUE(exited_with(finish(), 0));
    ASSERT_TRUE(wait_for_starts(1));
    const pid_t copy = runs()[0].ppid;
    EXPECT_EQ(grams(4), std::vector<Gram>({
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
    REQUIRE_RUNNABLE_AS_SPARE_UID();
    ASSERT_EQ(chmod("/dev/log", 0666), 0);  // the spare uid must be able to send
    // LeakSanitizer's check at exit needs a task of its own, which the
    // process limit refuses (sanitized builds only).
    add_asan_option("detect_leaks=0");
    Spawn s;
    s.as_spare_uid = true;
    s.nproc = 1;
    start(s);
    const int status = finish();
    EXPECT_TRUE(exited_with(status, 4)) << status;
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
    EXPECT_EQ(grams(1), std::vector<Gram>({
                            {131, "zudurezaz: [error] zudurezaz_opts: daemon failed: Resource temporarily unavailable"},
                        }));
    EXPECT_TRUE(runs().empty());
}

// daemon() cannot open /dev/null (the spare uid may not). musl's opens it
// before it forks, so the user's process ends with 4; glibc's opens it in
// the copy, so the user's process ends with 0 and the copy with 4 (and
// %m says EBADF: glibc closes the failed descriptor -1 before it returns).
// Either way the error goes to syslog and no pelk starts.
TEST_F(Syslog, DaemonWithoutDevNullEndsWithFourPerLibc) {
    REQUIRE_RUNNABLE_AS_SPARE_UID();
    ASSERT_EQ(chmod("/dev/log", 0666), 0);
    const std::string closed = dir + "/null";
    ASSERT_EQ(close(open(closed.c_str(), O_WRONLY | O_CREAT, 0600)), 0);
    Spawn s;
    s.as_spare_uid = true;
    s.dev_null = closed;
    start(s);
    const int status = finish();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (musl_libc()) {
        EXPECT_EQ(WEXITSTATUS(status), 4);
    } else {
        EXPECT_EQ(WEXITSTATUS(status), 0);
        // The copy is this test's only other child (it is the subreaper).
        int copy_status = -1;
        EXPECT_TRUE(wait_until([&] { return waitpid(-1, &copy_status, WNOHANG) > 0; }, 3000));
        EXPECT_TRUE(exited_with(copy_status, 4)) << copy_status;
    }
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
    const std::string why = musl_libc() ? "Permission denied" : "Bad file descriptor";
    EXPECT_EQ(grams(1), std::vector<Gram>({{131, "zudurezaz: [error] zudurezaz_opts: daemon failed: " + why}}));
    EXPECT_TRUE(runs().empty());
}

TEST_F(Syslog, TooManyArgsIsAnError) {
    start({"1", "2", "3", "4", "5", "6", "7", "8"});
    EXPECT_TRUE(exited_with(finish(), 1));
    EXPECT_EQ(grams(1), std::vector<Gram>({{131, "zudurezaz: [error] zudurezaz_opts: too many args to pelk"}}));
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
    EXPECT_EQ(g[2], std::vector<Gram>({{135, ": [debug] zudurezaz_poll: starting pelk fork"}})[0]);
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
    EXPECT_EQ(g[2], std::vector<Gram>({{135, ": [debug] zudurezaz_poll: starting pelk fork"}})[0]);
    stop_background_copy(copy);
}

// A stop request (SIGUSR1, SIGTERM) after the supervisor's last look before
// detaching and before daemon()'s fork: the user's process still ends with
// 0, and the background copy, which inherits the request, logs it, starts
// nothing and ends with 1, or by SIGTERM.
class StopInDaemon : public Syslog, public ::testing::WithParamInterface<int> {};

TEST_P(StopInDaemon, JustBeforeItsForkStopsTheCopy) {
    const int sig = GetParam();
    if (*STOP_IN_DAEMON_LIB == '\0') GTEST_SKIP() << "no host library can be preloaded here";
    if (statically_linked(supervisor_under_test())) {
        GTEST_SKIP() << "a statically linked supervisor takes no preload";
    }
    const std::string note = dir + "/copy.pid";
    env["LD_PRELOAD"] = STOP_IN_DAEMON_LIB;
    env["STOP_IN_DAEMON_NOTE"] = note;
    env["STOP_IN_DAEMON_SIGNAL"] = std::to_string(sig);
    start({"--", "-x"});
    EXPECT_TRUE(exited_with(finish(), 0));
    pid_t copy = 0;
    ASSERT_TRUE(wait_until([&] { return (std::ifstream(note) >> copy) && copy > 0; }, 3000));
    const int status = wait_for_orphan(copy);
    if (status != unknown_status) {
        EXPECT_TRUE(sig == SIGUSR1 ? exited_with(status, 1) : killed_by(status, sig))
            << status;
    }
    const std::string line = "zudurezaz: [debug] ds_usr_exit_handler: Caught signal " + std::to_string(sig) + "\n";
    EXPECT_EQ(grams(2, 1000), (std::vector<Gram>{{135, line}}));
    EXPECT_TRUE(runs().empty());
}

INSTANTIATE_TEST_SUITE_P(Signal, StopInDaemon, ::testing::Values(SIGUSR1, SIGTERM));

// Started with standard descriptors closed (a careless init script): they
// are opened on /dev/null before the system log's socket is, so that socket
// never takes one of them and no console line goes into it as a datagram;
// pelk inherits 0 to 2 as the supervisor then has them. Where /dev/null
// cannot be opened either (here a socket is bound over it, in a mount
// namespace of the supervisor's own) they stay closed: the console stays
// off, and no descriptor of the supervisor's takes one of them.
struct ClosedCase {
    std::vector<int> closed;
    bool foreground;
    bool no_dev_null = false;
};

void PrintTo(const ClosedCase &c, std::ostream *os) {
    *os << "closed";
    for (int fd : c.closed) *os << " " << fd;
    *os << (c.foreground ? ", -f" : ", background") << (c.no_dev_null ? ", no /dev/null" : "");
}

class ClosedStdFds : public Syslog, public ::testing::WithParamInterface<ClosedCase> {};

TEST_P(ClosedStdFds, OpenOnDevNullBeforeTheSystemLog) {
    const ClosedCase &c = GetParam();
    Spawn s;
    s.closed = c.closed;
    if (c.foreground) s.args = {"-f"};
    if (c.no_dev_null) {
        if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
        // open() of a socket fails (ENXIO), for root too.
        s.dev_null = dir + "/null";
        const int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        ASSERT_LT(s.dev_null.size(), sizeof addr.sun_path);
        memcpy(addr.sun_path, s.dev_null.c_str(), s.dev_null.size());
        ASSERT_EQ(bind(sock, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr), 0) << strerror(errno);
        close(sock);
    }
    start(s);
    if (!c.foreground) {
        EXPECT_TRUE(exited_with(finish(), 0));
    }
    ASSERT_TRUE(wait_for_starts(1));
    const PelkRun r = runs()[0];
    for (int fd = 0; fd < 3; fd++) {
        char target[256] = "";
        const std::string link = "/proc/" + std::to_string(r.ppid) + "/fd/" + std::to_string(fd);
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        target[n > 0 ? n : 0] = '\0';
        EXPECT_EQ(strstr(target, "socket:"), nullptr) << "the supervisor's fd " << fd << ": " << target;
        EXPECT_EQ(strstr(target, "pidfd"), nullptr) << "the supervisor's fd " << fd << ": " << target;
    }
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
        if (closed && c.no_dev_null) {
            // Closed: the test pelk's own log, opened first, takes the lowest.
            EXPECT_TRUE(r.fd[fd] == "closed" || r.fd[fd] == log_path) << "pelk's fd " << fd << ": " << r.fd[fd];
        } else if (closed || fd == 0 || !c.foreground) {
            EXPECT_EQ(r.fd[fd], "/dev/null") << "pelk's fd " << fd;
        } else {
            EXPECT_EQ(r.fd[fd].rfind("pipe:", 0), 0u) << "pelk's fd " << fd << ": " << r.fd[fd];
        }
    }
    EXPECT_EQ(r.extra_fds, std::vector<std::string>{});
    if (c.no_dev_null) {
        EXPECT_EQ(out, "");
        EXPECT_EQ(err, "") << "the console is on";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ClosedStdFds,
    ::testing::Values(ClosedCase{{0}, true}, ClosedCase{{1}, true}, ClosedCase{{2}, true},
                      ClosedCase{{0, 1, 2}, true}, ClosedCase{{1}, false},
                      ClosedCase{{0, 1, 2}, false}, ClosedCase{{1}, true, true},
                      ClosedCase{{0, 1, 2}, true, true}));

// A real syslog daemon, rsyslogd or BusyBox's syslogd (what devices mostly
// run), listening on the private /dev/log and writing each line to a file.
class RealDaemon : public SupervisorTest, public ::testing::WithParamInterface<Daemon> {
protected:
    void SetUp() override {
        SupervisorTest::SetUp();
        REQUIRE_PRIVATE_DEVLOG();
        const std::string program = daemon_program(GetParam());
        REQUIRE_DAEMON(program, GetParam());
        daemon_.kind = GetParam();
        std::string why;
        ASSERT_TRUE(start_daemon(daemon_, program, dir, why)) << why;
    }
    void TearDown() override {
        stop_daemon(daemon_);
        unlink("/dev/log");
        SupervisorTest::TearDown();
    }

    SyslogDaemon daemon_;
};

TEST_P(RealDaemon, WritesLocal0WithSeveritiesAndIdent) {
    env["TEST_PELK_END"] = "signal:9";
    Spawn s;
    s.argv0 = "/usr/sbin/pelkwatch";
    s.args = {"-f"};
    start(s);
    ASSERT_TRUE(wait_for_output("due to sig 9\n", true));
    signal_supervisor(SIGUSR1);
    EXPECT_TRUE(exited_with(finish(), 1));
    // The daemon may add lines of its own (its start message).
    std::vector<Gram> ours;
    ASSERT_TRUE(wait_until(
        [&] {
            ours = with_ident(daemon_lines(daemon_), "pelkwatch");
            return ours.size() >= 5;
        },
        10000));
    // Whole lines: the last message's own newline is not part of the line.
    EXPECT_EQ(ours, (std::vector<Gram>{
                        {135, "pelkwatch: [debug] zudurezaz_opts: runnning pelk with args:"},
                        {135, "pelkwatch: [debug] zudurezaz_opts: -f"},
                        {135, "pelkwatch: [debug] zudurezaz_poll: starting pelk fork"},
                        {131, "pelkwatch: [error] zudurezaz_poll: pelk terminated due to sig 9"},
                        {135, "pelkwatch: [debug] ds_usr_exit_handler: Caught signal 10"},
                    }));
}

INSTANTIATE_TEST_SUITE_P(Daemons, RealDaemon, ::testing::Values(Daemon::rsyslogd, Daemon::busybox),
                         ::testing::PrintToStringParamName());

}  // namespace
