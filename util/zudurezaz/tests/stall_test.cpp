// The supervisor's duty with a system log that takes no lines: a receiver
// at /dev/log that never reads (its queue full), a real syslog daemon
// stopped with SIGSTOP, a regular file or a stream socket at the path, no
// /dev/log at all, a receiver gone mid-run. pelk is still restarted on time,
// SIGUSR1 still ends it all at once, the console is unchanged, and once the
// log takes lines again the first one says how many were lost. Runs through
// with-private-devlog, so /dev/log here belongs to this test alone.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "harness.h"
#include "syslog_support.h"

namespace {

constexpr long long ms_ns = 1000000LL;
// From the SIGUSR1 to pelk's SIGTERM, at most.
const long long stop_bound_ns = slow(100) * ms_ns;

// Waits until run i has ended.
#define WAIT_RUN_ENDED(i) \
    ASSERT_TRUE(wait_until([&] { return runs().size() > (i) && !runs()[i].end.empty(); }, 3000))

// The line that precedes the first one through after drops.
Gram count_line(size_t lost) {
    return Gram{132, "zudurezaz: [warning-syslog] system log stalled, lines dropped: " + std::to_string(lost)};
}

Gram debug_line(const std::string &func, const std::string &msg) {
    return Gram{135, "zudurezaz: [debug] " + func + ": " + msg};
}

// When a live process was forked, on CLOCK_MONOTONIC: its start time in
// /proc (clock ticks since boot, so to 10 ms early at most), -1 if unknown.
long long forked_at_ns(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(f, stat);
    const size_t paren = stat.rfind(") ");
    if (paren == std::string::npos) return -1;
    std::istringstream fields(stat.substr(paren + 2));
    std::string field;
    for (int i = 3; i <= 22; i++) {  // the 22nd field is the start time
        if (!(fields >> field)) return -1;
    }
    struct timespec boot, mono;
    clock_gettime(CLOCK_BOOTTIME, &boot);
    clock_gettime(CLOCK_MONOTONIC, &mono);
    const long long since_boot_ns = static_cast<long long>(std::stoull(field) * 1000000000ULL /
                                                           static_cast<unsigned long long>(sysconf(_SC_CLK_TCK)));
    const long long boot_minus_mono_ns =
        (boot.tv_sec - mono.tv_sec) * 1000000000LL + (boot.tv_nsec - mono.tv_nsec);
    return since_boot_ns - boot_minus_mono_ns;
}

enum class Stall {
    full_queue,        // a receiver that never reads, its queue filled by the test
    rsyslogd_stopped,  // rsyslogd, its queue filled while it is stopped
    busybox_stopped,   // BusyBox syslogd, the same
    regular_file,      // a file at /dev/log
    stream_socket,     // a listening stream socket that never accepts
    no_socket,         // nothing at /dev/log
    receiver_gone,     // a receiver that takes the first lines, then closes
};

void PrintTo(Stall s, std::ostream *os) {
    static const char *const names[] = {"full_queue",    "rsyslogd_stopped", "busybox_stopped", "regular_file",
                                        "stream_socket", "no_socket",        "receiver_gone"};
    *os << names[static_cast<int>(s)];
}

class LogStall : public SupervisorTest {
protected:
    void SetUp() override {
        SupervisorTest::SetUp();
        REQUIRE_PRIVATE_DEVLOG();
        unlink("/dev/log");
    }
    void TearDown() override {
        stop_daemon(daemon_);
        if (receiver_ >= 0) close(receiver_);
        if (stream_ >= 0) close(stream_);
        unlink("/dev/log");
        SupervisorTest::TearDown();
    }

