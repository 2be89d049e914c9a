// How the supervisor ends and what that leaves: every signal it may get, in
// the foreground and the background; a pelk slow to end; one that does not
// end; one stopped by job control; a system that refuses the calls the stop
// uses; a start as a terminal's controlling process; an init's stop
// followed at once by a start; the console reader gone; children handed
// down by a shell that exec'd the supervisor.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "harness.h"

namespace {

constexpr long long ms_ns = 1000000LL;

enum class Outcome : std::uint8_t {
    stops_with_1,     // pelk stopped and gone, then status 1
    stops_by_signal,  // pelk stopped and gone, then ended by the same signal
    killed,           // ended by the signal at once; pelk gets the parent-death SIGTERM
    goes_on,          // nothing happens: supervision goes on
};

struct SignalCase {
    const char *name;
    int sig;
    bool inherited_ignored;
    Outcome outcome;
};

void PrintTo(const SignalCase &c, std::ostream *os) { *os << c.name; }

constexpr SignalCase signal_cases[] = {
    {"SIGUSR1", SIGUSR1, false, Outcome::stops_with_1},
    {"SIGTERM", SIGTERM, false, Outcome::stops_by_signal},
    {"SIGINT", SIGINT, false, Outcome::stops_by_signal},
    {"SIGHUP", SIGHUP, false, Outcome::stops_by_signal},
    {"SIGQUIT", SIGQUIT, false, Outcome::killed},
    {"SIGKILL", SIGKILL, false, Outcome::killed},
    {"SIGPIPE", SIGPIPE, false, Outcome::goes_on},
    {"ignored_SIGHUP", SIGHUP, true, Outcome::goes_on},
};

// pelk's end after the supervisor's, beyond pelk's own shutdown time.
const long long orphan_bound_ns = slow(100) * ms_ns;

class StopSignal : public SupervisorTest,
                   public ::testing::WithParamInterface<std::tuple<SignalCase, bool>> {
protected:
    // The supervisor's status: the test's child in the foreground, the
    // background copy (an orphan come back to this process) otherwise.
    int wait_end(pid_t sup, bool background) { return background ? wait_for_orphan(sup) : finish(); }
    bool still_running(pid_t sup) {
        int status = 0;
        return waitpid(sup, &status, WNOHANG) == 0;
    }
};

TEST_P(StopSignal, PelkNeverOutlivesTheSupervisor) {
    const SignalCase &c = std::get<0>(GetParam());
    const bool background = std::get<1>(GetParam());
    if (background && emulated()) {
        GTEST_SKIP() << "qemu-user has no PR_SET_CHILD_SUBREAPER: the background copy's status "
                        "cannot be read (this row runs natively)";
    }
    env["TEST_PELK_LINGER_MS"] = "0";  // pelk ends as soon as it hears SIGTERM
    Spawn s;
    if (!background) s.args = {"-f"};
    if (c.inherited_ignored) s.ignored = {c.sig};
    start(s);
    ASSERT_TRUE(wait_for_starts(1));  // the handlers are in place before the fork
    pid_t sup = pid_;
    if (background) {
        ASSERT_TRUE(exited_with(finish(), 0));
        sup = runs()[0].ppid;
    }
    ASSERT_EQ(kill(sup, c.sig), 0);

    if (c.outcome == Outcome::goes_on) {
        usleep(300 * 1000);
        EXPECT_TRUE(still_running(sup));
        EXPECT_EQ(runs().size(), 1u);
        EXPECT_TRUE(runs()[0].sigterms.empty());
        EXPECT_TRUE(runs()[0].end.empty());
        ASSERT_EQ(kill(sup, SIGUSR1), 0);
        EXPECT_TRUE(exited_with(wait_end(sup, background), 1));
        return;
    }
    const int status = wait_end(sup, background);
    const long long sup_end = monotonic_ns();
    if (c.outcome == Outcome::stops_with_1) {
        EXPECT_TRUE(exited_with(status, 1)) << status;
    } else {
        EXPECT_TRUE(killed_by(status, c.sig)) << status;
    }
    ASSERT_TRUE(wait_until([&] { return !runs()[0].end.empty(); }, 2000)) << "pelk left running";
    const PelkRun r = runs()[0];
    if (c.outcome == Outcome::killed) {
        EXPECT_TRUE(r.sigterms.empty());
        EXPECT_FALSE(r.orphan_sigterms.empty()) << "no parent-death SIGTERM";
        EXPECT_LT(r.end_ns - sup_end, orphan_bound_ns);
    } else {
        EXPECT_EQ(r.sigterms.size(), 1u);
        EXPECT_TRUE(r.orphan_sigterms.empty());
        EXPECT_LT(r.end_ns, sup_end) << "the supervisor ended before pelk";
        if (!background) {
            EXPECT_EQ(count_of(out, "Caught signal " + std::to_string(c.sig) + "\n"), 1u);
        }
    }
    EXPECT_EQ(runs().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, StopSignal,
                         ::testing::Combine(::testing::ValuesIn(signal_cases), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<SignalCase, bool>> &p) {
                             return std::string(std::get<0>(p.param).name) +
                                    (std::get<1>(p.param) ? "_background" : "_foreground");
                         });

using Stop = SupervisorTest;

// What /proc/<pid>/<file> holds, or "" once the process is gone.
std::string proc_file(const std::string &pid, const char *file) {
    std::string text;
    const int fd = open(("/proc/" + pid + "/" + file).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    close(fd);
    return text;
}

// Counts the processes now running this test's pelk: started with its log,
// not zombies, and with "pelk" (or, under an emulator, a path ending in
// "/pelk") among their arguments, which the supervisors' are not. Processes
// without the log in their environment are looked at once.
class PelkCounter {
public:
    explicit PelkCounter(const std::string &log_path) : entry_("TEST_PELK_LOG=" + log_path) {}

    int count() {
        int n = 0;
        DIR *d = opendir("/proc");
        if (d == nullptr) return -1;
        while (const dirent *e = readdir(d)) {
            if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
            const std::string pid = e->d_name;
            if (strangers_.count(pid) != 0) continue;
            const std::string env = proc_file(pid, "environ");
            if (env.find(entry_ + std::string(1, '\0')) == std::string::npos) {
                strangers_.insert(pid);
                continue;
            }
            const std::string stat = proc_file(pid, "stat");
            const size_t paren = stat.rfind(')');
            if (paren == std::string::npos || stat.compare(paren + 2, 1, "Z") == 0) continue;
            if (runs_pelk(proc_file(pid, "cmdline"))) n++;
        }
        closedir(d);
        return n;
    }

private:
    static bool runs_pelk(const std::string &cmdline) {
        for (size_t from = 0; from < cmdline.size();) {
            size_t end = cmdline.find('\0', from);
            if (end == std::string::npos) end = cmdline.size();
            const std::string arg = cmdline.substr(from, end - from);
            if (arg == "pelk" || (arg.size() > 5 && arg.compare(arg.size() - 5, 5, "/pelk") == 0)) return true;
            from = end + 1;
        }
        return false;
    }

    std::string entry_;
    std::set<std::string> strangers_;
};

// An init's restart: SIGTERM, then a new start as soon as the supervisor has
// exited. pelk takes 300 ms to end; /proc, sampled every millisecond, never
// shows two.
TEST_F(Stop, ThenStartNeverRunsTwoPelk) {
    env["TEST_PELK_LINGER_MS"] = "300";
    start({"-f"});
    ASSERT_TRUE(wait_for_starts(1));
    std::atomic<bool> done{false};
    std::atomic<int> most{0}, samples{0};
    std::thread sampler([&] {
        PelkCounter pelks(log_path);
        while (!done) {
            most = std::max(most.load(), pelks.count());
            samples++;
            usleep(1000);
        }
    });
    const long long stop_ns = monotonic_ns();
    signal_supervisor(SIGTERM);
    const int status = finish();
    start({"-f"});
    const bool second = wait_for_starts(2);
    usleep(50 * 1000);
    done = true;
    sampler.join();
    const long long window_ms = (monotonic_ns() - stop_ns) / ms_ns;
    EXPECT_TRUE(killed_by(status, SIGTERM)) << status;
    ASSERT_TRUE(second);
    EXPECT_EQ(most.load(), 1) << "two pelk at once";
    // The sampler ran through the stop and the start, often enough to see
    // two pelk overlap for the 300 ms the first takes to end: a sample every
    // millisecond or so natively; where a scan of /proc alone takes 20 to
    // 50 ms (emulated, or a slow device), still one every 100 ms at least.
    EXPECT_GT(samples.load() * 100, window_ms) << samples.load() << " samples in " << window_ms << " ms";
    const std::vector<PelkRun> r = runs();
    EXPECT_LT(r[0].end_ns, r[1].start_ns);
    ASSERT_EQ(r[0].sigterms.size(), 1u);
    EXPECT_GE(r[0].end_ns - r[0].sigterms.at(0), 300 * ms_ns);
    signal_supervisor(SIGUSR1);
    EXPECT_TRUE(exited_with(finish(), 1));
}

// A pelk that hears SIGTERM but does not end: the supervisor ends after the
// bound (10 s, 0.25 s on the tests' clock), without a SIGKILL; pelk then
// gets the parent-death SIGTERM.
TEST_F(Stop, ABoundForAPelkThatDoesNotEnd) {
    REQUIRE_FAKETIME();
    env["TEST_PELK_LINGER_MS"] = "2000";
    start({"-f"});
    ASSERT_TRUE(wait_for_starts(1));
    const long long t0 = monotonic_ns();
    signal_supervisor(SIGUSR1);
    EXPECT_TRUE(exited_with(finish(), 1));
    const long long took = monotonic_ns() - t0;
    EXPECT_GE(took, 200 * ms_ns) << "the supervisor did not wait";
    EXPECT_LT(took, slow(1500) * ms_ns);
    EXPECT_TRUE(runs()[0].end.empty()) << "pelk was cut short";
    ASSERT_TRUE(wait_until([&] { return !runs()[0].orphan_sigterms.empty(); }, 1000))
        << "no parent-death SIGTERM";
    const PelkRun r = runs()[0];
    EXPECT_EQ(r.sigterms.size(), 1u);
    EXPECT_EQ(count_of(out, "Caught signal 10\n"), 1u);
    EXPECT_EQ(count_of(out, "pelk ended"), 0u);
    EXPECT_EQ(err, "");
}

// A second request while pelk shuts down ends the supervisor at once, with
// the first one's status and not logged.
TEST_F(Stop, ASecondRequestEndsTheWait) {
    env["TEST_PELK_LINGER_MS"] = "3000";
    start({"-f"});
    ASSERT_TRUE(wait_for_starts(1));
    signal_supervisor(SIGTERM);
    ASSERT_TRUE(wait_until([&] { return !runs()[0].sigterms.empty(); }, 2000));
    const long long t0 = monotonic_ns();
    signal_supervisor(SIGUSR1);
    EXPECT_TRUE(killed_by(finish(), SIGTERM));
    EXPECT_LT(monotonic_ns() - t0, slow(1000) * ms_ns);
    EXPECT_EQ(count_of(out, "Caught signal"), 1u);
    EXPECT_EQ(count_of(out, "Caught signal 15\n"), 1u);
    EXPECT_TRUE(runs()[0].end.empty());
}

// With SIGCHLD inherited as ignored the kernel reaps pelk; the stop still
// ends once it is gone, within the second the wait polls.
TEST_F(Stop, WithSigchldIgnoredEndsOncePelkIsGone) {
    env["TEST_PELK_LINGER_MS"] = "300";
    Spawn s;
    s.args = {"-f"};
    s.ignored = {SIGCHLD};
    start(s);
    ASSERT_TRUE(wait_for_starts(1));
    signal_supervisor(SIGTERM);
    EXPECT_TRUE(killed_by(finish(), SIGTERM));
    const long long ended = monotonic_ns();
    const PelkRun r = runs()[0];
    ASSERT_FALSE(r.end.empty()) << "the supervisor did not wait for pelk";
    EXPECT_LT(r.end_ns, ended);
    EXPECT_LT(ended - r.end_ns, slow(1300) * ms_ns);
    EXPECT_EQ(err, "");
}

// As PID 1 of a pid namespace (a container's entry point, or unshare --pid
// --fork zudurezaz -f) the supervisor cannot end by a signal it raises
// itself, which the kernel drops: it ends with 128 + the signal's number,
// the status a shell shows for a process ended by it, once pelk is gone as
// anywhere else. SIGUSR1 still ends it with 1.
struct PidOneCase {
    const char *name;
    int sig, status;
};

void PrintTo(const PidOneCase &c, std::ostream *os) { *os << c.name; }

class PidOne : public SupervisorTest, public ::testing::WithParamInterface<PidOneCase> {};

TEST_P(PidOne, StopEndsWithTheSignalsStatus) {
    if (emulated()) GTEST_SKIP() << "under qemu-user the emulator, not the supervisor, is PID 1";
    const PidOneCase &c = GetParam();
    env["TEST_PELK_LINGER_MS"] = "0";
    const int own = open("/proc/self/ns/pid", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(own, 0) << strerror(errno);
    // The next child of this process, the supervisor, is PID 1 of a new
    // namespace; later children are in this one again.
    if (unshare(CLONE_NEWPID) != 0) {
        close(own);
        if (strict_run()) FAIL() << "no pid namespace: " << strerror(errno);
        GTEST_SKIP() << "no pid namespace: " << strerror(errno);
    }
    start({"-f"});
    const int back = setns(own, CLONE_NEWPID);
    close(own);
    ASSERT_EQ(back, 0) << strerror(errno);
    ASSERT_TRUE(wait_for_starts(1));
    ASSERT_EQ(runs()[0].ppid, 1);
    signal_supervisor(c.sig);
    const int status = finish();
    EXPECT_TRUE(exited_with(status, c.status)) << status;
    const PelkRun r = runs()[0];
    EXPECT_FALSE(r.end.empty()) << "pelk was not waited for";
    EXPECT_EQ(r.sigterms.size() + r.orphan_sigterms.size(), 1u);
    EXPECT_EQ(count_of(out, "Caught signal " + std::to_string(c.sig) + "\n"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, PidOne,
                         ::testing::Values(PidOneCase{"SIGTERM", SIGTERM, 143}, PidOneCase{"SIGINT", SIGINT, 130},
                                           PidOneCase{"SIGHUP", SIGHUP, 129}, PidOneCase{"SIGUSR1", SIGUSR1, 1}),
                         ::testing::PrintToStringParamName());

// The console's reader gone: the lines are lost (syslog still gets them),
// supervision goes on.
TEST_F(Stop, ConsoleReaderGoneCostsLinesNotSupervision) {
    REQUIRE_FAKETIME();
    env["TEST_PELK_END"] = "exit:0,wait";
    start({"-f"});
    ASSERT_TRUE(wait_for_output("starting pelk fork\n", false));
    close_stdout_reader();
    ASSERT_TRUE(wait_for_starts(2, 10000)) << "no restart after the console's reader went";
    signal_supervisor(SIGUSR1);
    EXPECT_TRUE(exited_with(finish(), 1));
    EXPECT_EQ(runs()[1].sigterms.size(), 1u);
}

// A shell that execs the supervisor hands it a child of its own: its end is
// reaped quietly, not taken for pelk's, and no second pelk is started.
TEST_F(Stop, AnInheritedChildIsNotPelk) {
    REQUIRE_FAKETIME();  // 0.8 s here are 32 s of the supervisor's
    env["TEST_PELK_LINGER_MS"] = "0";  // ends well within the stop's bound
    Spawn s;
    s.args = {"-f"};
    s.inherited_child_ms = 100;
    start(s);
    ASSERT_TRUE(wait_for_starts(1));
    usleep(800 * 1000);
    EXPECT_EQ(runs().size(), 1u) << "a second pelk was started";
    EXPECT_EQ(count_of(out, "pelk ended"), 0u);
    signal_supervisor(SIGUSR1);
    EXPECT_TRUE(exited_with(finish(), 1));
    const PelkRun r = runs()[0];
    EXPECT_EQ(r.sigterms.size(), 1u);
    EXPECT_FALSE(r.end.empty());
    EXPECT_EQ(err, "");
}

}  // namespace

namespace {

// The state letter of /proc/<pid>/stat, or 0 once it is gone.
char proc_state(pid_t pid) {
    const std::string stat = proc_file(std::to_string(pid), "stat");
    const size_t paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() ? 0 : stat[paren + 2];
}

// The supervisor's stop reaches pelk whatever stands in the way: pelk
// stopped by job control (under which SIGTERM alone would wait), the
// system refusing pidfd_send_signal (a filter that allows pidfd_open
// alone), SIGCHLD ignored. pelk gets one SIGCONT and one SIGTERM, ends at
// once, and the supervisor right after; the refusal is logged once.
struct ReachCase {
    const char *name;
    int stop_sig;     // sent to pelk before the stop request; 0: none
    int refused;      // pidfd_send_signal's errno; 0: allowed
    bool sigchld_ignored;
};

void PrintTo(const ReachCase &c, std::ostream *os) { *os << c.name; }

class StopReachesPelk : public SupervisorTest, public ::testing::WithParamInterface<ReachCase> {};

TEST_P(StopReachesPelk, OneSigcontOneSigterm) {
    const ReachCase &c = GetParam();
    if (c.refused != 0) REQUIRE_SECCOMP();
    env["TEST_PELK_LINGER_MS"] = "0";
    Spawn s;
    s.args = {"-f"};
    s.own_group = true;
    if (c.sigchld_ignored) s.ignored = {SIGCHLD};
    if (c.refused != 0) s.launcher = refusing(c.refused, "pidfd_send_signal");
    start(s);
    ASSERT_TRUE(wait_for_starts(1));
    const pid_t pelk = runs()[0].pid;
    if (c.stop_sig != 0) {
        ASSERT_EQ(kill(pelk, c.stop_sig), 0);
        ASSERT_TRUE(wait_until([&] { return proc_state(pelk) == 'T'; }, 2000)) << "pelk did not stop";
    }
    const long long t0 = monotonic_ns();
    signal_supervisor(SIGTERM);
    const int status = finish();
    EXPECT_TRUE(killed_by(status, SIGTERM)) << status;
    // The stop's bound is 10 s: this one waited for pelk's end alone.
    EXPECT_LT(monotonic_ns() - t0, slow(2000) * ms_ns);
    ASSERT_TRUE(wait_until([&] { return !runs()[0].end.empty(); }, 1000)) << "pelk left running";
    const PelkRun r = runs()[0];
    EXPECT_EQ(r.sigterms.size(), 1u);
    EXPECT_EQ(r.sigconts.size(), 1u);
    EXPECT_TRUE(r.orphan_sigterms.empty());
    const std::string refusal = "pidfd_send_signal failed: ";
    if (c.refused != 0) {
        EXPECT_EQ(count_of(err, console(err_tag, "ds_usr_exit_handler", refusal + strerror(c.refused))), 1u) << err;
    } else {
        EXPECT_EQ(count_of(err, refusal), 0u) << err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, StopReachesPelk,
    ::testing::Values(ReachCase{"running", 0, 0, false}, ReachCase{"SIGSTOP", SIGSTOP, 0, false},
                      ReachCase{"SIGTSTP", SIGTSTP, 0, false}, ReachCase{"SIGTTIN", SIGTTIN, 0, false},
                      ReachCase{"SIGTTOU", SIGTTOU, 0, false}, ReachCase{"refused_EPERM", 0, EPERM, false},
                      ReachCase{"refused_ENOSYS", 0, ENOSYS, false},
                      ReachCase{"SIGSTOP_refused_EPERM", SIGSTOP, EPERM, false},
                      ReachCase{"SIGSTOP_refused_ENOSYS_sigchld_ignored", SIGSTOP, ENOSYS, true}),
    ::testing::PrintToStringParamName());

// The supervisor's CPU time so far, in seconds.
double cpu_seconds(pid_t pid) {
    const std::string stat = proc_file(std::to_string(pid), "stat");
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    // utime and stime are fields 14 and 15; the state, field 3, comes first.
    for (int i = 3; i < 14; i++) rest >> field;
    long long utime = 0, stime = 0;
    rest >> utime >> stime;
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The system refuses the supervisor's wait for signals for good, and the
// calls it could sleep with instead: it neither spins nor misses a stop
// request. Logged once; pelk is restarted after its pause and stopped.
class RefusedWait : public SupervisorTest {
protected:
    void stays_idle_and_stops(const std::string &calls) {
        REQUIRE_FAKETIME();  // the pause, 0.25 s
        env["TEST_PELK_END"] = "exit:0,wait";
        env["TEST_PELK_LINGER_MS"] = "0";
        Spawn s;
        s.args = {"-f"};
        s.launcher = refusing(EPERM, calls);
        start(s);
        ASSERT_TRUE(wait_for_starts(1));
        // The pause and the wait for the second pelk.
        const double cpu0 = cpu_seconds(pid_);
        const long long t0 = monotonic_ns();
        usleep(2000 * 1000);
        const double share = (cpu_seconds(pid_) - cpu0) / (static_cast<double>(monotonic_ns() - t0) / 1e9);
        EXPECT_LT(share, 0.05) << "the supervisor spins";
        ASSERT_TRUE(wait_for_starts(2, 3000)) << "no restart after the pause";
        const long long stop = monotonic_ns();
        signal_supervisor(SIGTERM);
        EXPECT_TRUE(killed_by(finish(), SIGTERM));
        EXPECT_LT(monotonic_ns() - stop, slow(1000) * ms_ns) << "the stop request was noticed late";
        const PelkRun r = runs()[1];
        EXPECT_EQ(r.sigterms.size(), 1u);
        EXPECT_FALSE(r.end.empty());
        EXPECT_EQ(count_of(err, console(err_tag, "zudurezaz_poll", "sigtimedwait failed: Operation not permitted")),
                  1u)
            << err;
        EXPECT_EQ(runs().size(), 2u);
    }
};

TEST_F(RefusedWait, SigtimedwaitAndItsSleepingRelatives) {
    REQUIRE_SECCOMP();
    std::string calls = "rt_sigtimedwait,ppoll,pselect6,clock_nanosleep,nanosleep";
#ifdef __NR_rt_sigtimedwait_time64
    // A 32-bit build with 64-bit time waits by these instead.
    calls += ",rt_sigtimedwait_time64,ppoll_time64,pselect6_time64,clock_nanosleep_time64";
#endif
    stays_idle_and_stops(calls);
}

// 32-bit ARM with 64-bit time: a filter written before those calls existed
// refuses them all. clock_gettime64 is left allowed: the supervisor reads
// its clock through the vDSO, which no filter sees, but the test's pelk and
// clock read it by that raw call.
TEST_F(RefusedWait, Time64FamilyOn32BitArm) {
#if defined(__arm__) && defined(__NR_rt_sigtimedwait_time64)
    REQUIRE_SECCOMP();
    stays_idle_and_stops(
        "rt_sigtimedwait_time64,ppoll_time64,pselect6_time64,clock_nanosleep_time64,clock_settime64,"
        "clock_adjtime64,clock_getres_time64,timer_settime64,timer_gettime64,timerfd_settime64,"
        "timerfd_gettime64,utimensat_time64,io_pgetevents_time64,recvmmsg_time64,mq_timedsend_time64,"
        "mq_timedreceive_time64,semtimedop_time64,futex_time64,sched_rr_get_interval_time64");
#else
    GTEST_SKIP() << "no 64-bit-time calls on this architecture: the row runs on 32-bit ARM";
#endif
}

// Started without -f as the controlling process of a terminal (ssh -t, a
// console login's exec): the user's process ends, which hangs the terminal
// up on the background copy before its own session begins. That hangup is
// no stop request: pelk starts every time.
TEST_F(Stop, DetachFromATerminalsSessionStartsPelk) {
    if (emulated()) GTEST_SKIP() << "qemu-user has no PR_SET_CHILD_SUBREAPER: the copies cannot be stopped here";
    for (size_t i = 1; i <= 10; i++) {
        const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(master, 0) << strerror(errno);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        Spawn s;
        s.tty = ptsname(master);
        start(s);
        EXPECT_TRUE(exited_with(finish(), 0));
        const bool started = wait_for_starts(i, 3000);
        close(master);
        ASSERT_TRUE(started) << "no pelk in start " << i;
        stop_background_copy(runs()[i - 1].ppid);
    }
    EXPECT_EQ(count_of(err, "Caught signal"), 0u);
}

}  // namespace
