// The supervision loop and the stop request: how pelk's end is logged, the
// pause and restart, the signal state pelk inherits, and SIGUSR1 at each
// moment. Restarts other than the timed ones are sped up with the tests'
// clock (clock_preload.c), preloaded into the supervisor.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <tuple>

#include "harness.h"

namespace {

// Waits until run i has ended (pelk lingers a little after a SIGTERM to
// catch a second one).
#define WAIT_RUN_ENDED(i) \
    ASSERT_TRUE(wait_until([&] { return runs().size() > (i) && !runs()[i].end.empty(); }, 3000))

struct EndCase {
    const char *end;
    bool on_stderr;
    const char *line;
};

void PrintTo(const EndCase &c, std::ostream *os) { *os << c.end; }

class PelkEnd : public SupervisorTest, public ::testing::WithParamInterface<EndCase> {};

// The end is logged on its stream; a stop during the pause ends the
// supervisor at once, starts nothing and signals nobody.
// qemu-user does not implement ptrace.
#define SKIP_TRACEME_WHEN_EMULATED(c) \
    if (emulated() && strcmp((c).end, "traceme") == 0) GTEST_SKIP() << "no ptrace under qemu-user"

TEST_P(PelkEnd, IsLoggedAndAStopCutsThePause) {
    const EndCase &c = GetParam();
    SKIP_TRACEME_WHEN_EMULATED(c);
    env["TEST_PELK_END"] = c.end;
    start({"-f"});
    ASSERT_TRUE(wait_for_output(std::string(c.line) + "\n", c.on_stderr));
    usleep(200 * 1000);  // well inside the 10 s pause now
    const long long t0 = monotonic_ns();
    signal_supervisor(SIGUSR1);
    const int status = finish(5000);
    EXPECT_TRUE(exited_with(status, 1)) << status;
    EXPECT_LT(monotonic_ns() - t0, slow(2000) * 1000000LL) << "the stop waited for the pause";

    const std::string expected = console(c.on_stderr ? err_tag : dbg_tag, "zudurezaz_poll", c.line);
    const std::vector<std::string> lines = strip_timestamps(c.on_stderr ? err : out);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), expected), 1) << expected;
    EXPECT_EQ((c.on_stderr ? out : err).find(c.line), std::string::npos);
    EXPECT_EQ(count_of(out, "starting pelk fork"), 1u);
    EXPECT_EQ(count_of(out, "Caught signal 10\n"), 1u);
    const std::vector<PelkRun> r = runs();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].end, c.end);
    EXPECT_TRUE(r[0].sigterms.empty());
}

// Every end is followed by the pause (shortened 40-fold) and a new pelk;
// the stop's SIGTERM goes to that one alone.
TEST_P(PelkEnd, IsRestartedAfterThePause) {
    REQUIRE_FAKETIME();
    const EndCase &c = GetParam();
    SKIP_TRACEME_WHEN_EMULATED(c);
    env["TEST_PELK_END"] = std::string(c.end) + ",wait";
    start({"-f"});
    ASSERT_TRUE(wait_for_starts(2, 10000)) << "the fast clock did not shorten the pause";
    signal_supervisor(SIGUSR1);
    EXPECT_TRUE(exited_with(finish(), 1));
    ASSERT_TRUE(wait_until([&] { return runs().size() > 1 && !runs()[1].end.empty(); }, 3000));
    const std::vector<PelkRun> r = runs();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].end, c.end);
    EXPECT_TRUE(r[0].sigterms.empty());
    EXPECT_EQ(r[1].sigterms.size(), 1u);
    const long long gap = r[1].start_ns - r[0].end_ns;
    EXPECT_GT(gap, 200000000LL);
    EXPECT_LT(gap, slow(3000) * 1000000LL);
    EXPECT_EQ(count_of(c.on_stderr ? err : out, std::string(c.line) + "\n"), 1u);
    EXPECT_EQ(count_of(out, "starting pelk fork\n"), 2u);
}