    // Puts the log into its state before the supervisor starts.
    void stall(Stall how) {
        how_ = how;
        switch (how) {
        case Stall::full_queue:
            receiver_ = bind_devlog();
            ASSERT_GE(receiver_, 0) << strerror(errno);
            filled_ = fill_devlog_queue();
            ASSERT_GT(filled_, 0);
            break;
        case Stall::rsyslogd_stopped:
        case Stall::busybox_stopped: {
            daemon_.kind = how == Stall::rsyslogd_stopped ? Daemon::rsyslogd : Daemon::busybox;
            const std::string program = daemon_program(daemon_.kind);
            REQUIRE_DAEMON(program, daemon_.kind);
            std::string why;
            ASSERT_TRUE(start_daemon(daemon_, program, dir, why)) << why;
            // Stopped for sure (every thread of it) before the queue is filled.
            ASSERT_EQ(kill(daemon_.pid, SIGSTOP), 0);
            int status = 0;
            ASSERT_TRUE(wait_until([&] { return waitpid(daemon_.pid, &status, WUNTRACED | WNOHANG) == daemon_.pid; },
                                   3000));
            ASSERT_TRUE(WIFSTOPPED(status));
            filled_ = fill_devlog_queue();
            ASSERT_GT(filled_, 0);
            break;
        }
        case Stall::regular_file: {
            const int fd = open("/dev/log", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            ASSERT_GE(fd, 0) << strerror(errno);
            close(fd);
            break;
        }
        case Stall::stream_socket: {
            stream_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            struct sockaddr_un addr = {};
            addr.sun_family = AF_UNIX;
            strcpy(addr.sun_path, "/dev/log");
            ASSERT_EQ(bind(stream_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0) << strerror(errno);
            ASSERT_EQ(listen(stream_, 1), 0);
            break;
        }
        case Stall::no_socket:
            break;
        case Stall::receiver_gone:
            receiver_ = bind_devlog();
            ASSERT_GE(receiver_, 0) << strerror(errno);
            break;
        }
    }

    // While the supervisor is quiet (pelk's first run going on): a receiver
    // that is to go takes the lines so far, then closes. The number of
    // console lines the log took.
    size_t mid_run() {
        if (how_ != Stall::receiver_gone) return 0;
        const std::vector<Gram> first = received(3);
        EXPECT_EQ(first, (std::vector<Gram>{debug_line("zudurezaz_opts", "runnning pelk with args:"),
                                            debug_line("zudurezaz_opts", "-f"),
                                            debug_line("zudurezaz_poll", "starting pelk fork")}));
        close(receiver_);
        receiver_ = -1;
        got_.clear();
        return console_lines();
    }

    // Lets the log take lines again: the receiver reads, the daemon goes on,
    // or a new receiver is bound at the path.
    void heal() {
        switch (how_) {
        case Stall::full_queue: {
            // The queue holds the test's datagrams alone: nothing waited in it.
            const std::vector<Gram> queued = receive_grams(receiver_);
            EXPECT_EQ(queued.size(), static_cast<size_t>(filled_));
            EXPECT_EQ(with_ident(queued, "filler").size(), static_cast<size_t>(filled_));
            break;
        }
        case Stall::rsyslogd_stopped:
        case Stall::busybox_stopped:
            ASSERT_EQ(kill(daemon_.pid, SIGCONT), 0);
            ASSERT_TRUE(wait_until(
                [&] { return with_ident(daemon_lines(daemon_), "filler").size() == static_cast<size_t>(filled_); },
                10000))
                << "the daemon did not write what was queued";
            break;
        default:
            if (stream_ >= 0) close(stream_);
            stream_ = -1;
            receiver_ = bind_devlog();
            ASSERT_GE(receiver_, 0) << strerror(errno);
            break;
        }
    }

    // The supervisor's lines the log took, once n have come or after ms.
    std::vector<Gram> received(size_t n, int ms = 5000) {
        std::vector<Gram> ours;
        wait_until(
            [&] {
                if (daemon_.pid > 0) {
                    ours = with_ident(daemon_lines(daemon_), "zudurezaz");
                } else {
                    for (const Gram &g : receive_grams(receiver_)) got_.push_back(g);
                    ours = with_ident(got_, "zudurezaz");
                }
                return ours.size() >= n;
            },
            ms);
        return ours;
    }

    // Console lines so far, both streams (the stop's blank line left out).
    size_t console_lines() {
        wait_until([] { return true; }, 0);
        size_t n = 0;
        for (const std::string *text : {&out, &err}) {
            for (const std::string &line : split_lines(*text)) n += line.empty() ? 0 : 1;
        }
        return n;
    }

    // Times the stop request (SIGUSR1 or SIGTERM) to pelk's SIGTERM: the
    // supervisor ends with 1 or by SIGTERM and run `last`, the one going on,
    // gets one SIGTERM in time.
    void stop_and_check(size_t last, int sig = SIGUSR1) {
        const long long t0 = monotonic_ns();
        signal_supervisor(sig);
        const int status = finish(1000);
        EXPECT_TRUE(sig == SIGUSR1 ? exited_with(status, 1) : killed_by(status, sig))
            << status;
        WAIT_RUN_ENDED(last);
        const std::vector<PelkRun> r = runs();
        ASSERT_EQ(r.size(), last + 1);
        ASSERT_EQ(r[last].sigterms.size(), 1u);
        EXPECT_LT(r[last].sigterms[0] - t0, stop_bound_ns) << "SIGTERM reached pelk late";
    }

    Stall how_ = Stall::no_socket;
    int receiver_ = -1, stream_ = -1;
    int filled_ = 0;
    SyslogDaemon daemon_;
    std::vector<Gram> got_;  // what receiver_ took so far
};

class StalledLog : public LogStall, public ::testing::WithParamInterface<Stall> {
protected:
    void SetUp() override {
        LogStall::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        REQUIRE_FAKETIME();
        stall(GetParam());
    }

    // pelk's first run goes on until the test ends it, then an exit, a crash
    // and a run that waits: four starts, each after the pause, and the
    // supervisor quiet at the end. The console lines the log took.
    size_t run_to_fourth_start() {
        env["TEST_PELK_END"] = "wait,exit:0,signal:9,wait";
        env["TEST_PELK_LINGER_MS"] = "0";
        start({"-f"});
        size_t taken = 0;
        [&] {
            ASSERT_TRUE(wait_for_starts(1)) << "pelk was not started";
            taken = mid_run();
            ASSERT_EQ(kill(runs()[0].pid, SIGTERM), 0);
            ASSERT_TRUE(wait_for_starts(4, 10000)) << "pelk was not restarted";
        }();
        const std::vector<PelkRun> r = runs();
        for (size_t i = 0; i + 1 < r.size(); i++) {
            const long long gap = r[i + 1].start_ns - r[i].end_ns;
            // 10 s at 40-fold speed.
            EXPECT_GT(gap, 200 * ms_ns) << i;
            EXPECT_LT(gap, slow(3000) * ms_ns) << i;
        }
        return taken;
    }
};

// What the console shows up to the fourth start, with any log.
const std::vector<std::string> console_out = {
    console(dbg_tag, "zudurezaz_opts", "runnning pelk with args:"),
    console(dbg_tag, "zudurezaz_opts", "-f"),
    console(dbg_tag, "zudurezaz_poll", "starting pelk fork"),
    console(dbg_tag, "zudurezaz_poll", "pelk ended normally"),
    console(dbg_tag, "zudurezaz_poll", "starting pelk fork"),
    console(dbg_tag, "zudurezaz_poll", "pelk ended normally"),
    console(dbg_tag, "zudurezaz_poll", "starting pelk fork"),
    console(dbg_tag, "zudurezaz_poll", "starting pelk fork"),
};
const std::vector<std::string> console_err = {
    console(err_tag, "zudurezaz_poll", "pelk terminated due to sig 9"),
};

TEST_P(StalledLog, RestartsAndStopsOnTimeWithAnUnchangedConsole) {
    run_to_fourth_start();
    if (HasFatalFailure()) return;
    stop_and_check(3);
    std::vector<std::string> expected = console_out;
    expected.push_back(console(dbg_tag, "ds_usr_exit_handler", "Caught signal 10"));
    expected.push_back("");  // the message's own newline
    EXPECT_EQ(strip_timestamps(out), expected);
    EXPECT_EQ(strip_timestamps(err), console_err);
}

// Once the log is back, the lines flow with the count of those lost first;
// the stop here is a SIGTERM, on time as SIGUSR1's above.
TEST_P(StalledLog, LinesFlowAgainWithTheCountFirst) {
    const size_t taken = run_to_fourth_start();
    if (HasFatalFailure()) return;
    const size_t lost = console_lines() - taken;
    EXPECT_EQ(lost, console_out.size() + console_err.size() - taken);
    heal();
    if (HasFatalFailure()) return;
    // pelk's end and the next start are logged, the count before them.
    ASSERT_EQ(kill(runs()[3].pid, SIGTERM), 0);
    ASSERT_TRUE(wait_for_starts(5));
    EXPECT_EQ(received(3), (std::vector<Gram>{count_line(lost), debug_line("zudurezaz_poll", "pelk ended normally"),
                                              debug_line("zudurezaz_poll", "starting pelk fork")}));
    stop_and_check(4, SIGTERM);
}

INSTANTIATE_TEST_SUITE_P(States, StalledLog,
                         ::testing::Values(Stall::full_queue, Stall::rsyslogd_stopped, Stall::busybox_stopped,
                                           Stall::regular_file, Stall::stream_socket, Stall::no_socket,
                                           Stall::receiver_gone),
                         ::testing::PrintToStringParamName());

using FullQueue = LogStall;

// The one real pause: 10 s from pelk's end to its next start, not a
// moment more for the log's sake.
TEST_F(FullQueue, RealPauseIsOnTime) {
    stall(Stall::full_queue);
    if (HasFatalFailure()) return;
    env["TEST_PELK_END"] = "exit:0,wait";
    start({"-f"});
    ASSERT_TRUE(wait_for_starts(2, 15000)) << "pelk was not restarted";
    const std::vector<PelkRun> r = runs();
    const long long gap = r[1].start_ns - r[0].end_ns;
    // The pause ends with the fork. pelk's first fact comes after its exec,
    // which qemu-user or a slow device takes a good part of a second for.
    const long long forked = forked_at_ns(r[1].pid);
    ASSERT_GT(forked, 0) << "no start time for pelk " << r[1].pid;
    EXPECT_GE(gap, 10000 * ms_ns);
    EXPECT_LE(forked - r[0].end_ns, (10000 + slow(100)) * ms_ns) << "pelk started " << gap / ms_ns << " ms after";
    stop_and_check(1);
}

// An hour of restarts (360 pauses, at a thousandfold speed) with the queue
// full all along: they keep coming, and the count is exact in the end.
TEST_F(FullQueue, AnHourOfRestartsThenAnExactCount) {
    REQUIRE_FAKETIME("x1000");
    stall(Stall::full_queue);
    if (HasFatalFailure()) return;
    constexpr size_t cycles = 360;
    std::string ends;
    for (size_t i = 0; i < cycles; i++) ends += "exit:0,";
    env["TEST_PELK_END"] = ends + "wait";
    start({"-f"});
    // The console, not pelk's growing record, is watched meanwhile; a
    // supervisor that stops restarting fails within seconds.
    for (size_t starts = 0; starts < cycles + 1;) {
        ASSERT_TRUE(wait_until([&] { return count_of(out, "starting pelk fork\n") > starts; }, 5000))
            << "no restart after " << starts << " starts";
        starts = count_of(out, "starting pelk fork\n");
    }
    ASSERT_TRUE(wait_for_starts(cycles + 1));
    const std::vector<PelkRun> r = runs();
    ASSERT_EQ(r.size(), cycles + 1);
    for (size_t i = 0; i < cycles; i++) {
        ASSERT_EQ(r[i].end, "exit:0") << i;
        const long long gap = r[i + 1].start_ns - r[i].end_ns;
        // 10 s at a thousandfold speed: 10 ms.
        EXPECT_GT(gap, 5 * ms_ns) << i;
        EXPECT_LT(gap, slow(2000) * ms_ns) << i;
    }
    const size_t lost = console_lines();
    EXPECT_EQ(lost, 2 + (cycles + 1) + cycles);  // the arguments, each start, each end
    heal();
    if (HasFatalFailure()) return;
    stop_and_check(cycles);
    EXPECT_EQ(received(2), (std::vector<Gram>{count_line(lost),
                                              debug_line("ds_usr_exit_handler", "Caught signal 10\n")}));
}

}  // namespace