INSTANTIATE_TEST_SUITE_P(Table, PelkEnd,
                         ::testing::Values(EndCase{"exit:0", false, "pelk ended normally"},
                                           EndCase{"exit:1", false, "pelk ended normally"},
                                           EndCase{"exit:3", false, "pelk ended normally"},
                                           EndCase{"exit:255", false, "pelk ended normally"},
                                           EndCase{"signal:9", true, "pelk terminated due to sig 9"},
                                           EndCase{"signal:15", true, "pelk terminated due to sig 15"},
                                           EndCase{"signal:11", true, "pelk terminated due to sig 11"},
                                           EndCase{"signal:6", true, "pelk terminated due to sig 6"},
                                           // Its first process exits; the copy it
                                           // left is no child of the supervisor.
                                           EndCase{"detach", false, "pelk ended normally"},
                                           // Stopped with the supervisor as its
                                           // tracer: a plain wait reports it.
                                           EndCase{"traceme", true, "pelk terminated abnormally"}));

class Loop : public SupervisorTest {
protected:
    // One real pause: pelk ends once, is started again, then the stop.
    void run_one_real_pause() {
        env["TEST_PELK_END"] = "exit:0,wait";
        start({"-f"});
        ASSERT_TRUE(wait_for_starts(2, 15000));
        signal_supervisor(SIGUSR1);
        EXPECT_TRUE(exited_with(finish(), 1));
        const std::vector<PelkRun> r = runs();
        const long long gap = r[1].start_ns - r[0].end_ns;
        EXPECT_GE(gap, 9500000000LL);
        EXPECT_LE(gap, 11000000000LL);
    }
};

// One real pause, from pelk's end to its next start.
TEST_F(Loop, PausesTenSecondsBeforeTheRestart) { run_one_real_pause(); }

// The clock moved past 2038 and past the unsigned 32-bit range of seconds
// (2106-02-07), not sped up: the console's lines carry the date, at second 0
// before the pause and second 1x after it, and the pause still lasts 10 s.
// A device's supervisor built with a 32-bit time_t would read no clock in
// those years (EOVERFLOW); here, calling the 32-bit functions, it would miss
// the moved clock.
struct DateCase {
    const char *clock;
    const char *date;
};

void PrintTo(const DateCase &c, std::ostream *os) { *os << c.date; }

class MovedClock : public Loop, public ::testing::WithParamInterface<DateCase> {};

TEST_P(MovedClock, DatesTheLinesAndPausesTenSeconds) {
    const DateCase &c = GetParam();
    ASSERT_TRUE(use_faketime(c.clock)) << "the tests' clock is missing";
    run_one_real_pause();
    if (HasFatalFailure()) return;

    const std::string minute = std::string(c.date) + "T00:00:";
    std::string forks;  // the tens digit of the second of each start
    for (const std::string &line : split_lines(out)) {
        if (line.empty()) continue;  // the message's own trailing newline
        EXPECT_EQ(line.compare(0, minute.size(), minute), 0) << line;
        if (line.find("starting pelk fork") != std::string::npos) forks += line.substr(minute.size(), 1);
    }
    EXPECT_EQ(forks, "01");
    EXPECT_EQ(err, "");
}

INSTANTIATE_TEST_SUITE_P(Year, MovedClock,
                         ::testing::Values(DateCase{"@2208988800", "2040-01-01"},
                                           DateCase{"@4295030400", "2106-02-08"}));

// Every kind of end leads to a restart with the same vector; only the
// running pelk gets the SIGTERM of the stop, once.
TEST_F(Loop, RestartsAfterEveryEnd) {
    REQUIRE_FAKETIME();
    env["TEST_PELK_END"] = "exit:0,exit:3,signal:9,wait";
    start({"-f", "a"});
    ASSERT_TRUE(wait_for_starts(4, 10000)) << "the fast clock did not shorten the pause";
    signal_supervisor(SIGUSR1);
    EXPECT_TRUE(exited_with(finish(), 1));
    WAIT_RUN_ENDED(3);
    const std::vector<PelkRun> r = runs();
    ASSERT_EQ(r.size(), 4u);
    for (size_t i = 0; i < r.size(); i++) {
        EXPECT_EQ(r[i].argv, (std::vector<std::string>{"pelk", "a", "-f"})) << i;
        EXPECT_EQ(r[i].sigterms.size(), i == 3 ? 1u : 0u) << i;
        EXPECT_EQ(r[i].extra_fds, std::vector<std::string>{}) << "pelk inherited descriptors, run " << i;
    }
    for (size_t i = 0; i + 1 < r.size(); i++) {
        const long long gap = r[i + 1].start_ns - r[i].end_ns;
        // 10 s at 40-fold speed: still a pause, but a short one.
        EXPECT_GT(gap, 200000000LL) << i;
        EXPECT_LT(gap, slow(3000) * 1000000LL) << i;
    }
    EXPECT_EQ(count_of(out, "starting pelk fork\n"), 4u);
    EXPECT_EQ(count_of(out, "pelk ended normally\n"), 2u);
    EXPECT_EQ(strip_timestamps(err),
              std::vector<std::string>{console(err_tag, "zudurezaz_poll", "pelk terminated due to sig 9")});
}

// Neither on PATH nor in the working directory, or there but not
// executable: the child says so and ends, the end is logged like any other,
// and the restart finds pelk once it is there.
class Unstartable : public SupervisorTest, public ::testing::WithParamInterface<bool> {};

TEST_P(Unstartable, UnableToStartThenRestarts) {
    REQUIRE_FAKETIME();
    const bool present = GetParam();
    ASSERT_EQ(mkdir((dir + "/bin").c_str(), 0755), 0);
    env["PATH"] = dir + "/bin";
    if (present) {
        // Copies of pelk with mode 0644, on PATH and in the working directory.
        for (const std::string &to : {dir + "/bin/pelk", dir + "/pelk"}) {
            std::ifstream from(TEST_PELK_DIR "/pelk", std::ios::binary);
            std::ofstream copy(to, std::ios::binary);
            copy << from.rdbuf();
            ASSERT_TRUE(copy.good());
            ASSERT_EQ(chmod(to.c_str(), 0644), 0);
        }
    }
    start({"-f"});
    ASSERT_TRUE(wait_for_output("unable to start pelk\n", true));
    ASSERT_TRUE(wait_for_output("pelk ended normally\n", false));
    // The working directory's pelk becomes the real one in one step.
    ASSERT_EQ(symlink(TEST_PELK_DIR "/pelk", (dir + "/pelk.new").c_str()), 0);
    ASSERT_EQ(rename((dir + "/pelk.new").c_str(), (dir + "/pelk").c_str()), 0);
    ASSERT_TRUE(wait_for_starts(1));
    signal_supervisor(SIGUSR1);
    EXPECT_TRUE(exited_with(finish(), 1));

    EXPECT_EQ(runs()[0].argv, (std::vector<std::string>{"./pelk", "-f"}));
    const std::vector<std::string> errs = strip_timestamps(err);
    ASSERT_FALSE(errs.empty());
    for (const std::string &line : errs) {
        EXPECT_EQ(line, console(err_tag, "zudurezaz_poll", "unable to start pelk"));
    }
    // Each failed child ended normally (it carried on as no second
    // supervisor and wrote no stdio buffer twice); the last start runs.
    EXPECT_EQ(count_of(out, "pelk ended normally\n"), errs.size());
    EXPECT_EQ(count_of(out, "starting pelk fork\n"), errs.size() + 1);
    EXPECT_EQ(count_of(out, "runnning pelk with args:\n"), 1u);
}

INSTANTIATE_TEST_SUITE_P(PelkPresent, Unstartable, ::testing::Bool());

// SIGCHLD inherited as ignored: the kernel reaps pelk, the wait fails, and
// the usual pause and restart follow.
TEST_F(Loop, IgnoredSigchldGivesWaitErrorThenRestart) {
    REQUIRE_FAKETIME();
    env["TEST_PELK_END"] = "exit:0,wait";
    Spawn s;
    s.args = {"-f"};
    s.ignored = {SIGCHLD};
    start(s);
    ASSERT_TRUE(wait_for_starts(2, 10000));
    signal_supervisor(SIGUSR1);
    EXPECT_TRUE(exited_with(finish(), 1));
    WAIT_RUN_ENDED(1);
    EXPECT_EQ(strip_timestamps(err), std::vector<std::string>{console(err_tag, "zudurezaz_poll", "wait error")});
    EXPECT_EQ(count_of(out, "pelk ended normally"), 0u);
    const std::vector<PelkRun> r = runs();
    EXPECT_EQ(r[0].disp.at(SIGCHLD), "ignore");
    EXPECT_EQ(r[1].sigterms.size(), 1u);
}

// A wait that fails while pelk runs (strace fails the first wait4, or every
// one): "wait error" is logged and that pelk waited for again a second later,
// neither lost nor joined by a second one, and the stop still reaches it.
// Rows without pidfds (pidfd_open failing) send the stop's SIGTERM with
// kill, the others through the pidfd.
struct TracedCase {
    const char *name;
    const char *inject;  // for strace's -e inject=
    bool sigchld_ignored;
    int wait_errors;        // -1: one a second for as long as the run
    const char *term_call;  // the call that sends the stop's SIGTERM
};

void PrintTo(const TracedCase &c, std::ostream *os) { *os << c.name; }

constexpr TracedCase traced_cases[] = {
    {"wait_fails_once", "wait4:error=EINTR:when=1", false, 1, "pidfd_send_signal"},
    {"wait_fails_once_sigchld_ignored", "wait4:error=EINTR:when=1", true, 1, "pidfd_send_signal"},
    {"wait_always_fails", "wait4:error=EINTR:when=1+", false, -1, "pidfd_send_signal"},
    {"wait_always_fails_sigchld_ignored", "wait4:error=EINTR:when=1+", true, -1, "pidfd_send_signal"},
    {"no_pidfds", "pidfd_open:error=ENOSYS", false, 0, "kill"},
    {"no_pidfds_sigchld_ignored", "pidfd_open:error=ENOSYS", true, 0, "kill"},
};

// A console timestamp ("2026-12-16T10:00:00.123 ...") in milliseconds.
long long stamp_ms(const std::string &line) {
    struct tm tm = {};
    const char *rest = strptime(line.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
    if (rest == nullptr || *rest != '.') return -1;
    return static_cast<long long>(timegm(&tm)) * 1000 + atoi(rest + 1);
}

std::string file_text(const std::string &path) {
    std::ifstream f(path);
    std::stringstream text;
    text << f.rdbuf();
    return text.str();
}

class Traced : public SupervisorTest, public ::testing::WithParamInterface<TracedCase> {};

TEST_P(Traced, PelkIsKeptAndStoppedAlone) {
    REQUIRE_STRACE();
    REQUIRE_FAKETIME();  // the pause 0.25 s, a second 25 ms
    const TracedCase &c = GetParam();
    env["TEST_PELK_LINGER_MS"] = "0";
    const std::string trace = dir + "/trace";
    Spawn s;
    s.args = {"-f"};
    if (c.sigchld_ignored) s.ignored = {SIGCHLD};
    s.tracer = {"-o", trace, "-e", "trace=wait4,pidfd_open,pidfd_send_signal,kill",
                "-e", std::string("inject=") + c.inject};
    start(s);
    ASSERT_TRUE(wait_for_starts(1));
    usleep(1000 * 1000);  // 40 s of the supervisor's: a restart would have come
    ASSERT_EQ(kill(runs()[0].ppid, SIGUSR1), 0);
    EXPECT_TRUE(exited_with(finish(), 1));
    const long long sup_end = monotonic_ns();
    ASSERT_TRUE(wait_until([&] { return !runs()[0].end.empty(); }, 2000)) << "pelk left running";
    const std::vector<PelkRun> r = runs();
    EXPECT_EQ(r.size(), 1u) << "a second pelk was started";
    EXPECT_EQ(r[0].sigterms.size(), 1u);
    EXPECT_TRUE(r[0].orphan_sigterms.empty());
    EXPECT_LT(r[0].end_ns, sup_end) << "the supervisor ended before pelk";
    EXPECT_EQ(count_of(out, "starting pelk fork"), 1u);

    // Each failure is logged, a second apart at least on the supervisor's
    // clock (its console's timestamps), so a lasting one does not spin.
    const std::string wait_error = console(err_tag, "zudurezaz_poll", "wait error");
    std::vector<long long> failures;
    for (const std::string &line : split_lines(err)) {
        EXPECT_NE(line.find(wait_error), std::string::npos) << line;
        failures.push_back(stamp_ms(line));
    }
    if (c.wait_errors >= 0) {
        EXPECT_EQ(failures.size(), static_cast<size_t>(c.wait_errors));
    } else {
        EXPECT_GE(failures.size(), 2u);
    }
    for (size_t i = 1; i < failures.size(); i++) EXPECT_GE(failures[i] - failures[i - 1], 999) << i;

    // The failure was injected, and the stop's SIGTERM, the only one, went
    // out through the expected call.
    const std::string calls = file_text(trace);
    EXPECT_NE(calls.find("(INJECTED)"), std::string::npos) << calls;
    std::vector<std::string> sigterms;
    for (const std::string &line : split_lines(calls)) {
        if (line.find("SIGTERM") != std::string::npos) sigterms.push_back(line);
    }
    ASSERT_EQ(sigterms.size(), 1u) << calls;
    EXPECT_EQ(sigterms[0].rfind(std::string(c.term_call) + "(", 0), 0u) << sigterms[0];
}

INSTANTIATE_TEST_SUITE_P(Table, Traced, ::testing::ValuesIn(traced_cases), ::testing::PrintToStringParamName());

// SIGTERM inherited as ignored stays ignored: the supervisor goes on
// restarting pelk, which inherits it ignored too.
TEST_F(Loop, IgnoredSigtermIsKept) {
    REQUIRE_FAKETIME();
    env["TEST_PELK_END"] = "exit:0,wait";
    Spawn s;
    s.args = {"-f"};
    s.ignored = {SIGTERM};
    start(s);
    ASSERT_TRUE(wait_for_starts(1));
    signal_supervisor(SIGTERM);
    ASSERT_TRUE(wait_for_starts(2, 10000));
    EXPECT_TRUE(running());
    signal_supervisor(SIGUSR1);
    EXPECT_TRUE(exited_with(finish(), 1));
    WAIT_RUN_ENDED(1);
    const std::vector<PelkRun> r = runs();
    if (!emulated()) {  // an emulated exec does not hand SIG_IGN on
        EXPECT_EQ(r[0].disp.at(SIGTERM), "ignore");
        EXPECT_EQ(r[1].disp.at(SIGTERM), "ignore");
    }
    EXPECT_EQ(r[1].sigterms.size(), 1u);  // pelk's own handler hears the stop
    EXPECT_EQ(err, "");
}

// pelk starts with the mask and dispositions the supervisor was started
// with, whatever the supervisor blocks, catches and ignores itself (the stop
// signals, SIGCHLD, SIGPIPE): each of them is ignored in pelk exactly when
// the case starts the supervisor with it ignored.
struct SignalStateCase {
    std::vector<int> blocked, ignored;
    std::string mask;
};

void PrintTo(const SignalStateCase &c, std::ostream *os) { *os << "mask " << c.mask; }

class SignalState : public SupervisorTest, public ::testing::WithParamInterface<SignalStateCase> {};

TEST_P(SignalState, IsHandedOnToPelk) {
    const SignalStateCase &c = GetParam();
    Spawn s;
    s.args = {"-f"};
    s.blocked = c.blocked;
    s.ignored = c.ignored;
    start(s);
    ASSERT_TRUE(wait_for_starts(1));
    signal_supervisor(SIGUSR1);
    EXPECT_TRUE(exited_with(finish(), 1));
    const PelkRun r = runs()[0];
    EXPECT_EQ(r.mask, c.mask);
    EXPECT_EQ(r.pdeathsig, SIGTERM);
    if (emulated() && !c.ignored.empty()) {
        // The harness itself is emulated there: its SIG_IGN stays in qemu.
        GTEST_SKIP() << "ignored signals are not handed on through an emulated exec";
    }
    for (int sig : {SIGUSR1, SIGTERM, SIGCHLD, SIGINT, SIGHUP, SIGPIPE}) {
        const bool ignored = std::find(c.ignored.begin(), c.ignored.end(), sig) != c.ignored.end();
        EXPECT_EQ(r.disp.at(sig), ignored ? "ignore" : "default") << "signal " << sig;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SignalState,
    ::testing::Values(SignalStateCase{{}, {}, "none"}, SignalStateCase{{SIGUSR2}, {SIGTERM}, "12"},
                      SignalStateCase{{SIGHUP, SIGINT, SIGUSR2}, {SIGUSR1}, "1,2,12"},
                      // Blocked at start, SIGUSR1 still stops it.
                      SignalStateCase{{SIGUSR1, SIGCHLD}, {}, "10,17"},
                      // The stop signals and SIGPIPE: set by the supervisor,
                      // handed on as they came.
                      SignalStateCase{{SIGPIPE, SIGINT}, {SIGHUP}, "2,13"},
                      SignalStateCase{{}, {SIGPIPE, SIGINT, SIGHUP}, "none"}));

// A SIGUSR1 pending when the supervisor starts: nothing is logged (logging
// is not set up), nothing started, no background copy made, status 1.
class PendingStop : public SupervisorTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PendingStop, EndsBeforeAnything) {
    Spawn s;
    if (GetParam()) s.args = {"-f"};
    s.usr1_pending = true;
    start(s);
    EXPECT_TRUE(exited_with(finish(), 1));
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
    usleep(100 * 1000);
    EXPECT_TRUE(runs().empty());
    // A background copy would have become this process's child.
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

INSTANTIATE_TEST_SUITE_P(Foreground, PendingStop, ::testing::Bool());

// During the wait: pelk gets one SIGTERM, the line is logged once, and the
// supervisor ends with 1 once pelk, slow to shut down, has ended; pelk's end
// is not logged.
TEST_F(Loop, StopDuringTheWait) {
    env["TEST_PELK_LINGER_MS"] = "1500";
    start({"-f"});
    ASSERT_TRUE(wait_for_starts(1));
    signal_supervisor(SIGUSR1);
    EXPECT_TRUE(exited_with(finish(), 1));
    const long long ended = monotonic_ns();
    const PelkRun r = runs()[0];
    ASSERT_FALSE(r.end.empty()) << "the supervisor did not wait for pelk";
    EXPECT_LT(r.end_ns, ended);
    EXPECT_EQ(r.sigterms.size(), 1u);
    EXPECT_TRUE(r.orphan_sigterms.empty());
    EXPECT_EQ(count_of(out, "pelk ended"), 0u);
    const std::vector<std::string> lines = strip_timestamps(out);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], console(dbg_tag, "ds_usr_exit_handler", "Caught signal 10"));
    EXPECT_EQ(lines.back(), "");
    EXPECT_EQ(count_of(out, "Caught signal"), 1u);
    EXPECT_EQ(err, "");
}

// The second request may come while the supervisor waits for pelk: it then
// ends at once, and pelk may hear the stop's SIGTERM only once orphaned.
// pelk clears its parent-death signal (which carries the same sender and
// code as the stop's SIGTERM), so the one SIGTERM it hears is the stop's.
TEST_F(Loop, RepeatedStopRequestsActOnce) {
    env["TEST_PELK_NO_PDEATHSIG"] = "1";
    start({"-f"});
    ASSERT_TRUE(wait_for_starts(1));
    for (int i = 0; i < 50; i++) kill(pid_, SIGUSR1);
    EXPECT_TRUE(exited_with(finish(), 1));
    WAIT_RUN_ENDED(0) << "pelk heard no SIGTERM";
    const PelkRun r = runs()[0];
    EXPECT_EQ(r.pdeathsig, SIGTERM);
    EXPECT_EQ(r.sigterms.size() + r.orphan_sigterms.size(), 1u);
    EXPECT_EQ(count_of(out, "Caught signal"), 1u);
}

// Two stop requests (SIGUSR1s or SIGTERMs) at a moment of the fast loop
// (starting, waiting, logging, pausing): always the stop's status (1, or
// ended by SIGTERM), at most one line, at most one SIGTERM, and only to the
// pelk that is running. (The second request may end the wait for pelk at
// once, as it is meant to: pelk may then outlive the supervisor briefly.)
class StopAt : public SupervisorTest, public ::testing::WithParamInterface<std::tuple<int, int>> {};

TEST_P(StopAt, AnyMomentOfTheLoop) {
    REQUIRE_FAKETIME();
    const int sig = std::get<0>(GetParam());
    env["TEST_PELK_END"] = "sleep:20";
    start({"-f"});
    ASSERT_TRUE(handler_installed());
    usleep(static_cast<useconds_t>(std::get<1>(GetParam())) * 1000);
    kill(pid_, sig);
    kill(pid_, sig);
    const int status = finish(3000);
    if (sig == SIGUSR1) {
        EXPECT_TRUE(exited_with(status, 1)) << status;
    } else {
        EXPECT_TRUE(killed_by(status, sig)) << status;
    }
    usleep(100 * 1000);
    const std::string line = "Caught signal " + std::to_string(sig) + "\n";
    const size_t caught = count_of(out, line);
    EXPECT_LE(caught, 1u);
    EXPECT_EQ(count_of(out, "Caught signal"), caught);
    if (out.find("starting pelk fork") != std::string::npos) {
        EXPECT_EQ(caught, 1u);
    }
    const std::vector<PelkRun> r = runs();
    for (size_t i = 0; i < r.size(); i++) {
        EXPECT_LE(r[i].sigterms.size(), i + 1 == r.size() ? 1u : 0u) << "run " << i;
    }
    EXPECT_EQ(err, "");
}

INSTANTIATE_TEST_SUITE_P(Ms, StopAt,
                         ::testing::Combine(::testing::Values(SIGUSR1, SIGTERM),
                                            ::testing::Values(0, 1, 3, 7, 15, 30, 60, 110, 170, 260, 400, 650)));

// A stop must not signal a process that has been given pelk's id: neither
// its SIGCONT nor its SIGTERM. Here the
// test makes sure one has: in a pid namespace of its own, once pelk's id is
// free, it sets the last id so that its next child, a decoy, gets it. With
// SIGCHLD ignored the kernel frees the id as pelk ends, and the stop comes
// before the supervisor's next look; at its default the supervisor frees it
// by reaping pelk, and the stop comes in the pause. Also without pidfds
// (pidfd_open failing under strace), and with pidfd_send_signal refused.
struct ReusedIdCase {
    const char *name;
    bool sigchld_ignored;
    bool no_pidfds;
    bool refused_send = false;  // pidfd_send_signal refused: the stop falls back to kill()
};

void PrintTo(const ReusedIdCase &c, std::ostream *os) { *os << c.name; }

class PidNamespace : public SupervisorTest, public ::testing::WithParamInterface<ReusedIdCase> {};

TEST_P(PidNamespace, StopSparesAProcessGivenPelksId) {
    if (getpid() != 1) GTEST_SKIP() << "run through unshare --pid --fork";
    const ReusedIdCase &c = GetParam();
    if (c.no_pidfds) REQUIRE_STRACE();
    if (c.refused_send) REQUIRE_SECCOMP();
    env["TEST_PELK_END"] = "sleep:100";
    Spawn s;
    s.args = {"-f"};
    if (c.sigchld_ignored) s.ignored = {SIGCHLD};
    const std::string trace = dir + "/trace";
    if (c.no_pidfds) s.tracer = {"-o", trace, "-e", "trace=pidfd_open", "-e", "inject=pidfd_open:error=ENOSYS"};
    if (c.refused_send) s.launcher = refusing(EPERM, "pidfd_send_signal");
    start(s);
    ASSERT_TRUE(wait_until([&] { return !runs().empty() && !runs()[0].end.empty(); }, 5000));
    const pid_t old = runs()[0].pid;
    const pid_t supervisor = runs()[0].ppid;
    ASSERT_TRUE(wait_until([&] { return kill(old, 0) != 0 && errno == ESRCH; }, 3000)) << "pelk's id not freed";

    // The kernel frees the number a moment after the process is gone: a
    // child that does not get it ends at once, and the next one tries again.
    pid_t decoy = 0;
    for (int tries = 0; tries < 100 && decoy != old; tries++) {
        if (decoy > 0) waitpid(decoy, nullptr, 0);
        const int fd = open("/proc/sys/kernel/ns_last_pid", O_WRONLY);
        ASSERT_GE(fd, 0) << strerror(errno);
        const std::string last = std::to_string(old - 1);
        ASSERT_EQ(write(fd, last.data(), last.size()), static_cast<ssize_t>(last.size()));
        close(fd);
        decoy = fork();
        if (decoy == 0) {
            if (getpid() != old) _exit(0);
            setenv("TEST_PELK_END", "wait", 1);
            setenv("TEST_PELK_LOG", log_path.c_str(), 1);
            execl(TEST_PELK_DIR "/pelk", "decoy", static_cast<char *>(nullptr));
            _exit(126);
        }
    }
    ASSERT_EQ(decoy, old) << "the decoy did not get the ended pelk's id";
    ASSERT_TRUE(wait_for_starts(2));
    if (c.sigchld_ignored) {
        ASSERT_EQ(count_of(err, "wait error"), 0u) << "the supervisor looked before the stop: nothing to show";
    } else {
        ASSERT_EQ(count_of(out, "pelk ended normally"), 1u);
    }

    ASSERT_EQ(kill(supervisor, SIGUSR1), 0);
    EXPECT_TRUE(exited_with(finish(), 1));
    usleep(300 * 1000);
    const PelkRun r = runs()[1];
    EXPECT_TRUE(r.sigterms.empty() && r.orphan_sigterms.empty()) << "SIGTERM went to the process given pelk's id";
    EXPECT_TRUE(r.sigconts.empty()) << "SIGCONT went to the process given pelk's id";
    // Any other signal would have ended it (it handles SIGTERM and SIGCONT alone).
    EXPECT_EQ(waitpid(decoy, nullptr, WNOHANG), 0) << "the process given pelk's id has ended";
    EXPECT_EQ(count_of(out, "Caught signal 10\n"), 1u);
    EXPECT_EQ(count_of(out, "starting pelk fork"), 1u);
    if (c.no_pidfds) {
        EXPECT_NE(file_text(trace).find("ENOSYS (Function not implemented) (INJECTED)"), std::string::npos);
    }
    kill(decoy, SIGKILL);
    waitpid(decoy, nullptr, 0);
}

INSTANTIATE_TEST_SUITE_P(Table, PidNamespace,
                         ::testing::Values(ReusedIdCase{"sigchld_default", false, false},
                                           ReusedIdCase{"sigchld_ignored", true, false},
                                           ReusedIdCase{"sigchld_default_no_pidfds", false, true},
                                           ReusedIdCase{"sigchld_ignored_no_pidfds", true, true},
                                           ReusedIdCase{"sigchld_default_refused_send", false, false, true},
                                           ReusedIdCase{"sigchld_ignored_refused_send", true, false, true}),
                         ::testing::PrintToStringParamName());

}  // namespace
